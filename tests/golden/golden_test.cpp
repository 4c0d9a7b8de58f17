// Golden digests: a fixed set of calls of every export, on every way the
// module reaches pixels (one block read in place, a mosaic, pixel by pixel
// through the host, an output that refuses its direct interface), with
// cancels and with failing host calls. Each run is digested whole: the host
// call log, the error reports, the log lines, the message boxes, and every
// output pixel and buffer item. The digests are compared with the values
// committed in golden_digests.inc, on every vector level this processor has
// (one level per run of the program), so that no rework of the module can
// change what a host observes.
//
// To take in an intended change of behaviour, run the program with
// VANTREL_GOLDEN_PRINT=1 and replace golden_digests.inc with what it prints.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/random15.h"
#include "binding/exports.h"
#include "host/qhost.h"
#include "platform/message_box.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;

namespace {

struct Golden {
  const char* name;
  const char* digest;
};
const Golden kGolden[] = {
#include "golden_digests.inc"
};

class Digest {
 public:
  void Add(const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
      h_ ^= p[i];
      h_ *= 1099511628211ull;
    }
  }
  void Add(const std::string& s) {
    if (show_) std::printf("      %s\n", s.c_str());
    Add(s.data(), s.size());
    Add("\n", 1);
  }
  std::string Hex() const {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, h_);
    return buf;
  }

 bool show_ = false;

 private:
  uint64_t h_ = 14695981039346656037ull;
};

std::vector<std::string>& Boxes() {
  static std::vector<std::string> boxes;
  return boxes;
}
void CaptureBox(const char* caption, const char* text) {
  Boxes().push_back(std::string(caption ? caption : "") + "|" + (text ? text : ""));
}

// The dialogs of "Cluster image": one file, fixed settings.
struct ClusterUi : qhost::Ui {
  std::string file;
  int32_t nClusters = 5;
  int32_t nIterations = 3;
  bool ChooseFile(const std::string&, const std::string&, std::string* path) override {
    *path = file;
    return true;
  }
  bool EditList(const std::string&, qhost::Host& host, QHANDLE list) override {
    host.SetInt(host.ListItemByName(list, "nClustersMax"), nClusters);
    host.SetInt(host.ListItemByName(list, "nMaxIterations"), nIterations);
    return true;
  }
};

// One run: a fresh host bound to the module, the caller's maps and buffers,
// the call, and a digest of all it left.
class Run {
 public:
  Run() {
    Boxes().clear();
    vantrel::SetMessageBoxSink(&CaptureBox);
    vantrel::SetRandomState(1);
    host.SetUi(&ui);
    host.UseExports(&vtest::StaticExport);
    host.EnableCallLog(true);
    std::string error;
    bound = host.BindModule(&error);
  }
  ~Run() {
    qorUnloadAPI();
    vantrel::SetMessageBoxSink(nullptr);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // A deterministic RGB map (tileSize 0: one block).
  QHANDLE Rgb(int32_t w, int32_t h, uint32_t seed, int32_t tileSize = 0) {
    const QHANDLE m = host.CreateVar(QT_MAP);
    host.InitMap(m, w, h, QM_RGB, tileSize);
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    uint32_t s = seed * 2246822519u + 374761393u;
    for (size_t i = 0; i < px.size(); i += 3) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      // Few colours in places, so that ties and equal spreads occur.
      const bool flat = ((i / 3) % 7) < 2;
      px[i] = static_cast<uint8_t>(flat ? 40 : s);
      px[i + 1] = static_cast<uint8_t>(flat ? 200 : s >> 8);
      px[i + 2] = static_cast<uint8_t>(flat ? 90 : s >> 16);
    }
    host.WriteMap(m, px);
    maps.push_back(m);
    return m;
  }
  QHANDLE Var(int32_t type) {
    const QHANDLE v = host.CreateVar(type);
    if (type == QT_MAP) {
      maps.push_back(v);
    } else {
      buffers.push_back(v);
    }
    return v;
  }

  // An argument list of the function's prototype, items set in order.
  struct Arg {
    char kind;  // 'h' handle, 'i' int, 'f' float, 'x' flags
    QHANDLE h;
    double v;
  };
  void Call(const std::string& function, const std::vector<Arg>& args) {
    const QHANDLE list = host.NewArgList(function);
    for (size_t i = 0; i < args.size(); ++i) {
      const QHANDLE item = host.ListItem(list, i);
      switch (args[i].kind) {
        case 'h': host.SetHandle(item, args[i].h); break;
        case 'i': host.SetInt(item, static_cast<int32_t>(args[i].v)); break;
        case 'f': host.SetFloat(item, static_cast<float>(args[i].v)); break;
        default: host.SetFlags(item, static_cast<uint32_t>(args[i].v)); break;
      }
    }
    host.ClearMessages();
    host.ClearCallLog();
    QHANDLE rval = 0;
    const bool ok = host.Execute(function, list, &rval);
    bool value = false;
    const bool has = rval != 0 && host.GetBool(rval, &value);
    result += std::string(ok ? "1" : "0") + (has ? (value ? "1" : "0") : "-");
  }
  void Menu() {
    host.ClearMessages();
    host.ClearCallLog();
    QHANDLE rval = 0;
    result += host.Execute("UI.Vantrel.ClusterImage_UI", 0, &rval) ? "1" : "0";
  }

  // Everything the run left, as one digest.
  // With VANTREL_GOLDEN_SHOW=TEXT, the texts digested for the runs whose
  // name holds TEXT are printed: to see what changed.
  std::string Finish(const std::string& name) {
    Digest d;
    const char* show = std::getenv("VANTREL_GOLDEN_SHOW");
    d.show_ = show != nullptr && name.find(show) != std::string::npos;
    if (d.show_) std::printf("    %s\n", name.c_str());
    d.Add(bound ? "bound" : "unbound");
    d.Add(result);
    for (const qhost::HostCall& c : host.CallLog()) {
      std::string line = c.name;
      for (const std::string& a : c.args) line += " " + a;
      d.Add(line);
    }
    for (const std::string& r : host.Reports()) d.Add("report " + r);
    for (const std::string& l : host.Logs()) d.Add("log " + l);
    for (const std::string& b : Boxes()) d.Add("box " + b);
    for (QHANDLE m : maps) {
      qhost::MapInfo info;
      if (!host.GetMapInfo(m, &info)) {
        d.Add("map gone");
        continue;
      }
      std::string line = "map " + std::to_string(info.mapType) + " " + std::to_string(info.width) + "x" +
                         std::to_string(info.height) + " size " + std::to_string(info.pixelSize) + " alloc " +
                         std::to_string(info.allocMode) + " tile " + std::to_string(info.tileSize) + " busy " +
                         std::to_string(info.busy) + " locked " + std::to_string(info.lockedTiles) + " changed " +
                         std::to_string(info.changedTiles) + " flags";
      for (int32_t f : info.flagsSet) line += " " + std::to_string(f);
      d.Add(line);
      if (info.mapType != 0) {
        const std::vector<uint8_t> px = host.ReadMap(m);
        d.Add(px.data(), px.size());
      }
    }
    for (QHANDLE b : buffers) {
      const int32_t n = host.BufferItems(b);
      const int32_t type = host.BufferItemType(b);
      d.Add("buffer " + std::to_string(type) + " " + std::to_string(n));
      const size_t item = type == QB_RGBF ? sizeof(QorRGBf) : type == QB_INT64 ? sizeof(int64_t) : 0;
      const void* data = host.BufferData(b);
      if (data != nullptr && n > 0) d.Add(data, item * static_cast<size_t>(n));
    }
    for (const std::string& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The table is text: Windows ends its lines with CR LF.
      std::string text;
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
      }
      d.Add("file " + f);
      d.Add(text);
    }
    d.Add("live " + std::to_string(host.LiveVariables()));
    return d.Hex();
  }

  qhost::InstrumentedHost host;
  ClusterUi ui;
  bool bound = false;
  std::string result;
  std::vector<QHANDLE> maps;
  std::vector<QHANDLE> buffers;
  std::vector<std::string> files;
};

using A = Run::Arg;
A H(QHANDLE h) { return A{'h', h, 0}; }
A I(int32_t i) { return A{'i', 0, static_cast<double>(i)}; }
A F(float f) { return A{'f', 0, static_cast<double>(f)}; }
A X(uint32_t v) { return A{'x', 0, static_cast<double>(v)}; }

// How the caller's maps are held.
struct Path {
  const char* name;
  int32_t tile;      // 0: one block
  bool refuseIn;     // the input's direct interface is refused: pixel by pixel through the host
  bool refuseOut;    // the output's
  int64_t cancelAt;  // the n-th progress report cancels; 0 never
  const char* failName;  // a host function that fails from its failNth-th call on
  uint64_t failNth;
  uint64_t failCall;  // the k-th host call of the export fails; 0 none
};
const Path kPaths[] = {
    {"block", 0, false, false, 0, nullptr, 0, 0},
    {"mosaic", 8, false, false, 0, nullptr, 0, 0},
    {"host", 0, true, true, 0, nullptr, 0, 0},
    {"block-in host-out", 0, false, true, 0, nullptr, 0, 0},
    {"host-in block-out", 0, true, false, 0, nullptr, 0, 0},
    {"block cancel", 0, false, false, 137, nullptr, 0, 0},
    {"mosaic cancel", 8, false, false, 211, nullptr, 0, 0},
    {"host cancel", 0, true, true, 95, nullptr, 0, 0},
    {"host GetPixel fails", 0, true, true, 0, "map.GetPixel", 60, 0},
    {"host SetPixel fails", 0, true, true, 0, "map.SetPixel", 45, 0},
    {"mosaic tile.GetDataPtr fails", 8, false, false, 0, "tile.GetDataPtr", 3, 0},
    {"mosaic tile.SetLock fails", 8, false, false, 0, "tile.SetLock", 4, 0},
    {"block call 7 fails", 0, false, false, 0, nullptr, 0, 7},
    {"block call 19 fails", 0, false, false, 0, nullptr, 0, 19},
    {"mosaic call 31 fails", 8, false, false, 0, nullptr, 0, 31},
};

// The exports, each on a caller's maps prepared for the path.
struct Export {
  const char* name;
  std::function<void(Run&, const Path&, const std::function<void(Run&)>& arm)> run;
};

void Prepare(Run& r, const Path& p, QHANDLE in, QHANDLE out) {
  if (p.refuseIn) r.host.RefuseDirect(in, true);
  if (out != 0 && p.refuseOut) r.host.RefuseDirect(out, true);
}

void Arm(Run& r, const Path& p) {
  if (p.cancelAt > 0) r.host.CancelProgressAt(p.cancelAt);
  if (p.failName != nullptr) r.host.FailFunction(p.failName, p.failNth);
  // Counted from the call's start: the argument list reads come first.
  if (p.failCall > 0) r.host.FailNthCall(p.failCall);
}

std::vector<Export> Exports() {
  std::vector<Export> e;
  auto smooth = [](const char* fn, int32_t mode, float size, bool ex) {
    return [=](Run& r, const Path& p, const std::function<void(Run&)>& arm) {
      const QHANDLE in = r.Rgb(21, 17, 3, p.tile);
      const QHANDLE out = r.Var(QT_MAP);
      Prepare(r, p, in, out);
      arm(r);
      if (ex) {
        r.Call(fn, {H(in), H(out), I(mode), F(size), X(0)});
      } else {
        r.Call(fn, {H(in), H(out), F(size), X(0)});
      }
    };
  };
  e.push_back({"SmoothEx box 2", smooth("calc.RGB.SmoothEx", 0, 2.0f, true)});
  e.push_back({"SmoothEx circular 2.5", smooth("calc.RGB.SmoothEx", 1, 2.5f, true)});
  e.push_back({"SmoothEx conical 1.5", smooth("calc.RGB.SmoothEx", 2, 1.5f, true)});
  e.push_back({"SmoothEx gaussian 1.2", smooth("calc.RGB.SmoothEx", 3, 1.2f, true)});
  e.push_back({"SmoothEx gaussian 40 (no table)", smooth("calc.RGB.SmoothEx", 3, 40.0f, true)});
  e.push_back({"SmoothEx bad mode", smooth("calc.RGB.SmoothEx", 4, 1.0f, true)});
  e.push_back({"SmoothRadial 1.7", smooth("calc.RGB.SmoothRadial", 0, 1.7f, false)});
  e.push_back({"SmoothConical 2.2", smooth("calc.RGB.SmoothConical", 0, 2.2f, false)});
  e.push_back({"SmoothGaussian 0.9", smooth("calc.RGB.SmoothGaussian", 0, 0.9f, false)});
  e.push_back({"ConvertToHSI", [](Run& r, const Path& p, const std::function<void(Run&)>& arm) {
                 const QHANDLE in = r.Rgb(23, 19, 4, p.tile);
                 const QHANDLE out = r.Var(QT_MAP);
                 Prepare(r, p, in, out);
                 arm(r);
                 r.Call("calc.RGB.ConvertToHSI", {H(in), H(out), X(0)});
               }});
  e.push_back({"ConvertToHSI large (hue table)", [](Run& r, const Path& p, const std::function<void(Run&)>& arm) {
                 const QHANDLE in = r.Rgb(96, 80, 5, p.tile);
                 const QHANDLE out = r.Var(QT_MAP);
                 Prepare(r, p, in, out);
                 arm(r);
                 r.Call("calc.RGB.ConvertToHSI", {H(in), H(out), X(0)});
               }});
  auto kmeans = [](int32_t w, int32_t h, int32_t k, int32_t passes) {
    return [=](Run& r, const Path& p, const std::function<void(Run&)>& arm) {
      const QHANDLE in = r.Rgb(w, h, 6, p.tile);
      const QHANDLE mask = r.Var(QT_MAP);
      const QHANDLE centroids = r.Var(QT_BUFFER);
      Prepare(r, p, in, mask);
      arm(r);
      r.Call("calc.Vantrel.KmeansRGB", {H(in), H(mask), I(k), I(passes), H(centroids), X(0), H(0)});
    };
  };
  e.push_back({"KmeansRGB k4 p3", kmeans(22, 18, 4, 3)});
  e.push_back({"KmeansRGB k20 p2", kmeans(40, 33, 20, 2)});
  e.push_back({"KmeansRGB k1 refused", kmeans(10, 10, 1, 3)});
  auto integrate = [](bool paint) {
    return [=](Run& r, const Path& p, const std::function<void(Run&)>& arm) {
      const QHANDLE in = r.Rgb(22, 18, 7, p.tile);
      const QHANDLE mask = r.Var(QT_MAP);
      const QHANDLE centroids = r.Var(QT_BUFFER);
      // The mask from a clean k-means run on the same maps.
      r.Call("calc.Vantrel.KmeansRGB", {H(in), H(mask), I(5), I(2), H(centroids), X(0), H(0)});
      r.result.clear();
      const QHANDLE counts = r.Var(QT_BUFFER);
      const QHANDLE out = paint ? r.Var(QT_MAP) : 0;
      Prepare(r, p, in, out);
      if (p.refuseIn) r.host.RefuseDirect(mask, true);
      arm(r);
      r.Call("calc.Vantrel.IntegrateCentroidsRGB", {H(in), H(mask), H(out), H(centroids), H(counts), I(5), X(0)});
    };
  };
  e.push_back({"IntegrateCentroidsRGB painted", integrate(true)});
  e.push_back({"IntegrateCentroidsRGB counts only", integrate(false)});
  return e;
}

// Runs every export on every path; returns "name digest" lines.
std::vector<std::pair<std::string, std::string>> RunAll() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Export& ex : Exports()) {
    for (const Path& p : kPaths) {
      Run r;
      ex.run(r, p, [&p](Run& rr) { Arm(rr, p); });
      const std::string name = std::string(ex.name) + " / " + p.name;
      out.emplace_back(name, r.Finish(name));
    }
  }
  // The binding itself and the menu command.
  {
    Run r;
    out.emplace_back("bind", r.Finish("bind"));
  }
  // A folder of each run's own: CTest runs the levels side by side.
  const char* level = std::getenv("VANTREL_GOLDEN_LEVEL");
  const fs::path dir = fs::temp_directory_path() / ("vantrel_golden_" + std::string(level ? level : "own"));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  for (int variant = 0; variant < 3; ++variant) {
    Run r;
    const QHANDLE img = r.Rgb(30, 26, 8, 0);
    std::string error;
    r.host.SaveImage(img, "scene.png", &error);
    r.ui.file = "scene.png";
    r.files = {"scene_centroids.csv"};
    if (variant == 1) r.host.CancelProgressAt(500);
    if (variant == 2) r.host.FailFunction("map.SaveFile", 1);
    fs::remove("scene_clustered.bmp");
    fs::remove("scene_centroids.csv");
    r.Menu();
    // The written bitmap through the host's reader.
    const QHANDLE back = r.host.CreateVar(QT_MAP);
    if (r.host.LoadImage(back, "scene_clustered.bmp", 0, &error)) r.maps.push_back(back);
    const char* names[] = {"menu", "menu cancel", "menu save fails"};
    out.emplace_back(names[variant], r.Finish(names[variant]));
  }
  fs::current_path(here);
  fs::remove_all(dir, ec);
  return out;
}

TEST(Golden, EveryExportOnEveryPath) {
  // Handle values carry a key from the host's serial number, so one level
  // runs per process and the runs of a process come in a fixed order. CTest
  // runs this program once per level (VANTREL_GOLDEN_LEVEL 0, 1 or 2; a
  // level the processor lacks is capped to what it has), and once at the
  // processor's own level.
  const char* level = std::getenv("VANTREL_GOLDEN_LEVEL");
  if (level != nullptr) vantrel::ForceSimdLevel(static_cast<vantrel::SimdLevel>(std::atoi(level)));
  const auto got = RunAll();
  if (std::getenv("VANTREL_GOLDEN_PRINT") != nullptr) {
    for (const auto& g : got) std::printf("    {\"%s\", \"%s\"},\n", g.first.c_str(), g.second.c_str());
  }
  ASSERT_EQ(got.size(), std::size(kGolden));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, kGolden[i].name);
    EXPECT_EQ(got[i].second, kGolden[i].digest)
        << got[i].first << " on " << vantrel::SimdLevelName(vantrel::ActiveSimdLevel());
  }
  vantrel::ResetSimdLevel();
}

}  // namespace
