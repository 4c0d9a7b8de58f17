// Smoothing of an RGB map with box, circular, conical or Gaussian weights:
// each output channel is the weighted mean of the window around the pixel,
// the window cut to the map.

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/map_job.h"
#include "algorithms/routines.h"
#include "algorithms/smooth/box_sums.h"
#include "algorithms/smooth/filter_fast.h"
#include "algorithms/smooth/filter_window.h"
#include "algorithms/vector_traits.h"
#include "binding/host_table.h"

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

// The window reads of the host path, into one buffer for the call: a
// failed read is reported and leaves the previous pixel in it, and the
// window goes on with that value.
struct HostReads {
  MapJob& job;
  CqMap& input;
  uint8_t value[kPixelValueBytes] = {};
  // A read that answered false.
  void Failed() { job.Fail("call to CqMap::GetPixel failed for input"); }
  const uint8_t* operator()(int32_t kx, int32_t ky) {
    if (!input.GetPixel(kx, ky, value)) Failed();
    return value;
  }
};

// The plain form: pixel by pixel in block order, each window read in
// window order, in place or through the host.
void SmoothPlain(MapJob& job, CqMap& input, CqMap& output, const FilterParams& params, const float* weights,
                 bool inDirect, const BlockGrid& grid) {
  const int32_t W = grid.W, H = grid.H;
  HostReads readHost{job, input};
  const PixelView in = input.View();
  auto readDirect = [&in](int32_t kx, int32_t ky) -> const uint8_t* { return in.At(kx, ky); };

  job.WalkPixels(grid, [&](int32_t x, int32_t y) {
    const FilterSums sums = inDirect ? FilterWindow(params, weights, W, H, x, y, readDirect)
                                     : FilterWindow(params, weights, W, H, x, y, readHost);
    // Bytes past the three channels (a wider pixel) are written as 0.
    uint8_t value[kPixelValueBytes] = {};
    FilterChannels(sums, value);
    if (!output.SetPixel(x, y, value)) job.Fail("call to CqMap::SetPixel failed for output");
  });
}

// The fast form for an input read through the host (a mosaic, or a block
// whose direct interface was refused): the same reads in the same order as
// the plain form, and the same sums. A window wholly inside the map reads
// the kept taps of a list made once per call (offsets and weights in
// window order), through the host's function read once: the plain form
// tests every entry of the table and goes through the map's wrapper for
// every read. Windows cut by the map's edge take the plain form's window.
// False, with nothing done, when the host has no "map.GetPixel" (the plain
// form then reports it on every read).
//
// Such a window is read whole before it is summed, each pixel into a place
// of its own: sums kept across the host calls live in memory (a call keeps
// no float register), and summing as it read took as long again as the
// reads. A read that fails takes the pixel read before it, as the plain
// form's one buffer keeps it, and the window's last pixel is carried on
// into that buffer for the windows at the edge. The sums then take a tap
// at a time in vector lanes (R, G, B and an unused one): each lane is the
// plain form's multiplication and addition in the same order, each
// rounded to float, so the same bits. The weight sum is the same
// additions in the same order for every such window: it is made once.
bool SmoothThroughHost(MapJob& job, CqMap& input, CqMap& output, const FilterParams& params, const float* weights,
                       const BlockGrid& grid) {
  const auto get = reinterpret_cast<PFN_map_GetPixel>(qor::g_hostFn[QF_map_GetPixel]);
  const QHANDLE h = input.GetHandle();
  if (get == nullptr || h == 0 || weights == nullptr) return false;
  struct Tap {
    int32_t dx, dy;
    float w;
  };
  const int32_t R = params.R;
  const int64_t side = FilterTableSide(params);
  std::vector<Tap> taps;
  std::vector<uint8_t> got;  // the window's pixels as read, kPixelValueBytes each
  try {
    for (int32_t dy = -R; dy <= R; ++dy) {
      for (int32_t dx = -R; dx <= R; ++dx) {
        const float w = weights[(int64_t{dy} + R) * side + (int64_t{dx} + R)];
        if (FilterKept(w)) taps.push_back({dx, dy, w});
      }
    }
    got.resize(taps.size() * kPixelValueBytes);
  } catch (...) {
    return false;
  }
  float weightSum = 0.0f;
  for (const Tap& t : taps) weightSum += t.w;
  const int32_t W = grid.W, H = grid.H;
  const QPLUGINID pid = qor::g_pluginID;
  HostReads readHost{job, input};
  job.WalkPixels(grid, [&](int32_t x, int32_t y) {
    FilterSums sums;
    if (int64_t{x} >= R && int64_t{y} >= R && int64_t{x} + R < W && int64_t{y} + R < H) {
      uint8_t* v = got.data();
      const uint8_t* prev = readHost.value;
      for (const Tap& t : taps) {
        if (!get(pid, h, x + t.dx, y + t.dy, v)) {
          readHost.Failed();
          std::memcpy(v, prev, kPixelValueBytes);
        }
        prev = v;
        v += kPixelValueBytes;
      }
      std::memcpy(readHost.value, prev, kPixelValueBytes);
#if defined(VANTREL_HAVE_X86_VECTORS) && defined(__SSE2__)
      using V = simd::Sse2;
      V::F acc = V::Zero();
      v = got.data();
      for (const Tap& t : taps) {
        uint32_t word;  // the bytes were stored long before: one load takes them
        std::memcpy(&word, v, 4);
        acc = V::Add(acc, V::Mul(V::Set(t.w), V::ToFloat(V::CountedPixel(word))));
        v += kPixelValueBytes;
      }
      alignas(16) float lanes[4];
      V::Store(lanes, acc);
      sums.r = lanes[0];
      sums.g = lanes[1];
      sums.b = lanes[2];
#else
      v = got.data();
      for (const Tap& t : taps) {
        FilterAdd(&sums, t.w, v);
        v += kPixelValueBytes;
      }
#endif
      sums.w = weightSum;
    } else {
      sums = FilterWindow(params, weights, W, H, x, y, readHost);
    }
    uint8_t value[kPixelValueBytes] = {};
    FilterChannels(sums, value);
    if (!output.SetPixel(x, y, value)) job.Fail("call to CqMap::SetPixel failed for output");
  });
  return true;
}

// The fast form for an input read in place (one block): row by row, into an
// output written in place once the row's progress reports are made, or into
// a row buffer that the per-pixel writes then take in order.
template <class Rows>
void SmoothRows(MapJob& job, Rows& rows, CqMap& output, bool outDirect, uint8_t* rowBuffer, int32_t W,
                int32_t H) {
  if (outDirect) {
    const PixelView out = output.View();
    job.WalkRows(H, [&](int32_t y) { rows.Row(y, job.StepRun(W), out.Row(y), out.pixelSize); });
    return;
  }
  job.WalkRows(H, [&](int32_t y) {
    rows.Row(y, W, rowBuffer, kPixelValueBytes);
    for (int32_t x = 0; x < W && !job.Failed(); ++x) {
      if (!job.Progress().Step()) job.Fail("aborted by user");
      if (!output.SetPixel(x, y, rowBuffer + static_cast<size_t>(x) * kPixelValueBytes)) {
        job.Fail("call to CqMap::SetPixel failed for output");
      }
    }
  });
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

  MapJob job(kRoutine);
  bool inDirect = false, outDirect = false;
  if (!job.StartInOut(input, output, grid, "Filtering image", &inDirect, &outDirect)) return false;

  // The weights depend only on the offset: one table per call, or the
  // per-offset function for a window too wide to tabulate.
  std::vector<float> table;
  const float* weights = BuildFilterTable(params, &table) ? table.data() : nullptr;

  // The walk: rows of the block when the input is one block read in place
  // and the vector form takes the call (it gives the plain bytes and makes
  // the same host calls in the same order), otherwise pixel by pixel.
  bool done = false;
  const SimdLevel level = ActiveSimdLevel();
  if (level != SimdLevel::kScalar && inDirect && grid.OneBlock() && weights != nullptr) {
    std::unique_ptr<uint8_t[]> rowBuffer;
    if (!outDirect) rowBuffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(W) * kPixelValueBytes]());
    // Box and disc by running integer sums where they are exact (see
    // box_sums.h), the window-order rows otherwise.
    BoxSums boxSums;
    FilterRows rows;
    if ((outDirect || rowBuffer) && boxSums.Init(level, params, weights, input.View(), W, H)) {
      SmoothRows(job, boxSums, output, outDirect, rowBuffer.get(), W, H);
      done = true;
    } else if ((outDirect || rowBuffer) && rows.Init(level, params, weights, input.View(), W, H)) {
      SmoothRows(job, rows, output, outDirect, rowBuffer.get(), W, H);
      done = true;
    }
  }
  if (!done && level != SimdLevel::kScalar && !inDirect) {
    done = SmoothThroughHost(job, input, output, params, weights, grid);
  }
  if (!done) SmoothPlain(job, input, output, params, weights, inDirect, grid);
  return job.Finish(&output);
}
