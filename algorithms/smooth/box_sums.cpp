#include "algorithms/smooth/box_sums.h"
#include "algorithms/smooth/working_arrays.h"

#include <cstring>
#include <new>

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#include <immintrin.h>
#define VANTREL_BOX_SUMS_SSE2 1
#endif

namespace vantrel {

using smooth_detail::NewArray;

namespace {

#if VANTREL_BOX_SUMS_SSE2
inline __m128i Load(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif

}  // namespace

bool BoxSums::Init(SimdLevel level, const FilterParams& p, const float* table, const uint8_t* in, int32_t inPixel,
                   ptrdiff_t inRowBytes, int32_t W, int32_t H) {
#if VANTREL_BOX_SUMS_SSE2
  if (level == SimdLevel::kScalar || table == nullptr || in == nullptr || W <= 0 || H <= 0) return false;
  if (p.mode != kFilterBox && p.mode != kFilterCircular) return false;
  if (inPixel < 3 || inPixel > 4) return false;
  const int64_t R = p.R;
  const int64_t side = 2 * R + 1;

  // The extent of each window row; every kept weight must be exactly 1 and
  // the kept columns of a row one run.
  int64_t taps = 0;
  int32_t rowsKept = 0, nGroups = 0, nBands = 0;
  int32_t lastLo = 1, lastHi = 0;
  for (int64_t r = 0; r < side; ++r) {
    const float* w = table + r * side;
    int64_t lo = -1, hi = -1;
    for (int64_t c = 0; c < side; ++c) {
      if (!FilterKept(w[c])) continue;
      if (w[c] != 1.0f) return false;
      if (lo < 0) lo = c;
      else if (hi != c - 1) return false;
      hi = c;
    }
    if (lo < 0) {
      lastLo = 1, lastHi = 0;
      continue;
    }
    ++rowsKept;
    taps += hi - lo + 1;
    if (lo - R != lastLo || hi - R != lastHi) ++nBands;
    lastLo = static_cast<int32_t>(lo - R);
    lastHi = static_cast<int32_t>(hi - R);
  }
  if (rowsKept == 0) return false;
  // The exactness bound, on the largest window that fits in the map.
  const int64_t pixels = int64_t{W} * H;
  if ((taps < pixels ? taps : pixels) > kMaxExactTaps) return false;

  const int64_t positions = int64_t{W} + 2 * R + 2;
  const int64_t nRing = 2 * R + 2 < H ? 2 * R + 2 : H;
  // Groups are at most the bands.
  const int64_t need = (nRing + nBands) * positions * 16 + nBands * 24;
  if (need > static_cast<int64_t>(kMaxWorkingBytes)) return false;

  bytes_ = 0;
  group_ = NewArray<Group>(static_cast<size_t>(nBands), &bytes_);
  band_ = NewArray<Band>(static_cast<size_t>(nBands), &bytes_);
  if (!group_ || !band_) return false;

  // Bands in window order, each naming the group of its extent.
  nBands = 0;
  lastLo = 1, lastHi = 0;
  for (int64_t r = 0; r < side; ++r) {
    const float* w = table + r * side;
    int32_t lo = -1, hi = -1;
    for (int32_t c = 0; c < side; ++c) {
      if (!FilterKept(w[c])) continue;
      if (lo < 0) lo = c;
      hi = c;
    }
    const int32_t dy = static_cast<int32_t>(r - R);
    if (lo < 0) {
      lastLo = 1, lastHi = 0;
      continue;
    }
    lo -= static_cast<int32_t>(R);
    hi -= static_cast<int32_t>(R);
    if (lo == lastLo && hi == lastHi) {
      band_[nBands - 1].dyHi = dy;
      continue;
    }
    int32_t g = 0;
    while (g < nGroups && (group_[g].lo != lo || group_[g].hi != hi)) ++g;
    if (g == nGroups) group_[nGroups++] = Group{lo, hi};
    band_[nBands++] = Band{g, dy, dy};
    lastLo = lo;
    lastHi = hi;
  }
  nGroups_ = nGroups;
  nBands_ = nBands;

  avx2_ = level >= SimdLevel::kAvx2;
  narrow_ = false;
  W_ = W;
  H_ = H;
  R_ = static_cast<int32_t>(R);
  in_ = in;
  inPixel_ = inPixel;
  inRowBytes_ = inRowBytes;
  nRing_ = static_cast<int32_t>(nRing);
  nextRow_ = 0;
  nextOut_ = 0;
  // The narrow form where it is exact and the level has it.
  if (InitNarrow(level)) return true;

  lanesPerRow_ = static_cast<size_t>(positions) * 4;
  reads_ = NewArray<const uint32_t*>(2 * static_cast<size_t>(nGroups), &bytes_);
  ring_ = NewArray<uint32_t>(static_cast<size_t>(nRing) * lanesPerRow_, &bytes_);
  groups_ = NewArray<uint32_t>(static_cast<size_t>(nGroups) * lanesPerRow_, &bytes_);
  if (!ring_ || !groups_ || !reads_) return false;
  return true;
#else
  (void)level, (void)p, (void)table, (void)in, (void)inPixel, (void)inRowBytes, (void)W, (void)H;
  return false;
#endif
}

#if VANTREL_BOX_SUMS_SSE2

// Prefix row of input row ky: position k + R holds the sums of the pixels
// left of column k, k = -R .. W + R + 1 (0 left of the map, the row's total
// right of it).
void BoxSums::ConvertRow(int32_t ky) {
  uint32_t* const P = PrefixRow(ky);
  const __m128i zero = _mm_setzero_si128();
  for (int32_t k = 0; k <= R_; ++k) Store(P + 4 * k, zero);
  const uint8_t* src = in_ + ky * inRowBytes_;
  __m128i sum = zero;
  uint32_t* dst = P + 4 * (static_cast<size_t>(R_) + 1);
  for (int32_t x = 0; x < W_; ++x, src += inPixel_, dst += 4) {
    uint32_t word = 0;
    // Four bytes where a fourth is there to read; the last pixel of a row
    // of three-byte pixels may end the buffer.
    if (x + 1 < W_ || inPixel_ == 4) std::memcpy(&word, src, 4);
    else std::memcpy(&word, src, 3);
    // R, G, B and a 1 for the pixel count (little-endian byte order).
    word = (word & 0x00FFFFFFu) | 0x01000000u;
    const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(word));
    const __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
    sum = _mm_add_epi32(sum, v);
    Store(dst, sum);
  }
  for (int32_t k = W_ + 1; k <= W_ + R_ + 1; ++k, dst += 4) Store(dst, sum);
}

// Brings the group sums to output row y: on the first row each group is
// summed from its rows; after that each band takes in its new lowest row and
// lets go of the row above its old top.
void BoxSums::Advance(int32_t y) {
  const int32_t last = y + R_ < H_ - 1 ? y + R_ : H_ - 1;
  if (avx2_) {
    while (nextRow_ <= last) ConvertRowAvx2(nextRow_++);
    if (y > 0) {
      AdvanceAvx2(y);
      return;
    }
  }
  while (nextRow_ <= last) ConvertRow(nextRow_++);
  const size_t n = lanesPerRow_;
  if (y == 0) {
    for (int32_t g = 0; g < nGroups_; ++g) std::memset(GroupRow(g), 0, n * sizeof(uint32_t));
    for (int32_t b = 0; b < nBands_; ++b) {
      uint32_t* const G = GroupRow(band_[b].group);
      for (int32_t dy = band_[b].dyLo; dy <= band_[b].dyHi; ++dy) {
        if (dy < 0 || dy >= H_) continue;
        const uint32_t* const P = PrefixRow(dy);
        for (size_t i = 0; i < n; i += 4) Store(G + i, _mm_add_epi32(Load(G + i), Load(P + i)));
      }
    }
    return;
  }
  for (int32_t b = 0; b < nBands_; ++b) {
    uint32_t* const G = GroupRow(band_[b].group);
    const int32_t rowIn = y + band_[b].dyHi;
    const int32_t rowOut = y - 1 + band_[b].dyLo;
    const bool add = rowIn >= 0 && rowIn < H_;
    const bool sub = rowOut >= 0 && rowOut < H_;
    if (add && sub) {
      const uint32_t* const A = PrefixRow(rowIn);
      const uint32_t* const S = PrefixRow(rowOut);
      for (size_t i = 0; i < n; i += 4) {
        Store(G + i, _mm_sub_epi32(_mm_add_epi32(Load(G + i), Load(A + i)), Load(S + i)));
      }
    } else if (add) {
      const uint32_t* const A = PrefixRow(rowIn);
      for (size_t i = 0; i < n; i += 4) Store(G + i, _mm_add_epi32(Load(G + i), Load(A + i)));
    } else if (sub) {
      const uint32_t* const S = PrefixRow(rowOut);
      for (size_t i = 0; i < n; i += 4) Store(G + i, _mm_sub_epi32(Load(G + i), Load(S + i)));
    }
  }
}

void BoxSums::Row(int32_t y, int32_t n, uint8_t* out, int32_t outPixel) {
  if (narrow_) {
    NarrowRow(y, n, out, outPixel);
    return;
  }
  while (nextOut_ <= y) Advance(nextOut_++);
  int32_t x = 0;
  if (avx2_ && n >= 2) {
    // Pixel pairs; an odd last pixel below.
    RowAvx2(n & ~1, out, outPixel);
    x = n & ~1;
    out += static_cast<ptrdiff_t>(x) * outPixel;
  }
  const __m128i keepRgb = _mm_set1_epi32(0x00FFFFFF);
  for (; x < n; ++x, out += outPixel) {
    // Position of column x + dx is x + dx + R; the span lo .. hi reads the
    // prefixes at x + hi + 1 and x + lo.
    __m128i acc = _mm_setzero_si128();
    for (int32_t g = 0; g < nGroups_; ++g) {
      const uint32_t* const G = GroupRow(g) + 4 * static_cast<size_t>(x + R_);
      acc = _mm_add_epi32(acc, _mm_sub_epi32(Load(G + 4 * (group_[g].hi + 1)), Load(G + 4 * group_[g].lo)));
    }
    // Every lane is below 2^24: exact as a float. The channels are divided
    // by the count, float by float, and cut toward zero as the plain form
    // does; a mean is at most 255, so the packs do not saturate.
    const __m128 num = _mm_cvtepi32_ps(acc);
    const __m128 den = _mm_shuffle_ps(num, num, _MM_SHUFFLE(3, 3, 3, 3));
    const __m128i q = _mm_cvttps_epi32(_mm_div_ps(num, den));
    const __m128i q16 = _mm_packs_epi32(q, q);
    const uint32_t word =
        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_and_si128(_mm_packus_epi16(q16, q16), keepRgb)));
    if (outPixel == 4 || x + 1 < n) std::memcpy(out, &word, 4);
    else std::memcpy(out, &word, 3);
  }
  // A three-byte pixel was written with a fourth byte that the next pixel
  // then overwrote; the last one wrote three.
}


// ---- AVX2 ----

__attribute__((target("avx2"))) void BoxSums::ConvertRowAvx2(int32_t ky) {
  uint32_t* const P = PrefixRow(ky);
  const __m128i zero = _mm_setzero_si128();
  for (int32_t k = 0; k <= R_; ++k) Store(P + 4 * k, zero);
  const uint8_t* src = in_ + ky * inRowBytes_;
  uint32_t* dst = P + 4 * (static_cast<size_t>(R_) + 1);
  __m128i sum = zero;
  // Four pixels from one 16-byte load, each spread to (R, G, B, 1) lanes;
  // the load must stay inside the row.
  const bool wide = inPixel_ == 4;
  const __m128i one = _mm_set_epi32(1, 0, 0, 0);
  const __m128i s0 = wide ? _mm_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, -1)
                          : _mm_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, -1);
  const __m128i s1 = wide ? _mm_setr_epi8(4, -1, -1, -1, 5, -1, -1, -1, 6, -1, -1, -1, -1, -1, -1, -1)
                          : _mm_setr_epi8(3, -1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1, -1, -1, -1, -1);
  const __m128i s2 = wide ? _mm_setr_epi8(8, -1, -1, -1, 9, -1, -1, -1, 10, -1, -1, -1, -1, -1, -1, -1)
                          : _mm_setr_epi8(6, -1, -1, -1, 7, -1, -1, -1, 8, -1, -1, -1, -1, -1, -1, -1);
  const __m128i s3 = wide ? _mm_setr_epi8(12, -1, -1, -1, 13, -1, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1)
                          : _mm_setr_epi8(9, -1, -1, -1, 10, -1, -1, -1, 11, -1, -1, -1, -1, -1, -1, -1);
  const int32_t step = inPixel_ * 4;
  // Pixels x .. x+3 load bytes inPixel*x .. inPixel*x + 15 of the row.
  const int32_t quads = (W_ * inPixel_ - 16) >= 0 ? ((W_ * inPixel_ - 16) / step + 1) : 0;
  int32_t x = 0;
  for (int32_t q = 0; q < quads; ++q, x += 4, src += step, dst += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    sum = _mm_add_epi32(sum, _mm_or_si128(_mm_shuffle_epi8(b, s0), one));
    Store(dst, sum);
    sum = _mm_add_epi32(sum, _mm_or_si128(_mm_shuffle_epi8(b, s1), one));
    Store(dst + 4, sum);
    sum = _mm_add_epi32(sum, _mm_or_si128(_mm_shuffle_epi8(b, s2), one));
    Store(dst + 8, sum);
    sum = _mm_add_epi32(sum, _mm_or_si128(_mm_shuffle_epi8(b, s3), one));
    Store(dst + 12, sum);
  }
  for (; x < W_; ++x, src += inPixel_, dst += 4) {
    uint32_t word = 0;
    if (x + 1 < W_ || inPixel_ == 4) std::memcpy(&word, src, 4);
    else std::memcpy(&word, src, 3);
    word = (word & 0x00FFFFFFu) | 0x01000000u;
    const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(word));
    sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
    Store(dst, sum);
  }
  for (int32_t k = W_ + 1; k <= W_ + R_ + 1; ++k, dst += 4) Store(dst, sum);
}

namespace {

__attribute__((target("avx2"))) inline __m256i Load2(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void Store2(uint32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

}  // namespace

// As Advance after the first row, two positions per instruction (every row
// holds a whole number of positions, four lanes each: an odd one is taken
// alone at the end).
__attribute__((target("avx2"))) void BoxSums::AdvanceAvx2(int32_t y) {
  const size_t n = lanesPerRow_;
  const size_t n8 = n & ~size_t{7};
  for (int32_t b = 0; b < nBands_; ++b) {
    uint32_t* const G = GroupRow(band_[b].group);
    const int32_t rowIn = y + band_[b].dyHi;
    const int32_t rowOut = y - 1 + band_[b].dyLo;
    const bool add = rowIn >= 0 && rowIn < H_;
    const bool sub = rowOut >= 0 && rowOut < H_;
    if (!add && !sub) continue;
    const uint32_t* const A = add ? PrefixRow(rowIn) : nullptr;
    const uint32_t* const S = sub ? PrefixRow(rowOut) : nullptr;
    if (add && sub) {
      for (size_t i = 0; i < n8; i += 8) {
        Store2(G + i, _mm256_sub_epi32(_mm256_add_epi32(Load2(G + i), Load2(A + i)), Load2(S + i)));
      }
    } else if (add) {
      for (size_t i = 0; i < n8; i += 8) Store2(G + i, _mm256_add_epi32(Load2(G + i), Load2(A + i)));
    } else {
      for (size_t i = 0; i < n8; i += 8) Store2(G + i, _mm256_sub_epi32(Load2(G + i), Load2(S + i)));
    }
    if (n8 < n) {
      __m128i g = Load(G + n8);
      if (add) g = _mm_add_epi32(g, Load(A + n8));
      if (sub) g = _mm_sub_epi32(g, Load(S + n8));
      Store(G + n8, g);
    }
  }
}

// Output pixels 0 .. n-1, n even, two at a time.
__attribute__((target("avx2"))) void BoxSums::RowAvx2(int32_t n, uint8_t* out, int32_t outPixel) {
  const __m128i keepRgb = _mm_set1_epi32(0x00FFFFFF);
  // Where each group's two reads for pixel 0 lie.
  for (int32_t g = 0; g < nGroups_; ++g) {
    const uint32_t* const G = GroupRow(g) + 4 * static_cast<size_t>(R_);
    reads_[2 * g] = G + 4 * (group_[g].hi + 1);
    reads_[2 * g + 1] = G + 4 * group_[g].lo;
  }
  const uint32_t* const hi0 = reads_[0];
  const uint32_t* const lo0 = reads_[1];
  for (int32_t x = 0; x < n; x += 2, out += 2 * outPixel) {
    const size_t at = 4 * static_cast<size_t>(x);
    __m256i acc = _mm256_sub_epi32(Load2(hi0 + at), Load2(lo0 + at));
    for (int32_t g = 1; g < nGroups_; ++g) {
      acc = _mm256_add_epi32(acc, _mm256_sub_epi32(Load2(reads_[2 * g] + at), Load2(reads_[2 * g + 1] + at)));
    }
    // As the single-pixel form: exact floats, float division, cut toward
    // zero, per pixel (each 128-bit half is one pixel).
    const __m256 num = _mm256_cvtepi32_ps(acc);
    const __m256 den = _mm256_shuffle_ps(num, num, _MM_SHUFFLE(3, 3, 3, 3));
    const __m256i q = _mm256_cvttps_epi32(_mm256_div_ps(num, den));
    const __m128i q16 = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    const __m128i q8 = _mm_and_si128(_mm_packus_epi16(q16, q16), keepRgb);
    const uint32_t w0 = static_cast<uint32_t>(_mm_cvtsi128_si32(q8));
    const uint32_t w1 = static_cast<uint32_t>(_mm_extract_epi32(q8, 1));
    std::memcpy(out, &w0, 4);
    if (outPixel == 4 || x + 2 < n) std::memcpy(out + outPixel, &w1, 4);
    else std::memcpy(out + outPixel, &w1, 3);
  }
}

#else

void BoxSums::ConvertRow(int32_t) {}
void BoxSums::Advance(int32_t) {}
void BoxSums::Row(int32_t, int32_t, uint8_t*, int32_t) {}
void BoxSums::ConvertRowAvx2(int32_t) {}
void BoxSums::AdvanceAvx2(int32_t) {}
void BoxSums::RowAvx2(int32_t, uint8_t*, int32_t) {}

#endif

}  // namespace vantrel
