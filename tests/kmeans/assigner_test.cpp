// The fast assignment against the plain scan, bit for bit: the winner and
// its distance for every pixel, on every instruction level this processor
// has, with and without the colour cache, over many centroid sets (ties and
// duplicates included), pixel sizes and run lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fast_levels.h"
#include "algorithms/cpu_dispatch.h"
#include "algorithms/kmeans/kmeans_fast.h"
#include "algorithms/kmeans/kmeans_plain.h"
#include "tests/support/fixture.h"

namespace {

using vantrel::KmeansAssigner;
using vantrel::SimdLevel;

// The plain rule, the routine's own: cluster 0 first, a later one only when
// strictly nearer.
int32_t PlainNearest(const std::vector<QorRGBf>& c, float R, float G, float B, float* dist) {
  return vantrel::NearestCentroid(&c[0].r, &c[0].g, &c[0].b, 3, static_cast<int32_t>(c.size()), R, G, B, dist);
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The levels this processor can run, the plain one first.
std::vector<SimdLevel> Levels() { return ftest::RunnableLevels(); }

// Centroid sets that make the lowest-index rule and the rounding matter.
enum class Shape { kRandom, kIntegerGrid, kDuplicates, kHalfway, kFarthest };

std::vector<QorRGBf> MakeCentroids(Shape shape, int32_t K, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.0f, 255.0f);
  std::uniform_int_distribution<int> b(0, 255);
  std::vector<QorRGBf> c(static_cast<size_t>(K));
  for (int32_t k = 0; k < K; ++k) {
    QorRGBf& q = c[static_cast<size_t>(k)];
    switch (shape) {
      case Shape::kRandom:
        q = QorRGBf{u(rng), u(rng), u(rng)};
        break;
      case Shape::kIntegerGrid:
        // Few distinct distances: many exact ties between clusters.
        q = QorRGBf{static_cast<float>(b(rng) & ~15), static_cast<float>(b(rng) & ~15),
                    static_cast<float>(b(rng) & ~15)};
        break;
      case Shape::kDuplicates:
        // Every centroid twice or more: the copies tie on every pixel.
        q = k < 3 ? QorRGBf{u(rng), u(rng), u(rng)} : c[static_cast<size_t>(k % 3)];
        break;
      case Shape::kHalfway:
        // Pairs at x +- 0.5 from the same integers: equal distances for
        // pixels on their middle plane, in rounded float.
        if (k % 2 == 0) {
          q = QorRGBf{static_cast<float>(b(rng)) + 0.5f, static_cast<float>(b(rng)), static_cast<float>(b(rng))};
        } else {
          q = c[static_cast<size_t>(k - 1)];
          q.r -= 1.0f;
        }
        break;
      case Shape::kFarthest:
        // Centroids far outside the colour cube and on its corners.
        q = QorRGBf{(k & 1) ? 255.0f : 0.0f, (k & 2) ? 255.0f : -1000.0f, (k & 4) ? 1.0e4f : 0.0f};
        break;
    }
  }
  return c;
}

std::vector<uint8_t> MakePixels(size_t n, int32_t pixelSize, bool fewColours, std::mt19937& rng) {
  std::uniform_int_distribution<int> b(0, 255);
  std::vector<uint8_t> px(n * static_cast<size_t>(pixelSize));
  for (size_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < pixelSize; ++j) {
      int v = b(rng);
      if (fewColours && j < 3) v &= 0xF0;  // repeated colours: the cache answers
      px[i * pixelSize + j] = static_cast<uint8_t>(v);
    }
  }
  return px;
}

struct Case {
  Shape shape;
  int32_t K;
};

const Case kCases[] = {{Shape::kRandom, 1},       {Shape::kRandom, 2},        {Shape::kRandom, 7},
                       {Shape::kRandom, 8},       {Shape::kRandom, 9},        {Shape::kRandom, 30},
                       {Shape::kRandom, 255},     {Shape::kRandom, 256},      {Shape::kRandom, 1029},
                       {Shape::kIntegerGrid, 5},  {Shape::kIntegerGrid, 30},  {Shape::kIntegerGrid, 300},
                       {Shape::kDuplicates, 4},   {Shape::kDuplicates, 17},   {Shape::kDuplicates, 64},
                       {Shape::kHalfway, 2},      {Shape::kHalfway, 16},      {Shape::kHalfway, 34},
                       {Shape::kFarthest, 8},     {Shape::kFarthest, 3}};

TEST(KmeansAssigner, RunsMatchThePlainScanOnEveryLevel) {
  std::mt19937 rng(12345);
  for (const Case& cs : kCases) {
    SCOPED_TRACE("K=" + std::to_string(cs.K) + " shape=" + std::to_string(static_cast<int>(cs.shape)));
    // Every level, each without and with the cache, without a grid and with
    // one of 8 or 16 cells a channel.
    struct Form {
      std::string name;
      std::unique_ptr<KmeansAssigner> a;
      bool cache;
      bool single;  // also checked one pixel at a time
    };
    std::vector<Form> forms;
    for (SimdLevel level : Levels()) {
      for (int variant = 0; variant < 6; ++variant) {
        const bool cache = variant % 2 != 0;
        const int gridBits = variant / 2 == 0 ? 0 : variant / 2 + 2;
        if (gridBits > 0 && cs.K > 1024) continue;
        Form f{std::string(vantrel::SimdLevelName(level)) + (cache ? " cache" : "") + " grid=" +
                   std::to_string(gridBits),
               std::make_unique<KmeansAssigner>(), cache, variant == 0};
        ASSERT_TRUE(f.a->AllocateWith(cs.K, level, cache, gridBits));
        EXPECT_EQ(f.a->HasCache(), cache);
        EXPECT_EQ(f.a->GridBits(), gridBits);
        forms.push_back(std::move(f));
      }
    }
    // Three passes with new centroids each: the cache must forget.
    for (int pass = 0; pass < 3; ++pass) {
      const std::vector<QorRGBf> cent = MakeCentroids(cs.shape, cs.K, rng);
      for (Form& f : forms) f.a->BeginPass(cent.data());
      for (int32_t pixelSize : {3, 4}) {
        for (int32_t n : {1, 5, 15, 16, 17, 47, 64, KmeansAssigner::kRun}) {
          const std::vector<uint8_t> px = MakePixels(static_cast<size_t>(n), pixelSize, pass == 1, rng);
          std::vector<int32_t> want(static_cast<size_t>(n));
          std::vector<float> wantD(static_cast<size_t>(n));
          for (int32_t i = 0; i < n; ++i) {
            const uint8_t* p = &px[static_cast<size_t>(i) * pixelSize];
            want[i] = PlainNearest(cent, p[0], p[1], p[2], &wantD[i]);
          }
          for (Form& f : forms) {
            SCOPED_TRACE(f.name + " size=" + std::to_string(pixelSize) + " n=" + std::to_string(n));
            // Twice: the second time from the cache where there is one.
            for (int again = 0; again < 2; ++again) {
              std::vector<int32_t> idx(static_cast<size_t>(n), -1);
              std::vector<float> dist(static_cast<size_t>(n), -1.0f);
              f.a->AssignRun(px.data(), pixelSize, n, idx.data(), dist.data());
              for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(idx[i], want[i]) << "pixel " << i << (again ? " again" : "");
                ASSERT_TRUE(SameBits(dist[i], wantD[i])) << "pixel " << i << ": " << dist[i] << " vs " << wantD[i];
              }
            }
            // One pixel alone takes no grid; the cache only through AssignPixel.
            if (!f.single && !f.cache) continue;
            for (int32_t i = 0; i < n; ++i) {
              const uint8_t* p = &px[static_cast<size_t>(i) * pixelSize];
              float one = 0.0f;
              ASSERT_EQ(f.a->AssignOne(p[0], p[1], p[2], &one), want[i]) << "pixel " << i << " alone";
              ASSERT_TRUE(SameBits(one, wantD[i])) << "pixel " << i << " alone";
            }
            // And through the cache, one pixel at a time.
            for (int32_t i = 0; i < n; ++i) {
              float one = 0.0f;
              ASSERT_EQ(f.a->AssignPixel(&px[static_cast<size_t>(i) * pixelSize], &one), want[i]) << "pixel " << i;
              ASSERT_TRUE(SameBits(one, wantD[i])) << "pixel " << i << " through the cache";
            }
          }
        }
      }
    }
    for (const Form& f : forms) {
      if (f.cache) {
        EXPECT_GT(f.a->CacheHits(), 0u) << f.name;
      }
    }
  }
}

// Every colour of the cube against one centroid set: no slot of the cache
// may answer for another colour.
TEST(KmeansAssigner, CacheNeverAnswersForAnotherColour) {
  std::mt19937 rng(99);
  const std::vector<QorRGBf> cent = MakeCentroids(Shape::kRandom, 40, rng);
  for (SimdLevel level : Levels()) {
    KmeansAssigner a;
    ASSERT_TRUE(a.AllocateWith(40, level, true, 3));
    a.BeginPass(cent.data());
    std::vector<uint8_t> px(3 * KmeansAssigner::kRun);
    std::vector<int32_t> idx(KmeansAssigner::kRun);
    std::vector<float> dist(KmeansAssigner::kRun);
    // Two sweeps over a subset of the cube that overfills every slot.
    for (int sweep = 0; sweep < 2; ++sweep) {
      uint32_t colour = static_cast<uint32_t>(sweep) * 7u;
      for (int run = 0; run < 2048; ++run) {
        for (int i = 0; i < KmeansAssigner::kRun; ++i) {
          colour = (colour + 40503u) & 0xFFFFFFu;
          px[3 * i] = static_cast<uint8_t>(colour);
          px[3 * i + 1] = static_cast<uint8_t>(colour >> 8);
          px[3 * i + 2] = static_cast<uint8_t>(colour >> 16);
        }
        a.AssignRun(px.data(), 3, KmeansAssigner::kRun, idx.data(), dist.data());
        for (int i = 0; i < KmeansAssigner::kRun; ++i) {
          float want;
          const int32_t k = PlainNearest(cent, px[3 * i], px[3 * i + 1], px[3 * i + 2], &want);
          ASSERT_EQ(idx[i], k);
          ASSERT_TRUE(SameBits(dist[i], want));
        }
      }
    }
  }
}

// Centroids spread over the cube and pixels of a few colour regions: the
// grid leaves most centroids out of each block's scan, and the winners stay
// the plain ones.
TEST(KmeansAssigner, GridScansFewCentroidsAndKeepsTheWinners) {
  std::mt19937 rng(7);
  for (SimdLevel level : Levels()) {
    if (level == SimdLevel::kScalar) continue;
    for (int gridBits : {3, 4}) {
      SCOPED_TRACE(std::string(vantrel::SimdLevelName(level)) + " grid=" + std::to_string(gridBits));
      const int32_t K = 256;
      const std::vector<QorRGBf> cent = MakeCentroids(Shape::kRandom, K, rng);
      KmeansAssigner a;
      ASSERT_TRUE(a.AllocateWith(K, level, false, gridBits));
      a.BeginPass(cent.data());
      std::uniform_int_distribution<int> noise(0, 5);
      std::vector<uint8_t> px(3 * KmeansAssigner::kRun);
      std::vector<int32_t> idx(KmeansAssigner::kRun);
      std::vector<float> dist(KmeansAssigner::kRun);
      for (int run = 0; run < 64; ++run) {
        const int base[3] = {(run * 37) % 250, (run * 91) % 250, (run * 53) % 250};
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(base[i % 3] + noise(rng));
        a.AssignRun(px.data(), 3, KmeansAssigner::kRun, idx.data(), dist.data());
        for (int i = 0; i < KmeansAssigner::kRun; ++i) {
          float want;
          ASSERT_EQ(idx[i], PlainNearest(cent, px[3 * i], px[3 * i + 1], px[3 * i + 2], &want));
          ASSERT_TRUE(SameBits(dist[i], want));
        }
      }
      ASSERT_GT(a.ScannedBlocks(), 0u);
      EXPECT_LT(a.ScannedCentroids(), a.ScannedBlocks() * K / 4);
    }
  }
}

// Centroids that are not moderate finite values (never made by the routine,
// but a buffer's contents) are left to the plain scan, whose answer stands:
// a NaN first centroid keeps the lead, an infinite one ties with another.
TEST(KmeansAssigner, UnusualCentroidsGetThePlainAnswer) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<QorRGBf>> sets = {
      {{nan, 0, 0}, {10, 10, 10}, {200, 0, 0}},
      {{inf, 0, 0}, {-inf, 5, 5}, {1.0e20f, 0, 0}},
      {{10, 10, 10}, {nan, nan, nan}, {12, 10, 10}, {3.0e38f, 0, 0}},
  };
  std::mt19937 rng(3);
  for (const std::vector<QorRGBf>& cent : sets) {
    const int32_t K = static_cast<int32_t>(cent.size());
    for (SimdLevel level : Levels()) {
      for (int variant = 0; variant < 3; ++variant) {
        KmeansAssigner a;
        ASSERT_TRUE(a.AllocateWith(K, level, variant == 1, variant == 2 ? 3 : 0));
        a.BeginPass(cent.data());
        const std::vector<uint8_t> px = MakePixels(KmeansAssigner::kRun, 3, false, rng);
        std::vector<int32_t> idx(KmeansAssigner::kRun);
        std::vector<float> dist(KmeansAssigner::kRun);
        a.AssignRun(px.data(), 3, KmeansAssigner::kRun, idx.data(), dist.data());
        for (int i = 0; i < KmeansAssigner::kRun; ++i) {
          float want;
          ASSERT_EQ(idx[i], PlainNearest(cent, px[3 * i], px[3 * i + 1], px[3 * i + 2], &want));
          ASSERT_TRUE(SameBits(dist[i], want));
          float one;
          ASSERT_EQ(a.AssignOne(px[3 * i], px[3 * i + 1], px[3 * i + 2], &one), idx[i]);
          ASSERT_TRUE(SameBits(one, want));
        }
      }
    }
  }
}

// The cache and the grid are chosen by the number of clusters and the
// pixels of a pass.
TEST(KmeansAssigner, CacheAndGridOnlyWhereTheyPay) {
  KmeansAssigner a;
  ASSERT_TRUE(a.Allocate(8, SimdLevel::kAvx2, int64_t{1} << 22));
  EXPECT_FALSE(a.HasCache());
  ASSERT_TRUE(a.Allocate(256, SimdLevel::kAvx2, 10000));
  EXPECT_FALSE(a.HasCache());
  ASSERT_TRUE(a.Allocate(256, SimdLevel::kAvx2, int64_t{1} << 22));
  EXPECT_TRUE(a.HasCache());
  EXPECT_LE(a.WorkingBytes(), size_t{800} * 1024);
  // No cache and no grid: the centroids, the sums and the run buffers
  // (about 20 KiB for runs of 512 pixels).
  ASSERT_TRUE(a.Allocate(30, SimdLevel::kAvx2, 0));
  EXPECT_EQ(a.GridBits(), 0);
  EXPECT_LE(a.WorkingBytes(), size_t{24} * 1024);
  // K = 30 on a 2048 x 2048 pass: the cache, and a grid of a few kilobytes.
  ASSERT_TRUE(a.Allocate(30, SimdLevel::kAvx2, int64_t{1} << 22));
  EXPECT_TRUE(a.HasCache());
  EXPECT_EQ(a.GridBits(), 3);
  EXPECT_LE(a.WorkingBytes(), size_t{512 + 36} * 1024);
  // Finer cells from 65 clusters, coarser on smaller maps, none past 1024.
  ASSERT_TRUE(a.Allocate(256, SimdLevel::kAvx2, int64_t{1} << 22));
  EXPECT_EQ(a.GridBits(), 4);
  ASSERT_TRUE(a.Allocate(256, SimdLevel::kAvx2, 10000));
  EXPECT_EQ(a.GridBits(), 3);
  ASSERT_TRUE(a.Allocate(23, SimdLevel::kAvx2, int64_t{1} << 22));
  EXPECT_EQ(a.GridBits(), 0);
  EXPECT_FALSE(a.HasCache());
  ASSERT_TRUE(a.Allocate(2000, SimdLevel::kAvx2, int64_t{1} << 22));
  EXPECT_EQ(a.GridBits(), 0);
  EXPECT_FALSE(a.Allocate(0, SimdLevel::kAvx2, 0));
  // With AVX-512 the finer grid up to 64 clusters, the cache kept for the
  // passes that find it pays; from 65 on as with AVX2.
  for (int32_t K : {24, 30, 64}) {
    ASSERT_TRUE(a.Allocate(K, SimdLevel::kAvx512, int64_t{1} << 22));
    EXPECT_EQ(a.GridBits(), 4) << K;
    EXPECT_TRUE(a.HasCache()) << K;
  }
  ASSERT_TRUE(a.Allocate(256, SimdLevel::kAvx512, int64_t{1} << 22));
  EXPECT_EQ(a.GridBits(), 4);
  EXPECT_TRUE(a.HasCache());
  ASSERT_TRUE(a.Allocate(8, SimdLevel::kAvx512, int64_t{1} << 22));
  EXPECT_EQ(a.GridBits(), 0);
  EXPECT_FALSE(a.HasCache());
}

// A pass that gives up the cache after its first pixels (colours that
// seldom repeat) and one that keeps it (few colours): the plain winners and
// distances for every pixel either way, before and after the choice.
TEST(KmeansAssigner, CacheTriedOnAPassesFirstPixels) {
  const std::vector<SimdLevel> levels = Levels();
  if (levels.back() < SimdLevel::kAvx512) GTEST_SKIP() << "no AVX-512 on this processor";
  std::mt19937 rng(2024);
  const int32_t K = 30;
  KmeansAssigner a;
  ASSERT_TRUE(a.Allocate(K, SimdLevel::kAvx512, int64_t{1} << 22));
  for (bool fewColours : {false, true}) {
    SCOPED_TRACE(fewColours ? "few colours" : "many colours");
    const std::vector<QorRGBf> cent = MakeCentroids(Shape::kRandom, K, rng);
    a.BeginPass(cent.data());
    EXPECT_TRUE(a.CacheInUse());
    constexpr int32_t kPixels = 96 * 1024;
    const std::vector<uint8_t> px = MakePixels(kPixels, 3, fewColours, rng);
    std::vector<int32_t> idx(KmeansAssigner::kRun);
    std::vector<float> dist(KmeansAssigner::kRun);
    for (int32_t i = 0; i < kPixels; i += KmeansAssigner::kRun) {
      a.AssignRun(&px[static_cast<size_t>(i) * 3], 3, KmeansAssigner::kRun, idx.data(), dist.data());
      for (int32_t j = 0; j < KmeansAssigner::kRun; ++j) {
        const uint8_t* p = &px[static_cast<size_t>(i + j) * 3];
        float want = 0.0f;
        ASSERT_EQ(idx[j], PlainNearest(cent, p[0], p[1], p[2], &want)) << "pixel " << i + j;
        ASSERT_TRUE(SameBits(dist[j], want)) << "pixel " << i + j;
      }
    }
    EXPECT_EQ(a.CacheInUse(), fewColours);
  }
}

}  // namespace
