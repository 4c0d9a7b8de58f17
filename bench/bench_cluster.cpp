// The whole "Cluster image" command through the host, as a user runs it: the
// file selector answered with a saved 2048 x 2048 PNG of the picture, the settings
// confirmed with K = 30 and 10 passes; the image is loaded, smoothed,
// clustered and averaged, and the bitmap and the table are written beside it.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "bench/bench_common.h"

namespace {

using vbench::Case;

class BenchUi : public qhost::Ui {
 public:
  bool ChooseFile(const std::string&, const std::string&, std::string* path) override {
    *path = file;
    return true;
  }
  bool EditList(const std::string&, qhost::Host& host, QHANDLE list) override {
    host.SetInt(host.ListItemByName(list, "nClustersMax"), 30);
    host.SetInt(host.ListItemByName(list, "nMaxIterations"), 10);
    return true;
  }
  std::string file;
};

double SecondsOf(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Cluster(benchmark::State& state, const Case& c, vbench::Picture picture) {
  qhost::Host& host = vbench::TheHost();
  const int32_t side = vbench::kMapSide;
  BenchUi ui;
  ui.file = vbench::PicturePng(picture, side);
  // What the command writes beside the picture.
  const std::string stem = ui.file.substr(0, ui.file.size() - 4);
  vbench::RemoveAtExit(stem + "_clustered.bmp");
  vbench::RemoveAtExit(stem + "_centroids.csv");
  host.SetUi(&ui);
  vbench::CallTimer timer(state);
  bool failed = false;
  for (auto _ : state) {
    host.ClearMessages();
    timer.Start();
    QHANDLE rval = 0;
    const bool ok = host.Execute("UI.Vantrel.ClusterImage_UI", 0, &rval);
    timer.Stop();
    host.DeleteVar(rval);
    if (!ok || !host.Reports().empty()) {
      failed = true;
      break;
    }
  }
  host.SetUi(nullptr);
  if (failed) {
    state.SkipWithError("the command failed or reported");
    return;
  }
  vbench::Report(state, c, timer, static_cast<double>(side) * side);
  // The host's own file work inside the command, for reading the figure:
  // loading the PNG and writing the bitmap.
  const QHANDLE m = host.CreateVar(QT_MAP);
  std::string error;
  const std::string bmp = ui.file + ".bench.bmp";
  const double load = SecondsOf([&] { host.LoadImage(m, ui.file, 0, &error); });
  const double save = SecondsOf([&] { host.SaveImage(m, bmp, &error); });
  host.DeleteVar(m);
  std::remove(bmp.c_str());
  const double px = static_cast<double>(side) * side;
  state.counters["load_ns_per_px"] = benchmark::Counter(load * 1e9 / px);
  state.counters["save_ns_per_px"] = benchmark::Counter(save * 1e9 / px);
}

const int kRegistered = [] {
  for (vbench::Picture picture : {vbench::Picture::kPhoto, vbench::Picture::kAerial}) {
    vbench::RegisterPair(std::string("BM_Cluster/") + vbench::PictureName(picture) + "/block/K:30/passes:10",
                         [picture](benchmark::State& s, const Case& c) { BM_Cluster(s, c, picture); }, 1);
  }
  return 0;
}();

}  // namespace
