// The fast rows of a k-means pass against the plain per-pixel rule: mask
// pixels, sums, counts, largest distances and farthest colours, bit for bit;
// one progress report per pixel and a cancel that stops after the pixel in
// hand; the banked sums folded early and late.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/kmeans/kmeans_colour_table.h"
#include "algorithms/kmeans/kmeans_fast.h"
#include "algorithms/kmeans/kmeans_plain.h"
#include "tests/support/fast_levels.h"
#include "tests/support/fixture.h"

namespace {

using vantrel::KmeansAssigner;
using vantrel::SimdLevel;

// The figures of a pass as the routine keeps them.
struct Figures {
  explicit Figures(int32_t K)
      : sums(3 * static_cast<size_t>(K)), counts(static_cast<size_t>(K)), maxDist(static_cast<size_t>(K)),
        farthest(3 * static_cast<size_t>(K)) {}
  vantrel::KmeansFigures View() { return {sums.data(), counts.data(), maxDist.data(), farthest.data()}; }
  std::vector<int64_t> sums, counts;
  std::vector<float> maxDist, farthest;
};

// The plain rule for one pixel, and what the routine adds for it.
void PlainPixel(const std::vector<QorRGBf>& c, const uint8_t* p, uint8_t* mask, int32_t maskSize, Figures* f) {
  const float R = p[0], G = p[1], B = p[2];
  float bestD = 0.0f;
  const int32_t best =
      vantrel::NearestCentroid(&c[0].r, &c[0].g, &c[0].b, 3, static_cast<int32_t>(c.size()), R, G, B, &bestD);
  for (int32_t b = 0; b < maskSize; ++b) mask[b] = static_cast<uint8_t>((static_cast<uint32_t>(best) >> (8 * b)) & 0xFF);
  f->sums[3 * best] += p[0];
  f->sums[3 * best + 1] += p[1];
  f->sums[3 * best + 2] += p[2];
  ++f->counts[best];
  if (bestD > f->maxDist[best]) {
    f->maxDist[best] = bestD;
    f->farthest[3 * best] = R;
    f->farthest[3 * best + 1] = G;
    f->farthest[3 * best + 2] = B;
  }
}

::testing::AssertionResult SameFigures(const Figures& a, const Figures& b) {
  if (a.sums != b.sums) return ::testing::AssertionFailure() << "sums differ";
  if (a.counts != b.counts) return ::testing::AssertionFailure() << "counts differ";
  if (std::memcmp(a.maxDist.data(), b.maxDist.data(), a.maxDist.size() * sizeof(float)) != 0) {
    return ::testing::AssertionFailure() << "largest distances differ";
  }
  if (std::memcmp(a.farthest.data(), b.farthest.data(), a.farthest.size() * sizeof(float)) != 0) {
    return ::testing::AssertionFailure() << "farthest colours differ";
  }
  return ::testing::AssertionSuccess();
}

class RowTest : public vtest::HostTest {};

TEST_F(RowTest, RowsGiveThePlainFigures) {
  std::mt19937 rng(31337);
  std::uniform_int_distribution<int> byte(0, 255);
  for (SimdLevel level : ftest::FastLevels()) {
    // One, few (sums kept in registers up to 8 with AVX2, 16 with AVX-512),
    // many and more clusters than are banked; folds now and then, and at
    // almost every run.
    for (int32_t K : {1, 3, 8, 9, 16, 17, 30, 5000}) {
      for (int64_t fold : {int64_t{1} << 24, int64_t{50}}) {
        for (int32_t inSize : {3, 4}) {
          const int32_t maskSize = inSize == 3 ? 2 : 4;
          SCOPED_TRACE(std::string(vantrel::SimdLevelName(level)) + " K=" + std::to_string(K) +
                       " fold=" + std::to_string(fold) + " pixel=" + std::to_string(inSize));
          std::vector<QorRGBf> cent(static_cast<size_t>(K));
          for (QorRGBf& q : cent) q = QorRGBf{byte(rng) + 0.25f, byte(rng) + 0.5f, static_cast<float>(byte(rng))};
          KmeansAssigner a;
          ASSERT_TRUE(a.AllocateWith(K, level, K >= 30, K <= 1024 && K >= 30 ? 3 : 0));
          a.SetFoldLimit(fold);
          a.BeginPass(cent.data());
          Figures fast(K), plain(K);
          vantrel::JobProgress progress("rows", 1 << 30);
          host.EnableCallLog(true);
          host.ClearCallLog();
          int64_t pixels = 0;
          for (int32_t row = 0; row < 12; ++row) {
            const int32_t n = row == 0 ? 1 : std::uniform_int_distribution<int>(1, 300)(rng);
            std::vector<uint8_t> in(static_cast<size_t>(n) * inSize);
            // Runs of one colour and single pixels, so that runs of one
            // cluster and changes both occur.
            for (int32_t i = 0; i < n; ++i) {
              for (int32_t b = 0; b < inSize; ++b) {
                in[i * inSize + b] = i > 0 && byte(rng) < 128 ? in[(i - 1) * inSize + b] : static_cast<uint8_t>(byte(rng));
              }
            }
            std::vector<uint8_t> maskFast(static_cast<size_t>(n) * maskSize, 0xEE), maskPlain = maskFast;
            bool cancelled = true;
            ASSERT_EQ(a.Row(progress, in.data(), inSize, maskFast.data(), maskSize, n, fast.View(), &cancelled), n);
            EXPECT_FALSE(cancelled);
            for (int32_t i = 0; i < n; ++i) PlainPixel(cent, &in[i * inSize], &maskPlain[i * maskSize], maskSize, &plain);
            ASSERT_EQ(maskFast, maskPlain) << "row " << row;
            pixels += n;
          }
          a.EndPass(fast.View());
          host.EnableCallLog(false);
          EXPECT_TRUE(SameFigures(fast, plain));
          ASSERT_EQ(host.CallLog().size(), static_cast<size_t>(pixels));
          for (size_t i = 0; i < host.CallLog().size(); ++i) {
            ASSERT_EQ(host.CallLog()[i].name, "progbox.SetProgress");
            ASSERT_EQ(host.CallLog()[i].args[1], std::to_string(i)) << "report " << i;
          }
        }
      }
    }
  }
}

// A cancel at the n-th report of a row: n pixels finished and in the
// figures, the rest of the row untouched, no report after the cancelled one.
TEST_F(RowTest, CancelFinishesThePixelInHand) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  const int32_t K = 30, n = 300;
  std::vector<QorRGBf> cent(K);
  for (QorRGBf& q : cent) q = QorRGBf{static_cast<float>(byte(rng)), static_cast<float>(byte(rng)), 7.0f};
  std::vector<uint8_t> in(3 * n);
  for (uint8_t& v : in) v = static_cast<uint8_t>(byte(rng));
  for (int32_t at : {1, 2, 127, 128, 129, 255, 299, 300}) {
    SCOPED_TRACE("cancel at " + std::to_string(at));
    KmeansAssigner a;
    ASSERT_TRUE(a.Allocate(K, vantrel::DetectedSimdLevel(), 1 << 20));
    a.BeginPass(cent.data());
    Figures fast(K), plain(K);
    vantrel::JobProgress progress("rows", n);
    std::vector<uint8_t> maskFast(2 * n, 0xEE), maskPlain = maskFast;
    host.EnableCallLog(true);
    host.ClearCallLog();
    host.CancelProgressAt(at);
    bool cancelled = false;
    EXPECT_EQ(a.Row(progress, in.data(), 3, maskFast.data(), 2, n, fast.View(), &cancelled), at);
    host.CancelProgressAt(0);
    host.EnableCallLog(false);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(host.CallLog().size(), static_cast<size_t>(at));
    a.EndPass(fast.View());
    for (int32_t i = 0; i < at; ++i) PlainPixel(cent, &in[3 * i], &maskPlain[2 * i], 2, &plain);
    EXPECT_EQ(maskFast, maskPlain);
    EXPECT_TRUE(SameFigures(fast, plain));
  }
}

// One row long enough that a 32-bit channel counter would pass 2^32: white
// pixels all in one cluster, more than 2^32 / 255 of them, with more
// clusters than are banked (so one counter takes them all; the colour cache
// answers all but the first). The sums come out exact only when the
// counters are folded into the 64-bit figures in time.
TEST_F(RowTest, CountersAreFoldedBeforeTheyOverflow) {
  const int32_t n = static_cast<int32_t>((int64_t{1} << 32) / 255 + 64);
  const std::vector<uint8_t> in(static_cast<size_t>(n) * 3, 255);
  std::vector<uint8_t> mask(static_cast<size_t>(n) * 2);
  // Also two clusters, whose sums gather in registers into one counter set.
  for (int32_t K : {4097, 2})
  for (SimdLevel level : ftest::FastLevels()) {
    SCOPED_TRACE(std::string(vantrel::SimdLevelName(level)) + " K=" + std::to_string(K));
    std::vector<QorRGBf> cent(static_cast<size_t>(K), QorRGBf{0.0f, 0.0f, 0.0f});
    cent[0] = QorRGBf{250.0f, 250.0f, 250.0f};
    KmeansAssigner a;
    ASSERT_TRUE(a.AllocateWith(K, level, true, 0));
    a.BeginPass(cent.data());
    Figures f(K);
    vantrel::JobProgress progress("rows", n);
    bool cancelled = false;
    ASSERT_EQ(a.Row(progress, in.data(), 3, mask.data(), 2, n, f.View(), &cancelled), n);
    a.EndPass(f.View());
    EXPECT_EQ(f.counts[0], n);
    EXPECT_EQ(f.sums[0], int64_t{255} * n);
    EXPECT_EQ(f.sums[1], int64_t{255} * n);
    EXPECT_EQ(f.sums[2], int64_t{255} * n);
  }
}

}  // namespace

// Few clusters, the sums in registers: ties between equal centroids and
// between centroids at equal distance (the lower index wins), the corners
// of the colour cube, centroids outside it, and rows of every length up to
// three blocks of eight, for each pixel and mask size.
TEST_F(RowTest, FewClustersTiesAndExtremeColours) {
  const std::vector<QorRGBf> cent = {{0.0f, 0.0f, 0.0f},     {255.0f, 255.0f, 255.0f}, {0.0f, 0.0f, 0.0f},
                                     {127.5f, 0.0f, 0.0f},   {-1.0e6f, 3.0e5f, 0.5f},   {255.0f, 255.0f, 255.0f},
                                     {100.0f, 100.0f, 90.0f}, {100.0f, 100.0f, 110.0f}};
  // Corners, the midpoint of 0 and 255 in R (not a pixel value: 127 and 128
  // fall either side), and colours at equal distance from clusters 6 and 7.
  const uint8_t colours[][3] = {{0, 0, 0},       {255, 255, 255}, {255, 0, 0},     {0, 255, 255}, {127, 0, 0},
                                {128, 0, 0},     {100, 100, 100}, {90, 110, 100},  {0, 0, 255},   {255, 255, 0},
                                {100, 100, 101}, {100, 100, 99},  {64, 128, 200}};
  const int32_t nColours = static_cast<int32_t>(sizeof colours / sizeof colours[0]);
  for (SimdLevel level : ftest::FastLevels()) {
    for (int32_t K : {2, 6, 8}) {
      for (int32_t inSize : {3, 4}) {
        for (int32_t maskSize : {2, 3, 4}) {
          SCOPED_TRACE(std::string(vantrel::SimdLevelName(level)) + " K=" + std::to_string(K) +
                       " pixel=" + std::to_string(inSize) + " mask=" + std::to_string(maskSize));
          const std::vector<QorRGBf> c(cent.begin(), cent.begin() + K);
          KmeansAssigner a;
          ASSERT_TRUE(a.AllocateWith(K, level, false, 0));
          a.BeginPass(c.data());
          Figures fast(K), plain(K);
          vantrel::JobProgress progress("rows", 1 << 30);
          for (int32_t n = 1; n <= 24; ++n) {
            std::vector<uint8_t> in(static_cast<size_t>(n) * inSize, 0x5A);
            for (int32_t i = 0; i < n; ++i) std::memcpy(&in[i * inSize], colours[(i * 7 + n) % nColours], 3);
            std::vector<uint8_t> maskFast(static_cast<size_t>(n) * maskSize, 0xEE), maskPlain = maskFast;
            bool cancelled = true;
            ASSERT_EQ(a.Row(progress, in.data(), inSize, maskFast.data(), maskSize, n, fast.View(), &cancelled), n);
            for (int32_t i = 0; i < n; ++i) PlainPixel(c, &in[i * inSize], &maskPlain[i * maskSize], maskSize, &plain);
            ASSERT_EQ(maskFast, maskPlain) << "row of " << n;
          }
          a.EndPass(fast.View());
          EXPECT_TRUE(SameFigures(fast, plain));
        }
      }
    }
  }
}

// The few-cluster sums over a long call, whose narrow lanes must go to the
// 32-bit counters before they overflow: bright pixels, nearly all of one
// cluster, as many as a call may take in one go many times over.
TEST(FewClusterSums, LongCallsStayExact) {
  constexpr int32_t K = 3, n = 5000;
  for (SimdLevel level : ftest::FastLevels()) {
    const vantrel::kmeans_kernels::Kernels& kernels = vantrel::kmeans_kernels::KernelsFor(level);
    if (kernels.accumulateFew == nullptr) continue;
    for (int32_t inSize : {3, 4}) {
      SCOPED_TRACE(std::string(vantrel::SimdLevelName(level)) + " pixel=" + std::to_string(inSize));
      std::vector<uint8_t> in(static_cast<size_t>(n) * inSize + 1, 255), mask(2 * static_cast<size_t>(n));
      std::vector<int32_t> idx(n, 0);
      std::vector<float> dist(n, 1.0f);
      for (int32_t i = 0; i < n; i += 97) {
        idx[i] = 1 + i % 2;
        in[static_cast<size_t>(i) * inSize + 1] = static_cast<uint8_t>(i % 251);
      }
      std::vector<uint32_t> acc(4 * 16 * K, 0);
      std::vector<float> maxDist(K, 0.0f), farthest(3 * K, 0.0f);
      kernels.accumulateFew(in.data(), inSize, idx.data(), dist.data(), n, mask.data(), 2, acc.data(), 4 * K, 15,
                            maxDist.data(), farthest.data(), K);
      std::vector<uint64_t> want(4 * K, 0), got(4 * K, 0);
      for (int32_t i = 0; i < n; ++i) {
        for (int ch = 0; ch < 3; ++ch) want[4 * idx[i] + ch] += in[static_cast<size_t>(i) * inSize + ch];
        ++want[4 * idx[i] + 3];
      }
      for (size_t b = 0; b < 16; ++b) {
        for (size_t j = 0; j < 4 * static_cast<size_t>(K); ++j) got[j] += acc[b * 4 * K + j];
      }
      EXPECT_EQ(got, want);
      for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(mask[2 * i] | (mask[2 * i + 1] << 8), idx[i]) << "pixel " << i;
      }
    }
  }
}

// The colour table over many passes against the plain per-pixel rule: mask,
// figures and progress reports bit for bit, pass after pass, while the
// centroids drift, sit on a grid of integers (exact ties between clusters),
// come in copies (ties on every colour) or lie far off (empty clusters);
// and a cancel inside a row.
TEST_F(RowTest, ColourTablePassesGiveThePlainFigures) {
  enum class Move { kDrift, kGrid, kCopies, kFarOff };
  std::mt19937 rng(2718);
  std::uniform_int_distribution<int> byte(0, 255);
  for (SimdLevel level : ftest::FastLevels()) {
    for (Move move : {Move::kDrift, Move::kGrid, Move::kCopies, Move::kFarOff}) {
      for (int32_t K : {24, 100, 700}) {
        for (int32_t inSize : {3, 4}) {
          const int32_t maskSize = inSize == 3 ? 2 : 4;
          SCOPED_TRACE(std::string(vantrel::SimdLevelName(level)) + " move " + std::to_string(static_cast<int>(move)) +
                       " K=" + std::to_string(K) + " pixel=" + std::to_string(inSize));
          const int32_t W = 97, H = 61;
          // About 600 colours, repeated in runs and scattered.
          std::vector<uint8_t> palette(3 * 600);
          for (uint8_t& v : palette) v = static_cast<uint8_t>(byte(rng));
          std::vector<uint8_t> in(static_cast<size_t>(W) * H * inSize, 0x5A);
          for (int32_t i = 0; i < W * H; ++i) {
            const int32_t c = i > 0 && byte(rng) < 100 ? -1 : std::uniform_int_distribution<int>(0, 599)(rng);
            for (int ch = 0; ch < 3; ++ch) {
              in[static_cast<size_t>(i) * inSize + ch] =
                  c < 0 ? in[static_cast<size_t>(i - 1) * inSize + ch] : palette[3 * c + ch];
            }
          }
          PixelView view = PixelView::Packed(in.data(), W, H, inSize);
          vantrel::KmeansColourTable table;
          ASSERT_TRUE(table.Build(view, W, H));
          KmeansAssigner a;
          ASSERT_TRUE(a.Allocate(K, level, static_cast<int64_t>(W) * H));
          std::vector<QorRGBf> cent(static_cast<size_t>(K));
          for (QorRGBf& q : cent) q = QorRGBf{byte(rng) + 0.5f, static_cast<float>(byte(rng)), byte(rng) + 0.25f};
          for (int pass = 0; pass < 5; ++pass) {
            for (int32_t k = 0; k < K; ++k) {
              QorRGBf& q = cent[static_cast<size_t>(k)];
              if (move == Move::kDrift) {
                q.r += static_cast<float>(byte(rng) - 128) / 512.0f;
                q.g += static_cast<float>(byte(rng) - 128) / 512.0f;
              } else if (move == Move::kGrid) {
                q = QorRGBf{static_cast<float>(byte(rng) & ~31), static_cast<float>(byte(rng) & ~31),
                            static_cast<float>(byte(rng) & ~31)};
              } else if (move == Move::kCopies && k >= K / 2) {
                q = cent[static_cast<size_t>(k - K / 2)];
              } else if (move == Move::kFarOff && k % 3 == 0) {
                q = QorRGBf{1000.0f + k, -500.0f, 3000.0f};
              }
            }
            a.BeginPass(cent.data());
            Figures fast(K), plain(K);
            table.Assign(a, fast.View());
            vantrel::JobProgress progress("table", int64_t{1} << 40);
            host.EnableCallLog(true);
            host.ClearCallLog();
            std::vector<uint8_t> maskFast(static_cast<size_t>(W) * H * maskSize, 0xEE), maskPlain = maskFast;
            for (int32_t y = 0; y < H; ++y) {
              bool cancelled = true;
              table.Row(progress, y, maskFast.data() + static_cast<size_t>(y) * W * maskSize, maskSize, &cancelled);
              EXPECT_FALSE(cancelled);
            }
            host.EnableCallLog(false);
            ASSERT_EQ(host.CallLog().size(), static_cast<size_t>(W) * H);
            for (int32_t i = 0; i < W * H; ++i) {
              PlainPixel(cent, &in[static_cast<size_t>(i) * inSize], &maskPlain[static_cast<size_t>(i) * maskSize],
                         maskSize, &plain);
            }
            ASSERT_EQ(maskFast, maskPlain) << "pass " << pass;
            ASSERT_TRUE(SameFigures(fast, plain)) << "pass " << pass;
          }
        }
      }
    }
  }
  // A map of more colours than half its pixels is left to the pixel walk.
  {
    const int32_t W = 64, H = 33;
    std::vector<uint8_t> in(3 * W * H);
    for (int32_t i = 0; i < W * H; ++i) {
      in[3 * i] = static_cast<uint8_t>(i & 0xFF);
      in[3 * i + 1] = static_cast<uint8_t>(i >> 8);
      in[3 * i + 2] = static_cast<uint8_t>(i % 2 == 0 && i < 4 ? 0 : 9);
    }
    PixelView view = PixelView::Packed(in.data(), W, H, 3);
    vantrel::KmeansColourTable table;
    EXPECT_FALSE(table.Build(view, W, H));
    EXPECT_EQ(table.Colours(), 0);
    view.height = 2;
    EXPECT_FALSE(table.Build(view, W, 2));
    for (int32_t i = 64; i < 128; ++i) in[3 * i] = in[3 * i + 1] = in[3 * i + 2] = 1;
    EXPECT_TRUE(table.Build(view, W, 2));
    EXPECT_EQ(table.Colours(), 65);
  }
  // A cancel at the n-th report of a row: the first n pixels written, the
  // rest as they were.
  const int32_t W = 300, H = 2, K = 30;
  std::vector<uint8_t> in(3 * W * H);
  for (uint8_t& v : in) v = static_cast<uint8_t>(byte(rng) & 0xC0);
  PixelView view = PixelView::Packed(in.data(), W, H, 3);
  std::vector<QorRGBf> cent(K);
  for (QorRGBf& q : cent) q = QorRGBf{static_cast<float>(byte(rng)), static_cast<float>(byte(rng)), 7.0f};
  for (int32_t at : {1, 2, 299, 300}) {
    SCOPED_TRACE("cancel at " + std::to_string(at));
    vantrel::KmeansColourTable table;
    ASSERT_TRUE(table.Build(view, W, H));
    KmeansAssigner a;
    ASSERT_TRUE(a.Allocate(K, vantrel::DetectedSimdLevel(), W * H));
    a.BeginPass(cent.data());
    Figures fast(K), plain(K);
    table.Assign(a, fast.View());
    vantrel::JobProgress progress("table", W * H);
    std::vector<uint8_t> maskFast(2 * W, 0xEE), maskPlain = maskFast;
    host.CancelProgressAt(at);
    bool cancelled = false;
    table.Row(progress, 0, maskFast.data(), 2, &cancelled);
    host.CancelProgressAt(0);
    EXPECT_TRUE(cancelled);
    for (int32_t i = 0; i < at; ++i) PlainPixel(cent, &in[3 * i], &maskPlain[2 * i], 2, &plain);
    EXPECT_EQ(maskFast, maskPlain);
    EXPECT_EQ(progress.counter, at);
  }
}

// Colours are numbered in the order the walk first meets them, not in their
// own order: of two colours at the same distance from their centroid, the
// farthest is the one met first. The walk meets them in falling order, in
// one word of 64 colours and across words, black and white among them.
TEST_F(RowTest, ColourTableNumbersColoursInWalkOrder) {
  struct Tie {
    uint32_t first, second;  // R | G << 8 | B << 16, met in this order
    QorRGBf centroid;        // as far from either
  };
  const Tie ties[] = {
      {62 | 200 << 8, 1 | 200 << 8, {31.5f, 200.0f, 0.0f}},  // one word of the bitmap
      {110 | 100 << 8 | 100 << 16, 90 | 100 << 8 | 100 << 16, {100.0f, 100.0f, 100.0f}},
      {0xFFFFFFu, 0xFFFFFFu - (64u << 16), {255.0f, 255.0f, 223.0f}},  // white first
      {1 << 8, 0x000000, {0.0f, 0.5f, 0.0f}},                          // black last
  };
  const int32_t K = 24, W = 32, H = 4;
  std::vector<QorRGBf> cent(K);
  for (int32_t k = 0; k < K; ++k) cent[k] = QorRGBf{1000.0f + 10 * k, -500.0f, 3000.0f};
  std::vector<uint8_t> in(3 * static_cast<size_t>(W) * H);
  for (int32_t i = 0; i < W * H; ++i) {
    const Tie& t = ties[(i / 2) % 4];
    // Each pair's first colour, then its second, the pairs in turn.
    const uint32_t c = i < W * H / 2 ? (i % 2 == 0 ? t.first : t.second) : (i % 2 == 0 ? t.second : t.first);
    for (int ch = 0; ch < 3; ++ch) in[3 * static_cast<size_t>(i) + ch] = static_cast<uint8_t>((c >> (8 * ch)) & 0xFF);
  }
  for (int32_t j = 0; j < 4; ++j) cent[static_cast<size_t>(j)] = ties[j].centroid;
  PixelView view = PixelView::Packed(in.data(), W, H, 3);
  for (SimdLevel level : ftest::FastLevels()) {
    SCOPED_TRACE(vantrel::SimdLevelName(level));
    vantrel::KmeansColourTable table;
    ASSERT_TRUE(table.Build(view, W, H));
    EXPECT_EQ(table.Colours(), 8);
    KmeansAssigner a;
    ASSERT_TRUE(a.Allocate(K, level, W * H));
    a.BeginPass(cent.data());
    Figures fast(K), plain(K);
    table.Assign(a, fast.View());
    std::vector<uint8_t> maskFast(2 * static_cast<size_t>(W) * H, 0xEE), maskPlain = maskFast;
    vantrel::JobProgress progress("table", W * H);
    for (int32_t y = 0; y < H; ++y) {
      bool cancelled = true;
      table.Row(progress, y, maskFast.data() + 2 * static_cast<size_t>(y) * W, 2, &cancelled);
      EXPECT_FALSE(cancelled);
    }
    for (int32_t i = 0; i < W * H; ++i) PlainPixel(cent, &in[3 * static_cast<size_t>(i)], &maskPlain[2 * static_cast<size_t>(i)], 2, &plain);
    EXPECT_EQ(maskFast, maskPlain);
    EXPECT_TRUE(SameFigures(fast, plain));
    for (int32_t j = 0; j < 4; ++j) {
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(fast.farthest[3 * j + ch], static_cast<float>((ties[j].first >> (8 * ch)) & 0xFF)) << "tie " << j;
      }
    }
  }
}
