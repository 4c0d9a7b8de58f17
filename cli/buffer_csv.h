// Host buffers as comma-separated text, one item a row: a type-14 item as
// "R,G,B" (three numbers), a type-8 item as one integer. A first row that is
// not numeric is a header.
#pragma once

#include <string>

#include "host/qhost.h"

namespace qorvane {

// Fills the buffer from the file (the item type follows from the number of
// columns); false with a message naming the file and the line.
bool LoadBufferCsv(qhost::Host& host, QHANDLE buffer, const std::string& path, std::string* error);
// Writes the buffer's items through a temporary beside the file, renamed
// into place; false with a message.
bool SaveBufferCsv(qhost::Host& host, QHANDLE buffer, const std::string& path, std::string* error);

}  // namespace qorvane
