// KmeansRGB and IntegrateCentroidsRGB through the host's registered
// functions, as a script would call them, on the pictures in the three
// pixel paths.
//
// BM_Kmeans/<picture>/<path>/K:<k>: ns_per_px is per pixel and per pass
// (the entry point runs at least two passes; each call runs kPasses).
// BM_Integrate/<picture>/<path>/with_output and .../without_output: per
// pixel of the map (the painting pass included where there is an output).
// BM_IntegrateCompute/photo: IntegrateCentroidsRGB's own work on the
// photograph's pixels and K = 30 mask in memory, without host or progress
// calls: the check of the indices, the sums and the painting (the plain
// per-pixel rule, or the fast rows at the level in force).
// BM_KmeansPasses/photo/block/K:<k>/passes:<n>: the headline, a run of n
// passes as users run them, ns_per_px per pixel and per pass.
// fast_bytes (k-means fast rows): the fast form's working memory.
// table_bytes, table_peak_bytes, colours (runs of 3 passes or more, one
// block): the colour table's memory kept across the passes and the most it
// holds while numbering the colours, and the colours it numbered.
// scanned_per_block, pruned, cache_hits (k-means fast rows, one block): one
// pass of the fast assignment over the picture with the centroids the call
// ended with: centroids scanned per block of pixels, the share of the K
// centroids the candidate grid left out, the share of pixels the colour
// cache answered.
#include <string>
#include <utility>
#include <vector>

#include "algorithms/integrate/integrate_fast.h"
#include "algorithms/kmeans/kmeans_colour_table.h"
#include "algorithms/kmeans/kmeans_fast.h"
#include "bench/bench_common.h"

namespace {

using vbench::Case;
using vbench::MapForm;
using vbench::Picture;

constexpr int32_t kPasses = 2;

// The per-pixel host calls make that path slow: it runs on a smaller map
// (its cost per pixel does not depend on the size). So does the plain scan
// at large K, which costs K distances a pixel.
int32_t SideFor(MapForm form, bool plain = false, int32_t K = 0) {
  if (form == MapForm::kPerPixel) return 512;
  if (plain && K >= 16384) return 128;
  if (plain && K >= 1024) return 512;
  if (plain && K >= 256) return 1024;
  return vbench::kMapSide;
}

bool SetHandleArg(qhost::Host& host, QHANDLE args, const char* name, QHANDLE v) {
  return host.SetHandle(host.ListItemByName(args, name), v);
}
bool SetIntArg(qhost::Host& host, QHANDLE args, const char* name, int32_t v) {
  return host.SetInt(host.ListItemByName(args, name), v);
}

// Runs a registered function with its argument list; its return value must be true.
bool Execute(const char* function, QHANDLE args) {
  qhost::Host& host = vbench::TheHost();
  QHANDLE rval = 0;
  bool result = false;
  const bool ok = host.Execute(function, args, &rval) && host.GetBool(rval, &result) && result;
  host.DeleteVar(rval);
  return ok;
}

bool CallKmeans(QHANDLE in, QHANDLE mask, int32_t K, int32_t passes, QHANDLE cent) {
  qhost::Host& host = vbench::TheHost();
  const QHANDLE args = host.NewArgList("calc.Vantrel.KmeansRGB");
  if (args == 0) return false;
  bool ok = SetHandleArg(host, args, "hMap", in) && SetHandleArg(host, args, "hMask", mask) &&
            SetIntArg(host, args, "nClusters", K) && SetIntArg(host, args, "nIterations", passes) &&
            SetHandleArg(host, args, "hCentroids", cent);
  ok = ok && Execute("calc.Vantrel.KmeansRGB", args);
  host.DeleteVar(args);
  return ok;
}

bool CallIntegrate(QHANDLE in, QHANDLE mask, QHANDLE out, QHANDLE means, QHANDLE counts, int32_t K) {
  qhost::Host& host = vbench::TheHost();
  const QHANDLE args = host.NewArgList("calc.Vantrel.IntegrateCentroidsRGB");
  if (args == 0) return false;
  bool ok = SetHandleArg(host, args, "hImage", in) && SetHandleArg(host, args, "hMask", mask) &&
            SetHandleArg(host, args, "hOutputImage", out) && SetHandleArg(host, args, "hCentroidBuf", means) &&
            SetHandleArg(host, args, "hCentroidCntBuf", counts) && SetIntArg(host, args, "nCentroids", K);
  ok = ok && Execute("calc.Vantrel.IntegrateCentroidsRGB", args);
  host.DeleteVar(args);
  return ok;
}

void RunKmeans(benchmark::State& state, const Case& c, Picture picture, MapForm form, int32_t K,
               int32_t passes = kPasses) {
  qhost::Host& host = vbench::TheHost();
  const int32_t side = SideFor(form, c.plain, K);
  const QHANDLE in = vbench::PictureMap(picture, form, side);
  // Mask and buffer allocated beforehand, as a caller that reuses them has
  // them: the call then only writes.
  const QHANDLE mask = vbench::NewMap(form, side, QM_CLUSTER);
  const QHANDLE cent = host.CreateVar(QT_BUFFER);
  host.InitBuffer(cent, K, QB_RGBF);
  vbench::CallTimer timer(state);
  for (auto _ : state) {
    timer.Start();
    const bool ok = CallKmeans(in, mask, K, passes, cent);
    timer.Stop();
    if (!ok) {
      state.SkipWithError("KmeansRGB failed");
      break;
    }
  }
  vbench::Report(state, c, timer, static_cast<double>(side) * side * passes);
  // The fast form's own working memory (centroid arrays, run buffers, sums,
  // colour cache and candidate grid where used), as the routine sizes it:
  // the heap peak also counts what the host allocates during the call.
  if (!c.plain) {
    vantrel::KmeansAssigner assigner;
    if (assigner.Allocate(K, c.level, static_cast<int64_t>(side) * side)) {
      state.counters["fast_bytes"] = benchmark::Counter(static_cast<double>(assigner.WorkingBytes()),
                                                        benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
      // The pruning of one pass with the call's final centroids.
      const auto* centroids = static_cast<const QorRGBf*>(host.BufferData(cent));
      if (form == MapForm::kBlock && centroids != nullptr && host.BufferItems(cent) == K) {
        const std::vector<uint8_t>& px = vbench::PicturePixels(picture, side);
        assigner.BeginPass(centroids);
        int32_t idx[vantrel::KmeansAssigner::kRun];
        float dist[vantrel::KmeansAssigner::kRun];
        const int64_t n = static_cast<int64_t>(side) * side;
        for (int64_t i = 0; i < n; i += vantrel::KmeansAssigner::kRun) {
          const int32_t run = static_cast<int32_t>(n - i < vantrel::KmeansAssigner::kRun ? n - i : vantrel::KmeansAssigner::kRun);
          assigner.AssignRun(px.data() + i * 3, 3, run, idx, dist);
        }
        const double blocks = static_cast<double>(assigner.ScannedBlocks());
        const double scanned = blocks > 0 ? static_cast<double>(assigner.ScannedCentroids()) / blocks : K;
        state.counters["scanned_per_block"] = benchmark::Counter(scanned);
        state.counters["pruned"] = benchmark::Counter(1.0 - scanned / K);
        if (assigner.CacheLookups() > 0) {
          state.counters["cache_hits"] = benchmark::Counter(static_cast<double>(assigner.CacheHits()) /
                                                            static_cast<double>(assigner.CacheLookups()));
        }
      }
    }
  }
  if (!c.plain && form == MapForm::kBlock &&
      vantrel::KmeansColourTable::Pays(K, passes, static_cast<int64_t>(side) * side)) {
    const std::vector<uint8_t>& px = vbench::PicturePixels(picture, side);
    PixelView view = PixelView::Packed(const_cast<uint8_t*>(px.data()), side, side, 3);
    vantrel::KmeansColourTable table;
    if (table.Build(view, side, side)) {
      state.counters["table_bytes"] = benchmark::Counter(static_cast<double>(table.WorkingBytes()),
                                                         benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
      state.counters["table_peak_bytes"] = benchmark::Counter(static_cast<double>(table.PeakBytes()),
                                                              benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
      state.counters["colours"] = benchmark::Counter(static_cast<double>(table.Colours()));
    }
  }
  host.DeleteVar(cent);
  host.DeleteVar(mask);
}

// A cluster mask of the picture in that form, made once with K = 30.
QHANDLE PictureMask(Picture picture, MapForm form, int32_t side, int32_t K) {
  static QHANDLE masks[2][3] = {{0, 0, 0}, {0, 0, 0}};
  QHANDLE& m = masks[static_cast<int>(picture)][static_cast<int>(form)];
  if (m == 0) {
    qhost::Host& host = vbench::TheHost();
    m = vbench::NewMap(form, side, QM_CLUSTER);
    const QHANDLE cent = host.CreateVar(QT_BUFFER);
    if (!CallKmeans(vbench::PictureMap(picture, form, side), m, K, kPasses, cent)) m = 0;
    host.DeleteVar(cent);
  }
  return m;
}

void RunIntegrate(benchmark::State& state, const Case& c, Picture picture, MapForm form, bool withOutput) {
  constexpr int32_t K = 30;
  qhost::Host& host = vbench::TheHost();
  const int32_t side = SideFor(form);
  const QHANDLE in = vbench::PictureMap(picture, form, side);
  const QHANDLE mask = PictureMask(picture, form, side, K);
  if (mask == 0) {
    state.SkipWithError("no mask");
    return;
  }
  const QHANDLE out = withOutput ? vbench::NewMap(form, side, QM_RGB) : 0;
  const QHANDLE means = host.CreateVar(QT_BUFFER);
  const QHANDLE counts = host.CreateVar(QT_BUFFER);
  host.InitBuffer(means, K, QB_RGBF);
  host.InitBuffer(counts, K, QB_INT64);
  vbench::CallTimer timer(state);
  for (auto _ : state) {
    timer.Start();
    const bool ok = CallIntegrate(in, mask, out, means, counts, K);
    timer.Stop();
    if (!ok) {
      state.SkipWithError("IntegrateCentroidsRGB failed");
      break;
    }
  }
  vbench::Report(state, c, timer, static_cast<double>(side) * side);
  host.DeleteVar(counts);
  host.DeleteVar(means);
  if (out != 0) host.DeleteVar(out);
}

void RunIntegrateCompute(benchmark::State& state, const Case& c) {
  constexpr int32_t K = 30;
  const int32_t side = vbench::kMapSide;
  const std::vector<uint8_t>& in = vbench::PicturePixels(Picture::kPhoto, side);
  const QHANDLE maskMap = PictureMask(Picture::kPhoto, MapForm::kBlock, side, K);
  qhost::MapInfo info;
  if (maskMap == 0 || !vbench::TheHost().GetMapInfo(maskMap, &info) || info.pixelSize != 2) {
    state.SkipWithError("no mask");
    return;
  }
  const std::vector<uint8_t> mask = vbench::TheHost().ReadMap(maskMap);
  const size_t n = static_cast<size_t>(side) * side;
  std::vector<uint8_t> colours(4 * K), out(3 * n);
  for (int32_t k = 0; k < K; ++k) {
    for (int ch = 0; ch < 3; ++ch) colours[4 * k + ch] = static_cast<uint8_t>(40 + 7 * k + 50 * ch);
  }
  std::vector<int64_t> sums(3 * K), counts(K);
  vbench::CallTimer timer(state);
  for (auto _ : state) {
    timer.Start();
    if (c.plain) {
      for (size_t i = 0; i < n; ++i) {
        const uint32_t idx = mask[2 * i] | (uint32_t{mask[2 * i + 1]} << 8);
        if (idx >= static_cast<uint32_t>(K)) continue;
        sums[3 * idx] += in[3 * i];
        sums[3 * idx + 1] += in[3 * i + 1];
        sums[3 * idx + 2] += in[3 * i + 2];
        ++counts[idx];
      }
      for (size_t i = 0; i < n; ++i) {
        const uint32_t idx = mask[2 * i] | (uint32_t{mask[2 * i + 1]} << 8);
        for (int ch = 0; ch < 3; ++ch) out[3 * i + ch] = idx < static_cast<uint32_t>(K) ? colours[4 * idx + ch] : 0;
      }
    } else {
      vantrel::IntegrateSums banked;
      vantrel::IntegratePainter painter;
      if (!banked.Allocate(K, c.level) || !painter.Prepare(K, colours.data(), 3, c.level)) {
        state.SkipWithError("no memory");
        break;
      }
      for (int32_t y = 0; y < side; ++y) {
        const uint8_t* m = mask.data() + 2 * static_cast<size_t>(y) * side;
        const int32_t go = vantrel::TakenIndexRun(m, 2, side, K, c.level);
        banked.AddRun(in.data() + 3 * static_cast<size_t>(y) * side, 3, m, 2, go);
      }
      banked.Fold(sums.data(), counts.data());
      for (int32_t y = 0; y < side; ++y) {
        const uint8_t* m = mask.data() + 2 * static_cast<size_t>(y) * side;
        const int32_t go = vantrel::TakenIndexRun(m, 2, side, K, c.level);
        painter.PaintRun(m, 2, out.data() + 3 * static_cast<size_t>(y) * side, go);
      }
    }
    timer.Stop();
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(sums.data());
  }
  vbench::Report(state, c, timer, static_cast<double>(n));
}

const int kRegistered = [] {
  // The photograph: every K of the sweep in one block, K = 30 on the host
  // paths; the aerial sample beside it at the headline K.
  for (const vbench::BenchMap& w : vbench::kBenchMaps) {
    const Picture picture = w.picture;
    const MapForm form = w.form;
    const std::string base = std::string(vbench::PictureName(picture)) + "/" + vbench::MapFormName(form);
    std::vector<int32_t> ks = {30};
    if (picture == Picture::kPhoto && form == MapForm::kBlock) ks = {8, 30, 64, 256, 1024, 16384};
    if (picture == Picture::kAerial) ks = {8, 30, 256};
    for (int32_t K : ks) {
      vbench::RegisterPair("BM_Kmeans/" + base + "/K:" + std::to_string(K),
                           [picture, form, K](benchmark::State& s, const Case& c) { RunKmeans(s, c, picture, form, K); },
                           K >= 256 ? 1 : 0);
    }
    for (bool withOutput : {true, false}) {
      if (picture == Picture::kAerial && !withOutput) continue;
      vbench::RegisterPair("BM_Integrate/" + base + (withOutput ? "/with_output" : "/without_output"),
                           [picture, form, withOutput](benchmark::State& s, const Case& c) {
                             RunIntegrate(s, c, picture, form, withOutput);
                           });
    }
  }
  vbench::RegisterPair("BM_IntegrateCompute/photo", &RunIntegrateCompute);
  // The headline: runs of many passes on the photograph.
  for (int32_t K : {8, 30, 256, 1024}) {
    constexpr int32_t kRunPasses = 10;
    const std::string base =
        "BM_KmeansPasses/photo/block/K:" + std::to_string(K) + "/passes:" + std::to_string(kRunPasses);
    vbench::RegisterPair(
        base, [K](benchmark::State& s, const Case& c) { RunKmeans(s, c, Picture::kPhoto, MapForm::kBlock, K, kRunPasses); },
        1);
  }
  return 0;
}();

}  // namespace
