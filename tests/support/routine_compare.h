// Runs a routine once with the plain form forced and once on each faster
// instruction level, on the same host variables from the same starting
// state, and keeps everything a caller could see: the result, the host calls
// in order with their arguments, the messages, the log, the maps and
// buffers left behind, the variables left alive.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fast_levels.h"
#include "algorithms/cpu_dispatch.h"
#include "tests/support/fixture.h"

namespace kfast {

struct Observed {
  bool result = false;
  std::vector<std::string> calls;  // "name(arg,arg,...)", handles renamed (below)
  std::vector<std::string> reports;
  std::vector<std::string> logs;
  std::vector<std::vector<uint8_t>> maps;  // the pixels of each watched map
  std::vector<std::vector<uint8_t>> buffers;
  size_t live = 0;
  std::vector<bool> busy;
  std::vector<int> lockedTiles;
};

// The faster levels this processor has (the plain one is the reference).
using ftest::FastLevels;

// How a run is disturbed.
struct Fault {
  int64_t cancelAt = 0;          // the n-th progress report answers cancel; 0 never
  std::string failFunction;      // this host function fails ...
  uint64_t failFrom = 1;         // ... from its n-th call on
  uint64_t failNthCall = 0;      // the n-th host call of the run fails; 0 never
};

class RoutineCompare : public vtest::HostTest {
 protected:
  // Restores the starting state (maps, buffers, the random generator).
  std::function<void()> reset;
  // Calls the routine and returns its result.
  std::function<bool()> call;
  std::vector<QHANDLE> watchedMaps;
  std::vector<QHANDLE> watchedBuffers;

  Observed RunAt(vantrel::SimdLevel level, const Fault& fault) {
    reset();
    vantrel::ForceSimdLevel(level);
    host.ClearMessages();
    host.ClearFaults();
    host.CancelProgressAt(0);
    host.ClearCallLog();
    Observed o;
    o.live = host.LiveVariables();
    if (fault.cancelAt > 0) host.CancelProgressAt(fault.cancelAt);
    if (!fault.failFunction.empty()) host.FailFunction(fault.failFunction, fault.failFrom);
    if (fault.failNthCall > 0) host.FailNthCall(fault.failNthCall);
    host.EnableCallLog(true);
    o.result = call();
    host.EnableCallLog(false);
    host.ClearFaults();
    host.CancelProgressAt(0);
    vantrel::ResetSimdLevel();

    // Handles stand first in every host call. The routine's own variables
    // (its progress window, the wrappers' temporaries) are new in every run,
    // so handles are named by their order of first appearance: equal logs
    // then mean the same calls on the same variables.
    // "var.Create" takes a type ID first, not a handle: a handle whose
    // value happens to equal it must not share its name.
    std::map<std::string, std::string> names;
    for (const qhost::HostCall& c : host.CallLog()) {
      std::string s = c.name + "(";
      const bool handleFirst = c.name != "var.Create";
      for (size_t i = 0; i < c.args.size(); ++i) {
        if (i > 0) s += ",";
        if (i == 0 && handleFirst) {
          auto it = names.find(c.args[0]);
          if (it == names.end()) it = names.emplace(c.args[0], "h" + std::to_string(names.size())).first;
          s += it->second;
        } else {
          s += c.args[i];
        }
      }
      o.calls.push_back(s + ")");
    }
    o.reports = host.Reports();
    o.logs = host.Logs();
    for (QHANDLE m : watchedMaps) {
      o.maps.push_back(host.ReadMap(m));
      qhost::MapInfo info;
      host.GetMapInfo(m, &info);
      o.busy.push_back(info.busy);
      o.lockedTiles.push_back(info.lockedTiles);
    }
    for (QHANDLE b : watchedBuffers) {
      const uint8_t* p = static_cast<const uint8_t*>(host.BufferData(b));
      const size_t n = static_cast<size_t>(host.BufferItems(b)) * ItemBytes(host.BufferItemType(b));
      o.buffers.push_back(p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>());
    }
    o.live = host.LiveVariables() - o.live;
    return o;
  }

  // The plain run against every faster level: all must be the same.
  Observed CompareLevels(const Fault& fault) {
    const Observed plain = RunAt(vantrel::SimdLevel::kScalar, fault);
    for (vantrel::SimdLevel level : FastLevels()) {
      SCOPED_TRACE(vantrel::SimdLevelName(level));
      const Observed fast = RunAt(level, fault);
      ExpectSame(plain, fast);
    }
    return plain;
  }

  static void ExpectSame(const Observed& a, const Observed& b) {
    EXPECT_EQ(a.result, b.result);
    ASSERT_EQ(a.calls.size(), b.calls.size());
    for (size_t i = 0; i < a.calls.size(); ++i) {
      ASSERT_EQ(a.calls[i], b.calls[i]) << "host call " << i;
    }
    EXPECT_EQ(a.reports, b.reports);
    EXPECT_EQ(a.logs, b.logs);
    ASSERT_EQ(a.maps.size(), b.maps.size());
    for (size_t i = 0; i < a.maps.size(); ++i) {
      EXPECT_TRUE(a.maps[i] == b.maps[i]) << "map " << i << " differs";
    }
    ASSERT_EQ(a.buffers.size(), b.buffers.size());
    for (size_t i = 0; i < a.buffers.size(); ++i) {
      EXPECT_TRUE(a.buffers[i] == b.buffers[i]) << "buffer " << i << " differs";
    }
    EXPECT_EQ(a.live, b.live);
    EXPECT_EQ(a.busy, b.busy);
    EXPECT_EQ(a.lockedTiles, b.lockedTiles);
  }

  static size_t ItemBytes(int32_t type) {
    switch (type) {
      case QB_INT64: return 8;
      case QB_RGBF: return 12;
      default: return 0;
    }
  }

  // An RGB map of w x h from a few colour fields with noise: equal colours
  // recur (the colour cache answers) and some lie halfway between others.
  QHANDLE FieldMap(int32_t w, int32_t h, uint32_t seed, int32_t tileSize, int colours) {
    QHANDLE m = NewMap(w, h, QM_RGB, tileSize);
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    uint32_t s = seed * 2654435761u + 7u;
    auto next = [&s] {
      s = s * 1664525u + 1013904223u;
      return s >> 8;
    };
    std::vector<uint8_t> palette(static_cast<size_t>(colours) * 3);
    for (uint8_t& v : palette) v = static_cast<uint8_t>(next() & 0xFC);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const size_t f = static_cast<size_t>(((x / 7) * 31 + (y / 5) * 17 + (x * y) / 97) % colours);
        uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
        const uint32_t noise = next();
        for (int c = 0; c < 3; ++c) {
          int v = palette[3 * f + c] + ((noise >> (4 * c)) & 3);
          p[c] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
      }
    }
    host.WriteMap(m, px);
    return m;
  }
};

}  // namespace kfast
