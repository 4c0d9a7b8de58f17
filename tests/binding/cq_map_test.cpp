// Maps and tiles: direct memory where the host allows it, host calls otherwise.
#include <gtest/gtest.h>

#include "binding/cq_map.h"
#include "tests/support/fixture.h"

namespace {

// Checks the map and tile wrappers against an instrumented host, which can be told to fail or
// refuse single calls and which logs the calls it receives. Tests typically create a map, put the
// wrapper or host in the state under test, then compare results, reports and logged calls. An
// empty log, or a count of one host call, tells whether a pixel went through memory or through the
// host. Reports are compared as whole lists, so tests with several steps clear the messages in
// between.
class CqMapTest : public vtest::HostTest {
 protected:
  // Names must match in full, so counting "map.GetPixel" does not pick up "map.GetPixelSize".
  int Count(const std::string& name) {
    int n = 0;
    for (const auto& c : host.CallLog()) n += (c.name == name);
    return n;
  }
};

TEST_F(CqMapTest, HorizScaleWithoutMapIsOneAndWithoutHostFunctionIsZero) {
  CqMap m;
  // With no map attached the scale falls back to a neutral 1 and nothing is reported. A missing
  // host function, tested below, gives 0 and a report instead.
  m.Delete();
  EXPECT_EQ(m.GetHorizScale(), 1.0f);
  EXPECT_TRUE(Reports().empty());

  qhost::InstrumentedHost h;
  h.RemoveName("map.GetHorizScale");
  ASSERT_TRUE(qorInitAPI(h.Lookup(), h.PluginID()));
  h.ClearMessages();
  {
    // The inner scope destroys the map before qorUnloadAPI, so its destructor still runs while the
    // API is bound to this host.
    CqMap withMap;
    EXPECT_EQ(withMap.GetHorizScale(), 0.0f);
  }
  EXPECT_EQ(h.Reports(), std::vector<std::string>{"qmap_GetHorizScale error - function not found"});
  qorUnloadAPI();
}

// Opening a block's direct interface makes its reads in a fixed order, the
// tile geometry and the pixel count included: hosts see them even though a
// single block needs none of them.
TEST_F(CqMapTest, OpeningTheDirectInterfaceReadsInItsOrder) {
  CqMap m;
  ASSERT_TRUE(m.Init(10, 3, QM_RGB, 1.0f, false));
  host.EnableCallLog(true);
  host.ClearCallLog();
  ASSERT_TRUE(m.OpenDirectInterface());
  host.EnableCallLog(false);
  std::vector<std::string> names;
  for (const auto& c : host.CallLog()) names.push_back(c.name);
  // Width and height are expected twice, so reusing the first pair of values would already break
  // this order.
  EXPECT_EQ(names, (std::vector<std::string>{"map.GetAllocMode", "map.GetDataPtr", "map.GetWidth", "map.GetHeight",
                                             "map.GetMosaicTileSize", "map.GetMosaicTilesX", "map.GetMosaicTilesY",
                                             "map.GetWidth", "map.GetHeight", "map.GetPixelSize"}));
  EXPECT_EQ(m.View().width, 10);
  EXPECT_EQ(m.View().height, 3);
  EXPECT_EQ(m.View().pixelSize, 3);
  // Rows are packed without padding: 10 pixels of 3 bytes give 30.
  EXPECT_EQ(m.View().rowBytes, 30);
}

TEST_F(CqMapTest, DirectReadsCopyThePixelFromTheBlock) {
  CqMap m;
  ASSERT_TRUE(m.Init(10, 3, QM_RGB, 1.0f, false));
  std::vector<uint8_t> px(10 * 3 * 3);
  // Each byte holds its own index, so a value read back names its offset. Pixel (2, 1) starts at
  // (1 * 10 + 2) * 3 = 36.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(host.WriteMap(m.GetHandle(), px));
  ASSERT_TRUE(m.OpenDirectInterface());
  host.EnableCallLog(true);
  uint8_t p[4] = {0, 0, 0, 0xEE};
  ASSERT_TRUE(m.GetPixel(2, 1, p));
  EXPECT_EQ(p[0], 36);
  EXPECT_EQ(p[1], 37);
  EXPECT_EQ(p[2], 38);
  EXPECT_EQ(p[3], 0xEE);  // only the pixel size is copied
  const uint8_t w[3] = {1, 2, 3};
  ASSERT_TRUE(m.SetPixel(9, 2, w));
  EXPECT_TRUE(host.CallLog().empty());
  // The last byte of the last pixel: (2 * 10 + 9) * 3 + 2 = 89 in a block of 90 bytes.
  EXPECT_EQ(host.ReadMap(m.GetHandle())[(2 * 10 + 9) * 3 + 2], 3);
}

TEST_F(CqMapTest, MosaicHasNoDirectInterfaceAndGoesThroughTheHost) {
  CqMap m;
  ASSERT_TRUE(m.Init2(20, 20, QM_RGB, 1.0f, false, 8));
  // A mosaic has no single block to point at, so the refusal is a normal outcome and goes
  // unreported.
  EXPECT_FALSE(m.OpenDirectInterface());
  EXPECT_TRUE(Reports().empty());
  host.EnableCallLog(true);
  uint8_t p[4] = {};
  EXPECT_TRUE(m.GetPixel(19, 19, p));
  EXPECT_EQ(Count("map.GetPixel"), 1);
}

TEST_F(CqMapTest, AfterFreeReadsGoThroughTheHost) {
  CqMap m;
  ASSERT_TRUE(m.Init(4, 4, QM_RGB, 1.0f, false));
  ASSERT_TRUE(m.OpenDirectInterface());
  ASSERT_TRUE(m.Free());
  // The direct view must go together with the pixels, or GetPixel would read through a stale
  // pointer.
  EXPECT_FALSE(m.IsDirect());
  EXPECT_EQ(m.GetMapType(), QM_NONE);
  host.EnableCallLog(true);
  uint8_t p[4] = {};
  EXPECT_FALSE(m.GetPixel(0, 0, p));  // the host refuses: no pixels any more
  EXPECT_EQ(Count("map.GetPixel"), 1);
}

TEST_F(CqMapTest, OpenDirectInterfaceReportsAMissingBlock) {
  CqMap m;
  ASSERT_TRUE(m.Init(4, 4, QM_RGB, 1.0f, false));
  // Unlike a mosaic, a block map whose memory is withheld counts as an error and is reported.
  host.RefuseDirect(m.GetHandle(), true);
  EXPECT_FALSE(m.OpenDirectInterface());
  EXPECT_EQ(Reports(), std::vector<std::string>{"CqMap::OpenDirectInterface error:\r\n - cannot get mem handle"});
  host.ClearMessages();
  CqMap none;
  none.Delete();
  EXPECT_FALSE(none.OpenDirectInterface());
  EXPECT_EQ(Reports(), std::vector<std::string>{"CqMap::OpenDirectInterface error:\r\n - invalid var handle"});
}

TEST_F(CqMapTest, TileMemoryIsAddressedTileLocally) {
  CqMap m;
  // Tiles of 256 split the width of 600 into columns of 256, 256 and 88 pixels.
  ASSERT_TRUE(m.Init2(600, 20, QM_RGB, 1.0f, false, 256));
  std::vector<uint8_t> px(600 * 20 * 3, 0);
  px[(10 * 600 + 300) * 3 + 0] = 11;
  px[(10 * 600 + 300) * 3 + 1] = 22;
  px[(10 * 600 + 300) * 3 + 2] = 33;
  ASSERT_TRUE(host.WriteMap(m.GetHandle(), px));
  CqMapTile t;
  ASSERT_TRUE(t.GetMapTile(m.GetHandle(), 1, 0));
  ASSERT_TRUE(t.OpenDirectInterface());
  // Map pixel (300, 10) lies in tile column 1 at local x 300 - 256 = 44. The row step is the
  // tile's 256 pixels, not the map's 600.
  const uint8_t* at = t.View().data + 3 * (10 * 256 + 44);
  EXPECT_EQ(t.View().At(44, 10), at);
  EXPECT_EQ(at[0], 11);
  EXPECT_EQ(at[1], 22);
  EXPECT_EQ(at[2], 33);
  uint8_t p[4] = {};
  ASSERT_TRUE(t.GetPixel(44, 10, p));
  EXPECT_EQ(p[1], 22);
}

TEST_F(CqMapTest, MovingToTheNextTileUnlocksTheFirst) {
  CqMap m;
  // Tiles of 16 make a 3 by 3 grid. Tile (2, 2) starts at pixel 32 and holds only 8 by 8 map
  // pixels.
  ASSERT_TRUE(m.Init2(40, 40, QM_RGB, 1.0f, false, 16));
  qhost::MapInfo info;
  {
    CqMapTile t;
    ASSERT_TRUE(t.GetMapTile(m.GetHandle(), 0, 0));
    ASSERT_TRUE(host.GetMapInfo(m.GetHandle(), &info));
    EXPECT_EQ(info.lockedTiles, 1);
    ASSERT_TRUE(t.GetMapTile(m.GetHandle(), 2, 2));  // the clipped corner tile
    ASSERT_TRUE(host.GetMapInfo(m.GetHandle(), &info));
    // Still one lock after the move: the wrapper has released tile (0, 0) as well as locked the
    // new one. Its destructor releases the last.
    EXPECT_EQ(info.lockedTiles, 1);
  }
  ASSERT_TRUE(host.GetMapInfo(m.GetHandle(), &info));
  EXPECT_EQ(info.lockedTiles, 0);
}

TEST_F(CqMapTest, TileFailuresAreReportedInOrder) {
  CqMap m;
  ASSERT_TRUE(m.Init2(40, 40, QM_RGB, 1.0f, false, 16));
  CqMapTile t;
  // Tile indices run from 0 to 2 here, so (5, 5) does not exist.
  EXPECT_FALSE(t.GetMapTile(m.GetHandle(), 5, 5));
  EXPECT_EQ(Reports(), std::vector<std::string>{"CqMapTile::GetMapTile error:\r\n - cannot get mosaic tile"});
  host.ClearMessages();
  CqMapTile holder;
  ASSERT_TRUE(holder.GetMapTile(m.GetHandle(), 0, 0));
  EXPECT_FALSE(t.GetMapTile(m.GetHandle(), 0, 0));  // locked by the other
  // The inner Attach reports first and GetMapTile adds its own line after it.
  EXPECT_EQ(Reports(), (std::vector<std::string>{"CqMapTile::Attach error:\r\n - cannot lock tile",
                                                 "CqMapTile::GetMapTile error:\r\n - cannot attach mosaic tile"}));
  EXPECT_EQ(t.GetTile(), 0u);
  host.ClearMessages();
  ASSERT_TRUE(t.GetMapTile(m.GetHandle(), 1, 0));
  // The three faults below hit different host calls while the same tile stays attached, and each
  // has its own message.
  host.FailFunction("tile.GetDataPtr");
  EXPECT_FALSE(t.OpenDirectInterface());
  host.ClearFaults();
  EXPECT_EQ(Reports(),
            std::vector<std::string>{"CqMapTile::OpenDirectInterface error:\r\n - cannot get tile data handle"});
  host.ClearMessages();
  host.FailFunction("map.GetMosaicTileSize");
  EXPECT_FALSE(t.OpenDirectInterface());
  host.ClearFaults();
  EXPECT_EQ(Reports(), std::vector<std::string>{"CqMapTile::OpenDirectInterface error:\r\n - invalid tile size"});
  host.ClearMessages();
  host.FailFunction("map.GetPixelSize");
  EXPECT_FALSE(t.OpenDirectInterface());
  host.ClearFaults();
  EXPECT_EQ(Reports(),
            std::vector<std::string>{"CqMapTile::OpenDirectInterface error:\r\n - invalid pixel mem size"});
}

TEST_F(CqMapTest, SetFlagSetsTheFlagToOne) {
  CqMap m;
  ASSERT_TRUE(m.Init(2, 2, QM_RGB, 1.0f, false));
  host.EnableCallLog(true);
  EXPECT_TRUE(m.SetFlag(5));
  ASSERT_EQ(host.CallLog().size(), 1u);
  EXPECT_EQ(host.CallLog()[0].name, "map.SetFlag");
  // The log keeps arguments as text: the map handle, the flag, and the value 1 that SetFlag
  // supplies itself.
  EXPECT_EQ(host.CallLog()[0].args, (std::vector<std::string>{std::to_string(m.GetHandle()), "5", "1"}));
}

TEST_F(CqMapTest, WrapperWithoutMapFailsSilently) {
  CqMap m;
  m.Delete();
  uint8_t p[4];
  EXPECT_FALSE(m.GetPixel(0, 0, p));
  EXPECT_FALSE(m.SetBusyFlag(true));
  EXPECT_EQ(m.GetWidth(), 0);
  EXPECT_EQ(m.nPixels(), 0);
  EXPECT_TRUE(Reports().empty());
}

}  // namespace

namespace {

TEST_F(CqMapTest, ADirectInterfaceWithoutGeometryIsNotOpened) {
  for (const char* failing : {"map.GetWidth", "map.GetHeight", "map.GetPixelSize"}) {
    SCOPED_TRACE(failing);
    host.ClearMessages();
    CqMap m;
    ASSERT_TRUE(m.Init(8, 8, QM_RGB, 1.0f, false));
    // The fault is set only after Init, so the map itself is created normally and just the opening
    // fails.
    host.FailFunction(failing);
    EXPECT_FALSE(m.OpenDirectInterface());
    host.ClearFaults();
    EXPECT_FALSE(m.IsDirect());
    EXPECT_EQ(Reports(), std::vector<std::string>{"CqMap::OpenDirectInterface error:\r\n - invalid map geometry"});
    // The pixels then go through the host, which checks them.
    host.EnableCallLog(true);
    // Clearing on each pass keeps Count at one; otherwise the SetPixel of the previous pass would
    // be counted too.
    host.ClearCallLog();
    const uint8_t p[3] = {9, 8, 7};
    EXPECT_TRUE(m.SetPixel(7, 7, p));
    EXPECT_EQ(Count("map.SetPixel"), 1);
    EXPECT_EQ(host.ReadMap(m.GetHandle())[(7 * 8 + 7) * 3], 9);
    host.EnableCallLog(false);
  }
}

}  // namespace
