// The smoothing's vector kernels (filter_kernels_inl.h), compiled once per
// level.
#include "algorithms/smooth/filter_fast.h"
#include "algorithms/vector_traits.h"

#if defined(VANTREL_HAVE_X86_VECTORS)

#include <cstring>

VANTREL_BEGIN_TARGET_SSE2
namespace vantrel {
namespace filter_detail {
namespace sse2 {
#include "algorithms/smooth/filter_kernels_inl.h"
}  // namespace sse2
void RowSse2(const FilterRowArgs& a) { sse2::Row<simd::Sse2>(a); }
void ConvertRowSse2(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride) {
  sse2::ConvertRow<simd::Sse2>(in, inPixel, W, red, planeStride);
}
}  // namespace filter_detail
}  // namespace vantrel
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX2
namespace vantrel {
namespace filter_detail {
namespace avx2 {
#include "algorithms/smooth/filter_kernels_inl.h"
}  // namespace avx2
void RowAvx2(const FilterRowArgs& a) { avx2::Row<simd::Avx2>(a); }
void ConvertRowAvx2(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride) {
  avx2::ConvertRow<simd::Avx2>(in, inPixel, W, red, planeStride);
}
}  // namespace filter_detail
}  // namespace vantrel
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX512
namespace vantrel {
namespace filter_detail {
namespace avx512 {
#include "algorithms/smooth/filter_kernels_inl.h"

// The window-order rows with fewer loads. At 16 lanes a load of a tap's
// vector crosses a 64-byte line for fifteen taps in sixteen, and such a load
// costs about two; the loads, not the arithmetic, set the pace of the plain
// kernel above. The next tap of a window row (one column to the right) sees
// the same floats one lane further on: its first two vectors of a channel
// are the previous tap's shifted by one lane (one lane from the vector
// after), and only its last two are loaded. The same values, multiplied and
// added in the same order.
#if defined(__x86_64__)
inline __m512 ShiftOne(__m512 v, __m512 next) {
  return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(next), _mm512_castps_si512(v), 1));
}

template <bool kUnit>
void RowShifted(const FilterRowArgs& a) {
  using V = simd::Avx512;
  constexpr int32_t N = 16;
  constexpr int K = 4;
  constexpr int32_t kGroup = K * N;
  static_assert(kGroup <= kMaxGroup, "group wider than the padding");
  const ptrdiff_t st = a.planeStride;
  const int32_t* const tf = a.tapFloat;
  for (int32_t x0 = 0; x0 < a.n; x0 += kGroup) {
    __m512 acc[3][K];
    __m512 v[3][K];
    for (int c = 0; c < 3; ++c) {
      for (int j = 0; j < K; ++j) acc[c][j] = V::Zero();
    }
    const float* const base = a.ring + x0;
    auto add = [&](int32_t t) {
      const __m512 w = V::Set(kUnit ? 1.0f : a.tapW[t]);
      for (int c = 0; c < 3; ++c) {
        for (int j = 0; j < K; ++j) acc[c][j] = kUnit ? V::Add(acc[c][j], v[c][j]) : V::Add(acc[c][j], V::Mul(w, v[c][j]));
      }
    };
    int32_t t = 0;
    while (t < a.nTaps) {
      const float* q = base + tf[t];
      for (int c = 0; c < 3; ++c) {
        for (int j = 0; j < K; ++j) v[c][j] = V::Load(q + c * st + j * N);
      }
      add(t);
      for (++t; t < a.nTaps && tf[t] == tf[t - 1] + 1; ++t) {
        ++q;
        for (int c = 0; c < 3; ++c) {
          v[c][0] = ShiftOne(v[c][0], v[c][1]);
          v[c][1] = ShiftOne(v[c][1], v[c][2]);
          v[c][2] = V::Load(q + c * st + 2 * N);
          v[c][3] = V::Load(q + c * st + 3 * N);
        }
        add(t);
      }
    }
    const float* const ws = a.weightSum + x0;
    const int32_t op = a.outPixel;
    const int32_t left = a.n - x0;
    uint8_t tmp[kGroup * 4];
    uint8_t* const o = left >= kGroup ? a.out + static_cast<ptrdiff_t>(x0) * op : tmp;
    for (int j = 0; j < K; ++j) {
      const __m512 sum = V::Load(ws + j * N);
      V::StoreRgb(V::Trunc(V::Div(acc[0][j], sum)), V::Trunc(V::Div(acc[1][j], sum)),
                  V::Trunc(V::Div(acc[2][j], sum)), o + j * N * op, op);
    }
    if (o == tmp) std::memcpy(a.out + static_cast<ptrdiff_t>(x0) * op, tmp, static_cast<size_t>(left) * op);
  }
}

#else
// 32-bit x86 has eight vector registers, too few for the kernel above (24
// vectors) and for any form that keeps the three channels' sums in them
// and still shifts; a shifted vector held from tap to tap also waits on
// the shift's latency (about five cycles) at every tap. Here the rows lie
// in bands (FilterBandArgs): a tap's vector for four neighbouring output
// vectors is four whole aligned lines, each read by the multiply itself,
// and nothing is carried from one tap to the next but the sums. One
// channel at a time, four sums of 16 pixels (six vector registers with the
// weight and the product); each lane adds its taps in window order with a
// separate multiply and add, as the plain form does.

// The 16 x 16 block: lane l of dst vector i = src[l * srcStride + i]. Four
// rows at a time into 4 x 4 blocks of each 128-bit lane, then the 128-bit
// lanes into place: eight vector registers suffice.
inline void Transpose16(const float* src, ptrdiff_t srcStride, float* dst) {
  alignas(64) float tmp[16 * 16];
  for (int g = 0; g < 4; ++g) {
    const float* const s = src + 4 * g * srcStride;
    const __m512 v0 = _mm512_loadu_ps(s), v1 = _mm512_loadu_ps(s + srcStride);
    const __m512 v2 = _mm512_loadu_ps(s + 2 * srcStride), v3 = _mm512_loadu_ps(s + 3 * srcStride);
    const __m512d t0 = _mm512_castps_pd(_mm512_unpacklo_ps(v0, v1));
    const __m512d t1 = _mm512_castps_pd(_mm512_unpackhi_ps(v0, v1));
    const __m512d t2 = _mm512_castps_pd(_mm512_unpacklo_ps(v2, v3));
    const __m512d t3 = _mm512_castps_pd(_mm512_unpackhi_ps(v2, v3));
    // Lane q of block (g, k): column 4 q + k of rows 4 g .. 4 g + 3.
    _mm512_store_ps(tmp + (4 * g + 0) * 16, _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2)));
    _mm512_store_ps(tmp + (4 * g + 1) * 16, _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2)));
    _mm512_store_ps(tmp + (4 * g + 2) * 16, _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3)));
    _mm512_store_ps(tmp + (4 * g + 3) * 16, _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3)));
  }
  for (int k = 0; k < 4; ++k) {
    const __m512 a0 = _mm512_load_ps(tmp + (0 + k) * 16), a1 = _mm512_load_ps(tmp + (4 + k) * 16);
    const __m512 a2 = _mm512_load_ps(tmp + (8 + k) * 16), a3 = _mm512_load_ps(tmp + (12 + k) * 16);
    const __m512 b0 = _mm512_shuffle_f32x4(a0, a1, 0x88), b1 = _mm512_shuffle_f32x4(a0, a1, 0xDD);
    const __m512 b2 = _mm512_shuffle_f32x4(a2, a3, 0x88), b3 = _mm512_shuffle_f32x4(a2, a3, 0xDD);
    _mm512_storeu_ps(dst + (0 + k) * 16, _mm512_shuffle_f32x4(b0, b2, 0x88));
    _mm512_storeu_ps(dst + (4 + k) * 16, _mm512_shuffle_f32x4(b1, b3, 0x88));
    _mm512_storeu_ps(dst + (8 + k) * 16, _mm512_shuffle_f32x4(b0, b2, 0xDD));
    _mm512_storeu_ps(dst + (12 + k) * 16, _mm512_shuffle_f32x4(b1, b3, 0xDD));
  }
}

// Sixteen means cut toward zero and limited to 0 .. 255.
inline simd::Avx512::I Mean(const float* sums, simd::Avx512::F ws) {
  using V = simd::Avx512;
  return V::MinI(V::MaxI(V::Trunc(V::Div(V::Load(sums), ws)), V::ZeroI()), V::SetI(255));
}

void RowBands(const FilterBandArgs& a) {
  using V = simd::Avx512;
  constexpr int32_t K = kBandStep;
  static_assert(K == 4, "four sums below");
  const int32_t P = a.band;
  const ptrdiff_t sumsChannel = static_cast<ptrdiff_t>(P + 16) * 16;
  for (int c = 0; c < 3; ++c) {
    const float* const channel = a.ring + c * a.channelStride;
    float* const sums = a.sums + c * sumsChannel;
    for (int32_t u = 0; u < P; u += K) {
      const float* const base = channel + static_cast<ptrdiff_t>(u) * 16;
      __m512 s0 = V::Zero(), s1 = V::Zero(), s2 = V::Zero(), s3 = V::Zero();
      const float* w = a.tapW;
      for (int32_t r = 0; r < a.nRuns; ++r) {
        // Along a run the four vectors of a tap are those of the tap before,
        // one on, and one more: of the vectors u + 1 and u + 2 of the tap
        // before, held in h0 and h1 (their roles swap every tap), the next
        // tap takes them as its first two (u and u + 1)... so each tap
        // reads its first vector with the multiply, takes the middle two as
        // held, and loads the last, which it then holds.
        const float* q = base + a.runFloat[r];
        const float* const end = w + a.runTaps[r];
        __m512 h0 = V::Load(q + 16), h1 = V::Load(q + 32);
        for (;;) {
          __m512 wv = V::Set(*w);
          s0 = V::Add(s0, V::Mul(wv, V::Load(q)));
          s1 = V::Add(s1, V::Mul(wv, h0));
          s2 = V::Add(s2, V::Mul(wv, h1));
          h0 = V::Load(q + 48);
          s3 = V::Add(s3, V::Mul(wv, h0));
          q += 16;
          if (++w == end) break;
          wv = V::Set(*w);
          s0 = V::Add(s0, V::Mul(wv, V::Load(q)));
          s1 = V::Add(s1, V::Mul(wv, h1));
          s2 = V::Add(s2, V::Mul(wv, h0));
          h1 = V::Load(q + 48);
          s3 = V::Add(s3, V::Mul(wv, h1));
          q += 16;
          if (++w == end) break;
        }
      }
      float* const o = sums + static_cast<ptrdiff_t>(u) * 16;
      V::Store(o, s0);
      V::Store(o + 16, s1);
      V::Store(o + 32, s2);
      V::Store(o + 48, s3);
    }
  }
  // Each mean cut toward zero and limited to 255, one pixel a 32-bit lane,
  // then 16 vectors at a time turned back into pixels: lane l of vector u
  // is pixel l P + u.
  const int32_t op = a.outPixel;
  alignas(64) float lanes[16 * 16];
  alignas(64) float pixels[16 * 16];
  for (int32_t u0 = 0; u0 < P; u0 += 16) {
    for (int32_t i = 0; i < 16; ++i) {
      const ptrdiff_t at = static_cast<ptrdiff_t>(u0 + i) * 16;
      const auto ws = V::Load(a.weightSum + at);
      const auto r = Mean(a.sums + at, ws);
      const auto g = Mean(a.sums + sumsChannel + at, ws);
      const auto b = Mean(a.sums + 2 * sumsChannel + at, ws);
      V::StoreI(reinterpret_cast<int32_t*>(lanes + i * 16), V::OrI(V::OrI(r, V::ShlI(g, 8)), V::ShlI(b, 16)));
    }
    Transpose16(lanes, 16, pixels);
    for (int32_t l = 0; l < 16; ++l) {
      // Pixels l P + u0 onwards: those before n, the last ones of the row
      // through a copy.
      const int32_t first = l * P + u0;
      const auto v = V::LoadI(reinterpret_cast<const int32_t*>(pixels + l * 16));
      if (first + 16 <= a.n) {
        V::StorePacked(v, a.out + static_cast<ptrdiff_t>(first) * op, op);
      } else if (first < a.n) {
        uint8_t tmp[64];
        V::StorePacked(v, tmp, op);
        std::memcpy(a.out + static_cast<ptrdiff_t>(first) * op, tmp, static_cast<size_t>(a.n - first) * op);
      }
    }
  }
}
#endif  // x86-64

}  // namespace avx512
#if defined(__x86_64__)
void RowAvx512(const FilterRowArgs& a) {
  if (a.unitWeights) {
    avx512::RowShifted<true>(a);
  } else {
    avx512::RowShifted<false>(a);
  }
}
#else
void RowBandsAvx512(const FilterBandArgs& a) { avx512::RowBands(a); }
void TransposeBlocksAvx512(const float* src, ptrdiff_t srcStride, int32_t blocks, float* dst) {
  for (int32_t b = 0; b < blocks; ++b) avx512::Transpose16(src + 16 * b, srcStride, dst + 256 * b);
}
#endif
void ConvertRowAvx512(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride) {
  avx512::ConvertRow<simd::Avx512>(in, inPixel, W, red, planeStride);
}
}  // namespace filter_detail
}  // namespace vantrel
VANTREL_END_TARGET

#endif  // x86
