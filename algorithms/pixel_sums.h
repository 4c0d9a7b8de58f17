// The 32-bit counters in which the fast forms of both clustering routines
// gather their per-cluster sums: R, G, B and the pixel count side by side,
// in banks taken by turns (pixels of one cluster in a row then do not wait
// on each other's additions), folded into the routines' exact 64-bit sums
// before one could overflow.
#pragma once

#include <cstdint>

#include "algorithms/vector_traits.h"

namespace vantrel {

// Sums in this many banks, up to this many clusters (one bank above).
constexpr int32_t kBanks = 4;
constexpr int32_t kBankedMaxClusters = 4096;
// A 32-bit counter holds the channel sums of this many pixels (255 each)
// and their count: 255 * 2^24 < 2^32.
constexpr int64_t kFoldPixels = int64_t{1} << 24;

// R, G, B (the low three bytes of rgbx) and a count of 1 added to four
// 32-bit counters.
inline void AddWordToCounters(uint32_t rgbx, uint32_t* s) {
#if defined(VANTREL_HAVE_X86_VECTORS) && defined(__SSE2__)
  using V = simd::Sse2;
  int32_t* const cell = reinterpret_cast<int32_t*>(s);
  V::StoreI(cell, V::AddI(V::LoadI(cell), V::CountedPixel(rgbx)));
#else
  s[0] += rgbx & 0xFF;
  s[1] += rgbx >> 8 & 0xFF;
  s[2] += rgbx >> 16 & 0xFF;
  s[3] += 1;
#endif
}

// The same for the pixel at p.
inline void AddToCounters(const uint8_t* p, uint32_t* s) {
  AddWordToCounters(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                        (static_cast<uint32_t>(p[2]) << 16),
                    s);
}

// The cluster index of a mask pixel: its low 16 bits, low byte first.
inline uint32_t MaskIndexAt(const uint8_t* m) {
  return static_cast<uint32_t>(m[0]) | (static_cast<uint32_t>(m[1]) << 8);
}

}  // namespace vantrel
