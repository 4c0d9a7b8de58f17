// Smoothing of an RGB map with a box, circular, conical or Gaussian kernel:
// each output channel is the weighted mean of the window around the pixel,
// the window cut to the map.

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "algorithms.h"
#include "cpu_dispatch.h"
#include "filter_fast.h"
#include "filter_kernel.h"
#include "filter_progress.h"
#include "map_job.h"
#include "smooth/box_sums.h"

using namespace vantrel;

namespace {

constexpr const char* kRoutine = "FilterRGB";

const char* ParamMessage(FilterParamStatus s) {
  switch (s) {
    case FilterParamStatus::kInvalidSize:
      return "invalid size param";
    case FilterParamStatus::kInvalidBox:
      return "invalid size param (box mode)";
    case FilterParamStatus::kInvalidCircular:
      return "invalid size param (circular mode)";
    case FilterParamStatus::kUnsupportedMode:
      return "unsupported filter mode";
    case FilterParamStatus::kOk:
      break;
  }
  return nullptr;
}

// The plain form: pixel by pixel in block order, each window read in
// window order, in place or through the host.
void SmoothPlain(CqMap& input, CqMap& output, const FilterParams& params, const float* weights, bool inDirect,
                 const BlockGrid& grid, JobProgress& progress, bool& error) {
  const int32_t W = grid.W, H = grid.H;
  // Read buffer of the host path: a failed read leaves the previous pixel
  // in it, and the window goes on with that value.
  uint8_t readValue[kPixelValueBytes] = {};
  auto readHost = [&](int32_t kx, int32_t ky) -> const uint8_t* {
    if (!input.GetPixel(kx, ky, readValue)) {
      RoutineError(kRoutine, "call to CqMap::GetPixel failed for input");
      error = true;
    }
    return readValue;
  };
  const uint8_t* const inData = input.Data();
  const ptrdiff_t inPixel = input.PixelSizeField();
  const ptrdiff_t inRow = inPixel * input.WidthField();
  auto readDirect = [&](int32_t kx, int32_t ky) -> const uint8_t* {
    return inData + ky * inRow + kx * inPixel;
  };

  WalkBlocks(grid, error, [&](int32_t x, int32_t y) {
    if (!progress.Step()) {
      RoutineError(kRoutine, "aborted by user");
      error = true;
    }
    const FilterSums sums = inDirect ? FilterWindow(params, weights, W, H, x, y, readDirect)
                                     : FilterWindow(params, weights, W, H, x, y, readHost);
    // Bytes past the three channels (a wider pixel) are written as 0.
    uint8_t value[kPixelValueBytes] = {};
    FilterChannels(sums, value);
    if (!output.SetPixel(x, y, value)) {
      RoutineError(kRoutine, "call to CqMap::SetPixel failed for output");
      error = true;
    }
  });
}

// The fast form for an input read in place (one block): row by row, into an
// output written in place once the row's progress calls are made, or into a
// row buffer that the per-pixel writes then take in order.
template <class Rows>
void SmoothRows(Rows& rows, CqMap& output, bool outDirect, uint8_t* rowBuffer, int32_t W, int32_t H,
                JobProgress& progress, bool& error) {
  if (outDirect) {
    uint8_t* const outData = output.Data();
    const int32_t outPixel = output.PixelSizeField();
    const ptrdiff_t outRow = static_cast<ptrdiff_t>(outPixel) * output.WidthField();
    for (int32_t y = 0; y < H && !error; ++y) {
      const int32_t n = StepRun(progress, W, kRoutine, &error);
      rows.Row(y, n, outData + y * outRow, outPixel);
    }
    return;
  }
  for (int32_t y = 0; y < H && !error; ++y) {
    rows.Row(y, W, rowBuffer, kPixelValueBytes);
    for (int32_t x = 0; x < W && !error; ++x) {
      if (!progress.Step()) {
        RoutineError(kRoutine, "aborted by user");
        error = true;
      }
      if (!output.SetPixel(x, y, rowBuffer + static_cast<size_t>(x) * kPixelValueBytes)) {
        RoutineError(kRoutine, "call to CqMap::SetPixel failed for output");
        error = true;
      }
    }
  }
}

}  // namespace

bool FilterRGB(QHANDLE hInput, QHANDLE hOutput, int32_t FilterMode, float SizeParam) {
  CqMap input;
  BlockGrid grid;
  if (!AttachRgbInput(input, hInput, kRoutine, &grid)) return false;
  const int32_t W = grid.W;
  const int32_t H = grid.H;

  FilterParams params;
  const FilterParamStatus status = MakeFilterParams(FilterMode, SizeParam, W > H ? W : H, &params);
  if (status != FilterParamStatus::kOk) {
    RoutineError(kRoutine, ParamMessage(status));
    return false;
  }

  CqMap output;
  if (!AttachRgbOutput(output, hOutput, grid, kRoutine)) return false;

  CqMap* const maps[2] = {&input, &output};
  const char* const busyTexts[2] = {"input is busy", "output is busy"};
  if (!SetBusyFlags(maps, busyTexts, 2, kRoutine)) return false;

  JobProgress progress("Filtering image", int64_t{W} * H);
  bool error = false;

  const bool inDirect = OpenDirectOrWarn(input, kRoutine, "cannot open direct interface for input");
  const bool outDirect = OpenDirectOrWarn(output, kRoutine, "cannot open direct interface for output");

  // The weights depend only on the offset: one table per call, or the
  // per-offset function for a window too wide to tabulate.
  std::vector<float> table;
  const float* weights = BuildFilterTable(params, &table) ? table.data() : nullptr;

  // The vector form, chosen once per call, for an input read in place. It
  // gives the plain bytes and makes the same host calls in the same order.
  bool done = false;
  const SimdLevel level = ActiveSimdLevel();
  if (level != SimdLevel::kScalar && inDirect && !grid.tiled && grid.nBX == 1 && grid.nBY == 1 &&
      weights != nullptr) {
    std::unique_ptr<uint8_t[]> rowBuffer;
    if (!outDirect) rowBuffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(W) * kPixelValueBytes]());
    // Box and disc by running integer sums where they are exact (see
    // box_sums.h), the window-order rows otherwise.
    BoxSums boxSums;
    FilterRows rows;
    if ((outDirect || rowBuffer) &&
        boxSums.Init(level, params, weights, input.Data(), input.PixelSizeField(),
                     static_cast<ptrdiff_t>(input.PixelSizeField()) * input.WidthField(), W, H)) {
      SmoothRows(boxSums, output, outDirect, rowBuffer.get(), W, H, progress, error);
      done = true;
    } else if ((outDirect || rowBuffer) &&
        rows.Init(level, params, weights, input.Data(), input.PixelSizeField(),
                  static_cast<ptrdiff_t>(input.PixelSizeField()) * input.WidthField(), W, H)) {
      SmoothRows(rows, output, outDirect, rowBuffer.get(), W, H, progress, error);
      done = true;
    }
  }
  if (!done) SmoothPlain(input, output, params, weights, inDirect, grid, progress, error);

  SetWrittenFlags(output);
  ClearBusyFlags(maps, 2);
  if (error) {
    RoutineAbortLog(kRoutine);
    return false;
  }
  return true;
}
