#include "algorithms/smooth/filter_fast.h"
#include "algorithms/smooth/working_arrays.h"

#include <cstdint>
#include <new>

namespace vantrel {

using smooth_detail::NewArray;

namespace {
// p moved on to the next 64-byte boundary (the array has 16 floats more).
float* Aligned64(float* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return p + ((64 - a % 64) % 64) / sizeof(float);
}
}  // namespace

bool FilterRows::Init(SimdLevel level, const FilterParams& p, const float* table, const PixelView& view, int32_t W,
                      int32_t H) {
  const uint8_t* const in = view.data;
  const int32_t inPixel = view.pixelSize;
  const ptrdiff_t inRowBytes = view.rowBytes;
#if defined(__i386__) || defined(__x86_64__)
  if (level == SimdLevel::kScalar || table == nullptr || in == nullptr || W <= 0 || H <= 0) return false;
  if (inPixel < 3 || inPixel > 4) return false;
#if defined(__x86_64__)
  m_bands = false;
  m_rowKernel = level >= SimdLevel::kAvx512 ? &filter_detail::RowAvx512
                : level >= SimdLevel::kAvx2  ? &filter_detail::RowAvx2
                                             : &filter_detail::RowSse2;
#else
  // 32-bit x86 at AVX-512 goes by bands (RowBandsAvx512).
  m_bands = level >= SimdLevel::kAvx512;
  m_rowKernel = level >= SimdLevel::kAvx2 ? &filter_detail::RowAvx2 : &filter_detail::RowSse2;
#endif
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
  int64_t padLeft = (int64_t{m_R} + 7) / 8 * 8;
  int64_t stride = (padLeft + W + m_R + filter_detail::kMaxGroup + 7) / 8 * 8;
  int64_t floats = nRing * 3 * stride + (int64_t{W} + filter_detail::kMaxGroup);
  int64_t band = 0, bandVectors = 0, planeStride = 0, planeLeft = 0, bandWork = 0, bandRuns = 0;
#if !defined(__x86_64__)
  if (m_bands) {
    // P: a multiple of 16 (the output is turned back 16 vectors at a
    // time), and of the kernel's step. A channel row holds u = -R .. up to
    // the last step's reach, in whole blocks of 16 vectors.
    static_assert(16 % filter_detail::kBandStep == 0, "the band kernel's steps do not fill P");
    band = (int64_t{W} + 15) / 16;
    band = band < 16 ? 16 : (band + 15) / 16 * 16;
    bandVectors = (band + 2 * int64_t{m_R} + 15) / 16 * 16;
    padLeft = int64_t{m_R} * 16;
    stride = bandVectors * 16;
    // The planes: u = -R .. 15 P - R + bandVectors - 1 of each, 0 outside
    // the map's columns.
    planeLeft = (int64_t{m_R} + 15) / 16 * 16;
    planeStride = (planeLeft + 15 * band + bandVectors + 15) / 16 * 16;
    bandWork = band * 16 + 3 * (band + 16) * 16 + 16;
    bandRuns = taps * 8;
    floats = nRing * 3 * stride + 16 + 3 * planeStride + bandWork + (int64_t{W} + filter_detail::kMaxGroup);
  }
#endif
  const int64_t need = floats * 4 + bandRuns + taps * 12 + side * 8;
  if (need > static_cast<int64_t>(kMaxWorkingBytes)) return false;

  m_bytes = 0;
  m_tapDx = NewArray<int32_t>(static_cast<size_t>(taps), &m_bytes);
  m_tapW = NewArray<float>(static_cast<size_t>(taps), &m_bytes);
  m_rowFirst = NewArray<int32_t>(static_cast<size_t>(side + 1), &m_bytes);
  m_ring = NewArray<float>(static_cast<size_t>(nRing * 3 * stride + (m_bands ? 16 : 0)), &m_bytes);
  m_weightSum = NewArray<float>(static_cast<size_t>(W + filter_detail::kMaxGroup), &m_bytes);
  m_tapFloat = NewArray<int32_t>(static_cast<size_t>(taps), &m_bytes);
  if (!m_tapDx || !m_tapW || !m_rowFirst || !m_ring || !m_weightSum || !m_tapFloat) {
    return false;
  }
  m_ringBase = m_ring.get();
  if (m_bands) {
    // Every vector of the ring on a 64-byte line of its own.
    m_planes = NewArray<float>(static_cast<size_t>(3 * planeStride), &m_bytes);
    m_bandWork = NewArray<float>(static_cast<size_t>(bandWork), &m_bytes);
    m_runFloat = NewArray<int32_t>(static_cast<size_t>(taps), &m_bytes);
    m_runTaps = NewArray<int32_t>(static_cast<size_t>(taps), &m_bytes);
    if (!m_planes || !m_bandWork || !m_runFloat || !m_runTaps) return false;
    m_ringBase = Aligned64(m_ring.get());
    m_planeBase = m_planes.get() + planeLeft;
    m_planeStride = static_cast<ptrdiff_t>(planeStride);
    m_bandWeightSum = Aligned64(m_bandWork.get());
    m_bandSums = m_bandWeightSum + band * 16;
    m_band = static_cast<int32_t>(band);
    m_bandVectors = static_cast<int32_t>(bandVectors);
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
#if !defined(__x86_64__) && defined(__i386__)
  if (m_bands) {
    // Into the planes, then from there into the ring's bands: vector
    // u + R of a channel row holds pixel l P + u in lane l.
    m_convertKernel(m_in + ky * m_inRowBytes, m_inPixel, m_W, m_planeBase, m_planeStride);
    float* const row = m_ringBase + static_cast<ptrdiff_t>(ky % m_nRing) * 3 * m_stride;
    for (int c = 0; c < 3; ++c) {
      filter_detail::TransposeBlocksAvx512(m_planeBase + c * m_planeStride - m_R, m_band, m_bandVectors / 16,
                                           row + c * m_stride);
    }
    return;
  }
#endif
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
  if (m_bands) {
    // In the lanes of the bands; lanes past the map divide by 1.
    for (int32_t u = 0; u < m_band; ++u) {
      for (int32_t l = 0; l < 16; ++l) {
        const int64_t x = int64_t{l} * m_band + u;
        m_bandWeightSum[u * 16 + l] = x < m_W ? m_weightSum[x] : 1.0f;
      }
    }
  }
}

void FilterRows::PrepareRow(int32_t y) {
  const int32_t R = m_R;
  const int32_t dyLo = y < R ? -y : -R;
  const int32_t dyHi = int64_t{m_H} - 1 - y < R ? m_H - 1 - y : R;
  while (m_nextRow <= y + dyHi) ConvertRow(m_nextRow++);
  if (dyLo != m_sumLo || dyHi != m_sumHi) WeightSums(dyLo, dyHi);
  // The taps of the rows inside the map are one run of the tap list.
  const int32_t first = m_rowFirst[dyLo + R], end = m_rowFirst[dyHi + R + 1];
  // A column is one float on, or in the bands one vector.
  const int32_t column = m_bands ? 16 : 1;
  for (int32_t dy = dyLo; dy <= dyHi; ++dy) {
    const ptrdiff_t row = static_cast<ptrdiff_t>((y + dy) % m_nRing) * 3 * m_stride + m_padLeft;
    for (int32_t t = m_rowFirst[dy + R]; t < m_rowFirst[dy + R + 1]; ++t) {
      m_tapFloat[t - first] = static_cast<int32_t>(row + m_tapDx[t] * column);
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

void FilterRows::BandRow(int32_t y, int32_t n, uint8_t* out, int32_t outPixel) {
  PrepareRow(y);
  if (n <= 0) return;
#if !defined(__x86_64__) && defined(__i386__)
  // The runs of taps one column apart.
  int32_t runs = 0;
  for (int32_t t = 0; t < m_row.nTaps; ++t) {
    if (t > 0 && m_row.tapFloat[t] == m_row.tapFloat[t - 1] + 16) {
      ++m_runTaps[runs - 1];
      continue;
    }
    m_runFloat[runs] = m_row.tapFloat[t];
    m_runTaps[runs] = 1;
    ++runs;
  }
  FilterBandArgs a;
  a.ring = m_ringBase;
  a.runFloat = m_runFloat.get();
  a.runTaps = m_runTaps.get();
  a.nRuns = runs;
  a.tapW = m_row.tapW;
  a.channelStride = m_stride;
  a.band = m_band;
  a.weightSum = m_bandWeightSum;
  a.sums = m_bandSums;
  a.n = n;
  a.out = out;
  a.outPixel = outPixel;
  filter_detail::RowBandsAvx512(a);
#else
  (void)out;
  (void)outPixel;
#endif
}

void FilterRows::Row(int32_t y, int32_t n, uint8_t* out, int32_t outPixel) {
  if (m_bands) {
    BandRow(y, n, out, outPixel);
    return;
  }
  PrepareRow(y);
  if (n <= 0) return;
  FilterRowArgs a = m_row;
  a.n = n;
  a.out = out;
  a.outPixel = outPixel;
  m_rowKernel(a);
}

}  // namespace vantrel
