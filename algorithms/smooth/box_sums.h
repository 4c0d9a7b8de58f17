// Box and disc smoothing by running integer sums: the same bytes as the
// window-by-window form, at a cost that does not grow with the window's area.
//
// Why the result is bit for bit the plain one. Box and disc weights are all
// 1 and the pixel values are integers 0 .. 255, so in the plain form every
// product is exact and every partial sum of a channel is an integer of at
// most 255 times the window's number of taps; the weight sum is the number
// of taps so far. A float holds every integer up to 2^24 exactly, so while
// 255 * taps <= 2^24 (taps <= 65,793) each float addition of the plain form
// is exact and its order cannot change a bit: the plain sums equal the
// integer sums of the window. Here they are formed as integers, turned into
// floats (exact, they are below 2^24) and divided as the plain form divides,
// float by float, then cut toward zero. Where the bound does not hold (more
// than kMaxExactTaps taps in a window that fits in the map) Init refuses and
// the caller keeps the window-order form.
//
// How. Each input row becomes a row of horizontal prefix sums of (R, G, B, 1)
// in 32-bit lanes (the fourth lane counts the pixels inside the map, which
// gives the cut window's weight sum). The window's rows are grouped by their
// column extent (one group for a box; a few for a disc, one per distinct
// half-width), and for each group the prefix rows of its window rows are kept
// summed, updated by one row in and one row out per band as the window moves
// down. A pixel's sums are then two reads per group. The lanes are unsigned
// and wrap: prefix sums of a long row can pass 2^32, but every difference
// that is read out is a window sum below 2^24, which modular arithmetic gives
// exactly.
//
// The narrow form (windows of at most kMaxStripRows rows, every vector
// level): the same integer sums, kept smaller. Each group keeps the column
// sums of its window rows, V(x) = the sum over its rows of pixel (x,
// y + dy), in 16-bit lanes, one plane per channel; a band takes in its new
// row and lets go of the old one as above, but on 6 bytes a column instead
// of 16. A row's window sums then come from one running sum along the row:
// moving the window from x - 1 to x adds, per group, the column V(x + hi)
// and drops the column V(x - 1 + lo), so
//   D(x) = sum over the groups of V(x + hi) - V(x - 1 + lo)
// and the window sum at x is the sum at x - 1 plus D(x), a prefix sum of D
// along the row in 32-bit lanes. Exactness: V is a sum of at most 2R + 1
// bytes, at most 255 * 127 < 2^16 here, so the unsigned 16-bit lanes hold
// it (they wrap while it is formed, which modular arithmetic undoes); D is
// the right edge column of the window less the left one, each a sum of one
// byte per window row, so |D| <= 255 * 127 = 32,385 < 2^15 and the wrapped
// 16-bit difference, read as signed, is D itself; the prefix sums are
// window sums, integers below 2^24 by the bound above, exact in 32 bits and
// exact as floats. The weight sum (the count of the window's pixels inside
// the map) is the same for every column whose window is whole across and
// is formed apart, per cut of the window rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/smooth/filter_window.h"
#include "binding/pixel_view.h"

namespace vantrel {

class BoxSums {
 public:
  BoxSums() = default;
  BoxSums(const BoxSums&) = delete;
  BoxSums& operator=(const BoxSums&) = delete;

  // 255 * 65,793 = 16,777,215 < 2^24: the largest window whose integer sums
  // every float partial sum of the plain form holds exactly.
  static constexpr int64_t kMaxExactTaps = 65793;
  // Working memory beyond which the caller's form is used instead.
  static constexpr size_t kMaxWorkingBytes = size_t{64} << 20;
  // Window rows up to which the narrow form's 16-bit sums are exact (see
  // above): 255 * 127 < 2^15.
  static constexpr int32_t kMaxStripRows = 127;

  // Prepares the smoothing of a W x H input at in (inPixel bytes a pixel,
  // R, G, B first; inRowBytes from one row to the next) with the call's
  // weight table. False, and nothing to run, unless: a vector level, a box
  // or circular mode, every kept weight 1 and every window row one run of
  // columns, the exactness bound above, and the working memory within the
  // limit.
  bool Init(SimdLevel level, const FilterParams& p, const float* table, const uint8_t* in, int32_t inPixel,
            ptrdiff_t inRowBytes, int32_t W, int32_t H);
  // The same for a block read in place.
  bool Init(SimdLevel level, const FilterParams& p, const float* table, const PixelView& in, int32_t W, int32_t H) {
    return in.Matches(W, H, in.pixelSize) &&
           Init(level, p, table, in.data, in.pixelSize, in.rowBytes, W, H);
  }

  // Output row y, pixels 0 .. n-1 (n <= W), into out: outPixel bytes a pixel
  // (3 or 4), R, G, B, then zeros. Rows are asked for from the top, each
  // once; bytes past pixel n are not touched.
  void Row(int32_t y, int32_t n, uint8_t* out, int32_t outPixel);

  // Bytes of working memory held.
  size_t WorkingBytes() const { return bytes_; }
  // Groups of window rows of equal extent (1 for a box).
  int32_t Groups() const { return nGroups_; }
  // True when the narrow form (16-bit column sums) runs.
  bool Narrow() const { return narrow_; }

 private:
  struct Group {
    int32_t lo, hi;  // column offsets of the group's rows: dx = lo .. hi
  };
  struct Band {
    int32_t group;
    int32_t dyLo, dyHi;  // consecutive window rows of that group
  };

  uint32_t* PrefixRow(int32_t ky) { return ring_.get() + static_cast<size_t>(ky % nRing_) * lanesPerRow_; }
  uint32_t* GroupRow(int32_t g) { return groups_.get() + static_cast<size_t>(g) * lanesPerRow_; }
  void ConvertRow(int32_t ky);
  void Advance(int32_t y);

  // The narrow form (box_sums_narrow.cpp).
  bool InitNarrow(SimdLevel level);
  int16_t* NarrowRing(int32_t ky) { return ring16_.get() + static_cast<size_t>(ky % nRing_) * rowShorts_; }
  int16_t* NarrowGroup(int32_t g) { return groups16_.get() + static_cast<size_t>(g) * rowShorts_; }
  void NarrowAdvance(int32_t y);
  void NarrowWeightSums(int32_t y);
  void NarrowRow(int32_t y, int32_t n, uint8_t* out, int32_t outPixel);
  int32_t NarrowReads(int32_t c, const int16_t** reads);
  int16_t* NarrowDelta(int32_t c) { return delta16_.get() + static_cast<size_t>(c) * alignedW_; }
  // The level's kernels: the input row into its planes, the rows in and
  // out of a group's sums, one output row.
  void NarrowConvertRow(int32_t ky);
  void NarrowAddRows(int16_t* v, const int16_t* const* rows, int32_t nAdd, int32_t nSub);
  void NarrowRowOut(int32_t n, uint8_t* out, int32_t outPixel);

  bool narrow_ = false;
  SimdLevel level_ = SimdLevel::kScalar;
  int32_t W_ = 0, H_ = 0, R_ = 0;
  const uint8_t* in_ = nullptr;
  int32_t inPixel_ = 0;
  ptrdiff_t inRowBytes_ = 0;

  std::unique_ptr<Group[]> group_;
  std::unique_ptr<Band[]> band_;
  int32_t nGroups_ = 0, nBands_ = 0;
  std::unique_ptr<const uint32_t*[]> reads_;  // per group: its two reads for output pixel 0

  // Positions per row: k = -R .. W + R + 1, four lanes each.
  size_t lanesPerRow_ = 0;
  std::unique_ptr<uint32_t[]> ring_;    // prefix rows of the input rows the window spans
  std::unique_ptr<uint32_t[]> groups_;  // per group: the sum of its window rows' prefix rows
  int32_t nRing_ = 0;
  int32_t nextRow_ = 0;   // next input row to turn into a prefix row
  int32_t nextOut_ = 0;   // the output row the group sums stand for next

  // Narrow form: per row three planes of planeShorts_ 16-bit lanes, column
  // x at padShorts_ + x, zeros around the map's columns.
  size_t planeShorts_ = 0, rowShorts_ = 0, padShorts_ = 0;
  int32_t alignedW_ = 0;                    // W rounded up to the widest vector step
  std::unique_ptr<int16_t[]> ring16_;       // the input rows the window spans, by channel
  std::unique_ptr<int16_t[]> zero16_;       // a row of zeros: the rows outside the map
  std::unique_ptr<int16_t[]> groups16_;     // per group: its column sums
  std::unique_ptr<int16_t[]> delta16_;      // D of the current row, by channel
  std::unique_ptr<float[]> weightSum_;      // per column: the window's pixels inside the map
  std::unique_ptr<const int16_t*[]> rows16_;  // scratch: a group's rows in and out
  int32_t sumLo_ = 1, sumHi_ = 0;           // the cut of window rows weightSum_ was formed for

  size_t bytes_ = 0;
};

}  // namespace vantrel
