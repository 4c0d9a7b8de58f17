// Vector kernels of the smoothing (see filter_fast.h): one output pixel per
// lane, each lane adding its taps in window order with a separate multiply
// and add, as the plain form does.
#include "algorithms/smooth/filter_fast.h"

#if defined(__i386__) || defined(__x86_64__)

#include <emmintrin.h>
#include <immintrin.h>

#include <cstring>

namespace vantrel {
namespace filter_detail {
namespace {

// ---- AVX2 ----

// Thirty-two output pixels per step: four vectors per channel, twelve sums
// in flight, which covers the latency of the additions and spreads the
// loop's own work over many pixels.
constexpr int32_t kGroupAvx2 = 32;
static_assert(kGroupAvx2 <= kMaxGroup, "group wider than the padding");

__attribute__((target("avx2"))) inline void Pack8(__m256i r, __m256i g, __m256i b, uint8_t* out,
                                                  int32_t outPixel) {
  const __m128i r16 = _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
  const __m128i g16 = _mm_packs_epi32(_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1));
  const __m128i b16 = _mm_packs_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
  // Unsigned saturation limits every channel to 255, as the plain form does.
  const __m128i rg = _mm_packus_epi16(r16, g16);  // r0 .. r7, g0 .. g7
  const __m128i bb = _mm_packus_epi16(b16, b16);  // b0 .. b7, twice
  if (outPixel == 4) {
    const __m128i rgPairs = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));
    const __m128i bZero = _mm_unpacklo_epi8(bb, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rgPairs, bZero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(rgPairs, bZero));
    return;
  }
  const __m128i first = _mm_or_si128(
      _mm_shuffle_epi8(rg, _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5)),
      _mm_shuffle_epi8(bb, _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)));
  const __m128i last = _mm_or_si128(
      _mm_shuffle_epi8(rg, _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
      _mm_shuffle_epi8(bb, _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), last);
}

template <bool kUnit>
__attribute__((target("avx2"))) void RowAvx2T(const FilterRowArgs& a) {
  const ptrdiff_t st = a.planeStride;
  for (int32_t x0 = 0; x0 < a.n; x0 += kGroupAvx2) {
    __m256 r0 = _mm256_setzero_ps(), r1 = r0, r2 = r0, r3 = r0;
    __m256 g0 = r0, g1 = r0, g2 = r0, g3 = r0;
    __m256 b0 = r0, b1 = r0, b2 = r0, b3 = r0;
    const float* const base = a.ring + x0;
    for (int32_t t = 0; t < a.nTaps; ++t) {
      const float* const q = base + a.tapFloat[t];
      if (kUnit) {
        r0 = _mm256_add_ps(r0, _mm256_loadu_ps(q));
        r1 = _mm256_add_ps(r1, _mm256_loadu_ps(q + 8));
        r2 = _mm256_add_ps(r2, _mm256_loadu_ps(q + 16));
        r3 = _mm256_add_ps(r3, _mm256_loadu_ps(q + 24));
        g0 = _mm256_add_ps(g0, _mm256_loadu_ps(q + st));
        g1 = _mm256_add_ps(g1, _mm256_loadu_ps(q + st + 8));
        g2 = _mm256_add_ps(g2, _mm256_loadu_ps(q + st + 16));
        g3 = _mm256_add_ps(g3, _mm256_loadu_ps(q + st + 24));
        b0 = _mm256_add_ps(b0, _mm256_loadu_ps(q + 2 * st));
        b1 = _mm256_add_ps(b1, _mm256_loadu_ps(q + 2 * st + 8));
        b2 = _mm256_add_ps(b2, _mm256_loadu_ps(q + 2 * st + 16));
        b3 = _mm256_add_ps(b3, _mm256_loadu_ps(q + 2 * st + 24));
      } else {
        const __m256 w = _mm256_broadcast_ss(a.tapW + t);
        r0 = _mm256_add_ps(r0, _mm256_mul_ps(w, _mm256_loadu_ps(q)));
        r1 = _mm256_add_ps(r1, _mm256_mul_ps(w, _mm256_loadu_ps(q + 8)));
        r2 = _mm256_add_ps(r2, _mm256_mul_ps(w, _mm256_loadu_ps(q + 16)));
        r3 = _mm256_add_ps(r3, _mm256_mul_ps(w, _mm256_loadu_ps(q + 24)));
        g0 = _mm256_add_ps(g0, _mm256_mul_ps(w, _mm256_loadu_ps(q + st)));
        g1 = _mm256_add_ps(g1, _mm256_mul_ps(w, _mm256_loadu_ps(q + st + 8)));
        g2 = _mm256_add_ps(g2, _mm256_mul_ps(w, _mm256_loadu_ps(q + st + 16)));
        g3 = _mm256_add_ps(g3, _mm256_mul_ps(w, _mm256_loadu_ps(q + st + 24)));
        b0 = _mm256_add_ps(b0, _mm256_mul_ps(w, _mm256_loadu_ps(q + 2 * st)));
        b1 = _mm256_add_ps(b1, _mm256_mul_ps(w, _mm256_loadu_ps(q + 2 * st + 8)));
        b2 = _mm256_add_ps(b2, _mm256_mul_ps(w, _mm256_loadu_ps(q + 2 * st + 16)));
        b3 = _mm256_add_ps(b3, _mm256_mul_ps(w, _mm256_loadu_ps(q + 2 * st + 24)));
      }
    }
    const float* const ws = a.weightSum + x0;
    const int32_t left = a.n - x0;
    uint8_t tmp[kGroupAvx2 * 4];
    uint8_t* const o = left >= kGroupAvx2 ? a.out + static_cast<ptrdiff_t>(x0) * a.outPixel : tmp;
    const int32_t op = a.outPixel;
    const __m256 s0 = _mm256_loadu_ps(ws), s1 = _mm256_loadu_ps(ws + 8);
    const __m256 s2 = _mm256_loadu_ps(ws + 16), s3 = _mm256_loadu_ps(ws + 24);
    Pack8(_mm256_cvttps_epi32(_mm256_div_ps(r0, s0)), _mm256_cvttps_epi32(_mm256_div_ps(g0, s0)),
          _mm256_cvttps_epi32(_mm256_div_ps(b0, s0)), o, op);
    Pack8(_mm256_cvttps_epi32(_mm256_div_ps(r1, s1)), _mm256_cvttps_epi32(_mm256_div_ps(g1, s1)),
          _mm256_cvttps_epi32(_mm256_div_ps(b1, s1)), o + 8 * op, op);
    Pack8(_mm256_cvttps_epi32(_mm256_div_ps(r2, s2)), _mm256_cvttps_epi32(_mm256_div_ps(g2, s2)),
          _mm256_cvttps_epi32(_mm256_div_ps(b2, s2)), o + 16 * op, op);
    Pack8(_mm256_cvttps_epi32(_mm256_div_ps(r3, s3)), _mm256_cvttps_epi32(_mm256_div_ps(g3, s3)),
          _mm256_cvttps_epi32(_mm256_div_ps(b3, s3)), o + 24 * op, op);
    if (o == tmp) std::memcpy(a.out + static_cast<ptrdiff_t>(x0) * op, tmp, static_cast<size_t>(left) * op);
  }
}

// The same with sixteen output pixels per step (two vectors per channel):
// 32-bit x86 has eight vector registers, and the twelve sums of the wide
// step would live on the stack there, each addition waiting on a store and
// a load of the one before. Each lane adds its taps in the same order.
constexpr int32_t kGroupAvx2Narrow = 16;

template <bool kUnit>
__attribute__((target("avx2"))) void RowAvx2NarrowT(const FilterRowArgs& a) {
  const ptrdiff_t st = a.planeStride;
  for (int32_t x0 = 0; x0 < a.n; x0 += kGroupAvx2Narrow) {
    __m256 r0 = _mm256_setzero_ps(), r1 = r0;
    __m256 g0 = r0, g1 = r0;
    __m256 b0 = r0, b1 = r0;
    const float* const base = a.ring + x0;
    for (int32_t t = 0; t < a.nTaps; ++t) {
      const float* const q = base + a.tapFloat[t];
      if (kUnit) {
        r0 = _mm256_add_ps(r0, _mm256_loadu_ps(q));
        r1 = _mm256_add_ps(r1, _mm256_loadu_ps(q + 8));
        g0 = _mm256_add_ps(g0, _mm256_loadu_ps(q + st));
        g1 = _mm256_add_ps(g1, _mm256_loadu_ps(q + st + 8));
        b0 = _mm256_add_ps(b0, _mm256_loadu_ps(q + 2 * st));
        b1 = _mm256_add_ps(b1, _mm256_loadu_ps(q + 2 * st + 8));
      } else {
        const __m256 w = _mm256_broadcast_ss(a.tapW + t);
        r0 = _mm256_add_ps(r0, _mm256_mul_ps(w, _mm256_loadu_ps(q)));
        r1 = _mm256_add_ps(r1, _mm256_mul_ps(w, _mm256_loadu_ps(q + 8)));
        g0 = _mm256_add_ps(g0, _mm256_mul_ps(w, _mm256_loadu_ps(q + st)));
        g1 = _mm256_add_ps(g1, _mm256_mul_ps(w, _mm256_loadu_ps(q + st + 8)));
        b0 = _mm256_add_ps(b0, _mm256_mul_ps(w, _mm256_loadu_ps(q + 2 * st)));
        b1 = _mm256_add_ps(b1, _mm256_mul_ps(w, _mm256_loadu_ps(q + 2 * st + 8)));
      }
    }
    const float* const ws = a.weightSum + x0;
    const int32_t left = a.n - x0;
    uint8_t tmp[kGroupAvx2Narrow * 4];
    uint8_t* const o = left >= kGroupAvx2Narrow ? a.out + static_cast<ptrdiff_t>(x0) * a.outPixel : tmp;
    const int32_t op = a.outPixel;
    const __m256 s0 = _mm256_loadu_ps(ws), s1 = _mm256_loadu_ps(ws + 8);
    Pack8(_mm256_cvttps_epi32(_mm256_div_ps(r0, s0)), _mm256_cvttps_epi32(_mm256_div_ps(g0, s0)),
          _mm256_cvttps_epi32(_mm256_div_ps(b0, s0)), o, op);
    Pack8(_mm256_cvttps_epi32(_mm256_div_ps(r1, s1)), _mm256_cvttps_epi32(_mm256_div_ps(g1, s1)),
          _mm256_cvttps_epi32(_mm256_div_ps(b1, s1)), o + 8 * op, op);
    if (o == tmp) std::memcpy(a.out + static_cast<ptrdiff_t>(x0) * op, tmp, static_cast<size_t>(left) * op);
  }
}

// ---- SSE2 ----

// Sixteen output pixels per step, four vectors per channel.
constexpr int32_t kGroupSse2 = 16;
static_assert(kGroupSse2 <= kMaxGroup, "group wider than the padding");

template <bool kUnit>
__attribute__((target("sse2"))) void RowSse2T(const FilterRowArgs& a) {
  const ptrdiff_t st = a.planeStride;
  for (int32_t x0 = 0; x0 < a.n; x0 += kGroupSse2) {
    __m128 r0 = _mm_setzero_ps(), r1 = r0, r2 = r0, r3 = r0;
    __m128 g0 = r0, g1 = r0, g2 = r0, g3 = r0;
    __m128 b0 = r0, b1 = r0, b2 = r0, b3 = r0;
    const float* const base = a.ring + x0;
    for (int32_t t = 0; t < a.nTaps; ++t) {
      const float* const q = base + a.tapFloat[t];
      if (kUnit) {
        r0 = _mm_add_ps(r0, _mm_loadu_ps(q));
        r1 = _mm_add_ps(r1, _mm_loadu_ps(q + 4));
        r2 = _mm_add_ps(r2, _mm_loadu_ps(q + 8));
        r3 = _mm_add_ps(r3, _mm_loadu_ps(q + 12));
        g0 = _mm_add_ps(g0, _mm_loadu_ps(q + st));
        g1 = _mm_add_ps(g1, _mm_loadu_ps(q + st + 4));
        g2 = _mm_add_ps(g2, _mm_loadu_ps(q + st + 8));
        g3 = _mm_add_ps(g3, _mm_loadu_ps(q + st + 12));
        b0 = _mm_add_ps(b0, _mm_loadu_ps(q + 2 * st));
        b1 = _mm_add_ps(b1, _mm_loadu_ps(q + 2 * st + 4));
        b2 = _mm_add_ps(b2, _mm_loadu_ps(q + 2 * st + 8));
        b3 = _mm_add_ps(b3, _mm_loadu_ps(q + 2 * st + 12));
      } else {
        const __m128 w = _mm_set1_ps(a.tapW[t]);
        r0 = _mm_add_ps(r0, _mm_mul_ps(w, _mm_loadu_ps(q)));
        r1 = _mm_add_ps(r1, _mm_mul_ps(w, _mm_loadu_ps(q + 4)));
        r2 = _mm_add_ps(r2, _mm_mul_ps(w, _mm_loadu_ps(q + 8)));
        r3 = _mm_add_ps(r3, _mm_mul_ps(w, _mm_loadu_ps(q + 12)));
        g0 = _mm_add_ps(g0, _mm_mul_ps(w, _mm_loadu_ps(q + st)));
        g1 = _mm_add_ps(g1, _mm_mul_ps(w, _mm_loadu_ps(q + st + 4)));
        g2 = _mm_add_ps(g2, _mm_mul_ps(w, _mm_loadu_ps(q + st + 8)));
        g3 = _mm_add_ps(g3, _mm_mul_ps(w, _mm_loadu_ps(q + st + 12)));
        b0 = _mm_add_ps(b0, _mm_mul_ps(w, _mm_loadu_ps(q + 2 * st)));
        b1 = _mm_add_ps(b1, _mm_mul_ps(w, _mm_loadu_ps(q + 2 * st + 4)));
        b2 = _mm_add_ps(b2, _mm_mul_ps(w, _mm_loadu_ps(q + 2 * st + 8)));
        b3 = _mm_add_ps(b3, _mm_mul_ps(w, _mm_loadu_ps(q + 2 * st + 12)));
      }
    }
    const float* const ws = a.weightSum + x0;
    alignas(16) int32_t c[3][kGroupSse2];
    const __m128 s0 = _mm_loadu_ps(ws), s1 = _mm_loadu_ps(ws + 4);
    const __m128 s2 = _mm_loadu_ps(ws + 8), s3 = _mm_loadu_ps(ws + 12);
    _mm_store_si128(reinterpret_cast<__m128i*>(c[0]), _mm_cvttps_epi32(_mm_div_ps(r0, s0)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c[0] + 4), _mm_cvttps_epi32(_mm_div_ps(r1, s1)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c[0] + 8), _mm_cvttps_epi32(_mm_div_ps(r2, s2)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c[0] + 12), _mm_cvttps_epi32(_mm_div_ps(r3, s3)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c[1]), _mm_cvttps_epi32(_mm_div_ps(g0, s0)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c[1] + 4), _mm_cvttps_epi32(_mm_div_ps(g1, s1)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c[1] + 8), _mm_cvttps_epi32(_mm_div_ps(g2, s2)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c[1] + 12), _mm_cvttps_epi32(_mm_div_ps(g3, s3)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c[2]), _mm_cvttps_epi32(_mm_div_ps(b0, s0)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c[2] + 4), _mm_cvttps_epi32(_mm_div_ps(b1, s1)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c[2] + 8), _mm_cvttps_epi32(_mm_div_ps(b2, s2)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c[2] + 12), _mm_cvttps_epi32(_mm_div_ps(b3, s3)));
    const int32_t left = a.n - x0 < kGroupSse2 ? a.n - x0 : kGroupSse2;
    uint8_t* o = a.out + static_cast<ptrdiff_t>(x0) * a.outPixel;
    for (int32_t j = 0; j < left; ++j) {
      for (int k = 0; k < 3; ++k) {
        const int32_t v = c[k][j];
        o[k] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
      if (a.outPixel == 4) o[3] = 0;
      o += a.outPixel;
    }
  }
}

}  // namespace

__attribute__((target("avx2"))) void RowAvx2(const FilterRowArgs& a) {
#if defined(__x86_64__)
  if (a.unitWeights) {
    RowAvx2T<true>(a);
  } else {
    RowAvx2T<false>(a);
  }
#else
  if (a.unitWeights) {
    RowAvx2NarrowT<true>(a);
  } else {
    RowAvx2NarrowT<false>(a);
  }
#endif
}

__attribute__((target("sse2"))) void RowSse2(const FilterRowArgs& a) {
  if (a.unitWeights) {
    RowSse2T<true>(a);
  } else {
    RowSse2T<false>(a);
  }
}

__attribute__((target("avx2"))) void ConvertRowAvx2(const uint8_t* in, int32_t inPixel, int32_t W, float* red,
                                                    ptrdiff_t planeStride) {
  float* const green = red + planeStride;
  float* const blue = green + planeStride;
  int32_t x = 0;
  if (inPixel == 4) {
    const __m256i m = _mm256_set1_epi32(0xFF);
    for (; x + 8 <= W; x += 8) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * x));
      _mm256_storeu_ps(red + x, _mm256_cvtepi32_ps(_mm256_and_si256(v, m)));
      _mm256_storeu_ps(green + x, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 8), m)));
      _mm256_storeu_ps(blue + x, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 16), m)));
    }
  } else {
    const __m128i sr0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i sr1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i sg0 = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i sg1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i sb0 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i sb1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    for (; x + 8 <= W; x += 8) {
      // 24 bytes: 0 .. 15 and 8 .. 23, nothing read past the eighth pixel.
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x + 8));
      const __m128i r = _mm_or_si128(_mm_shuffle_epi8(lo, sr0), _mm_shuffle_epi8(hi, sr1));
      const __m128i g = _mm_or_si128(_mm_shuffle_epi8(lo, sg0), _mm_shuffle_epi8(hi, sg1));
      const __m128i b = _mm_or_si128(_mm_shuffle_epi8(lo, sb0), _mm_shuffle_epi8(hi, sb1));
      _mm256_storeu_ps(red + x, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(r)));
      _mm256_storeu_ps(green + x, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(g)));
      _mm256_storeu_ps(blue + x, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)));
    }
  }
  for (; x < W; ++x) {
    const uint8_t* p = in + static_cast<ptrdiff_t>(x) * inPixel;
    red[x] = static_cast<float>(p[0]);
    green[x] = static_cast<float>(p[1]);
    blue[x] = static_cast<float>(p[2]);
  }
}

__attribute__((target("sse2"))) void ConvertRowSse2(const uint8_t* in, int32_t inPixel, int32_t W, float* red,
                                                    ptrdiff_t planeStride) {
  float* const green = red + planeStride;
  float* const blue = green + planeStride;
  for (int32_t x = 0; x < W; ++x) {
    const uint8_t* p = in + static_cast<ptrdiff_t>(x) * inPixel;
    red[x] = static_cast<float>(p[0]);
    green[x] = static_cast<float>(p[1]);
    blue[x] = static_cast<float>(p[2]);
  }
}

}  // namespace filter_detail
}  // namespace vantrel

#endif  // x86
