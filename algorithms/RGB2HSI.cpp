// Conversion of an RGB map to hexagonal hue, saturation and intensity, one
// byte each, pixel by pixel.

#include "algorithms.h"
#include "hsi_pixel.h"
#include "map_job.h"

using namespace vantrel;

namespace {

constexpr const char* kRoutine = "RGB2HSI";

// Refuses a map whose pixels do not fit the pixel value or hold no RGB.
bool CheckPixelSize(CqMap& map, const char* tooSmall, const char* tooLarge) {
  const int32_t size = map.GetPixelSize();
  if (size < 3) {
    RoutineError(kRoutine, tooSmall);
    return false;
  }
  if (size > kPixelValueBytes) {
    RoutineError(kRoutine, tooLarge);
    return false;
  }
  return true;
}

}  // namespace

bool RGB2HSI(QHANDLE hInput, QHANDLE hOutput) {
  CqMap input;
  if (!input.Attach(hInput)) {
    RoutineError(kRoutine, "cannot attach input map");
    return false;
  }
  const int32_t W = input.GetWidth();
  const int32_t H = input.GetHeight();
  if (input.GetMapType() != QM_RGB) {
    RoutineError(kRoutine, "input map must be RGB");
    return false;
  }
  if (W <= 0 || H <= 0) {
    RoutineError(kRoutine, "input map has no pixels");
    return false;
  }
  if (!CheckPixelSize(input, "input pixel size too small for RGB", "input pixel size too large")) {
    return false;
  }
  // The block edge: a mosaic that reports no tile size cannot be walked.
  BlockGrid grid;
  if (!ComputeBlockGrid(input, W, H, &grid)) {
    RoutineError(kRoutine, "invalid tile size");
    return false;
  }

  CqMap output;
  if (!output.Attach(hOutput)) {
    RoutineError(kRoutine, "cannot attach output map");
    return false;
  }
  if (!PrepareOutput(output, grid, QM_RGB, kRoutine)) return false;
  if (!CheckPixelSize(output, "output pixel size too small for RGB", "output pixel size too large")) {
    return false;
  }

  CqMap* const maps[2] = {&input, &output};
  const char* const busyTexts[2] = {"input is busy", "output is busy"};
  if (!SetBusyFlags(maps, busyTexts, 2, kRoutine)) return false;

  JobProgress progress("RGB2HSI", int64_t{W} * H);
  bool error = false;

  OpenDirectOrWarn(input, kRoutine, "cannot open direct interface for input");
  OpenDirectOrWarn(output, kRoutine, "cannot open direct interface for output");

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
    const HsiValue hsi = HsiOfRGB(readValue[0], readValue[1], readValue[2]);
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

  SetWrittenFlags(output);
  ClearBusyFlags(maps, 2);
  if (error) {
    RoutineAbortLog(kRoutine);
    return false;
  }
  return true;
}
