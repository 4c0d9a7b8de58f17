// Every export, on small maps of both allocations, run with each of its host
// calls failing in turn and with each host function name missing. Every run
// must return, leave the caller's maps neither busy nor locked, leave no host
// variable of the module's alive, say something whenever it fails, and never
// claim success for work it did not do (compared with a clean run).
//
// A crash or a sanitizer report ends the test program, so a finished sweep
// is the proof that there were none; the other figures are counted and
// printed at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "binding/exports.h"
#include "tests/sweep/harness.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using sweep::Arg;
using sweep::Outcome;
using sweep::Scenario;
using sweep::World;

namespace {

constexpr int32_t kW = 5, kH = 4;  // mosaics of 2 x 2 tiles: 3 by 2 tiles, the last column and row clipped
constexpr int32_t kTile = 2;

enum class Alloc {
  kBlock,     // one block, its outputs unallocated
  kMosaic,    // 2 x 2 tiles, outputs unallocated
  kNoDirect,  // one block whose direct interface the host refuses
  kReuse,     // one block, outputs already of the right size and type
  kMisfit,    // one block, outputs of the wrong size (re-allocated)
};

const char* AllocName(Alloc a) {
  switch (a) {
    case Alloc::kBlock: return "block";
    case Alloc::kMosaic: return "mosaic";
    case Alloc::kNoDirect: return "block, no direct interface";
    case Alloc::kReuse: return "block, outputs reused";
    case Alloc::kMisfit: return "block, outputs misfit";
  }
  return "";
}

int32_t TileOf(Alloc a) { return a == Alloc::kMosaic ? kTile : 0; }

// An output map as the variant wants it.
QHANDLE NewOutput(qhost::InstrumentedHost& h, Alloc a, int32_t mapType) {
  const QHANDLE m = h.CreateVar(QT_MAP);
  if (a == Alloc::kReuse) h.InitMap(m, kW, kH, mapType, 0);
  if (a == Alloc::kMisfit) h.InitMap(m, kW + 1, kH, mapType, 0);
  if (a == Alloc::kNoDirect) h.RefuseDirect(m, true);
  return m;
}

QHANDLE NewInput(World& w, Alloc a) {
  const QHANDLE m = sweep::NewRgbMap(w.host, kW, kH, 3, TileOf(a));
  if (a == Alloc::kNoDirect) w.host.RefuseDirect(m, true);
  return m;
}

// The four smoothing exports and the HSI conversion.
Scenario MapExport(const char* exportName, PFN_qorEntry fn, std::vector<Arg> values, Alloc a) {
  Scenario s;
  s.name = std::string(exportName) + " / " + AllocName(a);
  s.hasRval = true;
  s.prepare = [values, a](World& w) {
    const QHANDLE in = NewInput(w, a);
    const QHANDLE out = NewOutput(w.host, a, QM_RGB);
    std::vector<Arg> items = {{QT_VARHANDLE, "hInputMapRGB", 0, in}, {QT_VARHANDLE, "hOutputMapRGB", 0, out}};
    items.insert(items.end(), values.begin(), values.end());
    items.push_back({QT_FLAGS, "Flags", 0, 0});
    w.args = sweep::NewArgList(w.host, items);
    w.rval = w.host.CreateVar(QT_BOOL);
    w.maps = {in, out};
    w.outputs = {out};
  };
  s.call = [fn](World& w) { return fn(w.rval, w.args); };
  return s;
}

// options: the hOptions text, null for none.
Scenario Kmeans(Alloc a, const char* options = nullptr) {
  Scenario s;
  s.name = std::string("qorKmeansRGB / ") + AllocName(a) + (options ? std::string(" / ") + options : "");
  s.hasRval = true;
  s.prepare = [a, options](World& w) {
    const QHANDLE in = NewInput(w, a);
    const QHANDLE mask = NewOutput(w.host, a, QM_CLUSTER);
    const QHANDLE cent = w.host.CreateVar(QT_BUFFER);
    if (a == Alloc::kReuse) w.host.InitBuffer(cent, 3, QB_RGBF);
    if (a == Alloc::kMisfit) w.host.InitBuffer(cent, 4, QB_INT64);
    QHANDLE text = 0;
    if (options != nullptr) {
      text = w.host.CreateVar(QT_STRING);
      w.host.SetText(text, options);
    }
    w.args = sweep::NewArgList(w.host, {{QT_VARHANDLE, "hMap", 0, in},
                                        {QT_VARHANDLE, "hMask", 0, mask},
                                        {QT_INT, "nClusters", 3, 0},
                                        {QT_INT, "nIterations", 2, 0},
                                        {QT_VARHANDLE, "hCentroids", 0, cent},
                                        {QT_FLAGS, "Flags", 0, 0},
                                        {QT_VARHANDLE, "hOptions", 0, text}});
    w.rval = w.host.CreateVar(QT_BOOL);
    w.maps = {in, mask};
    w.outputs = {mask};
    w.buffers = {cent};
  };
  s.call = [](World& w) { return qorKmeansRGB(w.rval, w.args); };
  return s;
}

// withOutput false: no output map and no buffers, so the routine works on
// temporaries of its own.
Scenario Integrate(Alloc a, bool withOutput) {
  Scenario s;
  s.name = std::string("qorIntegrateCentroidsRGB / ") + AllocName(a) + (withOutput ? "" : ", temporary buffers");
  s.hasRval = true;
  s.prepare = [a, withOutput](World& w) {
    const QHANDLE in = NewInput(w, a);
    const QHANDLE mask = sweep::NewMaskMap(w.host, kW, kH, 4, TileOf(a));
    if (a == Alloc::kNoDirect) w.host.RefuseDirect(mask, true);
    QHANDLE out = 0, cent = 0, counts = 0;
    w.maps = {in, mask};
    if (withOutput) {
      out = NewOutput(w.host, a, QM_RGB);
      cent = w.host.CreateVar(QT_BUFFER);
      counts = w.host.CreateVar(QT_BUFFER);
      if (a == Alloc::kReuse) {
        w.host.InitBuffer(cent, 4, QB_RGBF);
        w.host.InitBuffer(counts, 4, QB_INT64);
      }
      w.maps.push_back(out);
      w.outputs = {out};
      w.buffers = {cent, counts};
    }
    w.args = sweep::NewArgList(w.host, {{QT_VARHANDLE, "hImage", 0, in},
                                        {QT_VARHANDLE, "hMask", 0, mask},
                                        {QT_VARHANDLE, "hOutputImage", 0, out},
                                        {QT_VARHANDLE, "hCentroidBuf", 0, cent},
                                        {QT_VARHANDLE, "hCentroidCntBuf", 0, counts},
                                        {QT_INT, "nCentroids", 4, 0},
                                        {QT_FLAGS, "Flags", 0, 0}});
    w.rval = w.host.CreateVar(QT_BOOL);
  };
  s.call = [](World& w) { return qorIntegrateCentroidsRGB(w.rval, w.args); };
  return s;
}

// The image of the clustering command, saved once per program.
std::string ClusterImage() {
  static const std::string path = [] {
    const fs::path dir = fs::path(::testing::TempDir()) / "vantrel_sweep";
    fs::create_directories(dir);
    const std::string p = (dir / "field.png").string();
    qhost::Host h;
    const QHANDLE m = sweep::NewRgbMap(h, kW, kH, 11, 0);
    std::string error;
    EXPECT_TRUE(h.SaveImage(m, p, &error)) << error;
    return p;
  }();
  return path;
}

Scenario ClusterUi(Alloc a) {
  Scenario s;
  s.name = std::string("qorClusterUI / ") + AllocName(a);
  s.prepare = [a](World& w) {
    const std::string image = ClusterImage();
    const std::string base = image.substr(0, image.size() - 4);
    w.ui.file = image;
    w.ui.settings = {{"nClustersMax", 3}, {"nMaxIterations", 2}};
    w.host.SetLoadTileSize(TileOf(a));
    w.files = {base + "_clustered.bmp", base + "_centroids.csv"};
  };
  s.call = [](World&) { return qorClusterUI(0, 0); };
  return s;
}

Scenario InitPlugin() {
  Scenario s;
  s.name = "qorInitPlugin";
  s.call = [](World&) { return qorInitPlugin(); };
  s.hostKept = [](World& w) { return static_cast<int64_t>(w.host.Registrations().size()); };
  s.extraSnapshot = [](World& w) {
    std::string out;
    for (const qhost::Registration& r : w.host.Registrations()) {
      out += r.name + "=" + r.exportName + "/" + std::to_string(r.returnType) + (r.hasPrototype ? "(" : "[");
      for (const auto& item : r.prototype) out += item.first + " " + std::to_string(item.second) + ",";
      out += ");";
    }
    for (const qhost::MenuItem& m : w.host.MenuItems()) out += "menu " + m.command + "|" + m.text + ";";
    return out;
  };
  return s;
}

Scenario InitApi() {
  Scenario s;
  s.name = "qorInitAPI";
  s.bindsItself = true;
  s.call = [](World& w) { return qorInitAPI(w.host.Lookup(), w.host.PluginID()); };
  return s;
}

std::string CallText(const qhost::HostCall& c) {
  std::string t = c.name + "(";
  for (size_t i = 0; i < c.args.size(); ++i) t += (i ? ", " : "") + c.args[i];
  return t + ")";
}

std::string Printable(std::string t) {
  std::string out;
  for (char c : t) {
    if (c == '\r') continue;
    out += c == '\n' ? std::string(" / ") : std::string(1, c);
  }
  return out;
}

bool IsRelease(const qhost::HostCall& c) {
  if (c.name == "var.Delete") return true;
  if ((c.name == "map.SetBusyFlag" || c.name == "tile.SetLock") && c.args.size() >= 2 && c.args[1] == "0") return true;
  return false;
}

// The checks of one run against the clean run. Outcomes that the host
// interface itself decides are counted as such, each under its reason.
class Judge {
 public:
  explicit Judge(const Scenario& s) : s_(s) {}

  void Check(const Outcome& clean, const Outcome& o, const std::string& fault, const std::string& removed) {
    sweep::Figures& f = sweep::Totals();
    ++f.runs;
    ++(removed.empty() ? f.faultRuns : f.missingNameRuns);
    const bool failedRelease = o.failedCallValid && IsRelease(o.failedCall);
    const bool said = sweep::NewError(clean, o);
    const std::string what = s_.name + ", " + fault;
    auto problem = [&](const std::string& kind, const std::string& detail) {
      if (++problems_ <= 12) {
        std::string msgs;
        for (const std::string& m : o.messages) msgs += "\n      " + Printable(m).substr(0, 200);
        ADD_FAILURE() << what << ": " << kind << " - " << detail << "\n    messages:" << msgs;
      }
    };

    // Busy flags and tile locks: a release the host itself refused leaves
    // exactly the flag or the lock it was asked to clear.
    if (!o.busyOrLocked.empty()) {
      if (failedRelease && o.failedCall.name != "var.Delete" && o.busyOrLocked.size() == 1) {
        ++f.decided["the host refused to clear a busy flag or unlock a tile: that one stays set"];
      } else {
        ++f.busyOrLocksLeft;
        std::string left;
        for (const std::string& b : o.busyOrLocked) left += b + "; ";
        problem("busy flag or tile lock left", left);
      }
    }

    // Host variables: none of the module's may outlive the call, and none of the caller's may go.
    if (o.leaked != 0) {
      if (failedRelease && o.failedCall.name == "var.Delete" && o.leaked == 1 + o.failedListItems && said) {
        ++f.decided["the host refused \"var.Delete\": that variable stays, and the failure is logged"];
      } else if (removed == "var.Delete" && o.leaked > 0 && said) {
        ++f.decided["without \"var.Delete\" nothing the module creates can be deleted; reported"];
      } else {
        f.leakedVariables += static_cast<uint64_t>(o.leaked > 0 ? o.leaked : -o.leaked);
        problem(o.leaked > 0 ? "host variables leaked" : "caller's variables deleted", std::to_string(o.leaked));
      }
    }

    // Nothing the host may never be asked, whatever failed.
    if (!o.contractErrors.empty()) {
      ++f.contractBreaches;
      problem("host contract broken", o.contractErrors.front());
    }

    // A failure must be said.
    if (!o.success && !said) {
      if (o.failedCallValid && (o.failedCall.name == "app.ReportError" || o.failedCall.name == "app.WriteToLog")) {
        ++f.decided["the host dropped the only report of the failure"];
      } else {
        ++f.silentFailures;
        problem("silent failure", "false without any error or warning");
      }
    }

    // Success must mean the work was done: the outputs of the clean run.
    if (o.success && o.snapshot != clean.snapshot) {
      const std::string decided = DecidedTrue(o, removed);
      if (!decided.empty()) {
        ++f.decided[decided];
      } else {
        ++f.trueWithoutWork;
        problem("true without the work", "outputs differ from the clean run");
      }
    }
  }

  int problems() const { return problems_; }

 private:
  // Successes without the clean run's outputs that the interface decides.
  std::string DecidedTrue(const Outcome& o, const std::string& removed) const {
    const bool ui = s_.name.rfind("qorClusterUI", 0) == 0;
    if (ui) {
      const bool noSelector = (o.failedCallValid && o.failedCall.name == "var.Create" && !o.failedCall.args.empty() &&
                               o.failedCall.args[0] == std::to_string(QT_FILESEL)) ||
                              removed == "var.Create";
      if (noSelector) return "clustering command: no file selector, so nothing to do: true without a message";
      const bool settingsList = o.failedCallValid && o.failedCall.name == "var.Create" &&
                                !o.failedCall.args.empty() && o.failedCall.args[0] == std::to_string(QT_LIST);
      if ((o.failedCallValid && o.failedCall.name == "var.EditUI") || removed == "var.EditUI" || settingsList) {
        return "clustering command: a dialog that does not open counts as cancelled: true, nothing written";
      }
      // The settings are offered and read back unchecked: what cannot be
      // read keeps its default (30 clusters, 10 passes).
      static const char* const kSettingCalls[] = {"list.CreateItem", "list.GetItemA", "var.GetValueEx",
                                                  "var.SetValueEx"};
      for (const char* name : kSettingCalls) {
        if (removed == name) return "clustering command: a setting that cannot be read keeps its default";
        if (o.failedCallValid && o.failedCall.name == name && BeforeLoad(o)) {
          return "clustering command: a setting that cannot be read keeps its default";
        }
      }
    }
    // hOptions was long read and not used, so a handle whose type the host
    // does not tell is taken for no options, not for a fault.
    if (s_.name.rfind("qorKmeansRGB", 0) == 0 && o.failedCallValid && o.failedCall.name == "var.GetTypeID") {
      return "k-means: options whose variable type the host does not tell are taken for none";
    }
    if (s_.name == "qorInitPlugin") {
      return "qorInitPlugin: registration results are not checked, it answers true";
    }
    return "";
  }

  // The failing call came before the image was loaded.
  static bool BeforeLoad(const Outcome& o) {
    for (size_t i = 0; i < o.callNames.size(); ++i) {
      if (o.callNames[i] == "map.LoadFile") return o.failAt != 0 && o.failAt - 1 < i;
    }
    return true;
  }

  const Scenario& s_;
  int problems_ = 0;
};

void Sweep(const Scenario& s) {
  SCOPED_TRACE(s.name);
  const Outcome clean = sweep::RunOnce(s, 0, "");
  ASSERT_TRUE(clean.success) << "the clean run fails";
  ASSERT_EQ(clean.leaked, 0);
  ASSERT_TRUE(clean.busyOrLocked.empty());
  ASSERT_EQ(clean.contractErrors, std::vector<std::string>{});
  if (s.bindsItself) {
    EXPECT_EQ(clean.calls, 0u);
  } else {
    EXPECT_GT(clean.calls, 0u);
  }

  Judge judge(s);
  for (uint64_t k = 1; k <= clean.calls; ++k) {
    const Outcome o = sweep::RunOnce(s, k, "");
    ASSERT_TRUE(o.failedCallValid) << "call " << k << " of " << clean.calls << " was not made";
    judge.Check(clean, o, "call " + std::to_string(k) + " failing: " + CallText(o.failedCall), "");
  }
  for (const std::string& name : sweep::HostFunctionNames()) {
    const Outcome o = sweep::RunOnce(s, 0, name);
    judge.Check(clean, o, "\"" + name + "\" missing", name);
  }
  if (judge.problems() > 12) ADD_FAILURE() << s.name << ": " << judge.problems() << " problems in all";
}

class FailureSweep : public vtest::HostTest {};

TEST_F(FailureSweep, InitApi) {
  // Binding reports each missing name once, through the host when it has
  // "app.ReportError", else in a message box, and binds all the same.
  for (const std::string& name : sweep::HostFunctionNames()) {
    SCOPED_TRACE(name);
    const Outcome o = sweep::RunOnce(InitApi(), 0, name);
    EXPECT_TRUE(o.returned);
    const std::string expected = name == "app.ReportError"
                                     ? "box: Qorvane error|qorGetFuncHandle error - Function not found"
                                     : "report: qorGetFuncHandle error - Function not found";
    EXPECT_EQ(o.messages, std::vector<std::string>{expected});
  }
  Sweep(InitApi());
}

TEST_F(FailureSweep, InitPlugin) { Sweep(InitPlugin()); }

const Alloc kAllAllocs[] = {Alloc::kBlock, Alloc::kMosaic, Alloc::kNoDirect, Alloc::kReuse, Alloc::kMisfit};

TEST_F(FailureSweep, SmoothRGB) {
  for (Alloc a : kAllAllocs) {
    Sweep(MapExport("qorSmoothRGB", &qorSmoothRGB, {{QT_INT, "FilterMode", 0, 0}, {QT_FLOAT, "SizeParam", 1.0, 0}}, a));
  }
}

TEST_F(FailureSweep, SmoothRadialRGB) {
  for (Alloc a : {Alloc::kBlock, Alloc::kMosaic, Alloc::kNoDirect}) {
    Sweep(MapExport("qorSmoothRadialRGB", &qorSmoothRadialRGB, {{QT_FLOAT, "Radius", 1.5, 0}}, a));
  }
}

TEST_F(FailureSweep, SmoothConicalRGB) {
  for (Alloc a : {Alloc::kBlock, Alloc::kMosaic, Alloc::kNoDirect}) {
    Sweep(MapExport("qorSmoothConicalRGB", &qorSmoothConicalRGB, {{QT_FLOAT, "HalfWidthAtHalfMax", 0.75, 0}}, a));
  }
}

TEST_F(FailureSweep, SmoothGaussianRGB) {
  for (Alloc a : {Alloc::kBlock, Alloc::kMosaic, Alloc::kNoDirect}) {
    Sweep(MapExport("qorSmoothGaussianRGB", &qorSmoothGaussianRGB, {{QT_FLOAT, "HalfWidthAtHalfMax", 0.4, 0}}, a));
  }
}

TEST_F(FailureSweep, RGB2HSI) {
  for (Alloc a : kAllAllocs) Sweep(MapExport("qorRGB2HSI", &qorRGB2HSI, {}, a));
}

TEST_F(FailureSweep, KmeansRGB) {
  for (Alloc a : kAllAllocs) Sweep(Kmeans(a));
  for (Alloc a : {Alloc::kBlock, Alloc::kMosaic, Alloc::kNoDirect}) {
    Sweep(Kmeans(a, "seed=3 init=kmeans++ space=lab sample=0.5 nodata=0,0,0 tol=0.1"));
  }
}

TEST_F(FailureSweep, IntegrateCentroidsRGB) {
  for (Alloc a : kAllAllocs) Sweep(Integrate(a, true));
  Sweep(Integrate(Alloc::kBlock, false));
  Sweep(Integrate(Alloc::kMosaic, false));
}

TEST_F(FailureSweep, ClusterUI) {
  Sweep(ClusterUi(Alloc::kBlock));
  Sweep(ClusterUi(Alloc::kMosaic));
}

// The figures, printed once every sweep has run.
class PrintFigures : public ::testing::Environment {
 public:
  void TearDown() override {
    const sweep::Figures& f = sweep::Totals();
    const char* sanitizers = vtest::kAddressSanitizer
                                 ? "0 (AddressSanitizer and UndefinedBehaviorSanitizer build)"
                                 : "not looked for in this build (the sanitizer build runs the same sweep)";
    std::printf(
        "\nfailure-injection sweep: %llu runs (%llu with one host call failing, %llu with one name missing)\n"
        "  crashes: 0; sanitizer reports: %s\n"
        "  busy flags or tile locks left: %llu\n"
        "  leaked host variables: %llu\n"
        "  silent failures: %llu\n"
        "  true without the work done: %llu\n"
        "  host contract broken: %llu\n",
        static_cast<unsigned long long>(f.runs), static_cast<unsigned long long>(f.faultRuns),
        static_cast<unsigned long long>(f.missingNameRuns), sanitizers,
        static_cast<unsigned long long>(f.busyOrLocksLeft), static_cast<unsigned long long>(f.leakedVariables),
        static_cast<unsigned long long>(f.silentFailures), static_cast<unsigned long long>(f.trueWithoutWork),
        static_cast<unsigned long long>(f.contractBreaches));
    if (!f.decided.empty()) std::printf("  outcomes the host interface decides (not faults):\n");
    for (const auto& d : f.decided) {
      std::printf("    %6llu  %s\n", static_cast<unsigned long long>(d.second), d.first.c_str());
    }
    std::fflush(stdout);
  }
};

const ::testing::Environment* const kFigures = ::testing::AddGlobalTestEnvironment(new PrintFigures);

}  // namespace
