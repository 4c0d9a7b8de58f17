// Conversion of an RGB map to hexagonal hue, saturation and intensity, one
// byte each, pixel by pixel.

#include <cstddef>
#include <memory>
#include <new>

#include "algorithms/routines.h"
#include "algorithms/cpu_dispatch.h"
#include "algorithms/hsi/hsi_fast.h"
#include "algorithms/hsi/hsi_pixel.h"
#include "algorithms/map_job.h"

using namespace vantrel;

namespace {

constexpr const char* kRoutine = "RGB2HSI";

// The plain form's walk: pixel by pixel in block order, each pixel read
// through the map, converted by convert(r, g, b) and written.
template <class Convert>
void ConvertPixels(MapJob& job, CqMap& input, CqMap& output, const BlockGrid& grid, Convert&& convert) {
  // A failed read leaves the previous pixel here; that value is converted
  // and written all the same.
  uint8_t readValue[kPixelValueBytes] = {};
  job.WalkPixels(grid, [&](int32_t x, int32_t y) {
    if (!input.GetPixel(x, y, readValue)) job.Fail("call to CqMap::GetPixel failed for input");
    const HsiValue hsi = convert(readValue[0], readValue[1], readValue[2]);
    // Bytes past the three channels (a wider pixel) are written as 0.
    uint8_t value[kPixelValueBytes] = {};
    value[0] = static_cast<uint8_t>(hsi.hue);
    value[1] = static_cast<uint8_t>(hsi.saturation);
    value[2] = static_cast<uint8_t>(hsi.intensity);
    if (!output.SetPixel(x, y, value)) job.Fail("call to CqMap::SetPixel failed for output");
  });
}

// The fast form. An input read in place is one block (its allocation mode
// is 1): its rows are converted a row at a time, straight into an output
// written in place once the row's progress reports are made, or into a row
// buffer that the per-pixel writes then take in order. An input read
// through the host is walked a pixel at a time, as in the plain form.
void ConvertFast(MapJob& job, CqMap& input, CqMap& output, const BlockGrid& grid, bool inDirect, bool outDirect,
                 SimdLevel level) {
  const int32_t W = grid.W, H = grid.H;
  if (inDirect && grid.OneBlock()) {
    const PixelView in = input.View();
    // On a large map, every colour class's hue and saturation first; without
    // the memory for it, the vector kernel alone.
    HsiPairTable pairs;
    if (HsiPairTable::Pays(level, in.pixelSize, kPixelValueBytes, int64_t{W} * H)) pairs.Build(level);
    if (outDirect) {
      const PixelView out = output.View();
      const HsiRuns runs(level, in.pixelSize, out.pixelSize, &pairs);
      job.WalkRows(H, [&](int32_t y) {
        const int32_t n = job.StepRun(W);
        runs.Convert(in.Row(y), out.Row(y), n);
      });
      return;
    }
    // One row of converted pixels; without it, the walk below.
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[static_cast<size_t>(W) * kPixelValueBytes]);
    if (row) {
      const HsiRuns runs(level, in.pixelSize, kPixelValueBytes, &pairs);
      job.WalkRows(H, [&](int32_t y) {
        runs.Convert(in.Row(y), row.get(), W);
        for (int32_t x = 0; x < W && !job.Failed(); ++x) {
          if (!job.Progress().Step()) job.Fail("aborted by user");
          if (!output.SetPixel(x, y, row.get() + static_cast<size_t>(x) * kPixelValueBytes)) {
            job.Fail("call to CqMap::SetPixel failed for output");
          }
        }
      });
      return;
    }
  }
  // Through the host, a pixel at a time: on a large map the pair table; on
  // a smaller one the hues from a table of the colour classes met, where the
  // map is large enough to pay for clearing it.
  const int64_t pixels = int64_t{W} * H;
  HsiPairTable pairs;
  if (pixels >= HsiPairTable::kMinHostPixels && pairs.Build(level)) {
    ConvertPixels(job, input, output, grid, [&pairs](uint8_t r, uint8_t g, uint8_t b) { return pairs.Of(r, g, b); });
    return;
  }
  HsiHueMemo memo;
  if (pixels >= HsiHueMemo::kMinPixels && memo.Init()) {
    ConvertPixels(job, input, output, grid,
                  [&memo](uint8_t r, uint8_t g, uint8_t b) { return HsiOfRGBMemo(memo, r, g, b); });
    return;
  }
  ConvertPixels(job, input, output, grid, &HsiOfRGB);
}

}  // namespace

bool RGB2HSI(QHANDLE hInput, QHANDLE hOutput) {
  CqMap input;
  BlockGrid grid;
  if (!AttachRgbInput(input, hInput, kRoutine, &grid)) return false;

  CqMap output;
  if (!AttachRgbOutput(output, hOutput, grid, kRoutine)) return false;

  MapJob job(kRoutine);
  bool inDirect = false, outDirect = false;
  if (!job.StartInOut(input, output, grid, "RGB2HSI", &inDirect, &outDirect)) return false;

  // The walk: the plain form pixel by pixel; the vector form (the plain
  // bytes, the same host calls in the same order) by rows where the input
  // is one block read in place.
  const SimdLevel level = ActiveSimdLevel();
  if (level != SimdLevel::kScalar) {
    ConvertFast(job, input, output, grid, inDirect, outDirect, level);
  } else {
    ConvertPixels(job, input, output, grid, &HsiOfRGB);
  }
  return job.Finish(&output);
}
