#include "algorithms/smooth/filter_fast.h"
#include "algorithms/smooth/working_arrays.h"

#include <cstdint>
#include <new>

namespace vantrel {

using smooth_detail::NewArray;

namespace {
// p moved on to the next 64-byte boundary (the array has 16 floats more).
float* Aligned64(float* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return p + ((64 - a % 64) % 64) / sizeof(float);
}
}  // namespace

bool FilterRows::Init(SimdLevel level, const FilterParams& p, const float* table, const PixelView& view, int32_t W,
                      int32_t H) {
  const uint8_t* const in = view.data;
  const int32_t inPixel = view.pixelSize;
  const ptrdiff_t inRowBytes = view.rowBytes;
#if defined(__i386__) || defined(__x86_64__)
  if (level == SimdLevel::kScalar || table == nullptr || in == nullptr || W <= 0 || H <= 0) return false;
  if (inPixel < 3 || inPixel > 4) return false;
#if defined(__x86_64__)
  bands_ = false;
  rowKernel_ = level >= SimdLevel::kAvx512 ? &filter_detail::RowAvx512
                : level >= SimdLevel::kAvx2  ? &filter_detail::RowAvx2
                                             : &filter_detail::RowSse2;
#else
  // 32-bit x86 at AVX-512 goes by bands (RowBandsAvx512).
  bands_ = level >= SimdLevel::kAvx512;
  rowKernel_ = level >= SimdLevel::kAvx2 ? &filter_detail::RowAvx2 : &filter_detail::RowSse2;
#endif
  convertKernel_ = level >= SimdLevel::kAvx512 ? &filter_detail::ConvertRowAvx512
                    : level >= SimdLevel::kAvx2  ? &filter_detail::ConvertRowAvx2
                                                 : &filter_detail::ConvertRowSse2;
  W_ = W;
  H_ = H;
  R_ = p.R;
  in_ = in;
  inPixel_ = inPixel;
  inRowBytes_ = inRowBytes;
  unit_ = p.mode == kFilterBox || p.mode == kFilterCircular;

  // Sizes first, in 64 bits, against the limit: the table exists, so the
  // window side is at most 1024.
  const int64_t side = 2 * int64_t{R_} + 1;
  int64_t taps = 0;
  for (int64_t i = 0; i < side * side; ++i) taps += FilterKept(table[i]) ? 1 : 0;
  const int64_t nRing = side < H ? side : H;
  int64_t padLeft = (int64_t{R_} + 7) / 8 * 8;
  int64_t stride = (padLeft + W + R_ + filter_detail::kMaxGroup + 7) / 8 * 8;
  int64_t floats = nRing * 3 * stride + (int64_t{W} + filter_detail::kMaxGroup);
  int64_t band = 0, bandVectors = 0, planeStride = 0, planeLeft = 0, bandWork = 0, bandRuns = 0;
#if !defined(__x86_64__)
  if (bands_) {
    // P: a multiple of 16 (the output is turned back 16 vectors at a
    // time), and of the kernel's step. A channel row holds u = -R .. up to
    // the last step's reach, in whole blocks of 16 vectors.
    static_assert(16 % filter_detail::kBandStep == 0, "the band kernel's steps do not fill P");
    band = (int64_t{W} + 15) / 16;
    band = band < 16 ? 16 : (band + 15) / 16 * 16;
    bandVectors = (band + 2 * int64_t{R_} + 15) / 16 * 16;
    padLeft = int64_t{R_} * 16;
    stride = bandVectors * 16;
    // The planes: u = -R .. 15 P - R + bandVectors - 1 of each, 0 outside
    // the map's columns.
    planeLeft = (int64_t{R_} + 15) / 16 * 16;
    planeStride = (planeLeft + 15 * band + bandVectors + 15) / 16 * 16;
    bandWork = band * 16 + 3 * (band + 16) * 16 + 16;
    bandRuns = taps * 8;
    floats = nRing * 3 * stride + 16 + 3 * planeStride + bandWork + (int64_t{W} + filter_detail::kMaxGroup);
  }
#endif
  const int64_t need = floats * 4 + bandRuns + taps * 12 + side * 8;
  if (need > static_cast<int64_t>(kMaxWorkingBytes)) return false;

  bytes_ = 0;
  tapDx_ = NewArray<int32_t>(static_cast<size_t>(taps), &bytes_);
  tapW_ = NewArray<float>(static_cast<size_t>(taps), &bytes_);
  rowFirst_ = NewArray<int32_t>(static_cast<size_t>(side + 1), &bytes_);
  ring_ = NewArray<float>(static_cast<size_t>(nRing * 3 * stride + (bands_ ? 16 : 0)), &bytes_);
  weightSum_ = NewArray<float>(static_cast<size_t>(W + filter_detail::kMaxGroup), &bytes_);
  tapFloat_ = NewArray<int32_t>(static_cast<size_t>(taps), &bytes_);
  if (!tapDx_ || !tapW_ || !rowFirst_ || !ring_ || !weightSum_ || !tapFloat_) {
    return false;
  }
  ringBase_ = ring_.get();
  if (bands_) {
    // Every vector of the ring on a 64-byte line of its own.
    planes_ = NewArray<float>(static_cast<size_t>(3 * planeStride), &bytes_);
    bandWork_ = NewArray<float>(static_cast<size_t>(bandWork), &bytes_);
    runFloat_ = NewArray<int32_t>(static_cast<size_t>(taps), &bytes_);
    runTaps_ = NewArray<int32_t>(static_cast<size_t>(taps), &bytes_);
    if (!planes_ || !bandWork_ || !runFloat_ || !runTaps_) return false;
    ringBase_ = Aligned64(ring_.get());
    planeBase_ = planes_.get() + planeLeft;
    planeStride_ = static_cast<ptrdiff_t>(planeStride);
    bandWeightSum_ = Aligned64(bandWork_.get());
    bandSums_ = bandWeightSum_ + band * 16;
    band_ = static_cast<int32_t>(band);
    bandVectors_ = static_cast<int32_t>(bandVectors);
  }
  nRing_ = static_cast<int32_t>(nRing);
  padLeft_ = static_cast<ptrdiff_t>(padLeft);
  stride_ = static_cast<ptrdiff_t>(stride);
  nextRow_ = 0;
  sumLo_ = 1;
  sumHi_ = 0;

  // The kept offsets in window order: rows from the top, columns from the left.
  int32_t t = 0;
  for (int32_t r = 0; r < side; ++r) {
    rowFirst_[r] = t;
    for (int32_t c = 0; c < side; ++c) {
      const float w = table[static_cast<size_t>(r) * static_cast<size_t>(side) + static_cast<size_t>(c)];
      if (!FilterKept(w)) continue;
      tapDx_[t] = c - R_;
      tapW_[t] = w;
      ++t;
    }
  }
  rowFirst_[side] = t;
  for (int32_t x = W; x < W + filter_detail::kMaxGroup; ++x) weightSum_[x] = 1.0f;
  return true;
#else
  (void)level;
  (void)p;
  (void)table;
  (void)in;
  (void)inPixel;
  (void)inRowBytes;
  (void)W;
  (void)H;
  return false;
#endif
}

void FilterRows::ConvertRow(int32_t ky) {
#if !defined(__x86_64__) && defined(__i386__)
  if (bands_) {
    // Into the planes, then from there into the ring's bands: vector
    // u + R of a channel row holds pixel l P + u in lane l.
    convertKernel_(in_ + ky * inRowBytes_, inPixel_, W_, planeBase_, planeStride_);
    float* const row = ringBase_ + static_cast<ptrdiff_t>(ky % nRing_) * 3 * stride_;
    for (int c = 0; c < 3; ++c) {
      filter_detail::TransposeBlocksAvx512(planeBase_ + c * planeStride_ - R_, band_, bandVectors_ / 16,
                                           row + c * stride_);
    }
    return;
  }
#endif
#if defined(__i386__) || defined(__x86_64__)
  float* red = ring_.get() + static_cast<ptrdiff_t>(ky % nRing_) * 3 * stride_ + padLeft_;
  const uint8_t* src = in_ + ky * inRowBytes_;
  convertKernel_(src, inPixel_, W_, red, stride_);
#else
  (void)ky;
#endif
}

void FilterRows::WeightSums(int32_t dyLo, int32_t dyHi) {
  // The plain form adds the weights of the kept pixels inside the map, in
  // window order. Every column whose window is whole across shares one sum.
  const int32_t R = R_;
  float interior = 0.0f;
  for (int32_t dy = dyLo; dy <= dyHi; ++dy) {
    for (int32_t t = rowFirst_[dy + R]; t < rowFirst_[dy + R + 1]; ++t) interior += tapW_[t];
  }
  for (int32_t x = 0; x < W_; ++x) {
    if (x >= R && int64_t{x} + R <= int64_t{W_} - 1) {
      weightSum_[x] = interior;
      continue;
    }
    float s = 0.0f;
    for (int32_t dy = dyLo; dy <= dyHi; ++dy) {
      for (int32_t t = rowFirst_[dy + R]; t < rowFirst_[dy + R + 1]; ++t) {
        const int64_t kx = int64_t{x} + tapDx_[t];
        if (kx >= 0 && kx < W_) s += tapW_[t];
      }
    }
    weightSum_[x] = s;
  }
  sumLo_ = dyLo;
  sumHi_ = dyHi;
  if (bands_) {
    // In the lanes of the bands; lanes past the map divide by 1.
    for (int32_t u = 0; u < band_; ++u) {
      for (int32_t l = 0; l < 16; ++l) {
        const int64_t x = int64_t{l} * band_ + u;
        bandWeightSum_[u * 16 + l] = x < W_ ? weightSum_[x] : 1.0f;
      }
    }
  }
}

void FilterRows::PrepareRow(int32_t y) {
  const int32_t R = R_;
  const int32_t dyLo = y < R ? -y : -R;
  const int32_t dyHi = int64_t{H_} - 1 - y < R ? H_ - 1 - y : R;
  while (nextRow_ <= y + dyHi) ConvertRow(nextRow_++);
  if (dyLo != sumLo_ || dyHi != sumHi_) WeightSums(dyLo, dyHi);
  // The taps of the rows inside the map are one run of the tap list.
  const int32_t first = rowFirst_[dyLo + R], end = rowFirst_[dyHi + R + 1];
  // A column is one float on, or in the bands one vector.
  const int32_t column = bands_ ? 16 : 1;
  for (int32_t dy = dyLo; dy <= dyHi; ++dy) {
    const ptrdiff_t row = static_cast<ptrdiff_t>((y + dy) % nRing_) * 3 * stride_ + padLeft_;
    for (int32_t t = rowFirst_[dy + R]; t < rowFirst_[dy + R + 1]; ++t) {
      tapFloat_[t - first] = static_cast<int32_t>(row + tapDx_[t] * column);
    }
  }
  row_.ring = ring_.get();
  row_.tapFloat = tapFloat_.get();
  row_.tapW = tapW_.get() + first;
  row_.nTaps = end - first;
  row_.planeStride = stride_;
  row_.weightSum = weightSum_.get();
  row_.unitWeights = unit_;
}

void FilterRows::BandRow(int32_t y, int32_t n, uint8_t* out, int32_t outPixel) {
  PrepareRow(y);
  if (n <= 0) return;
#if !defined(__x86_64__) && defined(__i386__)
  // The runs of taps one column apart.
  int32_t runs = 0;
  for (int32_t t = 0; t < row_.nTaps; ++t) {
    if (t > 0 && row_.tapFloat[t] == row_.tapFloat[t - 1] + 16) {
      ++runTaps_[runs - 1];
      continue;
    }
    runFloat_[runs] = row_.tapFloat[t];
    runTaps_[runs] = 1;
    ++runs;
  }
  FilterBandArgs a;
  a.ring = ringBase_;
  a.runFloat = runFloat_.get();
  a.runTaps = runTaps_.get();
  a.nRuns = runs;
  a.tapW = row_.tapW;
  a.channelStride = stride_;
  a.band = band_;
  a.weightSum = bandWeightSum_;
  a.sums = bandSums_;
  a.n = n;
  a.out = out;
  a.outPixel = outPixel;
  filter_detail::RowBandsAvx512(a);
#else
  (void)out;
  (void)outPixel;
#endif
}

void FilterRows::Row(int32_t y, int32_t n, uint8_t* out, int32_t outPixel) {
  if (bands_) {
    BandRow(y, n, out, outPixel);
    return;
  }
  PrepareRow(y);
  if (n <= 0) return;
  FilterRowArgs a = row_;
  a.n = n;
  a.out = out;
  a.outPixel = outPixel;
  rowKernel_(a);
}

}  // namespace vantrel
