#include "algorithms/smooth/filter_fast.h"
#include "algorithms/smooth/working_arrays.h"

#include <new>

namespace vantrel {

using smooth_detail::NewArray;

bool FilterRows::Init(SimdLevel level, const FilterParams& p, const float* table, const PixelView& view, int32_t W,
                      int32_t H) {
  const uint8_t* const in = view.data;
  const int32_t inPixel = view.pixelSize;
  const ptrdiff_t inRowBytes = view.rowBytes;
#if defined(__i386__) || defined(__x86_64__)
  if (level == SimdLevel::kScalar || table == nullptr || in == nullptr || W <= 0 || H <= 0) return false;
  if (inPixel < 3 || inPixel > 4) return false;
  m_rowKernel = level >= SimdLevel::kAvx512 ? &filter_detail::RowAvx512
                : level >= SimdLevel::kAvx2  ? &filter_detail::RowAvx2
                                             : &filter_detail::RowSse2;
  m_convertKernel = level >= SimdLevel::kAvx512 ? &filter_detail::ConvertRowAvx512
                    : level >= SimdLevel::kAvx2  ? &filter_detail::ConvertRowAvx2
                                                 : &filter_detail::ConvertRowSse2;
  m_W = W;
  m_H = H;
  m_R = p.R;
  m_in = in;
  m_inPixel = inPixel;
  m_inRowBytes = inRowBytes;
  m_unit = p.mode == kFilterBox || p.mode == kFilterCircular;

  // Sizes first, in 64 bits, against the limit: the table exists, so the
  // window side is at most 1024.
  const int64_t side = 2 * int64_t{m_R} + 1;
  int64_t taps = 0;
  for (int64_t i = 0; i < side * side; ++i) taps += FilterKept(table[i]) ? 1 : 0;
  const int64_t nRing = side < H ? side : H;
  const int64_t padLeft = (int64_t{m_R} + 7) / 8 * 8;
  const int64_t stride = (padLeft + W + m_R + filter_detail::kMaxGroup + 7) / 8 * 8;
  const int64_t floats = nRing * 3 * stride + (int64_t{W} + filter_detail::kMaxGroup);
  const int64_t need = floats * 4 + taps * 12 + side * 8;
  if (need > static_cast<int64_t>(kMaxWorkingBytes)) return false;

  m_bytes = 0;
  m_tapDx = NewArray<int32_t>(static_cast<size_t>(taps), &m_bytes);
  m_tapW = NewArray<float>(static_cast<size_t>(taps), &m_bytes);
  m_rowFirst = NewArray<int32_t>(static_cast<size_t>(side + 1), &m_bytes);
  m_ring = NewArray<float>(static_cast<size_t>(nRing * 3 * stride), &m_bytes);
  m_weightSum = NewArray<float>(static_cast<size_t>(W + filter_detail::kMaxGroup), &m_bytes);
  m_tapFloat = NewArray<int32_t>(static_cast<size_t>(taps), &m_bytes);
  if (!m_tapDx || !m_tapW || !m_rowFirst || !m_ring || !m_weightSum || !m_tapFloat) {
    return false;
  }
  m_nRing = static_cast<int32_t>(nRing);
  m_padLeft = static_cast<ptrdiff_t>(padLeft);
  m_stride = static_cast<ptrdiff_t>(stride);
  m_nextRow = 0;
  m_sumLo = 1;
  m_sumHi = 0;

  // The kept offsets in window order: rows from the top, columns from the left.
  int32_t t = 0;
  for (int32_t r = 0; r < side; ++r) {
    m_rowFirst[r] = t;
    for (int32_t c = 0; c < side; ++c) {
      const float w = table[static_cast<size_t>(r) * static_cast<size_t>(side) + static_cast<size_t>(c)];
      if (!FilterKept(w)) continue;
      m_tapDx[t] = c - m_R;
      m_tapW[t] = w;
      ++t;
    }
  }
  m_rowFirst[side] = t;
  for (int32_t x = W; x < W + filter_detail::kMaxGroup; ++x) m_weightSum[x] = 1.0f;
  return true;
#else
  (void)level;
  (void)p;
  (void)table;
  (void)in;
  (void)inPixel;
  (void)inRowBytes;
  (void)W;
  (void)H;
  return false;
#endif
}

void FilterRows::ConvertRow(int32_t ky) {
#if defined(__i386__) || defined(__x86_64__)
  float* red = m_ring.get() + static_cast<ptrdiff_t>(ky % m_nRing) * 3 * m_stride + m_padLeft;
  const uint8_t* src = m_in + ky * m_inRowBytes;
  m_convertKernel(src, m_inPixel, m_W, red, m_stride);
#else
  (void)ky;
#endif
}

void FilterRows::WeightSums(int32_t dyLo, int32_t dyHi) {
  // The plain form adds the weights of the kept pixels inside the map, in
  // window order. Every column whose window is whole across shares one sum.
  const int32_t R = m_R;
  float interior = 0.0f;
  for (int32_t dy = dyLo; dy <= dyHi; ++dy) {
    for (int32_t t = m_rowFirst[dy + R]; t < m_rowFirst[dy + R + 1]; ++t) interior += m_tapW[t];
  }
  for (int32_t x = 0; x < m_W; ++x) {
    if (x >= R && int64_t{x} + R <= int64_t{m_W} - 1) {
      m_weightSum[x] = interior;
      continue;
    }
    float s = 0.0f;
    for (int32_t dy = dyLo; dy <= dyHi; ++dy) {
      for (int32_t t = m_rowFirst[dy + R]; t < m_rowFirst[dy + R + 1]; ++t) {
        const int64_t kx = int64_t{x} + m_tapDx[t];
        if (kx >= 0 && kx < m_W) s += m_tapW[t];
      }
    }
    m_weightSum[x] = s;
  }
  m_sumLo = dyLo;
  m_sumHi = dyHi;
}

void FilterRows::PrepareRow(int32_t y) {
  const int32_t R = m_R;
  const int32_t dyLo = y < R ? -y : -R;
  const int32_t dyHi = int64_t{m_H} - 1 - y < R ? m_H - 1 - y : R;
  while (m_nextRow <= y + dyHi) ConvertRow(m_nextRow++);
  if (dyLo != m_sumLo || dyHi != m_sumHi) WeightSums(dyLo, dyHi);
  // The taps of the rows inside the map are one run of the tap list.
  const int32_t first = m_rowFirst[dyLo + R], end = m_rowFirst[dyHi + R + 1];
  for (int32_t dy = dyLo; dy <= dyHi; ++dy) {
    const ptrdiff_t row = static_cast<ptrdiff_t>((y + dy) % m_nRing) * 3 * m_stride + m_padLeft;
    for (int32_t t = m_rowFirst[dy + R]; t < m_rowFirst[dy + R + 1]; ++t) {
      m_tapFloat[t - first] = static_cast<int32_t>(row + m_tapDx[t]);
    }
  }
  m_row.ring = m_ring.get();
  m_row.tapFloat = m_tapFloat.get();
  m_row.tapW = m_tapW.get() + first;
  m_row.nTaps = end - first;
  m_row.planeStride = m_stride;
  m_row.weightSum = m_weightSum.get();
  m_row.unitWeights = m_unit;
}

void FilterRows::Row(int32_t y, int32_t n, uint8_t* out, int32_t outPixel) {
  PrepareRow(y);
  if (n <= 0) return;
  FilterRowArgs a = m_row;
  a.n = n;
  a.out = out;
  a.outPixel = outPixel;
  m_rowKernel(a);
}

}  // namespace vantrel
