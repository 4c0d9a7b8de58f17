// The map job: what every routine that reads and writes host maps shares.
// A routine keeps its own checks, its own message texts and its own order of
// steps; the job owns the busy flags, the progress window, the walks over
// the pixels and the finish.
//
// The three walks, each part of what a host observes:
// - WalkPixels: block order (block rows from the top, blocks from the left,
//   rows from the top, pixels from the left), one progress report before
//   each pixel, the pixel's host calls after it. Every map that is not read
//   and written in place goes this way.
// - WalkRows: the rows of one in-memory block from the top. A row's
//   progress reports are made before its pixels are computed (StepRun); no
//   other host call falls between them, so the host sees the calls of
//   WalkPixels in the same order.
// - WalkLockedTiles: the tiles of a mosaic with one tile of each map locked
//   at a time, forwards on even passes and backwards on odd ones (a pass
//   starts on the tile where the previous one ended).
//
// Message texts: every report of a routine is formed here, as
// "Vantrel::<routine> error:\r\n - <text>" (or "warning"), and a failed run
// ends with the log line "Vantrel::<routine> - aborted following errors".
// The texts themselves stay with the routines, spelled as users and their
// scripts know them.
#pragma once

#include <cstdint>
#include <optional>

#include "binding/cq_map.h"
#include "binding/pixel_view.h"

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
  bool OneBlock() const { return !tiled && nBX == 1 && nBY == 1; }
};
// Fills the grid from the input's allocation mode and tile size. False (no
// message) when W, H or the block edge is not positive.
bool ComputeBlockGrid(CqMap& input, int32_t W, int32_t H, BlockGrid* grid);

// The RGB input of a job: attached, map type 3, with pixels, a pixel that
// fits, and its block grid; each refusal reported with the routine's own
// error. argRefusal, when given, is the routine's refusal of its other
// arguments (a cluster count out of range), reported right after the type
// check. The pixel size read goes to *pixelSize when given.
bool AttachRgbInput(CqMap& input, QHANDLE hInput, const char* routine, BlockGrid* grid,
                    const char* argRefusal = nullptr, int32_t* pixelSize = nullptr);
// Its output: attached, prepared as below, and a pixel that fits (the size
// read to *pixelSize when given).
bool AttachRgbOutput(CqMap& output, QHANDLE hOutput, const BlockGrid& grid, const char* routine,
                     int32_t* pixelSize = nullptr);
// A cluster mask's pixel: two bytes at least (a 16-bit index), no more than
// kPixelValueBytes.
bool CheckMaskPixelSize(CqMap& mask, const char* routine, int32_t* pixelSize);

// Allocates map W by H of mapType after the grid: one block, or a mosaic of
// the grid's block edge when the input is tiled.
bool InitAfterGrid(CqMap& map, const BlockGrid& grid, int32_t mapType, float horizScale, bool wrap);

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

// The routine's own progress window, one report per pixel.
class JobProgress {
 public:
  JobProgress(const char* title, int64_t total);
  // Reports the counter and the total, then counts one; false means cancel.
  bool Step() { return box.SetProgress(counter++, total); }
  // The reports of the next n pixels, stopping at a cancel. Returns the
  // pixels in hand: n, or up to and including the one whose report answered
  // cancel (*cancelled is then set).
  // Out of line on purpose: inlined into a row's loop, every report saved
  // and restored that loop's registers around the host call.
  int32_t Steps(int32_t n, bool* cancelled);

  CqProgBox box;
  int64_t counter = 0;
  int64_t total = 0;
};

// One map locked tile by tile: the map, its name in the messages ("img"),
// and whether a tile is marked changed before it is let go.
struct TiledMap {
  CqMap* map;
  const char* name;
  bool written;
};

class MapJob {
 public:
  explicit MapJob(const char* routine) : routine_(routine) {}
  MapJob(const MapJob&) = delete;
  MapJob& operator=(const MapJob&) = delete;

  const char* Routine() const { return routine_; }
  bool Failed() const { return error_; }
  // Reports the routine's error and marks the run failed.
  void Fail(const char* text) {
    RoutineError(routine_, text);
    error_ = true;
  }
  void Warn(const char* text) { RoutineWarning(routine_, text); }

  // Sets the busy flags of maps[0..n) (n at most 3) as SetBusyFlags does;
  // Finish clears them.
  bool SetBusy(CqMap* const maps[], const char* const busyTexts[], int n);
  // The start of a job that writes one map from another: the busy flags of
  // both ("input is busy", "output is busy"), the progress window with one
  // report per pixel of the grid, then the direct interface of each (a
  // refusal is a warning, and that map goes pixel by pixel). False when a
  // flag cannot be set.
  bool StartInOut(CqMap& input, CqMap& output, const BlockGrid& grid, const char* title, bool* inDirect,
                  bool* outDirect);
  // Clears the busy flags now, for a run that stops before it starts.
  void ClearBusy();

  // Opens the progress window: its title, then the window.
  void ShowProgress(const char* title, int64_t total) { progress_.emplace(title, total); }
  JobProgress& Progress() { return *progress_; }

  // For a map that is not a mosaic, opens the direct interface; when that
  // fails, reports the warning and returns false (the map then goes pixel
  // by pixel through the host).
  bool OpenDirect(CqMap& map, const char* warningText);

  // The progress reports of the next n pixels; a cancel is reported as
  // "aborted by user" and fails the run. Returns the pixels in hand.
  int32_t StepRun(int32_t n) {
    bool cancelled = false;
    const int32_t go = progress_->Steps(n, &cancelled);
    if (cancelled) Fail("aborted by user");
    return go;
  }

  // Walks every pixel of the grid in block order, testing the failure
  // before every block, row and pixel; each pixel's progress report comes
  // first (a cancel still lets the pixel in hand finish).
  template <class PixelFn>
  void WalkPixels(const BlockGrid& g, PixelFn&& pixel) {
    for (int32_t by = 0; by < g.nBY && !error_; ++by) {
      for (int32_t bx = 0; bx < g.nBX && !error_; ++bx) {
        const int32_t x0 = bx * g.B, y0 = by * g.B;
        const int32_t x1 = (x0 + g.B < g.W ? x0 + g.B : g.W);
        const int32_t y1 = (y0 + g.B < g.H ? y0 + g.B : g.H);
        WalkRect(x0, y0, x1 - x0, y1 - y0, pixel);
      }
    }
  }
  // The same over the w x h pixels from (x0, y0): rows from the top, pixels
  // from the left (one block of the grid, or one locked tile).
  template <class PixelFn>
  void WalkRect(int32_t x0, int32_t y0, int32_t w, int32_t h, PixelFn&& pixel) {
    for (int32_t y = y0; y < y0 + h && !error_; ++y) {
      for (int32_t x = x0; x < x0 + w && !error_; ++x) {
        if (!progress_->Step()) Fail("aborted by user");
        pixel(x, y);
      }
    }
  }

  // Rows 0 .. H-1 of one in-memory block, while the run has not failed.
  // row(y) makes the row's progress reports (StepRun, or the row's own
  // per-pixel order) and its work.
  template <class RowFn>
  void WalkRows(int32_t H, RowFn&& row) {
    for (int32_t y = 0; y < H && !error_; ++y) row(y);
  }

  // Pass p over the tiles of a mosaic, one tile of each map locked at a
  // time: tile(x0, y0, w, h) gets the tile's place and extent, with the
  // maps' tiles locked and their direct interfaces open (Tile(i).View()).
  // A tile that cannot be had fails the run; its work is not done. The
  // written map's tile is marked changed before it is let go.
  template <class TileFn>
  void WalkLockedTiles(const BlockGrid& g, int32_t p, const TiledMap (&maps)[2], TileFn&& tile) {
    const bool reverse = (p % 2) != 0;
    for (int32_t ty = 0; ty < g.nBY && !error_; ++ty) {
      for (int32_t tx = 0; tx < g.nBX && !error_; ++tx) {
        const int32_t col = reverse ? g.nBX - 1 - tx : tx;
        const int32_t row = reverse ? g.nBY - 1 - ty : ty;
        const int32_t x0 = col * g.B, y0 = row * g.B;
        const int32_t x1 = (x0 + g.B < g.W ? x0 + g.B : g.W);
        const int32_t y1 = (y0 + g.B < g.H ? y0 + g.B : g.H);
        bool got[2] = {false, false};
        for (int i = 0; i < 2; ++i) got[i] = LockTile(maps[i], i, col, row);
        if (!error_) tile(x0, y0, x1 - x0, y1 - y0);
        for (int i = 1; i >= 0; --i) {
          if (got[i]) ReleaseTile(maps[i], i);
        }
      }
    }
  }
  CqMapTile& Tile(int i) { return tiles_[i]; }

  // The finish: map flags 1 and 5 on the written map (when given), the busy
  // flags cleared, and on failure the closing log line. Returns the success.
  bool Finish(CqMap* written);

 private:
  bool LockTile(const TiledMap& m, int i, int32_t col, int32_t row);
  void ReleaseTile(const TiledMap& m, int i);

  const char* const routine_;
  bool error_ = false;
  CqMap* busy_[3] = {nullptr, nullptr, nullptr};
  int nBusy_ = 0;
  std::optional<JobProgress> progress_;
  CqMapTile tiles_[2];
};

}  // namespace vantrel
