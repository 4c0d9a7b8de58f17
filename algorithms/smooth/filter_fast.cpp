#include "algorithms/smooth/filter_fast.h"

#include <new>

namespace vantrel {

namespace {

template <class T>
std::unique_ptr<T[]> NewArray(size_t n, size_t* bytes) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[n == 0 ? 1 : n]());
  if (p) *bytes += n * sizeof(T);
  return p;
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
  level_ = level;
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
  const int64_t padLeft = (int64_t{R_} + 7) / 8 * 8;
  const int64_t stride = (padLeft + W + R_ + filter_detail::kMaxGroup + 7) / 8 * 8;
  const int64_t floats = nRing * 3 * stride + (int64_t{W} + filter_detail::kMaxGroup);
  const int64_t need = floats * 4 + taps * 12 + side * 8;
  if (need > static_cast<int64_t>(kMaxWorkingBytes)) return false;

  bytes_ = 0;
  tapDx_ = NewArray<int32_t>(static_cast<size_t>(taps), &bytes_);
  tapW_ = NewArray<float>(static_cast<size_t>(taps), &bytes_);
  rowFirst_ = NewArray<int32_t>(static_cast<size_t>(side + 1), &bytes_);
  ring_ = NewArray<float>(static_cast<size_t>(nRing * 3 * stride), &bytes_);
  weightSum_ = NewArray<float>(static_cast<size_t>(W + filter_detail::kMaxGroup), &bytes_);
  tapFloat_ = NewArray<int32_t>(static_cast<size_t>(taps), &bytes_);
  if (!tapDx_ || !tapW_ || !rowFirst_ || !ring_ || !weightSum_ || !tapFloat_) {
    return false;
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
#if defined(__i386__) || defined(__x86_64__)
  float* red = ring_.get() + static_cast<ptrdiff_t>(ky % nRing_) * 3 * stride_ + padLeft_;
  const uint8_t* src = in_ + ky * inRowBytes_;
  if (level_ == SimdLevel::kAvx2) {
    filter_detail::ConvertRowAvx2(src, inPixel_, W_, red, stride_);
  } else {
    filter_detail::ConvertRowSse2(src, inPixel_, W_, red, stride_);
  }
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
}

void FilterRows::BeginRow(int32_t y) {
  const int32_t R = R_;
  const int32_t dyLo = y < R ? -y : -R;
  const int32_t dyHi = int64_t{H_} - 1 - y < R ? H_ - 1 - y : R;
  while (nextRow_ <= y + dyHi) ConvertRow(nextRow_++);
  if (dyLo != sumLo_ || dyHi != sumHi_) WeightSums(dyLo, dyHi);
  // The taps of the rows inside the map are one run of the tap list.
  const int32_t first = rowFirst_[dyLo + R], end = rowFirst_[dyHi + R + 1];
  for (int32_t dy = dyLo; dy <= dyHi; ++dy) {
    const ptrdiff_t row = static_cast<ptrdiff_t>((y + dy) % nRing_) * 3 * stride_ + padLeft_;
    for (int32_t t = rowFirst_[dy + R]; t < rowFirst_[dy + R + 1]; ++t) {
      tapFloat_[t - first] = static_cast<int32_t>(row + tapDx_[t]);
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

void FilterRows::Columns(int32_t x0, int32_t n, uint8_t* out, int32_t outPixel) {
#if defined(__i386__) || defined(__x86_64__)
  if (n <= 0) return;
  FilterRowArgs a = row_;
  a.ring += x0;
  a.weightSum += x0;
  a.n = n;
  a.out = out;
  a.outPixel = outPixel;
  if (level_ == SimdLevel::kAvx2) {
    filter_detail::RowAvx2(a);
  } else {
    filter_detail::RowSse2(a);
  }
#else
  (void)x0;
  (void)n;
  (void)out;
  (void)outPixel;
#endif
}

}  // namespace vantrel
