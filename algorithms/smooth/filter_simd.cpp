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
// v times *w, the weight read with the multiply: GCC keeps a broadcast
// weight in a register of its own, and with it the kernel below needs one
// register more than there are, which it then stores and reloads every tap.
inline __m512 MulBroadcast(__m512 v, const float* w) {
  __m512 p;
  __asm__("vmulps %2%{1to16%}, %1, %0" : "=v"(p) : "v"(v), "m"(*w));
  return p;
}

// v shifted by one lane, the next vector's first lane coming in, in place:
// the held vectors then keep their registers from one tap to the next (GCC
// otherwise gives the shifted vector a new register and, one short, keeps a
// held one on the stack).
inline void ShiftOneInPlace(__m512& v, __m512 next) {
  __asm__("valignd $1, %0, %1, %0" : "+v"(v) : "v"(next));
}

// 32-bit x86 has eight vector registers, too few for the kernel above (24
// vectors) and for any form that keeps all three channels' sums in them
// and still shifts. Here one channel at a time: four vectors of 16 output
// pixels and their four sums. The first three vectors of a tap are held and
// shifted to the next tap of a window row, whose third is then loaded; the
// fourth is loaded for each tap, into the one register left, which also
// takes every product. The sums of each channel are kept apart and divided
// at the end of the group, so every lane adds the same products in the same
// order as the plain form.
template <bool kUnit>
void RowChannels(const FilterRowArgs& a) {
  using V = simd::Avx512;
  constexpr int32_t N = 16;
  constexpr int K = 4;
  constexpr int32_t kGroup = K * N;
  static_assert(kGroup <= kMaxGroup, "group wider than the padding");
  const ptrdiff_t st = a.planeStride;
  const int32_t* const tf = a.tapFloat;
  const float* const tw = a.tapW;
  const int32_t* const tfEnd = a.tapFloat + a.nTaps;
  alignas(64) float sums[3][kGroup];
  for (int32_t x0 = 0; x0 < a.n; x0 += kGroup) {
    for (int c = 0; c < 3; ++c) {
      const float* const base = a.ring + x0 + c * st;
      __m512 s0 = V::Zero(), s1 = V::Zero(), s2 = V::Zero(), s3 = V::Zero();
      // The places and the weights walked side by side, the place of the
      // last tap in a register: the loop's pointers then fit in the general
      // registers of 32-bit x86.
      const int32_t* at = tf;
      const float* w = tw;
      while (at != tfEnd) {
        const float* q = base + *at;
        __m512 v0 = V::Load(q), v1 = V::Load(q + N), v2 = V::Load(q + 2 * N);
        int32_t last = *at;
        for (;;) {
          if (kUnit) {
            s0 = V::Add(s0, v0);
            s1 = V::Add(s1, v1);
            s2 = V::Add(s2, v2);
            s3 = V::Add(s3, V::Load(q + 3 * N));
          } else {
            s0 = V::Add(s0, MulBroadcast(v0, w));
            s1 = V::Add(s1, MulBroadcast(v1, w));
            s2 = V::Add(s2, MulBroadcast(v2, w));
            s3 = V::Add(s3, MulBroadcast(V::Load(q + 3 * N), w));
          }
          ++at;
          ++w;
          if (at == tfEnd || *at != last + 1) break;
          ++last;
          ++q;
          ShiftOneInPlace(v0, v1);
          ShiftOneInPlace(v1, v2);
          v2 = V::Load(q + 2 * N);
        }
      }
      V::Store(sums[c], s0);
      V::Store(sums[c] + N, s1);
      V::Store(sums[c] + 2 * N, s2);
      V::Store(sums[c] + 3 * N, s3);
    }
    const float* const ws = a.weightSum + x0;
    const int32_t op = a.outPixel;
    const int32_t left = a.n - x0;
    uint8_t tmp[kGroup * 4];
    uint8_t* const o = left >= kGroup ? a.out + static_cast<ptrdiff_t>(x0) * op : tmp;
    for (int j = 0; j < K; ++j) {
      const __m512 sum = V::Load(ws + j * N);
      V::StoreRgb(V::Trunc(V::Div(V::Load(sums[0] + j * N), sum)), V::Trunc(V::Div(V::Load(sums[1] + j * N), sum)),
                  V::Trunc(V::Div(V::Load(sums[2] + j * N), sum)), o + j * N * op, op);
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
  if (a.unitWeights) {
    avx512::RowChannels<true>(a);
  } else {
    avx512::RowChannels<false>(a);
  }
#endif
}
void ConvertRowAvx512(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride) {
  avx512::ConvertRow<simd::Avx512>(in, inPixel, W, red, planeStride);
}
}  // namespace filter_detail
}  // namespace vantrel
VANTREL_END_TARGET

#endif  // x86
