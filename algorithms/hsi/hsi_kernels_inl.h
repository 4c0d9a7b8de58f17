// The vector kernel of the HSI conversion, written once over the level's
// traits V (vector_traits.h). Included once per level by hsi_simd.cpp, inside
// that level's target region and namespace; no include guard on purpose.
//
// Every lane does the plain float and double operations of HsiOfRGB for
// saturation and intensity; the hue comes from the polynomial arc tangent,
// and a lane whose scaled angle lies within the margin of a hue boundary is
// redone with the plain arithmetic (hsi_simd.cpp gives the error budget).

// The polynomial in powers of z two at a time (Estrin's scheme): a shorter
// chain of dependent steps than one power at a time, for the same error.
template <class V>
inline typename V::F Poly(typename V::F z) {
  const auto z2 = V::Mul(z, z);
  const auto z4 = V::Mul(z2, z2);
  const auto e0 = V::Add(V::Set(kAtan[6]), V::Mul(V::Set(kAtan[5]), z));
  const auto e1 = V::Add(V::Set(kAtan[4]), V::Mul(V::Set(kAtan[3]), z));
  const auto e2 = V::Add(V::Set(kAtan[2]), V::Mul(V::Set(kAtan[1]), z));
  const auto e3 = V::Add(e2, V::Mul(V::Set(kAtan[0]), z2));
  return V::Add(V::Add(e0, V::Mul(z2, e1)), V::Mul(z4, e3));
}

// V::kLanes colour classes (a = 2R - G - B, d = G - B): hue and saturation
// as integer lanes.
template <class V>
inline void HueSaturation(typename V::I a, typename V::I d, typename V::I* hue, typename V::I* sat) {
  const auto alpha = V::Mul(V::ToFloat(a), V::Set(0.5f));
  const auto beta = V::ScaledInDouble(BetaScale(), d);
  *sat = V::Trunc(V::Sqrt(V::Add(V::Mul(alpha, alpha), V::Mul(beta, beta))));

  const auto sign = V::Set(-0.0f);
  const auto ax = V::AndNot(sign, alpha);
  const auto ay = V::AndNot(sign, beta);
  const auto r = V::Div(V::Min(ax, ay), V::Max(ax, ay));
  auto p = V::Mul(Poly<V>(V::Mul(r, r)), r);
  p = V::IfThenElse(V::Gt(ay, ax), V::Sub(V::Set(kHalfPi), p), p);
  p = V::IfThenElse(V::Lt(alpha, V::Zero()), V::Sub(V::Set(kPi), p), p);
  p = V::Xor(p, V::And(beta, sign));

  const auto q = V::Mul(p, V::Set(kAngleToHue));
  const auto t0 = V::Trunc(q);
  const auto f = V::AndNot(sign, V::Sub(q, V::ToFloat(t0)));
  const auto safe = V::And(V::Gt(f, V::Set(kMargin)), V::Lt(f, V::Set(1.0f - kMargin)));
  auto t = V::AddI(t0, V::AndI(V::GtI(V::ZeroI(), t0), V::SetI(255)));
  // G = B with 2R - G - B >= 0 (grey included) has the angle +0: hue 0.
  const auto zeroHue = V::AndNotI(V::GtI(V::ZeroI(), a), V::EqI(d, V::ZeroI()));
  t = V::AndNotI(zeroHue, t);
  const int need = V::Bits(V::AndNot(V::AsF(zeroHue), V::Xor(safe, V::AsF(V::SetI(-1)))));
  if (need != 0) {
    // The lanes too near a hue boundary, redone with the plain arithmetic.
    int32_t ta[V::kLanes], td[V::kLanes], th[V::kLanes];
    V::StoreI(ta, a);
    V::StoreI(td, d);
    V::StoreI(th, t);
    for (int j = 0; j < V::kLanes; ++j) {
      if (need & (1 << j)) th[j] = HsiHueExact(ta[j], td[j]);
    }
    t = V::LoadI(th);
  }
  *hue = t;
}

// V::kLanes pixels: hue, saturation and intensity as integer lanes.
template <class V>
inline void Convert(typename V::I R, typename V::I G, typename V::I B, typename V::I* hue, typename V::I* sat,
                    typename V::I* inten) {
  const auto a = V::SubI(V::SubI(V::AddI(R, R), G), B);
  const auto d = V::SubI(G, B);
  const auto s = V::AddI(V::AddI(R, G), B);
  *inten = V::Trunc(V::Mul(V::ToFloat(s), V::Set(kThird)));
  HueSaturation<V>(a, d, hue, sat);
}

// n pixels, n a multiple of V::kLanes.
template <class V>
void ConvertGroups(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n) {
  for (int32_t i = 0; i + V::kLanes <= n; i += V::kLanes) {
    typename V::I R, G, B, hue, sat, inten;
    V::LoadRgb(in + static_cast<ptrdiff_t>(i) * inPixel, inPixel, &R, &G, &B);
    Convert<V>(R, G, B, &hue, &sat, &inten);
    V::StoreRgb(hue, sat, inten, out + static_cast<ptrdiff_t>(i) * outPixel, outPixel);
  }
}

// The pair table (HsiPairTable): for every a from -510 to 510, the d of its
// parity from -255 to 255 in rising order, hue in the low byte of the entry,
// saturation in the high one. The last group of a row computes a lane or two
// past d = 255 that are not stored.
template <class V>
void BuildPairs(uint16_t* entries) {
  int32_t steps[V::kLanes];
  for (int j = 0; j < V::kLanes; ++j) steps[j] = 2 * j;
  const auto step = V::LoadI(steps);
  uint16_t* e = entries;
  for (int32_t a = -510; a <= 510; ++a) {
    const int32_t dFirst = (a & 1) != 0 ? -255 : -254;
    const int32_t count = (a & 1) != 0 ? 256 : 255;
    const auto av = V::SetI(a);
    for (int32_t j = 0; j < count; j += V::kLanes) {
      typename V::I hue, sat;
      HueSaturation<V>(av, V::AddI(V::SetI(dFirst + 2 * j), step), &hue, &sat);
      int32_t h[V::kLanes], s[V::kLanes];
      V::StoreI(h, hue);
      V::StoreI(s, sat);
      const int32_t m = count - j < V::kLanes ? count - j : V::kLanes;
      for (int32_t k = 0; k < m; ++k) *e++ = static_cast<uint16_t>(h[k] | s[k] << 8);
    }
  }
}

// n pixels looked up in the pair table (HsiPairTable), n a multiple of
// V::kLanes. Each pixel is a 32-bit lane of words (R, G) and one of (B, 0):
// the entry's index 511 R - 255 G - 256 B + 130432 is one multiply-add of
// the first and a shift of the second, and R + G + B the same with ones.
// The lanes [hue, saturation, intensity, 0] are the output pixels.
template <class V>
void ConvertPairs(const uint16_t* entries, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                  int32_t n) {
  const auto indexRG = V::SetI(511 | -255 * 65536);  // the words 511 and -255
  const auto ones = V::Set16(1);
  const auto offset = V::SetI(130432);
  // trunc(s / 3) = (s * 21846) >> 16 for every s in 0 .. 765 (the tests
  // check each sum against the plain form).
  const auto third = V::SetI(21846);
  for (int32_t i = 0; i + V::kLanes <= n; i += V::kLanes) {
    typename V::I rg, b;
    V::LoadPixelWords(in + static_cast<ptrdiff_t>(i) * inPixel, inPixel, &rg, &b);
    const auto index = V::AddI(V::SubI(V::MulAddPairs16(rg, indexRG), V::ShlI(b, 8)), offset);
    const auto sum = V::AddI(V::MulAddPairs16(rg, ones), b);
    const auto inten = V::ShrI(V::MulAddPairs16(sum, third), 16);
    const auto v = V::OrI(V::GatherU16(entries, index), V::ShlI(inten, 16));
    V::StorePacked(v, out + static_cast<ptrdiff_t>(i) * outPixel, outPixel);
  }
}
