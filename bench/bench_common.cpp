#include "bench/bench_common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "binding/export_table.h"
#include "binding/exports.h"
#include "sample/aerial.h"

namespace vbench {

// ---- the host ----

void* StaticExport(const char* name) { return qor::FindExport(name); }

qhost::Host& TheHost() {
  static qhost::Host* const host = [] {
    auto* h = new qhost::Host();
    h->UseExports(&StaticExport);
    std::string error;
    if (!h->BindModule(&error)) {
      std::fprintf(stderr, "vantrel_bench: cannot bind the module: %s\n", error.c_str());
      std::exit(1);
    }
    return h;
  }();
  return *host;
}

// ---- maps ----

const char* MapFormName(MapForm form) {
  switch (form) {
    case MapForm::kBlock: return "block";
    case MapForm::kPerPixel: return "perpixel";
    case MapForm::kMosaic: return "mosaic";
  }
  return "?";
}

const std::vector<uint8_t>& AerialPixels(int32_t side) {
  static std::map<int32_t, std::vector<uint8_t>> cache;
  auto it = cache.find(side);
  if (it == cache.end()) it = cache.emplace(side, MakeAerialRGB(side, side, kAerialSeed)).first;
  return it->second;
}

QHANDLE NewMap(MapForm form, int32_t side, int32_t mapType) {
  qhost::Host& host = TheHost();
  const QHANDLE m = host.CreateVar(QT_MAP);
  if (m == 0) return 0;
  if (mapType != 0) host.InitMap(m, side, side, mapType, form == MapForm::kMosaic ? kTileSize : 0);
  if (form == MapForm::kPerPixel) host.RefuseDirect(m, true);
  return m;
}

QHANDLE AerialMap(MapForm form, int32_t side) {
  static std::map<std::pair<int, int32_t>, QHANDLE> cache;
  const auto key = std::make_pair(static_cast<int>(form), side);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const QHANDLE m = NewMap(form, side, QM_RGB);
  if (m == 0 || !TheHost().WriteMap(m, AerialPixels(side))) {
    std::fprintf(stderr, "vantrel_bench: cannot make the %s map\n", MapFormName(form));
    std::exit(1);
  }
  cache.emplace(key, m);
  return m;
}

std::string AerialPng(int32_t side) {
  static std::map<int32_t, std::string> cache;
  auto it = cache.find(side);
  if (it != cache.end()) return it->second;
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel_bench_" +
                           std::to_string(static_cast<long>(getpid())) + "_aerial" + std::to_string(side) +
                           ".png";
  qhost::Host& host = TheHost();
  const QHANDLE m = host.CreateVar(QT_MAP);
  std::string error;
  if (m == 0 || !host.InitMap(m, side, side, QM_RGB) || !host.WriteMap(m, AerialPixels(side)) ||
      !host.SaveImage(m, path, &error)) {
    std::fprintf(stderr, "vantrel_bench: cannot write %s: %s\n", path.c_str(), error.c_str());
    std::exit(1);
  }
  host.DeleteVar(m);
  cache.emplace(side, path);
  return path;
}

// ---- timing and counters ----

void CallTimer::Start() {
  base_ = HeapInUse();
  ResetHeapPeak();
  t0_ = std::chrono::steady_clock::now();
}

void CallTimer::Stop() {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  const int64_t peak = HeapPeak() - base_;
  if (peak > heapPeak_) heapPeak_ = peak;
  state_.SetIterationTime(s);
  seconds_ += s;
  ++calls_;
}

namespace {
std::map<std::string, double>& PlainNs() {
  static std::map<std::string, double> m;
  return m;
}
}  // namespace

void Report(benchmark::State& state, const Case& c, const CallTimer& timer, double unitsPerCall) {
  if (timer.Calls() == 0 || unitsPerCall <= 0) return;
  const double ns = timer.Seconds() * 1e9 / (static_cast<double>(timer.Calls()) * unitsPerCall);
  state.counters["ns_per_px"] = benchmark::Counter(ns);
  state.counters["heap_peak"] = benchmark::Counter(static_cast<double>(timer.HeapPeakBytes()),
                                                   benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["px"] = benchmark::Counter(unitsPerCall);
  if (c.plain) {
    PlainNs()[c.base] = ns;
  } else {
    auto it = PlainNs().find(c.base);
    if (it != PlainNs().end() && ns > 0) state.counters["x_plain"] = benchmark::Counter(it->second / ns);
  }
  state.SetLabel(vantrel::SimdLevelName(c.level));
}

void RegisterPair(const std::string& base, BenchFn fn, int64_t iterations) {
  for (int plain = 1; plain >= 0; --plain) {
    const std::string name = plain ? base + "/plain" : base;
    auto* b = benchmark::RegisterBenchmark(name.c_str(), [base, fn, plain](benchmark::State& state) {
      Case c;
      c.base = base;
      c.plain = plain != 0;
      if (c.plain) vantrel::ForceSimdLevel(vantrel::SimdLevel::kScalar);
      else vantrel::ResetSimdLevel();
      c.level = vantrel::ActiveSimdLevel();
      fn(state, c);
      vantrel::ResetSimdLevel();
    });
    b->UseManualTime()->Unit(benchmark::kMillisecond);
    if (iterations > 0) b->Iterations(iterations);
  }
}

std::string NumName(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace vbench

BENCHMARK_MAIN();
