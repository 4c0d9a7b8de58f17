// KmeansRGB through the reference host: the passes, empty clusters, tile
// order, progress, cancel, refusals and what every call leaves behind.
#include <algorithm>
#include <map>
#include <utility>

#include "tests/support/kmeans_fixture.h"

namespace {

using ktest::Draws;
using ktest::Fmt;
using ktest::Rgb;
using ktest::SameCentroids;

const char* const kK = "KmeansRGB";
std::string KErr(const std::string& t) { return ktest::Err(kK, t); }
std::string KWarn(const std::string& t) { return ktest::Warn(kK, t); }
// A run that fails or is cancelled once its passes have begun ends its log with this line. A call
// refused before that leaves the log empty, so the tests can tell the two outcomes apart.
const char* const kAbortLine = "Vantrel::KmeansRGB - aborted following errors";

// The expected log line of a cluster that has pixels: the shift is subtracted in float and widened
// to double afterwards, so it carries the float rounding into the six printed decimals.
// Subtracting in double could print another last digit. Here count is the number of pixels the
// cluster took in the pass, and i its index from 0.
std::string Moving(int32_t i, int64_t count, const QorRGBf& from, const QorRGBf& to) {
  return Fmt("k%d(%lld) is moving by {%f,%f,%f} to {%f,%f,%f}", i, static_cast<long long>(count),
             static_cast<double>(to.r - from.r), static_cast<double>(to.g - from.g),
             static_cast<double>(to.b - from.b), static_cast<double>(to.r), static_cast<double>(to.g),
             static_cast<double>(to.b));
}
// The line for an empty cluster i that takes the farthest colour of donor j. The value maxnorm is
// the donor's largest squared distance, not its root: a pixel 3 steps away in one channel gives 9.
std::string Donated(int32_t i, const QorRGBf& c, int32_t j, float maxnorm) {
  return Fmt("qorClusterUI: moving cluster %d to {%f,%f,%f} to reduce variance of cluster %d (maxnorm = %f)", i,
             static_cast<double>(c.r), static_cast<double>(c.g), static_cast<double>(c.b), j,
             static_cast<double>(maxnorm));
}
// A random re-seed takes three draws, the first going to B.
QorRGBf Reseed(Draws* d) {
  // The declarators are initialised from left to right, so the three draws come in a fixed order.
  // Passing the three calls as function arguments would leave that order to the compiler and break
  // the replay of the routine's sequence.
  const float u1 = d->Unit(), u2 = d->Unit(), u3 = d->Unit();
  return QorRGBf{255.0f * u3, 255.0f * u2, 255.0f * u1};
}
std::string Reseeded(int32_t i, const QorRGBf& c) {
  return Fmt("qorClusterUI: random re-seeding cluster %d at {%f,%f,%f}", i, static_cast<double>(c.r),
             static_cast<double>(c.g), static_cast<double>(c.b));
}
// The pass number p counts from 1. The blank lines in front are part of the logged text, and
// ProgressCountsOnOverAllPasses picks the headings out of the log by them.
std::string Heading(int32_t p, int32_t n) { return Fmt("\r\n\r\nClustering iteration %d/%d", p, n); }
QorRGBf Of(Rgb c) { return QorRGBf{static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])}; }

// Adds to the shared cluster fixture the check made at the end of most runs here. A test calls it
// after success, refusal, cancel and host failure alike, because the same release is expected of
// each.
class KmeansTest : public ktest::ClusterTest {
 protected:
  // What every call must leave: both maps free and no variable of the
  // routine's alive.
  void ExpectReleased(QHANDLE img, QHANDLE mask, size_t liveBefore) {
    // The count liveBefore must be read after the test has created its own handles and before the
    // routine runs. A handle the test makes later has to be added by the caller, as with live + 2
    // in the cancel test. The mask is checked under a type test, so a handle that is not a map is
    // passed over.
    EXPECT_FALSE(Busy(img));
    if (host.TypeOf(mask) == QT_MAP) {
      EXPECT_FALSE(Busy(mask));
      EXPECT_EQ(Info(mask).lockedTiles, 0);
    }
    EXPECT_EQ(Info(img).lockedTiles, 0);
    EXPECT_EQ(host.LiveVariables(), liveBefore);
  }
};

TEST_F(KmeansTest, NoPassesLeavesTheRandomStartAndWritesNoPixel) {
  // A negative count must behave exactly like zero: the call succeeds, fills the centroid buffer
  // and makes no pass.
  for (int32_t iterations : {0, -3}) {
    SCOPED_TRACE(iterations);
    QHANDLE img = NewPatternMap(6, 4, 3);
    QHANDLE fresh = host.CreateVar(QT_MAP);
    QHANDLE used = MaskMap(6, 4, std::vector<uint16_t>(24, 7));
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    host.ClearMessages();
    host.EnableCallLog(true);
    host.ClearCallLog();
    const size_t live = host.LiveVariables();

    vantrel::SetRandomState(77);
    Draws after{0};
    // RandomStart replays the start for seed 77 and leaves in after the generator state that
    // follows it, so both the four centroids and the number of draws taken can be compared.
    const std::vector<QorRGBf> start = ktest::RandomStart(77, 4, &after);
    EXPECT_TRUE(KmeansRGB(img, fresh, 4, iterations, buf));
    EXPECT_TRUE(SameCentroids(CentroidsOf(buf), start));
    // This has to be read before the second call, which sets the state to 77 again.
    EXPECT_EQ(vantrel::RandomState(), after.state);  // the sequence goes on from here
    // A second call on an already allocated mask with old contents.
    vantrel::SetRandomState(77);
    EXPECT_TRUE(KmeansRGB(img, used, 4, iterations, buf));
    EXPECT_TRUE(SameCentroids(CentroidsOf(buf), start));

    const qhost::MapInfo m = Info(fresh);
    EXPECT_EQ(m.mapType, QM_CLUSTER);
    EXPECT_EQ(m.width, 6);
    EXPECT_EQ(m.height, 4);
    EXPECT_EQ(m.allocMode, 1);
    EXPECT_EQ(m.flagsSet, (std::vector<int32_t>{1, 5}));
    // With four clusters an assigned pixel holds 0 to 3, so a single 7 overwritten by the routine
    // would show here.
    EXPECT_EQ(MaskOf(used), std::vector<uint16_t>(24, 7));
    EXPECT_EQ(Info(used).flagsSet, (std::vector<int32_t>{1, 5}));
    EXPECT_EQ(CountCalls("progbox.SetProgress"), 0u);
    EXPECT_EQ(CountCalls("map.SetPixel"), 0u);
    // Two calls were made, so the progress window is shown once in each, even though neither
    // reports any progress.
    EXPECT_EQ(CountCalls("progbox.ShowWnd"), 2u);
    EXPECT_TRUE(Logs().empty());
    EXPECT_TRUE(Reports().empty());
    ExpectReleased(img, fresh, live);
    EXPECT_FALSE(Busy(used));
  }
}

TEST_F(KmeansTest, OneClusterTakesTheMeanOfTheWholeMap) {
  // The log line in full, from the generator's first state.
  QHANDLE grey = UniformMap(2, 2, {200, 200, 200});
  QHANDLE mask = host.CreateVar(QT_MAP);
  QHANDLE buf = host.CreateVar(QT_BUFFER);
  host.ClearMessages();
  vantrel::SetRandomState(1);
  ASSERT_TRUE(KmeansRGB(grey, mask, 1, 1, buf));
  // All four pixels are 200, so the mean is exactly 200 and the shift is 200 minus the random
  // start. For red that is 200 - 0.319077 = 199.680923, which pins both the first centroid drawn
  // from state 1 and the number format.
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "\r\n\r\nClustering iteration 1/1",
                        "k0(4) is moving by {199.680923,56.285736,150.707428} to {200.000000,200.000000,200.000000}"}));
  EXPECT_TRUE(SameCentroids(CentroidsOf(buf), {QorRGBf{200.0f, 200.0f, 200.0f}}));

  // A varied map: every pixel in cluster 0, the centroid the mean formed as
  // sum times the float reciprocal of the count.
  QHANDLE img = NewPatternMap(7, 5, 11);
  QHANDLE mask2 = host.CreateVar(QT_MAP);
  host.ClearMessages();
  vantrel::SetRandomState(5);
  ASSERT_TRUE(KmeansRGB(img, mask2, 1, 2, buf));
  EXPECT_EQ(MaskOf(mask2), std::vector<uint16_t>(35, 0));
  int64_t sum[3] = {0, 0, 0};
  for (const Rgb& p : PixelsOf(img)) {
    for (int c = 0; c < 3; ++c) sum[c] += p[c];
  }
  // The reciprocal is formed in double, narrowed to float and then multiplied by each sum.
  // Dividing each sum by 35 instead could round differently in the last bit and miss the routine's
  // centroid.
  const float inv = static_cast<float>(1.0 / 35.0);
  const QorRGBf mean{static_cast<float>(sum[0]) * inv, static_cast<float>(sum[1]) * inv,
                     static_cast<float>(sum[2]) * inv};
  EXPECT_TRUE(SameCentroids(CentroidsOf(buf), {mean}));
  // Rebuilt from the same seed 5 given to the routine, because the buffer no longer holds the
  // start once the passes have run.
  const QorRGBf start = ktest::RandomStart(5, 1)[0];
  // In the second pass the single cluster takes the same 35 pixels and lands on the same mean, so
  // the shift is zero. The line is still expected: a cluster that stands still is logged like one
  // that moves.
  EXPECT_EQ(Logs(), (std::vector<std::string>{Heading(1, 2), Moving(0, 35, start, mean), Heading(2, 2),
                                              Moving(0, 35, mean, mean)}));
}

// One colour, three clusters: the nearest random centroid takes every pixel
// and donates its farthest colour to the first empty cluster; having given,
// it cannot donate again, so the second empty cluster is re-seeded. In the
// next pass the two clusters on the colour tie at distance 0 and the lower
// index takes every pixel.
TEST_F(KmeansTest, OneColourDonatesOnceThenReseedsAndTiesGoToTheLowerIndex) {
  const Rgb colour{90, 30, 220};
  const QorRGBf col = Of(colour);
  for (uint32_t state : {12345u, 1u, 999u, 424242u}) {
    SCOPED_TRACE(state);
    QHANDLE img = UniformMap(5, 4, colour);
    QHANDLE mask = host.CreateVar(QT_MAP);
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    host.ClearMessages();
    const size_t live = host.LiveVariables();

    Draws d{0};
    const std::vector<QorRGBf> start = ktest::RandomStart(state, 3, &d);
    int32_t n = 0;
    for (int32_t c = 1; c < 3; ++c) {
      // The comparison is strict, so the lower index stays the winner when two starts are equally
      // near, which is the assignment rule of the routine.
      if (ktest::Dist2(start[c], colour) < ktest::Dist2(start[n], colour)) n = c;
    }
    const float spread = ktest::Dist2(start[n], colour);
    // The expected lines below assume that the winner can donate. A start exactly on the colour
    // would have spread 0 and give nothing, so such a state is rejected here and does not produce
    // a misleading mismatch.
    ASSERT_GT(spread, 0.0f);
    // Collected in ascending order, so empty[0] is the empty cluster that the update reaches first
    // and the one that receives the donated colour.
    std::vector<int32_t> empty;
    for (int32_t c = 0; c < 3; ++c) {
      if (c != n) empty.push_back(c);
    }

    std::vector<std::string> want{Heading(1, 2)};
    std::vector<QorRGBf> c1(3);
    // The replay goes through the clusters by index because the routine's log lines and draws come
    // in that order. Each Reseed moves d on, so handling the clusters in another order would give
    // them other colours.
    for (int32_t i = 0; i < 3; ++i) {
      if (i == n) {
        c1[i] = col;
        want.push_back(Moving(i, 20, start[i], col));
      } else if (i == empty[0]) {
        c1[i] = col;
        want.push_back(Donated(i, col, n, spread));
      } else {
        c1[i] = Reseed(&d);
        want.push_back(Reseeded(i, c1[i]));
      }
    }
    // After the first pass both n and empty[0] sit on the colour. With n = 2 the first empty
    // cluster is 0, so cluster 0 wins all 20 pixels in the second pass and cluster 2 is left
    // empty.
    const int32_t winner = std::min(n, empty[0]);
    want.push_back(Heading(2, 2));
    std::vector<QorRGBf> c2(3);
    // The winner now lies on the colour itself and has spread 0, so there is no donor in this pass
    // and both other clusters are re-seeded, again in index order.
    for (int32_t i = 0; i < 3; ++i) {
      if (i == winner) {
        c2[i] = col;
        want.push_back(Moving(i, 20, col, col));
      } else {
        c2[i] = Reseed(&d);
        want.push_back(Reseeded(i, c2[i]));
      }
    }

    vantrel::SetRandomState(state);
    ASSERT_TRUE(KmeansRGB(img, mask, 3, 2, buf));
    EXPECT_EQ(Logs(), want);
    EXPECT_EQ(MaskOf(mask), std::vector<uint16_t>(20, static_cast<uint16_t>(winner)));
    EXPECT_TRUE(SameCentroids(CentroidsOf(buf), c2));
    // Comparing the final state proves the number of draws as well as their values: after the
    // start, one re-seed in the first pass and two in the second take 3 + 6 = 9 draws. A draw too
    // many would show here even if the centroids matched.
    EXPECT_EQ(vantrel::RandomState(), d.state);
    EXPECT_TRUE(Reports().empty());
    ExpectReleased(img, mask, live);
  }
}

// Two colour groups and four clusters: the donors are taken greatest spread
// first, each once, and an empty cluster without a donor left is re-seeded.
TEST_F(KmeansTest, EachDonorGivesItsFarthestColourOnce) {
  // Two far apart groups of near colours.
  const std::vector<Rgb> px{{10, 10, 10}, {12, 10, 10}, {11, 10, 10}, {240, 240, 240},
                            {238, 240, 240}, {239, 240, 240}};
  // Counts the states in which one update had two donors, so that the test can show at its end
  // that the choice between donors was really exercised.
  int twoDonors = 0;
  for (uint32_t state : {3u, 77u, 2024u, 31337u, 5u, 6u, 7u, 8u, 9u, 10u}) {
    SCOPED_TRACE(state);
    Draws d{0};
    const std::vector<QorRGBf> start = ktest::RandomStart(state, 4, &d);
    int donations = 0;
    // Replay the first pass.
    std::vector<int64_t> cnt(4, 0);
    // For each cluster maxd holds the largest squared distance so far and far the colour of that
    // pixel, and the two are written together. A cluster whose pixels all lie on its centroid
    // keeps maxd 0 and the unset far colour, which the donor search below then passes over.
    std::vector<float> maxd(4, 0.0f);
    std::vector<QorRGBf> far(4, QorRGBf{0, 0, 0});
    std::vector<int64_t> sum(12, 0);
    std::vector<uint16_t> mask1;
    for (const Rgb& p : px) {
      int32_t best = 0;
      float bd = ktest::Dist2(start[0], p);
      for (int32_t c = 1; c < 4; ++c) {
        // The distances are taken against the start centroids for all six pixels. The centroids
        // move after the whole map has been assigned, not while it is being scanned.
        const float dd = ktest::Dist2(start[c], p);
        if (dd < bd) {
          bd = dd;
          best = c;
        }
      }
      mask1.push_back(static_cast<uint16_t>(best));
      ++cnt[best];
      for (int ch = 0; ch < 3; ++ch) sum[3 * best + ch] += p[ch];
      // Strictly greater, so of several pixels at the largest distance the first one scanned stays
      // in far.
      if (bd > maxd[best]) {
        maxd[best] = bd;
        far[best] = Of(p);
      }
    }
    std::vector<std::string> want{Heading(1, 1)};
    std::vector<QorRGBf> c1(4);
    for (int32_t i = 0; i < 4; ++i) {
      // A cluster with pixels moves to their mean even if it also donates. The donated pixel stays
      // in the donor's count and sum, so the result for a donor does not depend on whether its
      // turn comes before or after the donation.
      if (cnt[i] > 0) {
        const float inv = static_cast<float>(1.0 / static_cast<double>(cnt[i]));
        c1[i] = QorRGBf{static_cast<float>(sum[3 * i]) * inv, static_cast<float>(sum[3 * i + 1]) * inv,
                        static_cast<float>(sum[3 * i + 2]) * inv};
        want.push_back(Moving(i, cnt[i], start[i], c1[i]));
        continue;
      }
      int32_t j = -1;
      for (int32_t k = 0; k < 4; ++k) {
        // The strict comparison between spreads keeps the lower index when two donors are equal,
        // and a spread of 0 does not qualify. If nothing qualifies, j stays -1 and the cluster is
        // re-seeded.
        if (k != i && maxd[k] > 0.0f && (j < 0 || maxd[k] > maxd[j])) j = k;
      }
      if (j >= 0) {
        c1[i] = far[j];
        want.push_back(Donated(i, far[j], j, maxd[j]));
        // Setting the spread to 0 takes the donor out of the search for the later empty clusters
        // of this update. Without it the greatest spread would be picked again and two clusters
        // would start on the same colour.
        maxd[j] = 0.0f;
        ++donations;
      } else {
        c1[i] = Reseed(&d);
        want.push_back(Reseeded(i, c1[i]));
      }
    }

    QHANDLE img = PixelMap(3, 2, px);
    QHANDLE mask = host.CreateVar(QT_MAP);
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    host.ClearMessages();
    vantrel::SetRandomState(state);
    ASSERT_TRUE(KmeansRGB(img, mask, 4, 1, buf));
    EXPECT_EQ(Logs(), want);
    // The mask holds the assignment made before the update, so a cluster filled by donation or
    // re-seeding does not appear in it after a single pass.
    EXPECT_EQ(MaskOf(mask), mask1);
    EXPECT_TRUE(SameCentroids(CentroidsOf(buf), c1));
    if (donations >= 2) ++twoDonors;
  }
  // Two donations need two empty clusters, and then the other two of the four are both donors.
  // Without this check the test could pass on states that never had to rank one donor against
  // another.
  EXPECT_GT(twoDonors, 0);  // some state has two donors in one update
}

// A cluster whose two farthest pixels lie at the same distance donates the
// colour of the first of them in scan order.
TEST_F(KmeansTest, TheFirstPixelAtTheLargestDistanceIsDonated) {
  const Rgb A{100, 100, 100}, B{97, 100, 100}, C{103, 100, 100}, Z{250, 250, 250};
  const std::vector<Rgb> px{A, B, A, C, Z};  // group A, B, A, C has the mean A
  // A start in which the group goes to one cluster n, Z to another m, and
  // Z's cluster is the more spread: the third cluster then takes Z too, the
  // two clusters on Z tie in the second pass, and the one left empty takes
  // the farthest colour of n, B and C lying at the same distance 9.
  uint32_t state = 0;
  // The cluster of the A, B, C group is n and the cluster of Z is m. Both are filled from the
  // first state that fits, while state 0 stands for none found.
  int32_t n = -1, m = -1;
  for (uint32_t s = 1; s < 5000 && state == 0; ++s) {
    const std::vector<QorRGBf> c = ktest::RandomStart(s, 3);
    auto nearest = [&](const Rgb& p) {
      int32_t b = 0;
      for (int32_t i = 1; i < 3; ++i) {
        if (ktest::Dist2(c[i], p) < ktest::Dist2(c[b], p)) b = i;
      }
      return b;
    };
    const int32_t g = nearest(A);
    // The group must lie in one cluster and Z in another. Otherwise the group's mean would not be
    // A, and B and C would not end up equally far from it.
    if (nearest(B) != g || nearest(C) != g || nearest(Z) == g) continue;
    float spread = 0.0f;
    for (const Rgb& p : {A, B, C}) spread = std::max(spread, ktest::Dist2(c[g], p));
    // Equal spreads are rejected too, because then the lower index would decide the first donor.
    // Z's cluster must be strictly more spread, so that the empty cluster takes Z and the group's
    // cluster still has its colour to give in the second pass.
    if (ktest::Dist2(c[nearest(Z)], Z) <= spread) continue;
    state = s;
    n = g;
    m = nearest(Z);
  }
  ASSERT_NE(state, 0u);
  // The indices 0, 1 and 2 add up to 3, so the remaining one is the cluster left empty in the
  // first pass. With n = 0 and m = 2, e is 1.
  const int32_t e = 3 - n - m;
  // Clusters m and e both sit on Z after the first pass. The lower one wins the tie, so the higher
  // one is empty in the second pass.
  const int32_t left = std::max(m, e);

  QHANDLE img = PixelMap(5, 1, px);
  QHANDLE mask = host.CreateVar(QT_MAP);
  QHANDLE buf = host.CreateVar(QT_BUFFER);
  host.ClearMessages();
  vantrel::SetRandomState(state);
  ASSERT_TRUE(KmeansRGB(img, mask, 3, 2, buf));
  const std::vector<std::string>& logs = Logs();
  // The group's mean in red is (100 + 97 + 100 + 103) / 4 = 100, exact in float, so B and C both
  // lie at 3 * 3 = 9. B comes first in the map, so its colour and not C's must appear in the line.
  EXPECT_NE(std::find(logs.begin(), logs.end(), Donated(left, Of(B), n, 9.0f)), logs.end());
  const std::vector<QorRGBf> c = CentroidsOf(buf);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_TRUE(SameCentroids({c[left]}, {Of(B)}));
  EXPECT_TRUE(SameCentroids({c[n]}, {Of(A)}));
  EXPECT_TRUE(SameCentroids({c[std::min(m, e)]}, {Of(Z)}));
  const uint16_t zc = static_cast<uint16_t>(std::min(m, e)), gc = static_cast<uint16_t>(n);
  // B still carries the group's index although cluster left now sits exactly on it: that centroid
  // moved after the last assignment.
  EXPECT_EQ(MaskOf(mask), (std::vector<uint16_t>{gc, gc, gc, gc, zc}));
}

TEST_F(KmeansTest, MosaicTilesGoForwardOnEvenPassesAndBackOnOdd) {
  // 7 x 6 in tiles of 4: 2 x 2 tiles, the right and bottom ones clipped.
  QHANDLE img = NewPatternMap(7, 6, 9, 4);
  QHANDLE mask = host.CreateVar(QT_MAP);
  QHANDLE buf = host.CreateVar(QT_BUFFER);
  host.ClearMessages();
  const size_t live = host.LiveVariables();
  host.EnableCallLog(true);
  host.ClearCallLog();
  ASSERT_TRUE(KmeansRGB(img, mask, 3, 3, buf));

  const qhost::MapInfo m = Info(mask);
  EXPECT_EQ(m.allocMode, 2);
  EXPECT_EQ(m.tileSize, 4);

  using Tile = std::pair<int, int>;
  // Each pair is column, then row, the order in which map.GetMosaicTile takes them. Tiles run
  // along a row before the next row begins.
  const std::vector<Tile> forward{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  std::vector<Tile> order;
  for (int p = 0; p < 3; ++p) {
    if (p % 2 == 0) {
      order.insert(order.end(), forward.begin(), forward.end());
    } else {
      order.insert(order.end(), forward.rbegin(), forward.rend());
    }
  }
  // The columns are 4 and 3 pixels wide and the rows 4 and 2 high, giving 4 * 4, 3 * 4, 4 * 2 and
  // 3 * 2, together the 42 pixels of the map. Clipped tiles must report their real pixels and not
  // a full 16.
  std::map<std::pair<int, int>, int> pixels{{{0, 0}, 16}, {{1, 0}, 12}, {{0, 1}, 8}, {{1, 1}, 6}};

  // Per tile: the input's tile, then the mask's, each locked and opened;
  // the tile's pixels; the mask tile marked changed; then the mask's tile
  // unlocked before the input's.
  const std::vector<qhost::HostCall>& log = host.CallLog();
  size_t i = 0;
  // Searches forward from i and leaves i on the call after the match, so each search continues
  // where the last one ended and calls out of order are not found. A null result means the log has
  // run out.
  auto next = [&](const std::string& name) -> const qhost::HostCall* {
    while (i < log.size() && log[i].name != name) ++i;
    return i < log.size() ? &log[i++] : nullptr;
  };
  const std::string imgH = std::to_string(img), maskH = std::to_string(mask);
  for (const Tile& t : order) {
    SCOPED_TRACE(testing::Message() << "tile " << t.first << "," << t.second << " at call " << i);
    const qhost::HostCall* gi = next("map.GetMosaicTile");
    ASSERT_NE(gi, nullptr);
    EXPECT_EQ(gi->args, (std::vector<std::string>{imgH, std::to_string(t.first), std::to_string(t.second)}));
    // After next() the index stands on the call right behind GetMosaicTile, so the lock has to
    // follow at once, with the opening of the tile's memory directly after it.
    const size_t lockImg = i;
    ASSERT_EQ(log[lockImg].name, "tile.SetLock");
    EXPECT_EQ(log[lockImg].args.at(1), "1");
    EXPECT_EQ(log[lockImg + 1].name, "tile.GetDataPtr");
    const qhost::HostCall* gm = next("map.GetMosaicTile");
    ASSERT_NE(gm, nullptr);
    EXPECT_EQ(gm->args, (std::vector<std::string>{maskH, std::to_string(t.first), std::to_string(t.second)}));
    const size_t lockMask = i;
    ASSERT_EQ(log[lockMask].name, "tile.SetLock");
    int progress = 0;
    size_t k = lockMask + 1;
    // Everything between the lock of the mask's tile and its change mark belongs to this tile, so
    // the progress reports counted here must equal its pixels. Per-pixel host access in between
    // would mean that the tile's memory was not used.
    for (; k < log.size() && log[k].name != "tile.MarkChanged"; ++k) {
      if (log[k].name == "progbox.SetProgress") ++progress;
      EXPECT_NE(log[k].name, "map.GetPixel");
      EXPECT_NE(log[k].name, "map.SetPixel");
    }
    EXPECT_EQ(progress, pixels[t]);
    // The two unlocks are read at k + 1 and k + 2. This stops the test before it indexes past the
    // log when no change mark was found.
    ASSERT_LT(k + 2, log.size());
    EXPECT_EQ(log[k].args.at(0), log[lockMask].args.at(0));  // the mask's tile
    EXPECT_EQ(log[k + 1].name, "tile.SetLock");
    EXPECT_EQ(log[k + 1].args, (std::vector<std::string>{log[lockMask].args.at(0), "0"}));
    EXPECT_EQ(log[k + 2].name, "tile.SetLock");
    EXPECT_EQ(log[k + 2].args, (std::vector<std::string>{log[lockImg].args.at(0), "0"}));
    i = k + 3;
  }
  // Three passes over four tiles use up 12 pairs of tile requests. Another request left in the log
  // would be a tile visited twice or a pass too many.
  EXPECT_EQ(next("map.GetMosaicTile"), nullptr);
  EXPECT_TRUE(Reports().empty());
  ExpectReleased(img, mask, live);
}

TEST_F(KmeansTest, ProgressCountsOnOverAllPasses) {
  QHANDLE img = NewPatternMap(10, 10, 4);
  QHANDLE mask = host.CreateVar(QT_MAP);
  QHANDLE buf = host.CreateVar(QT_BUFFER);
  host.ClearMessages();
  host.EnableCallLog(true);
  host.ClearCallLog();
  ASSERT_TRUE(KmeansRGB(img, mask, 3, 3, buf));

  const std::vector<qhost::HostCall> reports = Calls("progbox.SetProgress");
  ASSERT_EQ(reports.size(), 300u);
  for (size_t k = 0; k < reports.size(); ++k) {
    // The value runs from 0 to 299 without starting again at a pass, so pixel 0 of the second pass
    // reports 100. The end value 300 is not reported, since the number tells how many pixels were
    // done before the current one.
    ASSERT_EQ(reports[k].args.at(1), std::to_string(k));
    ASSERT_EQ(reports[k].args.at(2), "300");
  }
  EXPECT_EQ(reports.front().args.at(1), "0");
  EXPECT_EQ(reports[100].args.at(1), "100");
  EXPECT_EQ(reports.back().args.at(1), "299");

  std::vector<std::string> titles;
  for (const qhost::HostCall& c : Calls("progbox.SetTitle")) titles.push_back(c.args.at(1));
  EXPECT_EQ(titles, (std::vector<std::string>{"Clustering image", "Clustering map (1/3)", "Clustering map (2/3)",
                                              "Clustering map (3/3)"}));
  // The window is shown once, after its first title and before any report.
  const std::vector<std::string> names = CallNames();
  const auto shown = std::find(names.begin(), names.end(), "progbox.ShowWnd");
  ASSERT_NE(shown, names.end());
  EXPECT_EQ(std::count(names.begin(), names.end(), "progbox.ShowWnd"), 1);
  EXPECT_EQ(*(shown - 1), "progbox.SetTitle");
  EXPECT_LT(shown - names.begin(), std::find(names.begin(), names.end(), "progbox.SetProgress") - names.begin());
  std::vector<std::string> headings;
  for (const std::string& l : Logs()) {
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for a prefix.
    if (l.rfind("\r\n\r\n", 0) == 0) headings.push_back(l);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{Heading(1, 3), Heading(2, 3), Heading(3, 3)}));
}

TEST_F(KmeansTest, CancelFinishesThePixelInHandAndSkipsTheUpdate) {
  const uint32_t state = 4321;
  QHANDLE img = NewPatternMap(10, 10, 21);
  QHANDLE buf = host.CreateVar(QT_BUFFER);
  // The same run stopped after one pass and after two.
  QHANDLE mask1 = host.CreateVar(QT_MAP);
  vantrel::SetRandomState(state);
  ASSERT_TRUE(KmeansRGB(img, mask1, 3, 1, buf));
  const std::vector<QorRGBf> after1 = CentroidsOf(buf);
  QHANDLE mask2 = host.CreateVar(QT_MAP);
  vantrel::SetRandomState(state);
  ASSERT_TRUE(KmeansRGB(img, mask2, 3, 2, buf));
  // Both runs start from the same state, so pass1 is also the mask that the two-pass run held
  // after its first pass. The cancelled run can therefore be compared with a mix of the two.
  const std::vector<uint16_t> pass1 = MaskOf(mask1), pass2 = MaskOf(mask2);

  // Cancelled in the second pass on a pixel that changes cluster there.
  size_t k = 0;
  while (k < pass1.size() && pass1[k] == pass2[k]) ++k;
  // A pixel that keeps its cluster could not show whether the cancelled pixel was still written,
  // so the test needs one that differs between the passes.
  ASSERT_LT(k, pass1.size());
  QHANDLE mask = host.CreateVar(QT_MAP);
  host.ClearMessages();
  const size_t live = host.LiveVariables();
  host.EnableCallLog(true);
  host.ClearCallLog();
  // Reports are counted from 1: 100 for the first pass, then one for each pixel up to and
  // including k. With k = 4 the cancel comes at report 105.
  host.CancelProgressAt(static_cast<int64_t>(100 + k + 1));
  vantrel::SetRandomState(state);
  EXPECT_FALSE(KmeansRGB(img, mask, 3, 2, buf));
  EXPECT_EQ(Reports(), (std::vector<std::string>{KErr("aborted by user")}));
  EXPECT_EQ(CountCalls("progbox.SetProgress"), 100 + k + 1);
  // Pixels 0 to k come from the second pass and the rest from the first. Pixel k is the deciding
  // one: it must hold its new index although the cancel arrived with its own report.
  std::vector<uint16_t> want(pass2.begin(), pass2.begin() + static_cast<ptrdiff_t>(k) + 1);
  want.insert(want.end(), pass1.begin() + static_cast<ptrdiff_t>(k) + 1, pass1.end());
  EXPECT_EQ(MaskOf(mask), want);
  // The second pass was cut short, so its sums cover part of the map. The buffer must still hold
  // the centroids of the last complete pass.
  EXPECT_TRUE(SameCentroids(CentroidsOf(buf), after1));
  ASSERT_GE(Logs().size(), 3u);
  EXPECT_EQ(Logs().back(), kAbortLine);
  EXPECT_EQ(Logs()[Logs().size() - 2], Heading(2, 2));  // no centroid moved in the second pass
  EXPECT_EQ(Info(mask).flagsSet, (std::vector<int32_t>{1, 5}));
  ExpectReleased(img, mask, live);

  // In a mosaic the tiles in hand are still marked and unlocked.
  QHANDLE tiled = NewPatternMap(7, 6, 21, 4);
  QHANDLE tmask = host.CreateVar(QT_MAP);
  host.ClearMessages();
  host.ClearCallLog();
  host.CancelProgressAt(20);
  EXPECT_FALSE(KmeansRGB(tiled, tmask, 3, 2, buf));
  EXPECT_EQ(Reports(), (std::vector<std::string>{KErr("aborted by user")}));
  EXPECT_EQ(CountCalls("progbox.SetProgress"), 20u);
  // The first tile has 16 pixels, so report 20 falls on the fourth pixel of the second tile. Two
  // mask tiles are marked, and the tiles were requested twice from each map, which makes the 4
  // below.
  EXPECT_EQ(CountCalls("tile.MarkChanged"), 2u);
  EXPECT_EQ(CountCalls("map.GetMosaicTile"), 4u);
  EXPECT_EQ(Logs().back(), kAbortLine);
  // The two handles created after live was read, tiled and tmask, are added here.
  ExpectReleased(tiled, tmask, live + 2);
}

TEST_F(KmeansTest, BusyMapsAreRefusedAndTheOtherFlagCleared) {
  struct Case {
    bool imgBusy;
    bool maskBusy;
    const char* text;
  } cases[] = {{true, false, "map is busy"}, {false, true, "mask is busy"}, {true, true, "map is busy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QHANDLE img = NewPatternMap(4, 4, 2);
    QHANDLE mask = MaskMap(4, 4, std::vector<uint16_t>(16, 9));
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    const std::vector<QorRGBf> old{{1, 2, 3}, {4, 5, 6}};
    // Two centroids for two clusters and a mask of the right size and type: nothing here needs to
    // be re-allocated, so the busy flag is the one reason for the refusal.
    SetCentroids(buf, old);
    host.SetBusy(img, c.imgBusy);
    host.SetBusy(mask, c.maskBusy);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    EXPECT_FALSE(KmeansRGB(img, mask, 2, 2, buf));
    EXPECT_EQ(Reports(), (std::vector<std::string>{KErr(c.text)}));
    EXPECT_TRUE(Logs().empty());
    // A flag that was set on entry belongs to another user and must stay set, while a map that
    // came in free must be free again. With both busy the input is reported, because it is tested
    // first.
    EXPECT_EQ(Busy(img), c.imgBusy);
    EXPECT_EQ(Busy(mask), c.maskBusy);
    EXPECT_EQ(MaskOf(mask), std::vector<uint16_t>(16, 9));
    EXPECT_TRUE(SameCentroids(CentroidsOf(buf), old));
    EXPECT_TRUE(Info(mask).flagsSet.empty());
    EXPECT_EQ(host.LiveVariables(), live);
  }
}

TEST_F(KmeansTest, MasksThatDoNotFitAreReallocatedAfterTheInput) {
  struct Case {
    int32_t imgTile;
    int32_t maskW, maskH, maskType, maskTile;  // maskType 0: unallocated
    const char* warning;                       // null: none
  } cases[] = {
      {0, 0, 0, 0, 0, nullptr},
      {0, 9, 6, QM_CLUSTER, 0, nullptr},
      {0, 5, 6, QM_CLUSTER, 0, "mask was incorrect size or type; re-allocating mask"},
      {0, 9, 5, QM_CLUSTER, 0, "mask was incorrect size or type; re-allocating mask"},
      {0, 9, 6, QM_RGB, 0, "mask was incorrect size or type; re-allocating mask"},
      {0, 9, 6, QM_CLUSTER, 4, "mis-match between img and mask tile flag; re-allocating mask"},
      {4, 9, 6, QM_CLUSTER, 0, "mis-match between img and mask tile flag; re-allocating mask"},
      {4, 9, 6, QM_CLUSTER, 8, "mis-match between img and mask tile size; re-allocating mask"},
      {4, 9, 6, QM_CLUSTER, 4, nullptr},
      {4, 0, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "img tile " << c.imgTile << ", mask " << c.maskW << "x" << c.maskH
                                    << " type " << c.maskType << " tile " << c.maskTile);
    QHANDLE img = host.CreateVar(QT_MAP);
    // Scale 2.5 and the wrap flag are set on the input so that a newly allocated mask can be seen
    // to take them over.
    ASSERT_TRUE(host.InitMap(img, 9, 6, QM_RGB, c.imgTile, 2.5f, true));
    ASSERT_TRUE(host.WriteMap(img, host.ReadMap(NewPatternMap(9, 6, 8))));
    QHANDLE mask = host.CreateVar(QT_MAP);
    if (c.maskType != 0) {
      ASSERT_TRUE(host.InitMap(mask, c.maskW, c.maskH, c.maskType, c.maskTile));
      // Two bytes of 0xEE read as the index 61166, far above the three clusters, so any pixel the
      // pass leaves out fails the check at the end of the loop.
      std::vector<uint8_t> junk(host.ReadMap(mask).size(), 0xEE);
      ASSERT_TRUE(host.WriteMap(mask, junk));
    }
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.EnableCallLog(true);
    host.ClearCallLog();
    ASSERT_TRUE(KmeansRGB(img, mask, 3, 1, buf));
    if (c.warning != nullptr) {
      EXPECT_EQ(Reports(), (std::vector<std::string>{KWarn(c.warning)}));
    } else {
      EXPECT_TRUE(Reports().empty());
    }
    const bool reallocated = c.maskType == 0 || c.warning != nullptr;
    // Free is expected together with a warning. An unallocated mask has nothing to free and is
    // allocated silently.
    EXPECT_EQ(CountCalls("map.Free"), c.warning != nullptr ? 1u : 0u);
    // Plain maps are allocated through Init and tiled ones through Init2, so the sum covers both
    // kinds and shows that the mask was allocated at most once.
    EXPECT_EQ(CountCalls("map.Init") + CountCalls("map.Init2"), reallocated ? 1u : 0u);
    const qhost::MapInfo m = Info(mask);
    EXPECT_EQ(m.mapType, QM_CLUSTER);
    EXPECT_EQ(m.width, 9);
    EXPECT_EQ(m.height, 6);
    EXPECT_EQ(m.allocMode, c.imgTile > 0 ? 2 : 1);
    EXPECT_EQ(m.tileSize, c.imgTile);
    // A mask that fits is used as it is and keeps its own scale and wrap flag, so these are
    // compared on a new allocation alone.
    if (reallocated) {
      EXPECT_TRUE(m.wrap);
      EXPECT_EQ(m.horizScale, 2.5f);
    }
    for (uint16_t v : MaskOf(mask)) ASSERT_LT(v, 3);  // every pixel written
    ExpectReleased(img, mask, live);
  }
}

TEST_F(KmeansTest, CentroidBuffersOfAnotherShapeAreReinitialised) {
  const int32_t K = 3;
  struct Case {
    int32_t items;
    // The untyped case has items of 12 bytes, the size of three floats, and the right count. It
    // must still be replaced: a matching size does not stand in for the type.
    int32_t type;  // 0 with items: untyped items of 12 bytes
    bool warning;
  } cases[] = {{0, 0, false},          {K, QB_RGBF, false}, {K + 1, QB_RGBF, true},
               {K - 1, QB_RGBF, true}, {K, QB_INT64, true}, {K, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.items << " items of type " << c.type);
    QHANDLE img = NewPatternMap(5, 5, 6);
    QHANDLE mask = host.CreateVar(QT_MAP);
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    if (c.type != 0) {
      ASSERT_TRUE(host.InitBuffer(buf, c.items, c.type));
      ASSERT_EQ(host.BufferItemType(buf), c.type);
    } else if (c.items != 0) {
      ASSERT_TRUE(ktest::InitUntyped(host, buf, c.items, 12));
    }
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    vantrel::SetRandomState(8);
    // With no pass the buffer must hold exactly the random start, which shows that a replaced
    // buffer was filled after it was set up again.
    ASSERT_TRUE(KmeansRGB(img, mask, K, 0, buf));
    if (c.warning) {
      EXPECT_EQ(Reports(),
                (std::vector<std::string>{KWarn("centroid array was wrong type or length; re-allocating array")}));
    } else {
      EXPECT_TRUE(Reports().empty());
    }
    EXPECT_EQ(host.BufferItems(buf), K);
    EXPECT_TRUE(SameCentroids(CentroidsOf(buf), ktest::RandomStart(8, K)));
    ExpectReleased(img, mask, live);
  }
}

// Refusals of the mask and the buffer before anything is freed, allocated or
// flagged.
TEST_F(KmeansTest, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    const char* text;
    int32_t K = 3;
    bool nullImg = false, nullMask = false, nullBuf = false, sameMap = false;
    int32_t imgType = QM_RGB;  // 0: unallocated
    int32_t tile = 0;
    const char* failFn = nullptr;
    uint64_t failFrom = 1;
  };
  std::vector<Case> cases;
  // The reference returned points into the vector and is good until the next add, since push_back
  // may move the elements. Each use therefore sets its fields at once or within its own block.
  auto add = [&](const char* name, const char* text) -> Case& {
    cases.push_back(Case());
    cases.back().name = name;
    cases.back().text = text;
    return cases.back();
  };
  // The input's own refusals, shared with IntegrateCentroidsRGB, are in
  // tests/job/cluster_input_refusals_test.cpp.
  add("same map twice", "mask must be another map than the input").sameMap = true;
  add("null mask", "cannot attach mask map").nullMask = true;
  add("null buffer", "cannot attach centroid array").nullBuf = true;
  add("mask not allocated", "cannot initialise mask").failFn = "map.Init";
  {
    Case& c = add("mosaic mask not allocated", "cannot initialise mask");
    c.tile = 4;
    c.failFn = "map.Init2";
  }
  {
    Case& c = add("mask pixel size", "mask pixel size too small for a cluster mask");
    c.failFn = "map.GetPixelSize";
    // The first pixel size query succeeds and the second fails, so the refusal is about the mask
    // and not about the input.
    c.failFrom = 2;
  }
  add("buffer not initialised", "cannot initialise centroid array").failFn = "buffer.InitByType";
  add("buffer items unreachable", "cannot initialise centroid array").failFn = "buffer.GetPtr";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QHANDLE img = host.CreateVar(QT_MAP);
    if (c.imgType != 0) {
      ASSERT_TRUE(host.InitMap(img, 6, 5, c.imgType, c.tile));
    }
    const std::vector<uint8_t> imgBefore = host.ReadMap(img);
    QHANDLE mask = host.CreateVar(QT_MAP);
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.EnableCallLog(true);
    host.ClearCallLog();
    if (c.failFn != nullptr) host.FailFunction(c.failFn, c.failFrom);
    EXPECT_FALSE(KmeansRGB(c.nullImg ? 0 : img, c.sameMap ? img : (c.nullMask ? 0 : mask), c.K, 2,
                           c.nullBuf ? 0 : buf));
    host.ClearFaults();
    ASSERT_FALSE(Reports().empty());
    // The host classes may report their own error first, so the routine's message is looked for in
    // the last place instead of comparing the whole list.
    EXPECT_EQ(Reports().back(), KErr(c.text));
    EXPECT_TRUE(Logs().empty());
    EXPECT_EQ(CountCalls("map.SetBusyFlag"), 0u);
    EXPECT_EQ(CountCalls("map.Free"), 0u);
    EXPECT_EQ(CountCalls("progbox.SetProgress"), 0u);
    EXPECT_EQ(host.ReadMap(img), imgBefore);
    EXPECT_EQ(Info(img).mapType, c.imgType);
    EXPECT_TRUE(Info(img).flagsSet.empty());
    // In the cases left out, the mask had already been allocated when the refusal came, so its
    // type may be set. In the others it must still be unallocated.
    if (std::string(c.text).find("centroid") == std::string::npos &&
        std::string(c.text).find("mask pixel size") == std::string::npos) {
      EXPECT_EQ(Info(mask).mapType, 0);
    }
    EXPECT_TRUE(Info(mask).flagsSet.empty());
    if (std::string(c.text).find("centroid") == std::string::npos) {
      EXPECT_EQ(host.BufferItemType(buf), 0);
    }
    ExpectReleased(img, mask, live);
  }
}

// A misfit that the host will not free is not written into.
TEST_F(KmeansTest, AMisfitTheHostKeepsIsRefused) {
  QHANDLE img = NewPatternMap(6, 5, 1);
  QHANDLE small = MaskMap(3, 3, std::vector<uint16_t>(9, 4));
  QHANDLE buf = host.CreateVar(QT_BUFFER);
  host.ClearMessages();
  const size_t live = host.LiveVariables();
  host.FailFunction("map.Free");
  EXPECT_FALSE(KmeansRGB(img, small, 2, 1, buf));
  host.ClearFaults();
  EXPECT_EQ(Reports(), (std::vector<std::string>{KWarn("mask was incorrect size or type; re-allocating mask"),
                                                 KErr("cannot initialise mask")}));
  // With two clusters no assigned pixel could be 4, so the old contents show that the pass did not
  // write into the 3 x 3 mask.
  EXPECT_EQ(MaskOf(small), std::vector<uint16_t>(9, 4));
  ExpectReleased(img, small, live);

  QHANDLE mask = host.CreateVar(QT_MAP);
  ASSERT_TRUE(host.InitBuffer(buf, 1, QB_INT64));
  host.ClearMessages();
  host.FailFunction("buffer.Free");
  EXPECT_FALSE(KmeansRGB(img, mask, 2, 1, buf));
  host.ClearFaults();
  EXPECT_EQ(Reports(), (std::vector<std::string>{KWarn("centroid array was wrong type or length; re-allocating array"),
                                                 KErr("cannot initialise centroid array")}));
  EXPECT_EQ(host.BufferItemType(buf), QB_INT64);
  EXPECT_EQ(host.BufferItems(buf), 1);
  // One more than before, for the mask handle created for this second half.
  ExpectReleased(img, mask, live + 1);
}

// Indices past 255 need both bytes of the mask pixel, on every path.
TEST_F(KmeansTest, MaskPixelsHoldSixteenBitIndices) {
  const int32_t W = 16, H = 12, K = 1200;
  // The three ways are direct memory, host access for each pixel because the input refuses direct
  // access, and tiles of 5, where a width of 16 leaves a last column of one pixel.
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    QHANDLE img = NewPatternMap(W, H, 17, way == 2 ? 5 : 0);
    QHANDLE mask = NewMap(W, H, QM_CLUSTER, way == 2 ? 5 : 0);
    host.RefuseDirect(img, way == 1);
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    // A single pass assigns before it moves the centroids, so the mask can be predicted from the
    // random start alone.
    const std::vector<QorRGBf> start = ktest::RandomStart(99, K);
    std::vector<uint16_t> want;
    for (const Rgb& p : PixelsOf(img)) {
      int32_t b = 0;
      for (int32_t c = 1; c < K; ++c) {
        if (ktest::Dist2(start[c], p) < ktest::Dist2(start[b], p)) b = c;
      }
      want.push_back(static_cast<uint16_t>(b));
    }
    // Without an index above 255 in the expected mask, a lost high byte would go unnoticed. An
    // index of 300, for example, would come back as 44.
    ASSERT_GT(*std::max_element(want.begin(), want.end()), 255);
    vantrel::SetRandomState(99);
    ASSERT_TRUE(KmeansRGB(img, mask, K, 1, buf));
    EXPECT_EQ(MaskOf(mask), want);
  }
}

// The direct interface reads the geometry again. When a read fails there,
// the memory is not addressed with a wrong width or pixel size: the map goes
// through the host pixel by pixel, and the clustering comes out the same.
TEST_F(KmeansTest, ADirectInterfaceWithoutGeometryFallsBackToTheHost) {
  struct Case {
    const char* failFn;
    uint64_t from;
    const char* warning;
  } cases[] = {
      {"map.GetWidth", 2, "cannot open direct interface for img"},  // the first is the size check
      {"map.GetPixelSize", 3, "cannot open direct interface for img"},
      {"map.GetPixelSize", 4, "cannot open direct interface for mask"},
  };
  // The mask of an undisturbed run with the same seed and settings. It is declared outside the
  // block because every case below compares with it.
  QHANDLE clean = host.CreateVar(QT_MAP);
  {
    QHANDLE img = NewPatternMap(6, 5, 2);
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    vantrel::SetRandomState(7);
    ASSERT_TRUE(KmeansRGB(img, clean, 2, 2, buf));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failFn << " from " << c.from);
    QHANDLE img = NewPatternMap(6, 5, 2);
    QHANDLE mask = host.CreateVar(QT_MAP);
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.FailFunction(c.failFn, c.from);
    vantrel::SetRandomState(7);
    EXPECT_TRUE(KmeansRGB(img, mask, 2, 2, buf));
    host.ClearFaults();
    // One error of the map class and one warning are expected, although the fault lasts beyond the
    // first failing call. When the input cannot be opened directly, the mask is not tried.
    EXPECT_EQ(Reports(), (std::vector<std::string>{"CqMap::OpenDirectInterface error:\r\n - invalid map geometry",
                                                   ktest::Warn("KmeansRGB", c.warning)}));
    EXPECT_EQ(MaskOf(mask), MaskOf(clean));
    ExpectReleased(img, mask, live);
  }
}

// The mask's type is asked once: a failed answer on a misfit mask leads to a
// fresh allocation, never to writing into the misfit.
TEST_F(KmeansTest, AMaskWhoseTypeCannotBeReadIsAllocatedAfresh) {
  QHANDLE img = NewPatternMap(6, 5, 2);
  QHANDLE mask = MaskMap(3, 3, std::vector<uint16_t>(9, 1));
  QHANDLE buf = host.CreateVar(QT_BUFFER);
  host.ClearMessages();
  host.FailFunction("map.GetMapType", 2);  // the input's is the first
  EXPECT_TRUE(KmeansRGB(img, mask, 2, 1, buf));
  host.ClearFaults();
  const qhost::MapInfo m = Info(mask);
  EXPECT_EQ(m.width, 6);
  EXPECT_EQ(m.height, 5);
  EXPECT_EQ(m.mapType, QM_CLUSTER);
  // The mask came in with 9 pixels, so 6 * 5 = 30 shows that a new one was allocated and not the
  // old one written into.
  EXPECT_EQ(MaskOf(mask).size(), 30u);
}

TEST_F(KmeansTest, LargestClusterCountRuns) {
  QHANDLE img = NewPatternMap(3, 2, 5);
  QHANDLE mask = host.CreateVar(QT_MAP);
  QHANDLE buf = host.CreateVar(QT_BUFFER);
  host.ClearMessages();
  // The indices 0 to 65534 still fit the 16-bit mask pixel. With no passes the test covers the
  // set-up of the buffer and the start, without a scan of 65535 centroids for each pixel.
  ASSERT_TRUE(KmeansRGB(img, mask, 65535, 0, buf));
  EXPECT_EQ(host.BufferItems(buf), 65535);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(KmeansTest, WithoutDirectAccessEveryPixelGoesThroughTheHost) {
  const int32_t W = 5, H = 4, passes = 2;
  struct Case {
    bool refuseImg;
    bool refuseMask;
    std::vector<std::string> reports;
    // Expected host calls over the whole run: 5 * 4 * 2 = 40 reads or writes where a map goes
    // through the host. A refused input forces both onto the host and is the one memory request
    // made. A refused mask leaves the input read from memory, so there are no reads through the
    // host and two requests.
    size_t gets, sets, dataPtrs;
  } cases[] = {
      {true, false, {KWarn("cannot open direct interface for img")}, W * H * passes, W * H * passes, 1},
      {true, true, {KWarn("cannot open direct interface for img")}, W * H * passes, W * H * passes, 1},
      {false, true, {KWarn("cannot open direct interface for mask")}, 0, W * H * passes, 2},
      {false, false, {}, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.refuseImg << c.refuseMask);
    QHANDLE img = NewPatternMap(W, H, 13);
    QHANDLE mask = NewMap(W, H, QM_CLUSTER);
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    host.RefuseDirect(img, c.refuseImg);
    host.RefuseDirect(mask, c.refuseMask);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.EnableCallLog(true);
    host.ClearCallLog();
    ASSERT_TRUE(KmeansRGB(img, mask, 2, passes, buf));
    std::vector<std::string> reports = c.reports;
    // The map class reports the failed opening before the routine adds its own warning, so this
    // text goes to the front of the list.
    if (c.refuseImg || c.refuseMask) reports.insert(reports.begin(), "CqMap::OpenDirectInterface error:\r\n - cannot get mem handle");
    EXPECT_EQ(Reports(), reports);
    EXPECT_EQ(CountCalls("map.GetPixel"), c.gets);
    EXPECT_EQ(CountCalls("map.SetPixel"), c.sets);
    EXPECT_EQ(CountCalls("map.GetDataPtr"), c.dataPtrs);
    EXPECT_EQ(CountCalls("map.GetMosaicTile"), 0u);
    ExpectReleased(img, mask, live);
  }
}

TEST_F(KmeansTest, HostFailuresInsideThePassesStopTheRun) {
  struct Case {
    const char* name;
    int32_t tile;
    bool refuse;
    const char* failFn;
    uint64_t from;
    std::vector<std::string> reports;
    // A pixel is reported before it is read or written, so the one that fails is counted too: a
    // fault at the fifth read gives 5 reports.
    size_t progress;     // reports made
    // A mask tile that was obtained is marked even when its memory could not be opened, hence 1 in
    // those cases. It is 0 where no mask tile could be obtained or locked.
    size_t marks;        // tile.MarkChanged calls
  };
  // The tile classes report from the inside out. A failed lock gives the message of Attach, then
  // that of GetMapTile, then the routine's own, and the same again for the mask, because its tile
  // is tried even after the input's has failed.
  const std::string noTile = "CqMapTile::GetMapTile error:\r\n - cannot get mosaic tile";
  const std::string noData = "CqMapTile::OpenDirectInterface error:\r\n - cannot get tile data handle";
  const std::string noLock = "CqMapTile::Attach error:\r\n - cannot lock tile";
  const std::string noAttach = "CqMapTile::GetMapTile error:\r\n - cannot attach mosaic tile";
  const std::string noMem = "CqMap::OpenDirectInterface error:\r\n - cannot get mem handle";
  const Case cases[] = {
      {"pixel read", 0, true, "map.GetPixel", 5,
       {noMem, KWarn("cannot open direct interface for img"), KErr("call to CqMap::GetPixel failed for img")}, 5, 0},
      {"pixel write", 0, true, "map.SetPixel", 3,
       {noMem, KWarn("cannot open direct interface for img"), KErr("call to CqMap::SetPixel failed for mask")}, 3, 0},
      {"no tiles", 4, false, "map.GetMosaicTile", 1,
       {noTile, KErr("call to CqMapTile::GetMapTile failed for img"), noTile,
        KErr("call to CqMapTile::GetMapTile failed for mask")},
       0, 0},
      {"no mask tile", 4, false, "map.GetMosaicTile", 2, {noTile, KErr("call to CqMapTile::GetMapTile failed for mask")},
       0, 0},
      {"no tile memory", 4, false, "tile.GetDataPtr", 1,
       {noData, KErr("call to CqMapTile::OpenDirectInterface failed for img"), noData,
        KErr("call to CqMapTile::OpenDirectInterface failed for mask")},
       0, 1},
      {"no mask tile memory", 4, false, "tile.GetDataPtr", 2,
       {noData, KErr("call to CqMapTile::OpenDirectInterface failed for mask")}, 0, 1},
      {"tiles not locked", 4, false, "tile.SetLock", 1,
       {noLock, noAttach, KErr("call to CqMapTile::GetMapTile failed for img"), noLock, noAttach,
        KErr("call to CqMapTile::GetMapTile failed for mask")},
       0, 0},
      {"not marked", 4, false, "tile.MarkChanged", 1, {KErr("call to CqMapTile::MarkChanged failed for mask")}, 16, 1},
      {"second tile not marked", 4, false, "tile.MarkChanged", 2,
       {KErr("call to CqMapTile::MarkChanged failed for mask")}, 28, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QHANDLE img = NewPatternMap(7, 6, 3, c.tile);
    QHANDLE mask = c.tile ? host.CreateVar(QT_MAP) : NewMap(7, 6, QM_CLUSTER);
    QHANDLE buf = host.CreateVar(QT_BUFFER);
    host.RefuseDirect(img, c.refuse);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.EnableCallLog(true);
    host.ClearCallLog();
    host.FailFunction(c.failFn, c.from);
    EXPECT_FALSE(KmeansRGB(img, mask, 2, 2, buf));
    host.ClearFaults();
    EXPECT_EQ(Reports(), c.reports);
    // A failed change mark ends the run after its tile: 16 reports for the first tile, and 16 + 12
    // = 28 when the mark of the second one fails.
    EXPECT_EQ(CountCalls("progbox.SetProgress"), c.progress);
    EXPECT_EQ(CountCalls("tile.MarkChanged"), c.marks);
    ASSERT_FALSE(Logs().empty());
    EXPECT_EQ(Logs().back(), kAbortLine);
    // The first heading appears once and the second not at all, so the failure ended the run
    // within the first pass and no further pass was begun.
    EXPECT_EQ(std::count(Logs().begin(), Logs().end(), Heading(1, 2)), 1);
    EXPECT_EQ(std::count(Logs().begin(), Logs().end(), Heading(2, 2)), 0);
    EXPECT_EQ(Info(mask).flagsSet, (std::vector<int32_t>{1, 5}));
    ExpectReleased(img, mask, live);
  }
}

}  // namespace
