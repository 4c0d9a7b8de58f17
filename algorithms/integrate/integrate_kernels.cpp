#include "algorithms/integrate/integrate_kernels.h"

#include <cstring>

#include "algorithms/kmeans/kmeans_nodata.h"
#include "algorithms/pixel_sums.h"
#include "algorithms/vector_traits.h"

namespace vantrel {
namespace integrate_kernels {
namespace {

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A pixel's R, G, B as the low three bytes (the fourth is whatever follows).
// A three-byte pixel is read four bytes at once unless it is the last of
// its run, whose next byte may lie past the buffer.
template <int kIn>
inline uint32_t PixelBytes(const uint8_t* p, bool last) {
  if (kIn == 4 || !last) return Load32(p);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

// The leading pixels with a taken index, one at a time.
inline int32_t TakenRunPlain(const uint8_t* m, int32_t n, uint32_t K) {
  int32_t i = 0;
  while (i < n && IsClusterOrNodata(MaskIndexAt(m + 2 * static_cast<size_t>(i)), K)) ++i;
  return i;
}

}  // namespace
}  // namespace integrate_kernels
}  // namespace vantrel

#if defined(VANTREL_HAVE_X86_VECTORS)

VANTREL_BEGIN_TARGET_SSE2
namespace vantrel {
namespace integrate_kernels {
namespace sse2 {
using V = simd::Sse2;
#include "algorithms/integrate/integrate_kernels_inl.h"
}  // namespace sse2
int32_t TakenRunSse2(const uint8_t* mask, int32_t n, uint32_t K) { return sse2::TakenRun(mask, n, K); }
void AddRunSse2(const Banks& b, const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t n) {
  sse2::AddRun(b, in, inSize, mask, n);
}
// Without a gather instruction the cells are copied one by one, each
// cell's four bytes in one store. A three-byte pixel that has a painted
// pixel after it takes the cell's 0 into that pixel's R, which its own store
// then sets; the last one gets three bytes.
void PaintCellsSse2(const uint8_t* cells, uint32_t K, const uint8_t* mask, uint8_t* out, int32_t outSize,
                    int32_t n) {
  const size_t step = static_cast<size_t>(outSize);
  const int32_t wide = outSize >= 4 ? n : n - 1;
  int32_t i = 0;
  for (; i < wide; ++i, mask += 2, out += step) {
    const uint32_t idx = MaskIndexAt(mask);
    std::memcpy(out, cells + 4 * static_cast<size_t>(idx < K ? idx : K), 4);
  }
  for (; i < n; ++i, mask += 2, out += step) {
    const uint32_t idx = MaskIndexAt(mask);
    std::memcpy(out, cells + 4 * static_cast<size_t>(idx < K ? idx : K), 3);
  }
}
}  // namespace integrate_kernels
}  // namespace vantrel
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX2
namespace vantrel {
namespace integrate_kernels {
namespace avx2 {
using V = simd::Avx2;
#include "algorithms/integrate/integrate_kernels_inl.h"
}  // namespace avx2
int32_t TakenRunAvx2(const uint8_t* mask, int32_t n, uint32_t K) { return avx2::TakenRun(mask, n, K); }
void AddRunAvx2(const Banks& b, const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t n) {
  avx2::AddRun(b, in, inSize, mask, n);
}
void PaintCellsAvx2(const uint8_t* cells, uint32_t K, const uint8_t* mask, uint8_t* out, int32_t outSize,
                    int32_t n) {
  avx2::PaintCells(cells, K, mask, out, outSize, n);
}
}  // namespace integrate_kernels
}  // namespace vantrel
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX512
namespace vantrel {
namespace integrate_kernels {
namespace avx512 {
using V = simd::Avx512;
#include "algorithms/integrate/integrate_kernels_inl.h"
}  // namespace avx512
int32_t TakenRunAvx512(const uint8_t* mask, int32_t n, uint32_t K) { return avx512::TakenRun(mask, n, K); }
void PaintCellsAvx512(const uint8_t* cells, uint32_t K, const uint8_t* mask, uint8_t* out, int32_t outSize,
                      int32_t n) {
  avx512::PaintCells(cells, K, mask, out, outSize, n);
}
}  // namespace integrate_kernels
}  // namespace vantrel
VANTREL_END_TARGET

// ---- AVX-512 byte permutes (VBMI) ----
#if defined(__clang__)
// One string literal: _Pragma does not join adjacent ones.
// clang-format off
#define VANTREL_BEGIN_TARGET_VBMI \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi\"))), apply_to = function)")
// clang-format on
#else
#define VANTREL_BEGIN_TARGET_VBMI \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi\")")
#endif

VANTREL_BEGIN_TARGET_VBMI
namespace vantrel {
namespace integrate_kernels {

namespace {
// Up to 63 clusters, the whole blocks of 64 pixels of a row; returns the
// pixels painted. An output byte's pixel index is picked by sel (its low 6
// bits), then its colour from the plane of its channel: four single-vector
// permutes an output vector, where two planes of 128 bytes take two-vector
// ones.
template <int kOut>
int32_t PaintBlocksOnePlane(const PlaneTable& t, const uint8_t* evenBytes, const uint8_t* mask, uint8_t* out,
                            int32_t n) {
  const __m512i even = _mm512_loadu_si512(evenBytes);
  const __m512i r = _mm512_loadu_si512(t.channel[0]);
  const __m512i g = _mm512_loadu_si512(t.channel[1]);
  const __m512i b = _mm512_loadu_si512(t.channel[2]);
  int32_t i = 0;
  for (; i + 64 <= n; i += 64, mask += 128, out += 64 * kOut) {
    const __m512i idx = _mm512_permutex2var_epi8(_mm512_loadu_si512(mask), even, _mm512_loadu_si512(mask + 64));
    for (int v = 0; v < kOut; ++v) {
      const __m512i at = _mm512_permutexvar_epi8(_mm512_loadu_si512(t.sel[v]), idx);
      __m512i o = _mm512_maskz_permutexvar_epi8(static_cast<__mmask64>(t.r[v]), at, r);
      o = _mm512_mask_permutexvar_epi8(o, static_cast<__mmask64>(t.g[v]), at, g);
      o = _mm512_mask_permutexvar_epi8(o, static_cast<__mmask64>(t.b[v]), at, b);
      _mm512_storeu_si512(out + 64 * v, o);
    }
  }
  return i;
}
}  // namespace

void PaintPlanesVbmi(const PlaneTable& t, const uint8_t* mask, uint8_t* out, int32_t outSize, int32_t n) {
  const __m512i r0 = _mm512_loadu_si512(t.channel[0]), r1 = _mm512_loadu_si512(t.channel[0] + 64);
  const __m512i g0 = _mm512_loadu_si512(t.channel[1]), g1 = _mm512_loadu_si512(t.channel[1] + 64);
  const __m512i b0 = _mm512_loadu_si512(t.channel[2]), b1 = _mm512_loadu_si512(t.channel[2] + 64);
  // The low byte of each of 64 indices (bytes 0, 2, .., 126 of two vectors).
  uint8_t evenBytes[64];
  for (int j = 0; j < 64; ++j) evenBytes[j] = static_cast<uint8_t>(2 * j);
  const __m512i even = _mm512_loadu_si512(evenBytes);
  const size_t span = static_cast<size_t>(outSize) * 64;
  int32_t i = 0;
  if (t.onePlane) {
    i = outSize == 4 ? PaintBlocksOnePlane<4>(t, evenBytes, mask, out, n)
                     : PaintBlocksOnePlane<3>(t, evenBytes, mask, out, n);
    mask += 2 * static_cast<size_t>(i);
    out += static_cast<size_t>(outSize) * i;
  }
  for (; i < n; i += 64, mask += 128, out += span) {
    const int32_t left = n - i < 64 ? n - i : 64;
    const __mmask32 lo = left >= 32 ? ~__mmask32{0} : static_cast<__mmask32>((1u << left) - 1u);
    const __mmask32 hi =
        left >= 64 ? ~__mmask32{0} : left <= 32 ? 0 : static_cast<__mmask32>((1u << (left - 32)) - 1u);
    const __m512i idx = _mm512_permutex2var_epi8(_mm512_maskz_loadu_epi16(lo, mask), even,
                                                 _mm512_maskz_loadu_epi16(hi, mask + 64));
    // Indices past 127 take their low 7 bits: the no-data value 65535
    // lands on 127, which is black.
    const __m512i r = _mm512_permutex2var_epi8(r0, idx, r1);
    const __m512i g = _mm512_permutex2var_epi8(g0, idx, g1);
    const __m512i b = _mm512_permutex2var_epi8(b0, idx, b1);
    const int32_t bytes = outSize * left;
    for (int v = 0; v < outSize && 64 * v < bytes; ++v) {
      const __m512i sel = _mm512_loadu_si512(t.sel[v]);
      __m512i o = _mm512_maskz_permutex2var_epi8(static_cast<__mmask64>(t.rg[v]), r, sel, g);
      o = _mm512_mask_permutexvar_epi8(o, static_cast<__mmask64>(t.b[v]), sel, b);
      const int32_t keep = bytes - 64 * v;
      const __mmask64 m = keep >= 64 ? ~__mmask64{0} : static_cast<__mmask64>((uint64_t{1} << keep) - 1u);
      _mm512_mask_storeu_epi8(out + 64 * v, m, o);
    }
  }
}

}  // namespace integrate_kernels
}  // namespace vantrel
VANTREL_END_TARGET

namespace vantrel {
namespace integrate_kernels {
bool HasVbmi() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512vbmi");
}
}  // namespace integrate_kernels
}  // namespace vantrel

#else  // no x86 vectors: never called (the fast level is not offered)

namespace vantrel {
namespace integrate_kernels {
int32_t TakenRunSse2(const uint8_t* mask, int32_t n, uint32_t K) { return TakenRunPlain(mask, n, K); }
int32_t TakenRunAvx2(const uint8_t* mask, int32_t n, uint32_t K) { return TakenRunPlain(mask, n, K); }
int32_t TakenRunAvx512(const uint8_t* mask, int32_t n, uint32_t K) { return TakenRunPlain(mask, n, K); }
void AddRunSse2(const Banks&, const uint8_t*, int32_t, const uint8_t*, int32_t) {}
void AddRunAvx2(const Banks&, const uint8_t*, int32_t, const uint8_t*, int32_t) {}
void PaintCellsSse2(const uint8_t*, uint32_t, const uint8_t*, uint8_t*, int32_t, int32_t) {}
void PaintCellsAvx2(const uint8_t*, uint32_t, const uint8_t*, uint8_t*, int32_t, int32_t) {}
void PaintCellsAvx512(const uint8_t*, uint32_t, const uint8_t*, uint8_t*, int32_t, int32_t) {}
bool HasVbmi() { return false; }
void PaintPlanesVbmi(const PlaneTable&, const uint8_t*, uint8_t*, int32_t, int32_t) {}
}  // namespace integrate_kernels
}  // namespace vantrel

#endif

namespace vantrel {
namespace integrate_kernels {

void FillPlaneTable(PlaneTable* t, const uint8_t* colours, uint32_t K, int32_t outSize) {
  std::memset(t, 0, sizeof *t);
  t->onePlane = K <= 63;
  for (uint32_t k = 0; k < K && k < 127; ++k) {
    for (int c = 0; c < 3; ++c) t->channel[c][k] = colours[4 * k + c];
  }
  for (int v = 0; v < outSize && v < 4; ++v) {
    for (int j = 0; j < 64; ++j) {
      const int q = 64 * v + j;
      const int pixel = q / outSize;
      const int ch = q % outSize;
      t->sel[v][j] = static_cast<uint8_t>(pixel + (ch == 1 ? 64 : 0));
      if (ch <= 1) t->rg[v] |= uint64_t{1} << j;
      if (ch == 2) t->b[v] |= uint64_t{1} << j;
      if (ch == 0) t->r[v] |= uint64_t{1} << j;
      if (ch == 1) t->g[v] |= uint64_t{1} << j;
    }
  }
}

}  // namespace integrate_kernels
}  // namespace vantrel
