// The steps that every map job shares: messages in the routine's form, the
// block grid, output preparation, busy flags, progress and the finish. Each
// routine calls them in its own order with its own texts.
#pragma once

#include <string>

#include "binding/cq_map.h"

namespace vantrel {

// "Vantrel::<routine> error:\r\n - <text>" to the error report.
void RoutineError(const char* routine, const char* text);
// "Vantrel::<routine> warning:\r\n - <text>" to the error report.
void RoutineWarning(const char* routine, const char* text);
// "Vantrel::<routine> - aborted following errors" to the host log.
void RoutineAbortLog(const char* routine);

// Integer quotient plus one when a remainder is left.
inline int32_t CeilDiv(int32_t a, int32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Pixels are copied into a value of this many bytes; a map whose pixels are
// wider cannot be handled.
constexpr int32_t kPixelValueBytes = 4;
// Refuses, with the routine's error tooSmall or tooLarge, a map whose pixel
// size is below minBytes or above kPixelValueBytes. The size read goes to
// *size when given.
bool CheckPixelSize(CqMap& map, int32_t minBytes, const char* routine, const char* tooSmall, const char* tooLarge,
                    int32_t* size = nullptr);

// How a job walks the input: one block for a single-block map (edge
// max(W, H)), the host's tiles for a mosaic.
struct BlockGrid {
  int32_t W = 0;
  int32_t H = 0;
  bool tiled = false;  // allocation mode other than 1
  int32_t B = 0;       // block edge
  int32_t nBX = 0;
  int32_t nBY = 0;
};
// Fills the grid from the input's allocation mode and tile size. False (no
// message) when W, H or the block edge is not positive.
bool ComputeBlockGrid(CqMap& input, int32_t W, int32_t H, BlockGrid* grid);

// The RGB input of a job that writes one RGB map from another: attached,
// map type 3, with pixels, a pixel that fits, and its block grid; each
// refusal reported with the routine's own error.
bool AttachRgbInput(CqMap& input, QHANDLE hInput, const char* routine, BlockGrid* grid);
// Its output: attached, prepared as below, and a pixel that fits.
bool AttachRgbOutput(CqMap& output, QHANDLE hOutput, const BlockGrid& grid, const char* routine);

// An allocated output of another size or type is freed with the warning
// "output was incorrect size or type; re-allocating output"; an unallocated
// one is allocated W by H of mapType with its own wrap flag and horizontal
// scale, as a mosaic of the grid's block edge when the input is tiled. On
// failure reports "cannot initialise output" and returns false.
bool PrepareOutput(CqMap& output, const BlockGrid& grid, int32_t mapType, const char* routine);

// Sets the busy flags of maps[0..n) in order. When one cannot be set, reports
// busyTexts[i] as the routine's error, clears the flags already set (in order)
// and returns false.
bool SetBusyFlags(CqMap* const maps[], const char* const busyTexts[], int n, const char* routine);
void ClearBusyFlags(CqMap* const maps[], int n);

// For a map that is not a mosaic, opens the direct interface; when that fails
// reports the warning text and returns false (the map then goes per pixel).
bool OpenDirectOrWarn(CqMap& map, const char* routine, const char* warningText);

// Map flags 1 and 5, in that order, on a map the routine has written.
void SetWrittenFlags(CqMap& map);

// The routine's own progress window, one step per pixel.
class JobProgress {
 public:
  JobProgress(const char* title, int64_t total);
  // Reports the counter and the total, then counts one; false means cancel.
  bool Step() { return box.SetProgress(counter++, total); }

  CqProgBox box;
  int64_t counter = 0;
  int64_t total = 0;
};

// Walks every pixel of the grid block by block (block rows from the top,
// blocks from the left, rows from the top, pixels from the left), testing the
// error flag before every block, row and pixel.
template <class PixelFn>
void WalkBlocks(const BlockGrid& g, const bool& error, PixelFn&& pixel) {
  for (int32_t by = 0; by < g.nBY && !error; ++by) {
    for (int32_t bx = 0; bx < g.nBX && !error; ++bx) {
      const int32_t x0 = bx * g.B, y0 = by * g.B;
      const int32_t x1 = (x0 + g.B < g.W ? x0 + g.B : g.W);
      const int32_t y1 = (y0 + g.B < g.H ? y0 + g.B : g.H);
      for (int32_t y = y0; y < y1 && !error; ++y) {
        for (int32_t x = x0; x < x1 && !error; ++x) {
          pixel(x, y);
        }
      }
    }
  }
}

}  // namespace vantrel
