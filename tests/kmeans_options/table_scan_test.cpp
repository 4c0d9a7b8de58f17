// The vector forms of the option run's work on its colour table against the
// plain forms, their oracle, on random tables at every level this processor
// has: the winners and distances of a pass, the k-means++ choices, and whole
// option runs.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/kmeans/kmeans_plain.h"
#include "algorithms/kmeans/kmeans_table_scan.h"
#include "algorithms/kmeans/kmeans_train.h"
#include "algorithms/kmeans/lab_colour.h"
#include "tests/support/kmeans_fixture.h"

namespace {

using vantrel::SimdLevel;

// A linear congruential generator modulo 2^32 by unsigned wrap-around. The tests start it from
// fixed values, so each run sees the same tables. Next drops the low 8 bits, which repeat with
// short periods in such a generator, and returns 24 bits.
struct Lcg {
  uint32_t s;
  uint32_t Next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  // Gives 0 to n - 1. n must be above zero, as the remainder by 0 is undefined.
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
};

// The levels to compare with the plain forms, lowest first. The test relies on the enum's order
// being the order of capability. If the processor has none of them the list is empty, and the
// loops over it run no case.
std::vector<SimdLevel> VectorLevels() {
  std::vector<SimdLevel> out;
  for (SimdLevel l : {SimdLevel::kSse2, SimdLevel::kAvx2, SimdLevel::kAvx512}) {
    if (l <= vantrel::DetectedSimdLevel()) out.push_back(l);
  }
  return out;
}

// n whole colours around a few centres (repeats and lone colours), as
// points of the distance space.
std::vector<float> Points(Lcg& r, int n, bool lab) {
  std::vector<float> p;
  const vantrel::LabConverter conv;
  int centre[6][3];
  for (auto& c : centre) {
    for (int& v : c) v = r.Below(256);
  }
  for (int i = 0; i < n; ++i) {
    const int* c = centre[r.Below(6)];
    const int spread = 1 + r.Below(60);
    uint8_t px[3];
    // The offset runs from -spread to +spread: with spread 10, a draw of 0 to 20 less 10. Clamping
    // keeps the sum within a byte, where the cast would otherwise wrap.
    for (int a = 0; a < 3; ++a) px[a] = static_cast<uint8_t>(std::min(255, std::max(0, c[a] + r.Below(2 * spread + 1) - spread)));
    if (lab) {
      const vantrel::LabColour l = conv(px[0], px[1], px[2]);
      p.insert(p.end(), {l.L, l.a, l.b});
    } else {
      p.insert(p.end(), {static_cast<float>(px[0]), static_cast<float>(px[1]), static_cast<float>(px[2])});
    }
  }
  return p;
}

TEST(TableScan, ThePassesWinnersAndDistancesAreThePlainScans) {
  // One generator runs through all the combinations, so each gets its own table. Adding or
  // removing a case changes the data of those after it.
  Lcg r{17};
  for (SimdLevel level : VectorLevels()) {
    for (bool lab : {false, true}) {
      for (int32_t K : {1, 7, 24, 31, 100, 300}) {
        for (int bits : {-1, 0, 1, 2, 4}) {
          SCOPED_TRACE(std::string(vantrel::SimdLevelName(level)) + (lab ? " lab" : " rgb") + " K " +
                       std::to_string(K) + " bits " + std::to_string(bits));
          const int n = 1 + r.Below(3000);
          const std::vector<float> p = Points(r, n, lab);
          // Centroids: points, points moved a little, and repeats (ties).
          std::vector<float> c;
          for (int32_t k = 0; k < K; ++k) {
            // About one centroid in five is an exact copy of an earlier one. Both are then equally
            // far from each point, and the scan must settle the tie on the same index as the plain
            // form. The first centroid has nothing to copy, and Below(0) is not allowed.
            if (k > 0 && r.Below(5) == 0) {
              const int j = r.Below(k);
              // The braced values are copied into a list before insert runs, so c may reallocate
              // without harm.
              c.insert(c.end(), {c[3 * j], c[3 * j + 1], c[3 * j + 2]});
              continue;
            }
            const int e = r.Below(n);
            // Each channel moves by -1.11 to 1.11 in steps of 0.37. A draw of 3 leaves it in
            // place.
            for (int a = 0; a < 3; ++a) c.push_back(p[3 * e + a] + static_cast<float>(r.Below(7) - 3) * 0.37f);
          }
          vantrel::TableScan scan;
          ASSERT_TRUE(scan.Prepare(p.data(), n, K, level, bits));
          // Neither -1 is a possible result, so an entry the scan fails to write shows up as a
          // mismatch.
          std::vector<int32_t> idx(n, -1);
          std::vector<float> dist(n, -1.0f);
          ASSERT_TRUE(scan.Nearest(c.data(), idx.data(), dist.data()));
          for (int e = 0; e < n; ++e) {
            float d;
            // The centroids lie interleaved in c, so the plain scan gets one pointer per channel
            // and a stride of 3.
            const int32_t want = vantrel::NearestCentroid(&c[0], &c[1], &c[2], 3, K, p[3 * e], p[3 * e + 1], p[3 * e + 2], &d);
            ASSERT_EQ(idx[e], want) << "point " << e;
            // Equality without a tolerance: the vector form has to round just as the plain one
            // does.
            ASSERT_EQ(dist[e], d) << "point " << e;
          }
          // Centroids the bounds do not take are left to the plain scan.
          c[0] = 1.0e20f;
          // One coordinate is enough to turn the whole set down. The square of 1e20 is 1e40,
          // beyond the largest float of about 3.4e38.
          EXPECT_FALSE(scan.Nearest(c.data(), idx.data(), dist.data()));
        }
      }
    }
  }
}

TEST(TableScan, KmeansPlusPlusChoosesAsThePlainForm) {
  Lcg r{99};
  for (SimdLevel level : VectorLevels()) {
    for (int32_t K : {1, 2, 5, 30, 64}) {
      for (int bits : {-1, 0, 2, 4}) {
        for (int shape = 0; shape < 3; ++shape) {
          SCOPED_TRACE(std::string(vantrel::SimdLevelName(level)) + " K " + std::to_string(K) + " bits " +
                       std::to_string(bits) + " shape " + std::to_string(shape));
          // Shapes: a table, fewer colours than clusters, one colour alone.
          const int n = shape == 0 ? 1 + r.Below(4000) : shape == 1 ? 1 + r.Below(K) : 1;
          const std::vector<float> p = Points(r, n, false);
          std::vector<int64_t> w(n);
          // Mostly small weights of 1 to 5, with about one in four drawn from 1 to 100000, so that
          // a few colours can dominate the choice.
          for (int64_t& v : w) v = 1 + r.Below(r.Below(4) == 0 ? 100000 : 5);
          ASSERT_TRUE(vantrel::TableScan::PlusPlusExact(w.data(), n));
          const uint32_t seed = r.Next();
          vantrel::KmeansDraws plainDraws(seed), fastDraws(seed);
          // The two fillers differ, so an entry that neither form writes still fails the
          // comparison.
          std::vector<int64_t> want(K, -1), got(K, -2);
          ASSERT_TRUE(vantrel::KmeansPlusPlus(p.data(), w.data(), n, K, plainDraws, want.data()));
          vantrel::TableScan scan;
          ASSERT_TRUE(scan.Prepare(p.data(), n, K, level, bits));
          ASSERT_TRUE(scan.KmeansPlusPlus(w.data(), K, fastDraws, got.data()));
          EXPECT_EQ(got, want);
          // Equal states show that both forms used up the same draws, so whatever draws next goes
          // on alike.
          EXPECT_EQ(fastDraws.State(), plainDraws.State());
        }
      }
    }
  }
  // Weights whose sums a double would no longer hold exactly.
  const int64_t big[2] = {30000000000, 30000000000};
  // A double holds whole numbers exactly up to 2^53, about 9.0e15. The largest squared RGB
  // distance is 3 * 255 * 255 = 195075, so one of these weights can reach about 5.9e15, but two
  // together 1.17e16.
  EXPECT_FALSE(vantrel::TableScan::PlusPlusExact(big, 2));
  EXPECT_TRUE(vantrel::TableScan::PlusPlusExact(big, 1));
}

TEST(TableScan, KmeansPlusPlusInOrderChoosesAsThePlainFormInEitherSpace) {
  Lcg r{123};
  for (bool lab : {false, true}) {
    for (int32_t K : {1, 2, 7, 40, 90}) {
      for (int shape = 0; shape < 3; ++shape) {
        SCOPED_TRACE(std::string(lab ? "lab" : "rgb") + " K " + std::to_string(K) + " shape " + std::to_string(shape));
        const int n = shape == 0 ? 1 + r.Below(20000) : shape == 1 ? 1 + r.Below(K) : 1;
        // In the table's order (by the last channel first), where a block's
        // points lie close together.
        std::vector<std::array<float, 3>> sorted;
        const std::vector<float> unsorted = Points(r, n, lab);
        // Arrays compare from their first element, so the channels are stored in reverse to sort
        // by the last one. They are turned back when p is filled.
        for (int e = 0; e < n; ++e) sorted.push_back({unsorted[3 * e + 2], unsorted[3 * e + 1], unsorted[3 * e]});
        std::sort(sorted.begin(), sorted.end());
        std::vector<float> p;
        for (const auto& q : sorted) p.insert(p.end(), {q[2], q[1], q[0]});
        std::vector<int64_t> w(n);
        // Weights too large for the exact form now and then.
        for (int64_t& v : w) v = r.Below(8) == 0 ? (int64_t{1} << 40) + r.Below(99) : 1 + r.Below(7);
        const uint32_t seed = r.Next();
        vantrel::KmeansDraws plainDraws(seed), fastDraws(seed);
        std::vector<int64_t> want(K, -1), got(K, -2);
        ASSERT_TRUE(vantrel::KmeansPlusPlus(p.data(), w.data(), n, K, plainDraws, want.data()));
        // This form takes the table directly, with no Prepare and no level, so the test has no
        // loop over levels.
        ASSERT_TRUE(vantrel::KmeansPlusPlusInOrder(p.data(), w.data(), n, K, fastDraws, got.data()));
        EXPECT_EQ(got, want);
        EXPECT_EQ(fastDraws.State(), plainDraws.State());
      }
    }
  }
}

class TableScanRun : public ktest::ClusterTest {};

TEST_F(TableScanRun, RandomOptionRunsAreTheirPlainFormsOnEveryLevel) {
  Lcg r{5};
  const char* const inits[] = {"init=random", "init=kmeans++"};
  for (int round = 0; round < 12; ++round) {
    const int32_t W = 20 + r.Below(60), H = 10 + r.Below(40);
    std::vector<ktest::Rgb> px;
    const std::vector<float> p = Points(r, W * H, false);
    for (int i = 0; i < W * H; ++i) {
      // The points were made without Lab, so they are whole numbers from 0 to 255 and the casts
      // lose nothing.
      px.push_back(ktest::Rgb{static_cast<uint8_t>(p[3 * i]), static_cast<uint8_t>(p[3 * i + 1]),
                              static_cast<uint8_t>(p[3 * i + 2])});
    }
    const QHANDLE img = PixelMap(W, H, px);
    const int32_t K = 1 + r.Below(round % 3 == 0 ? 80 : 30);
    std::string text = ktest::Fmt("seed=%d %s", 1 + r.Below(1000), inits[r.Below(2)]);
    if (r.Below(3) == 0) text += " space=lab";
    if (r.Below(3) == 0) text += " sample=0.6";
    // The colour of the first pixel is used, so at least one pixel is sure to be no data.
    if (r.Below(3) == 0) text += ktest::Fmt(" nodata=%d,%d,%d", px[0][0], px[0][1], px[0][2]);
    if (r.Below(3) == 0) text += " tol=0";
    SCOPED_TRACE(ktest::Fmt("%dx%d K %d ", W, H, K) + text);
    vantrel::KmeansOptions o;
    std::string bad;
    ASSERT_TRUE(vantrel::ParseKmeansOptions(text.c_str(), &o, &bad));
    std::vector<uint16_t> mask0;
    std::vector<QorRGBf> cent0;
    std::vector<std::string> log0;
    // kScalar has to come first: its mask, centroids and log are what the later levels are
    // compared with. The seed is part of the text, so each level starts from the same draws.
    for (SimdLevel level : {SimdLevel::kScalar, SimdLevel::kSse2, SimdLevel::kAvx2, SimdLevel::kAvx512}) {
      if (level > vantrel::DetectedSimdLevel()) continue;
      vantrel::ForceSimdLevel(level);
      const QHANDLE mask = NewMap(0, 0), cent = host.CreateVar(QT_BUFFER);
      host.ClearMessages();
      const bool ok = KmeansRGB(img, mask, K, 6, cent, &o);
      // The level is reset before the assertion, because a failed ASSERT leaves the test at once
      // and the forced level would carry over into later tests.
      vantrel::ResetSimdLevel();
      ASSERT_TRUE(ok) << vantrel::SimdLevelName(level);
      if (level == SimdLevel::kScalar) {
        mask0 = MaskOf(mask);
        cent0 = CentroidsOf(cent);
        log0 = Logs();
        continue;
      }
      EXPECT_EQ(MaskOf(mask), mask0) << vantrel::SimdLevelName(level);
      EXPECT_TRUE(ktest::SameCentroids(CentroidsOf(cent), cent0)) << vantrel::SimdLevelName(level);
      EXPECT_EQ(Logs(), log0) << vantrel::SimdLevelName(level);
    }
  }
}

}  // namespace
