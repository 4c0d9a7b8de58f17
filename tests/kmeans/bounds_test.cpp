// The bounds carried across passes against the plain scan, bit for bit: the
// winner and its distance for every pixel of every pass, on every vector
// level this processor has, while the centroids drift, jump, tie exactly,
// or follow the k-means updates with empty clusters re-seeded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/kmeans/kmeans_bounds.h"
#include "algorithms/kmeans/kmeans_plain.h"
#include "tests/support/fast_levels.h"

namespace {

using vantrel::KmeansBounds;
using vantrel::SimdLevel;

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// How the centroids change from pass to pass.
enum class Motion {
  kDrift,     // every centroid a small step
  kJumps,     // a small step, and a few centroids far each pass
  kTies,      // integer centroids, duplicated and mirrored: exact ties
  kKmeans,    // the k-means update from the pass's winners, empty ones re-seeded
  kStill,     // not at all
};

struct Case {
  const char* name;
  Motion motion;
  int32_t K;
  int32_t pixelSize;
  bool fewColours;
  // The share of the pixels of the passes after the second that the
  // bounds must settle, in percent (ties leave every bound at zero).
  int settledPercent;
};

// A smooth picture of many colours (neighbours alike, as in a photograph),
// or one of a few colours.
std::vector<uint8_t> MakePixels(int32_t W, int32_t H, int32_t pixelSize, bool fewColours, std::mt19937& rng) {
  std::uniform_int_distribution<int> noise(-3, 3);
  std::vector<uint8_t> px(static_cast<size_t>(W) * H * pixelSize);
  for (int32_t y = 0; y < H; ++y) {
    for (int32_t x = 0; x < W; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * W + x) * pixelSize];
      const int v[3] = {(x * 255) / W + noise(rng), (y * 255) / H + noise(rng), ((x + y) * 127) / (W + H) + 60};
      for (int ch = 0; ch < 3; ++ch) {
        const int c = std::clamp(v[ch], 0, 255);
        p[ch] = static_cast<uint8_t>(fewColours ? (c & 0xC0) + 32 : c);
      }
      if (pixelSize == 4) p[3] = static_cast<uint8_t>(x * 7);
    }
  }
  return px;
}

std::vector<QorRGBf> StartCentroids(const Case& c, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.0f, 255.0f);
  std::uniform_int_distribution<int> b(0, 15);
  std::vector<QorRGBf> cent(static_cast<size_t>(c.K));
  for (int32_t k = 0; k < c.K; ++k) {
    QorRGBf& q = cent[static_cast<size_t>(k)];
    if (c.motion != Motion::kTies) {
      q = QorRGBf{u(rng), u(rng), u(rng)};
    } else if (k % 4 == 3) {
      q = cent[static_cast<size_t>(k - 3)];  // a duplicate: ties everywhere
    } else if (k % 4 == 2) {
      // The mirror of the one before about an integer plane: equal
      // distances for the pixels on it.
      q = cent[static_cast<size_t>(k - 1)];
      q.r = 2.0f * std::floor(q.r) - q.r + 2.0f;
    } else {
      q = QorRGBf{static_cast<float>(b(rng) * 16) + 0.5f, static_cast<float>(b(rng) * 16),
                  static_cast<float>(b(rng) * 16)};
    }
  }
  return cent;
}

void Move(const Case& c, int32_t pass, const std::vector<int32_t>& winners, const std::vector<uint8_t>& px,
          std::vector<QorRGBf>* cent, std::mt19937& rng) {
  std::uniform_real_distribution<float> step(-0.6f, 0.6f);
  std::uniform_real_distribution<float> u(0.0f, 255.0f);
  const size_t K = cent->size();
  switch (c.motion) {
    case Motion::kDrift:
    case Motion::kJumps:
      for (QorRGBf& q : *cent) q = QorRGBf{q.r + step(rng), q.g + step(rng), q.b + step(rng)};
      if (c.motion == Motion::kJumps) {
        for (int j = 0; j < 3; ++j) (*cent)[(static_cast<size_t>(pass) * 7 + j * 13) % K] = {u(rng), u(rng), u(rng)};
      }
      break;
    case Motion::kTies:
      // Whole steps keep the ties: every centroid moves alike.
      for (QorRGBf& q : *cent) q.g += (pass % 2 == 0) ? 1.0f : -1.0f;
      break;
    case Motion::kKmeans: {
      std::vector<double> sums(3 * K, 0.0);
      std::vector<int64_t> counts(K, 0);
      for (size_t i = 0; i < winners.size(); ++i) {
        const size_t k = static_cast<size_t>(winners[i]);
        for (int ch = 0; ch < 3; ++ch) sums[3 * k + ch] += px[i * static_cast<size_t>(c.pixelSize) + ch];
        ++counts[k];
      }
      for (size_t k = 0; k < K; ++k) {
        QorRGBf& q = (*cent)[k];
        if (counts[k] > 0) {
          const float inv = static_cast<float>(1.0 / static_cast<double>(counts[k]));
          q = QorRGBf{static_cast<float>(sums[3 * k]) * inv, static_cast<float>(sums[3 * k + 1]) * inv,
                      static_cast<float>(sums[3 * k + 2]) * inv};
        } else {
          q = QorRGBf{u(rng), u(rng), u(rng)};  // re-seeded: a far move
        }
      }
      break;
    }
    case Motion::kStill:
      break;
  }
}

const Case kCases[] = {
    {"drift K64", Motion::kDrift, 64, 3, false, 50},
    {"drift K256, 4-byte pixels", Motion::kDrift, 256, 4, false, 30},
    {"jumps K100", Motion::kJumps, 100, 3, false, 30},
    {"ties K64", Motion::kTies, 64, 3, false, 0},
    {"ties K200, few colours", Motion::kTies, 200, 3, true, 0},
    {"k-means K64", Motion::kKmeans, 64, 3, false, 5},
    {"k-means K300, few colours (empty clusters)", Motion::kKmeans, 300, 4, true, 0},
    {"k-means K1024", Motion::kKmeans, 1024, 3, false, 0},
    {"still K128", Motion::kStill, 128, 3, false, 90},
};

TEST(KmeansBounds, EveryPassGivesThePlainWinners) {
  constexpr int32_t W = 203, H = 61, kPasses = 12;
  for (SimdLevel level : ftest::FastLevels()) {
    SCOPED_TRACE(vantrel::SimdLevelName(level));
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      std::mt19937 rng(2027);
      const std::vector<uint8_t> px = MakePixels(W, H, c.pixelSize, c.fewColours, rng);
      std::vector<QorRGBf> cent = StartCentroids(c, rng);
      KmeansBounds bounds;
      ASSERT_TRUE(bounds.Allocate(c.K, int64_t{W} * H, level));
      std::vector<int32_t> winners(static_cast<size_t>(W) * H);
      int32_t idx[KmeansBounds::kRun];
      float dist[KmeansBounds::kRun];
      uint64_t settledBefore = 0;
      for (int32_t pass = 0; pass < kPasses; ++pass) {
        bounds.BeginPass(cent.data());
        int64_t bad = 0;
        // Rows in runs as the routine takes them: the row's full runs, then
        // its rest.
        for (int32_t y = 0; y < H; ++y) {
          for (int32_t x0 = 0; x0 < W; x0 += KmeansBounds::kRun) {
            const int32_t n = std::min(KmeansBounds::kRun, W - x0);
            const size_t at = static_cast<size_t>(y) * W + x0;
            bounds.AssignRun(&px[at * c.pixelSize], c.pixelSize, n, idx, dist);
            for (int32_t i = 0; i < n; ++i) {
              const uint8_t* p = &px[(at + i) * c.pixelSize];
              float d;
              const int32_t k =
                  vantrel::NearestCentroid(&cent[0].r, &cent[0].g, &cent[0].b, 3, c.K, p[0], p[1], p[2], &d);
              if (k != idx[i] || !SameBits(d, dist[i])) {
                if (++bad <= 3) {
                  ADD_FAILURE() << "pass " << pass << " pixel " << at + i << ": " << idx[i] << " (" << dist[i]
                                << ") for " << k << " (" << d << ")";
                }
              }
              winners[at + i] = k;
            }
          }
        }
        ASSERT_EQ(bad, 0) << "pass " << pass;
        if (pass == 1) settledBefore = bounds.Settled();
        Move(c, pass, winners, px, &cent, rng);
      }
      // The bounds did their work on the later passes (the first has no
      // bounds yet).
      EXPECT_EQ(bounds.Pixels(), static_cast<uint64_t>(W) * H * kPasses);
      EXPECT_GE((bounds.Settled() - settledBefore) * 100,
                static_cast<uint64_t>(W) * H * (kPasses - 2) * static_cast<uint64_t>(c.settledPercent));
    }
  }
}

// Centroids that are not moderate values, now and then: those passes are
// scanned plainly and the bounds start afresh after them.
TEST(KmeansBounds, UnusualCentroidsGetThePlainAnswer) {
  constexpr int32_t W = 40, H = 20, K = 64;
  std::mt19937 rng(7);
  const std::vector<uint8_t> px = MakePixels(W, H, 3, false, rng);
  for (SimdLevel level : ftest::FastLevels()) {
    SCOPED_TRACE(vantrel::SimdLevelName(level));
    KmeansBounds bounds;
    ASSERT_TRUE(bounds.Allocate(K, int64_t{W} * H, level));
    std::vector<QorRGBf> cent(K);
    std::uniform_real_distribution<float> u(0.0f, 255.0f);
    for (QorRGBf& q : cent) q = QorRGBf{u(rng), u(rng), u(rng)};
    for (int pass = 0; pass < 6; ++pass) {
      std::vector<QorRGBf> now = cent;
      if (pass == 2) now[5].g = std::numeric_limits<float>::infinity();
      if (pass == 3) now[9].r = 3.0e30f;
      bounds.BeginPass(now.data());
      int32_t idx[KmeansBounds::kRun];
      float dist[KmeansBounds::kRun];
      for (int32_t y = 0; y < H; ++y) {
        bounds.AssignRun(&px[static_cast<size_t>(y) * W * 3], 3, W, idx, dist);
        for (int32_t x = 0; x < W; ++x) {
          const uint8_t* p = &px[(static_cast<size_t>(y) * W + x) * 3];
          float d;
          const int32_t k = vantrel::NearestCentroid(&now[0].r, &now[0].g, &now[0].b, 3, K, p[0], p[1], p[2], &d);
          ASSERT_EQ(idx[x], k) << "pass " << pass << " pixel " << x << "," << y;
          ASSERT_TRUE(SameBits(dist[x], d));
        }
      }
    }
  }
}

// Where the bounds are kept: from 64 to 1024 clusters, within the memory
// cap (4 bytes a pixel and some per cluster), on the vector levels.
TEST(KmeansBounds, OnlyWhereTheyPayAndFit) {
  const int64_t photo = int64_t{2048} * 2048;
  EXPECT_FALSE(KmeansBounds::Pays(63, photo));
  EXPECT_TRUE(KmeansBounds::Pays(64, photo));
  EXPECT_TRUE(KmeansBounds::Pays(1024, photo));
  EXPECT_FALSE(KmeansBounds::Pays(1025, photo));
  const int64_t capPixels = static_cast<int64_t>(KmeansBounds::kMaxBytes / 4);
  EXPECT_FALSE(KmeansBounds::Pays(256, capPixels));
  EXPECT_TRUE(KmeansBounds::Pays(256, capPixels / 2));
  KmeansBounds plain;
  EXPECT_FALSE(plain.Allocate(256, photo, SimdLevel::kScalar));
  for (SimdLevel level : ftest::FastLevels()) {
    SCOPED_TRACE(vantrel::SimdLevelName(level));
    for (int32_t K : {64, 256, 1024}) {
      KmeansBounds b;
      ASSERT_TRUE(b.Allocate(K, photo, level));
      EXPECT_GE(b.WorkingBytes(), static_cast<size_t>(4 * photo));
      EXPECT_LE(b.WorkingBytes(), static_cast<size_t>(4 * photo) + size_t{1200} * 1024);
    }
  }
}

}  // namespace
