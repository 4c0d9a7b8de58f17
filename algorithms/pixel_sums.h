// The 32-bit counters in which the fast forms of both clustering routines
// gather their per-cluster sums: R, G, B and the pixel count side by side,
// in banks taken by turns (pixels of one cluster in a row then do not wait
// on each other's additions), folded into the routines' exact 64-bit sums
// before one could overflow.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel {

// Sums in this many banks, up to this many clusters (one bank above).
constexpr int32_t kBanks = 4;
constexpr int32_t kBankedMaxClusters = 4096;
// A 32-bit counter holds the channel sums of this many pixels (255 each)
// and their count: 255 * 2^24 < 2^32.
constexpr int64_t kFoldPixels = int64_t{1} << 24;

// R, G, B of the pixel at p and a count of 1 added to four 32-bit counters.
inline void AddToCounters(const uint8_t* p, uint32_t* s) {
#if defined(__SSE2__)
  const uint32_t rgb1 = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                        (static_cast<uint32_t>(p[2]) << 16) | (uint32_t{1} << 24);
  const __m128i zero = _mm_setzero_si128();
  const __m128i add = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(rgb1)), zero), zero);
  __m128i* const cell = reinterpret_cast<__m128i*>(s);
  _mm_storeu_si128(cell, _mm_add_epi32(_mm_loadu_si128(cell), add));
#else
  s[0] += p[0];
  s[1] += p[1];
  s[2] += p[2];
  s[3] += 1;
#endif
}

// The cluster index of a mask pixel: its low 16 bits, low byte first.
inline uint32_t MaskIndexAt(const uint8_t* m) {
  return static_cast<uint32_t>(m[0]) | (static_cast<uint32_t>(m[1]) << 8);
}

}  // namespace vantrel
