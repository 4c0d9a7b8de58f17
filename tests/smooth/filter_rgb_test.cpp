// FilterRGB through the reference host: results, the frame's host calls and
// messages, and the three ways of reaching pixels.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "tests/support/filters_fixture.h"

namespace {

using ftest::Access;
using ftest::At;
using ftest::Err;
using ftest::Warn;

// Passed to Err, Warn, AbortLine and RefusedDirectReports, so the expected texts of every test
// below are built from this one name.
constexpr const char* kR = "FilterRGB";

// Run makes the map pair, calls the filter once and checks what must hold after any successful
// call: reports, logs, leftover variables, the output's shape and flags, and an unchanged input.
// It hands back only the output pixels, so a test built on it has just the picture left to
// compare. Tests that expect a refusal or a failure call FilterRGB themselves.
class FilterRGBTest : public ftest::MapJobTest {
 protected:
  // Runs the filter on px in the given way; returns the output pixels.
  std::vector<uint8_t> Run(Access a, int32_t w, int32_t h, const std::vector<uint8_t>& px, int32_t mode, float S,
                           int32_t tileSize = 4) {
    QHANDLE in = 0, out = 0;
    MakePair(a, w, h, px, tileSize, &in, &out);
    // Counted once both maps exist and before the filter runs, so the pair belongs to the baseline
    // that ExpectClean is given.
    const size_t live = host.LiveVariables();
    // Anything reported while the maps were being made must not mix with the filter's own
    // messages, which are compared as a whole list below.
    host.ClearMessages();
    EXPECT_TRUE(FilterRGB(in, out, mode, S)) << ftest::AccessName(a);
    std::vector<std::string> want;
    // Only a refused direct interface is worth a report; for direct and mosaic maps the list stays
    // empty, so an unexpected warning there fails the run.
    if (a == Access::kRefused) want = ftest::RefusedDirectReports(kR);
    EXPECT_EQ(Reports(), want);
    EXPECT_TRUE(Logs().empty());
    ExpectClean(live, {in, out});
    const qhost::MapInfo info = Info(out);
    EXPECT_EQ(info.mapType, QM_RGB);
    EXPECT_EQ(info.width, w);
    EXPECT_EQ(info.height, h);
    EXPECT_EQ(info.mosaic, a == Access::kMosaic);
    if (a == Access::kMosaic) {
      EXPECT_EQ(info.tileSize, tileSize);
    }
    // The two flags that the frame sets on the output after the last pixel; FrameCallsInOrder pins
    // down the calls.
    EXPECT_TRUE(HasFlag(info, 1));
    EXPECT_TRUE(HasFlag(info, 5));
    EXPECT_EQ(host.ReadMap(in), px);  // the input is only read
    return host.ReadMap(out);
  }
  std::vector<uint8_t> RunDirect(int32_t w, int32_t h, const std::vector<uint8_t>& px, int32_t mode, float S) {
    return Run(Access::kDirect, w, h, px, mode, S);
  }
};

// Mean of the in-range pixels of a square around (x, y), cut toward zero.
std::vector<int> BoxMean(const std::vector<uint8_t>& px, int32_t W, int32_t H, int32_t x, int32_t y, int32_t R) {
  // Sums are kept as int, since a few bytes added together already pass 255.
  std::vector<int> m(3, 0);
  int n = 0;
  // The bounds are clamped, so n counts only pixels inside the map: with R = 1 a corner gives n =
  // 4 and an edge n = 6. For (x, y) inside the map the centre itself is counted, so n cannot be 0
  // at the division.
  for (int32_t ky = std::max(0, y - R); ky <= std::min(H - 1, y + R); ++ky)
    for (int32_t kx = std::max(0, x - R); kx <= std::min(W - 1, x + R); ++kx, ++n)
      for (int c = 0; c < 3; ++c) m[c] += At(px, W, kx, ky)[c];
  for (int c = 0; c < 3; ++c) m[c] /= n;
  return m;
}

// Widened to int so that the result compares directly with BoxMean's, and a failure prints numbers
// instead of characters.
std::vector<int> PixelOf(const std::vector<uint8_t>& px, int32_t W, int32_t x, int32_t y) {
  const uint8_t* p = At(px, W, x, y);
  return {p[0], p[1], p[2]};
}

TEST_F(FilterRGBTest, BoxAveragesTheSquareAndCutsItAtTheEdges) {
  const int32_t W = 7, H = 6;
  const std::vector<uint8_t> px = ftest::Pattern(W, H, 1);
  // The input's wrap flag is set: the window still stops at the map's edges.
  QHANDLE in = MapOf(W, H, px, 0, /*wrap=*/true);
  QHANDLE out = host.CreateVar(QT_MAP);
  ASSERT_TRUE(FilterRGB(in, out, 0, 1.0f));
  const std::vector<uint8_t> s1 = host.ReadMap(out);
  // One sample each from the inside, two opposite corners and an edge; with W = 7 and H = 6, (6,
  // 5) is the last pixel.
  EXPECT_EQ(PixelOf(s1, W, 3, 2), BoxMean(px, W, H, 3, 2, 1));  // 3 x 3
  EXPECT_EQ(PixelOf(s1, W, 0, 0), BoxMean(px, W, H, 0, 0, 1));  // 2 x 2 corner
  EXPECT_EQ(PixelOf(s1, W, 6, 5), BoxMean(px, W, H, 6, 5, 1));
  EXPECT_EQ(PixelOf(s1, W, 6, 2), BoxMean(px, W, H, 6, 2, 1));  // 2 x 3 edge
  // The corner by hand: no padding, no wrap-around.
  for (int c = 0; c < 3; ++c) {
    // The bytes are promoted to int before adding, so the sum can reach 4 * 255 = 1020 without
    // wrapping. This checks the corner without going through BoxMean.
    const int sum = At(px, W, 0, 0)[c] + At(px, W, 1, 0)[c] + At(px, W, 0, 1)[c] + At(px, W, 1, 1)[c];
    EXPECT_EQ(At(s1, W, 0, 0)[c], sum / 4);
  }
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) ASSERT_EQ(PixelOf(s1, W, x, y), BoxMean(px, W, H, x, y, 1)) << x << "," << y;

  // S = 1.5 rounds the half-width up to 2: the 5 x 5 square.
  const std::vector<uint8_t> s15 = RunDirect(W, H, px, 0, 1.5f);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) ASSERT_EQ(PixelOf(s15, W, x, y), BoxMean(px, W, H, x, y, 2)) << x << "," << y;
}

TEST_F(FilterRGBTest, CircularDiscAtOneCopiesAndUpToTwoIsTheThreeByThreeMean) {
  const int32_t W = 9, H = 7;
  const std::vector<uint8_t> px = ftest::Pattern(W, H, 2);
  // The disc keeps offsets strictly nearer than S. At S = 1 the direct neighbours, at distance 1,
  // fall out and the centre alone remains, so the output is the input.
  EXPECT_EQ(RunDirect(W, H, px, 1, 1.0f), px);
  const std::vector<uint8_t> box = RunDirect(W, H, px, 0, 1.0f);
  // The diagonal neighbours lie at about 1.414, under 1.5, so the whole 3 x 3 square is kept. At S
  // = 2 the pixels two away are still not strictly nearer, and the window is unchanged.
  EXPECT_EQ(RunDirect(W, H, px, 1, 1.5f), box);
  EXPECT_EQ(RunDirect(W, H, px, 1, 2.0f), box);
  EXPECT_NE(RunDirect(W, H, px, 1, 2.01f), box);  // now the straight neighbours two away count
}

TEST_F(FilterRGBTest, ConicalAtTwoWeighsTheImpulseByDistance) {
  // One white pixel in the middle of black: each output pixel within
  // distance 4 is 255 times that offset's weight over the window's weights.
  const int32_t W = 11, H = 11;
  std::vector<uint8_t> px(W * H * 3, 0);
  for (int c = 0; c < 3; ++c) px[(5 * W + 5) * 3 + c] = 255;
  const std::vector<uint8_t> s = RunDirect(W, H, px, 2, 2.0f);
  EXPECT_EQ(s, ftest::OracleFilter(px, W, H, 2, 2.0f).pixels);
  // The window weights of a full 9 x 9 window, by hand from the cone.
  double sum = 0;
  // The cone falls from 1 at the centre to 0 at distance 2 * S = 4. Corners of the square lie
  // further out, for example (3, 3) at about 4.24, and the max keeps their negative values out of
  // the sum.
  for (int dy = -4; dy <= 4; ++dy)
    for (int dx = -4; dx <= 4; ++dx) sum += std::max(0.0, 1.0 - std::sqrt(double(dx * dx + dy * dy)) / 4.0);
  // The weights add up to about 16.75, so the centre is 255 / 16.75 = 15.2, cut to 15. The next
  // two checks give 11.4, cut to 11, and 7.6, cut to 7; rounding to nearest would fail the last
  // one.
  EXPECT_EQ(At(s, W, 5, 5)[0], static_cast<int>(255.0 / sum));
  EXPECT_EQ(At(s, W, 6, 5)[1], static_cast<int>(255.0 * 0.75 / sum));
  // The window of x = 7 reaches column 11, one past the map. The full sum still holds, because
  // each offset in that lost column is at distance 4 or more and weighs 0.
  EXPECT_EQ(At(s, W, 7, 5)[2], static_cast<int>(255.0 * 0.5 / sum));
  EXPECT_EQ(At(s, W, 9, 5)[0], 0);  // distance 4: weight 0
  EXPECT_EQ(At(s, W, 8, 8)[0], 0);  // diagonal beyond 4
}

TEST_F(FilterRGBTest, UniformMapsStayUniformInBoxAndCircularModes) {
  const int32_t W = 300, H = 3;
  std::vector<uint8_t> px(W * H * 3);
  // Three different channel values, so that swapped channels would show as well as a wrong mean.
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = 201;
    px[i + 1] = 13;
    px[i + 2] = 255;
  }
  // These two modes weigh each kept pixel alike, so n equal values must divide back to exactly
  // that value. A sum even slightly too small would be cut to the value below.
  for (int32_t mode : {0, 1}) {
    // At S = 127 a box spans 255 columns and, on this map, at most 3 rows: 765 pixels, and a sum
    // of 195,075 for the channel at 255.
    for (float S : {1.0f, 2.5f, 40.0f, 127.0f}) {
      EXPECT_EQ(RunDirect(W, H, px, mode, S), px) << "mode " << mode << " S " << S;
    }
  }
}

TEST_F(FilterRGBTest, HugeAndTinyWidths) {
  const int32_t W = 6, H = 4;
  const std::vector<uint8_t> px = ftest::Pattern(W, H, 3);
  // Whole-map mean, summed in map order as every window then is the map.
  std::vector<uint8_t> mean(px.size());
  // At most 24 * 255 = 6120 per channel, which a float holds exactly; only the division below can
  // round.
  float sums[3] = {0, 0, 0};
  for (size_t i = 0; i < px.size(); i += 3)
    for (int c = 0; c < 3; ++c) sums[c] += static_cast<float>(px[i + c]);
  for (size_t i = 0; i < px.size(); i += 3)
    for (int c = 0; c < 3; ++c) mean[i + c] = static_cast<uint8_t>(static_cast<int>(sums[c] / float(W * H)));
  const float inf = std::numeric_limits<float>::infinity();
  // With a width this large the weights of the cone and the bell are level over so small a map, so
  // all four modes must agree on the plain mean. Infinity has to be accepted as a width and give
  // the same result.
  for (int32_t mode : {0, 1, 2, 3}) {
    EXPECT_EQ(RunDirect(W, H, px, mode, 1e30f), mean) << "mode " << mode;
    EXPECT_EQ(RunDirect(W, H, px, mode, inf), mean) << "mode " << mode;
  }
  // The cone and the bell shrink to their centre.
  EXPECT_EQ(RunDirect(W, H, px, 2, 1e-30f), px);
  // Tiny widths are tried on modes 2 and 3 only, because box and circular refuse a width of 0.5,
  // as ParameterRefusalsStopBeforeAnyFlag shows.
  EXPECT_EQ(RunDirect(W, H, px, 3, 1e-30f), px);
  EXPECT_EQ(RunDirect(W, H, px, 3, 0.05f), px);
}

TEST_F(FilterRGBTest, WindowTooWideToTabulateGivesTheSameMeans) {
  // A single row keeps the work small, at most 1100 * 1100 = 1,210,000 window pixels per mode.
  // With a box half-width of 600, the pixels from x = 499 to x = 600 see the whole row, while the
  // others have their window cut at one end.
  const int32_t W = 1100, H = 1;
  const std::vector<uint8_t> px = ftest::Pattern(W, H, 4);
  for (auto [mode, S] : {std::pair<int32_t, float>{0, 600.0f}, {2, 300.0f}, {3, 200.0f}}) {
    EXPECT_EQ(RunDirect(W, H, px, mode, S), ftest::OracleFilter(px, W, H, mode, S).pixels) << "mode " << mode;
  }
}

// The three ways to reach pixels, over sizes, tilings, modes and widths: the
// same output, the oracle's, and one host read per kept window pixel when the
// pixels go through the host.
TEST_F(FilterRGBTest, DirectRefusedAndMosaicGiveTheSameOutput) {
  struct Size {
    // The tiles are chosen against the sizes: 7 x 5 in tiles of 3 leaves a last column of blocks 1
    // wide and a last row 2 high, and a tile of 16 is larger than the whole 6 x 11 map.
    int32_t w, h, tile;
  } sizes[] = {{1, 1, 4}, {7, 5, 3}, {13, 9, 4}, {6, 11, 16}};
  struct Weights {
    int32_t mode;
    float S;
  } weights[] = {{0, 1.0f}, {0, 2.7f}, {1, 1.0f}, {1, 2.2f}, {2, 0.3f}, {2, 2.0f}, {3, 0.5f}, {3, 2.0f}};
  uint32_t seed = 10;
  for (const Size& sz : sizes) {
    for (const Weights& k : weights) {
      SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " tile " << sz.tile << " mode " << k.mode << " S "
                                      << k.S);
      // The seed moves on for each pairing of size and weights, but the three access ways share
      // one image and one oracle result, so their outputs are also equal to each other.
      const std::vector<uint8_t> px = ftest::Pattern(sz.w, sz.h, ++seed);
      const ftest::OracleResult want = ftest::OracleFilter(px, sz.w, sz.h, k.mode, k.S);
      for (Access a : {Access::kDirect, Access::kRefused, Access::kMosaic}) {
        // Switched on before Run, so the log covers making the maps and reading them back as well.
        // The zero expected for direct access below therefore holds for the whole of Run.
        host.EnableCallLog(true);
        host.ClearCallLog();
        EXPECT_EQ(Run(a, sz.w, sz.h, px, k.mode, k.S, sz.tile), want.pixels) << ftest::AccessName(a);
        const bool viaHost = a != Access::kDirect;
        // For example, a box of S = 1 on the 7 x 5 map reads 19 * 13 = 247 pixels: the window
        // widths along a row are 2, 3, 3, 3, 3, 3, 2, and the heights down a column 2, 3, 3, 3, 2.
        EXPECT_EQ(static_cast<int64_t>(Calls("map.GetPixel").size()), viaHost ? want.reads : 0);
        EXPECT_EQ(static_cast<int64_t>(Calls("map.SetPixel").size()), viaHost ? sz.w * sz.h : 0);
        // Progress is told once per output pixel whichever way the pixels are reached.
        EXPECT_EQ(static_cast<int64_t>(Calls("progbox.SetProgress").size()), sz.w * sz.h);
        host.EnableCallLog(false);
      }
    }
  }
}

TEST_F(FilterRGBTest, MosaicIsWalkedBlockByBlock) {
  // Neither side is a multiple of the tile: the blocks are 2, 2 and 1 wide and 2 and 1 high, so
  // the walk has to cope with cut blocks on the right and at the bottom.
  const int32_t W = 5, H = 3, T = 2;
  const std::vector<uint8_t> px = ftest::Pattern(W, H, 5);
  QHANDLE in = MapOf(W, H, px, T);
  QHANDLE out = host.CreateVar(QT_MAP);
  host.EnableCallLog(true);
  ASSERT_TRUE(FilterRGB(in, out, 1, 1.0f));  // one read per pixel: the centre
  std::vector<std::pair<int32_t, int32_t>> reads, writes;
  std::vector<std::string> progress;
  for (const auto& c : host.CallLog()) {
    // Argument 0 is the map's handle; x and y follow it.
    if (c.name == "map.GetPixel") reads.emplace_back(std::stoi(c.args[1]), std::stoi(c.args[2]));
    if (c.name == "map.SetPixel") writes.emplace_back(std::stoi(c.args[1]), std::stoi(c.args[2]));
    if (c.name == "progbox.SetProgress") progress.push_back(c.args[1] + "/" + c.args[2]);
  }
  const auto order = ftest::BlockOrder(W, H, T);
  ASSERT_EQ(order.size(), 15u);
  // The first block takes the four entries (0,0), (1,0), (0,1) and (1,1).
  EXPECT_EQ(order[4], std::make_pair(2, 0));  // the second block starts the top row again
  EXPECT_EQ(reads, order);
  EXPECT_EQ(writes, order);
  ASSERT_EQ(progress.size(), 15u);
  // The count is of pixels already finished when the call is made, so it starts at 0 and ends one
  // short of the total.
  EXPECT_EQ(progress.front(), "0/15");
  EXPECT_EQ(progress.back(), "14/15");
  EXPECT_EQ(host.ReadMap(out), px);
}

TEST_F(FilterRGBTest, WindowIsReadRowByRowSkippingOutsideTheCone) {
  // Conical with S = 1.2: R = 3, and the cone keeps the offsets nearer
  // than 2.4, so the window is a rounded diamond, not a square.
  const int32_t W = 7, H = 6, T = 4;
  QHANDLE in = MapOf(W, H, ftest::Pattern(W, H, 16), T);
  QHANDLE out = host.CreateVar(QT_MAP);
  host.EnableCallLog(true);
  ASSERT_TRUE(FilterRGB(in, out, 2, 1.2f));
  std::vector<std::pair<int32_t, int32_t>> reads, want;
  for (const auto& c : Calls("map.GetPixel")) reads.emplace_back(std::stoi(c.args[1]), std::stoi(c.args[2]));
  // The outer loop follows the output pixels in block order, while the window inside it is walked
  // by map rows, whatever the tiling.
  for (const auto& [x, y] : ftest::BlockOrder(W, H, T)) {
    // Of the square of half-width 3, only offsets with a squared distance under 5.76 stay: (2, 1)
    // with 5 is in, (2, 2) with 8 and (3, 0) with 9 are out. An uncut window is thus a 5 x 5
    // square without its corners, 21 reads.
    for (int32_t ky = std::max(0, y - 3); ky <= std::min(H - 1, y + 3); ++ky)
      for (int32_t kx = std::max(0, x - 3); kx <= std::min(W - 1, x + 3); ++kx)
        if (std::sqrt(double((kx - x) * (kx - x) + (ky - y) * (ky - y))) < 2.4) want.emplace_back(kx, ky);
  }
  // The lists are compared in sequence, so a read that is skipped, repeated or out of order fails,
  // not just a wrong total.
  EXPECT_EQ(reads, want);
}

TEST_F(FilterRGBTest, FrameCallsInOrder) {
  const int32_t W = 4, H = 3;
  QHANDLE in = MapOf(W, H, ftest::Pattern(W, H, 6));
  QHANDLE out = host.CreateVar(QT_MAP);
  host.EnableCallLog(true);
  ASSERT_TRUE(FilterRGB(in, out, 3, 1.0f));
  const std::string i = std::to_string(in), o = std::to_string(out);
  // Only these calls are compared; a host call with another name goes unnoticed until it is added
  // here. map.Init2 and map.Free are listed although the expected sequence has neither, so that
  // one of them turning up fails the test.
  static const char* const kShown[] = {
      "map.GetWidth",     "map.GetHeight",    "map.GetMapType",    "map.GetAllocMode", "map.GetWrapFlag",
      "map.GetHorizScale", "map.Init",        "map.Init2",         "map.Free",         "map.SetBusyFlag",
      "map.SetFlag",      "progbox.SetTitle", "progbox.ShowWnd",   "map.GetMosaicFlag"};
  std::vector<std::string> got;
  int progress = 0;
  bool openingDirect = false;  // what the direct interface asks is the binding's business
  for (const auto& c : host.CallLog()) {
    // This has to come before the skipping below: the first progress call marks the end of the
    // opening stretch and turns the comparison back on.
    if (c.name == "progbox.SetProgress") {
      ++progress;
      openingDirect = false;
      continue;
    }
    // The mosaic query itself is still recorded, once for each map; what follows it is dropped up
    // to the first progress call.
    if (c.name == "map.GetMosaicFlag") openingDirect = true;
    else if (openingDirect) continue;
    if (std::find(std::begin(kShown), std::end(kShown), c.name) == std::end(kShown)) continue;
    std::string line = c.name;
    if (c.name.rfind("progbox.", 0) == 0) {
      line += " " + c.args.back();  // not the window's handle
    } else {
      for (const std::string& a : c.args) line += " " + a;
    }
    got.push_back(line);
  }
  // The order matters: the input is examined before the output is allocated, both busy flags go up
  // only after map.Init, and the output's flags 1 and 5 are set while it is still busy.
  const std::vector<std::string> want = {
      "map.GetWidth " + i,
      "map.GetHeight " + i,
      "map.GetMapType " + i,
      "map.GetAllocMode " + i,
      "map.GetMapType " + o,
      "map.GetMapType " + o,
      "map.GetWrapFlag " + o,
      "map.GetHorizScale " + o,
      "map.Init " + o + " 4 3 3 1 0",
      "map.SetBusyFlag " + i + " 1",
      "map.SetBusyFlag " + o + " 1",
      "progbox.SetTitle Filtering image",
      "progbox.ShowWnd 5",
      "map.GetMosaicFlag " + i,
      "map.GetMosaicFlag " + o,
      "map.SetFlag " + o + " 1 1",
      "map.SetFlag " + o + " 5 1",
      "map.SetBusyFlag " + i + " 0",
      "map.SetBusyFlag " + o + " 0",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(progress, W * H);
}

TEST_F(FilterRGBTest, ParameterRefusalsStopBeforeAnyFlag) {
  // A NaN compares false with every number, so a plain test for S <= 0 would let it through; the
  // filter must refuse it all the same.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows also fix the order of the checks. Mode 4 with S = 0 reports the size, and only with a
  // valid size the mode. A width of 0.5 is too small for box and circular, which have their own
  // texts, but fine for modes 2 and 3.
  struct Case {
    int32_t mode;
    float S;
    const char* text;  // null: accepted
  } cases[] = {
      {0, 0.0f, "invalid size param"},
      {1, -2.0f, "invalid size param"},
      {2, 0.0f, "invalid size param"},
      {3, -0.5f, "invalid size param"},
      {3, nan, "invalid size param"},
      {4, 0.0f, "invalid size param"},
      {0, 0.5f, "invalid size param (box mode)"},
      {1, 0.5f, "invalid size param (circular mode)"},
      {4, 1.0f, "unsupported filter mode"},
      {-1, 1.0f, "unsupported filter mode"},
      {2, 0.5f, nullptr},
      {3, 0.5f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " S " << c.S);
    const std::vector<uint8_t> px = ftest::Pattern(5, 4, 7);
    QHANDLE in = MapOf(5, 4, px);
    QHANDLE out = host.CreateVar(QT_MAP);
    const size_t live = host.LiveVariables();
    host.ClearMessages();
    host.EnableCallLog(true);
    host.ClearCallLog();
    EXPECT_EQ(FilterRGB(in, out, c.mode, c.S), c.text == nullptr);
    if (c.text != nullptr) {
      EXPECT_EQ(Reports(), std::vector<std::string>{Err(kR, c.text)});
      // The output was created without being initialised, so any allocation would have changed its
      // type from QM_NONE.
      EXPECT_EQ(Info(out).mapType, QM_NONE);  // the output was not touched
      EXPECT_TRUE(Calls("map.SetBusyFlag").empty());
    } else {
      EXPECT_TRUE(Reports().empty());
    }
    EXPECT_TRUE(Logs().empty());
    ExpectClean(live, {in, out});
    host.EnableCallLog(false);
  }
}

TEST_F(FilterRGBTest, AttachAndTypeRefusals) {
  QHANDLE rgb = MapOf(3, 3, ftest::Pattern(3, 3, 9));
  QHANDLE mask = NewMap(3, 3, QM_CLUSTER);
  QHANDLE out = host.CreateVar(QT_MAP);
  const size_t live = host.LiveVariables();
  EXPECT_FALSE(FilterRGB(0, out, 0, 1.0f));
  EXPECT_FALSE(FilterRGB(mask, out, 0, 1.0f));
  EXPECT_FALSE(FilterRGB(rgb, 0, 0, 1.0f));
  // Messages are not cleared between the three calls, so the list holds one error for each, in
  // call order.
  EXPECT_EQ(Reports(), (std::vector<std::string>{Err(kR, "cannot attach input map"), Err(kR, "input map must be RGB"),
                                                 Err(kR, "cannot attach output map")}));
  EXPECT_TRUE(Logs().empty());
  ExpectClean(live, {rgb, mask, out});
}

TEST_F(FilterRGBTest, SameMapAsInputAndOutputIsBusy) {
  const std::vector<uint8_t> px = ftest::Pattern(4, 4, 10);
  QHANDLE m = MapOf(4, 4, px);
  const size_t live = host.LiveVariables();
  EXPECT_FALSE(FilterRGB(m, m, 0, 1.0f));
  // The input is marked busy first, so the same map is then found busy when its turn as output
  // comes. That is why the message names the output.
  EXPECT_EQ(Reports(), std::vector<std::string>{Err(kR, "output is busy")});
  EXPECT_TRUE(Logs().empty());
  EXPECT_EQ(host.ReadMap(m), px);
  ExpectClean(live, {m});
}

TEST_F(FilterRGBTest, MapsBusyElsewhereAreRefusedAndLeftBusy) {
  QHANDLE in = MapOf(4, 4, ftest::Pattern(4, 4, 11));
  QHANDLE out = NewMap(4, 4);
  ASSERT_TRUE(host.SetBusy(in, true));
  EXPECT_FALSE(FilterRGB(in, out, 0, 1.0f));
  EXPECT_TRUE(Info(in).busy);  // someone else's flag stays
  EXPECT_FALSE(Info(out).busy);
  ASSERT_TRUE(host.SetBusy(in, false));
  ASSERT_TRUE(host.SetBusy(out, true));
  EXPECT_FALSE(FilterRGB(in, out, 0, 1.0f));
  EXPECT_FALSE(Info(in).busy);  // ours, cleared again
  EXPECT_TRUE(Info(out).busy);
  // One message per refused call: the first stops at the input, the second gets past it and stops
  // at the output.
  EXPECT_EQ(Reports(), (std::vector<std::string>{Err(kR, "input is busy"), Err(kR, "output is busy")}));
  EXPECT_TRUE(Logs().empty());
}

TEST_F(FilterRGBTest, OutputReusedOrReallocated) {
  const int32_t W = 5, H = 4;
  const std::vector<uint8_t> px = ftest::Pattern(W, H, 12);
  const std::vector<uint8_t> want = ftest::OracleFilter(px, W, H, 0, 1.0f).pixels;
  QHANDLE in = MapOf(W, H, px);
  // Right size and type, even as a mosaic: reused as it is, no warning.
  QHANDLE same = NewMap(W, H, QM_RGB, 2);
  EXPECT_TRUE(FilterRGB(in, same, 0, 1.0f));
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(Info(same).mosaic);
  EXPECT_EQ(host.ReadMap(same), want);
  // Wrong size, wrong type: the warning, then the input's size as RGB.
  for (QHANDLE wrong : {NewMap(W + 1, H), NewMap(W, H - 1), NewMap(W, H, QM_CLUSTER)}) {
    // Cleared on each round, so that exactly one warning is expected for each unsuitable map.
    host.ClearMessages();
    EXPECT_TRUE(FilterRGB(in, wrong, 0, 1.0f));
    EXPECT_EQ(Reports(), std::vector<std::string>{Warn(kR, "output was incorrect size or type; re-allocating output")});
    const qhost::MapInfo info = Info(wrong);
    EXPECT_EQ(info.mapType, QM_RGB);
    EXPECT_EQ(info.width, W);
    EXPECT_EQ(info.height, H);
    // The replacement is a plain map, whereas the mosaic above kept its tiles because it was
    // reused.
    EXPECT_FALSE(info.mosaic);
    EXPECT_EQ(host.ReadMap(wrong), want);
  }
  // The output cannot be allocated.
  host.ClearMessages();
  QHANDLE fresh = host.CreateVar(QT_MAP);
  const size_t live = host.LiveVariables();
  // The variable was only created, never initialised, so the filter has to call map.Init and meets
  // the fault.
  host.FailFunction("map.Init");
  EXPECT_FALSE(FilterRGB(in, fresh, 0, 1.0f));
  EXPECT_EQ(Reports(), std::vector<std::string>{Err(kR, "cannot initialise output")});
  // A refusal before the pixel loop leaves no abort line in the log, unlike the failures inside
  // the loop in the next two tests.
  EXPECT_TRUE(Logs().empty());
  ExpectClean(live, {in, fresh});
}

TEST_F(FilterRGBTest, FailedReadsAreReportedAndTheWindowGoesOn) {
  const int32_t W = 4, H = 4;
  const std::vector<uint8_t> px = ftest::Pattern(W, H, 14);
  QHANDLE in = MapOf(W, H, px);
  // With direct access the filter would not call map.GetPixel, and the fault set below would never
  // be met.
  host.RefuseDirect(in, true);
  QHANDLE out = host.CreateVar(QT_MAP);
  const size_t live = host.LiveVariables();
  host.ClearMessages();
  // The corner's window is (0,0) (1,0) (0,1) (1,1); the last two reads fail
  // and count the value last read, (1,0), once more each.
  host.FailFunction("map.GetPixel", 3);
  EXPECT_FALSE(FilterRGB(in, out, 0, 1.0f));
  // Lifted before the output is read back, so that the fault does not outlast the call being
  // tested.
  host.ClearFaults();
  // The first two reports come from the refused interface, and only for the input, as the output
  // is still direct. Then there is one error for each failed read, not one for the window.
  EXPECT_EQ(Reports(), (std::vector<std::string>{"CqMap::OpenDirectInterface error:\r\n - cannot get mem handle",
                                                 Warn(kR, "cannot open direct interface for input"),
                                                 Err(kR, "call to CqMap::GetPixel failed for input"),
                                                 Err(kR, "call to CqMap::GetPixel failed for input")}));
  // The abort is logged once, although two reads failed.
  EXPECT_EQ(Logs(), std::vector<std::string>{ftest::AbortLine(kR)});
  const std::vector<uint8_t> got = host.ReadMap(out);
  for (int c = 0; c < 3; ++c) {
    // Two good reads and two repeats of the second make the sum (0,0) + 3 * (1,0), still divided
    // by the full count of 4.
    EXPECT_EQ(got[c], (At(px, W, 0, 0)[c] + 3 * At(px, W, 1, 0)[c]) / 4);
  }
  // Only the first pixel was written.
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 3, got.end()), std::vector<uint8_t>(got.size() - 3, 0));
  ExpectClean(live, {in, out});
}

TEST_F(FilterRGBTest, FailedWriteStopsAfterThePixel) {
  const int32_t W = 6, H = 6;
  // The tiles send the pixels through the host, which is what makes the filter call map.SetPixel
  // at all; a mosaic brings no warning about the direct interface.
  QHANDLE in = MapOf(W, H, ftest::Pattern(W, H, 15), 4);
  QHANDLE out = host.CreateVar(QT_MAP);
  const size_t live = host.LiveVariables();
  host.EnableCallLog(true);
  host.FailFunction("map.SetPixel");
  EXPECT_FALSE(FilterRGB(in, out, 3, 1.0f));
  host.ClearFaults();
  EXPECT_EQ(Reports(), std::vector<std::string>{Err(kR, "call to CqMap::SetPixel failed for output")});
  EXPECT_EQ(Logs(), std::vector<std::string>{ftest::AbortLine(kR)});
  // The loop ends straight after the first failed write: one progress call, one attempt and one
  // error, with no further pixel tried.
  EXPECT_EQ(Calls("progbox.SetProgress").size(), 1u);
  EXPECT_EQ(Calls("map.SetPixel").size(), 1u);
  ExpectClean(live, {in, out});
}

}  // namespace
