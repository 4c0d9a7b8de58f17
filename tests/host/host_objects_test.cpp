// The reference host as a module sees it: host functions reached through the
// lookup callback, called with the plugin ID first.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/instruments/instrumented_host.h"
#include "host/qhost.h"

namespace {

using qhost::Host;
using qhost::InstrumentedHost;
using qhost::MapInfo;

// Host functions the module never calls, with this host's signatures.
typedef int32_t(QOR_CALL* PFN_list_nItems)(QPLUGINID, QHANDLE list);
// Fn casts an untyped pointer to these types with no check, so the arguments, the return type and
// the calling convention must match the host's function exactly. A mismatch would still compile.
typedef const char*(QOR_CALL* PFN_var_GetName)(QPLUGINID, QHANDLE var);
typedef bool(QOR_CALL* PFN_tile_GetTileCoords)(QPLUGINID, QHANDLE tile, int32_t*, int32_t*);

// GoogleTest builds a new fixture for each test, so live variables, the call count and the reports
// start afresh and no test depends on the order of the others.
class HostFns : public ::testing::Test {
 protected:
  // A name the host does not serve records a failure and comes back as a null pointer. EXPECT is
  // used because ASSERT returns without a value and so needs a void function.
  template <class F>
  F Fn(const char* name) {
    void* p = host.Lookup()(host.PluginID(), name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  QPLUGINID pid() { return host.PluginID(); }

  // A tileSize of 0 gives one block of memory, as the busy flag test uses it; a positive one gives
  // a mosaic of square tiles of that side.
  QHANDLE NewMap(int32_t w, int32_t h, int32_t type, int32_t tileSize) {
    QHANDLE m = host.CreateVar(QT_MAP);
    EXPECT_TRUE(host.InitMap(m, w, h, type, tileSize));
    return m;
  }

  InstrumentedHost host;
};

// Calls the host function "g.op" as the module does.
#define HF(g, op) Fn<PFN_##g##_##op>(#g "." #op)

// ---------------------------------------------------------------------------
// Handles

TEST_F(HostFns, NullStaleForeignAndWrongKindHandlesGetFailureValues) {
  // Stays alive through the whole test as the control: its text is read again at the end to show
  // that the refused calls did not touch it.
  const QHANDLE str = host.CreateVar(QT_STRING);
  ASSERT_TRUE(host.SetText(str, "alive"));
  // Created and then deleted, so the handle was valid once and is refused for being out of date,
  // not for being malformed.
  const QHANDLE stale = host.CreateVar(QT_STRING);
  ASSERT_TRUE(host.DeleteVar(stale));
  // Must outlive the loop, because the last two checks ask this host about its own handle.
  InstrumentedHost other;
  const QHANDLE foreign = other.CreateVar(QT_STRING);
  const QHANDLE map = NewMap(32, 32, QM_RGB, 16);
  // Expands to Fn<PFN_map_GetMosaicTile>("map.GetMosaicTile"), so an HF call looks the function up
  // by name and then calls it.
  const QHANDLE tile = HF(map, GetMosaicTile)(pid(), map, 1, 1);
  ASSERT_NE(tile, 0u);

  struct Case {
    const char* what;
    QHANDLE h;
  };
  // The last two entries are live handles, so they can be refused only for their kind. The map
  // comes last and has to survive its turn.
  const Case bad[] = {{"null", 0},
                      {"stale", stale},
                      {"foreign", foreign},
                      {"garbage", static_cast<QHANDLE>(0xDEADBEEFu)},
                      {"slot past the table", static_cast<QHANDLE>(0x003FFFFFu)},
                      {"tile as a string", tile},
                      {"map as a string", map}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HF(str, GetText)(pid(), c.h), nullptr);
    EXPECT_FALSE(HF(str, SetText)(pid(), c.h, "x"));
    // A map is a real variable, so deleting it would succeed and would also end the tile handle
    // that is checked after the loop.
    if (c.h != map) {
      EXPECT_FALSE(HF(var, Delete)(pid(), c.h));
    }
    // The count and the item type are valid here, which leaves the handle as the sole reason for
    // refusal.
    EXPECT_FALSE(HF(buffer, InitByType)(pid(), c.h, 3, QB_INT64));
    EXPECT_EQ(HF(list, GetItemI)(pid(), c.h, 0), 0u);
    EXPECT_FALSE(HF(progbox, SetProgress)(pid(), c.h, 1, 2));
    EXPECT_EQ(HF(tile, GetDataPtr)(pid(), c.h), nullptr);
  }
  // Kinds do not mix: a tile is no variable, a string is no tile.
  EXPECT_EQ(HF(var, GetTypeID)(pid(), tile), 0);
  EXPECT_FALSE(HF(tile, SetLock)(pid(), str, true));
  EXPECT_EQ(HF(map, GetWidth)(pid(), str), 0);
  EXPECT_EQ(HF(str, GetText)(pid(), str), std::string("alive"));
  EXPECT_EQ(other.GetText(foreign), "");  // untouched in its own host
  EXPECT_TRUE(other.IsLive(foreign));
}

TEST_F(HostFns, HandlesFitIn32BitsAndAreNotReusedAtOnce) {
  std::vector<QHANDLE> seen;
  // Each round deletes its variable before the next begins, so a host that handed a freed handle
  // straight out again would fail in the second round.
  for (int i = 0; i < 200; ++i) {
    const QHANDLE h = host.CreateVar(QT_INT);
    ASSERT_NE(h, 0u);
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_EQ(static_cast<uint64_t>(h) >> 32, 0u);
    for (QHANDLE old : seen) ASSERT_NE(h, old);
    seen.push_back(h);
    ASSERT_TRUE(host.DeleteVar(h));
    EXPECT_FALSE(host.IsLive(h));
  }
}

TEST_F(HostFns, AWrongPluginIdIsRefusedAndNotCounted) {
  // Both functions are fetched before the counter is reset, so the count of 0 is about the refused
  // calls alone.
  auto create = HF(var, Create);
  auto report = HF(app, ReportError);
  InstrumentedHost other;
  const size_t live = host.LiveVariables();
  host.ResetCallCount();
  EXPECT_EQ(create(nullptr, QT_INT), 0u);
  // Its address is a non-null pointer to something that is not a host, so a plain null check on
  // the ID would not be enough to pass.
  int notAHost = 0;
  EXPECT_EQ(create(&notAHost, QT_INT), 0u);
  report(&notAHost, "lost");
  EXPECT_EQ(host.CallCount(), 0u);
  EXPECT_EQ(host.LiveVariables(), live);
  EXPECT_TRUE(host.Reports().empty());
  // Another live host's ID reaches that host.
  const size_t otherLive = other.LiveVariables();
  // The pointer came from the first host's lookup, yet the variable appears in the other one: the
  // ID passed in picks the host, not where the pointer was obtained.
  EXPECT_NE(create(other.PluginID(), QT_INT), 0u);
  EXPECT_EQ(other.LiveVariables(), otherLive + 1);
  EXPECT_EQ(host.Lookup()(&notAHost, "var.Create"), nullptr);
}

TEST_F(HostFns, LookupServesAll145NamesAndNothingElse) {
  // Each name its own function: the table is filled group by group.
  std::set<void*> distinct;
// QOR_HOST_FUNCTIONS applies this macro to its group and name pairs. The set collapses equal
// pointers, so if two of the 145 names shared one function, its size would be 144 although no
// lookup returned null.
#define QH_LOOKUP(g, op)                                  \
  EXPECT_NE(host.Lookup()(pid(), #g "." #op), nullptr) << #g "." #op; \
  distinct.insert(host.Lookup()(pid(), #g "." #op));
  QOR_HOST_FUNCTIONS(QH_LOOKUP)
#undef QH_LOOKUP
  EXPECT_EQ(distinct.size(), 145u);
  // The same name as map.GetPixel but for its case, so lookup has to compare names exactly.
  EXPECT_EQ(host.Lookup()(pid(), "map.getpixel"), nullptr);
  EXPECT_EQ(host.Lookup()(pid(), "file.TrimExt"), nullptr);  // a script function, not a host function
  EXPECT_EQ(host.Lookup()(pid(), ""), nullptr);
  EXPECT_EQ(host.Lookup()(pid(), nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Values

TEST_F(HostFns, ValuesRoundTripByTypeAndAMismatchedTypeIsRefused) {
  auto setv = HF(var, SetValueEx);
  auto getv = HF(var, GetValueEx);
  const uint8_t b = 1;
  const int32_t i = -123456;
  const float f = 2.5f;
  const QHANDLE h = 0x1234;
  const uint32_t fl = 0x80000001u;
  const QPLUGINID p = pid();
  // The size is never passed to the host. The value travels as an untyped pointer, so the type
  // code alone tells the host how many bytes to copy, and size is what the test expects.
  struct Case {
    int32_t type;
    const void* value;
    size_t size;
  };
  const Case cases[] = {{QT_BOOL, &b, 1},         {QT_INT, &i, 4},         {QT_FLOAT, &f, 4},
                        {QT_VARHANDLE, &h, sizeof h}, {QT_FLAGS, &fl, 4}, {QT_PLUGINID, &p, sizeof p}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(HF(var, Create)(pid(), c.type + 1000), 0u);  // no such type
    const QHANDLE v = HF(var, Create)(pid(), c.type);
    ASSERT_NE(v, 0u);
    EXPECT_EQ(HF(var, GetTypeID)(pid(), v), c.type);
    EXPECT_TRUE(HF(var, IsType)(pid(), v, c.type));
    EXPECT_TRUE(setv(pid(), v, c.type, c.value));
    // The fill works as a guard. For QT_INT, bytes 0 to 3 must hold the value and byte 4 must
    // still be 0xEE.
    unsigned char out[16];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_TRUE(getv(pid(), v, c.type, out));
    EXPECT_EQ(std::memcmp(out, c.value, c.size), 0);
    EXPECT_EQ(out[c.size], 0xEE) << "copied more than the type's size";
    // QT_INT, QT_FLOAT and QT_FLAGS are all 4 bytes wide and still refuse one another, so the host
    // must compare type codes and not sizes.
    for (const Case& o : cases) {
      if (o.type == c.type) continue;
      EXPECT_FALSE(HF(var, IsType)(pid(), v, o.type));
      EXPECT_FALSE(setv(pid(), v, o.type, o.value)) << "stored as type " << o.type;
      EXPECT_FALSE(getv(pid(), v, o.type, out)) << "read as type " << o.type;
    }
    // With the right type and a live variable, a null value pointer is still refused.
    EXPECT_FALSE(setv(pid(), v, c.type, nullptr));
    EXPECT_TRUE(HF(var, Delete)(pid(), v));
  }
}

TEST_F(HostFns, CopyValueNeedsTheSameType) {
  const QHANDLE a = host.CreateVar(QT_STRING), b = host.CreateVar(QT_STRING), n = host.CreateVar(QT_INT);
  host.SetText(a, "dir/lake");
  // The destination comes first and the source second, so b receives the text of a.
  EXPECT_TRUE(HF(var, CopyValue)(pid(), b, a));
  EXPECT_EQ(host.GetText(b), "dir/lake");
  EXPECT_FALSE(HF(var, CopyValue)(pid(), n, a));
  EXPECT_FALSE(HF(var, CopyValue)(pid(), b, 0));
  // A list is copied item by item, names and values.
  const QHANDLE l1 = host.CreateVar(QT_LIST), l2 = host.CreateVar(QT_LIST);
  host.SetInt(host.AddItem(l1, QT_INT, "nClusters"), 7);
  // This item must be gone after the copy. A size of 1 rather than 2 shows that copying replaces
  // the contents and does not append to them.
  host.AddItem(l2, QT_FLOAT, "old");
  EXPECT_TRUE(HF(var, CopyValue)(pid(), l2, l1));
  ASSERT_EQ(host.ListSize(l2), 1u);
  int32_t v = 0;
  EXPECT_TRUE(host.GetInt(host.ListItemByName(l2, "nClusters"), &v));
  EXPECT_EQ(v, 7);
  // Different handles mean that the copy has an item of its own and the two lists do not share
  // one.
  EXPECT_NE(host.ListItem(l2, 0), host.ListItem(l1, 0));
}

TEST_F(HostFns, StringTextStaysUntilTheStringChanges) {
  const QHANDLE s = HF(var, Create)(pid(), QT_STRING);
  // A new string gives empty text, not null, so a caller can tell it from a bad handle, which
  // gives null.
  EXPECT_STREQ(HF(str, GetText)(pid(), s), "");
  EXPECT_TRUE(HF(str, SetText)(pid(), s, "first"));
  // The pointer is borrowed from the host. It is read only before the text is set to "second", and
  // is fetched again after that.
  const char* t = HF(str, GetText)(pid(), s);
  ASSERT_NE(t, nullptr);
  HF(var, GetTypeID)(pid(), s);  // other calls leave it alone
  EXPECT_STREQ(t, "first");
  EXPECT_FALSE(HF(str, SetText)(pid(), s, nullptr));
  EXPECT_TRUE(HF(str, SetText)(pid(), s, "second"));
  EXPECT_STREQ(HF(str, GetText)(pid(), s), "second");
}

// ---------------------------------------------------------------------------
// Lists

TEST_F(HostFns, ListItemsByIndexAndNameAndDeletion) {
  const QHANDLE list = HF(var, Create)(pid(), QT_LIST);
  // Counted after the list was created, so the list itself is included. That is why the count ends
  // at live - 1 once the list is deleted.
  const size_t live = host.LiveVariables();
  const QHANDLE a = HF(list, CreateItem)(pid(), list, QT_INT, "nClusters");
  const QHANDLE b = HF(list, CreateItem)(pid(), list, QT_FLOAT, "SizeParam");
  const QHANDLE c = HF(list, CreateItem)(pid(), list, QT_LIST, "inner");
  HF(list, CreateItem)(pid(), c, QT_STRING, "deep");
  EXPECT_EQ(HF(list, CreateItem)(pid(), list, 4242, "unknown type"), 0u);
  EXPECT_EQ(HF(list, CreateItem)(pid(), a, QT_INT, "not a list"), 0u);
  // The four are a, b, c and the string inside c; the two refused calls must leave nothing behind.
  EXPECT_EQ(host.LiveVariables(), live + 4);

  EXPECT_EQ(HF(list, GetItemI)(pid(), list, 0), a);
  EXPECT_EQ(HF(list, GetItemI)(pid(), list, 2), c);
  EXPECT_EQ(HF(list, GetItemI)(pid(), list, 3), 0u);
  EXPECT_EQ(HF(list, GetItemI)(pid(), list, -1), 0u);
  EXPECT_EQ(HF(list, GetItemA)(pid(), list, "SizeParam"), b);
  // Item names are matched with case, and the next check shows that the search does not go down
  // into nested lists.
  EXPECT_EQ(HF(list, GetItemA)(pid(), list, "sizeparam"), 0u);
  EXPECT_EQ(HF(list, GetItemA)(pid(), list, "deep"), 0u);
  EXPECT_EQ(Fn<PFN_list_nItems>("list.nItems")(pid(), list), 3);
  EXPECT_STREQ(Fn<PFN_var_GetName>("var.GetName")(pid(), b), "SizeParam");

  // An item deleted on its own leaves the list.
  EXPECT_TRUE(HF(var, Delete)(pid(), b));
  // Removing b closes the gap, so c moves from index 2 to index 1. An index is therefore not a
  // lasting reference to an item, while the handle is.
  EXPECT_EQ(HF(list, GetItemI)(pid(), list, 1), c);
  EXPECT_EQ(host.LiveVariables(), live + 3);

  // Empties the list but keeps the list variable. The count falls back to live, so the string
  // nested in c went too.
  HF(list, DelAll)(pid(), list);
  EXPECT_EQ(host.ListSize(list), 0u);
  EXPECT_FALSE(host.IsLive(a));
  EXPECT_EQ(host.LiveVariables(), live);

  // Deleting a list deletes its items, nested ones too.
  const QHANDLE d = host.AddItem(list, QT_LIST, "d");
  host.AddItem(d, QT_MAP, "m");
  EXPECT_TRUE(HF(var, Delete)(pid(), list));
  EXPECT_EQ(host.LiveVariables(), live - 1);
  EXPECT_FALSE(host.IsLive(d));
}

// ---------------------------------------------------------------------------
// Buffers

TEST_F(HostFns, BuffersAreTypedItemsBackToBack) {
  const QHANDLE buf = HF(var, Create)(pid(), QT_BUFFER);
  // Before the first init a buffer reports type 0, no items and no memory; Free brings it back to
  // this state.
  EXPECT_EQ(HF(buffer, ItemType)(pid(), buf), 0);
  EXPECT_EQ(HF(buffer, nItems)(pid(), buf), 0);
  EXPECT_EQ(HF(buffer, GetPtr)(pid(), buf), nullptr);

  struct Case {
    int32_t type, n, size;
  };
  // Both cases use the same buffer, so the second init has to replace the type, count and memory
  // of the first: 5 items of 8 bytes make 40 bytes, then 3 items of 12 make 36.
  for (const Case& c : {Case{QB_INT64, 5, 8}, Case{QB_RGBF, 3, 12}}) {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(HF(buffer, InitByType)(pid(), buf, c.n, c.type));
    EXPECT_EQ(HF(buffer, ItemType)(pid(), buf), c.type);
    EXPECT_EQ(HF(buffer, nItems)(pid(), buf), c.n);
    EXPECT_EQ(HF(buffer, ItemSize)(pid(), buf), c.size);
    auto* p = static_cast<uint8_t*>(HF(buffer, GetPtr)(pid(), buf));
    ASSERT_NE(p, nullptr);
    // Fresh items are not cleared by the host.
    for (int32_t k = 0; k < c.n * c.size; ++k) ASSERT_EQ(p[k], 0xA5) << k;
    // Clearing the bytes also sharpens the next round: if the host kept the memory without
    // refilling it, the 0xA5 check would meet zeros.
    std::memset(p, 0, static_cast<size_t>(c.n * c.size));  // every byte is the caller's
  }
  // Written through the host's own accessor and read through the module's function, which shows
  // that both reach the same memory.
  auto* rgb = static_cast<QorRGBf*>(host.BufferData(buf));
  rgb[2].b = 9.0f;
  EXPECT_EQ(static_cast<QorRGBf*>(HF(buffer, GetPtr)(pid(), buf))[2].b, 9.0f);

  EXPECT_FALSE(HF(buffer, InitByType)(pid(), buf, 0, QB_INT64));
  EXPECT_FALSE(HF(buffer, InitByType)(pid(), buf, -4, QB_RGBF));
  EXPECT_FALSE(HF(buffer, InitByType)(pid(), buf, 4, 77));
  // The count of 3 is left from the QB_RGBF round.
  EXPECT_EQ(HF(buffer, nItems)(pid(), buf), 3);  // a refused init changes nothing

  EXPECT_TRUE(HF(buffer, Free)(pid(), buf));
  EXPECT_EQ(HF(buffer, ItemType)(pid(), buf), 0);
  EXPECT_EQ(HF(buffer, nItems)(pid(), buf), 0);
  EXPECT_EQ(HF(buffer, GetPtr)(pid(), buf), nullptr);
  // Free releases the items only; the variable stays live and its handle stays valid.
  EXPECT_TRUE(host.IsLive(buf));
  const QHANDLE notBuf = host.CreateVar(QT_LIST);
  EXPECT_FALSE(HF(buffer, InitByType)(pid(), notBuf, 2, QB_INT64));
}

// ---------------------------------------------------------------------------
// Maps

TEST_F(HostFns, SingleBlockMap) {
  const QHANDLE m = HF(var, Create)(pid(), QT_MAP);
  EXPECT_EQ(HF(map, GetMapType)(pid(), m), 0);
  // Read with the later checks, mode 0 means no memory, 1 a single block and 2 a mosaic.
  EXPECT_EQ(HF(map, GetAllocMode)(pid(), m), 0);
  EXPECT_EQ(HF(map, GetDataPtr)(pid(), m), nullptr);
  ASSERT_TRUE(HF(map, Init)(pid(), m, 10, 4, QM_RGB, 2.5f, true));
  EXPECT_EQ(HF(map, GetMapType)(pid(), m), QM_RGB);
  EXPECT_EQ(HF(map, GetPixelSize)(pid(), m), 3);
  EXPECT_EQ(HF(map, GetWidth)(pid(), m), 10);
  EXPECT_EQ(HF(map, GetHeight)(pid(), m), 4);
  EXPECT_EQ(HF(map, GetAllocMode)(pid(), m), 1);
  EXPECT_FALSE(HF(map, GetMosaicFlag)(pid(), m));
  EXPECT_EQ(HF(map, GetMosaicTile)(pid(), m, 0, 0), 0u);
  EXPECT_EQ(HF(map, GetHorizScale)(pid(), m), 2.5f);
  EXPECT_TRUE(HF(map, GetWrapFlag)(pid(), m));

  const uint8_t px[3] = {200, 100, 50};
  EXPECT_TRUE(HF(map, SetPixel)(pid(), m, 2, 1, px));
  auto* data = static_cast<uint8_t*>(HF(map, GetDataPtr)(pid(), m));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[36], 200);  // byte 3 * (1 * 10 + 2)
  EXPECT_EQ(data[37], 100);
  EXPECT_EQ(data[38], 50);
  // Pixel (9, 3) is number 3 * 10 + 9 = 39, the last one in the map, and its middle byte is byte
  // 118. Rows follow each other without padding.
  data[3 * 39 + 1] = 77;  // pixel (9, 3)
  uint8_t out[4] = {0, 0, 0, 0xEE};
  EXPECT_TRUE(HF(map, GetPixel)(pid(), m, 9, 3, out));
  EXPECT_EQ(out[1], 77);
  EXPECT_EQ(out[3], 0xEE);
  // One step outside each of the four edges. Valid x runs from 0 to 9 and valid y from 0 to 3.
  for (auto xy : {std::make_pair(-1, 0), std::make_pair(10, 0), std::make_pair(0, 4), std::make_pair(0, -1)}) {
    EXPECT_FALSE(HF(map, GetPixel)(pid(), m, xy.first, xy.second, out));
    EXPECT_FALSE(HF(map, SetPixel)(pid(), m, xy.first, xy.second, px));
  }

  // Makes the host withhold the pointer while the map is still allocated. A null from GetDataPtr
  // thus does not mean an empty map, and a caller can fall back to the pixel calls.
  host.RefuseDirect(m, true);
  EXPECT_EQ(HF(map, GetDataPtr)(pid(), m), nullptr);
  EXPECT_TRUE(HF(map, GetPixel)(pid(), m, 2, 1, out));  // the host calls still work
  // Switched off again so that the null pointer after Free comes from the freed memory and not
  // from this setting.
  host.RefuseDirect(m, false);

  // Type 2 masks hold 2 bytes a pixel; bad sizes and types are refused.
  EXPECT_TRUE(HF(map, Init)(pid(), m, 3, 3, QM_CLUSTER, 1.0f, false));
  EXPECT_EQ(HF(map, GetPixelSize)(pid(), m), 2);
  EXPECT_FALSE(HF(map, Init)(pid(), m, 0, 3, QM_RGB, 1.0f, false));
  EXPECT_FALSE(HF(map, Init)(pid(), m, 3, -1, QM_RGB, 1.0f, false));
  EXPECT_FALSE(HF(map, Init)(pid(), m, 3, 3, 9, 1.0f, false));
  // Each side is positive, but the block would need 3 * 2^40 bytes, far more than 32-bit
  // arithmetic can hold.
  EXPECT_FALSE(HF(map, Init)(pid(), m, 1 << 20, 1 << 20, QM_RGB, 1.0f, false));
  // The width is still that of the last accepted init, so a refused one leaves the map as it was.
  EXPECT_EQ(HF(map, GetWidth)(pid(), m), 3);

  EXPECT_TRUE(HF(map, Free)(pid(), m));
  EXPECT_EQ(HF(map, GetMapType)(pid(), m), 0);
  EXPECT_EQ(HF(map, GetAllocMode)(pid(), m), 0);
  EXPECT_EQ(HF(map, GetDataPtr)(pid(), m), nullptr);
  EXPECT_FALSE(HF(map, GetPixel)(pid(), m, 0, 0, out));
}

TEST_F(HostFns, MosaicTilesCoverTheMapWithFullSizedEdgeTiles) {
  const QHANDLE m = HF(var, Create)(pid(), QT_MAP);
  ASSERT_TRUE(HF(map, Init2)(pid(), m, 600, 300, QM_RGB, 1.0f, false, 0, 256));
  EXPECT_TRUE(HF(map, GetMosaicFlag)(pid(), m));
  EXPECT_EQ(HF(map, GetAllocMode)(pid(), m), 2);
  EXPECT_EQ(HF(map, GetMosaicTileSize)(pid(), m), 256);
  // Counts round up: 600 / 256 needs 3 columns and 300 / 256 needs 2 rows.
  EXPECT_EQ(HF(map, GetMosaicTilesX)(pid(), m), 3);
  EXPECT_EQ(HF(map, GetMosaicTilesY)(pid(), m), 2);
  // A mosaic has no single block to point to, so its memory is reached tile by tile.
  EXPECT_EQ(HF(map, GetDataPtr)(pid(), m), nullptr);
  EXPECT_FALSE(HF(map, Init2)(pid(), m, 600, 300, QM_RGB, 1.0f, false, 0, 0));

  // Map pixel (300, 10) is tile (1, 0), tile-local (44, 10).
  const uint8_t px[3] = {1, 2, 3};
  ASSERT_TRUE(HF(map, SetPixel)(pid(), m, 300, 10, px));
  const QHANDLE t = HF(map, GetMosaicTile)(pid(), m, 1, 0);
  ASSERT_NE(t, 0u);
  EXPECT_EQ(HF(map, GetMosaicTile)(pid(), m, 1, 0), t);  // one handle per tile
  EXPECT_EQ(HF(tile, GetDataPtr)(pid(), t), nullptr);     // not locked
  ASSERT_TRUE(HF(tile, SetLock)(pid(), t, true));
  // Locks do not nest, so the one successful lock is undone by one unlock. Unlocking a tile that
  // is already unlocked also succeeds.
  EXPECT_FALSE(HF(tile, SetLock)(pid(), t, true));  // a try-lock
  auto* mem = static_cast<uint8_t*>(HF(tile, GetDataPtr)(pid(), t));
  ASSERT_NE(mem, nullptr);
  // Rows in tile memory are 256 pixels apart, whatever the map's width. The pixel starts at byte 3
  // * 2604 = 7812, and its third byte, at 7814, holds the 3 written through the map.
  EXPECT_EQ(mem[3 * (10 * 256 + 44) + 2], 3);
  MapInfo info;
  ASSERT_TRUE(host.GetMapInfo(m, &info));
  EXPECT_EQ(info.lockedTiles, 1);
  EXPECT_TRUE(HF(tile, SetLock)(pid(), t, false));
  EXPECT_TRUE(HF(tile, SetLock)(pid(), t, false));
  EXPECT_EQ(HF(tile, GetDataPtr)(pid(), t), nullptr);

  // The bottom-right tile holds 88 x 44 map pixels but has 256 x 256 of memory.
  const QHANDLE corner = HF(map, GetMosaicTile)(pid(), m, 2, 1);
  ASSERT_TRUE(HF(tile, SetLock)(pid(), corner, true));
  auto* cm = static_cast<uint8_t*>(HF(tile, GetDataPtr)(pid(), corner));
  cm[3 * (256 * 256) - 1] = 0x5A;  // the last byte of the tile's memory
  // Column 2 starts at x = 512 and row 1 at y = 256, so (599, 299) becomes (87, 43) in the tile.
  cm[3 * (43 * 256 + 87)] = 99;    // map pixel (599, 299)
  uint8_t out[3];
  // The tile is still locked here, and the host's pixel calls read it all the same.
  EXPECT_TRUE(HF(map, GetPixel)(pid(), m, 599, 299, out));
  EXPECT_EQ(out[0], 99);
  EXPECT_TRUE(HF(tile, GetPixel)(pid(), corner, 87, 43, out));
  EXPECT_EQ(out[0], 99);
  // Tile-local access stays inside the tile and inside the map.
  EXPECT_FALSE(HF(tile, GetPixel)(pid(), corner, 88, 0, out));
  EXPECT_FALSE(HF(tile, SetPixel)(pid(), corner, 0, 44, px));
  EXPECT_FALSE(HF(tile, GetPixel)(pid(), t, 256, 0, out));
  EXPECT_FALSE(HF(tile, GetPixel)(pid(), t, 0, -1, out));
  EXPECT_TRUE(HF(tile, SetPixel)(pid(), t, 255, 255, px));
  // Tile (1, 0) starts at x = 256, so its local (255, 255) is map pixel (511, 255).
  EXPECT_TRUE(HF(map, GetPixel)(pid(), m, 511, 255, out));
  EXPECT_EQ(out[2], 3);
  EXPECT_TRUE(HF(tile, MarkChanged)(pid(), corner));
  int32_t tx = -1, ty = -1;
  EXPECT_TRUE(Fn<PFN_tile_GetTileCoords>("tile.GetTileCoords")(pid(), corner, &tx, &ty));
  EXPECT_EQ(tx, 2);
  EXPECT_EQ(ty, 1);
  ASSERT_TRUE(host.GetMapInfo(m, &info));
  // The corner tile was never unlocked, while t was, so one lock remains.
  EXPECT_EQ(info.lockedTiles, 1);
  // Only the corner was marked. Tile t had a pixel set through the host and is not counted, so the
  // figure follows MarkChanged and not writes.
  EXPECT_EQ(info.changedTiles, 1);

  // Valid columns are 0 to 2 and valid rows 0 to 1; each pair steps just outside one edge.
  for (auto c : {std::make_pair(3, 0), std::make_pair(0, 2), std::make_pair(-1, 0), std::make_pair(0, -1)}) {
    EXPECT_EQ(HF(map, GetMosaicTile)(pid(), m, c.first, c.second), 0u);
  }

  // Re-allocating ends every tile handle.
  ASSERT_TRUE(HF(map, Init2)(pid(), m, 600, 300, QM_RGB, 1.0f, false, 0, 256));
  // The new allocation has the same size and tile size as the old one, and the old handles still
  // end. Code that keeps tile handles must fetch them again after an init.
  EXPECT_FALSE(HF(tile, SetLock)(pid(), corner, true));
  EXPECT_FALSE(HF(tile, GetPixel)(pid(), t, 0, 0, out));
  ASSERT_TRUE(host.GetMapInfo(m, &info));
  // The corner was locked when the map was allocated again, and its lock went with the old tiles.
  EXPECT_EQ(info.lockedTiles, 0);
  const QHANDLE fresh = HF(map, GetMosaicTile)(pid(), m, 1, 0);
  EXPECT_NE(fresh, 0u);
  EXPECT_NE(fresh, t);
  EXPECT_TRUE(HF(map, Free)(pid(), m));
  EXPECT_FALSE(HF(tile, SetLock)(pid(), fresh, true));
  EXPECT_FALSE(HF(map, GetMosaicFlag)(pid(), m));
}

TEST_F(HostFns, ReadAndWriteMapAreRowMajorWhateverTheAllocation) {
  // 0 is a single block. Neither 4 nor 5 divides 9 or 7, so both mosaics have partly used tiles at
  // the right and bottom edges, where a wrong row stride would show.
  for (int32_t tileSize : {0, 4, 5}) {
    SCOPED_TRACE(tileSize);
    const QHANDLE m = NewMap(9, 7, QM_CLUSTER, tileSize);
    std::vector<uint8_t> px(9 * 7 * 2);
    // Since 7 is odd, the 126 values differ from one another modulo 256, so a byte that lands in
    // the wrong place cannot match by chance.
    for (size_t k = 0; k < px.size(); ++k) px[k] = static_cast<uint8_t>(k * 7 + 1);
    ASSERT_TRUE(host.WriteMap(m, px));
    EXPECT_EQ(host.ReadMap(m), px);
    uint8_t out[2];
    ASSERT_TRUE(HF(map, GetPixel)(pid(), m, 6, 5, out));
    // Pixel (6, 5) is number 5 * 9 + 6 = 51, at bytes 102 and 103 for each of the three tile
    // sizes.
    EXPECT_EQ(out[0], px[2 * (5 * 9 + 6)]);
    EXPECT_EQ(out[1], px[2 * (5 * 9 + 6) + 1]);
    // One byte short of the 126 that the map holds, which is refused.
    px.pop_back();
    EXPECT_FALSE(host.WriteMap(m, px));
  }
}

TEST_F(HostFns, BusyFlagIsATryLock) {
  const QHANDLE m = NewMap(4, 4, QM_RGB, 0);
  EXPECT_FALSE(HF(map, SetBusyFlag)(pid(), 0, true));
  EXPECT_TRUE(HF(map, SetBusyFlag)(pid(), m, true));
  // A busy map gives false at once, so the caller has to test the result before going on.
  EXPECT_FALSE(HF(map, SetBusyFlag)(pid(), m, true));
  MapInfo info;
  ASSERT_TRUE(host.GetMapInfo(m, &info));
  EXPECT_TRUE(info.busy);
  EXPECT_TRUE(HF(map, SetBusyFlag)(pid(), m, false));
  EXPECT_TRUE(HF(map, SetBusyFlag)(pid(), m, false));
  EXPECT_TRUE(HF(map, SetBusyFlag)(pid(), m, true));
  // The host's side clears the same flag, after which the module can take it again.
  host.SetBusy(m, false);
  EXPECT_TRUE(HF(map, SetBusyFlag)(pid(), m, true));
}

TEST_F(HostFns, MapFlagsAndNamesInTheProject) {
  const QHANDLE m = NewMap(4, 4, QM_RGB, 0);
  const QHANDLE other = host.CreateVar(QT_MAP);
  // Set in the order 5, 1 but reported as 1, 5. Flag 9 is given the value 0 and so does not appear
  // in the list.
  EXPECT_TRUE(HF(map, SetFlag)(pid(), m, 5, 1));
  EXPECT_TRUE(HF(map, SetFlag)(pid(), m, 1, 1));
  EXPECT_TRUE(HF(map, SetFlag)(pid(), m, 9, 0));
  MapInfo info;
  ASSERT_TRUE(host.GetMapInfo(m, &info));
  EXPECT_EQ(info.flagsSet, (std::vector<int32_t>{1, 5}));
  const QHANDLE s = host.CreateVar(QT_STRING);
  // The name is delivered in a string variable that the caller supplies; the second call with s
  // replaces the first name.
  HF(map, GetNameInProject)(pid(), m, s);
  const std::string name = host.GetText(s);
  EXPECT_EQ(name, info.name);
  EXPECT_EQ(name.rfind("map", 0), 0u) << name;
  // This map was never initialised and still has a name, different from the first one.
  HF(map, GetNameInProject)(pid(), other, s);
  EXPECT_NE(host.GetText(s), name);
}

}  // namespace
