// Values typed on the command line, stored into host variables by type ID.
#pragma once

#include <cstdint>
#include <string>

#include "host/qhost.h"

namespace qorvane {

// The name under which a type ID is shown ("int", "float", "handle" ...).
std::string TypeName(int32_t typeID);
// True for the types that NAME=VALUE can set (boolean, integer, float, flags).
bool IsValueType(int32_t typeID);

bool ParseInt32(const std::string& text, int32_t* value);
bool ParseFloat(const std::string& text, float* value);
bool ParseFlags(const std::string& text, uint32_t* value);  // decimal or 0x hex
bool ParseBool(const std::string& text, bool* value);       // true/false, yes/no, on/off, 1/0

// Stores the text into the variable as its type wants; false with a message
// ("not an integer: abc") when the text does not fit the type.
bool SetFromText(qhost::Host& host, QHANDLE var, const std::string& text, std::string* error);
// The variable's value as text, for prompts ("30").
std::string ValueText(const qhost::Host& host, QHANDLE var);

// A text of the user's as a message repeats it: quoted, its control
// characters (terminal escapes among them) and malformed UTF-8 written as
// \xNN, and cut after 60 characters with an ellipsis, so that a pasted
// megabyte or a stray escape cannot fill or take over the terminal.
std::string Echo(const std::string& text, char quote = '\'');
// A path or value in a message that names it unquoted: as it is while it is
// short and printable, else as Echo shows it.
std::string Shown(const std::string& text);
// A message with its control characters other than line breaks and tabs shown as
// \xNN: nothing that a message repeats can drive the terminal.
std::string Printable(const std::string& text);

}  // namespace qorvane
