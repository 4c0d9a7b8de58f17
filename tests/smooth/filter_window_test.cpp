// The host-free arithmetic of the smoothing filters and of the HSI pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "algorithms/smooth/filter_window.h"
#include "algorithms/hsi/hsi_pixel.h"

namespace {

using vantrel::FilterParams;
using vantrel::FilterParamStatus;
using vantrel::FilterWeightAt;

// Pins the exact numbers behind the smoothing filters and the RGB to HSI conversion, with no host
// involved. The filter tests follow the data path: mode and size S become checked parameters,
// these give a weight per offset, the weights fill a table, and weighted sums become bytes. Params
// feeds the tests that need valid parameters, while the refusal test calls MakeFilterParams
// itself. Where rounding matters, floats are compared bit for bit, so reordering the arithmetic or
// changing its precision can fail a test. The HSI tests check chosen colours, then sweep all 256^3
// of them.
FilterParams Params(int32_t mode, float S, int32_t maxSide = 1000) {
  FilterParams p;
  // EXPECT rather than ASSERT, since a fatal gtest assertion cannot be used in a function that
  // returns a value; after a failure the caller carries on with p.
  EXPECT_EQ(vantrel::MakeFilterParams(mode, S, maxSide, &p), FilterParamStatus::kOk) << mode << " " << S;
  return p;
}

// Stricter than ==: 0.0f and -0.0f differ here, while two NaNs with the same bits are equal.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// NaN and -0.0f must be refused along with negative sizes. The minimum of 1 applies to modes 0 and
// 1 only: 0.99999994f, the largest float below 1, fails there, while 0.5f passes in modes 2 and 3.
TEST(FilterParamsTest, RefusesSizesAndModesInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int32_t mode;
    float S;
    FilterParamStatus want;
  } cases[] = {
      {0, 0.0f, FilterParamStatus::kInvalidSize},
      {1, -1.0f, FilterParamStatus::kInvalidSize},
      {2, 0.0f, FilterParamStatus::kInvalidSize},
      {3, -0.0f, FilterParamStatus::kInvalidSize},
      {3, nan, FilterParamStatus::kInvalidSize},
      {0, -std::numeric_limits<float>::infinity(), FilterParamStatus::kInvalidSize},
      {4, 0.0f, FilterParamStatus::kInvalidSize},  // the size is looked at before the mode
      {0, 0.5f, FilterParamStatus::kInvalidBox},
      {0, 0.99999994f, FilterParamStatus::kInvalidBox},
      {1, 0.5f, FilterParamStatus::kInvalidCircular},
      {4, 1.0f, FilterParamStatus::kUnsupportedMode},
      {-1, 1.0f, FilterParamStatus::kUnsupportedMode},
      {2, 0.5f, FilterParamStatus::kOk},
      {3, 0.5f, FilterParamStatus::kOk},
      {0, 1.0f, FilterParamStatus::kOk},
      {1, 1.0f, FilterParamStatus::kOk},
  };
  for (const Case& c : cases) {
    FilterParams p;
    EXPECT_EQ(vantrel::MakeFilterParams(c.mode, c.S, 100, &p), c.want) << "mode " << c.mode << " S " << c.S;
  }
}

// R is S, 2S or 3S rounded up, for modes 0 and 1, 2, and 3, then capped at maxSide. Mode 2 with S
// 1.25 gives 2.5, so 3. The cap has to come before the conversion to int32_t: S 3e9 gives 6e9,
// which does not fit.
TEST(FilterParamsTest, HalfWidthByModeAndLimitedToTheMap) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int32_t mode;
    float S;
    int32_t maxSide;
    int32_t R;
  } cases[] = {
      {0, 1.0f, 100, 1},   {0, 1.5f, 100, 2},   {1, 2.0f, 100, 2},    {1, 1.0000001f, 100, 2},
      {2, 2.0f, 100, 4},   {2, 0.3f, 100, 1},   {2, 1.25f, 100, 3},   {3, 2.0f, 100, 6},
      {3, 0.5f, 100, 2},   {3, 1e-30f, 100, 1}, {0, 1e30f, 50, 50},   {1, inf, 50, 50},
      {2, 1e30f, 7, 7},    {3, inf, 7, 7},      {2, 3e9f, 2147483647, 2147483647},
      {0, 120.0f, 120, 120},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Params(c.mode, c.S, c.maxSide).R, c.R) << "mode " << c.mode << " S " << c.S;
  }
  const FilterParams p = Params(3, 2.0f);
  EXPECT_EQ(p.S2, 4.0f);
  EXPECT_EQ(p.twoS, 4.0);
  const double sigma = 4.0 / 2.35482;
  // The product is formed in double and narrowed to float once, at the end.
  EXPECT_TRUE(SameBits(p.twoSigma2, static_cast<float>(2.0 * sigma * sigma)));
}

TEST(FilterWeightTest, CircularDiscKeepsOnlyOffsetsInsideS) {
  // Kept offsets in the first quadrant for S = 1, 1.5 and 2.
  struct Case {
    float S;
    int dx, dy;
    bool kept;
  } cases[] = {
      {1.0f, 0, 0, true},  {1.0f, 1, 0, false}, {1.0f, 1, 1, false},
      {1.5f, 1, 0, true},  {1.5f, 1, 1, true},  {1.5f, 2, 0, false},
      {2.0f, 1, 1, true},  {2.0f, 2, 0, false},  // d^2 = 4 is not below 4
      {2.0f, 0, 2, false}, {2.5f, 2, 0, true},  {2.5f, 2, 1, true}, {2.5f, 2, 2, false},
  };
  for (const Case& c : cases) {
    // The comparison is strict and on squares: for S 2.5 the limit is 6.25, so (2,1) with 5 is
    // kept and (2,2) with 8 is not.
    const float w = FilterWeightAt(Params(1, c.S), c.dx, c.dy);
    EXPECT_EQ(vantrel::FilterKept(w), c.kept) << c.S << " (" << c.dx << "," << c.dy << ")";
    if (c.kept) {
      EXPECT_EQ(w, 1.0f);
    }
  }
  // S 1.5 gives R 2, yet offsets of 3 still weigh 1: in mode 0 the weight does not limit the
  // window, so the loop over offsets must.
  for (int d = -3; d <= 3; ++d) EXPECT_EQ(FilterWeightAt(Params(0, 1.5f), d, -d), 1.0f);
}

// The weight is 1 - d / (2S), here 1 - d / 4, so it reaches 0 at distance R.
TEST(FilterWeightTest, ConicalWeightsAtHalfWidthTwo) {
  const FilterParams p = Params(2, 2.0f);
  EXPECT_EQ(p.R, 4);
  EXPECT_EQ(FilterWeightAt(p, 0, 0), 1.0f);
  EXPECT_EQ(FilterWeightAt(p, 1, 0), 0.75f);
  EXPECT_EQ(FilterWeightAt(p, 0, -1), 0.75f);
  EXPECT_NEAR(FilterWeightAt(p, 1, 1), 1.0 - std::sqrt(2.0) / 4.0, 1e-7);
  // The root is taken in float and only then widened to double for the division and subtraction.
  EXPECT_TRUE(SameBits(FilterWeightAt(p, -1, 1), static_cast<float>(1.0 - double{std::sqrt(2.0f)} / 4.0)));
  EXPECT_EQ(FilterWeightAt(p, 2, 0), 0.5f);
  EXPECT_EQ(FilterWeightAt(p, 3, 0), 0.25f);
  EXPECT_NEAR(FilterWeightAt(p, 3, 2), 1.0 - std::sqrt(13.0) / 4.0, 1e-7);
  // Distance exactly 4 has weight 0 and is skipped, and so is everything beyond.
  EXPECT_FALSE(vantrel::FilterKept(FilterWeightAt(p, 4, 0)));
  EXPECT_FALSE(vantrel::FilterKept(FilterWeightAt(p, 0, 4)));
  EXPECT_FALSE(vantrel::FilterKept(FilterWeightAt(p, 3, 3)));
  EXPECT_FALSE(vantrel::FilterKept(FilterWeightAt(p, 4, 1)));
}

TEST(FilterWeightTest, GaussianIsHalfAtSAndOneAtTheCentre) {
  for (float S : {0.5f, 1.0f, 2.0f, 3.0f}) {
    const FilterParams p = Params(3, S);
    EXPECT_EQ(FilterWeightAt(p, 0, 0), 1.0f);
    // Offsets are whole pixels, so the half weight at distance S can only be checked for a whole
    // S; 0.5 is left out.
    if (S == std::floor(S)) {
      EXPECT_NEAR(FilterWeightAt(p, static_cast<int>(S), 0), 0.5, 1e-4) << S;
    }
    // The squared distance 1 is divided in float before pow runs in double, with this shortened
    // base rather than exp.
    const float exponent = -1.0f / p.twoSigma2;
    EXPECT_TRUE(SameBits(FilterWeightAt(p, 0, 1), static_cast<float>(std::pow(2.7182818284, double{exponent}))));
  }
  // A width so small that 2 sigma^2 underflows to 0: the centre still
  // weighs 1 (not NaN) and every other pixel 0, which leaves a copy.
  const FilterParams tiny = Params(3, 1e-30f);
  EXPECT_EQ(tiny.twoSigma2, 0.0f);
  EXPECT_EQ(FilterWeightAt(tiny, 0, 0), 1.0f);
  EXPECT_EQ(FilterWeightAt(tiny, 1, 0), 0.0f);
  // A cone weight of 0 is skipped but a Gaussian weight of 0 is kept, so FilterKept cannot simply
  // test for w > 0.
  EXPECT_TRUE(vantrel::FilterKept(FilterWeightAt(tiny, 1, 1)));  // read, with weight 0
  // An infinite width weighs everything 1.
  const FilterParams wide = Params(3, std::numeric_limits<float>::infinity(), 10);
  // The exponent is -200 / infinity, which is -0, and any base to that power is 1.
  EXPECT_EQ(FilterWeightAt(wide, 10, 10), 1.0f);
  EXPECT_EQ(FilterWeightAt(Params(2, 1e30f, 10), 10, 10), 1.0f);
}

TEST(FilterTableTest, TableHoldsTheWeightOfEveryOffset) {
  struct Case {
    int32_t mode;
    float S;
  } cases[] = {{0, 1.0f}, {0, 2.5f}, {1, 1.5f}, {1, 3.2f}, {2, 0.3f}, {2, 2.0f}, {2, 3.7f}, {3, 0.5f}, {3, 2.0f},
               {3, 1e-30f}};
  for (const Case& c : cases) {
    const FilterParams p = Params(c.mode, c.S);
    std::vector<float> table;
    // Fatal, because the loop below indexes the table and would read out of bounds if it had not
    // been filled.
    ASSERT_TRUE(vantrel::BuildFilterTable(p, &table));
    const int64_t side = 2 * int64_t{p.R} + 1;
    ASSERT_EQ(static_cast<int64_t>(table.size()), side * side);
    int bad = 0;
    // Rows run by dy, then dx, both shifted by R. With R 1 the side is 3, so the centre is entry 4
    // and (1,-1) is entry 2.
    for (int64_t dy = -p.R; dy <= p.R; ++dy)
      for (int64_t dx = -p.R; dx <= p.R; ++dx)
        bad += !SameBits(table[static_cast<size_t>((dy + p.R) * side + dx + p.R)], FilterWeightAt(p, dx, dy));
    EXPECT_EQ(bad, 0) << "mode " << c.mode << " S " << c.S;
  }
}

TEST(FilterTableTest, TooWideAWindowIsNotTabulated) {
  const FilterParams p = Params(0, 600.0f, 5000);  // (2 * 600 + 1)^2 entries
  // Starts with three stale entries, so the empty check proves that a refusal clears the table.
  std::vector<float> table(3, 1.0f);
  EXPECT_FALSE(vantrel::BuildFilterTable(p, &table));
  EXPECT_TRUE(table.empty());
  const FilterParams edge = Params(0, 511.0f, 5000);  // 1023^2, just under the limit
  EXPECT_TRUE(vantrel::BuildFilterTable(edge, &table));
}

TEST(FilterChannelsTest, CutTowardZeroAndLimitTo255) {
  vantrel::FilterSums s;
  s.r = 1019.0f;  // 254.75
  s.g = 1023.9f;  // 255.97
  s.b = 3.9f;
  s.w = 4.0f;
  uint8_t rgb[3];
  vantrel::FilterChannels(s, rgb);
  EXPECT_EQ(rgb[0], 254);
  EXPECT_EQ(rgb[1], 255);
  EXPECT_EQ(rgb[2], 0);
  // 1100 / 4 is 275, which must be limited before the cast to a byte, or it would wrap to 19.
  s.r = 1100.0f;
  vantrel::FilterChannels(s, rgb);
  EXPECT_EQ(rgb[0], 255);
}

// ---- HSI ----

void ExpectHsi(uint8_t r, uint8_t g, uint8_t b, int hue, int sat, int in) {
  const vantrel::HsiValue v = vantrel::HsiOfRGB(r, g, b);
  // The int casts make gtest print numbers; a uint8_t would be streamed as a character.
  EXPECT_EQ(v.hue, hue) << int(r) << "," << int(g) << "," << int(b);
  EXPECT_EQ(v.saturation, sat) << int(r) << "," << int(g) << "," << int(b);
  EXPECT_EQ(v.intensity, in) << int(r) << "," << int(g) << "," << int(b);
}

TEST(HsiPixelTest, PrimaryColoursGreyAndCyan) {
  // Grey has no hue angle, so hue and saturation are both fixed at 0.
  for (int v : {0, 1, 77, 128, 254, 255}) ExpectHsi(v, v, v, 0, 0, v);
  ExpectHsi(255, 0, 0, 0, 255, 85);
  ExpectHsi(0, 255, 0, 85, 254, 85);  // beta in float is just below 220.8365
  ExpectHsi(0, 0, 255, 170, 254, 85);
  // 180 degrees is 127.5 on the 255-step scale, cut to 127.
  ExpectHsi(0, 255, 255, 127, 255, 170);
  ExpectHsi(255, 255, 0, 42, 254, 170);   // 60 degrees: 42.5 cut to 42
  ExpectHsi(255, 0, 255, 213, 254, 170);  // -60 degrees: -42 plus 255
  ExpectHsi(10, 20, 30, 149, 17, 20);     // -150 degrees: -106.25 cut to -106, plus 255
}

TEST(HsiPixelTest, EveryColourGivesBytesAndNoHueOf255) {
  int64_t badHue = 0, badSat = 0, badIn = 0, hue255 = 0;
  int maxHue = 0, maxSat = 0;
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        const vantrel::HsiValue v = vantrel::HsiOfRGB(static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                                                      static_cast<uint8_t>(b));
        // A slightly negative hue that is cut to 0 must stay 0; adding 255 after the cut would
        // give 255.
        hue255 += v.hue == 255;
        badHue += v.hue < 0 || v.hue > 255;
        badSat += v.saturation < 0 || v.saturation > 255;
        badIn += v.intensity != (r + g + b) / 3;
        maxHue = std::max(maxHue, v.hue);
        maxSat = std::max(maxSat, v.saturation);
      }
    }
  }
  // Failures are counted and checked once here, since an EXPECT per colour would run over 16
  // million times.
  EXPECT_EQ(hue255, 0);
  EXPECT_EQ(badHue, 0);
  EXPECT_EQ(badSat, 0);
  EXPECT_EQ(badIn, 0);
  // Exact maxima also catch a scale that shrinks, which the range checks would let through.
  EXPECT_EQ(maxHue, 254);
  EXPECT_EQ(maxSat, 255);
}

}  // namespace
