// The vector smoothing against the plain one, bit for bit: the row kernel
// against FilterWindow on buffers of both pixel sizes, and the whole routine
// with the plain form forced against each vector level, over many images,
// sizes, modes and widths, on every way of reaching the pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "algorithms/smooth/filter_fast.h"
#include "algorithms/smooth/filter_window.h"
#include "tests/support/fast_levels.h"
#include "tests/support/filters_fixture.h"

namespace {

// Pixels of w x h, size bytes each, row after row.
PixelView View(const std::vector<uint8_t>& px, int32_t size, int32_t w, int32_t h) {
  return PixelView::Packed(const_cast<uint8_t*>(px.data()), w, h, size);
}


using ftest::Access;
using vantrel::SimdLevel;

// Images with both smooth areas and sharp detail: blobs of colour, noise,
// saturated and black pixels (each sum must stay exact at 0 and 255 too).
std::vector<uint8_t> Image(int32_t w, int32_t h, uint32_t seed, int32_t pixel = 3) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * pixel);
  const int kind = static_cast<int>(seed % 3);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * pixel];
      const uint32_t r = rng();
      for (int c = 0; c < 3; ++c) {
        int v;
        if (kind == 0) {
          v = static_cast<int>((r >> (8 * c)) & 0xFF);  // noise
        } else if (kind == 1) {
          v = ((x / 3 + y / 5 + c) % 4) * 85;  // flat patches, 0 and 255 included
        } else {
          v = (x * 7 + y * 13 * (c + 1)) % 256 ^ static_cast<int>((r >> (4 * c)) & 0x0F);
        }
        p[c] = static_cast<uint8_t>(v);
      }
      if (pixel == 4) p[3] = static_cast<uint8_t>(r >> 24);
    }
  }
  return px;
}

struct Weights {
  int32_t mode;
  float S;
};

// Every mode at the widths the callers use and around them; the tiny
// Gaussian has weights that underflow to 0 beside the centre.
const Weights kWeights[] = {{0, 1.0f}, {0, 1.5f}, {0, 2.0f}, {0, 5.0f},  {1, 1.0f},  {1, 1.5f}, {1, 2.0f},
                           {1, 2.3f}, {1, 5.0f}, {2, 0.3f}, {2, 1.0f},  {2, 2.0f},  {2, 2.6f}, {2, 5.0f},
                           {3, 0.01f}, {3, 0.4f}, {3, 1.0f}, {3, 2.0f}, {3, 3.3f}};

// Every row of a W x H image through the row kernel against FilterWindow
// read in place, pixel by pixel.
void ExpectRowsMatchThePlainForm(SimdLevel level, const Weights& k, int32_t W, int32_t H, int32_t inPixel,
                                 int32_t outPixel, uint32_t seed) {
  vantrel::FilterParams p;
  ASSERT_EQ(vantrel::MakeFilterParams(k.mode, k.S, std::max(W, H), &p), vantrel::FilterParamStatus::kOk);
  std::vector<float> table;
  ASSERT_TRUE(vantrel::BuildFilterTable(p, &table));
  // Exactly the map's bytes on the heap: a read past them is seen by the
  // sanitizer build.
  const std::vector<uint8_t> in = Image(W, H, seed, inPixel);
  vantrel::FilterRows rows;
  ASSERT_TRUE(rows.Init(level, p, table.data(), View(in, inPixel, W, H), W, H));
  for (int32_t y = 0; y < H; ++y) {
    std::vector<uint8_t> got(static_cast<size_t>(W) * outPixel, 0xEE);
    rows.Row(y, W, got.data(), outPixel);
    for (int32_t x = 0; x < W; ++x) {
      const vantrel::FilterSums s = vantrel::FilterWindow(p, table.data(), W, H, x, y, [&](int32_t kx, int32_t ky) {
        return &in[(static_cast<size_t>(ky) * W + kx) * inPixel];
      });
      uint8_t want[4] = {};
      vantrel::FilterChannels(s, want);
      for (int32_t c = 0; c < outPixel; ++c) {
        ASSERT_EQ(got[static_cast<size_t>(x) * outPixel + c], want[c])
            << vantrel::SimdLevelName(level) << " mode " << k.mode << " S " << k.S << " " << W << "x" << H
            << " in " << inPixel << " out " << outPixel << " at " << x << "," << y << " c" << c;
      }
    }
  }
}

TEST(FilterRowsTest, EveryRowMatchesTheWindowSumsOfThePlainForm) {
  const int32_t sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {2, 3}, {5, 5}, {17, 4}, {33, 11}, {8, 16}, {31, 7}, {64, 3}};
  uint32_t seed = 11;
  for (SimdLevel level : ftest::FastLevels()) {
    for (const Weights& k : kWeights) {
      for (const auto& size : sizes) {
        for (int32_t inPixel : {3, 4}) {
          for (int32_t outPixel : {3, 4}) {
            ExpectRowsMatchThePlainForm(level, k, size[0], size[1], inPixel, outPixel, ++seed);
          }
        }
      }
    }
  }
}

// Rows wide enough that a vector kernel's every lane holds pixels, and
// widths around the sizes where a kernel that cuts the row into parts of
// 16, 32 or 64 pixels changes their number: each part's first and last
// pixels and the map's right edge, where the window is cut, in every lane.
TEST(FilterRowsTest, WideRowsMatchThePlainFormInEveryPartOfTheRow) {
  const int32_t widths[] = {240, 241, 255, 256, 257, 479, 481, 500, 1000, 1024, 1025};
  const Weights weights[] = {{3, 2.0f}, {2, 2.6f}, {0, 1.5f}, {1, 2.3f}};
  uint32_t seed = 401;
  for (SimdLevel level : ftest::FastLevels()) {
    for (int32_t W : widths) {
      for (const Weights& k : weights) {
        // Rows cut by the top and the bottom, and whole ones between.
        const int32_t H = 3 + static_cast<int32_t>(seed % 13);
        ExpectRowsMatchThePlainForm(level, k, W, H, 3 + static_cast<int32_t>(seed % 2),
                                    4 - static_cast<int32_t>((seed / 3) % 2), seed);
        ++seed;
      }
    }
  }
}

// A row asked for in part (a cancel within it) writes only its first pixels.
TEST(FilterRowsTest, PartOfARowWritesOnlyThosePixels) {
  for (SimdLevel level : ftest::FastLevels()) {
    const int32_t W = 45, H = 6;
    vantrel::FilterParams p;
    ASSERT_EQ(vantrel::MakeFilterParams(2, 2.0f, W, &p), vantrel::FilterParamStatus::kOk);
    std::vector<float> table;
    ASSERT_TRUE(vantrel::BuildFilterTable(p, &table));
    const std::vector<uint8_t> in = Image(W, H, 5);
    vantrel::FilterRows full, part;
    ASSERT_TRUE(full.Init(level, p, table.data(), View(in, 3, W, H), W, H));
    ASSERT_TRUE(part.Init(level, p, table.data(), View(in, 3, W, H), W, H));
    for (int32_t y = 0; y < H; ++y) {
      const int32_t n = 1 + (y * 17) % W;
      std::vector<uint8_t> all(3 * W), some(3 * W + 3, 0x77);
      full.Row(y, W, all.data(), 3);
      part.Row(y, n, some.data(), 3);
      EXPECT_TRUE(std::equal(some.begin(), some.begin() + 3 * n, all.begin())) << "row " << y;
      EXPECT_TRUE(std::all_of(some.begin() + 3 * n, some.end(), [](uint8_t v) { return v == 0x77; }))
          << "row " << y << " n " << n;
    }
  }
}

// The plain form's table limit and the working-memory limit leave the
// vector form out; the plain level has none.
TEST(FilterRowsTest, RefusedWithoutTableAtThePlainLevelOrForOddPixels) {
  vantrel::FilterParams p;
  ASSERT_EQ(vantrel::MakeFilterParams(0, 1.0f, 8, &p), vantrel::FilterParamStatus::kOk);
  std::vector<float> table;
  ASSERT_TRUE(vantrel::BuildFilterTable(p, &table));
  const std::vector<uint8_t> in(8 * 8 * 3, 1);
  vantrel::FilterRows rows;
  EXPECT_FALSE(rows.Init(SimdLevel::kScalar, p, table.data(), View(in, 3, 8, 8), 8, 8));
  for (SimdLevel level : ftest::FastLevels()) {
    EXPECT_FALSE(rows.Init(level, p, nullptr, View(in, 3, 8, 8), 8, 8));
    EXPECT_FALSE(rows.Init(level, p, table.data(), View(in, 2, 8, 8), 8, 8));
    // A row of 2^24 pixels would need more than the limit for its float rows.
    EXPECT_FALSE(rows.Init(level, p, table.data(), View(in, 3, 1, 1 << 4), int32_t{1} << 24, 1 << 4));
    EXPECT_TRUE(rows.Init(level, p, table.data(), View(in, 3, 8, 8), 8, 8));
  }
}

class FilterFastRoutineTest : public ftest::MapJobTest {
 protected:
  // FilterRGB at one level; the output bytes, or empty when it failed.
  std::vector<uint8_t> Smooth(SimdLevel level, Access in, Access out, int32_t W, int32_t H,
                              const std::vector<uint8_t>& px, const Weights& k) {
    ftest::ForcedLevel forced(level);
    const QHANDLE hin = MapOf(W, H, px, in == Access::kMosaic ? 8 : 0);
    if (in == Access::kRefused) host.RefuseDirect(hin, true);
    const QHANDLE hout = host.CreateVar(QT_MAP);
    if (out != Access::kDirect) {
      host.InitMap(hout, W, H, QM_RGB, out == Access::kMosaic ? 8 : 0);
      if (out == Access::kRefused) host.RefuseDirect(hout, true);
    }
    const bool ok = FilterRGB(hin, hout, k.mode, k.S);
    std::vector<uint8_t> result = ok ? host.ReadMap(hout) : std::vector<uint8_t>();
    host.DeleteVar(hin);
    host.DeleteVar(hout);
    return result;
  }
};

// Random images and sizes through the routine: the plain form forced, then
// each vector level, on each pairing of input and output access.
TEST_F(FilterFastRoutineTest, RandomImagesGiveThePlainBytesOnEveryLevelAndPath) {
  std::mt19937 rng(2024);
  const std::pair<Access, Access> paths[] = {{Access::kDirect, Access::kDirect},
                                             {Access::kDirect, Access::kRefused},
                                             {Access::kDirect, Access::kMosaic},
                                             {Access::kRefused, Access::kDirect},
                                             {Access::kMosaic, Access::kMosaic}};
  for (int round = 0; round < 80; ++round) {
    const int32_t W = 1 + static_cast<int32_t>(rng() % 41);
    const int32_t H = 1 + static_cast<int32_t>(rng() % 23);
    const Weights& k = kWeights[rng() % (sizeof kWeights / sizeof kWeights[0])];
    const auto& path = paths[round % 5];
    const std::vector<uint8_t> px = Image(W, H, rng());
    const std::vector<uint8_t> plain = Smooth(SimdLevel::kScalar, path.first, path.second, W, H, px, k);
    ASSERT_EQ(plain.size(), px.size());
    for (SimdLevel level : ftest::FastLevels()) {
      EXPECT_EQ(Smooth(level, path.first, path.second, W, H, px, k), plain)
          << vantrel::SimdLevelName(level) << " " << ftest::AccessName(path.first) << "/"
          << ftest::AccessName(path.second) << " " << W << "x" << H << " mode " << k.mode << " S " << k.S;
    }
  }
}

// A larger map at the clustering command's setting and at the widest
// Gaussian of the tests, where rows outnumber the ring many times over.
TEST_F(FilterFastRoutineTest, LargerMapsAtTheCommandsSetting) {
  const int32_t W = 301, H = 97;
  const std::vector<uint8_t> px = Image(W, H, 77);
  for (const Weights& k : {Weights{2, 2.0f}, Weights{3, 3.3f}, Weights{0, 5.0f}}) {
    const std::vector<uint8_t> plain = Smooth(SimdLevel::kScalar, Access::kDirect, Access::kDirect, W, H, px, k);
    ASSERT_EQ(plain.size(), px.size());
    for (SimdLevel level : ftest::FastLevels()) {
      EXPECT_EQ(Smooth(level, Access::kDirect, Access::kDirect, W, H, px, k), plain)
          << vantrel::SimdLevelName(level) << " mode " << k.mode;
    }
  }
}

}  // namespace
