// KmeansRGB given options, beside the call without them, on the photograph in
// one block, through the host's registered function as a script calls it.
//
// BM_KmeansOptions/photo/block/K:<k>/<options>: one call of kPasses passes
// ("none": no hOptions, the plain call; "random": seed=1; "kmeans++":
// init=kmeans++ seed=1; "kmeans++_lab": the same with space=lab); ns_per_px is per pixel of the map and per call (the
// options path's passes run on its table of distinct colours, not on the
// pixels). The "/plain" row of each pair is the plain scalar form, the
// oracle of the vector forms. inertia: the sum of squared RGB distances of
// every pixel to its centroid after the call (the same in both rows of a
// pair). The heap peak counts the colour table and the working memory of
// the passes, the seeding and the labelling.
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace {

using vbench::Case;
using vbench::MapForm;
using vbench::Picture;

constexpr int32_t kPasses = 10;

bool SetHandleArg(qhost::Host& host, QHANDLE args, const char* name, QHANDLE v) {
  return host.SetHandle(host.ListItemByName(args, name), v);
}
bool SetIntArg(qhost::Host& host, QHANDLE args, const char* name, int32_t v) {
  return host.SetInt(host.ListItemByName(args, name), v);
}

bool CallKmeans(QHANDLE in, QHANDLE mask, int32_t K, QHANDLE cent, QHANDLE options) {
  qhost::Host& host = vbench::TheHost();
  const QHANDLE args = host.NewArgList("calc.Vantrel.KmeansRGB");
  if (args == 0) return false;
  bool ok = SetHandleArg(host, args, "hMap", in) && SetHandleArg(host, args, "hMask", mask) &&
            SetIntArg(host, args, "nClusters", K) && SetIntArg(host, args, "nIterations", kPasses) &&
            SetHandleArg(host, args, "hCentroids", cent) && SetHandleArg(host, args, "hOptions", options);
  QHANDLE rval = 0;
  bool result = false;
  ok = ok && host.Execute("calc.Vantrel.KmeansRGB", args, &rval) && host.GetBool(rval, &result) && result;
  host.DeleteVar(rval);
  host.DeleteVar(args);
  return ok;
}

// The mask's pixels are 2 bytes, low byte first.
double Inertia(const std::vector<uint8_t>& px, const std::vector<uint8_t>& mask, const QorRGBf* c) {
  double s = 0.0;
  for (size_t i = 0; i < px.size() / 3 && 2 * i + 1 < mask.size(); ++i) {
    const QorRGBf& k = c[mask[2 * i] | (mask[2 * i + 1] << 8)];
    const double d[3] = {static_cast<double>(k.r) - px[3 * i], static_cast<double>(k.g) - px[3 * i + 1],
                         static_cast<double>(k.b) - px[3 * i + 2]};
    s += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  }
  return s;
}

void RunOptions(benchmark::State& state, const Case& c, int32_t K, const char* text) {
  qhost::Host& host = vbench::TheHost();
  const int32_t side = vbench::kMapSide;
  const QHANDLE in = vbench::PictureMap(Picture::kPhoto, MapForm::kBlock, side);
  const QHANDLE mask = vbench::NewMap(MapForm::kBlock, side, QM_CLUSTER);
  const QHANDLE cent = host.CreateVar(QT_BUFFER);
  host.InitBuffer(cent, K, QB_RGBF);
  QHANDLE options = 0;
  if (text != nullptr) {
    options = host.CreateVar(QT_STRING);
    host.SetText(options, text);
  }
  vbench::CallTimer timer(state);
  for (auto _ : state) {
    timer.Start();
    const bool ok = CallKmeans(in, mask, K, cent, options);
    timer.Stop();
    if (!ok) {
      state.SkipWithError("KmeansRGB failed");
      break;
    }
  }
  vbench::Report(state, c, timer, static_cast<double>(side) * side);
  const auto* centroids = static_cast<const QorRGBf*>(host.BufferData(cent));
  if (centroids != nullptr && host.BufferItems(cent) == K) {
    state.counters["inertia"] =
        benchmark::Counter(Inertia(vbench::PicturePixels(Picture::kPhoto, side), host.ReadMap(mask), centroids));
  }
  if (options != 0) host.DeleteVar(options);
  host.DeleteVar(cent);
  host.DeleteVar(mask);
}

const int kRegistered = [] {
  struct Kind {
    const char* name;
    const char* text;
  };
  static const Kind kKinds[] = {{"none", nullptr},
                                {"random", "seed=1"},
                                {"kmeans++", "init=kmeans++ seed=1"},
                                {"kmeans++_lab", "init=kmeans++ seed=1 space=lab"}};
  for (int32_t K : {8, 30, 256}) {
    for (const Kind& kind : kKinds) {
      const char* text = kind.text;
      vbench::RegisterPair("BM_KmeansOptions/photo/block/K:" + std::to_string(K) + "/" + kind.name,
                           [K, text](benchmark::State& s, const Case& c) { RunOptions(s, c, K, text); }, 1);
    }
  }
  return 0;
}();

}  // namespace
