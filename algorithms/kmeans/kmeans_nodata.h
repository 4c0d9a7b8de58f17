// The no-data rule shared by k-means and centroid integration: pixels of the
// no-data colour take no part in the training and get the mask value 65535.
// That value is never a cluster index of a k-means mask (at most 65535
// clusters, indices 0 to 65534), so centroid integration with fewer than
// 65535 centroids reads it as "no data": counted nowhere, painted black.
// With 65535 centroids it is the count itself, an invalid mask value as any
// index at or past the count; with 65536 it is the last cluster.
#pragma once

#include <cstdint>

namespace vantrel {

constexpr uint32_t kNodataIndex = 65535;

inline bool IsNodataColour(const uint8_t* px, const uint8_t nodata[3]) {
  return px[0] == nodata[0] && px[1] == nodata[1] && px[2] == nodata[2];
}

// Whether a mask index of centroid integration over nCentroids clusters is
// the no-data value rather than a cluster.
inline bool IsNodataIndex(uint32_t idx, int32_t nCentroids) {
  return idx == kNodataIndex && nCentroids < static_cast<int32_t>(kNodataIndex);
}
// Whether centroid integration over K clusters takes a mask index: a
// cluster, or the no-data value.
inline bool IsClusterOrNodata(uint32_t idx, uint32_t K) { return idx < K || (idx == kNodataIndex && K < kNodataIndex); }

}  // namespace vantrel
