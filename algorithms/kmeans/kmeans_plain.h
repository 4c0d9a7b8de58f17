// The plain nearest-centroid rule of KmeansRGB, the oracle of every fast
// form: cluster 0 first, a later cluster only when strictly nearer, the
// squared distance formed as (cR - R)^2 + (cG - G)^2, then + (cB - B)^2, in
// 32-bit floats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

// Centroid k's channels lie at r[k * stride], g[k * stride], b[k * stride]:
// stride 3 for an array of RGB triples, 1 for one array per channel.
inline int32_t NearestCentroid(const float* r, const float* g, const float* b, ptrdiff_t stride, int32_t K, float R,
                               float G, float B, float* dist) {
  int32_t best = 0;
  float bestD;
  {
    const float dr = r[0] - R, dg = g[0] - G, db = b[0] - B;
    bestD = dr * dr + dg * dg;
    bestD = bestD + db * db;
  }
  for (int32_t k = 1; k < K; ++k) {
    const ptrdiff_t at = k * stride;
    const float dr = r[at] - R, dg = g[at] - G, db = b[at] - B;
    float d = dr * dr + dg * dg;
    d = d + db * db;
    if (d < bestD) {
      bestD = d;
      best = k;
    }
  }
  *dist = bestD;
  return best;
}

}  // namespace vantrel
