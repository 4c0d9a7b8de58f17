// The vector kernels of the smoothing, written once over the level's traits
// V (vector_traits.h). Included once per level by filter_simd.cpp, inside
// that level's target region and namespace; no include guard on purpose.
//
// One output pixel per lane, each lane adding its taps in window order with
// a separate multiply and add, as the plain form does. A step takes four
// vectors per channel (12 sums in flight, which covers the latency of the
// additions and spreads the loop's own work over many pixels); two on 32-bit
// x86, whose eight vector registers would hold only six of the twelve sums
// and keep the others on the stack, each addition then waiting on a store
// and a load.

#if defined(__x86_64__)
constexpr int kRowVectors = 4;
#else
constexpr int kRowVectors = 2;
#endif

template <class V, bool kUnit>
void RowT(const FilterRowArgs& a) {
  constexpr int32_t N = V::kLanes;
  constexpr int K = kRowVectors;
  constexpr int32_t kGroup = K * N;
  static_assert(kGroup <= kMaxGroup, "group wider than the padding");
  using F = typename V::F;
  const ptrdiff_t st = a.planeStride;
  for (int32_t x0 = 0; x0 < a.n; x0 += kGroup) {
    F r[K], g[K], b[K];
    for (int j = 0; j < K; ++j) r[j] = g[j] = b[j] = V::Zero();
    const float* const base = a.ring + x0;
    for (int32_t t = 0; t < a.nTaps; ++t) {
      const float* const q = base + a.tapFloat[t];
      if (kUnit) {
        for (int j = 0; j < K; ++j) {
          r[j] = V::Add(r[j], V::Load(q + j * N));
          g[j] = V::Add(g[j], V::Load(q + st + j * N));
          b[j] = V::Add(b[j], V::Load(q + 2 * st + j * N));
        }
      } else {
        const F w = V::Set(a.tapW[t]);
        for (int j = 0; j < K; ++j) {
          r[j] = V::Add(r[j], V::Mul(w, V::Load(q + j * N)));
          g[j] = V::Add(g[j], V::Mul(w, V::Load(q + st + j * N)));
          b[j] = V::Add(b[j], V::Mul(w, V::Load(q + 2 * st + j * N)));
        }
      }
    }
    // Each mean cut toward zero and limited to 255, into the output row or,
    // for the last group of a row, a scratch copy of it.
    const float* const ws = a.weightSum + x0;
    const int32_t op = a.outPixel;
    const int32_t left = a.n - x0;
    uint8_t tmp[kGroup * 4];
    uint8_t* const o = left >= kGroup ? a.out + static_cast<ptrdiff_t>(x0) * op : tmp;
    for (int j = 0; j < K; ++j) {
      const F s = V::Load(ws + j * N);
      V::StoreRgb(V::Trunc(V::Div(r[j], s)), V::Trunc(V::Div(g[j], s)), V::Trunc(V::Div(b[j], s)), o + j * N * op,
                  op);
    }
    if (o == tmp) std::memcpy(a.out + static_cast<ptrdiff_t>(x0) * op, tmp, static_cast<size_t>(left) * op);
  }
}

template <class V>
void Row(const FilterRowArgs& a) {
  if (a.unitWeights) {
    RowT<V, true>(a);
  } else {
    RowT<V, false>(a);
  }
}

// An input row into three float planes.
template <class V>
void ConvertRow(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride) {
  float* const green = red + planeStride;
  float* const blue = green + planeStride;
  int32_t x = 0;
  for (; x + V::kLanes <= W; x += V::kLanes) {
    typename V::I r, g, b;
    V::LoadRgb(in + static_cast<ptrdiff_t>(x) * inPixel, inPixel, &r, &g, &b);
    V::Store(red + x, V::ToFloat(r));
    V::Store(green + x, V::ToFloat(g));
    V::Store(blue + x, V::ToFloat(b));
  }
  for (; x < W; ++x) {
    const uint8_t* p = in + static_cast<ptrdiff_t>(x) * inPixel;
    red[x] = static_cast<float>(p[0]);
    green[x] = static_cast<float>(p[1]);
    blue[x] = static_cast<float>(p[2]);
  }
}
