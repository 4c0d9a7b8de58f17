#include "algorithms/smooth/filter_window.h"

#include <cmath>
#include <new>

namespace vantrel {

FilterParamStatus MakeFilterParams(int32_t mode, float S, int32_t maxSide, FilterParams* p) {
  // Written so that a NaN fails too.
  if (!(S > 0.0f)) return FilterParamStatus::kInvalidSize;
  // In double: ceil(k * S) of a huge S does not fit an integer.
  double r = std::ceil(static_cast<double>(S));
  switch (mode) {
    case kFilterBox:
      if (S < 1.0f) return FilterParamStatus::kInvalidBox;
      break;
    case kFilterCircular:
      if (S < 1.0f) return FilterParamStatus::kInvalidCircular;
      break;
    case kFilterConical:
      r = std::ceil(2.0 * static_cast<double>(S));
      break;
    case kFilterGaussian:
      r = std::ceil(3.0 * static_cast<double>(S));
      break;
    default:
      return FilterParamStatus::kUnsupportedMode;
  }
  const int32_t limit = maxSide < 1 ? 1 : maxSide;
  p->mode = mode;
  p->S = S;
  p->R = r >= static_cast<double>(limit) ? limit : static_cast<int32_t>(r);
  p->S2 = S * S;
  // The window edges and sigma in double, from the float size.
  p->twoS = 2.0 * static_cast<double>(S);
  const double sigma = 2.0 * static_cast<double>(S) / 2.35482;
  p->twoSigma2 = static_cast<float>(2.0 * sigma * sigma);
  return FilterParamStatus::kOk;
}

float FilterWeightAt(const FilterParams& p, int64_t dx, int64_t dy) {
  const float d2 = static_cast<float>(dx * dx + dy * dy);
  switch (p.mode) {
    case kFilterBox:
      return 1.0f;
    case kFilterCircular:
      return d2 < p.S2 ? 1.0f : kFilterSkip;
    case kFilterConical: {
      const float d = static_cast<float>(std::sqrt(static_cast<double>(d2)));
      const float w = static_cast<float>(1.0 - static_cast<double>(d) / p.twoS);
      return w > 0.0f ? w : kFilterSkip;
    }
    case kFilterGaussian: {
      // The centre weighs 1. Written out because for a tiny S the divisor
      // underflows to 0 and -0 / 0 would give the centre a NaN weight; for
      // every other S the power gives exactly 1 here anyway.
      if (d2 == 0.0f) return 1.0f;
      const float exponent = -d2 / p.twoSigma2;
      return static_cast<float>(std::pow(2.7182818284, static_cast<double>(exponent)));
    }
    default:
      return kFilterSkip;
  }
}

bool BuildFilterTable(const FilterParams& p, std::vector<float>* table) {
  table->clear();
  const int64_t side = FilterTableSide(p);
  if (side * side > kFilterTableMaxEntries) return false;
  try {
    table->resize(static_cast<size_t>(side * side));
  } catch (const std::bad_alloc&) {
    table->clear();
    return false;
  }
  const int64_t R = p.R;
  float* w = table->data();
  for (int64_t dy = -R; dy <= R; ++dy) {
    for (int64_t dx = -R; dx <= R; ++dx) *w++ = FilterWeightAt(p, dx, dy);
  }
  return true;
}

}  // namespace vantrel
