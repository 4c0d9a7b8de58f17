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
  if (level < SimdLevel::kSse2 || 2 * int64_t{R_} + 1 > kMaxStripRows) return false;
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
  while (nextRow_ <= last) NarrowConvertRow(nextRow_++);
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
  NarrowRowOut(n, out, outPixel);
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

// ---- the kernels, one set per level ----

namespace {

// A level's kernels (box_sums_narrow_inl.h).
struct NarrowKernels {
  int32_t shorts;  // 16-bit columns a vector
  void (*convertRow)(const uint8_t* src, int32_t pixelSize, int32_t W, int16_t* red, int16_t* green, int16_t* blue,
                     const uint8_t* next);
  void (*addRows)(int16_t* v, const int16_t* const* rows, int32_t nAdd, int32_t nSub, const int16_t* zero,
                  size_t n);
  void (*delta)(const int16_t* const* reads, int32_t groups, int16_t* D, int32_t nr);
  void (*runningRow)(const int16_t* const D[3], const float* ws, const int32_t carry[3], int32_t n, uint8_t* out,
                     int32_t outPixel);
};

}  // namespace

VANTREL_BEGIN_TARGET_SSE2
namespace narrow_sse2 {
using V = simd::Sse2;
#include "algorithms/smooth/box_sums_narrow_inl.h"
const NarrowKernels kKernels = {V::kShorts, &ConvertRow16, &AddRows, &Delta, &RunningRow};
}  // namespace narrow_sse2
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX2
namespace narrow_avx2 {
using V = simd::Avx2;
#include "algorithms/smooth/box_sums_narrow_inl.h"
const NarrowKernels kKernels = {V::kShorts, &ConvertRow16, &AddRows, &Delta, &RunningRow};
}  // namespace narrow_avx2
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX512
namespace narrow_avx512 {
using V = simd::Avx512;
#include "algorithms/smooth/box_sums_narrow_inl.h"
const NarrowKernels kKernels = {V::kShorts, &ConvertRow16, &AddRows, &Delta, &RunningRow};
}  // namespace narrow_avx512
VANTREL_END_TARGET

namespace {

const NarrowKernels& KernelsOf(SimdLevel level) {
  if (level >= SimdLevel::kAvx512) return narrow_avx512::kKernels;
  if (level >= SimdLevel::kAvx2) return narrow_avx2::kKernels;
  return narrow_sse2::kKernels;
}

}  // namespace

void BoxSums::NarrowConvertRow(int32_t ky) {
  int16_t* const red = NarrowRing(ky) + padShorts_;
  const uint8_t* const src = in_ + ky * inRowBytes_;
  KernelsOf(level_).convertRow(src, inPixel_, W_, red, red + planeShorts_, red + 2 * planeShorts_,
                               ky + 1 < H_ ? src + inRowBytes_ : nullptr);
}

void BoxSums::NarrowAddRows(int16_t* v, const int16_t* const* rows, int32_t nAdd, int32_t nSub) {
  KernelsOf(level_).addRows(v, rows, nAdd, nSub, zero16_.get(), rowShorts_);
}

void BoxSums::NarrowRowOut(int32_t n, uint8_t* out, int32_t outPixel) {
  const NarrowKernels& k = KernelsOf(level_);
  const int32_t nr = static_cast<int32_t>(RoundUp(static_cast<size_t>(n), static_cast<size_t>(k.shorts)));
  int32_t carry[3];
  for (int32_t c = 0; c < 3; ++c) {
    carry[c] = NarrowReads(c, rows16_.get());
    k.delta(rows16_.get(), nGroups_, NarrowDelta(c), nr);
  }
  const int16_t* const D[3] = {NarrowDelta(0), NarrowDelta(1), NarrowDelta(2)};
  k.runningRow(D, weightSum_.get(), carry, n, out, outPixel);
}

#else

void BoxSums::NarrowAdvance(int32_t) {}
void BoxSums::NarrowWeightSums(int32_t) {}
void BoxSums::NarrowRow(int32_t, int32_t, uint8_t*, int32_t) {}
void BoxSums::NarrowConvertRow(int32_t) {}
void BoxSums::NarrowAddRows(int16_t*, const int16_t* const*, int32_t, int32_t) {}
void BoxSums::NarrowRowOut(int32_t, uint8_t*, int32_t) {}

#endif

}  // namespace vantrel
