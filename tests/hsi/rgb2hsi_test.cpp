// RGB2HSI through the reference host.
#include <gtest/gtest.h>

#include <functional>

#include "algorithms/hsi/hsi_pixel.h"
#include "tests/support/filters_fixture.h"

namespace {

using ftest::Access;
using ftest::At;
using ftest::Err;
using ftest::Warn;

// The routine's name as Err, Warn and AbortLine take it to build the expected reports and log
// lines, which the tests compare whole.
constexpr const char* kR = "RGB2HSI";

using ftest::HsiOf;

class RGB2HSITest : public ftest::MapJobTest {};

TEST_F(RGB2HSITest, KnownColours) {
  // grey 0, grey 128, grey 255, red, green, blue, cyan, (10, 20, 30)
  const std::vector<uint8_t> px = {0, 0, 0, 128, 128, 128, 255, 255, 255, 255, 0, 0,
                                   0, 255, 0, 0, 0, 255, 0, 255, 255, 10, 20, 30};
  QHANDLE in = MapOf(4, 2, px);
  QHANDLE out = host.CreateVar(QT_MAP);
  // Counted once both maps exist, so the figure given to ExpectClean includes them and nothing the
  // routine creates.
  const size_t live = host.LiveVariables();
  ASSERT_TRUE(RGB2HSI(in, out));
  EXPECT_TRUE(Reports().empty());
  // Intensity is the mean of the three channels: 255 / 3 = 85 for a pure primary, 510 / 3 = 170
  // for cyan, 60 / 3 = 20 for the last pixel. Greys have hue and saturation 0. Green and blue
  // expect saturation 254 where red has 255, so these values are exact and not to be evened out.
  const std::vector<uint8_t> want = {0, 0, 0,    0, 0, 128, 0, 0, 255,   0,   255, 85,
                                     85, 254, 85, 170, 254, 85, 127, 255, 170, 149, 17, 20};
  EXPECT_EQ(host.ReadMap(out), want);
  const qhost::MapInfo info = Info(out);
  EXPECT_EQ(info.mapType, QM_RGB);
  EXPECT_EQ(info.width, 4);
  EXPECT_EQ(info.height, 2);
  EXPECT_TRUE(HasFlag(info, 1));
  EXPECT_TRUE(HasFlag(info, 5));
  ExpectClean(live, {in, out});
}

TEST_F(RGB2HSITest, DirectRefusedAndMosaicGiveTheSameOutput) {
  // The sizes put the tile edges in different places: a map smaller than its tile, tiles cut on
  // both sides (9 = 4 + 4 + 1, 7 = 4 + 3), one tile as wide as the map but cut in height, and a
  // cut in width only (5 = 3 + 2, 12 = 4 * 3).
  struct Size {
    int32_t w, h, tile;
  } sizes[] = {{1, 1, 2}, {9, 7, 4}, {16, 3, 16}, {5, 12, 3}};
  uint32_t seed = 30;
  for (const Size& sz : sizes) {
    SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " tile " << sz.tile);
    const std::vector<uint8_t> px = ftest::Pattern(sz.w, sz.h, ++seed);
    const std::vector<uint8_t> want = HsiOf(px);
    for (Access a : {Access::kDirect, Access::kRefused, Access::kMosaic}) {
      SCOPED_TRACE(ftest::AccessName(a));
      QHANDLE in = 0, out = 0;
      MakePair(a, sz.w, sz.h, px, sz.tile, &in, &out);
      const size_t live = host.LiveVariables();
      host.ClearMessages();
      host.EnableCallLog(true);
      host.ClearCallLog();
      EXPECT_TRUE(RGB2HSI(in, out));
      std::vector<std::string> warnings;
      if (a == Access::kRefused) warnings = ftest::RefusedDirectReports(kR);
      EXPECT_EQ(Reports(), warnings);
      EXPECT_EQ(host.ReadMap(out), want);
      EXPECT_EQ(host.ReadMap(in), px);
      const size_t n = static_cast<size_t>(sz.w * sz.h);
      // Direct access goes past the per-pixel host calls altogether; otherwise each pixel costs
      // one read and one write, 63 of each for 9x7. Progress advances once per pixel in all three
      // modes.
      EXPECT_EQ(Calls("map.GetPixel").size(), a == Access::kDirect ? 0 : n);
      EXPECT_EQ(Calls("map.SetPixel").size(), a == Access::kDirect ? 0 : n);
      EXPECT_EQ(Calls("progbox.SetProgress").size(), n);
      EXPECT_EQ(Calls("progbox.SetTitle").at(0).args.back(), "RGB2HSI");
      const qhost::MapInfo info = Info(out);
      EXPECT_EQ(info.mosaic, a == Access::kMosaic);
      if (a == Access::kMosaic) {
        EXPECT_EQ(info.tileSize, sz.tile);
        // Comparing the sequence of coordinates also catches a pixel written twice or out of tile
        // order, which the finished map would not show. Argument 0 is the map handle, so the
        // coordinates start at 1.
        std::vector<std::pair<int32_t, int32_t>> writes;
        for (const auto& c : Calls("map.SetPixel")) writes.emplace_back(std::stoi(c.args[1]), std::stoi(c.args[2]));
        EXPECT_EQ(writes, ftest::BlockOrder(sz.w, sz.h, sz.tile));
      }
      ExpectClean(live, {in, out});
      host.EnableCallLog(false);
    }
  }
}

TEST_F(RGB2HSITest, OutputReusedOrReallocated) {
  const std::vector<uint8_t> px = ftest::Pattern(6, 4, 41);
  QHANDLE in = MapOf(6, 4, px, 4);
  QHANDLE same = NewMap(6, 4);  // a single block for a tiled input: still reused
  EXPECT_TRUE(RGB2HSI(in, same));
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(Info(same).mosaic);
  EXPECT_EQ(host.ReadMap(same), HsiOf(px));
  // A 3x3 map cannot hold the 6x4 result: the call still succeeds, with a warning, and the same
  // handle then refers to the new map.
  QHANDLE wrong = NewMap(3, 3);
  EXPECT_TRUE(RGB2HSI(in, wrong));
  EXPECT_EQ(Reports(), std::vector<std::string>{Warn(kR, "output was incorrect size or type; re-allocating output")});
  const qhost::MapInfo info = Info(wrong);
  EXPECT_EQ(info.width, 6);
  EXPECT_EQ(info.height, 4);
  EXPECT_TRUE(info.mosaic);  // allocated after the tiled input
  EXPECT_EQ(info.tileSize, 4);
  EXPECT_EQ(host.ReadMap(wrong), HsiOf(px));
}

TEST_F(RGB2HSITest, SameMapAndBusyMaps) {
  const std::vector<uint8_t> px = ftest::Pattern(3, 3, 42);
  QHANDLE m = MapOf(3, 3, px);
  const size_t live = host.LiveVariables();
  EXPECT_FALSE(RGB2HSI(m, m));
  // The refusal names the output although the handle is the input as well, and the pixels must be
  // left as they were.
  EXPECT_EQ(Reports(), std::vector<std::string>{Err(kR, "output is busy")});
  EXPECT_EQ(host.ReadMap(m), px);
  ExpectClean(live, {m});

  QHANDLE out = NewMap(3, 3);
  // Without this the error from the first half would still be among the reports compared below.
  host.ClearMessages();
  ASSERT_TRUE(host.SetBusy(m, true));
  EXPECT_FALSE(RGB2HSI(m, out));
  EXPECT_EQ(Reports(), std::vector<std::string>{Err(kR, "input is busy")});
  // The busy mark set by the caller must outlast the refused call, and the output must not be left
  // marked. Being refused at the start also logs nothing, unlike the aborts in the tests below.
  EXPECT_TRUE(Info(m).busy);
  EXPECT_FALSE(Info(out).busy);
  EXPECT_TRUE(Logs().empty());
}

TEST_F(RGB2HSITest, FailedReadIsStillConvertedAndWritten) {
  const int32_t W = 3, H = 2;
  const std::vector<uint8_t> px = {255, 0, 0, 0, 0, 255, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  // Tiles of 2 make the input go through GetPixel, where the fault is set; a directly read map
  // would never meet it.
  QHANDLE in = MapOf(W, H, px, 2);
  QHANDLE out = NewMap(W, H);
  const std::vector<uint8_t> before = host.ReadMap(out);
  const size_t live = host.LiveVariables();
  // The second read fails: the value of the first, red, is converted again.
  host.FailFunction("map.GetPixel", 2);
  EXPECT_FALSE(RGB2HSI(in, out));
  host.ClearFaults();
  EXPECT_EQ(Reports(), std::vector<std::string>{Err(kR, "call to CqMap::GetPixel failed for input")});
  EXPECT_EQ(Logs(), std::vector<std::string>{ftest::AbortLine(kR)});
  // The walk ends after the second pixel, so the other four keep what the reused output held
  // before. Had the second read worked, that pixel would be blue's 170, 254, 85 instead of red's
  // values.
  std::vector<uint8_t> want = before;
  const uint8_t red[3] = {0, 255, 85};
  for (int c = 0; c < 3; ++c) want[c] = want[3 + c] = red[c];
  EXPECT_EQ(host.ReadMap(out), want);
  ExpectClean(live, {in, out});
}

TEST_F(RGB2HSITest, FailedWriteStopsAfterThePixel) {
  QHANDLE in = MapOf(4, 4, ftest::Pattern(4, 4, 44));
  // The tiled output is what brings SetPixel into play, as the input here is a single block.
  QHANDLE out = NewMap(4, 4, QM_RGB, 2);
  const size_t live = host.LiveVariables();
  host.EnableCallLog(true);
  host.FailFunction("map.SetPixel");
  EXPECT_FALSE(RGB2HSI(in, out));
  host.ClearFaults();
  EXPECT_EQ(Reports(), std::vector<std::string>{Err(kR, "call to CqMap::SetPixel failed for output")});
  EXPECT_EQ(Logs(), std::vector<std::string>{ftest::AbortLine(kR)});
  // The pixel whose write failed still counts as one progress step; the walk stops only after it.
  EXPECT_EQ(Calls("progbox.SetProgress").size(), 1u);
  ExpectClean(live, {in, out});
}

}  // namespace
