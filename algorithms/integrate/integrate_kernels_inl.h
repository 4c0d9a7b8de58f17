// The vector kernels of IntegrateCentroidsRGB's fast rows, written once over
// the level's traits V (vector_traits.h). Included once per level by
// integrate_kernels.cpp, inside that level's target region and namespace, V
// named there; no include guard on purpose.

// The leading mask pixels of the n whose index is below K or the no-data
// value, V::kShorts at a time, the last ones one by one.
inline int32_t TakenRun(const uint8_t* mask, int32_t n, uint32_t K) {
  const auto k = V::Set16(static_cast<int16_t>(K));
  const auto nodata = V::Set16(-1);
  int32_t i = 0;
  for (; i + V::kShorts <= n; i += V::kShorts) {
    const auto v = V::Load16(mask + 2 * static_cast<size_t>(i));
    const auto taken = V::OrI(V::LtU16(v, k), V::Eq16(v, nodata));
    if (!V::AllTrue16(taken)) return i + V::FirstFalse16(taken);
  }
  return i + TakenRunPlain(mask + 2 * static_cast<size_t>(i), n - i, K);
}

// n pixels painted, V::kLanes at a time: each pixel's cell, min(index, K),
// gathered and written as outSize bytes; the last ones one by one
// (PaintCellsSse2).
inline void PaintCells(const uint8_t* cells, uint32_t K, const uint8_t* mask, uint8_t* out, int32_t outSize,
                       int32_t n) {
  const auto top = V::SetI(static_cast<int32_t>(K));
  const int32_t* const table = reinterpret_cast<const int32_t*>(cells);
  int32_t i = 0;
  for (; i + V::kLanes <= n; i += V::kLanes) {
    const auto idx = V::MinI(V::WidenU16(mask + 2 * static_cast<size_t>(i)), top);
    V::StorePacked(V::GatherI(table, idx), out + static_cast<size_t>(outSize) * i, outSize);
  }
  PaintCellsSse2(cells, K, mask + 2 * static_cast<size_t>(i), out + static_cast<size_t>(outSize) * i, outSize,
                 n - i);
}

// One pixel's R, G, B and count added to its cell of four counters.
inline void AddToCell(uint8_t* cell, uint32_t rgbx) {
  using S = simd::Sse2;
  int32_t* const c = reinterpret_cast<int32_t*>(cell);
  S::StoreI(c, S::AddI(S::LoadI(c), V::CountedPixel(rgbx)));
}

// kMaxBanks pixels at a time (or V::kLanes, if more): their cells' byte
// offsets from the first bank (cell min(index, K) of bank i & bankMask)
// formed in vectors, so that each
// pixel's addition is the load of its bytes, the count put in, and the
// cell's load, add and store. Written so, the 32-bit build keeps K and the
// banks' addresses out of the loop (it reloaded both for every pixel).
template <int kIn>
void AddRunT(const Banks& b, const uint8_t* p, const uint8_t* m, int32_t n) {
  constexpr int32_t kStep = V::kLanes > kMaxBanks ? V::kLanes : kMaxBanks;
  static_assert(kStep % V::kLanes == 0 && kStep % kMaxBanks == 0, "whole vectors and banks a step");
  constexpr int32_t kVectors = kStep / V::kLanes;
  uint8_t* const acc = reinterpret_cast<uint8_t*>(b.acc);
  const auto top = V::SetI(static_cast<int32_t>(b.K));
  typename V::I bankBytes[kVectors];
  {
    alignas(64) int32_t bytes[kStep];
    for (int32_t j = 0; j < kStep; ++j) {
      bytes[j] = static_cast<int32_t>((static_cast<unsigned>(j) & b.bankMask) * sizeof(uint32_t) * b.stride);
    }
    for (int32_t h = 0; h < kVectors; ++h) bankBytes[h] = V::LoadI(bytes + h * V::kLanes);
  }
  int32_t i = 0;
  // A three-byte pixel is read as four bytes: all but the run's last.
  for (; i + kStep < n; i += kStep, p += kStep * kIn, m += 2 * kStep) {
    alignas(64) int32_t offs[kStep];
    for (int32_t h = 0; h < kVectors; ++h) {
      const auto idx = V::MinI(V::WidenU16(m + 2 * h * V::kLanes), top);
      V::StoreI(offs + h * V::kLanes, V::AddI(V::ShlI(idx, 4), bankBytes[h]));
    }
    for (int32_t j = 0; j < kStep; ++j) AddToCell(acc + offs[j], Load32(p + kIn * j));
  }
  for (; i < n; ++i, p += kIn, m += 2) {
    const uint32_t idx = MaskIndexAt(m);
    uint32_t* const bank = b.acc + (static_cast<unsigned>(i) & b.bankMask) * b.stride;
    AddToCell(reinterpret_cast<uint8_t*>(bank + 4 * static_cast<size_t>(idx < b.K ? idx : b.K)),
              PixelBytes<kIn>(p, i == n - 1));
  }
}

inline void AddRun(const Banks& b, const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t n) {
  if (inSize == 4) {
    AddRunT<4>(b, in, mask, n);
  } else {
    AddRunT<3>(b, in, mask, n);
  }
}
