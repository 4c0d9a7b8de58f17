// The nearest and the second nearest centroid of a block of pixels, written
// once over the level's traits V (vector_traits.h), for the bounds carried
// across passes. Included once per level by kmeans_simd.cpp and
// kmeans_avx512.cpp, inside that level's target region and namespace; no
// include guard on purpose.
//
// Each lane does the plain scan's arithmetic (subtract, square, add R and
// G, then add B, no fused multiply-add) over the listed centroids in index
// order, takes a later centroid only where it is strictly nearer, and keeps
// the second smallest distance (an equal distance counts again).

// N * V::kLanes planar pixels against the listed centroids: each pixel's
// winner, its distance and the second smallest distance.
template <class V, int N>
void BlockPlanarTwo(const Centroids& c, const int32_t* list, int32_t count, const float* R, const float* G,
                    const float* B, int32_t* idx, float* dist, float* second) {
  typename V::F r[N], g[N], b[N], best[N], bi[N], next[N];
  for (int j = 0; j < N; ++j) {
    r[j] = V::Load(R + j * V::kLanes);
    g[j] = V::Load(G + j * V::kLanes);
    b[j] = V::Load(B + j * V::kLanes);
    best[j] = V::Set(std::numeric_limits<float>::infinity());
    next[j] = best[j];
    bi[j] = V::Zero();
  }
  for (int32_t t = 0; t < count; ++t) {
    const int32_t k = list[t];
    const auto cr = V::Set(c.cr[k]), cg = V::Set(c.cg[k]), cb = V::Set(c.cb[k]), ck = V::Set(c.ci[k]);
    for (int j = 0; j < N; ++j) {
      const auto dr = V::Sub(cr, r[j]), dg = V::Sub(cg, g[j]), db = V::Sub(cb, b[j]);
      auto d = V::Add(V::Mul(dr, dr), V::Mul(dg, dg));
      d = V::Add(d, V::Mul(db, db));
      const auto lt = V::Lt(d, best[j]);
      // The old best moves to second where d is nearer; else d may be.
      next[j] = V::Min(next[j], V::Max(d, best[j]));
      best[j] = V::Min(d, best[j]);
      bi[j] = V::IfThenElse(lt, ck, bi[j]);
    }
  }
  for (int j = 0; j < N; ++j) {
    V::StoreI(idx + j * V::kLanes, V::Trunc(bi[j]));
    V::Store(dist + j * V::kLanes, best[j]);
    V::Store(second + j * V::kLanes, next[j]);
  }
}
