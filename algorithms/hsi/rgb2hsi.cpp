// Conversion of an RGB map to hexagonal hue, saturation and intensity, one
// byte each, pixel by pixel.

#include <cstddef>
#include <memory>
#include <new>

#include "algorithms/routines.h"
#include "algorithms/cpu_dispatch.h"
#include "algorithms/filter_progress.h"
#include "algorithms/hsi/hsi_fast.h"
#include "algorithms/hsi/hsi_pixel.h"
#include "algorithms/map_job.h"

using namespace vantrel;

namespace {

constexpr const char* kRoutine = "RGB2HSI";

void ConvertPlain(CqMap& input, CqMap& output, const BlockGrid& grid, JobProgress& progress, bool& error);
void ConvertFast(CqMap& input, CqMap& output, const BlockGrid& grid, bool inDirect, bool outDirect,
                 SimdLevel level, JobProgress& progress, bool& error);

}  // namespace

bool RGB2HSI(QHANDLE hInput, QHANDLE hOutput) {
  CqMap input;
  BlockGrid grid;
  if (!AttachRgbInput(input, hInput, kRoutine, &grid)) return false;
  const int32_t W = grid.W;
  const int32_t H = grid.H;

  CqMap output;
  if (!AttachRgbOutput(output, hOutput, grid, kRoutine)) return false;

  CqMap* const maps[2] = {&input, &output};
  const char* const busyTexts[2] = {"input is busy", "output is busy"};
  if (!SetBusyFlags(maps, busyTexts, 2, kRoutine)) return false;

  JobProgress progress("RGB2HSI", int64_t{W} * H);
  bool error = false;

  const bool inDirect = OpenDirectOrWarn(input, kRoutine, "cannot open direct interface for input");
  const bool outDirect = OpenDirectOrWarn(output, kRoutine, "cannot open direct interface for output");

  // The vector form, chosen once per call. It gives the plain bytes and
  // makes the same host calls in the same order.
  const SimdLevel level = ActiveSimdLevel();
  if (level != SimdLevel::kScalar) {
    ConvertFast(input, output, grid, inDirect, outDirect, level, progress, error);
  } else {
    ConvertPlain(input, output, grid, progress, error);
  }

  SetWrittenFlags(output);
  ClearBusyFlags(maps, 2);
  if (error) {
    RoutineAbortLog(kRoutine);
    return false;
  }
  return true;
}

namespace {

// Pixel by pixel, in block order, each pixel converted by convert(r, g, b).
template <class Convert>
void WalkPixels(CqMap& input, CqMap& output, const BlockGrid& grid, JobProgress& progress, bool& error,
                Convert&& convert) {
  // A failed read leaves the previous pixel here; that value is converted
  // and written all the same.
  uint8_t readValue[kPixelValueBytes] = {};
  WalkBlocks(grid, error, [&](int32_t x, int32_t y) {
    if (!progress.Step()) {
      RoutineError(kRoutine, "aborted by user");
      error = true;
    }
    if (!input.GetPixel(x, y, readValue)) {
      RoutineError(kRoutine, "call to CqMap::GetPixel failed for input");
      error = true;
    }
    const HsiValue hsi = convert(readValue[0], readValue[1], readValue[2]);
    // Bytes past the three channels (a wider pixel) are written as 0.
    uint8_t value[kPixelValueBytes] = {};
    value[0] = static_cast<uint8_t>(hsi.hue);
    value[1] = static_cast<uint8_t>(hsi.saturation);
    value[2] = static_cast<uint8_t>(hsi.intensity);
    if (!output.SetPixel(x, y, value)) {
      RoutineError(kRoutine, "call to CqMap::SetPixel failed for output");
      error = true;
    }
  });
}

// The plain form.
void ConvertPlain(CqMap& input, CqMap& output, const BlockGrid& grid, JobProgress& progress, bool& error) {
  WalkPixels(input, output, grid, progress, error, &HsiOfRGB);
}

// The fast form. An input read in place is one block (its allocation mode
// is 1): its rows are converted a row at a time, straight into an output
// written in place once the row's progress calls are made, or into a row
// buffer that the per-pixel writes then take in order. An input read
// through the host is walked a pixel at a time, as in the plain form.
void ConvertFast(CqMap& input, CqMap& output, const BlockGrid& grid, bool inDirect, bool outDirect,
                 SimdLevel level, JobProgress& progress, bool& error) {
  const int32_t W = grid.W, H = grid.H;
  if (inDirect && !grid.tiled && grid.nBX == 1 && grid.nBY == 1) {
    const uint8_t* const inData = input.Data();
    const int32_t inPixel = input.PixelSizeField();
    const ptrdiff_t inRow = static_cast<ptrdiff_t>(inPixel) * input.WidthField();
    if (outDirect) {
      uint8_t* const outData = output.Data();
      const int32_t outPixel = output.PixelSizeField();
      const ptrdiff_t outRow = static_cast<ptrdiff_t>(outPixel) * output.WidthField();
      for (int32_t y = 0; y < H && !error; ++y) {
        const int32_t n = StepRun(progress, W, kRoutine, &error);
        HsiConvertRun(level, inData + y * inRow, inPixel, outData + y * outRow, outPixel, n);
      }
      return;
    }
    // One row of converted pixels; without it, the walk below.
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[static_cast<size_t>(W) * kPixelValueBytes]);
    if (row) {
      for (int32_t y = 0; y < H && !error; ++y) {
        HsiConvertRun(level, inData + y * inRow, inPixel, row.get(), kPixelValueBytes, W);
        for (int32_t x = 0; x < W && !error; ++x) {
          if (!progress.Step()) {
            RoutineError(kRoutine, "aborted by user");
            error = true;
          }
          if (!output.SetPixel(x, y, row.get() + static_cast<size_t>(x) * kPixelValueBytes)) {
            RoutineError(kRoutine, "call to CqMap::SetPixel failed for output");
            error = true;
          }
        }
      }
      return;
    }
  }
  // Through the host, a pixel at a time: the hues from a table of the
  // colour classes met, on a map large enough to pay for clearing it.
  HsiHueMemo memo;
  if (int64_t{W} * H >= HsiHueMemo::kMinPixels && memo.Init()) {
    WalkPixels(input, output, grid, progress, error,
               [&memo](uint8_t r, uint8_t g, uint8_t b) { return HsiOfRGBMemo(memo, r, g, b); });
    return;
  }
  ConvertPlain(input, output, grid, progress, error);
}

}  // namespace
