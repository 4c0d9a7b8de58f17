// The host calls the routines make once per pixel, alone: what one
// "progbox.SetProgress", "map.GetPixel" or "map.SetPixel" costs through the
// module's wrappers and the reference host. Each reports ns_per_call.
#include <chrono>

#include "bench/bench_common.h"
#include "binding/cq_map.h"
#include "binding/cq_var.h"

namespace {

constexpr int64_t kCalls = 1 << 20;

// Runs calls() once per iteration (it makes callsPerRun calls) and reports
// the time per call.
template <class Calls>
void TimeCalls(benchmark::State& state, int64_t callsPerRun, Calls&& calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(calls());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double n = static_cast<double>(callsPerRun) * static_cast<double>(state.iterations());
  state.counters["ns_per_call"] = benchmark::Counter(seconds * 1e9 / n);
}

void BM_HostProgress(benchmark::State& state) {
  vbench::TheHost();
  CqProgBox box;
  box.SetTitle("bench");
  box.ShowWnd();
  int64_t done = 0;
  TimeCalls(state, kCalls, [&] {
    bool all = true;
    for (int64_t i = 0; i < kCalls; ++i) all &= box.SetProgress(done++, int64_t{1} << 40);
    return all;
  });
}
BENCHMARK(BM_HostProgress)->Name("BM_Host/progbox.SetProgress")->Unit(benchmark::kMillisecond);

// The host function alone, called through its address as the flat wrapper
// calls it: what the wrapper layer adds is the difference.
void BM_HostProgressBare(benchmark::State& state) {
  qhost::Host& host = vbench::TheHost();
  CqProgBox box;
  auto fn = reinterpret_cast<PFN_progbox_SetProgress>(host.Lookup()(host.PluginID(), "progbox.SetProgress"));
  const QPLUGINID pid = host.PluginID();
  const QHANDLE h = box.GetHandle();
  int64_t done = 0;
  TimeCalls(state, kCalls, [&] {
    bool all = true;
    for (int64_t i = 0; i < kCalls; ++i) all &= fn(pid, h, done++, int64_t{1} << 40);
    return all;
  });
}
BENCHMARK(BM_HostProgressBare)->Name("BM_Host/progbox.SetProgress/bare")->Unit(benchmark::kMillisecond);

void BM_HostPixel(benchmark::State& state, bool set) {
  const int32_t side = 1024;
  const QHANDLE m = vbench::AerialMap(vbench::MapForm::kPerPixel, side);
  CqMap map;
  map.Attach(m);
  uint8_t px[4] = {1, 2, 3, 0};
  TimeCalls(state, int64_t{side} * side, [&] {
    bool all = true;
    for (int32_t y = 0; y < side; ++y) {
      for (int32_t x = 0; x < side; ++x) all &= set ? map.SetPixel(x, y, px) : map.GetPixel(x, y, px);
    }
    return all;
  });
  // The shared input map gets its pixels back.
  if (set) vbench::TheHost().WriteMap(m, vbench::AerialPixels(side));
}
BENCHMARK_CAPTURE(BM_HostPixel, get, false)->Name("BM_Host/map.GetPixel")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostPixel, set, true)->Name("BM_Host/map.SetPixel")->Unit(benchmark::kMillisecond);

}  // namespace
