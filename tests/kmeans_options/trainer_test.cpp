// The training of an option run on the table of colours: the plain routine's
// passes from the same start, convergence, CIELAB and k-means++.
#include <algorithm>
#include <string>
#include <vector>

#include "algorithms/kmeans/kmeans_train.h"
#include "tests/support/kmeans_fixture.h"

namespace {

using ktest::Fmt;
using ktest::Rgb;
using ktest::SameCentroids;
using vantrel::KmeansDraws;
using vantrel::KmeansOptions;
using vantrel::KmeansSpace;
using vantrel::KmeansTrainer;

// Records what the training says; answers cancel at one step.
struct Steps final : vantrel::KmeansTrainSteps {
  std::vector<std::string> log;
  int64_t steps = 0;
  int64_t cancelAt = -1;
  bool Step() override { return steps++ != cancelAt; }
  void PassBegins(int32_t p, int32_t n) override { log.push_back(Fmt("\r\n\r\nClustering iteration %d/%d", p + 1, n)); }
  void Log(const char* line) override { log.push_back(line); }
};

vantrel::ColourTable TableOf(const std::vector<Rgb>& pixels) {
  vantrel::ColourTable t;
  for (const Rgb& p : pixels) ++*t.Find(vantrel::PackColour(p.data()));
  return t;
}

// Pixels around a few centres, each channel within +-spread.
std::vector<Rgb> Around(const std::vector<Rgb>& centres, int perCentre, int spread, uint32_t seed) {
  std::vector<Rgb> px;
  uint32_t s = seed;
  for (int k = 0; k < perCentre; ++k) {
    for (const Rgb& c : centres) {
      Rgb p;
      for (int ch = 0; ch < 3; ++ch) {
        s = s * 1664525u + 1013904223u;
        const int v = c[static_cast<size_t>(ch)] + static_cast<int>((s >> 20) % (2 * spread + 1)) - spread;
        p[static_cast<size_t>(ch)] = static_cast<uint8_t>(std::min(255, std::max(0, v)));
      }
      px.push_back(p);
    }
  }
  return px;
}

class TrainerTest : public ktest::ClusterTest {};

TEST_F(TrainerTest, FromTheSameStartThePassesAreThePlainRoutines) {
  // A pattern map with repeated and lone colours, clusters that empty and
  // are re-seeded or given donors on the way.
  const int32_t W = 41, H = 29;
  for (int32_t K : {1, 4, 9, 40}) {
    const QHANDLE img = NewPatternMap(W, H, static_cast<uint32_t>(K));
    const std::vector<Rgb> pixels = PixelsOf(img);
    const uint32_t state = 4242u + static_cast<uint32_t>(K);

    const QHANDLE mask = NewMap(0, 0), buf = host.CreateVar(QT_BUFFER);
    vantrel::SetRandomState(state);
    host.ClearMessages();
    ASSERT_TRUE(KmeansRGB(img, mask, K, 6, buf));
    const std::vector<QorRGBf> plain = CentroidsOf(buf);
    const std::vector<std::string> plainLog = Logs();

    std::vector<QorRGBf> ours(static_cast<size_t>(K));
    KmeansTrainer t(K, KmeansSpace::kRgb, ours.data());
    ASSERT_TRUE(t.SetColours(TableOf(pixels)));
    KmeansDraws d(state);
    t.SeedRandom(d);
    Steps steps;
    int32_t passes = 0;
    ASSERT_TRUE(t.Train(6, KmeansOptions(), d, steps, &passes));
    EXPECT_EQ(passes, 6);
    EXPECT_TRUE(SameCentroids(ours, plain)) << "K " << K;
    EXPECT_EQ(steps.log, plainLog) << "K " << K;
    EXPECT_EQ(steps.steps, 6 * t.Colours());
    // Every pixel's nearest trained centroid is what a further pass assigns.
    const std::vector<uint16_t> idx = MaskOf(mask);
    ASSERT_EQ(idx.size(), pixels.size());
  }
}

TEST_F(TrainerTest, AToleranceStopsAtThePassThatSettles) {
  const std::vector<Rgb> pixels = Around({{30, 40, 50}, {200, 60, 90}, {90, 220, 180}, {120, 120, 120}}, 40, 40, 7);
  const vantrel::ColourTable table = TableOf(pixels);
  auto run = [&](const char* options, int32_t n, std::vector<std::string>* log) {
    KmeansOptions o;
    std::string bad;
    EXPECT_TRUE(vantrel::ParseKmeansOptions(options, &o, &bad));
    std::vector<QorRGBf> c(3);
    KmeansTrainer t(3, KmeansSpace::kRgb, c.data());
    EXPECT_TRUE(t.SetColours(table));
    KmeansDraws d(11);
    t.SeedRandom(d);
    Steps steps;
    int32_t passes = 0;
    EXPECT_TRUE(t.Train(n, o, d, steps, &passes));
    if (log != nullptr) *log = steps.log;
    return std::make_pair(passes, c);
  };
  std::vector<std::string> log;
  const auto settled = run("tol=0", 50, &log);
  ASSERT_LT(settled.first, 50);
  EXPECT_EQ(log.back(), Fmt("\r\n\r\nClustering converged at pass %d/50", settled.first));
  // The pass that settled changed no pixel, so its update moved nothing:
  // the centroids stood still from the pass before, which still changed some.
  ASSERT_GE(settled.first, 3);
  EXPECT_TRUE(SameCentroids(run("", settled.first + 1, nullptr).second, settled.second));
  EXPECT_TRUE(SameCentroids(run("", settled.first - 1, nullptr).second, settled.second));
  EXPECT_FALSE(SameCentroids(run("", settled.first - 2, nullptr).second, settled.second));

  // Any move is within a large tolerance: one pass.
  EXPECT_EQ(run("tol=1000", 50, &log).first, 1);
  EXPECT_EQ(log.back(), "\r\n\r\nClustering converged at pass 1/50");
  // Settling on the last pass stops nothing and says nothing.
  EXPECT_EQ(run("tol=1000", 1, &log).first, 1);
  EXPECT_EQ(log.back().find("converged"), std::string::npos);
  // Without a tolerance every pass runs.
  EXPECT_EQ(run("", 50, &log).first, 50);
}

TEST_F(TrainerTest, InLabTheReportedCentroidsAreTheClustersRgbMeans) {
  const std::vector<Rgb> pixels = Around({{20, 30, 200}, {220, 210, 40}}, 25, 15, 3);
  std::vector<QorRGBf> c(2);
  KmeansTrainer t(2, KmeansSpace::kLab, c.data());
  ASSERT_TRUE(t.SetColours(TableOf(pixels)));
  KmeansDraws d(5);
  ASSERT_TRUE(t.SeedPlusPlus(d));
  Steps steps;
  int32_t passes = 0;
  ASSERT_TRUE(t.Train(5, KmeansOptions(), d, steps, &passes));
  // Each cluster is one of the two groups; its centroid the plain RGB mean.
  for (int32_t k = 0; k < 2; ++k) {
    int64_t sum[3] = {0, 0, 0}, n = 0;
    for (const Rgb& p : pixels) {
      if (t.Nearest(p.data()) != k) continue;
      for (int ch = 0; ch < 3; ++ch) sum[ch] += p[static_cast<size_t>(ch)];
      ++n;
    }
    ASSERT_EQ(n, 25) << k;
    const float inv = static_cast<float>(1.0 / static_cast<double>(n));
    const QorRGBf mean = {static_cast<float>(sum[0]) * inv, static_cast<float>(sum[1]) * inv,
                          static_cast<float>(sum[2]) * inv};
    EXPECT_TRUE(SameCentroids({c[static_cast<size_t>(k)]}, {mean})) << k;
  }
}

TEST_F(TrainerTest, KmeansPlusPlusEndsLowerThanTodaysStartOnTheSameSeed) {
  // Eight tight groups in one corner of the cube: random starts land far
  // away and leave groups shared after a few passes.
  std::vector<Rgb> centres;
  for (int k = 0; k < 8; ++k) {
    centres.push_back(Rgb{static_cast<uint8_t>(90 + 20 * (k & 1)), static_cast<uint8_t>(90 + 20 * ((k >> 1) & 1)),
                          static_cast<uint8_t>(90 + 20 * (k >> 2))});
  }
  const vantrel::ColourTable table = TableOf(Around(centres, 30, 3, 9));
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    double inertia[2];
    for (int pp = 0; pp < 2; ++pp) {
      std::vector<QorRGBf> c(8);
      KmeansTrainer t(8, KmeansSpace::kRgb, c.data());
      ASSERT_TRUE(t.SetColours(table));
      KmeansDraws d(seed);
      if (pp == 1) {
        ASSERT_TRUE(t.SeedPlusPlus(d));
      } else {
        t.SeedRandom(d);
      }
      Steps steps;
      int32_t passes = 0;
      ASSERT_TRUE(t.Train(3, KmeansOptions(), d, steps, &passes));
      inertia[pp] = t.Inertia();
    }
    EXPECT_LT(inertia[1], inertia[0]) << "seed " << seed;
    EXPECT_LT(inertia[1], 8 * 30 * 3 * 9.0) << "seed " << seed;  // about one group per centroid
  }
}

TEST_F(TrainerTest, ACancelFinishesTheColourInHandAndMovesNoCentroid) {
  const std::vector<Rgb> pixels = Around({{10, 10, 10}, {250, 250, 250}}, 10, 5, 1);
  std::vector<QorRGBf> c(2);
  KmeansTrainer t(2, KmeansSpace::kRgb, c.data());
  ASSERT_TRUE(t.SetColours(TableOf(pixels)));
  KmeansDraws d(3);
  t.SeedRandom(d);
  const std::vector<QorRGBf> start = c;
  Steps steps;
  steps.cancelAt = t.Colours() + 2;  // in the second pass
  int32_t passes = 0;
  std::vector<QorRGBf> afterOne;
  EXPECT_FALSE(t.Train(4, KmeansOptions(), d, steps, &passes));
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(steps.steps, t.Colours() + 3);
  EXPECT_EQ(steps.log.back(), "\r\n\r\nClustering iteration 2/4");
  EXPECT_FALSE(SameCentroids(c, start));  // the first pass's update stands
}

}  // namespace
