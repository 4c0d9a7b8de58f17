#include "algorithms/smooth/box_sums.h"

#include <cstring>
#include <new>

#include "algorithms/smooth/working_arrays.h"
#include "algorithms/vector_traits.h"

#if defined(VANTREL_HAVE_X86_VECTORS)

// The kernels, one set per level (box_sums_wide_inl.h).
VANTREL_BEGIN_TARGET_SSE2
namespace vantrel {
namespace wide_sse2 {
using V = simd::Sse2;
#include "algorithms/smooth/box_sums_wide_inl.h"
}  // namespace wide_sse2
}  // namespace vantrel
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX2
namespace vantrel {
namespace wide_avx2 {
using V = simd::Avx2;
#include "algorithms/smooth/box_sums_wide_inl.h"
}  // namespace wide_avx2
}  // namespace vantrel
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX512
namespace vantrel {
namespace wide_avx512 {
using V = simd::Avx512;
#include "algorithms/smooth/box_sums_wide_inl.h"
}  // namespace wide_avx512
}  // namespace vantrel
VANTREL_END_TARGET

#endif

namespace vantrel {

using smooth_detail::NewArray;

bool BoxSums::Init(SimdLevel level, const FilterParams& p, const float* table, const uint8_t* in, int32_t inPixel,
                   ptrdiff_t inRowBytes, int32_t W, int32_t H) {
#if defined(VANTREL_HAVE_X86_VECTORS)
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

  level_ = level;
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

#if defined(VANTREL_HAVE_X86_VECTORS)

// Prefix row of input row ky: position k + R holds the sums of the pixels
// left of column k, k = -R .. W + R + 1 (0 left of the map, the row's total
// right of it).
void BoxSums::ConvertRow(int32_t ky) {
  const uint8_t* const src = in_ + ky * inRowBytes_;
  // Four pixels a shuffle where the level has byte shuffles.
  if (level_ >= SimdLevel::kAvx2) wide_avx2::PrefixRow(src, inPixel_, W_, R_, PrefixRow(ky));
  else wide_sse2::PrefixRow(src, inPixel_, W_, R_, PrefixRow(ky));
}

// Brings the group sums to output row y: on the first row each group is
// summed from its rows; after that each band takes in its new lowest row and
// lets go of the row above its old top.
void BoxSums::Advance(int32_t y) {
  const int32_t last = y + R_ < H_ - 1 ? y + R_ : H_ - 1;
  while (nextRow_ <= last) ConvertRow(nextRow_++);
  auto addSub = [this](uint32_t* G, const uint32_t* A, const uint32_t* S) {
    if (level_ >= SimdLevel::kAvx512) wide_avx512::AddSubRows(G, A, S, lanesPerRow_);
    else if (level_ >= SimdLevel::kAvx2) wide_avx2::AddSubRows(G, A, S, lanesPerRow_);
    else wide_sse2::AddSubRows(G, A, S, lanesPerRow_);
  };
  if (y == 0) {
    for (int32_t g = 0; g < nGroups_; ++g) std::memset(GroupRow(g), 0, lanesPerRow_ * sizeof(uint32_t));
    for (int32_t b = 0; b < nBands_; ++b) {
      for (int32_t dy = band_[b].dyLo; dy <= band_[b].dyHi; ++dy) {
        if (dy >= 0 && dy < H_) addSub(GroupRow(band_[b].group), PrefixRow(dy), nullptr);
      }
    }
    return;
  }
  for (int32_t b = 0; b < nBands_; ++b) {
    const int32_t rowIn = y + band_[b].dyHi;
    const int32_t rowOut = y - 1 + band_[b].dyLo;
    const bool add = rowIn >= 0 && rowIn < H_;
    const bool sub = rowOut >= 0 && rowOut < H_;
    if (add || sub) {
      addSub(GroupRow(band_[b].group), add ? PrefixRow(rowIn) : nullptr, sub ? PrefixRow(rowOut) : nullptr);
    }
  }
}

void BoxSums::Row(int32_t y, int32_t n, uint8_t* out, int32_t outPixel) {
  if (narrow_) {
    NarrowRow(y, n, out, outPixel);
    return;
  }
  while (nextOut_ <= y) Advance(nextOut_++);
  // Position of column x + dx is x + dx + R; the span lo .. hi reads the
  // prefixes at x + hi + 1 and x + lo.
  for (int32_t g = 0; g < nGroups_; ++g) {
    const uint32_t* const G = GroupRow(g) + 4 * static_cast<size_t>(R_);
    reads_[2 * g] = G + 4 * (group_[g].hi + 1);
    reads_[2 * g + 1] = G + 4 * group_[g].lo;
  }
  // The whole vectors of pixels at the level, the rest one pixel a vector.
  int32_t done = 0;
  if (level_ >= SimdLevel::kAvx512) {
    done = n - n % 4;
    wide_avx512::RowOut(reads_.get(), nGroups_, done, out, outPixel);
  } else if (level_ >= SimdLevel::kAvx2) {
    done = n - n % 2;
    wide_avx2::RowOut(reads_.get(), nGroups_, done, out, outPixel);
  }
  if (done == n) return;
  for (int32_t k = 0; k < 2 * nGroups_; ++k) reads_[k] += 4 * static_cast<size_t>(done);
  wide_sse2::RowOut(reads_.get(), nGroups_, n - done, out + static_cast<ptrdiff_t>(done) * outPixel, outPixel);
}

#else

void BoxSums::ConvertRow(int32_t) {}
void BoxSums::Advance(int32_t) {}
void BoxSums::Row(int32_t, int32_t, uint8_t*, int32_t) {}

#endif

}  // namespace vantrel
