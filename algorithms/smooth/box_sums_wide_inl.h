// The vector steps of the 32-bit running sums (box_sums.cpp), written once
// over the level's traits V (vector_traits.h): four lanes (R, G, B, count)
// a position, V::kLanes / 4 positions a vector. Included once per level
// inside that level's target region and namespace, V named there; no
// include guard on purpose.

// The prefix row P of one input row of W pixels (see BoxSums::ConvertRow),
// pixels of kSize bytes:
// four pixels from one 16-byte load where it stays inside the row, each
// added as (R, G, B, 1); the others one by one.
template <int kSize>
void PrefixRowT(const uint8_t* src, int32_t W, int32_t R, uint32_t* P) {
  constexpr int32_t pixelSize = kSize;
  using S = simd::Sse2;
  auto* const p = reinterpret_cast<int32_t*>(P);
  const auto zero = S::ZeroI();
  for (int32_t k = 0; k <= R; ++k) S::StoreI(p + 4 * k, zero);
  int32_t* dst = p + 4 * (static_cast<size_t>(R) + 1);
  auto sum = zero;
  const int32_t step = pixelSize * 4;
  // Pixels x .. x+3 load bytes pixelSize*x .. pixelSize*x + 15 of the row.
  const int32_t quads = W * pixelSize - 16 >= 0 ? (W * pixelSize - 16) / step + 1 : 0;
  int32_t x = 0;
  for (int32_t q = 0; q < quads; ++q, x += 4, src += step, dst += 16) {
    typename S::I cells[4];
    V::template CountedPixels4<kSize>(src, cells);
    for (int j = 0; j < 4; ++j) {
      sum = S::AddI(sum, cells[j]);
      S::StoreI(dst + 4 * j, sum);
    }
  }
  for (; x < W; ++x, src += pixelSize, dst += 4) {
    // Four bytes where a fourth is there to read; the last pixel of a row
    // of three-byte pixels may end the buffer.
    uint32_t word = 0;
    if (x + 1 < W || pixelSize == 4) std::memcpy(&word, src, 4);
    else std::memcpy(&word, src, 3);
    sum = S::AddI(sum, V::CountedPixel(word));
    S::StoreI(dst, sum);
  }
  for (int32_t k = W + 1; k <= W + R + 1; ++k, dst += 4) S::StoreI(dst, sum);
}

inline void PrefixRow(const uint8_t* src, int32_t pixelSize, int32_t W, int32_t R, uint32_t* P) {
  if (pixelSize == 4) {
    PrefixRowT<4>(src, W, R, P);
  } else {
    PrefixRowT<3>(src, W, R, P);
  }
}

// G += A - S over n lanes (a multiple of 4); A or S null: that row left out.
inline void AddSubRows(uint32_t* G, const uint32_t* A, const uint32_t* S, size_t n) {
  auto* const g = reinterpret_cast<int32_t*>(G);
  const auto* const a = reinterpret_cast<const int32_t*>(A);
  const auto* const s = reinterpret_cast<const int32_t*>(S);
  const size_t whole = n - n % V::kLanes;
  size_t i = 0;
  if (a != nullptr && s != nullptr) {
    for (; i < whole; i += V::kLanes) {
      V::StoreI(g + i, V::SubI(V::AddI(V::LoadI(g + i), V::LoadI(a + i)), V::LoadI(s + i)));
    }
  } else if (a != nullptr) {
    for (; i < whole; i += V::kLanes) V::StoreI(g + i, V::AddI(V::LoadI(g + i), V::LoadI(a + i)));
  } else if (s != nullptr) {
    for (; i < whole; i += V::kLanes) V::StoreI(g + i, V::SubI(V::LoadI(g + i), V::LoadI(s + i)));
  }
  using L = simd::Sse2;
  for (; i < n; i += 4) {
    auto v = L::LoadI(g + i);
    if (a != nullptr) v = L::AddI(v, L::LoadI(a + i));
    if (s != nullptr) v = L::SubI(v, L::LoadI(s + i));
    L::StoreI(g + i, v);
  }
}

inline V::I LoadAt(const uint32_t* p, size_t at) { return V::LoadI(reinterpret_cast<const int32_t*>(p + at)); }

// Output pixels 0 .. n-1, n a multiple of V::kLanes / 4, from each group's
// two reads for pixel 0 (reads: the prefix after the span, then before it).
// Every lane is below 2^24: exact as a float. The channels are divided by
// the count, float by float, and cut toward zero as the plain form does; a
// mean is at most 255, and the count's lane becomes the 0 of a fourth byte.
inline void RowOut(const uint32_t* const* reads, int32_t groups, int32_t n, uint8_t* out, int32_t outPixel) {
  constexpr int32_t kPixels = V::kLanes / 4;
  alignas(64) int32_t rgbLanes[V::kLanes];
  for (int32_t j = 0; j < V::kLanes; ++j) rgbLanes[j] = j % 4 == 3 ? 0 : -1;
  const auto rgb = V::LoadI(rgbLanes);
  for (int32_t x = 0; x < n; x += kPixels, out += kPixels * outPixel) {
    const size_t at = 4 * static_cast<size_t>(x);
    auto acc = V::SubI(LoadAt(reads[0], at), LoadAt(reads[1], at));
    for (int32_t g = 1; g < groups; ++g) {
      acc = V::AddI(acc, V::SubI(LoadAt(reads[2 * g], at), LoadAt(reads[2 * g + 1], at)));
    }
    const auto num = V::ToFloat(acc);
    const auto q = V::AndI(V::Trunc(V::Div(num, V::FourthOfFour(num))), rgb);
    if (outPixel == 4) {
      V::StoreBytes(q, out);
      continue;
    }
    uint8_t words[V::kLanes];
    V::StoreBytes(q, words);
    // A three-byte pixel is written with a fourth byte where the next
    // pixel then overwrites it; the last one writes three.
    if (x + kPixels < n) {
      for (int32_t j = 0; j < kPixels; ++j) std::memcpy(out + 3 * j, words + 4 * j, 4);
      continue;
    }
    for (int32_t j = 0; j + 1 < kPixels; ++j) std::memcpy(out + 3 * j, words + 4 * j, 4);
    std::memcpy(out + 3 * (kPixels - 1), words + 4 * (kPixels - 1), 3);
  }
}
