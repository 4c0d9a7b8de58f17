// What the host sees does not depend on the dispatch level: for each routine
// on small maps, on every pairing of pixel paths, with and without a cancel
// or a failing host call, the plain form forced and each vector level make
// the same host calls with the same arguments in the same order, report the
// same messages, write the same log lines and leave the same pixels.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/instruments/instrumented_host.h"
#include "tests/support/fast_levels.h"
#include "tests/support/filters_fixture.h"

namespace {

using ftest::Access;
using vantrel::SimdLevel;

constexpr int32_t kW = 9, kH = 4, kTile = 4;

struct Routine {
  const char* name;
  std::function<bool(QHANDLE, QHANDLE)> run;
};

struct Path {
  Access in, out;
  bool outAllocated;  // the output given allocated (and filled) rather than left for the routine
};

// What a run leaves behind, with handles named (IN, OUT, BOX) so that runs
// with fresh variables compare.
struct Outcome {
  bool ok = false;
  std::vector<std::string> calls;
  std::vector<std::string> reports, logs;
  std::vector<uint8_t> out;
  size_t liveAfter = 0;
  bool inBusy = false, outBusy = false;
};

struct Event {
  const char* what;
  std::function<void(qhost::InstrumentedHost&)> arm;
};

class FastCallLogTest : public ftest::MapJobTest {
 protected:
  Outcome RunOnce(const Routine& r, const Path& p, const Event& e, SimdLevel level) {
    ftest::ForcedLevel forced(level);
    const std::vector<uint8_t> px = ftest::Pattern(kW, kH, 3);
    const QHANDLE in = MapOf(kW, kH, px, p.in == Access::kMosaic ? kTile : 0);
    if (p.in == Access::kRefused) host.RefuseDirect(in, true);
    const QHANDLE out = host.CreateVar(QT_MAP);
    if (p.outAllocated) {
      host.InitMap(out, kW, kH, QM_RGB, p.out == Access::kMosaic ? kTile : 0);
      host.WriteMap(out, std::vector<uint8_t>(px.size(), 0xAB));
      if (p.out == Access::kRefused) host.RefuseDirect(out, true);
    }
    const size_t live = host.LiveVariables();
    host.ClearMessages();
    host.ClearCallLog();
    host.EnableCallLog(true);
    e.arm(host);
    Outcome o;
    o.ok = r.run(in, out);
    host.EnableCallLog(false);
    host.ClearFaults();
    host.CancelProgressAt(0);

    // Handles are named in order of first appearance (the maps first), so
    // that runs with fresh variables compare; on these small maps every
    // other number (coordinates, counters, sizes) is far smaller.
    std::map<std::string, std::string> names = {{std::to_string(in), "IN"}, {std::to_string(out), "OUT"}};
    for (const qhost::HostCall& c : host.CallLog()) {
      std::string line = c.name + "(";
      for (const std::string& a : c.args) {
        const bool handle = !a.empty() && a.size() > 7 && a.find_first_not_of("0123456789") == std::string::npos;
        if (handle && names.count(a) == 0) names[a] = "H" + std::to_string(names.size() - 1);
        line += handle ? names[a] : a;
        line += ",";
      }
      o.calls.push_back(line + ")");
    }
    o.reports = Reports();
    o.logs = Logs();
    o.out = host.ReadMap(out);
    o.liveAfter = host.LiveVariables() - live;
    o.inBusy = Info(in).busy;
    o.outBusy = Info(out).busy;
    host.DeleteVar(in);
    host.DeleteVar(out);
    return o;
  }
};

void ExpectSame(const Outcome& plain, const Outcome& fast, const std::string& where) {
  EXPECT_EQ(fast.ok, plain.ok) << where;
  EXPECT_EQ(fast.reports, plain.reports) << where;
  EXPECT_EQ(fast.logs, plain.logs) << where;
  EXPECT_EQ(fast.out, plain.out) << where;
  EXPECT_EQ(fast.liveAfter, plain.liveAfter) << where;
  EXPECT_FALSE(fast.inBusy) << where;
  EXPECT_FALSE(fast.outBusy) << where;
  ASSERT_EQ(fast.calls.size(), plain.calls.size()) << where;
  for (size_t i = 0; i < plain.calls.size(); ++i) {
    ASSERT_EQ(fast.calls[i], plain.calls[i]) << where << ", host call " << i;
  }
}

TEST_F(FastCallLogTest, SameHostCallsMessagesAndPixelsOnEveryLevel) {
  const Routine routines[] = {
      {"conical", [](QHANDLE in, QHANDLE out) { return FilterRGB(in, out, 2, 2.0f); }},
      {"box", [](QHANDLE in, QHANDLE out) { return FilterRGB(in, out, 0, 1.0f); }},
      {"hsi", [](QHANDLE in, QHANDLE out) { return RGB2HSI(in, out); }},
  };
  const Path paths[] = {
      {Access::kDirect, Access::kDirect, false},   {Access::kDirect, Access::kDirect, true},
      {Access::kDirect, Access::kRefused, true},   {Access::kDirect, Access::kMosaic, true},
      {Access::kRefused, Access::kDirect, true},   {Access::kRefused, Access::kRefused, true},
      {Access::kMosaic, Access::kMosaic, false},
  };
  const int64_t total = int64_t{kW} * kH;
  const Event events[] = {
      {"nothing", [](qhost::InstrumentedHost&) {}},
      {"cancel at the first pixel", [](qhost::InstrumentedHost& h) { h.CancelProgressAt(1); }},
      {"cancel at the end of a row", [](qhost::InstrumentedHost& h) { h.CancelProgressAt(kW); }},
      {"cancel at the start of a row", [](qhost::InstrumentedHost& h) { h.CancelProgressAt(2 * kW + 1); }},
      {"cancel within a row", [](qhost::InstrumentedHost& h) { h.CancelProgressAt(kW + 4); }},
      {"cancel at the last pixel", [total](qhost::InstrumentedHost& h) { h.CancelProgressAt(total); }},
      {"writes failing", [](qhost::InstrumentedHost& h) { h.FailFunction("map.SetPixel", 6); }},
      {"reads failing", [](qhost::InstrumentedHost& h) { h.FailFunction("map.GetPixel", 20); }},
      {"one progress call failing", [](qhost::InstrumentedHost& h) { h.FailFunction("progbox.SetProgress", 15); }},
      {"the 45th host call failing", [](qhost::InstrumentedHost& h) { h.FailNthCall(45); }},
      {"the 70th host call failing", [](qhost::InstrumentedHost& h) { h.FailNthCall(70); }},
  };
  for (const Routine& r : routines) {
    for (const Path& p : paths) {
      for (const Event& e : events) {
        const Outcome plain = RunOnce(r, p, e, SimdLevel::kScalar);
        ASSERT_FALSE(plain.calls.empty());
        for (SimdLevel level : ftest::FastLevels()) {
          const std::string where = std::string(r.name) + ", " + ftest::AccessName(p.in) + " to " +
                                    ftest::AccessName(p.out) + (p.outAllocated ? " (allocated)" : "") + ", " +
                                    e.what + ", " + vantrel::SimdLevelName(level);
          ExpectSame(plain, RunOnce(r, p, e, level), where);
        }
      }
    }
  }
}

// A read through the host that fails is reported, and the window goes on
// with the pixel read before it, which may have been read in the window
// before (the fast form reads a whole window before it sums it): each read
// of a smoothing through the host failing alone in turn, on every level.
TEST_F(FastCallLogTest, EachReadOfASmoothingThroughTheHostFailingAlone) {
  const Routine box{"box", [](QHANDLE in, QHANDLE out) { return FilterRGB(in, out, 0, 1.0f); }};
  const Path paths[] = {{Access::kRefused, Access::kDirect, true}, {Access::kMosaic, Access::kMosaic, false}};
  for (const Path& p : paths) {
    const Outcome whole = RunOnce(box, p, {"nothing", [](qhost::InstrumentedHost&) {}}, SimdLevel::kScalar);
    std::vector<uint64_t> reads;  // the places of the input's reads among the host calls, from 1
    for (size_t i = 0; i < whole.calls.size(); ++i) {
      if (whole.calls[i].rfind("map.GetPixel(", 0) == 0) reads.push_back(i + 1);
    }
    ASSERT_GT(reads.size(), size_t{kW} * kH * 4);
    for (uint64_t k : reads) {
      const Event e{"one call failing", [k](qhost::InstrumentedHost& h) { h.FailNthCall(k); }};
      const Outcome plain = RunOnce(box, p, e, SimdLevel::kScalar);
      for (SimdLevel level : ftest::FastLevels()) {
        ExpectSame(plain, RunOnce(box, p, e, level),
                   std::string(ftest::AccessName(p.in)) + " input, host call " + std::to_string(k) + " failing, " +
                       vantrel::SimdLevelName(level));
      }
    }
  }
}

// The cancelled pixel is finished and written, the next one is not: on the
// in-place path too, where a row's progress calls come before its pixels.
TEST_F(FastCallLogTest, CancelWithinARowStopsAfterThePixelInHand) {
  const Path direct{Access::kDirect, Access::kDirect, true};
  const Event cancel{"cancel", [](qhost::InstrumentedHost& h) { h.CancelProgressAt(kW + 4); }};
  const Routine routines[] = {
      {"conical", [](QHANDLE in, QHANDLE out) { return FilterRGB(in, out, 2, 2.0f); }},
      {"hsi", [](QHANDLE in, QHANDLE out) { return RGB2HSI(in, out); }},
  };
  for (const Routine& r : routines) {
    const Outcome whole = RunOnce(r, direct, {"none", [](qhost::InstrumentedHost&) {}}, SimdLevel::kScalar);
    for (SimdLevel level : ftest::RunnableLevels()) {
      const Outcome o = RunOnce(r, direct, cancel, level);
      EXPECT_FALSE(o.ok);
      // Pixels 0 .. kW + 3 in traversal order are the smoothed ones.
      for (int32_t i = 0; i < kW * kH; ++i) {
        for (int c = 0; c < 3; ++c) {
          const uint8_t v = o.out[static_cast<size_t>(i) * 3 + c];
          if (i < kW + 4) {
            EXPECT_EQ(v, whole.out[static_cast<size_t>(i) * 3 + c]) << r.name << " pixel " << i;
          } else {
            EXPECT_EQ(v, 0xAB) << r.name << " pixel " << i << " " << vantrel::SimdLevelName(level);
          }
        }
      }
      EXPECT_EQ(o.logs, std::vector<std::string>{ftest::AbortLine(r.name == std::string("hsi") ? "RGB2HSI"
                                                                                                : "FilterRGB")});
    }
  }
}

}  // namespace
