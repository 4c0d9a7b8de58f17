// The input refusals that KmeansRGB and IntegrateCentroidsRGB share (the
// map job's AttachRgbInput with the cluster count checked after the type):
// each reported with the routine's own name and texts, before any mask,
// buffer or flag is touched.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "algorithms/routines.h"
#include "host/instruments/instrumented_host.h"
#include "tests/support/fixture.h"

namespace {

// Runs one table of bad inputs through both clustering routines and checks what a refused call
// leaves behind. A case builds its own maps, takes snapshots of the pixels and the live variables,
// arms at most one host fault and calls the routine through a lambda. Afterwards it compares the
// last report, the host call log, the pixels, the mask's type and the variable count. Logging must
// be on around the call, since the counter reads the host's call log. The API is unloaded and
// initialised again after a case.
class ClusterInputRefusals : public vtest::HostTest {
 protected:
  size_t CountCalls(const std::string& name) const {
    size_t n = 0;
    for (const qhost::HostCall& c : host.CallLog()) n += c.name == name ? 1 : 0;
    return n;
  }
};

TEST_F(ClusterInputRefusals, EveryRefusalBeforeAnythingIsTouchedInBothRoutines) {
  struct Routine {
    const char* name;
    const char* countText;
    int32_t tooMany;
    std::function<bool(qhost::InstrumentedHost&, QHANDLE img, QHANDLE mask, int32_t count)> run;
  };
  const Routine routines[] = {
      {"KmeansRGB", "invalid number of clusters", 65536,
       [](qhost::InstrumentedHost& h, QHANDLE img, QHANDLE mask, int32_t K) {
         // The buffer is created inside the lambda, after the live count is taken, so it is the
         // one extra variable expected at the end; the other lambda creates three.
         return KmeansRGB(img, mask, K, 2, h.CreateVar(QT_BUFFER));
       }},
      {"IntegrateCentroidsRGB", "invalid number of centroids", 65537,
       [](qhost::InstrumentedHost& h, QHANDLE img, QHANDLE mask, int32_t n) {
         return IntegrateCentroidsRGB(img, mask, h.CreateVar(QT_MAP), h.CreateVar(QT_BUFFER),
                                      h.CreateVar(QT_BUFFER), n);
       }},
  };
  struct Case {
    const char* name;
    const char* text;  // null: the routine's count text
    // Stays 3 in the cases that break something else, so that the count is not what gets them
    // refused.
    int32_t count = 3;
    bool nullImg = false;
    int32_t imgType = QM_RGB;  // 0: unallocated
    int32_t tile = 0;
    const char* failFn = nullptr;
  };
  for (const Routine& r : routines) {
    // Built inside the routine loop because the excessive count comes from the routine's row:
    // 65536 for one, 65537 for the other.
    const std::vector<Case> cases = {
        {"null input", "cannot attach input map", 3, true},
        {"cluster map as input", "input map must be RGB", 3, false, QM_CLUSTER},
        {"unallocated input", "input map must be RGB", 3, false, 0},
        {"no clusters", nullptr, 0},
        {"negative count", nullptr, -4},
        {"too many", nullptr, r.tooMany},
        {"no width", "input map has no pixels", 3, false, QM_RGB, 0, "map.GetWidth"},
        {"no height", "input map has no pixels", 3, false, QM_RGB, 0, "map.GetHeight"},
        {"no tile size", "invalid tile size", 3, false, QM_RGB, 4, "map.GetMosaicTileSize"},
        {"no pixel size", "input pixel size too small for RGB", 3, false, QM_RGB, 0, "map.GetPixelSize"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ": " + c.name);
      const QHANDLE img = host.CreateVar(QT_MAP);
      if (c.imgType != 0) {
        ASSERT_TRUE(host.InitMap(img, 6, 5, c.imgType, c.tile));
      }
      const std::vector<uint8_t> before = host.ReadMap(img);
      const QHANDLE mask = host.CreateVar(QT_MAP);
      host.ClearMessages();
      // Both maps exist by now, so the later difference counts just what the call creates and
      // leaves.
      const size_t live = host.LiveVariables();
      host.EnableCallLog(true);
      host.ClearCallLog();
      // Armed after the setup, so that building the maps cannot meet the fault.
      if (c.failFn != nullptr) host.FailFunction(c.failFn);
      EXPECT_FALSE(r.run(host, c.nullImg ? 0 : img, mask, c.count));
      host.ClearFaults();
      host.EnableCallLog(false);
      // Asserted, not just expected, because back() on an empty vector is undefined.
      ASSERT_FALSE(Reports().empty());
      EXPECT_EQ(Reports().back(),
                std::string("Vantrel::") + r.name + " error:\r\n - " + (c.text != nullptr ? c.text : r.countText));
      EXPECT_TRUE(Logs().empty());
      for (const char* untouched : {"map.SetBusyFlag", "map.Free", "map.Init", "map.Init2", "buffer.InitByType",
                                    "progbox.SetProgress"}) {
        EXPECT_EQ(CountCalls(untouched), 0u) << untouched;
      }
      EXPECT_EQ(host.ReadMap(img), before);
      qhost::MapInfo info;
      ASSERT_TRUE(host.GetMapInfo(mask, &info));
      // Type 0 is an unallocated map: the mask was not initialised.
      EXPECT_EQ(info.mapType, 0);
      // The routine's own variables are gone; the caller's three are left.
      EXPECT_EQ(host.LiveVariables(), live + (std::string(r.name) == "KmeansRGB" ? 1u : 3u));
      qorUnloadAPI();
      ASSERT_TRUE(qorInitAPI(host.Lookup(), host.PluginID()));
    }
  }
}

}  // namespace
