// The AVX-512 forms of the k-means kernels: sixteen pixels a vector, the
// comparisons in mask registers, the pixels read with masked loads (a short
// block reads only its own bytes).
//
// The distances are the plain scan's, lane by lane: (cR - R)^2 + (cG - G)^2,
// then + (cB - B)^2, each operation rounded to float, no fused multiply-add.
// A lane takes a later centroid only where it is strictly nearer, so it ends
// on the lowest index of the smallest distance, as the plain scan does.
#include "algorithms/kmeans/kmeans_kernels.h"
#include "algorithms/vector_traits.h"

#if defined(VANTREL_HAVE_X86_VECTORS)

#include <cstring>
#include <limits>

namespace vantrel {
namespace kmeans_kernels {

VANTREL_BEGIN_TARGET_AVX512

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// n (1 .. 16) pixels of pixelSize (3 or 4) bytes at px, pixels 4j .. 4j + 3
// in 128-bit lane j (the 3-byte form's in the lane's first twelve bytes):
// exactly n * pixelSize bytes are read, the rest is 0. A whole block is
// read with plain loads, which the processor streams ahead better than
// masked ones.
inline __m512i LoadBlock(const uint8_t* px, int32_t pixelSize, int32_t n) {
  if (pixelSize == 4) {
    if (n >= 16) return _mm512_loadu_si512(px);
    return _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << n) - 1u), px);
  }
  __m512i raw;
  if (n >= 16) {
    raw = _mm512_inserti32x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(px))),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 32)), 2);
  } else {
    raw = _mm512_maskz_loadu_epi8((uint64_t{1} << (3 * n)) - 1, px);
  }
  return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0), raw);
}

// n (1 .. 16) pixels of pixelSize (3 or 4) bytes at px by channel, as
// 32-bit integers: exactly n * pixelSize bytes are read; lanes from n on
// hold 0.
inline void LoadChannels(const uint8_t* px, int32_t pixelSize, int32_t n, __m512i* r, __m512i* g, __m512i* b) {
  const __m512i v = LoadBlock(px, pixelSize, n);
  const int s = pixelSize;
  const __m512i pr = _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, -1, -1, static_cast<char>(s), -1, -1, -1,
                                                          static_cast<char>(2 * s), -1, -1, -1,
                                                          static_cast<char>(3 * s), -1, -1, -1));
  const __m512i step1 = _mm512_set1_epi32(1);
  *r = _mm512_shuffle_epi8(v, pr);
  // The same pattern one and two bytes on, added by dword: the -1 bytes
  // above each dword's low byte stay as they are.
  *g = _mm512_shuffle_epi8(v, _mm512_add_epi32(pr, step1));
  *b = _mm512_shuffle_epi8(v, _mm512_add_epi32(pr, _mm512_add_epi32(step1, step1)));
}

inline void LoadPixels(const uint8_t* px, int32_t pixelSize, int32_t n, __m512* r, __m512* g, __m512* b) {
  __m512i ri, gi, bi;
  LoadChannels(px, pixelSize, n, &ri, &gi, &bi);
  *r = _mm512_cvtepi32_ps(ri);
  *g = _mm512_cvtepi32_ps(gi);
  *b = _mm512_cvtepi32_ps(bi);
}

// One centroid against one vector of pixels: d against the best so far, the
// index taken where strictly nearer.
inline void Step(float cr, float cg, float cb, int32_t k, __m512 r, __m512 g, __m512 b, __m512* best,
                 __m512i* bi) {
  const __m512 dr = _mm512_sub_ps(_mm512_set1_ps(cr), r);
  const __m512 dg = _mm512_sub_ps(_mm512_set1_ps(cg), g);
  const __m512 db = _mm512_sub_ps(_mm512_set1_ps(cb), b);
  __m512 d = _mm512_add_ps(_mm512_mul_ps(dr, dr), _mm512_mul_ps(dg, dg));
  d = _mm512_add_ps(d, _mm512_mul_ps(db, db));
  const __mmask16 lt = _mm512_cmp_ps_mask(d, *best, _CMP_LT_OQ);
  *best = _mm512_min_ps(d, *best);
  *bi = _mm512_mask_mov_epi32(*bi, lt, _mm512_set1_epi32(k));
}

// The nearest of the listed centroids for sixteen pixels, in list order.
inline void ScanList(const Centroids& c, const int32_t* list, int32_t count, __m512 r, __m512 g, __m512 b,
                     int32_t* idx, float* dist) {
  __m512 best = _mm512_set1_ps(kInf);
  __m512i bi = _mm512_setzero_si512();
  for (int32_t t = 0; t < count; ++t) {
    const int32_t k = list[t];
    Step(c.cr[k], c.cg[k], c.cb[k], k, r, g, b, &best, &bi);
  }
  _mm512_storeu_si512(idx, bi);
  _mm512_storeu_ps(dist, best);
}

}  // namespace

void BlockBytesAvx512(const Centroids& c, const int32_t* list, int32_t count, const uint8_t* px, int32_t pixelSize,
                      int32_t* idx, float* dist) {
  __m512 r, g, b;
  LoadPixels(px, pixelSize, kBlockAvx512, &r, &g, &b);
  ScanList(c, list, count, r, g, b, idx, dist);
}

void BlockPlanarAvx512(const Centroids& c, const int32_t* list, int32_t count, const float* R, const float* G,
                       const float* B, int32_t* idx, float* dist) {
  const __m512 r = _mm512_loadu_ps(R), g = _mm512_loadu_ps(G), b = _mm512_loadu_ps(B);
  ScanList(c, list, count, r, g, b, idx, dist);
}

namespace {

// The run kernel's step, with the same distances as Step in fewer
// operations:
// - R - c in place of c - R: round to nearest is symmetric, so it is the
//   other's negation bit for bit and squares to the same value; the
//   centroid then comes as a broadcast operand of the subtraction.
// - The distances compared and kept as integers: a sum of squares of finite
//   floats is +0, a positive finite value or +infinity (never -0 or NaN:
//   the vector kernels take only centroids of at most 1e15, whose squares
//   stay finite), and on such values the order of their bits as 32-bit
//   signed integers is the order of the floats. The integer comparison and
//   minimum leave the float adders to the distances.
// - The index comes from a vector the caller steps once for both blocks.
inline void StepBits(float cr, float cg, float cb, __m512i kv, __m512 r, __m512 g, __m512 b, __m512i* best,
                     __m512i* bi) {
  const __m512 dr = _mm512_sub_ps(r, _mm512_set1_ps(cr));
  const __m512 dg = _mm512_sub_ps(g, _mm512_set1_ps(cg));
  const __m512 db = _mm512_sub_ps(b, _mm512_set1_ps(cb));
  __m512 d = _mm512_add_ps(_mm512_mul_ps(dr, dr), _mm512_mul_ps(dg, dg));
  d = _mm512_add_ps(d, _mm512_mul_ps(db, db));
  const __m512i di = _mm512_castps_si512(d);
  const __mmask16 lt = _mm512_cmplt_epi32_mask(di, *best);
  *best = _mm512_min_epi32(di, *best);
  *bi = _mm512_mask_mov_epi32(*bi, lt, kv);
}

}  // namespace

void RunBytesAvx512(const Centroids& c, const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx,
                    float* dist) {
  const size_t step = static_cast<size_t>(pixelSize);
  const __m512i inf = _mm512_castps_si512(_mm512_set1_ps(kInf));
  const __m512i one = _mm512_set1_epi32(1);
  const float* const cr = c.cr;
  const float* const cg = c.cg;
  const float* const cb = c.cb;
  const int32_t K = c.K;
  int32_t i = 0;
  // Two vectors at a time: each one's chain of minima waits on the last
  // centroid's, the other's work fills the wait. The 32-bit build has eight
  // vector registers, fewer than one vector's step needs already: it takes
  // one vector at a time.
  constexpr bool kPairs = sizeof(void*) == 8;
  for (; kPairs && i + 32 <= n; i += 32) {
    __m512 r0, g0, b0, r1, g1, b1;
    LoadPixels(px + static_cast<size_t>(i) * step, pixelSize, 16, &r0, &g0, &b0);
    LoadPixels(px + static_cast<size_t>(i + 16) * step, pixelSize, 16, &r1, &g1, &b1);
    __m512i best0 = inf, best1 = inf;
    __m512i bi0 = _mm512_setzero_si512(), bi1 = bi0;
    __m512i kv = bi0;
    for (int32_t k = 0; k < K; ++k) {
      StepBits(cr[k], cg[k], cb[k], kv, r0, g0, b0, &best0, &bi0);
      StepBits(cr[k], cg[k], cb[k], kv, r1, g1, b1, &best1, &bi1);
      kv = _mm512_add_epi32(kv, one);
    }
    _mm512_storeu_si512(idx + i, bi0);
    _mm512_storeu_si512(dist + i, best0);
    _mm512_storeu_si512(idx + i + 16, bi1);
    _mm512_storeu_si512(dist + i + 16, best1);
  }
  for (; i < n; i += 16) {
    const int32_t m = n - i < 16 ? n - i : 16;
    __m512 r, g, b;
    LoadPixels(px + static_cast<size_t>(i) * step, pixelSize, m, &r, &g, &b);
    __m512i best = inf;
    __m512i bi = _mm512_setzero_si512();
    for (int32_t k = 0; k < K; ++k) StepBits(cr[k], cg[k], cb[k], _mm512_set1_epi32(k), r, g, b, &best, &bi);
    const __mmask16 keep = static_cast<__mmask16>((1u << m) - 1u);
    _mm512_mask_storeu_epi32(idx + i, keep, bi);
    _mm512_mask_storeu_epi32(dist + i, keep, best);
  }
}

namespace {

// The mask pixels of m (1 .. 16) indices, low byte first: the 2- and 4-byte
// forms stored at once (the indices are below 2^16).
inline void PutIndices(uint8_t* q, int32_t maskSize, __mmask16 lanes, __m512i k16, const int32_t* idx, int32_t m) {
  if (maskSize == 2) {
    _mm256_mask_storeu_epi16(q, lanes, _mm512_cvtepi32_epi16(k16));
  } else if (maskSize == 4) {
    _mm512_mask_storeu_epi32(q, lanes, k16);
  } else {
    for (int32_t j = 0; j < m; ++j, q += maskSize) {
      const uint32_t v = static_cast<uint32_t>(idx[j]);
      q[0] = static_cast<uint8_t>(v & 0xFFu);
      q[1] = static_cast<uint8_t>((v >> 8) & 0xFFu);
      for (int32_t b = 2; b < maskSize; ++b) q[b] = 0;
    }
  }
}

// The pixels of a block whose distances passed their clusters' largest
// from before the block, taken in pixel order.
inline void FarthestOf(uint32_t over, const uint8_t* px, size_t step, const int32_t* idx, const float* dist,
                       float* maxDist, float* farthest) {
  while (over != 0) {
    const int32_t j = __builtin_ctz(over);
    over &= over - 1;
    Farthest(px + static_cast<size_t>(j) * step, idx[j], dist[j], maxDist, farthest);
  }
}

// The bytes of m (1 .. 16) pixels for the few-cluster sums: 128-bit lane L
// holds pixels 4L .. 4L + 3, as the R of each, the G of each, the B of each,
// then a 1 for each of them that is among the m (0 past them), so that
// dword c of lane L gathers channel c of four pixels. Everything past the m
// pixels is 0. Exactly m * pixelSize bytes are read.
inline __m512i LaneChannelBytes(const uint8_t* px, int32_t pixelSize, int32_t m) {
  const __m512i v = LoadBlock(px, pixelSize, m);
  const __m512i byChannel = simd::Avx512::ChannelsOfFour(v, pixelSize);
  uint64_t ones = 0xF000F000F000F000u;
  if (m < 16) {
    ones = 0;
    for (int32_t t = 0; t < m; ++t) ones |= uint64_t{1} << (16 * (t / 4) + 12 + t % 4);
  }
  return _mm512_mask_blend_epi8(ones, byChannel, _mm512_set1_epi8(1));
}

// The few-cluster sums go to the counters after this many blocks.
constexpr int32_t kWidenBlocks = 64;

// Byte 16 is 1, the others 0: 16 bytes from 16 - k have their 1 in byte k.
alignas(32) constexpr uint8_t kOneAt[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Adds the four lanes' R, G, B and count of each cluster's 16-bit sums to
// its counters, and clears the sums.
template <int KK>
inline void FlushFew(__m512i (&sums)[KK], uint32_t* acc, int32_t K) {
  const __m512i ones16 = _mm512_set1_epi16(1);
#pragma GCC unroll 16
  for (int k = 0; k < KK; ++k) {
    if (k >= K) break;
    const __m512i v = _mm512_madd_epi16(sums[k], ones16);
    const __m256i h = _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    const __m128i total = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    __m128i* const cell = reinterpret_cast<__m128i*>(acc + 4 * static_cast<size_t>(k));
    _mm_storeu_si128(cell, _mm_add_epi32(_mm_loadu_si128(cell), total));
    sums[k] = _mm512_setzero_si512();
  }
}

// The few-cluster sums for KK clusters at most (clusters from K on have no
// pixels, so their sums stay 0 and are not written). Each pixel's index
// byte is set beside each of its channel bytes; cluster k's weights, 1
// where the index is k and 0 elsewhere, are one byte shuffle of that from a
// table, and a multiply-add of the bytes by the weights sums the cluster's
// channel bytes, two at a time into 16-bit lanes. Integer sums: their order
// changes nothing. A 16-bit lane takes at most 2 * 255 a block, so the
// lanes go to the 32-bit counters every kWidenBlocks blocks (64 * 510 <
// 2^15, the multiply-add's signed range), and at the end.
template <int KK>
void AccumulateFew(const uint8_t* px, int32_t pixelSize, const int32_t* idx, const float* dist, int32_t n,
                   uint8_t* mask, int32_t maskSize, uint32_t* acc, float* maxDist, float* farthest, int32_t K) {
  const size_t step = static_cast<size_t>(pixelSize);
  __m512i sums[KK];
#pragma GCC unroll 16
  for (int k = 0; k < KK; ++k) sums[k] = _mm512_setzero_si512();
  // Within each 128-bit lane, the low byte of each of its four indices
  // beside each of the four channels' bytes.
  const __m512i spread = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12));
  const __mmask16 clusters = static_cast<__mmask16>((1u << K) - 1u);
  // The clusters' largest distances, for the test of a block at once.
  __m512 largest = _mm512_maskz_loadu_ps(clusters, maxDist);
  int32_t blocks = 0;
  for (int32_t i = 0; i < n; i += 16) {
    const int32_t m = n - i < 16 ? n - i : 16;
    const __mmask16 lanes = static_cast<__mmask16>((1u << m) - 1u);
    const __m512i k16 = _mm512_maskz_loadu_epi32(lanes, idx + i);
    const uint8_t* p = px + static_cast<size_t>(i) * step;
    PutIndices(mask + static_cast<size_t>(i) * static_cast<size_t>(maskSize), maskSize, lanes, k16, idx + i, m);
    const uint32_t over = _mm512_mask_cmp_ps_mask(lanes, _mm512_maskz_loadu_ps(lanes, dist + i),
                                                  _mm512_permutexvar_ps(k16, largest), _CMP_GT_OQ);
    const __m512i bytes = LaneChannelBytes(p, pixelSize, m);
    const __m512i ib = _mm512_shuffle_epi8(k16, spread);
#pragma GCC unroll 16
    for (int k = 0; k < KK; ++k) {
      // Cluster k's table: 1 in byte k of each lane (the indices are below KK <= 16).
      const __m512i table = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kOneAt + 16 - k)));
      sums[k] = _mm512_add_epi16(sums[k], _mm512_maddubs_epi16(bytes, _mm512_shuffle_epi8(table, ib)));
    }
    if (++blocks == kWidenBlocks) {
      blocks = 0;
      FlushFew(sums, acc, K);
    }
    if (over != 0) {
      FarthestOf(over, p, step, idx + i, dist + i, maxDist, farthest);
      largest = _mm512_maskz_loadu_ps(clusters, maxDist);
    }
  }
  FlushFew(sums, acc, K);
}

#if !defined(__x86_64__)
// 32-bit x86 has eight vector registers: the sums of eight or sixteen
// clusters, the block's bytes and the weights do not fit, and GCC keeps
// the sums on the stack, each block adding to each through memory. There a
// chunk of blocks is taken twice over: first the mask pixels, the largest
// distances and each block's bytes and index bytes, these kept in a buffer;
// then the sums, kFewGroup clusters at a time in registers, the bytes and
// index bytes read back from the buffer. The same integer sums, the same
// flushes before a 16-bit lane could pass 2^15.
constexpr int32_t kFewChunkBlocks = 32;
static_assert(kFewChunkBlocks <= kWidenBlocks, "a chunk's sums must stay in the 16-bit lanes");
constexpr int kFewGroup = 4;

// The bytes of LaneChannelBytes for a whole block, the ones from a
// constant in memory (a 64-bit mask made in 32-bit code goes through the
// stack).
alignas(64) constexpr uint8_t kLaneOnes[64] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1};

// The sums of clusters k0 .. k0 + kFewGroup - 1 (those below K) over a
// chunk's blocks, added to their counters.
inline void SumGroup(const __m512i* bytes, const __m512i* ib, int32_t blocks, int32_t k0, uint32_t* acc,
                     int32_t K) {
  __m512i sums[kFewGroup];
  for (int j = 0; j < kFewGroup; ++j) sums[j] = _mm512_setzero_si512();
  const uint8_t* const table = kOneAt + 16 - k0;
  for (int32_t b = 0; b < blocks; ++b) {
    const __m512i v = _mm512_load_si512(bytes + b);
    for (int j = 0; j < kFewGroup; ++j) {
      const __m512i t = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table - j)));
      sums[j] = _mm512_add_epi16(sums[j], _mm512_maddubs_epi16(v, _mm512_shuffle_epi8(t, ib[b])));
    }
  }
  FlushFew(sums, acc + 4 * static_cast<size_t>(k0), K - k0);
}

void AccumulateFewNarrow(const uint8_t* px, int32_t pixelSize, const int32_t* idx, const float* dist, int32_t n,
                         uint8_t* mask, int32_t maskSize, uint32_t* acc, float* maxDist, float* farthest,
                         int32_t K) {
  const size_t step = static_cast<size_t>(pixelSize);
  alignas(64) __m512i bytes[kFewChunkBlocks];
  alignas(64) __m512i ib[kFewChunkBlocks];
  const __m512i spread = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12));
  const __mmask16 clusters = static_cast<__mmask16>((1u << K) - 1u);
  __m512 largest = _mm512_maskz_loadu_ps(clusters, maxDist);
  for (int32_t c0 = 0; c0 < n; c0 += 16 * kFewChunkBlocks) {
    const int32_t end = n - c0 < 16 * kFewChunkBlocks ? n : c0 + 16 * kFewChunkBlocks;
    int32_t blocks = 0;
    for (int32_t i = c0; i < end; i += 16, ++blocks) {
      const int32_t m = end - i < 16 ? end - i : 16;
      const __mmask16 lanes = static_cast<__mmask16>((1u << m) - 1u);
      const __m512i k16 = _mm512_maskz_loadu_epi32(lanes, idx + i);
      const uint8_t* p = px + static_cast<size_t>(i) * step;
      PutIndices(mask + static_cast<size_t>(i) * static_cast<size_t>(maskSize), maskSize, lanes, k16, idx + i, m);
      const uint32_t over = _mm512_mask_cmp_ps_mask(lanes, _mm512_maskz_loadu_ps(lanes, dist + i),
                                                    _mm512_permutexvar_ps(k16, largest), _CMP_GT_OQ);
      bytes[blocks] = m == 16 ? _mm512_or_si512(simd::Avx512::ChannelsOfFour(LoadBlock(p, pixelSize, 16), pixelSize),
                                                _mm512_load_si512(kLaneOnes))
                              : LaneChannelBytes(p, pixelSize, m);
      ib[blocks] = _mm512_shuffle_epi8(k16, spread);
      if (over != 0) {
        FarthestOf(over, p, step, idx + i, dist + i, maxDist, farthest);
        largest = _mm512_maskz_loadu_ps(clusters, maxDist);
      }
    }
    for (int32_t k0 = 0; k0 < K; k0 += kFewGroup) SumGroup(bytes, ib, blocks, k0, acc, K);
  }
}
#endif

}  // namespace

void AccumulateFewAvx512(const uint8_t* px, int32_t pixelSize, const int32_t* idx, const float* dist, int32_t n,
                         uint8_t* mask, int32_t maskSize, uint32_t* acc, size_t bankStride, unsigned bankMask,
                         float* maxDist, float* farthest, int32_t K) {
  (void)bankStride;
  (void)bankMask;
#if defined(__x86_64__)
  if (K <= 4) {
    AccumulateFew<4>(px, pixelSize, idx, dist, n, mask, maskSize, acc, maxDist, farthest, K);
  } else if (K <= 8) {
    AccumulateFew<8>(px, pixelSize, idx, dist, n, mask, maskSize, acc, maxDist, farthest, K);
  } else {
    AccumulateFew<kFewClustersAvx512>(px, pixelSize, idx, dist, n, mask, maskSize, acc, maxDist, farthest, K);
  }
#else
  AccumulateFewNarrow(px, pixelSize, idx, dist, n, mask, maskSize, acc, maxDist, farthest, K);
#endif
}

namespace {

// Pixel j of a block: R, G, B and 1 added as four 32-bit lanes to the
// counters at acc + offset j (its cluster's, in its bank). The four dwords
// of each pixel are formed in vector registers: pixel 4l + s of the block in
// 128-bit lane l of the s-th vector. Exactly m * pixelSize bytes are read.
template <int L>
inline void AddLane(uint8_t* base, const int32_t* off, const __m512i (&v)[4]) {
  for (int s = 0; s < 4; ++s) {
    __m128i* const c = reinterpret_cast<__m128i*>(base + off[4 * L + s]);
    _mm_storeu_si128(c, _mm_add_epi32(_mm_loadu_si128(c), _mm512_extracti32x4_epi32(v[s], L)));
  }
}

#if defined(__x86_64__)
inline
#else
// Inlined whatever its size: the shuffles made from pixelSize are then
// made once per call.
__attribute__((always_inline)) inline
#endif
void AddBlock(const uint8_t* px, int32_t pixelSize, int32_t m, __m512i k16, __m512i bankOffsets, uint32_t* acc) {
  alignas(64) int32_t off[16];
  _mm512_store_si512(off, _mm512_add_epi32(_mm512_slli_epi32(k16, 4), bankOffsets));
  const __m512i v = LoadBlock(px, pixelSize, m);
  const __m512i one = _mm512_set4_epi32(1, 0, 0, 0);
#if !defined(__x86_64__)
  if (m == 16) {
    // One of the four vectors below at a time, its four pixels taken in
    // turn: with eight vector registers GCC keeps all four on the stack and
    // reloads one for every pixel. Integer sums, and each pixel of a block
    // goes to a bank of its own up to 32 clusters (above 32 the AVX2 form
    // runs): the order changes nothing.
    uint8_t* const base = reinterpret_cast<uint8_t*>(acc);
    for (int s = 0; s < 4; ++s) {
      const char b0 = static_cast<char>(s * pixelSize);
      const __m512i e = _mm512_or_si512(
          _mm512_shuffle_epi8(v, _mm512_broadcast_i32x4(_mm_setr_epi8(b0, -1, -1, -1, static_cast<char>(b0 + 1), -1,
                                                                      -1, -1, static_cast<char>(b0 + 2), -1, -1, -1,
                                                                      -1, -1, -1, -1))),
          one);
      const auto add = [&](int L, __m128i lane) {
        __m128i* const c = reinterpret_cast<__m128i*>(base + off[4 * L + s]);
        _mm_storeu_si128(c, _mm_add_epi32(_mm_loadu_si128(c), lane));
      };
      add(0, _mm512_extracti32x4_epi32(e, 0));
      add(1, _mm512_extracti32x4_epi32(e, 1));
      add(2, _mm512_extracti32x4_epi32(e, 2));
      add(3, _mm512_extracti32x4_epi32(e, 3));
    }
    return;
  }
#endif
  __m512i each[4];
  for (int s = 0; s < 4; ++s) {
    const char b0 = static_cast<char>(s * pixelSize);
    each[s] = _mm512_or_si512(
        _mm512_shuffle_epi8(v, _mm512_broadcast_i32x4(_mm_setr_epi8(b0, -1, -1, -1, static_cast<char>(b0 + 1), -1,
                                                                    -1, -1, static_cast<char>(b0 + 2), -1, -1, -1,
                                                                    -1, -1, -1, -1))),
        one);
  }
  uint8_t* const base = reinterpret_cast<uint8_t*>(acc);
  if (m == 16) {
    AddLane<0>(base, off, each);
    AddLane<1>(base, off, each);
    AddLane<2>(base, off, each);
    AddLane<3>(base, off, each);
    return;
  }
  alignas(64) uint32_t lanes[4][16];
  for (int s = 0; s < 4; ++s) _mm512_store_si512(lanes[s], each[s]);
  for (int32_t j = 0; j < m; ++j) {
    __m128i* const c = reinterpret_cast<__m128i*>(base + off[j]);
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(&lanes[j % 4][4 * (j / 4)]));
    _mm_storeu_si128(c, _mm_add_epi32(_mm_loadu_si128(c), a));
  }
}

}  // namespace

void AccumulateAvx512(const uint8_t* px, int32_t pixelSize, const int32_t* idx, const float* dist, int32_t n,
                      uint8_t* mask, int32_t maskSize, uint32_t* acc, size_t bankStride, unsigned bankMask,
                      float* maxDist, float* farthest, int32_t K) {
  // Beyond 32 clusters (and four banks) the AVX2 form, whose gathers of the
  // largest distances take eight lanes at a time, costs less.
  if (K > 32) {
    AccumulateAvx2(px, pixelSize, idx, dist, n, mask, maskSize, acc, bankStride, bankMask, maxDist, farthest, K);
    return;
  }
  const size_t step = static_cast<size_t>(pixelSize);
  // Blocks of sixteen start on a multiple of 16: pixel i + j takes bank
  // j & bankMask, at these byte offsets from acc.
  alignas(64) int32_t bankAt[16];
  for (unsigned b = 0; b < 16; ++b) bankAt[b] = static_cast<int32_t>((b & bankMask) * bankStride * sizeof(uint32_t));
  const __m512i bankOffsets = _mm512_load_si512(bankAt);
  // The clusters' largest distances in two registers.
  const __mmask16 lowClusters = static_cast<__mmask16>(K >= 16 ? 0xFFFFu : (1u << K) - 1u);
  const __mmask16 highClusters = static_cast<__mmask16>(K >= 32 ? 0xFFFFu : K <= 16 ? 0u : (1u << (K - 16)) - 1u);
  __m512 lo = _mm512_maskz_loadu_ps(lowClusters, maxDist);
  __m512 hi = _mm512_maskz_loadu_ps(highClusters, maxDist + 16);
  for (int32_t i = 0; i < n; i += 16) {
    const int32_t m = n - i < 16 ? n - i : 16;
    const __mmask16 lanes = static_cast<__mmask16>((1u << m) - 1u);
    const __m512i k16 = _mm512_maskz_loadu_epi32(lanes, idx + i);
    const uint8_t* p = px + static_cast<size_t>(i) * step;
    PutIndices(mask + static_cast<size_t>(i) * static_cast<size_t>(maskSize), maskSize, lanes, k16, idx + i, m);
    // Largest distances only grow: a pixel not beyond its cluster's value
    // from before this block changes nothing. The others are taken in order.
    const uint32_t over = _mm512_mask_cmp_ps_mask(lanes, _mm512_maskz_loadu_ps(lanes, dist + i),
                                                  _mm512_permutex2var_ps(lo, k16, hi), _CMP_GT_OQ);
    AddBlock(p, pixelSize, m, k16, bankOffsets, acc);
    if (over != 0) {
      FarthestOf(over, p, step, idx + i, dist + i, maxDist, farthest);
      lo = _mm512_maskz_loadu_ps(lowClusters, maxDist);
      hi = _mm512_maskz_loadu_ps(highClusters, maxDist + 16);
    }
  }
}

namespace {

// One block of the grid kernel made ready: its pixels by channel and the
// union of its cells' candidate masks.
struct GridBlock {
  __m512 r, g, b;
  uint64_t u[kGridMaxWords];
};

inline void PrepareGridBlock(const uint64_t* grid, int gridBits, int32_t words, const uint8_t* px,
                             int32_t pixelSize, int32_t m, GridBlock* blk) {
  const int shift = 8 - gridBits;
  __m512i ri, gi, bi;
  LoadChannels(px, pixelSize, m, &ri, &gi, &bi);
  // Each pixel's cell: (R, G, B) >> shift side by side, R lowest.
  const __m512i cell = _mm512_or_si512(
      _mm512_or_si512(_mm512_srli_epi32(ri, static_cast<unsigned>(shift)),
                      _mm512_slli_epi32(_mm512_srli_epi32(gi, static_cast<unsigned>(shift)),
                                        static_cast<unsigned>(gridBits))),
      _mm512_slli_epi32(_mm512_srli_epi32(bi, static_cast<unsigned>(shift)), static_cast<unsigned>(2 * gridBits)));
  const __mmask16 keep = static_cast<__mmask16>((1u << m) - 1u);
  // Each pixel's first mask word; the lanes past the block repeat pixel 0's
  // cell, which adds nothing to the union.
  const __m512i at = _mm512_mullo_epi32(
      _mm512_mask_mov_epi32(_mm512_permutexvar_epi32(_mm512_setzero_si512(), cell), keep, cell),
      _mm512_set1_epi32(words));
#if defined(__x86_64__)
  // The union by scalar loads, four chains of ORs: cheaper here than two
  // gathers.
  alignas(64) int32_t a[16];
  _mm512_store_si512(a, at);
  for (int32_t w = 0; w < words; ++w) {
    const uint64_t* g = grid + w;
    uint64_t u0 = g[a[0]] | g[a[1]], u1 = g[a[2]] | g[a[3]], u2 = g[a[4]] | g[a[5]], u3 = g[a[6]] | g[a[7]];
    u0 |= g[a[8]] | g[a[9]];
    u1 |= g[a[10]] | g[a[11]];
    u2 |= g[a[12]] | g[a[13]];
    u3 |= g[a[14]] | g[a[15]];
    blk->u[w] = (u0 | u1) | (u2 | u3);
  }
#else
  // The union by two gathers a word: 32-bit x86 has too few general
  // registers for the sixteen places, and takes each 64-bit OR in halves.
  const __m256i atLo = _mm512_castsi512_si256(at), atHi = _mm512_extracti64x4_epi64(at, 1);
  for (int32_t w = 0; w < words; ++w) {
    const long long* g = reinterpret_cast<const long long*>(grid + w);
    const __m512i both = _mm512_or_si512(_mm512_i32gather_epi64(atLo, g, 8), _mm512_i32gather_epi64(atHi, g, 8));
    const __m256i four = _mm256_or_si256(_mm512_castsi512_si256(both), _mm512_extracti64x4_epi64(both, 1));
    const __m128i two = _mm_or_si128(_mm256_castsi256_si128(four), _mm256_extracti128_si256(four, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(blk->u + w), _mm_or_si128(two, _mm_unpackhi_epi64(two, two)));
  }
#endif
  blk->r = _mm512_cvtepi32_ps(ri);
  blk->g = _mm512_cvtepi32_ps(gi);
  blk->b = _mm512_cvtepi32_ps(bi);
}

// The grid's candidate words are scanned by pieces as wide as a register:
// 32-bit x86 counts the trailing zeros of a 64-bit word in a library call,
// around which the kernel's vectors go to the stack and back.
#if defined(__x86_64__)
using ScanPiece = uint64_t;
inline int TrailingZeros(uint64_t u) { return __builtin_ctzll(u); }
inline int PopCount(uint64_t u) { return __builtin_popcountll(u); }
#else
using ScanPiece = uint32_t;
inline int TrailingZeros(uint32_t u) { return __builtin_ctz(u); }
inline int PopCount(uint32_t u) { return __builtin_popcount(u); }
#endif
constexpr int kScanBits = 8 * static_cast<int>(sizeof(ScanPiece));

}  // namespace

void RunGridAvx512(const Centroids& c, const uint64_t* grid, int gridBits, int32_t words, const uint8_t* px,
                   int32_t pixelSize, int32_t n, int32_t* idx, float* dist, uint64_t* scanned) {
  if (n <= 0) return;
  const size_t step = static_cast<size_t>(pixelSize);
  uint64_t total = 0;
  // The next block is made ready before this one's candidates are scanned:
  // the scan's end is hard to foresee, and the loads and gathers of the
  // next block are then already under way when it comes.
  GridBlock blk[2];
  PrepareGridBlock(grid, gridBits, words, px, pixelSize, n < 16 ? n : 16, &blk[0]);
  int cur = 0;
  for (int32_t i = 0; i < n; i += 16) {
    const int32_t m = n - i < 16 ? n - i : 16;
    if (i + 16 < n) {
      const int32_t next = n - i - 16 < 16 ? n - i - 16 : 16;
      PrepareGridBlock(grid, gridBits, words, px + static_cast<size_t>(i + 16) * step, pixelSize, next,
                       &blk[cur ^ 1]);
    }
    const GridBlock& q = blk[cur];
    __m512 best = _mm512_set1_ps(kInf);
    __m512i bk = _mm512_setzero_si512();
    // The centroids of the union of the pixels' cells, in index order, a
    // register-wide piece of each word at a time.
    constexpr int kPieces = 64 / kScanBits;
    for (int32_t h = 0; h < kPieces * words; ++h) {
      ScanPiece u = static_cast<ScanPiece>(q.u[h / kPieces] >> (kScanBits * (h % kPieces)));
      total += static_cast<uint64_t>(PopCount(u));
      while (u != 0) {
        const int32_t k = kScanBits * h + TrailingZeros(u);
        u &= u - 1;
        Step(c.cr[k], c.cg[k], c.cb[k], k, q.r, q.g, q.b, &best, &bk);
      }
    }
    const __mmask16 keep = static_cast<__mmask16>((1u << m) - 1u);
    _mm512_mask_storeu_epi32(idx + i, keep, bk);
    _mm512_mask_storeu_ps(dist + i, keep, best);
    cur ^= 1;
  }
  *scanned += total;
}

VANTREL_END_TARGET

}  // namespace kmeans_kernels
}  // namespace vantrel

#endif  // x86
