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

// The rows of 32-bit x86 at the AVX-512 level, in bands: a row of W
// pixels is cut into 16 bands of P pixels (P a multiple of 16, 16 P >= W),
// and lane l of a vector holds pixel l P + u. Each input row lies in the
// ring as such vectors, u = -R .. P + R and more (columns outside the map
// are 0), one vector after the other: the tap (dx, dy) of the output
// vector at u then is the vector dx places on in input row y + dy, always
// one whole aligned 64-byte line. The output row, worked in the same
// lanes, is turned back into pixels at the end.
struct FilterBandArgs {
  const float* ring;        // aligned to 64 bytes
  // The taps in window order, in runs of neighbouring columns of a window
  // row: per run, where its first tap's vector for output u = 0 lies in
  // ring, and its taps (at least one).
  const int32_t* runFloat;
  const int32_t* runTaps;
  int32_t nRuns;
  const float* tapW;        // per tap: its weight
  ptrdiff_t channelStride;  // floats from a row's red vectors to its green, and to its blue
  int32_t band;             // P
  const float* weightSum;   // per output u < P: the 16 lanes' weight sums
  float* sums;              // scratch: 3 P + 16 vectors, aligned to 64 bytes
  int32_t n;                // output pixels 0 .. n-1 are stored
  uint8_t* out;             // pixel 0 of the output row
  int32_t outPixel;
};

namespace filter_detail {
// Output columns past n may be computed but are not stored; reads reach at
// most kMaxGroup - 1 + R columns past the last one.
constexpr int32_t kMaxGroup = 64;
void RowSse2(const FilterRowArgs& a);
void RowAvx2(const FilterRowArgs& a);
#if defined(__x86_64__)
void RowAvx512(const FilterRowArgs& a);
#else
// The band kernels (32-bit x86 only): the row from the bands, and blocks
// of 16 vectors out of 16 places of a float plane: lane l of vector i is
// src[l * srcStride + i].
constexpr int32_t kBandStep = 4;  // output vectors a step of the band kernel
void RowBandsAvx512(const FilterBandArgs& a);
// blocks such blocks, the next one 16 places on in src and 256 floats on
// in dst.
void TransposeBlocksAvx512(const float* src, ptrdiff_t srcStride, int32_t blocks, float* dst);
#endif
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
  size_t WorkingBytes() const { return bytes_; }

 private:
  void ConvertRow(int32_t ky);
  void WeightSums(int32_t dyLo, int32_t dyHi);
  // The ring, the weight sums and the taps for output row y.
  void PrepareRow(int32_t y);

  // Output row y through the band kernel.
  void BandRow(int32_t y, int32_t n, uint8_t* out, int32_t outPixel);

  // The level's kernels, chosen once in Init.
  void (*rowKernel_)(const FilterRowArgs& a) = nullptr;
  void (*convertKernel_)(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride) = nullptr;
  int32_t W_ = 0, H_ = 0, R_ = 0;
  const uint8_t* in_ = nullptr;
  int32_t inPixel_ = 0;
  ptrdiff_t inRowBytes_ = 0;
  bool unit_ = false;

  // Taps of all window rows, dy = -R .. R, in window order.
  std::unique_ptr<int32_t[]> tapDx_;
  std::unique_ptr<float[]> tapW_;
  std::unique_ptr<int32_t[]> rowFirst_;  // per dy + R: first tap; one more entry at the end

  // The ring of float rows.
  std::unique_ptr<float[]> ring_;
  int32_t nRing_ = 0;
  ptrdiff_t padLeft_ = 0;
  ptrdiff_t stride_ = 0;  // floats per plane
  int32_t nextRow_ = 0;   // next input row to convert

  // Weight sums per output column for the rows dyLo .. dyHi.
  std::unique_ptr<float[]> weightSum_;
  int32_t sumLo_ = 1, sumHi_ = 0;  // the row cut they were formed for (none yet)

  // Per tap of the current output row: where it reads in the ring.
  std::unique_ptr<int32_t[]> tapFloat_;
  FilterRowArgs row_ = {};

  // The bands (32-bit x86 at AVX-512): the ring then holds rows of vectors
  // (stride_ floats a channel, padLeft_ the place of u = 0 in it) from
  // ringBase_, a tap's place is 16 floats a column; each input row is
  // converted into planes_ (three float planes with zero margins) first.
  bool bands_ = false;
  int32_t band_ = 0;        // P
  int32_t bandVectors_ = 0; // vectors of a channel row
  float* ringBase_ = nullptr;
  std::unique_ptr<float[]> planes_;
  float* planeBase_ = nullptr;  // u = 0 of the red plane
  ptrdiff_t planeStride_ = 0;
  std::unique_ptr<float[]> bandWork_;  // the lanes' weight sums, then the sums' scratch
  float* bandWeightSum_ = nullptr;
  float* bandSums_ = nullptr;
  std::unique_ptr<int32_t[]> runFloat_;
  std::unique_ptr<int32_t[]> runTaps_;

  size_t bytes_ = 0;
};

}  // namespace vantrel
