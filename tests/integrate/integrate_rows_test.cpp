// The fast rows of IntegrateCentroidsRGB against the plain per-pixel rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "algorithms/integrate/integrate_fast.h"
#include "tests/support/fixture.h"

namespace {

class IntegrateRowsTest : public vtest::HostTest {};

// Centroid integration's banked sums against the plain per-pixel sums, with
// folds at the end only and every few pixels (parts of a row included), a
// cancel, and an invalid mask value that stops the row before its pixel.
TEST_F(IntegrateRowsTest, BankedSumsGiveThePlainSums) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(0, 255);
  const int32_t K = 20;
  for (int64_t fold : {int64_t{1} << 24, int64_t{7}}) {
    for (int stopKind = 0; stopKind < 3; ++stopKind) {
      SCOPED_TRACE("fold " + std::to_string(fold) + " stop " + std::to_string(stopKind));
      vantrel::IntegrateSums banked;
      ASSERT_TRUE(banked.Allocate(K));
      banked.SetFoldLimit(fold);
      std::vector<int64_t> sums(3 * K, 0), counts(K, 0), wantSums(3 * K, 0), wantCounts(K, 0);
      vantrel::JobProgress progress("sums", 1 << 20);
      const int32_t n = 333;
      std::vector<uint8_t> in(3 * n), mask(2 * n);
      for (uint8_t& v : in) v = static_cast<uint8_t>(byte(rng));
      for (int32_t i = 0; i < n; ++i) {
        const int v = stopKind == 2 && i == 200 ? K : byte(rng) % K;  // one invalid value
        mask[2 * i] = static_cast<uint8_t>(v);
        mask[2 * i + 1] = 0;
      }
      if (stopKind == 1) host.CancelProgressAt(150);
      host.EnableCallLog(true);
      host.ClearCallLog();
      const vantrel::RowStop stop = banked.Row(progress, in.data(), 3, mask.data(), 2, n, sums.data(), counts.data());
      host.EnableCallLog(false);
      host.CancelProgressAt(0);
      banked.Fold(sums.data(), counts.data());
      const int32_t last = stopKind == 0 ? n : (stopKind == 1 ? 150 : 200);  // pixels whose step was made
      EXPECT_EQ(host.CallLog().size(), static_cast<size_t>(stopKind == 2 ? 201 : last));
      EXPECT_EQ(stop.cancelled, stopKind == 1);
      EXPECT_EQ(stop.invalid, stopKind == 2);
      for (int32_t i = 0; i < last; ++i) {
        const int k = mask[2 * i];
        wantSums[3 * k] += in[3 * i];
        wantSums[3 * k + 1] += in[3 * i + 1];
        wantSums[3 * k + 2] += in[3 * i + 2];
        ++wantCounts[k];
      }
      EXPECT_EQ(sums, wantSums);
      EXPECT_EQ(counts, wantCounts);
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
  ASSERT_TRUE(banked.Allocate(K));
  std::vector<int64_t> sums(3 * K, 0), counts(K, 0);
  vantrel::JobProgress progress("sums", n);
  const vantrel::RowStop stop = banked.Row(progress, in.data(), 3, mask.data(), 2, n, sums.data(), counts.data());
  EXPECT_FALSE(stop.Any());
  banked.Fold(sums.data(), counts.data());
  EXPECT_EQ(counts[0], n);
  EXPECT_EQ(std::vector<int64_t>(sums.begin(), sums.begin() + 3), std::vector<int64_t>(3, int64_t{255} * n));
}

// The painted row against the plain per-pixel rule, for both output pixel
// sizes and every length up to a few pixels, run to the end, cancelled and
// stopped by an invalid index: every painted pixel carries its cluster's
// colour (no data black, a fourth byte 0), and not one byte past the last
// painted pixel is touched.
TEST_F(IntegrateRowsTest, PaintedRowsGiveThePlainPixelsAndNothingMore) {
  std::mt19937 rng(7);
  const uint32_t K = 6;
  std::vector<uint8_t> colours(4 * K);
  for (uint32_t k = 0; k < K; ++k) {
    for (int c = 0; c < 3; ++c) colours[4 * k + c] = static_cast<uint8_t>(rng() % 256);
    colours[4 * k + 3] = 0;
  }
  constexpr uint8_t kUntouched = 0xA5;
  for (int32_t outSize : {3, 4}) {
    for (int32_t n = 1; n <= 9; ++n) {
      for (int stopKind = 0; stopKind < 3; ++stopKind) {
        const int32_t at = n / 2;  // the pixel that cancels or holds the invalid index
        SCOPED_TRACE("size " + std::to_string(outSize) + " n " + std::to_string(n) + " stop " +
                     std::to_string(stopKind));
        std::vector<uint8_t> mask(2 * n);
        for (int32_t i = 0; i < n; ++i) {
          uint32_t v = rng() % (K + 1);
          if (v == K) v = 65535;  // no data
          if (stopKind == 2 && i == at) v = K;
          mask[2 * i] = static_cast<uint8_t>(v & 0xFF);
          mask[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        std::vector<uint8_t> out(static_cast<size_t>(outSize) * n + 8, kUntouched);
        vantrel::JobProgress progress("paint", 1 << 20);
        if (stopKind == 1) host.CancelProgressAt(at + 1);
        const vantrel::RowStop stop =
            vantrel::IntegratePaintRow(progress, mask.data(), 2, out.data(), outSize, n, K, colours.data());
        host.CancelProgressAt(0);
        EXPECT_EQ(stop.cancelled, stopKind == 1);
        EXPECT_EQ(stop.invalid, stopKind == 2);
        // Painted: all pixels, up to and including the cancelling one, or
        // those before the invalid index.
        const int32_t painted = stopKind == 0 ? n : (stopKind == 1 ? at + 1 : at);
        std::vector<uint8_t> want(out.size(), kUntouched);
        for (int32_t i = 0; i < painted; ++i) {
          const uint32_t idx = mask[2 * i] | (uint32_t{mask[2 * i + 1]} << 8);
          for (int c = 0; c < 3; ++c) want[outSize * i + c] = idx < K ? colours[4 * idx + c] : 0;
          if (outSize == 4) want[outSize * i + 3] = 0;
        }
        EXPECT_EQ(out, want);
      }
    }
  }
}

}  // namespace
