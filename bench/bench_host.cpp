// The host calls the routines make once per pixel, alone: what one
// "progbox.SetProgress", "map.GetPixel" or "map.SetPixel" costs through the
// module's wrappers and the reference host. Each reports ns_per_call.
#include <chrono>

#include "binding/host_table.h"

#include "algorithms/map_job.h"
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

// The host function alone, called through its address as the flat wrapper
// calls it: what the wrapper layer adds is the difference.
void BM_HostProgressBare(benchmark::State& state) {
  qhost::Host& host = vbench::TheHost();
  // A shown window, as the routines report to.
  CqProgBox box;
  box.SetTitle("bench");
  box.ShowWnd();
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

// The floor: the same wrapper calls as the rows above, to a host function
// that only answers true. What a host call costs beyond this is the host's.
bool QOR_CALL EmptyProgress(QPLUGINID, QHANDLE, int64_t, int64_t) { return true; }
bool QOR_CALL EmptyGetPixel(QPLUGINID, QHANDLE, int32_t, int32_t, void*) { return true; }
bool QOR_CALL EmptySetPixel(QPLUGINID, QHANDLE, int32_t, int32_t, const void*) { return true; }

// Puts fn in the module's table for one host function while it lives.
class TableSlot {
 public:
  TableSlot(int slot, void* fn) : slot_(slot), old_(qor::g_hostFn[slot]) { qor::g_hostFn[slot] = fn; }
  ~TableSlot() { qor::g_hostFn[slot_] = old_; }
  TableSlot(const TableSlot&) = delete;
  TableSlot& operator=(const TableSlot&) = delete;

 private:
  int slot_;
  void* old_;
};

// Through the module's wrapper, to the host's function or to the empty one.
void BM_HostProgress(benchmark::State& state, bool empty) {
  vbench::TheHost();
  CqProgBox box;
  box.SetTitle("bench");
  box.ShowWnd();
  const TableSlot slot(QF_progbox_SetProgress,
                       empty ? reinterpret_cast<void*>(&EmptyProgress) : qor::g_hostFn[QF_progbox_SetProgress]);
  int64_t done = 0;
  TimeCalls(state, kCalls, [&] {
    bool all = true;
    for (int64_t i = 0; i < kCalls; ++i) all &= box.SetProgress(done++, int64_t{1} << 40);
    return all;
  });
}
BENCHMARK_CAPTURE(BM_HostProgress, host, false)->Name("BM_Host/progbox.SetProgress")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostProgress, empty, true)
    ->Name("BM_Host/progbox.SetProgress/empty")
    ->Unit(benchmark::kMillisecond);

// The reports as the routines make them: a row of the photograph at a time
// through the module's report loop (JobProgress::Steps), which reads the
// host's function once and calls it through its address. The routines'
// "module" figures take this off for each pixel.
void TimeSteps(benchmark::State& state) {
  vantrel::JobProgress progress("bench", int64_t{1} << 40);
  constexpr int32_t kRow = vbench::kMapSide;
  static_assert(kCalls % kRow == 0, "whole rows");
  TimeCalls(state, kCalls, [&] {
    bool cancelled = false;
    int64_t done = 0;
    for (int64_t i = 0; i < kCalls / kRow; ++i) done += progress.Steps(kRow, &cancelled);
    return done == kCalls && !cancelled;
  });
}

void BM_HostProgressSteps(benchmark::State& state, bool empty) {
  vbench::TheHost();
  const TableSlot slot(QF_progbox_SetProgress,
                       empty ? reinterpret_cast<void*>(&EmptyProgress) : qor::g_hostFn[QF_progbox_SetProgress]);
  TimeSteps(state);
}
BENCHMARK_CAPTURE(BM_HostProgressSteps, host, false)
    ->Name("BM_Host/progbox.SetProgress/steps")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostProgressSteps, empty, true)
    ->Name("BM_Host/progbox.SetProgress/steps/empty")
    ->Unit(benchmark::kMillisecond);

// The same with a Ui, as qorvane and the "Cluster image" command run: each
// report is also counted towards the window's next update.
void BM_HostProgressStepsUi(benchmark::State& state) {
  qhost::Host& host = vbench::TheHost();
  qhost::Ui ui;
  host.SetUi(&ui);
  TimeSteps(state);
  host.SetUi(nullptr);
}
BENCHMARK(BM_HostProgressStepsUi)->Name("BM_Host/progbox.SetProgress/steps/ui")->Unit(benchmark::kMillisecond);

// Set is a template argument: a routine's pixel loop calls one of the two,
// and a choice between them on every call would be timed too.
template <bool Set>
void HostPixel(benchmark::State& state, bool empty) {
  const int32_t side = 1024;
  const QHANDLE m = vbench::AerialMap(vbench::MapForm::kPerPixel, side);
  CqMap map;
  map.Attach(m);
  uint8_t px[4] = {1, 2, 3, 0};
  void* const emptyFn = Set ? reinterpret_cast<void*>(&EmptySetPixel) : reinterpret_cast<void*>(&EmptyGetPixel);
  const int slotNo = Set ? QF_map_SetPixel : QF_map_GetPixel;
  const TableSlot slot(slotNo, empty ? emptyFn : qor::g_hostFn[slotNo]);
  TimeCalls(state, int64_t{side} * side, [&] {
    bool all = true;
    for (int32_t y = 0; y < side; ++y) {
      for (int32_t x = 0; x < side; ++x) {
        if (Set) {
          all &= map.SetPixel(x, y, px);
        } else {
          all &= map.GetPixel(x, y, px);
        }
      }
    }
    return all;
  });
  // The shared input map gets its pixels back.
  if (Set) vbench::TheHost().WriteMap(m, vbench::AerialPixels(side));
}
void BM_HostPixel(benchmark::State& state, bool set, bool empty) {
  if (set) {
    HostPixel<true>(state, empty);
  } else {
    HostPixel<false>(state, empty);
  }
}
BENCHMARK_CAPTURE(BM_HostPixel, get, false, false)->Name("BM_Host/map.GetPixel")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostPixel, set, true, false)->Name("BM_Host/map.SetPixel")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostPixel, get_empty, false, true)
    ->Name("BM_Host/map.GetPixel/empty")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostPixel, set_empty, true, true)
    ->Name("BM_Host/map.SetPixel/empty")
    ->Unit(benchmark::kMillisecond);

}  // namespace
