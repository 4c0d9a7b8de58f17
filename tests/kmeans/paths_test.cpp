// The three ways to reach pixels (a single block through its memory, a
// single block pixel by pixel through the host, a mosaic) give the same
// clustering, means, counts and painting; and the sums stay exact on maps
// far larger than a float counts.
#include <algorithm>

#include "tests/support/kmeans_fixture.h"

namespace {

using ktest::Rgb;
using ktest::SameCentroids;

enum Way { kDirect, kPerPixel, kMosaic };
const char* const kWayName[] = {"direct", "per pixel", "mosaic"};

struct Outcome {
  std::vector<uint16_t> mask;
  std::vector<QorRGBf> kmeans;
  std::vector<QorRGBf> means;
  std::vector<int64_t> counts;
  std::vector<Rgb> painted;
  std::vector<std::string> logs;
};

class PathsTest : public ktest::ClusterTest {
 protected:
  Outcome Run(Way way, int32_t W, int32_t H, int32_t T, int32_t K, int32_t passes, uint32_t seed, bool checkCalls) {
    Outcome o;
    QHANDLE img = NewPatternMap(W, H, seed, way == kMosaic ? T : 0);
    QHANDLE mask = host.CreateVar(QT_MAP);
    QHANDLE out = host.CreateVar(QT_MAP);
    if (way == kPerPixel) {
      // The routines would allocate them as single blocks; refusing their
      // direct interface needs them allocated first.
      EXPECT_TRUE(host.InitMap(mask, W, H, QM_CLUSTER));
      EXPECT_TRUE(host.InitMap(out, W, H, QM_RGB));
      for (QHANDLE m : {img, mask, out}) host.RefuseDirect(m, true);
    }
    QHANDLE cent = host.CreateVar(QT_BUFFER), means = host.CreateVar(QT_BUFFER), cnt = host.CreateVar(QT_BUFFER);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.EnableCallLog(checkCalls);
    host.ClearCallLog();

    vantrel::SetRandomState(seed);
    EXPECT_TRUE(KmeansRGB(img, mask, K, passes, cent));
    const size_t pixels = static_cast<size_t>(W) * static_cast<size_t>(H);
    if (checkCalls) {
      const size_t perPixel = way == kPerPixel ? pixels * passes : 0;
      EXPECT_EQ(CountCalls("map.GetPixel"), perPixel);
      EXPECT_EQ(CountCalls("map.SetPixel"), perPixel);
      const size_t tiles = way == kMosaic ? static_cast<size_t>(((W + T - 1) / T) * ((H + T - 1) / T)) : 0;
      EXPECT_EQ(CountCalls("map.GetMosaicTile"), 2 * tiles * passes);
      EXPECT_EQ(CountCalls("progbox.SetProgress"), pixels * passes);
    }
    o.logs = Logs();
    host.ClearCallLog();
    EXPECT_TRUE(IntegrateCentroidsRGB(img, mask, out, means, cnt, K));
    if (checkCalls) {
      // Mosaics are read and painted pixel by pixel here.
      const bool perPixel = way != kDirect;
      EXPECT_EQ(CountCalls("map.GetPixel"), perPixel ? 3 * pixels : 0);
      EXPECT_EQ(CountCalls("map.SetPixel"), perPixel ? pixels : 0);
      EXPECT_EQ(CountCalls("progbox.SetProgress"), 2 * pixels);
    }
    host.EnableCallLog(false);
    o.mask = MaskOf(mask);
    o.kmeans = CentroidsOf(cent);
    o.means = CentroidsOf(means);
    o.counts = CountsOf(cnt);
    o.painted = PixelsOf(out);

    EXPECT_EQ(Info(mask).allocMode, way == kMosaic ? 2 : 1);
    EXPECT_EQ(Info(out).allocMode, way == kMosaic ? 2 : 1);
    for (QHANDLE m : {img, mask, out}) {
      EXPECT_FALSE(Busy(m));
      EXPECT_EQ(Info(m).lockedTiles, 0);
    }
    EXPECT_EQ(host.LiveVariables(), live);

    // What the integration must give for this mask, worked out here.
    const std::vector<Rgb> px = PixelsOf(img);
    std::vector<int64_t> sums(3 * static_cast<size_t>(K), 0), counts(static_cast<size_t>(K), 0);
    for (size_t i = 0; i < px.size(); ++i) {
      const uint16_t k = o.mask.at(i);
      EXPECT_LT(k, K);
      if (k >= K) continue;
      ++counts[k];
      for (int c = 0; c < 3; ++c) sums[3 * k + c] += px[i][c];
    }
    EXPECT_EQ(o.counts, counts);
    for (int32_t k = 0; k < K; ++k) {
      if (counts[k] == 0) continue;
      const float n = static_cast<float>(counts[k]);
      EXPECT_TRUE(SameCentroids({o.means[k]}, {QorRGBf{static_cast<float>(sums[3 * k]) / n,
                                                       static_cast<float>(sums[3 * k + 1]) / n,
                                                       static_cast<float>(sums[3 * k + 2]) / n}}))
          << "cluster " << k;
    }
    for (size_t i = 0; i < px.size() && i < o.painted.size(); ++i) {
      const QorRGBf& m = o.means[o.mask[i]];
      EXPECT_EQ(o.painted[i], (Rgb{static_cast<uint8_t>(m.r), static_cast<uint8_t>(m.g), static_cast<uint8_t>(m.b)}))
          << "pixel " << i;
      if (o.painted[i] != Rgb{static_cast<uint8_t>(m.r), static_cast<uint8_t>(m.g), static_cast<uint8_t>(m.b)}) break;
    }
    return o;
  }
};

TEST_F(PathsTest, TheThreeWaysAgree) {
  struct Case {
    int32_t W, H, T, K, passes;
    uint32_t seed;
    bool checkCalls;
  } cases[] = {
      {16, 16, 8, 4, 3, 1, true},      // whole tiles
      {13, 10, 4, 5, 3, 2, true},      // clipped right column and bottom row
      {5, 9, 4, 3, 4, 3, true},        // narrower than two tiles
      {1, 1, 4, 2, 2, 4, true},        // one pixel, one clipped tile
      {37, 23, 16, 7, 3, 5, true},     // odd sizes, seven clusters
      {20, 12, 32, 3, 2, 6, true},     // tile larger than the map
      {64, 48, 16, 1, 2, 7, true},     // one cluster
      {130, 90, 64, 12, 3, 8, false},  // larger, many clusters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " tile " << c.T << " K " << c.K << " passes "
                                    << c.passes);
    const Outcome ref = Run(kDirect, c.W, c.H, c.T, c.K, c.passes, c.seed, c.checkCalls);
    ASSERT_EQ(ref.mask.size(), static_cast<size_t>(c.W * c.H));
    for (Way way : {kPerPixel, kMosaic}) {
      SCOPED_TRACE(kWayName[way]);
      const Outcome o = Run(way, c.W, c.H, c.T, c.K, c.passes, c.seed, c.checkCalls);
      EXPECT_EQ(o.mask, ref.mask);
      EXPECT_TRUE(SameCentroids(o.kmeans, ref.kmeans));
      EXPECT_TRUE(SameCentroids(o.means, ref.means));
      EXPECT_EQ(o.counts, ref.counts);
      EXPECT_EQ(o.painted, ref.painted);
      EXPECT_EQ(o.logs.size(), ref.logs.size());
      // The per-pixel way also carries its warnings in the report, not the log.
      EXPECT_EQ(o.logs, ref.logs);
    }
  }
}

// A float sum stops counting whole values at 2^24; 2048 x 2048 pixels of 200
// add up to 200 * 2^22.
TEST_F(PathsTest, SumsStayExactOnLargeMaps) {
  const int32_t W = 2048, H = 2048;
  QHANDLE img = UniformMap(W, H, {200, 200, 200});
  QHANDLE mask = host.CreateVar(QT_MAP);
  QHANDLE cent = host.CreateVar(QT_BUFFER), means = host.CreateVar(QT_BUFFER), cnt = host.CreateVar(QT_BUFFER);
  host.ClearMessages();
  ASSERT_TRUE(KmeansRGB(img, mask, 1, 1, cent));
  EXPECT_TRUE(SameCentroids(CentroidsOf(cent), {QorRGBf{200.0f, 200.0f, 200.0f}}));
  ASSERT_EQ(Logs().size(), 2u);
  EXPECT_NE(Logs()[1].find("k0(4194304) is moving by"), std::string::npos);
  EXPECT_NE(Logs()[1].find("to {200.000000,200.000000,200.000000}"), std::string::npos);

  ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, 0, means, cnt, 1));
  EXPECT_TRUE(SameCentroids(CentroidsOf(means), {QorRGBf{200.0f, 200.0f, 200.0f}}));
  EXPECT_EQ(CountsOf(cnt), (std::vector<int64_t>{int64_t{W} * H}));
}

}  // namespace
