// The k-means++ kernels of kmeans_table_kernels.h, written once over the
// level's traits V (vector_traits.h). Included once per level by
// kmeans_table_simd.cpp, inside that level's target region and namespace;
// no include guard on purpose.

template <class V>
inline typename V::F DistTo(const float* px, const float* py, const float* pz, int64_t i, typename V::F qx,
                            typename V::F qy, typename V::F qz) {
  const auto d0 = V::Sub(V::Load(px + i), qx), d1 = V::Sub(V::Load(py + i), qy), d2 = V::Sub(V::Load(pz + i), qz);
  const auto d = V::Add(V::Mul(d0, d0), V::Mul(d1, d1));
  return V::Add(d, V::Mul(d2, d2));
}

// n must be a multiple of V::kLanes, or the last load runs past the arrays; an n of 0 gives 0.
template <class V>
int64_t Gain(const float* px, const float* py, const float* pz, const float* closest, const int64_t* w, int64_t n,
             const float* q) {
  const auto qx = V::Set(q[0]), qy = V::Set(q[1]), qz = V::Set(q[2]);
  int64_t gain = 0;
  for (int64_t i = 0; i < n; i += V::kLanes) {
    const auto diff = V::Sub(V::Load(closest + i), DistTo<V>(px, py, pz, i, qx, qy, qz));
    // Bit j is set where lane j's point comes strictly nearer. With closest 10 and 4 against
    // distances 7 and 9, only bit 0 is set, and that point gives 3 times its weight.
    unsigned m = static_cast<unsigned>(V::Bits(V::Gt(diff, V::Zero())));
    if (m == 0) continue;
    float df[V::kLanes];
    V::Store(df, diff);
    while (m != 0) {
      const int j = __builtin_ctz(m);
      m &= m - 1;
      gain += w[i + j] * static_cast<int64_t>(df[j]);
    }
  }
  return gain;
}

template <class V>
float Update(const float* px, const float* py, const float* pz, float* closest, const int64_t* w,
             const int32_t* entry, int64_t n, const float* q, int64_t* bsum, int shift) {
  const auto qx = V::Set(q[0]), qy = V::Set(q[1]), qz = V::Set(q[2]);
  auto top = V::Zero();
  for (int64_t i = 0; i < n; i += V::kLanes) {
    const auto c = V::Load(closest + i);
    const auto d = DistTo<V>(px, py, pz, i, qx, qy, qz);
    const auto diff = V::Sub(c, d);
    unsigned m = static_cast<unsigned>(V::Bits(V::Gt(diff, V::Zero())));
    const auto next = V::Min(c, d);
    // Lanes that stay put count towards the maximum too, so top is raised before the skip below.
    top = V::Max(top, next);
    if (m == 0) continue;
    V::Store(closest + i, next);
    float df[V::kLanes];
    V::Store(df, diff);
    while (m != 0) {
      const int j = __builtin_ctz(m);
      m &= m - 1;
      // Only lanes with a positive diff get here. KmeansPlusPlus gives padding slots a closest of
      // 0, which no squared distance is below, so their entry of -1 is never used as an index.
      bsum[entry[i + j] >> shift] -= w[i + j] * static_cast<int64_t>(df[j]);
    }
  }
  float t[V::kLanes];
  V::Store(t, top);
  float best = t[0];
  for (int j = 1; j < V::kLanes; ++j) best = t[j] > best ? t[j] : best;
  return best;
}
