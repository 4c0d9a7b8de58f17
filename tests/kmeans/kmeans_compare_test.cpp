// KmeansRGB on every instruction level against the plain form: the same
// host calls in the same order (one progress report per pixel included),
// the same messages and log lines, the same mask and centroids, bit for bit;
// in all three pixel paths, with cancels and failing host calls.
#include <random>
#include <string>
#include <vector>

#include "algorithms/routines.h"
#include "algorithms/random15.h"
#include "tests/support/routine_compare.h"

namespace {

enum class Way { kDirect, kPerPixel, kMosaic };

struct KCase {
  const char* name;
  Way way;
  int32_t W, H, T;
  int32_t K;
  int32_t passes;
  int colours;     // 0: the fixture's pattern map (many colours)
  bool freshMask;  // the mask arrives unallocated
};

class KmeansCompare : public kfast::RoutineCompare {
 protected:
  void Prepare(const KCase& c) {
    const int32_t tile = c.way == Way::kMosaic ? c.T : 0;
    img = c.colours > 0 ? FieldMap(c.W, c.H, 11, tile, c.colours) : NewPatternMap(c.W, c.H, 5, tile);
    mask = host.CreateVar(QT_MAP);
    cent = host.CreateVar(QT_BUFFER);
    if (c.way == Way::kPerPixel) host.RefuseDirect(img, true);
    reset = [this, c, tile] {
      // A failed call may have left a busy flag set.
      host.SetBusy(img, false);
      host.SetBusy(mask, false);
      host.FreeMap(mask);
      if (!c.freshMask || c.way == Way::kPerPixel) {
        ASSERT_TRUE(host.InitMap(mask, c.W, c.H, QM_CLUSTER, tile));
        if (c.way == Way::kPerPixel) host.RefuseDirect(mask, true);
      }
      ASSERT_TRUE(host.InitBuffer(cent, c.K, QB_RGBF));
      vantrel::SetRandomState(20261222u);
    };
    call = [this, c] { return KmeansRGB(img, mask, c.K, c.passes, cent); };
    watchedMaps = {img, mask};
    watchedBuffers = {cent};
  }

  QHANDLE img = 0, mask = 0, cent = 0;
};

const KCase kCases[] = {
    {"direct K1", Way::kDirect, 37, 23, 0, 1, 2, 0, true},
    {"direct two colours K3", Way::kDirect, 64, 48, 0, 3, 3, 2, false},
    {"direct K8", Way::kDirect, 53, 41, 0, 8, 3, 0, true},
    {"direct K30", Way::kDirect, 33, 17, 0, 30, 2, 0, false},
    {"direct K30 cached", Way::kDirect, 128, 128, 0, 30, 2, 200, false},
    {"direct K70 cached, odd width", Way::kDirect, 151, 111, 0, 70, 2, 60, true},
    {"direct K256", Way::kDirect, 19, 13, 0, 256, 2, 0, true},
    {"direct K100 grid", Way::kDirect, 128, 72, 0, 100, 2, 0, false},
    {"mosaic K64 grid and cache", Way::kMosaic, 130, 128, 32, 64, 2, 0, false},
    {"direct no pass", Way::kDirect, 10, 10, 0, 5, 0, 0, true},
    {"per pixel K8", Way::kPerPixel, 23, 17, 0, 8, 2, 0, false},
    {"per pixel three colours K30", Way::kPerPixel, 16, 9, 0, 30, 3, 3, false},
    {"per pixel K40 cached", Way::kPerPixel, 128, 128, 0, 40, 1, 30, false},
    {"mosaic K8 partial tiles", Way::kMosaic, 50, 33, 16, 8, 3, 0, true},
    {"mosaic K30 few colours", Way::kMosaic, 64, 64, 16, 30, 2, 5, false},
    {"mosaic K3 small tiles", Way::kMosaic, 40, 24, 8, 3, 4, 0, true},
    {"mosaic K40 cached", Way::kMosaic, 128, 136, 32, 40, 2, 100, true},
};

TEST_F(KmeansCompare, EveryLevelGivesThePlainResult) {
  for (const KCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Prepare(c);
    const kfast::Observed plain = CompareLevels(kfast::Fault{});
    EXPECT_TRUE(plain.result);
    if (c.passes > 0) {
      EXPECT_FALSE(plain.logs.empty());
    }
  }
}

// Random sizes (single rows and columns, odd widths, partial tiles), tile
// sizes, cluster counts, pass counts and colour mixes on every path.
TEST_F(KmeansCompare, RandomMapsAndSettings) {
  std::mt19937 rng(424242);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 24; ++round) {
    KCase c{"random", static_cast<Way>(round % 3), pick(1, 70), pick(1, 50), 8 << pick(0, 2), 1, pick(1, 3),
            pick(0, 1) != 0 ? pick(1, 40) : 0, pick(0, 1) != 0};
    if (round % 4 == 0) {
      c.W = 1;  // a single column
    } else if (round % 4 == 1) {
      c.H = 1;  // a single row
    }
    const int kinds[] = {pick(1, 9), pick(10, 40), pick(41, 300)};
    c.K = kinds[round % 3];
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(c.W) + " x " + std::to_string(c.H) +
                 " T " + std::to_string(c.T) + " K " + std::to_string(c.K) + " passes " +
                 std::to_string(c.passes) + " way " + std::to_string(round % 3));
    Prepare(c);
    const kfast::Observed plain = CompareLevels(kfast::Fault{});
    EXPECT_TRUE(plain.result);
  }
}

// A cancel stops after the pixel in hand, wherever it falls: first pixel,
// inside a row, a row's or a tile's last pixel, a pass's last or first.
TEST_F(KmeansCompare, CancelStopsAtTheSamePixel) {
  const KCase cases[] = {
      {"direct", Way::kDirect, 37, 23, 0, 8, 3, 0, false},
      {"direct cached", Way::kDirect, 128, 128, 0, 30, 2, 40, false},
      {"per pixel", Way::kPerPixel, 21, 11, 0, 8, 3, 0, false},
      {"mosaic", Way::kMosaic, 40, 24, 16, 8, 3, 0, false},
  };
  for (const KCase& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c);
    const int64_t n = static_cast<int64_t>(c.W) * c.H;
    for (int64_t at : {int64_t{1}, int64_t{2}, int64_t{c.W} + 5, int64_t{c.W}, int64_t{16} * 16, n, n + 1,
                       2 * n - 3, n * c.passes}) {
      SCOPED_TRACE("cancel at " + std::to_string(at));
      kfast::Fault f;
      f.cancelAt = at;
      const kfast::Observed plain = CompareLevels(f);
      EXPECT_FALSE(plain.result);
    }
  }
}

// Long runs on a single block with few colours (fields of a colour with
// noise, up to 64 colours each), which assign the colours
// rather than the pixels: many passes over moving centroids, empty
// clusters and their donors (more clusters than colours), and cancels in
// the first pass, mid-row in a later one and on a pass's last pixel.
TEST_F(KmeansCompare, ColourPassesGiveThePlainResult) {
  const KCase cases[] = {
      {"K40 of 30 fields", Way::kDirect, 256, 256, 0, 40, 8, 30, false},
      {"K300 of 200 fields", Way::kDirect, 300, 240, 0, 300, 3, 200, true},
      {"K600 of 300 fields, two passes", Way::kDirect, 256, 256, 0, 600, 2, 300, false},
      {"K24 of 250 fields, odd width", Way::kDirect, 311, 217, 0, 24, 8, 250, false},
      // Left to the pixel walk: too few passes, too many colours, a mosaic.
      {"K40, three passes", Way::kDirect, 256, 256, 0, 40, 3, 30, false},
      {"K64 of 3000 fields", Way::kDirect, 256, 256, 0, 64, 3, 3000, false},
      {"K30 of the pattern's many colours", Way::kDirect, 256, 256, 0, 30, 8, 0, false},
      {"K64 mosaic", Way::kMosaic, 256, 256, 64, 64, 3, 500, false},
  };
  for (const KCase& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c);
    const kfast::Observed plain = CompareLevels(kfast::Fault{});
    EXPECT_TRUE(plain.result);
  }
  Prepare(cases[0]);
  const int64_t n = int64_t{256} * 256;
  for (int64_t at : {int64_t{1}, n, 2 * n + 300, 4 * n - 1, 7 * n + 1}) {
    SCOPED_TRACE("cancel at " + std::to_string(at));
    kfast::Fault f;
    f.cancelAt = at;
    const kfast::Observed plain = CompareLevels(f);
    EXPECT_FALSE(plain.result);
  }
}

// Failing host calls: each path's own calls, and every n-th call of a run.
TEST_F(KmeansCompare, FailuresLeaveTheSameTrail) {
  struct FCase {
    KCase c;
    const char* function;
    uint64_t from;
  };
  const FCase cases[] = {
      {{"per pixel read", Way::kPerPixel, 13, 7, 0, 8, 2, 0, false}, "map.GetPixel", 40},
      {{"per pixel write", Way::kPerPixel, 13, 7, 0, 8, 2, 0, false}, "map.SetPixel", 95},
      {{"no direct interface", Way::kDirect, 13, 7, 0, 8, 2, 0, false}, "map.GetDataPtr", 1},
      {{"no direct mask", Way::kDirect, 13, 7, 0, 8, 2, 0, false}, "map.GetDataPtr", 2},
      {{"tile marked", Way::kMosaic, 40, 24, 16, 8, 2, 0, false}, "tile.MarkChanged", 3},
      {{"tile got", Way::kMosaic, 40, 24, 16, 8, 2, 0, false}, "map.GetMosaicTile", 4},
      {{"tile memory", Way::kMosaic, 40, 24, 16, 8, 2, 0, false}, "tile.GetDataPtr", 2},
      {{"tile locked", Way::kMosaic, 40, 24, 16, 8, 2, 0, false}, "tile.SetLock", 5},
      {{"log", Way::kDirect, 13, 7, 0, 8, 2, 0, false}, "app.WriteToLog", 2},
  };
  for (const FCase& fc : cases) {
    SCOPED_TRACE(fc.c.name);
    Prepare(fc.c);
    kfast::Fault f;
    f.failFunction = fc.function;
    f.failFrom = fc.from;
    CompareLevels(f);
  }
  const KCase ways[] = {
      {"direct", Way::kDirect, 9, 6, 0, 4, 2, 0, true},
      {"per pixel", Way::kPerPixel, 9, 6, 0, 4, 2, 0, false},
      {"mosaic", Way::kMosaic, 20, 12, 8, 4, 2, 0, true},
  };
  for (const KCase& c : ways) {
    SCOPED_TRACE(c.name);
    Prepare(c);
    for (uint64_t k = 1; k < 200; k += 3) {
      SCOPED_TRACE("call " + std::to_string(k) + " fails");
      kfast::Fault f;
      f.failNthCall = k;
      CompareLevels(f);
    }
  }
}

}  // namespace
