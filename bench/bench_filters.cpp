// FilterRGB in its four modes and RGB2HSI, through the host's registered
// functions, as a script would call them: every mode at S = 1, 2, 5 and 10
// on the photograph in one block, the host paths and the aerial sample at
// the headline widths.
#include <string>
#include <utility>
#include <vector>

#include "algorithms/smooth/filter_fast.h"
#include "algorithms/smooth/filter_window.h"
#include "algorithms/hsi/hsi_fast.h"
#include "algorithms/hsi/hsi_pixel.h"
#include "bench/bench_common.h"

namespace {

using vbench::Case;
using vbench::MapForm;
using vbench::Picture;

// The side of the benchmark map: the per-pixel host calls make the two
// host paths slow, and the plain form costs its window's taps a pixel, so
// those run on smaller maps (the per-pixel cost does not depend on the size
// beyond the window's cut at the edges).
int32_t SideFor(MapForm form, bool plain, int64_t taps) {
  if (form != MapForm::kBlock) return plain && taps > 200 ? 128 : 512;
  if (plain && taps > 1000) return 256;
  if (plain && taps > 200) return 512;
  return vbench::kMapSide;
}

// Taps of the window's square (an upper bound of the kept ones).
int64_t WindowTaps(int32_t mode, float size) {
  vantrel::FilterParams p;
  vantrel::MakeFilterParams(mode, size, vbench::kMapSide, &p);
  return vantrel::FilterTableSide(p) * vantrel::FilterTableSide(p);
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

void RunMapBench(benchmark::State& state, const Case& c, Picture picture, MapForm form, int64_t taps,
                 const char* function, int32_t mode, float size) {
  qhost::Host& host = vbench::TheHost();
  const int32_t side = SideFor(form, c.plain, taps);
  const QHANDLE in = vbench::PictureMap(picture, form, side);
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
  const std::vector<uint8_t>& in = vbench::PicturePixels(Picture::kPhoto, W);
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
  const std::vector<uint8_t>& in = vbench::PicturePixels(Picture::kPhoto, W);
  std::vector<uint8_t> out(in.size());
  vbench::CallTimer timer(state);
  for (auto _ : state) {
    timer.Start();
    // As the routine does it: the pair table built for the call where it pays.
    vantrel::HsiPairTable pairs;
    if (vantrel::HsiPairTable::Pays(c.level, 3, 3, int64_t{W} * W)) pairs.Build(c.level);
    const vantrel::HsiRuns runs(c.level, 3, 3, &pairs);
    for (int32_t y = 0; y < W; ++y) {
      const size_t row = static_cast<size_t>(y) * W * 3;
      runs.Convert(in.data() + row, out.data() + row, W);
    }
    timer.Stop();
    benchmark::DoNotOptimize(out.data());
  }
  vbench::Report(state, c, timer, static_cast<double>(W) * W);
}

const int kRegistered = [] {
  for (const vbench::BenchMap& w : vbench::kBenchMaps) {
    const Picture picture = w.picture;
    const MapForm form = w.form;
    const std::string base = std::string(vbench::PictureName(picture)) + "/" + vbench::MapFormName(form);
    std::vector<std::pair<int32_t, float>> cases;
    if (picture == Picture::kPhoto && form == MapForm::kBlock) {
      for (int32_t mode = 0; mode < 4; ++mode) {
        for (float S : {1.0f, 2.0f, 5.0f, 10.0f}) cases.push_back({mode, S});
      }
    } else {
      cases = {{0, 5.0f}, {2, 2.0f}};
    }
    for (const auto& fc : cases) {
      const int32_t mode = fc.first;
      const float S = fc.second;
      const int64_t taps = WindowTaps(mode, S);
      vbench::RegisterPair("BM_Filter/" + base + "/mode:" + std::to_string(mode) + "/S:" + vbench::NumName(S),
                           [picture, form, taps, mode, S](benchmark::State& s, const Case& c) {
                             RunMapBench(s, c, picture, form, taps, "calc.RGB.SmoothEx", mode, S);
                           },
                           form == MapForm::kBlock && taps < 1000 ? 0 : 1);
    }
    vbench::RegisterPair("BM_HSI/" + base, [picture, form](benchmark::State& s, const Case& c) {
      RunMapBench(s, c, picture, form, 0, "calc.RGB.ConvertToHSI", 0, 0.0f);
    });
  }
  vbench::RegisterPair("BM_FilterCompute/photo/mode:2/S:2", [](benchmark::State& s, const Case& c) {
    RunFilterCompute(s, c, 2, 2.0f);
  });
  vbench::RegisterPair("BM_HSICompute/photo", &RunHsiCompute);
  return 0;
}();

}  // namespace
