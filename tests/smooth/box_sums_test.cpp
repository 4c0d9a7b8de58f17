// Box and disc smoothing by running integer sums against the window-order
// plain form, bit for bit, on every vector level: many widths (up to the
// exactness bound), map shapes smaller and larger than the window, both
// pixel sizes, saturated and black images; the bound itself; rows asked for
// in part; and the whole routine through the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "algorithms/routines.h"
#include "algorithms/smooth/filter_window.h"
#include "algorithms/smooth/box_sums.h"
#include "tests/support/fast_levels.h"
#include "tests/support/fixture.h"

namespace {

using vantrel::BoxSums;
using vantrel::SimdLevel;

// kind 0: noise; 1: all 255 (the largest sums); 2: flat patches of 0 and 255.
std::vector<uint8_t> Image(int32_t w, int32_t h, uint32_t seed, int32_t pixel, int kind) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * pixel);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * pixel];
      const uint32_t r = rng();
      for (int c = 0; c < 3; ++c) {
        p[c] = kind == 0   ? static_cast<uint8_t>(r >> (8 * c))
               : kind == 1 ? 255
                           : static_cast<uint8_t>(((x / 4 + y / 3 + c) & 1) * 255);
      }
      if (pixel == 4) p[3] = static_cast<uint8_t>(r >> 24);
    }
  }
  return px;
}

struct Window {
  vantrel::FilterParams p;
  std::vector<float> table;
};

Window Make(int32_t mode, float S, int32_t W, int32_t H) {
  Window s;
  EXPECT_EQ(vantrel::MakeFilterParams(mode, S, std::max(W, H), &s.p), vantrel::FilterParamStatus::kOk);
  EXPECT_TRUE(vantrel::BuildFilterTable(s.p, &s.table));
  return s;
}

// Every row of the running sums against FilterWindow of the plain form (the
// pixels of every step-th row and column and the last ones, for windows too
// wide to check everywhere).
void ExpectPlainRows(SimdLevel level, int32_t mode, float S, int32_t W, int32_t H, int32_t inPixel,
                     int32_t outPixel, int kind, uint32_t seed, int32_t step = 1) {
  const Window s = Make(mode, S, W, H);
  // Exactly the map's bytes on the heap: a read past them is seen by the
  // sanitizer build.
  const std::vector<uint8_t> in = Image(W, H, seed, inPixel, kind);
  BoxSums sums;
  ASSERT_TRUE(sums.Init(level, s.p, s.table.data(), in.data(), inPixel, ptrdiff_t{inPixel} * W, W, H))
      << "mode " << mode << " S " << S << " " << W << "x" << H;
  for (int32_t y = 0; y < H; ++y) {
    std::vector<uint8_t> got(static_cast<size_t>(W) * outPixel, 0xEE);
    sums.Row(y, W, got.data(), outPixel);
    if (y % step != 0 && y != H - 1) continue;
    for (int32_t x = 0; x < W; ++x) {
      if (x % step != 0 && x != W - 1) continue;
      const vantrel::FilterSums f = vantrel::FilterWindow(
          s.p, s.table.data(), W, H, x, y,
          [&](int32_t kx, int32_t ky) { return &in[(static_cast<size_t>(ky) * W + kx) * inPixel]; });
      uint8_t want[4] = {};
      vantrel::FilterChannels(f, want);
      for (int32_t c = 0; c < outPixel; ++c) {
        ASSERT_EQ(got[static_cast<size_t>(x) * outPixel + c], want[c])
            << vantrel::SimdLevelName(level) << " mode " << mode << " S " << S << " " << W << "x" << H << " in "
            << inPixel << " out " << outPixel << " kind " << kind << " at " << x << "," << y << " c" << c;
      }
    }
  }
}

TEST(BoxSumsTest, RowsMatchThePlainWindowsForBoxAndDisc) {
  const float widths[] = {1.0f, 1.5f, 2.0f, 2.3f, 3.0f, 5.0f, 7.5f, 10.0f};
  const int32_t sizes[][2] = {{1, 1}, {1, 13}, {13, 1}, {2, 3}, {7, 5}, {23, 9}, {40, 31}};
  uint32_t seed = 3;
  for (SimdLevel level : ftest::FastLevels()) {
    for (int32_t mode : {0, 1}) {
      for (float S : widths) {
        for (const auto& size : sizes) {
          for (int kind : {0, 2}) {
            ExpectPlainRows(level, mode, S, size[0], size[1], 3, 3, kind, ++seed);
          }
        }
      }
    }
  }
}

TEST(BoxSumsTest, BothPixelSizesInAndOut) {
  for (SimdLevel level : ftest::FastLevels()) {
    for (int32_t inPixel : {3, 4}) {
      for (int32_t outPixel : {3, 4}) {
        ExpectPlainRows(level, 0, 2.0f, 19, 11, inPixel, outPixel, 0, 7);
        ExpectPlainRows(level, 1, 3.5f, 17, 12, inPixel, outPixel, 0, 8);
      }
    }
  }
}

// At the bound: a box of 255 x 255 = 65,025 taps and a disc of S = 144
// (65,097 taps) over saturated images, where every sum is at its largest
// and a single float rounding would show; and noise besides.
TEST(BoxSumsTest, WidestExactWindowsOnSaturatedImages) {
  for (SimdLevel level : ftest::FastLevels()) {
    for (int kind : {1, 0}) {
      ExpectPlainRows(level, 0, 127.0f, 300, 262, 3, 3, kind, 21, 23);
      ExpectPlainRows(level, 1, 144.0f, 300, 291, 3, 3, kind, 22, 23);
    }
  }
}

// The 16-bit column sums (every vector level) hold windows of up to 127 rows; at
// 127 rows of saturated pixels a column sum is 32,385 and a step of the
// running sum as large, the most the 16-bit lanes may carry. One row more
// and the 32-bit form takes the window: both against the plain form, on
// maps narrower and wider than the window, each pixel size.
TEST(BoxSumsTest, NarrowFormUpToItsRowLimit) {
  struct Case {
    int32_t mode;
    float S;
    bool narrow;
  };
  const Case cases[] = {{0, 63.0f, true}, {0, 64.0f, false}, {1, 63.0f, true}, {1, 63.5f, false}};
  for (SimdLevel level : ftest::FastLevels()) {
    for (const Case& c : cases) {
      for (int kind : {1, 0, 2}) {
        ExpectPlainRows(level, c.mode, c.S, 150, 139, 3, 3, kind, 31, 7);
        ExpectPlainRows(level, c.mode, c.S, 61, 133, 4, 4, kind, 32, 5);
      }
      const Window s = Make(c.mode, c.S, 150, 139);
      const std::vector<uint8_t> in(150 * 139 * 3, 200);
      BoxSums sums;
      ASSERT_TRUE(sums.Init(level, s.p, s.table.data(), in.data(), 3, 3 * 150, 150, 139));
      EXPECT_EQ(sums.Narrow(), c.narrow)
          << vantrel::SimdLevelName(level) << " mode " << c.mode << " S " << c.S;
    }
  }
}

// Past the bound the running sums refuse (the caller keeps the window-order
// form), unless the map is too small for any window to hold that many
// pixels; the plain level, the other modes and a missing table refuse too.
TEST(BoxSumsTest, RefusedWhereTheSumsWouldNotBeExact) {
  struct Case {
    int32_t mode;
    float S;
    int32_t W, H;
    bool accepted;
  };
  const Case cases[] = {
      {0, 127.0f, 260, 260, true},   // 255^2 = 65,025 taps
      {0, 128.0f, 260, 260, false},  // 257^2 = 66,049 taps
      {0, 128.0f, 256, 256, true},   // no window holds more than 65,536 pixels
      {0, 128.0f, 257, 256, true},   // 65,792
      {0, 128.0f, 258, 256, false},  // 66,048
      {1, 144.0f, 300, 300, true},   // 65,097 taps in the disc
      {1, 145.0f, 300, 300, false},  // 66,009
      {2, 2.0f, 40, 40, false},      // conical weights are not integers
      {3, 2.0f, 40, 40, false},      // nor Gaussian
  };
  for (const Case& c : cases) {
    const Window s = Make(c.mode, c.S, c.W, c.H);
    const std::vector<uint8_t> in(static_cast<size_t>(c.W) * c.H * 3, 9);
    for (SimdLevel level : ftest::FastLevels()) {
      BoxSums sums;
      EXPECT_EQ(sums.Init(level, s.p, s.table.data(), in.data(), 3, 3 * c.W, c.W, c.H), c.accepted)
          << "mode " << c.mode << " S " << c.S << " " << c.W << "x" << c.H;
    }
    BoxSums plain;
    EXPECT_FALSE(plain.Init(SimdLevel::kScalar, s.p, s.table.data(), in.data(), 3, 3 * c.W, c.W, c.H));
  }
  const Window s = Make(0, 2.0f, 8, 8);
  const std::vector<uint8_t> in(8 * 8 * 3, 1);
  for (SimdLevel level : ftest::FastLevels()) {
    BoxSums sums;
    EXPECT_FALSE(sums.Init(level, s.p, nullptr, in.data(), 3, 24, 8, 8));
    EXPECT_FALSE(sums.Init(level, s.p, s.table.data(), in.data(), 2, 16, 8, 8));
  }
}

// One group of rows for any box; a disc has one per distinct half-width.
TEST(BoxSumsTest, ABoxIsOneGroupAtEveryWidth) {
  const std::vector<uint8_t> in(64 * 64 * 3, 1);
  for (SimdLevel level : ftest::FastLevels()) {
    for (float S : {1.0f, 2.0f, 5.0f, 10.0f, 20.0f}) {
      const Window s = Make(0, S, 64, 64);
      BoxSums sums;
      ASSERT_TRUE(sums.Init(level, s.p, s.table.data(), in.data(), 3, 3 * 64, 64, 64));
      EXPECT_EQ(sums.Groups(), 1) << S;
    }
    const Window disc = Make(1, 10.0f, 64, 64);
    BoxSums sums;
    ASSERT_TRUE(sums.Init(level, disc.p, disc.table.data(), in.data(), 3, 3 * 64, 64, 64));
    EXPECT_EQ(sums.Groups(), 5);  // half-widths 9, 9, 9, 9, 9, 8, 7, 7, 5, 4 from the centre row out
  }
}

// A row asked for in part (a cancel within it) writes only its first
// pixels, in the narrow form (a small disc) and the 32-bit one (a box of
// more rows than the narrow form holds).
TEST(BoxSumsTest, PartOfARowWritesOnlyThosePixels) {
  const int32_t W = 37, H = 70;  // the window's reach is cut at the map's larger side
  const std::vector<uint8_t> in = Image(W, H, 5, 3, 0);
  for (SimdLevel level : ftest::FastLevels()) {
    for (const Window& s : {Make(1, 3.0f, W, H), Make(0, 64.0f, W, H)}) {
      for (int32_t outPixel : {3, 4}) {
        BoxSums full, part;
        ASSERT_TRUE(full.Init(level, s.p, s.table.data(), in.data(), 3, 3 * W, W, H));
        ASSERT_TRUE(part.Init(level, s.p, s.table.data(), in.data(), 3, 3 * W, W, H));
        for (int32_t y = 0; y < H; ++y) {
          const int32_t n = 1 + (y * 11) % W;
          std::vector<uint8_t> all(static_cast<size_t>(outPixel) * W), some(static_cast<size_t>(outPixel) * W, 0x77);
          full.Row(y, W, all.data(), outPixel);
          part.Row(y, n, some.data(), outPixel);
          const size_t bytes = static_cast<size_t>(outPixel) * n;
          EXPECT_TRUE(std::equal(some.begin(), some.begin() + bytes, all.begin())) << "row " << y;
          EXPECT_TRUE(std::all_of(some.begin() + bytes, some.end(), [](uint8_t v) { return v == 0x77; }))
              << "row " << y << " n " << n << " narrow " << part.Narrow();
          EXPECT_EQ(part.Narrow(), s.p.R < 63);
        }
      }
    }
  }
}

// Through the host: the routine at each vector level gives the plain
// level's bytes at the widths the benchmarks sweep, on a map larger than the
// ring of rows many times over.
class BoxSumsRoutineTest : public vtest::HostTest {};

TEST_F(BoxSumsRoutineTest, TheRoutineGivesThePlainBytesAtEveryWidth) {
  const int32_t W = 157, H = 93;
  const std::vector<uint8_t> px = Image(W, H, 41, 3, 0);
  for (int32_t mode : {0, 1}) {
    for (float S : {1.0f, 2.0f, 5.0f, 10.0f}) {
      std::vector<uint8_t> plain;
      for (SimdLevel level : ftest::RunnableLevels()) {
        ftest::ForcedLevel forced(level);
        const QHANDLE hin = host.CreateVar(QT_MAP);
        ASSERT_TRUE(host.InitMap(hin, W, H, QM_RGB));
        ASSERT_TRUE(host.WriteMap(hin, px));
        const QHANDLE hout = host.CreateVar(QT_MAP);
        ASSERT_TRUE(FilterRGB(hin, hout, mode, S));
        const std::vector<uint8_t> got = host.ReadMap(hout);
        if (level == SimdLevel::kScalar) plain = got;
        else EXPECT_EQ(got, plain) << vantrel::SimdLevelName(level) << " mode " << mode << " S " << S;
        host.DeleteVar(hin);
        host.DeleteVar(hout);
      }
      ASSERT_EQ(plain.size(), px.size());
    }
  }
}

}  // namespace
