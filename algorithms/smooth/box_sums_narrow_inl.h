// The vector steps of the narrow running sums (box_sums_narrow.cpp), written
// once over the level's traits V (vector_traits.h): 16-bit columns,
// V::kShorts a vector, and 32-bit lanes for the running sums. Included once
// per level inside that level's target region and namespace, V named there;
// no include guard on purpose.

// An input row into three planes of 16-bit columns, V::kShorts pixels a
// step (read as V::kShorts * pixelSize bytes: never past the row), the rest
// one by one. The next row, when given, is asked for on the way: its first
// use is here, one row on.
inline void ConvertRow16(const uint8_t* src, int32_t pixelSize, int32_t W, int16_t* red, int16_t* green,
                         int16_t* blue, const uint8_t* next) {
  int32_t x = 0;
  for (; x + V::kShorts <= W; x += V::kShorts) {
    const ptrdiff_t at = static_cast<ptrdiff_t>(x) * pixelSize;
    if (next != nullptr) {
      __builtin_prefetch(next + at);
      __builtin_prefetch(next + at + 64);
    }
    typename V::I r, g, b;
    V::LoadRgb16(src + at, pixelSize, &r, &g, &b);
    V::Store16(red + x, r);
    V::Store16(green + x, g);
    V::Store16(blue + x, b);
  }
  for (; x < W; ++x) {
    const uint8_t* p = src + static_cast<ptrdiff_t>(x) * pixelSize;
    red[x] = p[0];
    green[x] = p[1];
    blue[x] = p[2];
  }
}

// D of one channel over columns 0 .. nr-1 (nr a multiple of V::kShorts)
// from G groups' column in and column out (reads: in, out per group); G
// fixed so that the reads stay in registers.
template <int G>
void Delta(const int16_t* const* reads, int16_t* D, int32_t nr) {
  const int16_t* in[G];
  const int16_t* out[G];
  for (int g = 0; g < G; ++g) in[g] = reads[2 * g], out[g] = reads[2 * g + 1];
  for (int32_t x = 0; x < nr; x += V::kShorts) {
    auto d = V::Sub16(V::Load16(in[0] + x), V::Load16(out[0] + x));
    for (int g = 1; g < G; ++g) d = V::Add16(d, V::Sub16(V::Load16(in[g] + x), V::Load16(out[g] + x)));
    V::Store16(D + x, d);
  }
}

inline void Delta(const int16_t* const* reads, int32_t groups, int16_t* D, int32_t nr) {
  switch (groups) {
    case 1: return Delta<1>(reads, D, nr);
    case 2: return Delta<2>(reads, D, nr);
    case 3: return Delta<3>(reads, D, nr);
    case 4: return Delta<4>(reads, D, nr);
    case 5: return Delta<5>(reads, D, nr);
    case 6: return Delta<6>(reads, D, nr);
    default: break;
  }
  // More groups: six at a time, the later ones added to D.
  Delta<6>(reads, D, nr);
  for (int32_t g = 6; g < groups; ++g) {
    const int16_t* const in = reads[2 * g];
    const int16_t* const out = reads[2 * g + 1];
    for (int32_t x = 0; x < nr; x += V::kShorts) {
      V::Store16(D + x, V::Add16(V::Load16(D + x), V::Sub16(V::Load16(in + x), V::Load16(out + x))));
    }
  }
}

// v += rows[0 .. nAdd-1] - rows[nAdd .. nAdd+nSub-1], over n columns (the
// columns outside the map are zeros in every row and stay zeros); two rows
// in and two out a pass, the row of zeros where a pass has fewer.
inline void AddRows(int16_t* v, const int16_t* const* rows, int32_t nAdd, int32_t nSub, const int16_t* zero,
                    size_t n) {
  int32_t a = 0, s = 0;
  while (a < nAdd || s < nSub) {
    const int16_t* const a0 = a < nAdd ? rows[a] : zero;
    const int16_t* const a1 = a + 1 < nAdd ? rows[a + 1] : zero;
    const int16_t* const s0 = s < nSub ? rows[nAdd + s] : zero;
    const int16_t* const s1 = s + 1 < nSub ? rows[nAdd + s + 1] : zero;
    a += 2;
    s += 2;
    for (size_t i = 0; i < n; i += V::kShorts) {
      const auto in = V::Add16(V::Load16(a0 + i), V::Load16(a1 + i));
      const auto out = V::Add16(V::Load16(s0 + i), V::Load16(s1 + i));
      V::Store16(v + i, V::Add16(V::Load16(v + i), V::Sub16(in, out)));
    }
  }
}

// Output pixels 0 .. n-1 from the channels' D and their sums at x = -1: the
// running sums, V::kLanes columns a step, each channel from its carry;
// divided by the weight sums, float by float, and cut toward zero as the
// plain form does.
inline void RunningRow(const int16_t* const D[3], const float* ws, const int32_t carry[3], int32_t n, uint8_t* out,
                       int32_t outPixel) {
  constexpr int32_t kL = V::kLanes;
  auto cr = V::SetI(carry[0]);
  auto cg = V::SetI(carry[1]);
  auto cb = V::SetI(carry[2]);
  uint8_t tmp[kL * 4];
  for (int32_t x = 0; x < n; x += kL) {
    const auto w = V::Load(ws + x);
    const auto sr = V::ScanI(V::WidenI16(D[0] + x));
    const auto sg = V::ScanI(V::WidenI16(D[1] + x));
    const auto sb = V::ScanI(V::WidenI16(D[2] + x));
    const auto qr = V::Trunc(V::Div(V::ToFloat(V::AddI(sr, cr)), w));
    const auto qg = V::Trunc(V::Div(V::ToFloat(V::AddI(sg, cg)), w));
    const auto qb = V::Trunc(V::Div(V::ToFloat(V::AddI(sb, cb)), w));
    cr = V::AddI(cr, V::LastLane(sr));
    cg = V::AddI(cg, V::LastLane(sg));
    cb = V::AddI(cb, V::LastLane(sb));
    uint8_t* const o = out + static_cast<ptrdiff_t>(x) * outPixel;
    if (x + kL <= n) {
      V::StoreRgb(qr, qg, qb, o, outPixel);
    } else {
      V::StoreRgb(qr, qg, qb, tmp, outPixel);
      std::memcpy(o, tmp, static_cast<size_t>(n - x) * outPixel);
    }
  }
}
