// What the two routines that write one RGB map from another (FilterRGB and
// RGB2HSI) share through the map job, run for both: the refusals of their
// input and output, each reported with the routine's own name before any
// busy flag, and a cancel, which leaves the pixels up to the one in hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "algorithms/routines.h"
#include "host/instruments/instrumented_host.h"
#include "tests/support/filters_fixture.h"

namespace {

// Puts both map-to-map routines through a table of refusals and through a cancel partway, with one
// lambda per routine so that the expectations are stated once. The refusal test prepares maps and
// faults per case, then expects one report, no log line, no flag or pixel call and an unchanged
// output. The cancel test fills the output with a marker, stops the run at a chosen progress
// report and builds the wanted pixels from a full result and the traversal order. In both, the
// live variables are counted after the maps are made and before the routine runs.
class MapPairTest : public ftest::MapJobTest {};

TEST_F(MapPairTest, EveryRefusalBeforeAnyFlagInBothRoutines) {
  struct Routine {
    const char* name;
    std::function<bool(QHANDLE in, QHANDLE out)> run;
  };
  const Routine routines[] = {
      {"FilterRGB", [](QHANDLE in, QHANDLE out) { return FilterRGB(in, out, vantrel::kFilterBox, 1.0f); }},
      {"RGB2HSI", [](QHANDLE in, QHANDLE out) { return RGB2HSI(in, out); }},
  };
  using Fault = std::function<void(qhost::InstrumentedHost&, QHANDLE in, QHANDLE out)>;
  struct Case {
    const char* what;
    // Nonzero makes the input a mosaic; just the tile size case needs one, so that there is a tile
    // size to ask for.
    int32_t tile;
    const char* text;
    // Empty for the last four cases, which the loop sets up by comparing the case's name.
    Fault fault;
  };
  // The input's pixel size is asked for before the output's, so failing the second
  // map.GetPixelSize call hits the output. Input sizes 2 and 5 fall on either side of what is
  // accepted: the first is refused as too small, the second as too large.
  const std::vector<Case> cases = {
      {"width 0", 0, "input map has no pixels", [](qhost::InstrumentedHost& h, QHANDLE, QHANDLE) { h.FailFunction("map.GetWidth"); }},
      {"height 0", 0, "input map has no pixels",
       [](qhost::InstrumentedHost& h, QHANDLE, QHANDLE) { h.FailFunction("map.GetHeight"); }},
      {"no tile size", 3, "invalid tile size",
       [](qhost::InstrumentedHost& h, QHANDLE, QHANDLE) { h.FailFunction("map.GetMosaicTileSize"); }},
      {"input pixel size 0", 0, "input pixel size too small for RGB",
       [](qhost::InstrumentedHost& h, QHANDLE, QHANDLE) { h.FailFunction("map.GetPixelSize"); }},
      {"output pixel size 0", 0, "output pixel size too small for RGB",
       [](qhost::InstrumentedHost& h, QHANDLE, QHANDLE) { h.FailFunction("map.GetPixelSize", 2); }},
      {"input pixel size 2", 0, "input pixel size too small for RGB",
       [](qhost::InstrumentedHost& h, QHANDLE in, QHANDLE) { ASSERT_TRUE(ftest::fake_pixel_size::Install(h, in, 2)); }},
      {"input pixel size 5", 0, "input pixel size too large",
       [](qhost::InstrumentedHost& h, QHANDLE in, QHANDLE) { ASSERT_TRUE(ftest::fake_pixel_size::Install(h, in, 5)); }},
      {"output pixel size 8", 0, "output pixel size too large",
       [](qhost::InstrumentedHost& h, QHANDLE, QHANDLE out) { ASSERT_TRUE(ftest::fake_pixel_size::Install(h, out, 8)); }},
      {"null input", 0, "cannot attach input map", nullptr},
      {"cluster input", 0, "input map must be RGB", nullptr},
      {"null output", 0, "cannot attach output map", nullptr},
      {"no allocation", 0, "cannot initialise output", nullptr},
  };
  for (const Routine& r : routines) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ": " + c.what);
      QHANDLE in = MapOf(6, 5, ftest::Pattern(6, 5, 8), c.tile);
      QHANDLE out = NewMap(6, 5);  // already the right size: reused
      const std::string what = c.what;
      // The branches here and at the call go by the case's name, so renaming a case in the table
      // alone would drop its setup. This one needs an unallocated output: a map of the right size
      // would be reused, and the failing map.Init not reached.
      if (what == "no allocation") {
        out = host.CreateVar(QT_MAP);
        host.FailFunction("map.Init");
      }
      if (what == "cluster input") in = NewMap(6, 5, QM_CLUSTER);
      const std::vector<uint8_t> before = host.ReadMap(out);
      // Counted after in or out may have been replaced; the map first made for that handle stays
      // alive and is part of the count.
      const size_t live = host.LiveVariables();
      host.ClearMessages();
      host.EnableCallLog(true);
      host.ClearCallLog();
      // Armed after the maps are built, so that their setup does not meet the fault. The test is
      // needed because calling an empty std::function throws.
      if (c.fault) c.fault(host, in, out);
      EXPECT_FALSE(r.run(what == "null input" ? 0 : in, what == "null output" ? 0 : out));
      host.ClearFaults();
      // Equality with a one-element list also rules out a second report.
      EXPECT_EQ(Reports(), std::vector<std::string>{ftest::Err(r.name, c.text)});
      EXPECT_TRUE(Logs().empty());
      EXPECT_TRUE(Calls("map.SetBusyFlag").empty());
      EXPECT_TRUE(Calls("map.SetPixel").empty());
      EXPECT_EQ(host.ReadMap(out), before);
      ExpectClean(live, {in, out});
      host.EnableCallLog(false);
      qorUnloadAPI();
      ASSERT_TRUE(qorInitAPI(host.Lookup(), host.PluginID()));
    }
  }
}

// A cancel at the k-th progress report: the pixels up to and including the
// k-th in block order hold the routine's result, the rest what the output
// held; the written flags are set, the busy flags cleared.
TEST_F(MapPairTest, ACancelLeavesThePixelsUpToTheOneInHand) {
  struct Routine {
    const char* name;
    std::function<bool(QHANDLE in, QHANDLE out)> run;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>& px, int32_t W, int32_t H)> result;
  };
  const Routine routines[] = {
      {"FilterRGB", [](QHANDLE in, QHANDLE out) { return FilterRGB(in, out, vantrel::kFilterConical, 1.5f); },
       [](const std::vector<uint8_t>& px, int32_t W, int32_t H) {
         return ftest::OracleFilter(px, W, H, vantrel::kFilterConical, 1.5f).pixels;
       }},
      {"RGB2HSI", [](QHANDLE in, QHANDLE out) { return RGB2HSI(in, out); },
       [](const std::vector<uint8_t>& px, int32_t, int32_t) { return ftest::HsiOf(px); }},
  };
  // With tiles of 3 a full tile holds 9 pixels, so the 11th is the second pixel of the second
  // tile. Without tiles it is the fourth pixel of the second row, 7 + 4. Either way the cancel
  // falls inside a block or row, not at its edge.
  const int32_t W = 7, H = 5, T = 3, kCancelAt = 11;
  const std::vector<uint8_t> px = ftest::Pattern(W, H, 13);
  for (const Routine& r : routines) {
    const std::vector<uint8_t> full = r.result(px, W, H);
    for (ftest::Access a : {ftest::Access::kDirect, ftest::Access::kMosaic}) {
      SCOPED_TRACE(std::string(r.name) + ", " + ftest::AccessName(a));
      const bool mosaic = a == ftest::Access::kMosaic;
      QHANDLE in = MapOf(W, H, px, mosaic ? T : 0);
      QHANDLE out = NewMap(W, H, QM_RGB, mosaic ? T : 0);
      const std::vector<uint8_t> marker(px.size(), 201);
      ASSERT_TRUE(host.WriteMap(out, marker));
      const size_t live = host.LiveVariables();
      host.ClearMessages();
      host.CancelProgressAt(kCancelAt);
      EXPECT_FALSE(r.run(in, out));
      host.CancelProgressAt(0);
      EXPECT_EQ(Reports(), std::vector<std::string>{ftest::Err(r.name, "aborted by user")});
      EXPECT_EQ(Logs(), std::vector<std::string>{ftest::AbortLine(r.name)});
      std::vector<uint8_t> want = marker;
      // A tile as large as the longer side, 7 here, covers the whole map, so the same helper
      // yields the plain row order for the direct case.
      const auto order = ftest::BlockOrder(W, H, mosaic ? T : std::max(W, H));
      for (int k = 0; k < kCancelAt; ++k) {
        // Each entry is column first, row second. In row order k = 10 is (3, 1), which gives byte
        // (1 * 7 + 3) * 3 = 30.
        const size_t i = (static_cast<size_t>(order[k].second) * W + order[k].first) * 3;
        for (int c = 0; c < 3; ++c) want[i + c] = full[i + c];
      }
      EXPECT_EQ(host.ReadMap(out), want);
      const qhost::MapInfo info = Info(out);
      EXPECT_TRUE(HasFlag(info, 1));
      EXPECT_TRUE(HasFlag(info, 5));
      ExpectClean(live, {in, out});
    }
  }
}

}  // namespace
