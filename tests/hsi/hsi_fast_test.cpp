// The vector HSI conversion against the plain one: every colour class the
// hue and saturation can tell apart, every intensity, both pixel sizes and
// runs of every length, on each dispatch level.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "algorithms/hsi/hsi_fast.h"
#include "algorithms/hsi/hsi_pixel.h"
#include "tests/support/fast_levels.h"
#include "tests/support/filters_fixture.h"

namespace {

using vantrel::SimdLevel;

// Hue and saturation depend on the colour only through 2R - G - B and G - B,
// intensity only through R + G + B: one colour of each (a, d) pair and of
// each sum covers every value the conversion can give.
std::vector<uint8_t> DistinctColours() {
  std::vector<uint8_t> seenPair(1021 * 511, 0), seenSum(766, 0);
  std::vector<uint8_t> rgb;
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        uint8_t& pair = seenPair[static_cast<size_t>(2 * r - g - b + 510) * 511 + (g - b + 255)];
        uint8_t& sum = seenSum[static_cast<size_t>(r + g + b)];
        if (pair && sum) continue;
        pair = sum = 1;
        rgb.insert(rgb.end(), {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)});
      }
    }
  }
  return rgb;
}

// The plain conversion of n pixels of pixelSize bytes into outPixel bytes each.
std::vector<uint8_t> Plain(const std::vector<uint8_t>& in, int32_t inPixel, int32_t outPixel) {
  const size_t n = in.size() / static_cast<size_t>(inPixel);
  std::vector<uint8_t> out(n * static_cast<size_t>(outPixel), 0);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &in[i * inPixel];
    const vantrel::HsiValue v = vantrel::HsiOfRGB(p[0], p[1], p[2]);
    out[i * outPixel] = static_cast<uint8_t>(v.hue);
    out[i * outPixel + 1] = static_cast<uint8_t>(v.saturation);
    out[i * outPixel + 2] = static_cast<uint8_t>(v.intensity);
  }
  return out;
}

std::vector<uint8_t> Widen(const std::vector<uint8_t>& rgb, int32_t pixel) {
  if (pixel == 3) return rgb;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 0xA5});
  return out;
}

TEST(HsiFastTest, EveryHueSaturationAndIntensityMatchesThePlainForm) {
  const std::vector<uint8_t> colours = DistinctColours();
  ASSERT_GT(colours.size() / 3, 190000u);  // 196096 pairs are reachable
  for (SimdLevel level : ftest::FastLevels()) {
    vantrel::HsiPairTable pairs;
    ASSERT_TRUE(pairs.Build(level));
    const vantrel::HsiPairTable& cpairs = pairs;
    for (int32_t inPixel : {3, 4}) {
      for (int32_t outPixel : {3, 4}) {
        SCOPED_TRACE(std::string(vantrel::SimdLevelName(level)) + " in " + std::to_string(inPixel) + " out " +
                     std::to_string(outPixel));
        ASSERT_TRUE(vantrel::HsiFastAvailable(level, inPixel, outPixel));
        const std::vector<uint8_t> in = Widen(colours, inPixel);
        const std::vector<uint8_t> want = Plain(in, inPixel, outPixel);
        const int32_t n = static_cast<int32_t>(in.size() / inPixel);
        // The arithmetic kernel, then the look-up in the pair table.
        for (const vantrel::HsiPairTable* table : {static_cast<const vantrel::HsiPairTable*>(nullptr), &cpairs}) {
          std::vector<uint8_t> got(want.size(), 0x5A);
          vantrel::HsiRuns(level, inPixel, outPixel, table).Convert(in.data(), got.data(), n);
          size_t mismatches = 0, first = got.size();
          for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] != want[i]) {
              ++mismatches;
              if (first == got.size()) first = i;
            }
          }
          EXPECT_EQ(mismatches, 0u) << (table ? "table" : "arithmetic") << ", first at pixel " << first / outPixel
                                    << ": colour " << int(in[first / outPixel * inPixel]) << ","
                                    << int(in[first / outPixel * inPixel + 1]) << ","
                                    << int(in[first / outPixel * inPixel + 2]);
        }
      }
    }
  }
}

// Runs of every length up to a few groups, at every start: the last pixels
// of a run go through a padded copy, and nothing outside the run is read or
// written (the guard bytes stay as they were; the sanitizer build sees reads).
TEST(HsiFastTest, RunsOfEveryLengthTouchOnlyTheirPixels) {
  std::vector<uint8_t> colours;
  for (int i = 0; i < 40; ++i) {
    colours.insert(colours.end(), {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i * 11),
                                   static_cast<uint8_t>(i * i)});
  }
  for (SimdLevel level : ftest::FastLevels()) {
    vantrel::HsiPairTable pairs;
    ASSERT_TRUE(pairs.Build(level));
    const vantrel::HsiPairTable& cpairs = pairs;
    for (const vantrel::HsiPairTable* table : {static_cast<const vantrel::HsiPairTable*>(nullptr), &cpairs}) {
      for (int32_t pixel : {3, 4}) {
        const std::vector<uint8_t> all = Widen(colours, pixel);
        const std::vector<uint8_t> want = Plain(all, pixel, pixel);
        const vantrel::HsiRuns runs(level, pixel, pixel, table);
        for (int32_t start = 0; start < 9; ++start) {
          for (int32_t n = 0; start + n <= 40; ++n) {
            // Exactly the run's bytes on the heap, so an overrun is seen.
            std::vector<uint8_t> in(all.begin() + start * pixel, all.begin() + (start + n) * pixel);
            std::vector<uint8_t> out(static_cast<size_t>(n) * pixel + 2 * pixel, 0xEE);
            runs.Convert(in.data(), out.data() + pixel, n);
            for (int32_t k = 0; k < pixel; ++k) {
              ASSERT_EQ(out[k], 0xEE);
              ASSERT_EQ(out[out.size() - 1 - k], 0xEE);
            }
            ASSERT_TRUE(std::equal(out.begin() + pixel, out.end() - pixel, want.begin() + start * pixel))
                << vantrel::SimdLevelName(level) << (table ? " table" : "") << " pixel " << pixel << " start "
                << start << " n " << n;
          }
        }
      }
    }
  }
}

// Every entry of the pair table, built at each level (the plain level's
// table comes from the plain functions), holds the plain hue and
// saturation of its pair, and every colour's index is its pair's entry.
TEST(HsiFastTest, PairTableHoldsThePlainValuesOfEveryPair) {
  for (SimdLevel level : ftest::RunnableLevels()) {
    vantrel::HsiPairTable pairs;
    ASSERT_TRUE(pairs.Build(level));
    const uint16_t* e = pairs.Entries();
    size_t bad = 0;
    int32_t entries = 0;
    for (int32_t a = -510; a <= 510; ++a) {
      for (int32_t d = -255; d <= 255; ++d) {
        if ((a - d) % 2 != 0) continue;
        ++entries;
        const int32_t k = ((a + 510) * 511 + d + 255) / 2;
        const int32_t want = vantrel::HsiHueExact(a, d) | (vantrel::HsiSaturationExact(a, d) & 0xFF) << 8;
        if (e[k] != want && bad++ == 0) ADD_FAILURE() << "a " << a << " d " << d << ": " << e[k] << " not " << want;
      }
    }
    EXPECT_EQ(bad, 0u) << vantrel::SimdLevelName(level);
    EXPECT_EQ(entries, vantrel::HsiPairTable::kEntries);
    EXPECT_EQ(e[vantrel::HsiPairTable::kEntries], 0);
  }
  for (int32_t r = 0; r < 256; r += 5) {
    for (int32_t g = 0; g < 256; ++g) {
      for (int32_t b = 0; b < 256; ++b) {
        ASSERT_EQ(vantrel::HsiPairTable::Index(r, g, b), ((2 * r - g - b + 510) * 511 + g - b + 255) / 2);
      }
    }
  }
}

TEST(HsiFastTest, ExactHueIsThePlainHue) {
  for (int r : {0, 1, 128, 255}) {
    for (int g = 0; g < 256; g += 3) {
      for (int b = 0; b < 256; b += 5) {
        const vantrel::HsiValue v =
            vantrel::HsiOfRGB(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b));
        ASSERT_EQ(vantrel::HsiHueExact(2 * r - g - b, g - b), v.hue) << r << "," << g << "," << b;
      }
    }
  }
}

TEST(HsiFastTest, PlainLevelAndOddSizesUseThePlainConversion) {
  EXPECT_FALSE(vantrel::HsiFastAvailable(SimdLevel::kScalar, 3, 3));
  for (SimdLevel level : ftest::FastLevels()) {
    EXPECT_FALSE(vantrel::HsiFastAvailable(level, 2, 3));
    EXPECT_FALSE(vantrel::HsiFastAvailable(level, 3, 5));
  }
  const uint8_t in[6] = {0, 255, 0, 10, 20, 30};
  uint8_t out[6] = {};
  vantrel::HsiConvertRun(SimdLevel::kScalar, in, 3, out, 3, 2);
  const uint8_t want[6] = {85, 254, 85, 149, 17, 20};
  EXPECT_TRUE(std::equal(out, out + 6, want));
}

// The table of hues met, for the pixel-by-pixel paths: every colour class,
// each looked up twice (worked out, then remembered).
TEST(HsiFastTest, MemoGivesThePlainValuesFirstAndSecondTime) {
  const std::vector<uint8_t> colours = DistinctColours();
  vantrel::HsiHueMemo memo;
  ASSERT_TRUE(memo.Init());
  for (int pass = 0; pass < 2; ++pass) {
    size_t bad = 0;
    for (size_t i = 0; i < colours.size(); i += 3) {
      const vantrel::HsiValue want = vantrel::HsiOfRGB(colours[i], colours[i + 1], colours[i + 2]);
      const vantrel::HsiValue got = vantrel::HsiOfRGBMemo(memo, colours[i], colours[i + 1], colours[i + 2]);
      bad += got.hue != want.hue || got.saturation != want.saturation || got.intensity != want.intensity;
    }
    EXPECT_EQ(bad, 0u) << "pass " << pass;
  }
}

class HsiFastRoutineTest : public ftest::MapJobTest {};

// Maps large enough for the hue memo and for the pair table, through the
// host: the same pixels, host calls and messages on every level as with the
// plain form, the walk stopped by a failing read part way and whole.
TEST_F(HsiFastRoutineTest, HostPathsOnALargerMapMatchThePlainForm) {
  struct Size {
    int32_t w, h;
  };
  for (const Size size : {Size{160, 128}, Size{320, 256}}) {
    const int32_t W = size.w, H = size.h;
    ASSERT_GE(int64_t{W} * H, vantrel::HsiHueMemo::kMinPixels);
    const bool pairTable = int64_t{W} * H >= vantrel::HsiPairTable::kMinHostPixels;
    ASSERT_EQ(pairTable, W == 320);
    const std::vector<uint8_t> px = ftest::Pattern(W, H, 9);
    for (ftest::Access access : {ftest::Access::kRefused, ftest::Access::kMosaic}) {
      std::vector<uint8_t> plainOut;
      std::vector<std::string> plainCalls, plainReports;
      for (SimdLevel level : ftest::RunnableLevels()) {
        ftest::ForcedLevel forced(level);
        QHANDLE in = 0, out = 0;
        MakePair(access, W, H, px, 16, &in, &out);
        host.ClearMessages();
        host.ClearCallLog();
        host.EnableCallLog(true);
        host.FailFunction("map.GetPixel", 5000);  // from one pixel on, reads fail and the walk stops
        EXPECT_FALSE(RGB2HSI(in, out));
        host.EnableCallLog(false);
        host.ClearFaults();
        std::vector<std::string> calls;
        for (const qhost::HostCall& c : host.CallLog()) {
          std::string line = c.name;
          for (size_t i = 1; i < c.args.size(); ++i) line += "," + c.args[i];  // the handle apart
          calls.push_back(line);
        }
        const std::vector<uint8_t> result = host.ReadMap(out);
        if (level == SimdLevel::kScalar) {
          plainOut = result;
          plainCalls = calls;
          plainReports = Reports();
        } else {
          EXPECT_EQ(result, plainOut) << vantrel::SimdLevelName(level) << " " << ftest::AccessName(access);
          EXPECT_EQ(calls, plainCalls) << vantrel::SimdLevelName(level) << " " << ftest::AccessName(access);
          EXPECT_EQ(Reports(), plainReports);
        }
        // The whole map.
        host.ClearMessages();
        EXPECT_TRUE(RGB2HSI(in, out));
        EXPECT_EQ(host.ReadMap(out), ftest::HsiOf(px)) << vantrel::SimdLevelName(level);
        host.DeleteVar(in);
        host.DeleteVar(out);
      }
    }
  }
}

}  // namespace

// A map in one block large enough for the pair table, read in place and
// written in place or through the host, whole and cancelled part way: the
// pixels, messages and call counts of the plain form on every level.
TEST_F(HsiFastRoutineTest, LargeBlockMapsThroughThePairTableMatchThePlainForm) {
  const int32_t W = 640, H = 420;
  ASSERT_GE(int64_t{W} * H, vantrel::HsiPairTable::kMinPixels);
  const std::vector<uint8_t> px = ftest::Pattern(W, H, 17);
  const std::vector<uint8_t> whole = ftest::HsiOf(px);
  for (bool outDirect : {true, false}) {
    for (uint64_t cancelAt : {uint64_t{0}, uint64_t{200001}}) {
      std::vector<uint8_t> plainOut;
      std::vector<std::string> plainReports;
      uint64_t plainCalls = 0, plainSets = 0;
      for (SimdLevel level : ftest::RunnableLevels()) {
        SCOPED_TRACE(testing::Message() << vantrel::SimdLevelName(level) << (outDirect ? " direct" : " host")
                                        << " out, cancel at " << cancelAt);
        ftest::ForcedLevel forced(level);
        const QHANDLE in = MapOf(W, H, px);
        const QHANDLE out = host.CreateVar(QT_MAP);
        ASSERT_TRUE(host.InitMap(out, W, H, QM_RGB));
        if (!outDirect) host.RefuseDirect(out, true);
        host.ClearMessages();
        host.ResetCallCount();
        const uint64_t setsBefore = host.FunctionCalls("map.SetPixel");
        if (cancelAt != 0) host.CancelProgressAt(cancelAt);
        EXPECT_EQ(RGB2HSI(in, out), cancelAt == 0);
        host.CancelProgressAt(0);
        const uint64_t calls = host.CallCount();
        const uint64_t sets = host.FunctionCalls("map.SetPixel") - setsBefore;
        const std::vector<uint8_t> result = host.ReadMap(out);
        if (cancelAt == 0) {
          EXPECT_EQ(result, whole);
        }
        if (level == SimdLevel::kScalar) {
          plainOut = result;
          plainReports = Reports();
          plainCalls = calls;
          plainSets = sets;
        } else {
          EXPECT_EQ(result, plainOut);
          EXPECT_EQ(Reports(), plainReports);
          EXPECT_EQ(calls, plainCalls);
          EXPECT_EQ(sets, plainSets);
        }
        host.DeleteVar(in);
        host.DeleteVar(out);
      }
    }
  }
}
