// Our own inflate of zlib streams (the deflate format inside zlib's header
// and Adler-32 checksum), for the PNG files the host decodes itself in the
// builds without libdeflate (the 32-bit Windows build). Written for speed on
// that build: a word-wide bit buffer, two-level decoding tables, a fast
// loop while both ends are far away and a careful one near them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qhost {
namespace imagefiles {

// The zlib stream z of zn bytes inflated into exactly n bytes at out. False
// for anything else: a bad or unknown header, a preset dictionary, a damaged
// stream, one that makes fewer or more than n bytes, a wrong checksum, or
// bytes after the stream's end. Reads only z[0, zn) and writes only
// out[0, n), whatever the input; what it leaves in out after a failure is
// unspecified.
bool InflateZlibExactly(const uint8_t* z, size_t zn, uint8_t* out, size_t n);

// The Adler-32 checksum of n bytes at p, continued from `adler` (1 for the
// first bytes).
uint32_t Adler32(uint32_t adler, const uint8_t* p, size_t n);

}  // namespace imagefiles
}  // namespace qhost
