// The nearest-centroid kernels (kmeans_kernels_inl.h), compiled once per
// level, and the AVX2 forms of the row's accumulation and of the colour
// cache's lookup, which need its gathers.
#include "algorithms/kmeans/kmeans_kernels.h"
#include "algorithms/vector_traits.h"

#if defined(VANTREL_HAVE_X86_VECTORS)

#include <cstring>
#include <limits>

namespace vantrel {
namespace kmeans_kernels {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The lane winners of the centroid-parallel kernels, merged: the smallest
// distance, and on equal distances the lowest index.
inline int32_t MergeLanes(const float* d, const float* i, int lanes, float* dist) {
  float bestD = d[0];
  float bestI = i[0];
  for (int j = 1; j < lanes; ++j) {
    if (d[j] < bestD || (d[j] == bestD && i[j] < bestI)) {
      bestD = d[j];
      bestI = i[j];
    }
  }
  *dist = bestD;
  return static_cast<int32_t>(bestI);
}

}  // namespace

VANTREL_BEGIN_TARGET_SSE2
namespace sse2 {
#include "algorithms/kmeans/kmeans_kernels_inl.h"
}  // namespace sse2
void BlockPlanarSse2(const Centroids& c, const int32_t* list, int32_t count, const float* R, const float* G,
                     const float* B, int32_t* idx, float* dist) {
  sse2::BlockPlanar<simd::Sse2>(c, list, count, R, G, B, idx, dist);
}
int32_t NearestOneSse2(const Centroids& c, float R, float G, float B, float* dist) {
  return sse2::NearestOne<simd::Sse2>(c, R, G, B, dist);
}
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX2
namespace avx2 {
#include "algorithms/kmeans/kmeans_kernels_inl.h"
}  // namespace avx2
void BlockPlanarAvx2(const Centroids& c, const int32_t* list, int32_t count, const float* R, const float* G,
                     const float* B, int32_t* idx, float* dist) {
  avx2::BlockPlanar<simd::Avx2>(c, list, count, R, G, B, idx, dist);
}
void BlockBytesAvx2(const Centroids& c, const int32_t* list, int32_t count, const uint8_t* px, int32_t pixelSize,
                    int32_t* idx, float* dist) {
  avx2::BlockBytes<simd::Avx2>(c, list, count, px, pixelSize, idx, dist);
}
int32_t NearestOneAvx2(const Centroids& c, float R, float G, float B, float* dist) {
  return avx2::NearestOne<simd::Avx2>(c, R, G, B, dist);
}

namespace {

// Pixel i of a run of n: R, G, B and 1 added as four 32-bit lanes to its
// cluster's counters in bank i & bankMask.
inline void AddPixel(const uint8_t* p, bool last, uint32_t* cell) {
  uint32_t colour;
  if (!last) {
    // Four bytes read, the fourth belonging to the next pixel of the run.
    std::memcpy(&colour, p, sizeof colour);
    colour &= 0xFFFFFFu;
  } else {
    colour = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
  }
  const __m128i add = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(colour | (uint32_t{1} << 24))));
  __m128i* const s = reinterpret_cast<__m128i*>(cell);
  _mm_storeu_si128(s, _mm_add_epi32(_mm_loadu_si128(s), add));
}

inline void PutIndex(uint8_t* q, int32_t maskSize, int32_t k) {
  const uint32_t v = static_cast<uint32_t>(k);
  q[0] = static_cast<uint8_t>(v & 0xFFu);
  q[1] = static_cast<uint8_t>((v >> 8) & 0xFFu);
  for (int32_t b = 2; b < maskSize; ++b) q[b] = 0;
}

}  // namespace

void AccumulateAvx2(const uint8_t* px, int32_t pixelSize, const int32_t* idx,
                                                      const float* dist, int32_t n, uint8_t* mask, int32_t maskSize,
                                                      uint32_t* acc, size_t bankStride, unsigned bankMask,
                                                      float* maxDist, float* farthest, int32_t K) {
  (void)K;
  const size_t step = static_cast<size_t>(pixelSize);
  const size_t maskStep = static_cast<size_t>(maskSize);
  // Blocks of eight start on a multiple of 8: pixel i + j takes bank j & bankMask.
  uint32_t* bank[4];
  for (unsigned b = 0; b < 4; ++b) bank[b] = acc + (b & bankMask) * bankStride;
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i k8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + i));
    if (maskSize == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + 2 * static_cast<size_t>(i)),
                       _mm_packus_epi32(_mm256_castsi256_si128(k8), _mm256_extracti128_si256(k8, 1)));
    } else {
      for (int32_t j = 0; j < 8; ++j) PutIndex(mask + static_cast<size_t>(i + j) * maskStep, maskSize, idx[i + j]);
    }
    // Largest distances only grow: a pixel not beyond its cluster's value
    // from before this block changes nothing. The others are taken in order.
    const __m256 old = _mm256_i32gather_ps(maxDist, k8, 4);
    uint32_t over = static_cast<uint32_t>(
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(dist + i), old, _CMP_GT_OQ)));
    const uint8_t* p = px + static_cast<size_t>(i) * step;
    for (int32_t j = 0; j < 8; ++j, p += step) {
      AddPixel(p, i + j + 1 == n, bank[j & 3] + 4 * static_cast<size_t>(idx[i + j]));
    }
    while (over != 0) {
      const int32_t j = i + __builtin_ctz(over);
      over &= over - 1;
      Farthest(px + static_cast<size_t>(j) * step, idx[j], dist[j], maxDist, farthest);
    }
  }
  for (; i < n; ++i) {
    PutIndex(mask + static_cast<size_t>(i) * maskStep, maskSize, idx[i]);
    AddPixel(px + static_cast<size_t>(i) * step, i + 1 == n,
             acc + (static_cast<unsigned>(i) & bankMask) * bankStride + 4 * static_cast<size_t>(idx[i]));
    Farthest(px + static_cast<size_t>(i) * step, idx[i], dist[i], maxDist, farthest);
  }
}

// For a few clusters the sums are formed without a read-modify-write per
// pixel: eight pixels' bytes laid out as R0..R7, G0..G7, B0..B7 and eight
// ones, each cluster's lanes picked by comparing the pixels' index bytes,
// and every group of eight bytes summed at once (the sum of absolute
// differences against zero) into 64-bit lanes: the cluster's R, G, B and
// count. Integer sums, so the order of the additions changes nothing.
void AccumulateFewAvx2(const uint8_t* px, int32_t pixelSize, const int32_t* idx, const float* dist, int32_t n,
                       uint8_t* mask, int32_t maskSize, uint32_t* acc, size_t bankStride, unsigned bankMask,
                       float* maxDist, float* farthest, int32_t K) {
  const size_t step = static_cast<size_t>(pixelSize);
  const size_t maskStep = static_cast<size_t>(maskSize);
  const __m256i zero = _mm256_setzero_si256();
  const __m128i ones = _mm_set1_epi8(1);
  __m256i sums[kFewClusters];
  for (int32_t k = 0; k < K; ++k) sums[k] = zero;
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i k8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + i));
    // Indices below 2^16 (the mask's width; here below kFewClusters).
    const __m128i k16 = _mm_packus_epi32(_mm256_castsi256_si128(k8), _mm256_extracti128_si256(k8, 1));
    if (maskSize == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + 2 * static_cast<size_t>(i)), k16);
    } else {
      for (int32_t j = 0; j < 8; ++j) PutIndex(mask + static_cast<size_t>(i + j) * maskStep, maskSize, idx[i + j]);
    }
    const __m256 old = _mm256_i32gather_ps(maxDist, k8, 4);
    uint32_t over = static_cast<uint32_t>(
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(dist + i), old, _CMP_GT_OQ)));
    const uint8_t* p = px + static_cast<size_t>(i) * step;
    __m256i bytes;
    if (pixelSize == 4) {
      // Within each half: R, G, B and the fourth bytes of four pixels; then
      // the halves' groups side by side, the fourth bytes replaced by ones.
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i byChannel = _mm256_shuffle_epi8(
          v, _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6,
                              10, 14, 3, 7, 11, 15));
      bytes = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(byChannel, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)),
                                 _mm256_set1_epi8(1), 0xC0);
    } else {
      __m128i rv, gv, bv;
      simd::Avx2::SplitRgb24(p, &rv, &gv, &bv);
      bytes = _mm256_set_m128i(_mm_unpacklo_epi64(bv, ones), _mm_unpacklo_epi64(rv, gv));
    }
    // The eight index bytes once in each group of eight.
    const __m256i ib = _mm256_broadcastq_epi64(_mm_packus_epi16(k16, k16));
    for (int32_t k = 0; k < K; ++k) {
      const __m256i mine = _mm256_cmpeq_epi8(ib, _mm256_set1_epi8(static_cast<char>(k)));
      sums[k] = _mm256_add_epi64(sums[k], _mm256_sad_epu8(_mm256_and_si256(mine, bytes), zero));
    }
    while (over != 0) {
      const int32_t j = i + __builtin_ctz(over);
      over &= over - 1;
      Farthest(px + static_cast<size_t>(j) * step, idx[j], dist[j], maxDist, farthest);
    }
  }
  // At most kRun pixels a call: every lane is far below 2^32.
  for (int32_t k = 0; k < K; ++k) {
    alignas(32) uint64_t s[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(s), sums[k]);
    uint32_t* const cell = acc + 4 * static_cast<size_t>(k);
    for (int c = 0; c < 4; ++c) cell[c] += static_cast<uint32_t>(s[c]);
  }
  for (; i < n; ++i) {
    PutIndex(mask + static_cast<size_t>(i) * maskStep, maskSize, idx[i]);
    AddPixel(px + static_cast<size_t>(i) * step, i + 1 == n,
             acc + (static_cast<unsigned>(i) & bankMask) * bankStride + 4 * static_cast<size_t>(idx[i]));
    Farthest(px + static_cast<size_t>(i) * step, idx[i], dist[i], maxDist, farthest);
  }
}

uint32_t LookupAvx2(const uint64_t* cache, int shift, const uint8_t* px,
                                                     int32_t pixelSize, int32_t* idx, float* dist, uint32_t* hashed) {
  __m256i colour;
  if (pixelSize == 4) {
    colour = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(px)), _mm256_set1_epi32(0xFFFFFF));
  } else {
    // Pixels 0-3 from bytes 0-11, pixels 4-7 from bytes 12-23 (offsets 4-15
    // of the load at byte 8): nothing past the eighth pixel is read.
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 8));
    const __m128i mLo = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i mHi = _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    colour = _mm256_set_m128i(_mm_shuffle_epi8(hi, mHi), _mm_shuffle_epi8(lo, mLo));
  }
  const __m256i h = _mm256_and_si256(_mm256_mullo_epi32(colour, _mm256_set1_epi32(static_cast<int>(kCacheHash))),
                                     _mm256_set1_epi32(0xFFFFFF));
  const __m256i slot = _mm256_srl_epi32(h, _mm_cvtsi32_si128(shift));
  const __m256i tag = _mm256_add_epi32(_mm256_and_si256(h, _mm256_set1_epi32((1 << shift) - 1)), _mm256_set1_epi32(1));
  const long long* base = reinterpret_cast<const long long*>(cache);
  const __m256i e0 = _mm256_i32gather_epi64(base, _mm256_castsi256_si128(slot), 8);
  const __m256i e1 = _mm256_i32gather_epi64(base, _mm256_extracti128_si256(slot, 1), 8);
  const __m256i hit0 = _mm256_cmpeq_epi64(_mm256_srli_epi64(e0, 48), _mm256_cvtepu32_epi64(_mm256_castsi256_si128(tag)));
  const __m256i hit1 =
      _mm256_cmpeq_epi64(_mm256_srli_epi64(e1, 48), _mm256_cvtepu32_epi64(_mm256_extracti128_si256(tag, 1)));
  const uint32_t hits = static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(hit0))) |
                        (static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(hit1))) << 4);
  // Low halves: the distance bits; high halves: the index (16 bits) and tag.
  const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i p0 = _mm256_permutevar8x32_epi32(e0, even);
  const __m256i p1 = _mm256_permutevar8x32_epi32(e1, even);
  const __m256i d = _mm256_permute2x128_si256(p0, p1, 0x20);
  const __m256i i = _mm256_and_si256(_mm256_permute2x128_si256(p0, p1, 0x31), _mm256_set1_epi32(0xFFFF));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dist), d);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx), i);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(hashed), h);
  return ~hits & 0xFFu;
}

VANTREL_END_TARGET

}  // namespace kmeans_kernels
}  // namespace vantrel

#endif  // x86
