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

// ---- SSE2 (and the template of the sums, compiled per level) ----
VANTREL_BEGIN_TARGET_SSE2
namespace vantrel {
namespace integrate_kernels {
namespace {

// The four counters' addends of a pixel: R, G, B, 1.
inline __m128i CellAddSse2(uint32_t rgbx) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i v = _mm_cvtsi32_si128(static_cast<int>((rgbx & 0xFFFFFFu) | (uint32_t{1} << 24)));
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, zero), zero);
}

inline void AddCell(const Banks& b, uint32_t* bank, uint32_t idx, __m128i add) {
  // No data (or any index past the clusters) lands in the cell after the
  // last cluster's, which is never read.
  const uint32_t cell = idx < b.K ? idx : b.K;
  __m128i* const c = reinterpret_cast<__m128i*>(bank + 4 * static_cast<size_t>(cell));
  _mm_storeu_si128(c, _mm_add_epi32(_mm_loadu_si128(c), add));
}

}  // namespace

int32_t TakenRunSse2(const uint8_t* mask, int32_t n, uint32_t K) {
  // Unsigned 16-bit "below K" as a signed comparison of both sides with
  // the top bit flipped.
  const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i k = _mm_set1_epi16(static_cast<short>(K ^ 0x8000u));
  const __m128i nodata = _mm_set1_epi16(-1);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + 2 * static_cast<size_t>(i)));
    const __m128i ok = _mm_or_si128(_mm_cmpgt_epi16(k, _mm_xor_si128(v, flip)), _mm_cmpeq_epi16(v, nodata));
    const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(ok));
    if (bits != 0xFFFFu) return i + __builtin_ctz(~bits) / 2;
  }
  return i + TakenRunPlain(mask + 2 * static_cast<size_t>(i), n - i, K);
}

namespace {
template <int kIn>
void AddRunSse2T(const Banks& b, const uint8_t* p, const uint8_t* m, int32_t n) {
  uint32_t* bank[kMaxBanks];
  for (int32_t j = 0; j < kMaxBanks; ++j) bank[j] = b.acc + (static_cast<unsigned>(j) & b.bankMask) * b.stride;
  int32_t i = 0;
  // A three-byte pixel is read as four bytes: all but the run's last.
  for (; i + kMaxBanks < n; i += kMaxBanks, p += kMaxBanks * kIn, m += 2 * kMaxBanks) {
    for (int32_t j = 0; j < kMaxBanks; ++j) AddCell(b, bank[j], MaskIndexAt(m + 2 * j), CellAddSse2(Load32(p + kIn * j)));
  }
  for (; i < n; ++i, p += kIn, m += 2) {
    AddCell(b, bank[i & (kMaxBanks - 1)], MaskIndexAt(m), CellAddSse2(PixelBytes<kIn>(p, i == n - 1)));
  }
}
}  // namespace

void AddRunSse2(const Banks& b, const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t n) {
  if (inSize == 4) {
    AddRunSse2T<4>(b, in, mask, n);
  } else {
    AddRunSse2T<3>(b, in, mask, n);
  }
}

void PaintCellsSse2(const uint8_t* cells, uint32_t K, const uint8_t* mask, uint8_t* out, int32_t outSize,
                    int32_t n) {
  const size_t step = static_cast<size_t>(outSize);
  // A cell's four bytes in one store. A three-byte pixel that has a
  // painted pixel after it takes the cell's 0 into that pixel's R, which
  // its own store then sets; the last one gets three bytes.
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

// ---- AVX2 ----
VANTREL_BEGIN_TARGET_AVX2
namespace vantrel {
namespace integrate_kernels {

int32_t TakenRunAvx2(const uint8_t* mask, int32_t n, uint32_t K) {
  const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
  const __m256i k = _mm256_set1_epi16(static_cast<short>(K ^ 0x8000u));
  const __m256i nodata = _mm256_set1_epi16(-1);
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + 2 * static_cast<size_t>(i)));
    const __m256i ok =
        _mm256_or_si256(_mm256_cmpgt_epi16(k, _mm256_xor_si256(v, flip)), _mm256_cmpeq_epi16(v, nodata));
    const unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(ok));
    if (bits != 0xFFFFFFFFu) return i + __builtin_ctz(~bits) / 2;
  }
  return i + TakenRunPlain(mask + 2 * static_cast<size_t>(i), n - i, K);
}

namespace {
inline __m128i CellAddAvx2(uint32_t rgbx) {
  return _mm_blend_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(rgbx))), _mm_set1_epi32(1), 8);
}
inline void AddCellAvx2(const Banks& b, uint32_t* bank, uint32_t idx, __m128i add) {
  const uint32_t cell = idx < b.K ? idx : b.K;
  __m128i* const c = reinterpret_cast<__m128i*>(bank + 4 * static_cast<size_t>(cell));
  _mm_storeu_si128(c, _mm_add_epi32(_mm_loadu_si128(c), add));
}
// Eight pixels at a time: their cells' byte offsets from the first bank
// (cell min(index, K) of bank j & bankMask) computed in one vector, so that
// each pixel's addition is the load of its bytes, the count put in, and
// the cell's load, add and store. Written so, the 32-bit build keeps K and
// the banks' addresses out of the loop (it reloaded both for every pixel).
template <int kIn>
void AddRunAvx2T(const Banks& b, const uint8_t* p, const uint8_t* m, int32_t n) {
  uint8_t* const acc = reinterpret_cast<uint8_t*>(b.acc);
  const __m256i top = _mm256_set1_epi32(static_cast<int>(b.K));
  const __m256i bankBytes = _mm256_mullo_epi32(
      _mm256_and_si256(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(b.bankMask))),
      _mm256_set1_epi32(static_cast<int>(sizeof(uint32_t) * b.stride)));
  int32_t i = 0;
  // A three-byte pixel is read as four bytes: all but the run's last.
  for (; i + kMaxBanks < n; i += kMaxBanks, p += kMaxBanks * kIn, m += 2 * kMaxBanks) {
    const __m256i idx =
        _mm256_min_epu32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m))), top);
    const __m256i off = _mm256_add_epi32(_mm256_slli_epi32(idx, 4), bankBytes);
    const __m128i lo = _mm256_castsi256_si128(off), hi = _mm256_extracti128_si256(off, 1);
    const uint32_t offs[kMaxBanks] = {static_cast<uint32_t>(_mm_cvtsi128_si32(lo)),
                                      static_cast<uint32_t>(_mm_extract_epi32(lo, 1)),
                                      static_cast<uint32_t>(_mm_extract_epi32(lo, 2)),
                                      static_cast<uint32_t>(_mm_extract_epi32(lo, 3)),
                                      static_cast<uint32_t>(_mm_cvtsi128_si32(hi)),
                                      static_cast<uint32_t>(_mm_extract_epi32(hi, 1)),
                                      static_cast<uint32_t>(_mm_extract_epi32(hi, 2)),
                                      static_cast<uint32_t>(_mm_extract_epi32(hi, 3))};
    for (int32_t j = 0; j < kMaxBanks; ++j) {
      __m128i* const c = reinterpret_cast<__m128i*>(acc + offs[j]);
      _mm_storeu_si128(c, _mm_add_epi32(_mm_loadu_si128(c), CellAddAvx2(Load32(p + kIn * j))));
    }
  }
  for (; i < n; ++i, p += kIn, m += 2) {
    AddCellAvx2(b, b.acc + (static_cast<unsigned>(i) & b.bankMask) * b.stride, MaskIndexAt(m),
                CellAddAvx2(PixelBytes<kIn>(p, i == n - 1)));
  }
}
}  // namespace

void AddRunAvx2(const Banks& b, const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t n) {
  if (inSize == 4) {
    AddRunAvx2T<4>(b, in, mask, n);
  } else {
    AddRunAvx2T<3>(b, in, mask, n);
  }
}

void PaintCellsAvx2(const uint8_t* cells, uint32_t K, const uint8_t* mask, uint8_t* out, int32_t outSize,
                    int32_t n) {
  const __m256i top = _mm256_set1_epi32(static_cast<int>(K));
  // Eight cells gathered at once; for three-byte pixels each half's four
  // cells lose their fourth bytes and the halves' twelve bytes are joined.
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const int* const table = reinterpret_cast<const int*>(cells);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i m16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + 2 * static_cast<size_t>(i)));
    const __m256i idx = _mm256_min_epu32(_mm256_cvtepu16_epi32(m16), top);
    const __m256i c = _mm256_i32gather_epi32(table, idx, 4);
    if (outSize >= 4) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * static_cast<size_t>(i)), c);
    } else {
      const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(c, pack), join);
      uint8_t* const o = out + 3 * static_cast<size_t>(i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(packed));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(packed, 1));
    }
  }
  PaintCellsSse2(cells, K, mask + 2 * static_cast<size_t>(i), out + static_cast<size_t>(outSize) * i, outSize,
                 n - i);
}

}  // namespace integrate_kernels
}  // namespace vantrel
VANTREL_END_TARGET

// ---- AVX-512 (F, BW, DQ, VL) ----
VANTREL_BEGIN_TARGET_AVX512
namespace vantrel {
namespace integrate_kernels {

int32_t TakenRunAvx512(const uint8_t* mask, int32_t n, uint32_t K) {
  const __m512i k = _mm512_set1_epi16(static_cast<short>(K));
  const __m512i nodata = _mm512_set1_epi16(-1);
  for (int32_t i = 0; i < n; i += 32) {
    const int32_t left = n - i;
    // The lanes past the row's end are neither read nor counted.
    const __mmask32 lanes = left >= 32 ? ~__mmask32{0} : static_cast<__mmask32>((1u << left) - 1u);
    const __m512i v = _mm512_maskz_loadu_epi16(lanes, mask + 2 * static_cast<size_t>(i));
    const __mmask32 ok = _mm512_cmplt_epu16_mask(v, k) | _mm512_cmpeq_epi16_mask(v, nodata);
    const __mmask32 bad = static_cast<__mmask32>(~ok & lanes);
    if (bad != 0) return i + __builtin_ctz(static_cast<unsigned>(bad));
  }
  return n;
}

void PaintCellsAvx512(const uint8_t* cells, uint32_t K, const uint8_t* mask, uint8_t* out, int32_t outSize,
                      int32_t n) {
  const __m512i top = _mm512_set1_epi32(static_cast<int>(K));
  const __m512i pack = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  const __m512i join = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
  for (int32_t i = 0; i < n; i += 16) {
    const int32_t left = n - i < 16 ? n - i : 16;
    const __mmask16 lanes = static_cast<__mmask16>((1u << left) - 1u);
    const __m256i m16 = _mm256_maskz_loadu_epi16(lanes, mask + 2 * static_cast<size_t>(i));
    const __m512i idx = _mm512_min_epu32(_mm512_cvtepu16_epi32(m16), top);
    const __m512i c = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, idx, cells, 4);
    if (outSize >= 4) {
      _mm512_mask_storeu_epi32(out + 4 * static_cast<size_t>(i), lanes, c);
    } else {
      const __m512i packed = _mm512_permutexvar_epi32(join, _mm512_shuffle_epi8(c, pack));
      const __mmask64 bytes = static_cast<__mmask64>((uint64_t{1} << (3 * left)) - 1u);
      _mm512_mask_storeu_epi8(out + 3 * static_cast<size_t>(i), bytes, packed);
    }
  }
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
