// The order in which clusters give to the empty ones at the end of a pass.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vantrel {

// The clusters of positive spread (the largest squared distance of a pixel
// assigned to them), greatest spread first, the lower index first on equal
// spreads, into donors; returns how many. The tie rule is part of the
// results: the sort itself keeps no order among equals.
inline int32_t DonorOrder(const float* spread, int32_t K, int32_t* donors) {
  int32_t n = 0;
  for (int32_t j = 0; j < K; ++j) {
    if (spread[j] > 0.0f) donors[n++] = j;
  }
  std::sort(donors, donors + n, [spread](int32_t a, int32_t b) {
    return spread[a] > spread[b] || (spread[a] == spread[b] && a < b);
  });
  return n;
}

}  // namespace vantrel
