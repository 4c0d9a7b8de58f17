// The narrow form of the running sums (box_sums.h): 16-bit column sums per
// group of window rows, and one running sum along each output row.
#include <cstring>
#include <new>

#include "algorithms/smooth/box_sums.h"
#include "algorithms/smooth/working_arrays.h"
#include "algorithms/vector_traits.h"

namespace vantrel {

using smooth_detail::NewArray;

namespace {

// The widest step of the narrow kernels, in columns: every plane holds a
// whole number of them.
constexpr int32_t kNarrowStep = 32;

inline size_t RoundUp(size_t v, size_t to) { return (v + to - 1) / to * to; }

}  // namespace

bool BoxSums::InitNarrow(SimdLevel level) {
#if defined(VANTREL_HAVE_X86_VECTORS)
  if (level < SimdLevel::kAvx2 || 2 * int64_t{R_} + 1 > kMaxStripRows) return false;
  // Column x of a plane at padShorts_ + x: the running sum reads from
  // x - 1 - R to x + R, x up to the row rounded up to a step.
  alignedW_ = static_cast<int32_t>(RoundUp(static_cast<size_t>(W_), kNarrowStep));
  padShorts_ = RoundUp(static_cast<size_t>(R_) + 1, kNarrowStep);
  planeShorts_ = RoundUp(padShorts_ + static_cast<size_t>(alignedW_) + static_cast<size_t>(R_) + 1, kNarrowStep);
  rowShorts_ = 3 * planeShorts_;
  const size_t need = (static_cast<size_t>(nRing_) + 1 + static_cast<size_t>(nGroups_)) * rowShorts_ * 2 +
                      3 * static_cast<size_t>(alignedW_) * 2 + (static_cast<size_t>(alignedW_) + kNarrowStep) * 4;
  if (need > kMaxWorkingBytes) return false;
  ring16_ = NewArray<int16_t>(static_cast<size_t>(nRing_) * rowShorts_, &bytes_);
  zero16_ = NewArray<int16_t>(rowShorts_, &bytes_);
  groups16_ = NewArray<int16_t>(static_cast<size_t>(nGroups_) * rowShorts_, &bytes_);
  delta16_ = NewArray<int16_t>(3 * static_cast<size_t>(alignedW_), &bytes_);
  weightSum_ = NewArray<float>(static_cast<size_t>(alignedW_) + kNarrowStep, &bytes_);
  rows16_ = NewArray<const int16_t*>(2 * static_cast<size_t>(nBands_) + 4, &bytes_);
  if (!ring16_ || !zero16_ || !groups16_ || !delta16_ || !weightSum_ || !rows16_) return false;
  for (int32_t x = 0; x < alignedW_ + kNarrowStep; ++x) weightSum_[x] = 1.0f;
  sumLo_ = 1;
  sumHi_ = 0;
  level_ = level;
  narrow_ = true;
  return true;
#else
  (void)level;
  return false;
#endif
}

#if defined(VANTREL_HAVE_X86_VECTORS)

// Brings the column sums to output row y, as Advance does for the prefix
// rows: each group takes in the new rows of its bands and lets go of the
// old ones, in one pass over its sums.
void BoxSums::NarrowAdvance(int32_t y) {
  const int32_t last = y + R_ < H_ - 1 ? y + R_ : H_ - 1;
  while (nextRow_ <= last) {
    if (level_ >= SimdLevel::kAvx512) NarrowConvertRowAvx512(nextRow_++);
    else NarrowConvertRowAvx2(nextRow_++);
  }
  const int16_t** const rows = rows16_.get();
  for (int32_t g = 0; g < nGroups_; ++g) {
    int16_t* const G = NarrowGroup(g);
    int32_t nAdd = 0, nSub = 0;
    if (y == 0) std::memset(G, 0, rowShorts_ * sizeof(int16_t));
    for (int32_t b = 0; b < nBands_; ++b) {
      if (band_[b].group != g) continue;
      if (y == 0) {
        for (int32_t dy = band_[b].dyLo; dy <= band_[b].dyHi; ++dy) {
          if (dy < 0 || dy >= H_) continue;
          rows[0] = NarrowRing(dy);
          NarrowAddRows(G, rows, 1, 0);
        }
        continue;
      }
      const int32_t rowIn = y + band_[b].dyHi;
      if (rowIn >= 0 && rowIn < H_) rows[nAdd++] = NarrowRing(rowIn);
    }
    if (y == 0) continue;
    for (int32_t b = 0; b < nBands_; ++b) {
      if (band_[b].group != g) continue;
      const int32_t rowOut = y - 1 + band_[b].dyLo;
      if (rowOut >= 0 && rowOut < H_) rows[nAdd + nSub++] = NarrowRing(rowOut);
    }
    if (nAdd + nSub > 0) NarrowAddRows(G, rows, nAdd, nSub);
  }
}

// The plain form's weight sum of each column for output row y: the number
// of the window's pixels inside the map, a float sum of ones (exact).
void BoxSums::NarrowWeightSums(int32_t y) {
  const int32_t dyLo = y < R_ ? -y : -R_;
  const int32_t dyHi = int64_t{H_} - 1 - y < R_ ? H_ - 1 - y : R_;
  if (dyLo == sumLo_ && dyHi == sumHi_) return;
  sumLo_ = dyLo;
  sumHi_ = dyHi;
  int32_t loMin = 0, hiMax = 0;
  for (int32_t g = 0; g < nGroups_; ++g) {
    if (group_[g].lo < loMin) loMin = group_[g].lo;
    if (group_[g].hi > hiMax) hiMax = group_[g].hi;
  }
  // The rows of each band inside the cut.
  auto count = [&](int64_t x) {
    int64_t c = 0;
    for (int32_t b = 0; b < nBands_; ++b) {
      const int32_t lo = band_[b].dyLo > dyLo ? band_[b].dyLo : dyLo;
      const int32_t hi = band_[b].dyHi < dyHi ? band_[b].dyHi : dyHi;
      if (hi < lo) continue;
      const Group& gr = group_[band_[b].group];
      const int64_t c0 = x + gr.lo < 0 ? 0 : x + gr.lo;
      const int64_t c1 = x + gr.hi > W_ - 1 ? W_ - 1 : x + gr.hi;
      if (c1 >= c0) c += (c1 - c0 + 1) * (hi - lo + 1);
    }
    return static_cast<float>(c);
  };
  const int64_t inLo = -int64_t{loMin}, inHi = int64_t{W_} - 1 - hiMax;
  const float interior = inLo <= inHi ? count(inLo) : 0.0f;
  for (int32_t x = 0; x < W_; ++x) weightSum_[x] = x >= inLo && x <= inHi ? interior : count(x);
}

void BoxSums::NarrowRow(int32_t y, int32_t n, uint8_t* out, int32_t outPixel) {
  while (nextOut_ <= y) NarrowAdvance(nextOut_++);
  NarrowWeightSums(y);
  if (n <= 0) return;
  if (level_ >= SimdLevel::kAvx512) NarrowRowAvx512(n, out, outPixel);
  else NarrowRowAvx2(n, out, outPixel);
}

// Per group of channel c, where its column in and its column out lie for
// x = 0 (reads: in, out per group); returns the channel's window sum at
// x = -1, from which the running sum starts: each group's columns lo - 1 ..
// hi - 1, the ones inside the map.
int32_t BoxSums::NarrowReads(int32_t c, const int16_t** reads) {
  int32_t carry = 0;
  for (int32_t g = 0; g < nGroups_; ++g) {
    const int16_t* const V = NarrowGroup(g) + static_cast<size_t>(c) * planeShorts_ + padShorts_;
    reads[2 * g] = V + group_[g].hi;
    reads[2 * g + 1] = V - 1 + group_[g].lo;
    for (int32_t dx = group_[g].lo - 1; dx <= group_[g].hi - 1; ++dx) {
      if (dx >= 0) carry += static_cast<uint16_t>(V[dx]);
    }
  }
  return carry;
}

// ---- AVX2 ----

VANTREL_BEGIN_TARGET_AVX2

namespace narrow_avx2 {

struct N {
  using V = simd::Avx2;
  using S = __m256i;
  static constexpr int32_t kShorts = 16;
  static S Load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store16(int16_t* p, S v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static S Add16(S a, S b) { return _mm256_add_epi16(a, b); }
  static S Sub16(S a, S b) { return _mm256_sub_epi16(a, b); }
  // Eight columns as 32-bit lanes.
  static V::I Widen(const int16_t* p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // Prefix sums of the eight 32-bit lanes.
  static V::I Scan(V::I x) {
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
    // The low half's total into every lane of the high half.
    const __m256i low = _mm256_permute2x128_si256(x, x, 0x08);
    return _mm256_add_epi32(x, _mm256_shuffle_epi32(low, 0xFF));
  }
  static V::I LastLane(V::I x) { return _mm256_permutevar8x32_epi32(x, _mm256_set1_epi32(7)); }
};

#include "algorithms/smooth/box_sums_narrow_inl.h"

}  // namespace narrow_avx2

void BoxSums::NarrowConvertRowAvx2(int32_t ky) {
  int16_t* const red = NarrowRing(ky) + padShorts_;
  int16_t* const green = red + planeShorts_;
  int16_t* const blue = green + planeShorts_;
  const uint8_t* const src = in_ + ky * inRowBytes_;
  int32_t x = 0;
  if (inPixel_ == 3) {
    // Eight pixels read as 24 bytes: never past the row.
    for (; x + 8 <= W_; x += 8) {
      __m128i r, g, b;
      simd::Avx2::SplitRgb24(src + 3 * x, &r, &g, &b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(red + x), _mm_cvtepu8_epi16(r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(green + x), _mm_cvtepu8_epi16(g));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + x), _mm_cvtepu8_epi16(b));
    }
  } else {
    const __m256i m = _mm256_set1_epi32(0xFF);
    for (; x + 8 <= W_; x += 8) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
      const __m256i r = _mm256_and_si256(v, m);
      const __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, 8), m);
      const __m256i b = _mm256_and_si256(_mm256_srli_epi32(v, 16), m);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(red + x),
                       _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(green + x),
                       _mm_packs_epi32(_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + x),
                       _mm_packs_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1)));
    }
  }
  for (; x < W_; ++x) {
    const uint8_t* p = src + static_cast<ptrdiff_t>(x) * inPixel_;
    red[x] = p[0];
    green[x] = p[1];
    blue[x] = p[2];
  }
}

void BoxSums::NarrowAddRowsAvx2(int16_t* v, const int16_t* const* rows, int32_t nAdd, int32_t nSub) {
  narrow_avx2::AddRows(v, rows, nAdd, nSub, zero16_.get(), rowShorts_);
}

void BoxSums::NarrowRowAvx2(int32_t n, uint8_t* out, int32_t outPixel) {
  const int32_t nr = static_cast<int32_t>(RoundUp(static_cast<size_t>(n), narrow_avx2::N::kShorts));
  int32_t carry[3];
  for (int32_t c = 0; c < 3; ++c) {
    carry[c] = NarrowReads(c, rows16_.get());
    narrow_avx2::Delta(rows16_.get(), nGroups_, NarrowDelta(c), nr);
  }
  const int16_t* const D[3] = {NarrowDelta(0), NarrowDelta(1), NarrowDelta(2)};
  narrow_avx2::RunningRow(D, weightSum_.get(), carry, n, out, outPixel);
}

VANTREL_END_TARGET

// ---- AVX-512: the same steps, twice the columns an instruction ----

VANTREL_BEGIN_TARGET_AVX512

namespace narrow_avx512 {

struct N {
  using V = simd::Avx512;
  using S = __m512i;
  static constexpr int32_t kShorts = 32;
  static S Load16(const int16_t* p) { return _mm512_loadu_si512(p); }
  static void Store16(int16_t* p, S v) { _mm512_storeu_si512(p, v); }
  static S Add16(S a, S b) { return _mm512_add_epi16(a, b); }
  static S Sub16(S a, S b) { return _mm512_sub_epi16(a, b); }
  // Sixteen columns as 32-bit lanes.
  static V::I Widen(const int16_t* p) {
    return _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  // Prefix sums of the sixteen 32-bit lanes: each step adds the lanes k
  // below (zeros shifted in).
  static V::I Scan(V::I x) {
    const __m512i zero = _mm512_setzero_si512();
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));
    return _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));
  }
  static V::I LastLane(V::I x) { return _mm512_permutexvar_epi32(_mm512_set1_epi32(15), x); }
};

#include "algorithms/smooth/box_sums_narrow_inl.h"

}  // namespace narrow_avx512

namespace narrow_avx512 {

// Sixteen pixels of pixelSize (3 or 4) bytes at p (exactly 16 * pixelSize
// bytes read) as R0 .. R15, G0 .. G15, B0 .. B15 in the first three 128-bit
// lanes.
inline __m512i ChannelBytes16(const uint8_t* p, int32_t pixelSize) {
  __m512i v;
  if (pixelSize == 4) {
    v = _mm512_loadu_si512(p);
  } else {
    const __m512i raw =
        _mm512_inserti32x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 2);
    v = _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0), raw);
  }
  const __m512i byChannel = simd::Avx512::ChannelsOfFour(v, pixelSize);
  return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15),
                                  byChannel);
}

}  // namespace narrow_avx512

// As NarrowConvertRowAvx2, 32 pixels a step.
void BoxSums::NarrowConvertRowAvx512(int32_t ky) {
  int16_t* const red = NarrowRing(ky) + padShorts_;
  int16_t* const green = red + planeShorts_;
  int16_t* const blue = green + planeShorts_;
  const uint8_t* const src = in_ + ky * inRowBytes_;
  const int32_t px = inPixel_;
  if (px != 3 && px != 4) {
    NarrowConvertRowAvx2(ky);
    return;
  }
  int32_t x = 0;
  // The next row is asked for on the way: its first use is here, one row on.
  const uint8_t* const next = ky + 1 < H_ ? src + inRowBytes_ : nullptr;
  // 32 pixels read as 32 * px bytes: never past the row.
  for (; x + 32 <= W_; x += 32) {
    const uint8_t* const p = src + static_cast<ptrdiff_t>(x) * px;
    if (next != nullptr) {
      __builtin_prefetch(next + static_cast<ptrdiff_t>(x) * px);
      __builtin_prefetch(next + static_cast<ptrdiff_t>(x) * px + 64);
    }
    const __m512i a = narrow_avx512::ChannelBytes16(p, px);
    const __m512i b = narrow_avx512::ChannelBytes16(p + 16 * px, px);
    // R of both, then G of both; B of both.
    const __m512i rg = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), b);
    const __m512i bb = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(4, 5, 12, 13, 4, 5, 12, 13), b);
    _mm512_storeu_si512(red + x, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(rg)));
    _mm512_storeu_si512(green + x, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(rg, 1)));
    _mm512_storeu_si512(blue + x, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(bb)));
  }
  for (; x < W_; ++x) {
    const uint8_t* p = src + static_cast<ptrdiff_t>(x) * px;
    red[x] = p[0];
    green[x] = p[1];
    blue[x] = p[2];
  }
}

void BoxSums::NarrowAddRowsAvx512(int16_t* v, const int16_t* const* rows, int32_t nAdd, int32_t nSub) {
  narrow_avx512::AddRows(v, rows, nAdd, nSub, zero16_.get(), rowShorts_);
}

void BoxSums::NarrowRowAvx512(int32_t n, uint8_t* out, int32_t outPixel) {
  const int32_t nr = static_cast<int32_t>(RoundUp(static_cast<size_t>(n), narrow_avx512::N::kShorts));
  int32_t carry[3];
  for (int32_t c = 0; c < 3; ++c) {
    carry[c] = NarrowReads(c, rows16_.get());
    narrow_avx512::Delta(rows16_.get(), nGroups_, NarrowDelta(c), nr);
  }
  const int16_t* const D[3] = {NarrowDelta(0), NarrowDelta(1), NarrowDelta(2)};
  narrow_avx512::RunningRow(D, weightSum_.get(), carry, n, out, outPixel);
}

VANTREL_END_TARGET

#else

void BoxSums::NarrowAdvance(int32_t) {}
void BoxSums::NarrowWeightSums(int32_t) {}
void BoxSums::NarrowRow(int32_t, int32_t, uint8_t*, int32_t) {}
void BoxSums::NarrowConvertRowAvx2(int32_t) {}
void BoxSums::NarrowAddRowsAvx2(int16_t*, const int16_t* const*, int32_t, int32_t) {}
void BoxSums::NarrowRowAvx2(int32_t, uint8_t*, int32_t) {}
void BoxSums::NarrowConvertRowAvx512(int32_t) {}
void BoxSums::NarrowAddRowsAvx512(int16_t*, const int16_t* const*, int32_t, int32_t) {}
void BoxSums::NarrowRowAvx512(int32_t, uint8_t*, int32_t) {}

#endif

}  // namespace vantrel
