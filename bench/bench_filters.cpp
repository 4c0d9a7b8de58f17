// FilterRGB in its four modes and RGB2HSI, through the host's registered
// functions, as a script would call them.
#include <string>
#include <vector>

#include "algorithms/smooth/filter_fast.h"
#include "algorithms/smooth/filter_window.h"
#include "algorithms/hsi/hsi_fast.h"
#include "algorithms/hsi/hsi_pixel.h"
#include "bench/bench_common.h"

namespace {

using vbench::Case;
using vbench::MapForm;

// The side of the benchmark map by path: the per-pixel host calls make the
// two host paths slow, so they run on a smaller map (the per-pixel cost does
// not depend on the size).
int32_t SideFor(MapForm form, bool heavy) {
  if (form == MapForm::kBlock) return vbench::kMapSide;
  return heavy ? 256 : 1024;
}

bool SetArg(qhost::Host& host, QHANDLE args, const char* name, QHANDLE v) {
  return host.SetHandle(host.ListItemByName(args, name), v);
}

// One call of a registered map function from input to output; the return
// value must be true.
bool CallMapFunction(const char* function, QHANDLE in, QHANDLE out, int32_t mode, float size) {
  qhost::Host& host = vbench::TheHost();
  const QHANDLE args = host.NewArgList(function);
  if (args == 0) return false;
  bool ok = SetArg(host, args, "hInputMapRGB", in);
  ok = ok && (SetArg(host, args, "hOutputMapRGB", out) || SetArg(host, args, "hOutputMapHSI", out));
  if (QHANDLE item = host.ListItemByName(args, "FilterMode")) ok = ok && host.SetInt(item, mode);
  if (QHANDLE item = host.ListItemByName(args, "SizeParam")) ok = ok && host.SetFloat(item, size);
  QHANDLE rval = 0;
  ok = ok && host.Execute(function, args, &rval);
  bool result = false;
  ok = ok && host.GetBool(rval, &result) && result;
  host.DeleteVar(rval);
  host.DeleteVar(args);
  return ok;
}

void RunMapBench(benchmark::State& state, const Case& c, MapForm form, int32_t side, const char* function,
                 int32_t mode, float size) {
  qhost::Host& host = vbench::TheHost();
  const QHANDLE in = vbench::AerialMap(form, side);
  // The output is allocated beforehand, as a caller that reuses its maps
  // would have it; the routine then only writes pixels.
  const QHANDLE out = vbench::NewMap(form, side, QM_RGB);
  vbench::CallTimer timer(state);
  for (auto _ : state) {
    // The host keeps every message (the host paths warn of the refused
    // direct interface on each call): emptied outside the timed call.
    host.ClearMessages();
    timer.Start();
    const bool ok = CallMapFunction(function, in, out, mode, size);
    timer.Stop();
    if (!ok) {
      state.SkipWithError("the routine failed");
      break;
    }
  }
  vbench::Report(state, c, timer, static_cast<double>(side) * side);
  host.DeleteVar(out);
}

// The arithmetic alone, without the host: the same pixels as the block
// rows, the plain form's window loop or the vector rows, one row after the
// other into a buffer. The difference to the block rows is what the host
// calls cost (one progress report per pixel).
void RunFilterCompute(benchmark::State& state, const Case& c, int32_t mode, float size) {
  const int32_t W = vbench::kMapSide, H = vbench::kMapSide;
  const std::vector<uint8_t>& in = vbench::AerialPixels(W);
  std::vector<uint8_t> out(in.size());
  vantrel::FilterParams p;
  vantrel::MakeFilterParams(mode, size, W, &p);
  std::vector<float> table;
  vantrel::BuildFilterTable(p, &table);
  vbench::CallTimer timer(state);
  for (auto _ : state) {
    timer.Start();
    vantrel::FilterRows rows;
    PixelView view;
    view.data = const_cast<uint8_t*>(in.data());
    view.width = W;
    view.height = H;
    view.pixelSize = 3;
    view.rowBytes = ptrdiff_t{3} * W;
    if (!c.plain && rows.Init(c.level, p, table.data(), view, W, H)) {
      for (int32_t y = 0; y < H; ++y) rows.Row(y, W, out.data() + static_cast<size_t>(y) * W * 3, 3);
    } else {
      for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
          const vantrel::FilterSums s = vantrel::FilterWindow(
              p, table.data(), W, H, x, y,
              [&](int32_t kx, int32_t ky) { return &in[(static_cast<size_t>(ky) * W + kx) * 3]; });
          vantrel::FilterChannels(s, &out[(static_cast<size_t>(y) * W + x) * 3]);
        }
      }
    }
    timer.Stop();
    benchmark::DoNotOptimize(out.data());
  }
  vbench::Report(state, c, timer, static_cast<double>(W) * H);
}

void RunHsiCompute(benchmark::State& state, const Case& c) {
  const int32_t W = vbench::kMapSide;
  const std::vector<uint8_t>& in = vbench::AerialPixels(W);
  std::vector<uint8_t> out(in.size());
  vbench::CallTimer timer(state);
  for (auto _ : state) {
    timer.Start();
    for (int32_t y = 0; y < W; ++y) {
      const size_t row = static_cast<size_t>(y) * W * 3;
      vantrel::HsiConvertRun(c.level, in.data() + row, 3, out.data() + row, 3, W);
    }
    timer.Stop();
    benchmark::DoNotOptimize(out.data());
  }
  vbench::Report(state, c, timer, static_cast<double>(W) * W);
}

struct FilterCase {
  int32_t mode;
  float size;
};

const int kRegistered = [] {
  const FilterCase cases[] = {{0, 1}, {0, 2}, {0, 5}, {1, 1}, {1, 2}, {1, 5},
                              {2, 1}, {2, 2}, {2, 5}, {3, 1}, {3, 2}, {3, 5}};
  for (MapForm form : vbench::kAllForms) {
    for (const FilterCase& fc : cases) {
      const bool heavy = true;
      const int32_t side = SideFor(form, heavy);
      const std::string base = std::string("BM_Filter/") + vbench::MapFormName(form) +
                               "/mode:" + std::to_string(fc.mode) + "/S:" + vbench::NumName(fc.size);
      vbench::RegisterPair(base, [form, side, fc](benchmark::State& s, const Case& c) {
        RunMapBench(s, c, form, side, "calc.RGB.SmoothEx", fc.mode, fc.size);
      }, form == MapForm::kBlock ? 0 : 1);
    }
    const int32_t side = SideFor(form, false);
    vbench::RegisterPair(std::string("BM_HSI/") + vbench::MapFormName(form),
                         [form, side](benchmark::State& s, const Case& c) {
                           RunMapBench(s, c, form, side, "calc.RGB.ConvertToHSI", 0, 0.0f);
                         });
  }
  vbench::RegisterPair("BM_FilterCompute/mode:2/S:2", [](benchmark::State& s, const Case& c) {
    RunFilterCompute(s, c, 2, 2.0f);
  });
  vbench::RegisterPair("BM_HSICompute", &RunHsiCompute);
  return 0;
}();

}  // namespace
