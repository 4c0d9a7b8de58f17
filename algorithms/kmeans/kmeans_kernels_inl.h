// The nearest-centroid kernels, written once over the level's traits V
// (vector_traits.h). Included once per level by kmeans_simd.cpp, inside that
// level's target region and namespace; no include guard on purpose.
//
// Every lane does the plain scan's arithmetic (subtract, square, add R and
// G, then add B) with no fused multiply-add, and takes a later centroid only
// when it is strictly nearer, so each lane ends on the lowest index of the
// smallest distance.

// One distance step of a lane group: d against the best so far, the index
// taken where strictly nearer.
template <class V>
inline void Step(typename V::F cr, typename V::F cg, typename V::F cb, typename V::F ck, typename V::F r,
                 typename V::F g, typename V::F b, typename V::F* best, typename V::F* bi) {
  const auto dr = V::Sub(cr, r), dg = V::Sub(cg, g), db = V::Sub(cb, b);
  auto d = V::Add(V::Mul(dr, dr), V::Mul(dg, dg));
  d = V::Add(d, V::Mul(db, db));
  const auto lt = V::Lt(d, *best);
  *best = V::Min(d, *best);
  *bi = V::IfThenElse(lt, ck, *bi);
}

// 2 * V::kLanes pixels by channel against the listed centroids: each pixel's
// winner and distance.
template <class V>
inline void Nearest2(const Centroids& c, const int32_t* list, int32_t count, const typename V::F (&r)[2],
                     const typename V::F (&g)[2], const typename V::F (&b)[2], int32_t* idx, float* dist) {
  typename V::F best[2] = {V::Set(kInf), V::Set(kInf)};
  typename V::F bi[2] = {V::Zero(), V::Zero()};
  for (int32_t t = 0; t < count; ++t) {
    const int32_t k = list[t];
    const auto cr = V::Set(c.cr[k]), cg = V::Set(c.cg[k]), cb = V::Set(c.cb[k]), ck = V::Set(c.ci[k]);
    Step<V>(cr, cg, cb, ck, r[0], g[0], b[0], &best[0], &bi[0]);
    Step<V>(cr, cg, cb, ck, r[1], g[1], b[1], &best[1], &bi[1]);
  }
  for (int j = 0; j < 2; ++j) {
    V::StoreI(idx + j * V::kLanes, V::Trunc(bi[j]));
    V::Store(dist + j * V::kLanes, best[j]);
  }
}

template <class V>
void BlockPlanar(const Centroids& c, const int32_t* list, int32_t count, const float* R, const float* G,
                 const float* B, int32_t* idx, float* dist) {
  constexpr int32_t N = V::kLanes;
  const typename V::F r[2] = {V::Load(R), V::Load(R + N)};
  const typename V::F g[2] = {V::Load(G), V::Load(G + N)};
  const typename V::F b[2] = {V::Load(B), V::Load(B + N)};
  Nearest2<V>(c, list, count, r, g, b, idx, dist);
}

// The pixels read in place: exactly 2 * V::kLanes * pixelSize bytes.
template <class V>
void BlockBytes(const Centroids& c, const int32_t* list, int32_t count, const uint8_t* px, int32_t pixelSize,
                int32_t* idx, float* dist) {
  typename V::F r[2], g[2], b[2];
  for (int j = 0; j < 2; ++j) {
    typename V::I ri, gi, bi;
    V::LoadRgb(px + j * V::kLanes * pixelSize, pixelSize, &ri, &gi, &bi);
    r[j] = V::ToFloat(ri);
    g[j] = V::ToFloat(gi);
    b[j] = V::ToFloat(bi);
  }
  Nearest2<V>(c, list, count, r, g, b, idx, dist);
}

// One pixel against all Kpad centroids, V::kLanes centroids at a time; the
// lanes' winners merged.
template <class V>
int32_t NearestOne(const Centroids& c, float R, float G, float B, float* dist) {
  const auto r = V::Set(R), g = V::Set(G), b = V::Set(B);
  auto best = V::Set(kInf);
  auto bi = V::Zero();
  for (int32_t k = 0; k < c.Kpad; k += V::kLanes) {
    Step<V>(V::Load(c.cr + k), V::Load(c.cg + k), V::Load(c.cb + k), V::Load(c.ci + k), r, g, b, &best, &bi);
  }
  float d[V::kLanes], i[V::kLanes];
  V::Store(d, best);
  V::Store(i, bi);
  return MergeLanes(d, i, V::kLanes, dist);
}
