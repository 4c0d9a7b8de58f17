// The fast form of the smoothing, for an input read in place: the same sums
// in the same order as FilterWindow, for many output pixels at once.
//
// - The input rows are converted to float once, into a ring of the 2R + 1
//   rows a window spans, one plane per channel, with R zero columns on
//   either side.
// - The kept offsets of the window are listed once, row by row in window
//   order, with their weights from the call's table.
// - One output row is computed lane-parallel: each lane is one output
//   pixel and adds its taps in window order, rounding each sum to float
//   after each addition as the plain form does. A tap that falls outside the
//   map reads a zero column and adds +0 to the channel sums, which leaves
//   them as they were; the weight sum of each column is formed apart from
//   the taps inside the map (interior columns share one).
// - The rows outside the map are left out of the window, as the plain form
//   does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "algorithms/cpu_dispatch.h"
#include "binding/pixel_view.h"
#include "algorithms/smooth/filter_window.h"

namespace vantrel {

// What one vector kernel call computes: output pixels 0 .. n-1 of one row.
struct FilterRowArgs {
  const float* ring;        // the float rows
  const int32_t* tapFloat;  // per tap, in window order: where its red value for output column 0 lies in ring
  const float* tapW;        // per tap: its weight
  int32_t nTaps;
  ptrdiff_t planeStride;    // green lies planeStride floats after red, blue twice that
  const float* weightSum;   // per output column (padded past n)
  int32_t n;
  uint8_t* out;  // pixel 0 of the output row
  int32_t outPixel;
  bool unitWeights;  // every weight is 1: the channel values are added as they are
};

namespace filter_detail {
// Output columns past n may be computed but are not stored; reads reach at
// most kMaxGroup - 1 + R columns past the last one.
constexpr int32_t kMaxGroup = 64;
void RowSse2(const FilterRowArgs& a);
void RowAvx2(const FilterRowArgs& a);
void RowAvx512(const FilterRowArgs& a);
// Input row to float planes (three planes of planeStride floats).
void ConvertRowSse2(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride);
void ConvertRowAvx2(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride);
void ConvertRowAvx512(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride);
}  // namespace filter_detail

class FilterRows {
 public:
  FilterRows() = default;
  FilterRows(const FilterRows&) = delete;
  FilterRows& operator=(const FilterRows&) = delete;

  // Working memory beyond which the plain form is used instead.
  static constexpr size_t kMaxWorkingBytes = size_t{64} << 20;

  // Prepares the smoothing of a W x H input read in place (R, G, B first in
  // each pixel). table is the call's weight table. False when the level has no vector form or the
  // working memory would exceed kMaxWorkingBytes or cannot be had; the
  // caller then takes the plain form.
  bool Init(SimdLevel level, const FilterParams& p, const float* table, const PixelView& in, int32_t W, int32_t H);

  // Output row y, pixels 0 .. n-1 (n <= W), into out: outPixel bytes per
  // pixel (3 or 4), R, G, B, then zeros. Rows are asked for from the top,
  // each once.
  void Row(int32_t y, int32_t n, uint8_t* out, int32_t outPixel);

  // Bytes of working memory held.
  size_t WorkingBytes() const { return m_bytes; }

 private:
  void ConvertRow(int32_t ky);
  void WeightSums(int32_t dyLo, int32_t dyHi);
  // The ring, the weight sums and the taps for output row y.
  void PrepareRow(int32_t y);

  // The level's kernels, chosen once in Init.
  void (*m_rowKernel)(const FilterRowArgs& a) = nullptr;
  void (*m_convertKernel)(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride) = nullptr;
  int32_t m_W = 0, m_H = 0, m_R = 0;
  const uint8_t* m_in = nullptr;
  int32_t m_inPixel = 0;
  ptrdiff_t m_inRowBytes = 0;
  bool m_unit = false;

  // Taps of all window rows, dy = -R .. R, in window order.
  std::unique_ptr<int32_t[]> m_tapDx;
  std::unique_ptr<float[]> m_tapW;
  std::unique_ptr<int32_t[]> m_rowFirst;  // per dy + R: first tap; one more entry at the end

  // The ring of float rows.
  std::unique_ptr<float[]> m_ring;
  int32_t m_nRing = 0;
  ptrdiff_t m_padLeft = 0;
  ptrdiff_t m_stride = 0;  // floats per plane
  int32_t m_nextRow = 0;   // next input row to convert

  // Weight sums per output column for the rows dyLo .. dyHi.
  std::unique_ptr<float[]> m_weightSum;
  int32_t m_sumLo = 1, m_sumHi = 0;  // the row cut they were formed for (none yet)

  // Per tap of the current output row: where it reads in the ring.
  std::unique_ptr<int32_t[]> m_tapFloat;
  FilterRowArgs m_row = {};

  size_t m_bytes = 0;
};

}  // namespace vantrel
