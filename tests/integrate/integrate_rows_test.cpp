// The fast rows of IntegrateCentroidsRGB against the plain per-pixel rule,
// on every vector level this processor has.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "algorithms/integrate/integrate_fast.h"
#include "algorithms/kmeans/kmeans_nodata.h"
#include "tests/support/fast_levels.h"
#include "tests/support/fixture.h"

namespace {

class IntegrateRowsTest : public vtest::HostTest {};

// n mask pixels of maskSize bytes holding values (the bytes above the
// 16-bit index are set, as a wider mask pixel may hold them).
std::vector<uint8_t> MaskOf(const std::vector<uint32_t>& values, int32_t maskSize) {
  std::vector<uint8_t> m(values.size() * maskSize, 0xEE);
  for (size_t i = 0; i < values.size(); ++i) {
    m[maskSize * i] = static_cast<uint8_t>(values[i] & 0xFF);
    m[maskSize * i + 1] = static_cast<uint8_t>(values[i] >> 8);
  }
  return m;
}

std::string LevelName(vantrel::SimdLevel level) { return vantrel::SimdLevelName(level); }

// The check of a row's indices stops at the first that is neither a
// cluster nor the no-data value, wherever it lies against the vectors (in
// the first, at a vector's edge, in the tail); with 65536 clusters every
// 16-bit value is a cluster, with 65534 the last value is no data, with
// 65535 it is the count itself and refused.
TEST_F(IntegrateRowsTest, TheIndexCheckStopsAtTheFirstRefusedIndex) {
  struct Case {
    uint32_t K;
    uint32_t bad;  // the refused value (or a taken one, when none is refused)
    int32_t at;    // where it lies; -1: nowhere
  };
  const Case cases[] = {{30, 30, 0},    {30, 31, 7},     {30, 300, 8},     {30, 30, 15},   {30, 65534, 16},
                        {30, 30, 31},   {30, 30, 32},    {30, 30, 33},     {30, 30, 63},   {30, 30, 64},
                        {30, 30, 100},  {30, 30, 130},   {1, 1, 77},       {1, 0x8000, 5}, {300, 300, 40},
                        {300, 0x7FFF, 3}, {65535, 65535, 0}, {65535, 65535, 40}, {65536, 65535, -1},
                        {65534, 65534, 50}, {65534, 65535, -1}};
  std::mt19937 rng(5);
  for (vantrel::SimdLevel level : ftest::FastLevels()) {
    for (int32_t maskSize : {2, 3, 4}) {
      for (const Case& c : cases) {
        for (int32_t n : {c.at + 1, c.at + 2, 131}) {
          if (n < 1) continue;
          SCOPED_TRACE(LevelName(level) + " mask " + std::to_string(maskSize) + " K " + std::to_string(c.K) +
                       " value " + std::to_string(c.bad) + " at " + std::to_string(c.at) + " n " + std::to_string(n));
          std::vector<uint32_t> v(n);
          for (uint32_t& x : v) x = rng() % 4 == 0 && c.K != 65535u ? vantrel::kNodataIndex : rng() % std::min(c.K, 65535u);
          if (c.at >= 0 && c.at < n) v[c.at] = c.bad;
          int32_t want = 0;
          while (want < n && vantrel::IsClusterOrNodata(v[want], c.K)) ++want;
          EXPECT_EQ(vantrel::TakenIndexRun(MaskOf(v, maskSize).data(), maskSize, n, c.K, level), want);
        }
      }
    }
  }
}

// Centroid integration's banked sums against the plain per-pixel sums, for
// both pixel sizes of the input and of the mask, counts of clusters with
// eight, four and one bank, no-data pixels among them, with folds at the
// end only and every few pixels (parts of a row included), a cancel, and
// an invalid mask value that stops the row before its pixel.
TEST_F(IntegrateRowsTest, BankedSumsGiveThePlainSums) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(0, 255);
  for (vantrel::SimdLevel level : ftest::FastLevels()) {
    for (int32_t K : {20, 2000, 5000}) {
      for (int32_t inSize : {3, 4}) {
        for (int32_t maskSize : {2, 4}) {
          for (int64_t fold : {int64_t{1} << 24, int64_t{7}}) {
            for (int stopKind = 0; stopKind < 3; ++stopKind) {
              SCOPED_TRACE(LevelName(level) + " K " + std::to_string(K) + " in " + std::to_string(inSize) +
                           " mask " + std::to_string(maskSize) + " fold " + std::to_string(fold) + " stop " +
                           std::to_string(stopKind));
              vantrel::IntegrateSums banked;
              ASSERT_TRUE(banked.Allocate(K, level));
              banked.SetFoldLimit(fold);
              std::vector<int64_t> sums(3 * K, 0), counts(K, 0), wantSums(3 * K, 0), wantCounts(K, 0);
              vantrel::JobProgress progress("sums", 1 << 20);
              const int32_t n = 333;
              std::vector<uint8_t> in(static_cast<size_t>(inSize) * n);
              for (uint8_t& v : in) v = static_cast<uint8_t>(byte(rng));
              std::vector<uint32_t> values(n);
              for (int32_t i = 0; i < n; ++i) {
                // Runs of one cluster, as a clustering leaves them, and some no data.
                values[i] = i > 0 && rng() % 3 != 0 ? values[i - 1]
                                                    : (rng() % 8 == 0 ? vantrel::kNodataIndex : rng() % K);
              }
              if (stopKind == 2) values[200] = static_cast<uint32_t>(K);  // one invalid value
              const std::vector<uint8_t> mask = MaskOf(values, maskSize);
              if (stopKind == 1) host.CancelProgressAt(150);
              host.EnableCallLog(true);
              host.ClearCallLog();
              const vantrel::RowStop stop =
                  banked.Row(progress, in.data(), inSize, mask.data(), maskSize, n, sums.data(), counts.data());
              host.EnableCallLog(false);
              host.CancelProgressAt(0);
              banked.Fold(sums.data(), counts.data());
              const int32_t last = stopKind == 0 ? n : (stopKind == 1 ? 150 : 200);  // pixels whose step was made
              EXPECT_EQ(host.CallLog().size(), static_cast<size_t>(stopKind == 2 ? 201 : last));
              EXPECT_EQ(stop.cancelled, stopKind == 1);
              EXPECT_EQ(stop.invalid, stopKind == 2);
              for (int32_t i = 0; i < last; ++i) {
                const uint32_t k = values[i];
                if (k >= static_cast<uint32_t>(K)) continue;  // no data
                for (int c = 0; c < 3; ++c) wantSums[3 * k + c] += in[static_cast<size_t>(inSize) * i + c];
                ++wantCounts[k];
              }
              EXPECT_EQ(sums, wantSums);
              EXPECT_EQ(counts, wantCounts);
            }
          }
        }
      }
    }
  }
}

// One row long enough that a 32-bit channel counter would pass 2^32 (white
// pixels of one cluster, more than 2^32 / 255 of them, with more clusters
// than are banked, so that one counter takes them all): exact only when the
// counters are folded in time.
TEST_F(IntegrateRowsTest, CountersAreFoldedBeforeTheyOverflow) {
  const int32_t n = static_cast<int32_t>((int64_t{1} << 32) / 255 + 64);
  const std::vector<uint8_t> in(static_cast<size_t>(n) * 3, 255);
  const std::vector<uint8_t> mask(static_cast<size_t>(n) * 2, 0);
  const int32_t K = 4097;
  vantrel::IntegrateSums banked;
  ASSERT_TRUE(banked.Allocate(K, vantrel::ActiveSimdLevel()));
  std::vector<int64_t> sums(3 * K, 0), counts(K, 0);
  vantrel::JobProgress progress("sums", n);
  const vantrel::RowStop stop = banked.Row(progress, in.data(), 3, mask.data(), 2, n, sums.data(), counts.data());
  EXPECT_FALSE(stop.Any());
  banked.Fold(sums.data(), counts.data());
  EXPECT_EQ(counts[0], n);
  EXPECT_EQ(std::vector<int64_t>(sums.begin(), sums.begin() + 3), std::vector<int64_t>(3, int64_t{255} * n));
}

// The painted row against the plain per-pixel rule, for both output pixel
// sizes, both mask pixel sizes, few clusters and many (the byte permutes
// from one-vector planes up to 63 clusters, where no data lands on byte 63,
// and from two-vector planes up to 127; the gathers above), and lengths
// around the vectors' widths, run
// to the end, cancelled and stopped by an invalid index: every painted
// pixel carries its cluster's colour (no data black, a fourth byte 0), and
// not one byte past the last painted pixel is touched.
TEST_F(IntegrateRowsTest, PaintedRowsGiveThePlainPixelsAndNothingMore) {
  std::mt19937 rng(7);
  constexpr uint8_t kUntouched = 0xA5;
  std::vector<int32_t> lengths;
  for (int32_t n = 1; n <= 9; ++n) lengths.push_back(n);
  for (int32_t n : {15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200}) lengths.push_back(n);
  for (vantrel::SimdLevel level : ftest::FastLevels()) {
    for (uint32_t K : {6u, 63u, 64u, 127u, 128u, 300u}) {
      std::vector<uint8_t> colours(4 * K);
      for (uint32_t k = 0; k < K; ++k) {
        for (int c = 0; c < 3; ++c) colours[4 * k + c] = static_cast<uint8_t>(1 + rng() % 255);
        colours[4 * k + 3] = 0;
      }
      for (int32_t outSize : {3, 4}) {
        vantrel::IntegratePainter painter;
        ASSERT_TRUE(painter.Prepare(K, colours.data(), outSize, level));
        for (int32_t maskSize : {2, 3}) {
          for (int32_t n : lengths) {
            for (int stopKind = 0; stopKind < 3; ++stopKind) {
              const int32_t at = n / 2;  // the pixel that cancels or holds the invalid index
              SCOPED_TRACE(LevelName(level) + " K " + std::to_string(K) + " size " + std::to_string(outSize) +
                           " mask " + std::to_string(maskSize) + " n " + std::to_string(n) + " stop " +
                           std::to_string(stopKind));
              std::vector<uint32_t> values(n);
              for (int32_t i = 0; i < n; ++i) {
                uint32_t v = rng() % (K + 1);
                if (v == K) v = vantrel::kNodataIndex;
                if (stopKind == 2 && i == at) v = K;
                values[i] = v;
              }
              const std::vector<uint8_t> mask = MaskOf(values, maskSize);
              std::vector<uint8_t> out(static_cast<size_t>(outSize) * n + 70, kUntouched);
              vantrel::JobProgress progress("paint", 1 << 20);
              if (stopKind == 1) host.CancelProgressAt(at + 1);
              const vantrel::RowStop stop = painter.Row(progress, mask.data(), maskSize, out.data(), n);
              host.CancelProgressAt(0);
              EXPECT_EQ(stop.cancelled, stopKind == 1);
              EXPECT_EQ(stop.invalid, stopKind == 2);
              // Painted: all pixels, up to and including the cancelling one, or
              // those before the invalid index.
              const int32_t painted = stopKind == 0 ? n : (stopKind == 1 ? at + 1 : at);
              std::vector<uint8_t> want(out.size(), kUntouched);
              for (int32_t i = 0; i < painted; ++i) {
                const uint32_t idx = values[i];
                for (int c = 0; c < 3; ++c) want[outSize * i + c] = idx < K ? colours[4 * idx + c] : 0;
                if (outSize == 4) want[outSize * i + 3] = 0;
              }
              ASSERT_EQ(out, want);
            }
          }
        }
      }
    }
  }
}

}  // namespace
