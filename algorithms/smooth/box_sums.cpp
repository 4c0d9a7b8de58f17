#include "algorithms/smooth/box_sums.h"

#include <cstring>
#include <new>

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#define VANTREL_BOX_SUMS_SSE2 1
#endif

namespace vantrel {

namespace {

template <class T>
std::unique_ptr<T[]> NewArray(size_t n, size_t* bytes) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[n == 0 ? 1 : n]());
  if (p) *bytes += n * sizeof(T);
  return p;
}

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

  lanesPerRow_ = static_cast<size_t>(positions) * 4;
  ring_ = NewArray<uint32_t>(static_cast<size_t>(nRing) * lanesPerRow_, &bytes_);
  groups_ = NewArray<uint32_t>(static_cast<size_t>(nGroups) * lanesPerRow_, &bytes_);
  if (!ring_ || !groups_) return false;

  W_ = W;
  H_ = H;
  R_ = static_cast<int32_t>(R);
  in_ = in;
  inPixel_ = inPixel;
  inRowBytes_ = inRowBytes;
  nRing_ = static_cast<int32_t>(nRing);
  nextRow_ = 0;
  nextOut_ = 0;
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
    std::memcpy(&word, src, x + 1 < W_ || inPixel_ == 4 ? 4 : 3);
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
  while (nextOut_ <= y) Advance(nextOut_++);
  const __m128i keepRgb = _mm_set1_epi32(0x00FFFFFF);
  for (int32_t x = 0; x < n; ++x, out += outPixel) {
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
    std::memcpy(out, &word, outPixel == 4 || x + 1 < n ? 4 : 3);
  }
  // A three-byte pixel was written with a fourth byte that the next pixel
  // then overwrote; the last one wrote three.
}

#else

void BoxSums::ConvertRow(int32_t) {}
void BoxSums::Advance(int32_t) {}
void BoxSums::Row(int32_t, int32_t, uint8_t*, int32_t) {}

#endif

}  // namespace vantrel
