// The vector kernels of k-means++ over the option run's table of colours
// (kmeans_table_scan.h), one set per instruction level. They work on whole
// colours, whose squared distances floats hold exactly, and on weights in
// 64-bit integers, so every figure is exact and the same on every level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithms/cpu_dispatch.h"

namespace vantrel {
namespace table_kernels {

struct PlusPlusKernels {
  // Points a slot apart: px, py, pz (n of each, n a multiple of the level's
  // lanes), their squared distances to the nearest centroid so far
  // (closest) and their weights (w, 0 for padding).
  // gain: the sum of w * (closest - d) over the points whose squared
  // distance d to q is below closest: what a centroid at q takes off the
  // weighted sum.
  int64_t (*gain)(const float* px, const float* py, const float* pz, const float* closest, const int64_t* w,
                  int64_t n, const float* q);
  // closest = min(closest, d) for a centroid at q; for each point that
  // comes nearer, w * (closest - d) is taken off bsum[entry >> shift].
  // Returns the largest closest left.
  float (*update)(const float* px, const float* py, const float* pz, float* closest, const int64_t* w,
                  const int32_t* entry, int64_t n, const float* q, int64_t* bsum, int shift);
  int32_t lanes;
};

// Null at the plain level (and where there are no vectors).
const PlusPlusKernels* PlusPlusKernelsFor(SimdLevel level);

}  // namespace table_kernels
}  // namespace vantrel
