// The arithmetic of the RGB smoothing filters, free of any host call: the
// per-call quantities, the weight of a window pixel, the weight table and
// the weighted mean of one window. FilterRGB is built on these; they are
// also the reference for faster paths and for the tests.
//
// Every width below is part of the result: the outputs are compared bit
// for bit, so floats stay floats and doubles are rounded once, where shown.
#pragma once

#include <cstdint>
#include <vector>

#include "algorithms/routines.h"

namespace vantrel {

// The quantities fixed once per call.
struct FilterParams {
  int32_t mode = kFilterBox;
  float S = 0.0f;
  // Window half-width: ceil(S), ceil(2S) or ceil(3S) by mode, limited to
  // the map's larger side (a window that wide already covers the map, so a
  // huge S gives the same result without overflowing the integer).
  int32_t R = 0;
  float S2 = 0.0f;         // S * S in float: the disc limit of the circular mode
  double twoS = 0.0;       // 2.0 * S: the divisor of the conical mode
  float twoSigma2 = 0.0f;  // (float)(2 sigma^2), sigma = 2S / 2.35482: the Gaussian's divisor
};

enum class FilterParamStatus {
  kOk,
  kInvalidSize,      // S not greater than 0 (NaN included), any mode
  kInvalidBox,       // box mode with S < 1
  kInvalidCircular,  // circular mode with S < 1
  kUnsupportedMode,  // mode outside 0 .. 3
};

// Checks S and the mode in the routine's order (S first, then the mode)
// and fills *p. maxSide is the larger of the map's width and height.
FilterParamStatus MakeFilterParams(int32_t mode, float S, int32_t maxSide, FilterParams* p);

// The weight of a skipped window pixel (outside the disc, or where the cone
// has reached 0). Every kept weight is 0 or more.
constexpr float kFilterSkip = -1.0f;
inline bool FilterKept(float w) { return w >= 0.0f; }

// The weight of the window pixel at integer offset (dx, dy) from the centre,
// or kFilterSkip. The centre always weighs 1.
float FilterWeightAt(const FilterParams& p, int64_t dx, int64_t dy);

// The largest table BuildFilterTable makes: (2R + 1)^2 floats beyond this
// are not stored; the weights then come from FilterWeightAt.
constexpr int64_t kFilterTableMaxEntries = int64_t{1} << 20;

// Side of the weight table, 2R + 1.
inline int64_t FilterTableSide(const FilterParams& p) { return 2 * int64_t{p.R} + 1; }

// Fills *table with FilterWeightAt for every offset of the window, row by
// row (dy = -R .. R), within a row dx = -R .. R: entry (dy + R) * (2R + 1)
// + (dx + R). False, with the table empty, when it would exceed
// kFilterTableMaxEntries or cannot be allocated.
bool BuildFilterTable(const FilterParams& p, std::vector<float>* table);

// The four float accumulators of one output pixel.
struct FilterSums {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float w = 0.0f;
};

// The output channels: each sum divided by the weight sum, cut toward zero,
// limited to 255.
inline void FilterChannels(const FilterSums& s, uint8_t rgb[3]) {
  const float sums[3] = {s.r, s.g, s.b};
  for (int c = 0; c < 3; ++c) {
    const int v = static_cast<int>(sums[c] / s.w);
    rgb[c] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
}

// One kept window pixel into the sums; each sum is rounded to float after
// its addition.
inline void FilterAdd(FilterSums* s, float w, const uint8_t* px) {
  s->r += w * static_cast<float>(px[0]);
  s->g += w * static_cast<float>(px[1]);
  s->b += w * static_cast<float>(px[2]);
  s->w += w;
}

// The weighted sums of the window around (x, y) of a W x H map, cut to the
// map, rows from the top and columns from the left. table is the output of
// BuildFilterTable, or null to use FilterWeightAt. read(kx, ky) returns the
// address of the window pixel's first three bytes (R, G, B); it is called
// only for kept pixels, in window order.
template <class ReadFn>
FilterSums FilterWindow(const FilterParams& p, const float* table, int32_t W, int32_t H, int32_t x,
                        int32_t y, ReadFn&& read) {
  const int64_t R = p.R;
  const int32_t kx0 = static_cast<int32_t>(x - R < 0 ? 0 : x - R);
  const int32_t kx1 = static_cast<int32_t>(x + R > W - 1 ? W - 1 : x + R);
  const int32_t ky0 = static_cast<int32_t>(y - R < 0 ? 0 : y - R);
  const int32_t ky1 = static_cast<int32_t>(y + R > H - 1 ? H - 1 : y + R);
  FilterSums s;
  if (table != nullptr) {
    const int64_t side = 2 * R + 1;
    for (int32_t ky = ky0; ky <= ky1; ++ky) {
      // The table entries of this row's first window column onwards.
      const float* wrow = table + (int64_t{ky} - y + R) * side + (int64_t{kx0} - x + R);
      for (int32_t kx = kx0; kx <= kx1; ++kx) {
        const float w = wrow[kx - kx0];
        if (FilterKept(w)) FilterAdd(&s, w, read(kx, ky));
      }
    }
  } else {
    for (int32_t ky = ky0; ky <= ky1; ++ky) {
      for (int32_t kx = kx0; kx <= kx1; ++kx) {
        const float w = FilterWeightAt(p, int64_t{kx} - x, int64_t{ky} - y);
        if (FilterKept(w)) FilterAdd(&s, w, read(kx, ky));
      }
    }
  }
  return s;
}

}  // namespace vantrel
