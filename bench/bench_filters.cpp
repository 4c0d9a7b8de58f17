// FilterRGB in its four modes and RGB2HSI, through the host's registered
// functions, as a script would call them: every mode at S = 1, 2, 5 and 10
// on the photograph in one block, the host paths and the aerial sample at
// the headline widths.
#include <string>
#include <utility>
#include <vector>

#include "algorithms/hsi/hsi_fast.h"
#include "algorithms/hsi/hsi_pixel.h"
#include "algorithms/integrate/integrate_fast.h"
#include "algorithms/smooth/box_sums.h"
#include "algorithms/smooth/filter_fast.h"
#include "algorithms/smooth/filter_window.h"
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

void RunMapBenchAt(benchmark::State& state, const Case& c, Picture picture, MapForm form, int32_t side,
                   const char* function, int32_t mode, float size) {
  qhost::Host& host = vbench::TheHost();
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

void RunMapBench(benchmark::State& state, const Case& c, Picture picture, MapForm form, int64_t taps,
                 const char* function, int32_t mode, float size) {
  RunMapBenchAt(state, c, picture, form, SideFor(form, c.plain, taps), function, mode, size);
}

// W x H pixels of pixelSize bytes, read in place.
PixelView ViewOf(const std::vector<uint8_t>& in, int32_t W, int32_t H, int32_t pixelSize) {
  return PixelView::Packed(const_cast<uint8_t*>(in.data()), W, H, pixelSize);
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
    const PixelView view = ViewOf(in, W, H, 3);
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

// ---- the vector kernels alone, on every level of this processor ----
//
// BM_Kernel/<kernel>/px:<bytes a pixel>/<level>: one kernel over the
// photograph's 2048 x 2048 pixels (ns_per_px over them), the level forced,
// so that a kernel's forms can be set side by side level by level.

// The photograph's pixels with pixelSize bytes each (a fourth byte 0).
const std::vector<uint8_t>& PhotoPixels(int32_t pixelSize) {
  static std::vector<uint8_t> four;
  const std::vector<uint8_t>& three = vbench::PicturePixels(Picture::kPhoto, vbench::kMapSide);
  if (pixelSize == 3) return three;
  if (four.empty()) {
    four.resize(three.size() / 3 * 4);
    for (size_t i = 0; i < three.size() / 3; ++i) {
      for (int c = 0; c < 3; ++c) four[4 * i + c] = three[3 * i + c];
    }
  }
  return four;
}

// A mask of 30 clusters from the colours' high bits (no k-means needed to
// time the kernels).
const std::vector<uint8_t>& PhotoMask() {
  static std::vector<uint8_t> mask;
  if (mask.empty()) {
    const std::vector<uint8_t>& in = PhotoPixels(3);
    mask.resize(in.size() / 3 * 2);
    for (size_t i = 0; i < in.size() / 3; ++i) {
      const uint32_t k = ((in[3 * i] >> 5) * 5 + (in[3 * i + 1] >> 6) * 3 + (in[3 * i + 2] >> 7)) % 30;
      mask[2 * i] = static_cast<uint8_t>(k);
    }
  }
  return mask;
}

using KernelFn = void (*)(vantrel::SimdLevel level, int32_t pixelSize);

void HsiArithmetic(vantrel::SimdLevel level, int32_t px) {
  static std::vector<uint8_t> out;
  const std::vector<uint8_t>& in = PhotoPixels(px);
  out.resize(in.size());
  const int32_t W = vbench::kMapSide;
  const vantrel::HsiRuns runs(level, px, px);
  for (int32_t y = 0; y < W; ++y) {
    const size_t row = static_cast<size_t>(y) * W * px;
    runs.Convert(in.data() + row, out.data() + row, W);
  }
  benchmark::DoNotOptimize(out.data());
}

void HsiPairs(vantrel::SimdLevel level, int32_t px) {
  static vantrel::HsiPairTable pairs;
  if (!pairs.Built()) pairs.Build(level);
  static std::vector<uint8_t> out;
  const std::vector<uint8_t>& in = PhotoPixels(px);
  out.resize(in.size());
  const int32_t W = vbench::kMapSide;
  const vantrel::HsiRuns runs(level, px, px, &pairs);
  for (int32_t y = 0; y < W; ++y) {
    const size_t row = static_cast<size_t>(y) * W * px;
    runs.Convert(in.data() + row, out.data() + row, W);
  }
  benchmark::DoNotOptimize(out.data());
}

void HsiPairTableBuild(vantrel::SimdLevel level, int32_t) {
  vantrel::HsiPairTable pairs;
  pairs.Build(level);
  benchmark::DoNotOptimize(pairs.Entries());
}

// Smoothing by running sums (box, S given by the name's radius) or by the
// window-order rows (Gaussian).
template <int32_t kMode, int kTenthsS>
void Smooth(vantrel::SimdLevel level, int32_t px) {
  static std::vector<uint8_t> out;
  const std::vector<uint8_t>& in = PhotoPixels(px);
  out.resize(in.size());
  const int32_t W = vbench::kMapSide;
  vantrel::FilterParams p;
  vantrel::MakeFilterParams(kMode, kTenthsS / 10.0f, W, &p);
  std::vector<float> table;
  vantrel::BuildFilterTable(p, &table);
  const PixelView view = ViewOf(in, W, W, px);
  if (kMode == vantrel::kFilterBox) {
    vantrel::BoxSums sums;
    if (!sums.Init(level, p, table.data(), view, W, W)) return;
    for (int32_t y = 0; y < W; ++y) sums.Row(y, W, out.data() + static_cast<size_t>(y) * W * px, px);
  } else {
    vantrel::FilterRows rows;
    if (!rows.Init(level, p, table.data(), view, W, W)) return;
    for (int32_t y = 0; y < W; ++y) rows.Row(y, W, out.data() + static_cast<size_t>(y) * W * px, px);
  }
  benchmark::DoNotOptimize(out.data());
}

void IntegrateAdd(vantrel::SimdLevel level, int32_t px) {
  constexpr int32_t K = 30;
  const std::vector<uint8_t>& in = PhotoPixels(px);
  const std::vector<uint8_t>& mask = PhotoMask();
  const int32_t W = vbench::kMapSide;
  vantrel::IntegrateSums banked;
  std::vector<int64_t> sums(3 * K), counts(K);
  if (!banked.Allocate(K, level)) return;
  for (int32_t y = 0; y < W; ++y) {
    const uint8_t* m = mask.data() + 2 * static_cast<size_t>(y) * W;
    const int32_t go = vantrel::TakenIndexRun(m, 2, W, K, level);
    banked.AddRun(in.data() + static_cast<size_t>(px) * y * W, px, m, 2, go);
  }
  banked.Fold(sums.data(), counts.data());
  benchmark::DoNotOptimize(sums.data());
}

void IntegratePaint(vantrel::SimdLevel level, int32_t px) {
  constexpr int32_t K = 30;
  const std::vector<uint8_t>& mask = PhotoMask();
  const int32_t W = vbench::kMapSide;
  static std::vector<uint8_t> out;
  out.resize(static_cast<size_t>(px) * W * W);
  std::vector<uint8_t> colours(4 * K);
  for (int32_t k = 0; k < K; ++k) {
    for (int ch = 0; ch < 3; ++ch) colours[4 * k + ch] = static_cast<uint8_t>(40 + 7 * k + 50 * ch);
  }
  vantrel::IntegratePainter painter;
  if (!painter.Prepare(K, colours.data(), px, level)) return;
  for (int32_t y = 0; y < W; ++y) {
    const uint8_t* m = mask.data() + 2 * static_cast<size_t>(y) * W;
    const int32_t go = vantrel::TakenIndexRun(m, 2, W, K, level);
    painter.PaintRun(m, 2, out.data() + static_cast<size_t>(px) * y * W, go);
  }
  benchmark::DoNotOptimize(out.data());
}

void RegisterKernel(const char* name, KernelFn fn) {
  for (int32_t px : {3, 4}) {
    for (int l = 1; l <= static_cast<int>(vantrel::DetectedSimdLevel()); ++l) {
      const auto level = static_cast<vantrel::SimdLevel>(l);
      const std::string full =
          std::string("BM_Kernel/") + name + "/px:" + std::to_string(px) + "/" + vantrel::SimdLevelName(level);
      benchmark::RegisterBenchmark(full.c_str(), [fn, level, px](benchmark::State& state) {
        PhotoPixels(px);
        PhotoMask();
        vantrel::ForceSimdLevel(level);
        vbench::CallTimer timer(state);
        for (auto _ : state) {
          timer.Start();
          fn(level, px);
          timer.Stop();
        }
        vantrel::ResetSimdLevel();
        const double pixels = static_cast<double>(vbench::kMapSide) * vbench::kMapSide;
        state.counters["ns_per_px"] =
            benchmark::Counter(timer.Calls() > 0 ? timer.Seconds() * 1e9 / (pixels * timer.Calls()) : 0.0);
      })->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
}

const int kKernels = [] {
  RegisterKernel("hsi_arithmetic", &HsiArithmetic);
  RegisterKernel("hsi_pairs", &HsiPairs);
  RegisterKernel("hsi_pair_table", &HsiPairTableBuild);
  RegisterKernel("box_sums/S:2", &Smooth<vantrel::kFilterBox, 20>);
  RegisterKernel("box_sums/S:80", &Smooth<vantrel::kFilterBox, 800>);
  RegisterKernel("gauss_rows/S:2", &Smooth<vantrel::kFilterGaussian, 20>);
  RegisterKernel("integrate_add", &IntegrateAdd);
  RegisterKernel("integrate_paint", &IntegratePaint);
  return 0;
}();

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
  // The host paths on the maps below the pair table's size (2^14 to 2^16
  // pixels), one pixel a host call.
  for (const MapForm form : {MapForm::kPerPixel, MapForm::kMosaic}) {
    for (const int32_t side : {128, 181, 255}) {
      vbench::RegisterPair(std::string("BM_HSISmall/photo/") + vbench::MapFormName(form) + "/side:" +
                               std::to_string(side),
                           [form, side](benchmark::State& s, const Case& c) {
                             RunMapBenchAt(s, c, Picture::kPhoto, form, side, "calc.RGB.ConvertToHSI", 0, 0.0f);
                           });
    }
  }
  return 0;
}();

}  // namespace
