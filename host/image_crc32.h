// CRC-32 as PNG chunks and zlib's gzip wrapper use it (the reflected
// polynomial 0xEDB88320, the register started at and finished with all
// ones). The structure check runs it over every byte of a PNG file, so in
// the builds without libdeflate (the 32-bit Windows one) it has forms of
// its own: eight bytes a step through tables, and on processors with
// carry-less multiplication 64 bytes a step folded in vector registers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qhost {
namespace imagefiles {

// The CRC-32 of n bytes at p, by the fastest form this build and processor have.
uint32_t Crc32(const uint8_t* p, size_t n);

// The forms themselves, each giving the same value: eight bytes a step
// through tables (every build), and folded with carry-less multiplication
// (x86 processors that have it; elsewhere it is the tables' form).
uint32_t Crc32Tables(const uint8_t* p, size_t n);
uint32_t Crc32Folded(const uint8_t* p, size_t n);
// Whether Crc32Folded runs its own form on this build and processor.
bool Crc32FoldedAvailable();

}  // namespace imagefiles
}  // namespace qhost
