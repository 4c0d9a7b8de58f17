// The parts of an option run of k-means on their own: the call's generator,
// CIELAB, the evenly spread sample, k-means++ and the convergence test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "algorithms/kmeans/kmeans_draws.h"
#include "algorithms/kmeans/kmeans_train.h"
#include "algorithms/kmeans/lab_colour.h"
#include "algorithms/random15.h"

namespace {

using vantrel::KmeansDraws;

// Exercises the pieces of an option run one at a time, mostly against a second way of getting the
// same answer. Seeded draws are held against the module's own sequence, table-driven CIELAB
// against the direct formula, and the sample and the trial count against their arithmetic.
// KmeansPlusPlus takes its randomness from the KmeansDraws passed in, so a seed fixes its picks.
// The module's random state is global: the generator test sets it before each stretch of draws it
// checks.
TEST(KmeansDraws, TheCallsOwnGeneratorLeavesTheModuleOneAlone) {
  vantrel::SetRandomState(12345);
  std::vector<int32_t> module;
  for (int i = 0; i < 50; ++i) module.push_back(vantrel::Random15());
  const uint32_t after = vantrel::RandomState();

  // A state unlike the seed below, so a seeded draw that touched the module's generator would
  // leave something other than 777.
  vantrel::SetRandomState(777);
  KmeansDraws own(12345);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(own.Next(), module[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(own.State(), after);
  EXPECT_EQ(vantrel::RandomState(), 777u);

  // Without a seed the draws are the module's, and its state moves on.
  KmeansDraws shared;
  // Set after shared was constructed: the match with module[0] shows that an unseeded object reads
  // the module's state when it draws, not when it is made.
  vantrel::SetRandomState(12345);
  EXPECT_EQ(shared.Next(), module[0]);
  EXPECT_EQ(shared.Unit(), static_cast<float>(module[1] / 32767.0));
  EXPECT_NE(vantrel::RandomState(), 12345u);
}

TEST(KmeansDraws, UniformIsTwoDrawsOfThirtyBits) {
  KmeansDraws a(9), b(9);
  for (int i = 0; i < 1000; ++i) {
    // Declarators in one declaration are evaluated left to right, so hi is the earlier draw. Both
    // calls inside one arithmetic expression would have no fixed order.
    const int32_t hi = b.Next(), lo = b.Next();
    const double u = a.Uniform();
    // The largest pair, 32767 and 32767, gives 1073741823 / 1073741824, just below 1. Thirty bits
    // fit a double exactly and the divisor is a power of two, so exact equality is fair.
    EXPECT_EQ(u, (hi * 32768.0 + lo) / 1073741824.0);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(LabColour, KnownColoursUnderD65) {
  struct Case {
    uint8_t r, g, b;
    float L, a, bb;
  } cases[] = {
      {0, 0, 0, 0.0f, 0.0f, 0.0f},
      {255, 255, 255, 100.0f, 0.0f, 0.0f},
      {255, 0, 0, 53.2408f, 80.0925f, 67.2032f},
      {0, 255, 0, 87.7347f, -86.1827f, 83.1793f},
      {0, 0, 255, 32.2970f, 79.1875f, -107.8602f},
      {128, 128, 128, 53.5850f, 0.0f, 0.0f},
      {1, 1, 1, 0.2741f, 0.0f, 0.0f},  // the linear stretch near black
  };
  const vantrel::LabConverter lab;
  for (const Case& c : cases) {
    const vantrel::LabColour v = lab(c.r, c.g, c.b);
    // The expected values carry four decimals and the tolerance leaves room for that. For (1,1,1),
    // Y is 1 / 255 / 12.92 = 0.0003035, and times 24389 / 27 that makes L about 0.274.
    EXPECT_NEAR(v.L, c.L, 2e-3) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_NEAR(v.a, c.a, 2e-3) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_NEAR(v.b, c.bb, 2e-3) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

TEST(LabColour, TheTableGivesTheFormulasBitsAndTheRootsAreTight) {
  const vantrel::LabConverter lab;
  uint32_t s = 1;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the same 20000 colours come up on each run. The
    // lowest byte is left out because the low bits of such a generator repeat after few steps.
    s = s * 1664525u + 1013904223u;
    const uint8_t r = static_cast<uint8_t>(s >> 8), g = static_cast<uint8_t>(s >> 16), b = static_cast<uint8_t>(s >> 24);
    const vantrel::LabColour t = lab(r, g, b);
    const vantrel::LabColour f = vantrel::RgbToLab(r, g, b);
    // Compares bytes, not values: even a -0 in place of 0 fails.
    ASSERT_EQ(std::memcmp(&t, &f, sizeof t), 0) << int(r) << "," << int(g) << "," << int(b);
    // Against the library's roots and powers, in double, before the rounding.
    auto lin = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    // The two branches meet at the threshold: the cube root of 216 / 24389 is 6 / 29, and the line
    // gives (8 + 16) / 116, the same number.
    auto fn = [](double x) { return x > 216.0 / 24389.0 ? std::cbrt(x) : (24389.0 / 27.0 * x + 16.0) / 116.0; };
    const double R = lin(r / 255.0), G = lin(g / 255.0), B = lin(b / 255.0);
    // The three factors add up to 0.95047, the divisor, so white gets X = 1; Z is scaled alike.
    // That is why white and greys have a and b near 0.
    const double X = (0.4124564 * R + 0.3575761 * G + 0.1804375 * B) / 0.95047;
    const double Y = 0.2126729 * R + 0.7151522 * G + 0.0721750 * B;
    const double Z = (0.0193339 * R + 0.1191920 * G + 0.9503041 * B) / 1.08883;
    EXPECT_NEAR(t.L, 116.0 * fn(Y) - 16.0, 1e-4);
    EXPECT_NEAR(t.a, 500.0 * (fn(X) - fn(Y)), 1e-4);
    EXPECT_NEAR(t.b, 200.0 * (fn(Y) - fn(Z)), 1e-4);
  }
}

TEST(EvenSample, TakesExactlyNEvenlySpread) {
  struct Case {
    int64_t N, n;
  } cases[] = {{10, 3}, {100, 7}, {1000, 999}, {4096, 1024}, {1, 1}, {17, 1}, {12345, 12345}, {12345, 20000}};
  for (const Case& c : cases) {
    const vantrel::EvenSample s(c.N, c.n);
    std::vector<int64_t> taken;
    for (int64_t i = 0; i < c.N; ++i) {
      if (s.Takes(i)) taken.push_back(i);
    }
    // Asking for more than there is takes everything: 20000 of 12345 gives 12345.
    const int64_t n = std::min(c.n, c.N);
    ASSERT_EQ(static_cast<int64_t>(taken.size()), n) << c.N << "/" << c.n;
    // One in each run of N / n: the gaps are the quotient or one more.
    const int64_t q = c.N / n;
    for (size_t k = 1; k < taken.size(); ++k) {
      // For 10 and 3 the quotient is 3, so neighbours may lie 3 or 4 apart.
      const int64_t gap = taken[k] - taken[k - 1];
      EXPECT_TRUE(gap == q || gap == q + 1) << c.N << "/" << c.n << " gap " << gap;
    }
  }
  // Every fourth pixel, the last of each four.
  const vantrel::EvenSample quarter(400, 100);
  for (int64_t i = 0; i < 400; ++i) EXPECT_EQ(quarter.Takes(i), i % 4 == 3) << i;
  // Past 2^32 pixels the rule goes on in double: still one in each run.
  const int64_t big = (int64_t{1} << 33) + 5;
  const vantrel::EvenSample sparse(big, big / 1000);
  int64_t count = 0;
  // Walking all of the 2^33 indices would take far too long, so a window from the middle is
  // counted. With one taken in about 1000, it holds 100, give or take one at the edges.
  for (int64_t i = big / 2; i < big / 2 + 100000; ++i) count += sparse.Takes(i) ? 1 : 0;
  EXPECT_GE(count, 99);
  EXPECT_LE(count, 101);
}

TEST(KmeansPlusPlus, TrialsAreTwoPlusTheFloorOfTheLog) {
  const std::pair<int32_t, int32_t> cases[] = {{1, 2},  {2, 2},  {3, 3},   {7, 3},    {8, 4},     {20, 4},
                                               {21, 5}, {30, 5}, {54, 5},  {55, 6},   {1096, 8},  {1097, 9},
                                               {65535, 13}};
  for (const auto& c : cases) {
    EXPECT_EQ(vantrel::PlusPlusTrials(c.first), c.second) << c.first;
    // The table has pairs on either side of a power of e: e^7 is about 1096.6, so 1096 gives 2 + 6
    // and 1097 gives 2 + 7.
    EXPECT_EQ(vantrel::PlusPlusTrials(c.first), 2 + static_cast<int32_t>(std::floor(std::log(c.first))));
  }
}

// Points in tight groups far apart, weights as given.
struct Groups {
  // Three floats per point, while weights and group have one entry each. Add keeps them in step,
  // so a chosen index finds its group directly.
  std::vector<float> points;
  std::vector<int64_t> weights;
  std::vector<int> group;
  void Add(int g, float x, float y, float z, int64_t w) {
    points.insert(points.end(), {x, y, z});
    weights.push_back(w);
    group.push_back(g);
  }
};

TEST(KmeansPlusPlus, OneSeedInEachSeparateGroupAndNoneOfNoWeight) {
  Groups gs;
  const float centres[6][3] = {{10, 10, 10}, {240, 10, 10}, {10, 240, 10}, {10, 10, 240}, {240, 240, 10}, {128, 128, 128}};
  for (int g = 0; g < 6; ++g) {
    for (int k = 0; k < 5; ++k) {
      // Points of one group are at most 33 apart in squared distance, the centres at least 39012.
      // A group that already has a seed therefore has next to no chance of a second.
      gs.Add(g, centres[g][0] + k, centres[g][1] - k, centres[g][2] + (k % 2), 1 + k);
    }
  }
  // Were it picked, -1 would turn up in the set of groups and the comparison would fail.
  gs.Add(-1, 60, 200, 90, 0);  // far from everything, but no pixel has it
  for (uint32_t seed : {1u, 2u, 3u, 99u, 4000000000u}) {
    KmeansDraws d(seed);
    std::vector<int64_t> chosen(6);
    ASSERT_TRUE(vantrel::KmeansPlusPlus(gs.points.data(), gs.weights.data(),
                                        static_cast<int64_t>(gs.weights.size()), 6, d, chosen.data()));
    std::set<int> groups;
    for (int64_t c : chosen) groups.insert(gs.group[static_cast<size_t>(c)]);
    // Six picks that cover six groups must be one in each.
    EXPECT_EQ(groups, (std::set<int>{0, 1, 2, 3, 4, 5})) << "seed " << seed;

    // The same draws, the same picks.
    KmeansDraws again(seed);
    std::vector<int64_t> repeat(6);
    ASSERT_TRUE(vantrel::KmeansPlusPlus(gs.points.data(), gs.weights.data(),
                                        static_cast<int64_t>(gs.weights.size()), 6, again, repeat.data()));
    EXPECT_EQ(chosen, repeat);
  }
}

TEST(KmeansPlusPlus, FewerPointsThanClustersRepeatsPoints) {
  const float points[] = {1, 2, 3, 200, 100, 50};
  const int64_t weights[] = {3, 1};
  KmeansDraws d(5);
  // Starts at -1 so that an entry left unwritten shows up in the set below.
  std::vector<int64_t> chosen(5, -1);
  ASSERT_TRUE(vantrel::KmeansPlusPlus(points, weights, 2, 5, d, chosen.data()));
  std::set<int64_t> distinct(chosen.begin(), chosen.end());
  // Once both points are seeds, every distance to the nearest seed is zero and gives nothing to
  // draw by. The other three entries must still be valid indices.
  EXPECT_EQ(distinct, (std::set<int64_t>{0, 1}));
}

// The tolerance comes first and the measured move last. At tolerance 0 the flag in the middle
// decides: the first two calls differ in nothing else. Above 0 the move decides, whatever the flag
// says.
TEST(KmeansConvergence, ToleranceZeroMeansNoPixelChanged) {
  EXPECT_TRUE(vantrel::Settled(0.0f, false, 0.0));
  EXPECT_FALSE(vantrel::Settled(0.0f, true, 0.0));
  EXPECT_TRUE(vantrel::Settled(0.5f, true, 0.5));  // "more than tol" moves on
  EXPECT_FALSE(vantrel::Settled(0.5f, false, 0.5000001));
}

}  // namespace
