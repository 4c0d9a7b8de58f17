// IntegrateCentroidsRGB on every instruction level against the plain form:
// the same host calls, messages and log, the same means, counts and painted
// pixels; in all three pixel paths, with and without an output, with
// cancels, invalid mask values and failing host calls.
#include <random>
#include <string>
#include <vector>

#include "algorithms/routines.h"
#include "tests/support/routine_compare.h"

namespace {

// kMixed: a mosaic input with a single-block mask and output, both open to
// the direct interface; the walk still goes tile by tile.
enum class Way { kDirect, kPerPixel, kMosaic, kMixed };

struct ICase {
  const char* name;
  Way way;
  int32_t W, H, T;
  int32_t K;           // nCentroids
  int32_t maskRange;   // mask values 0 .. maskRange - 1 (above K - 1: invalid values)
  bool output;
  bool freshOutput;    // the output arrives unallocated
};

class IntegrateCompare : public kfast::RoutineCompare {
 protected:
  void Prepare(const ICase& c) {
    const int32_t tile = c.way == Way::kMosaic ? c.T : 0;
    img = NewPatternMap(c.W, c.H, 3, c.way == Way::kMixed ? c.T : tile);
    mask = NewMap(c.W, c.H, QM_CLUSTER, tile);
    qhost::MapInfo info;
    host.GetMapInfo(mask, &info);
    std::vector<uint8_t> m(static_cast<size_t>(c.W) * c.H * info.pixelSize, 0);
    uint32_t s = 77;
    for (size_t i = 0; i < m.size(); i += info.pixelSize) {
      s = s * 1664525u + 1013904223u;
      // Runs of equal values, as a clustering leaves them.
      const uint32_t v = ((i / info.pixelSize) / 5 + (s >> 29)) % static_cast<uint32_t>(c.maskRange);
      m[i] = static_cast<uint8_t>(v);
      m[i + 1] = static_cast<uint8_t>(v >> 8);
    }
    host.WriteMap(mask, m);
    out = c.output ? host.CreateVar(QT_MAP) : 0;
    means = host.CreateVar(QT_BUFFER);
    counts = host.CreateVar(QT_BUFFER);
    if (c.way == Way::kPerPixel) {
      host.RefuseDirect(img, true);
      host.RefuseDirect(mask, true);
    }
    reset = [this, c, tile] {
      for (QHANDLE h : {img, mask, out}) {
        if (h != 0) host.SetBusy(h, false);
      }
      if (out != 0) {
        host.FreeMap(out);
        if (!c.freshOutput) {
          ASSERT_TRUE(host.InitMap(out, c.W, c.H, QM_RGB, tile));
          // Old contents that the painting replaces.
          host.WriteMap(out, std::vector<uint8_t>(host.ReadMap(out).size(), 0xA5));
        }
        if (c.way == Way::kPerPixel) host.RefuseDirect(out, true);
      }
      ASSERT_TRUE(host.InitBuffer(means, c.K, QB_RGBF));
      ASSERT_TRUE(host.InitBuffer(counts, c.K, QB_INT64));
    };
    call = [this, c] { return IntegrateCentroidsRGB(img, mask, out, means, counts, c.K); };
    watchedMaps = {img, mask};
    if (out != 0) watchedMaps.push_back(out);
    watchedBuffers = {means, counts};
  }

  QHANDLE img = 0, mask = 0, out = 0, means = 0, counts = 0;
};

const ICase kCases[] = {
    {"direct with output", Way::kDirect, 37, 23, 0, 8, 8, true, false},
    {"direct fresh output", Way::kDirect, 64, 31, 0, 30, 25, true, true},
    {"direct without output", Way::kDirect, 41, 17, 0, 300, 300, false, false},
    {"direct K1", Way::kDirect, 9, 5, 0, 1, 1, true, false},
    {"per pixel", Way::kPerPixel, 19, 11, 0, 8, 8, true, false},
    {"per pixel without output", Way::kPerPixel, 19, 11, 0, 8, 8, false, false},
    {"mosaic", Way::kMosaic, 50, 33, 16, 12, 12, true, true},
    {"mosaic without output", Way::kMosaic, 50, 33, 16, 12, 12, false, false},
};

TEST_F(IntegrateCompare, EveryLevelGivesThePlainResult) {
  for (const ICase& c : kCases) {
    SCOPED_TRACE(c.name);
    Prepare(c);
    const kfast::Observed plain = CompareLevels(kfast::Fault{});
    EXPECT_TRUE(plain.result);
  }
}

// Random sizes, tile sizes, cluster counts and mask values (some invalid)
// on every path, with and without an output.
TEST_F(IntegrateCompare, RandomMapsAndSettings) {
  std::mt19937 rng(8675309);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 18; ++round) {
    const int32_t K = pick(1, 300);
    // Every fourth round has mask values at or above K: invalid ones.
    const ICase c{"random", static_cast<Way>(round % 3), pick(1, 60), pick(1, 40), 8 << pick(0, 2), K,
                  round % 4 == 3 ? K + pick(1, 3) : pick(1, K), pick(0, 2) != 0, pick(0, 1) != 0};
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(c.W) + " x " + std::to_string(c.H) +
                 " K " + std::to_string(c.K) + " values " + std::to_string(c.maskRange));
    Prepare(c);
    CompareLevels(kfast::Fault{});
  }
}

// A mask value not below nCentroids stops the sums after that pixel, on
// every level alike; so does a cancel, in either pass, and both at once.
TEST_F(IntegrateCompare, StopsAtTheSamePixel) {
  const ICase cases[] = {
      {"direct", Way::kDirect, 37, 23, 0, 8, 8, true, false},
      {"direct invalid values", Way::kDirect, 37, 23, 0, 8, 9, true, false},
      {"per pixel", Way::kPerPixel, 13, 7, 0, 8, 8, true, false},
      {"per pixel invalid values", Way::kPerPixel, 13, 7, 0, 8, 9, true, false},
      {"mosaic", Way::kMosaic, 40, 24, 16, 8, 8, true, false},
      {"mosaic input, single-block mask and output", Way::kMixed, 40, 24, 16, 8, 8, true, false},
      {"mosaic input, invalid values", Way::kMixed, 40, 24, 16, 8, 9, true, false},
  };
  for (const ICase& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c);
    const int64_t n = static_cast<int64_t>(c.W) * c.H;
    for (int64_t at : {int64_t{0}, int64_t{1}, int64_t{c.W} + 3, int64_t{c.W}, int64_t{37}, int64_t{45}, n,
                       n + 1, n + c.W + 2, 2 * n}) {
      SCOPED_TRACE("cancel at " + std::to_string(at));
      kfast::Fault f;
      f.cancelAt = at;
      CompareLevels(f);
    }
  }
}

TEST_F(IntegrateCompare, FailuresLeaveTheSameTrail) {
  const ICase ways[] = {
      {"direct", Way::kDirect, 9, 6, 0, 4, 4, true, true},
      {"per pixel", Way::kPerPixel, 9, 6, 0, 4, 4, true, false},
      {"mosaic", Way::kMosaic, 20, 12, 8, 4, 4, true, true},
  };
  for (const ICase& c : ways) {
    SCOPED_TRACE(c.name);
    Prepare(c);
    for (uint64_t k = 1; k < 150; k += 4) {
      SCOPED_TRACE("call " + std::to_string(k) + " fails");
      kfast::Fault f;
      f.failNthCall = k;
      CompareLevels(f);
    }
    for (const char* fn : {"map.GetDataPtr", "map.GetPixel", "map.SetPixel", "buffer.GetPtr"}) {
      SCOPED_TRACE(fn);
      kfast::Fault f;
      f.failFunction = fn;
      f.failFrom = 2;
      CompareLevels(f);
    }
  }
}

}  // namespace
