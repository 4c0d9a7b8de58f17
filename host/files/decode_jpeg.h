// JPEG files decoded by libjpeg-turbo, the same library and version on every
// build (Debian's; the Windows build's is built from Debian's source), so
// that both builds accept and refuse the same files with the same pixels.
#pragma once

#include <memory>
#include <string>

#include "host/files/formats/format.h"

namespace qhost {
namespace imagefiles {

// A JPEG that passed the structure check, decoded as an RGB image (grey
// repeated into the three channels, CMYK brought to RGB); false with the
// reason.
bool DecodeJpeg(ByteSpan b, Image* out, std::string* why);
// The same pixels row by row, top first, with the memory of a few rows (a
// progressive or multi-scan file also holds its coefficients, as libjpeg
// needs them all before the first row); null with the reason when the
// header cannot be read, and null with the reason empty for a 12-bit file
// in native builds (GDAL's driver reads it whole).
std::unique_ptr<RowDecoder> DecodeJpegRows(ByteSpan b, std::string* why);
// The bits of each sample its frame header states (8; 12 for the files
// libjpeg-turbo's 8-bit build refuses); 0 when there is no frame header.
int JpegSamplePrecision(ByteSpan b);

}  // namespace imagefiles
}  // namespace qhost
