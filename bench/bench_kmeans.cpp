// KmeansRGB and IntegrateCentroidsRGB through the host's registered
// functions, as a script would call them, on the aerial map in the three
// pixel paths.
//
// BM_Kmeans/<path>/K:<k>: ns_per_px is per pixel and per pass (the entry
// point runs at least two passes; each call runs kPasses).
// BM_Integrate/<path>/with_output and .../without_output: per pixel of the
// map (the painting pass included where there is an output).
// fast_bytes (k-means fast rows): the fast form's working memory.
#include <string>

#include "algorithms/kmeans/kmeans_fast.h"
#include "bench/bench_common.h"

namespace {

using vbench::Case;
using vbench::MapForm;

constexpr int32_t kPasses = 2;

// The per-pixel host calls make that path slow: it runs on a smaller map
// (its cost per pixel does not depend on the size).
int32_t SideFor(MapForm form) { return form == MapForm::kPerPixel ? 512 : vbench::kMapSide; }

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

void RunKmeans(benchmark::State& state, const Case& c, MapForm form, int32_t K) {
  qhost::Host& host = vbench::TheHost();
  const int32_t side = SideFor(form);
  const QHANDLE in = vbench::AerialMap(form, side);
  // Mask and buffer allocated beforehand, as a caller that reuses them has
  // them: the call then only writes.
  const QHANDLE mask = vbench::NewMap(form, side, QM_CLUSTER);
  const QHANDLE cent = host.CreateVar(QT_BUFFER);
  host.InitBuffer(cent, K, QB_RGBF);
  vbench::CallTimer timer(state);
  for (auto _ : state) {
    timer.Start();
    const bool ok = CallKmeans(in, mask, K, kPasses, cent);
    timer.Stop();
    if (!ok) {
      state.SkipWithError("KmeansRGB failed");
      break;
    }
  }
  vbench::Report(state, c, timer, static_cast<double>(side) * side * kPasses);
  // The fast form's own working memory (centroid arrays, run buffers, sums,
  // colour cache and candidate grid where used), as the routine sizes it:
  // the heap peak also counts what the host allocates during the call.
  if (!c.plain) {
    vantrel::KmeansAssigner assigner;
    if (assigner.Allocate(K, c.level, static_cast<int64_t>(side) * side)) {
      state.counters["fast_bytes"] = benchmark::Counter(static_cast<double>(assigner.WorkingBytes()),
                                                        benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    }
  }
  host.DeleteVar(cent);
  host.DeleteVar(mask);
}

// A cluster mask of the aerial map in that form, made once with K = 30.
QHANDLE AerialMask(MapForm form, int32_t side, int32_t K) {
  static QHANDLE masks[3] = {0, 0, 0};
  QHANDLE& m = masks[static_cast<int>(form)];
  if (m == 0) {
    qhost::Host& host = vbench::TheHost();
    m = vbench::NewMap(form, side, QM_CLUSTER);
    const QHANDLE cent = host.CreateVar(QT_BUFFER);
    if (!CallKmeans(vbench::AerialMap(form, side), m, K, kPasses, cent)) m = 0;
    host.DeleteVar(cent);
  }
  return m;
}

void RunIntegrate(benchmark::State& state, const Case& c, MapForm form, bool withOutput) {
  constexpr int32_t K = 30;
  qhost::Host& host = vbench::TheHost();
  const int32_t side = SideFor(form);
  const QHANDLE in = vbench::AerialMap(form, side);
  const QHANDLE mask = AerialMask(form, side, K);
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

const int kRegistered = [] {
  for (MapForm form : vbench::kAllForms) {
    const std::string path = vbench::MapFormName(form);
    for (int32_t K : {8, 30, 256}) {
      vbench::RegisterPair("BM_Kmeans/" + path + "/K:" + std::to_string(K),
                           [form, K](benchmark::State& s, const Case& c) { RunKmeans(s, c, form, K); },
                           K == 256 ? 1 : 0);
    }
  }
  for (MapForm form : vbench::kAllForms) {
    const std::string path = vbench::MapFormName(form);
    for (bool withOutput : {true, false}) {
      vbench::RegisterPair("BM_Integrate/" + path + (withOutput ? "/with_output" : "/without_output"),
                           [form, withOutput](benchmark::State& s, const Case& c) {
                             RunIntegrate(s, c, form, withOutput);
                           });
    }
  }
  return 0;
}();

}  // namespace
