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

#endif  // x86-64

}  // namespace avx512
void RowAvx512(const FilterRowArgs& a) {
#if defined(__x86_64__)
  if (a.unitWeights) {
    avx512::RowShifted<true>(a);
  } else {
    avx512::RowShifted<false>(a);
  }
#else
  // 32-bit x86 has eight vector registers: the shifted kernel's 24 vectors
  // do not fit, and the 16-lane kernels measured slower under wine than the
  // AVX2 one (one channel at a time, the sums' additions wait on each other).
  RowAvx2(a);
#endif
}
void ConvertRowAvx512(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride) {
  avx512::ConvertRow<simd::Avx512>(in, inPixel, W, red, planeStride);
}
}  // namespace filter_detail
}  // namespace vantrel
VANTREL_END_TARGET

#endif  // x86
