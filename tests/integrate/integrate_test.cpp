// IntegrateCentroidsRGB through the reference host: means and counts per
// cluster, the painted output, the buffers' checks, refusals, cancel and
// what every call leaves behind.
#include <algorithm>
#include <set>

#include "tests/support/kmeans_fixture.h"

namespace {

using ktest::Rgb;
using ktest::SameCentroids;

// IErr and IWarn build their expected messages from this name. kAbortLine and the title check in
// OneProgressBarRunsOverBothPasses spell the name out themselves, so a change of name has to be
// made there too.
const char* const kI = "IntegrateCentroidsRGB";
std::string IErr(const std::string& t) { return ktest::Err(kI, t); }
std::string IWarn(const std::string& t) { return ktest::Warn(kI, t); }
// Expected in Logs(), not in Reports(), and only when a run stops after the maps' busy flags were
// taken: a bad mask value, a cancel or a failed pixel access. Refusals before that point, a busy
// map included, must leave Logs() empty.
const char* const kAbortLine = "Vantrel::IntegrateCentroidsRGB - aborted following errors";
// Reported once for each map whose direct interface the host refuses, just ahead of the routine's
// own warning about that map. The comparison is exact, line break included.
const char* const kNoMem = "CqMap::OpenDirectInterface error:\r\n - cannot get mem handle";

// Holds one small sample with its results worked out by hand, so that the tests can reach the same
// numbers by different routes: direct, per pixel, tiled, with or without output and buffers. A
// change to kPixels or kIdx has to be carried through kMeans, kCounts and kPainted, and through
// the partial results that the stop and cancel tests expect.
class IntegrateTest : public ktest::ClusterTest {
 protected:
  // Six pixels in clusters 0 (one pixel), 1 (two) and 3 (three) of five.
  const std::vector<Rgb> kPixels{{10, 200, 37}, {100, 0, 0}, {101, 50, 3}, {7, 8, 9}, {8, 8, 9}, {8, 9, 255}};
  // Clusters 2 and 4 get no pixel, so runs with five clusters also cover empty ones.
  const std::vector<uint16_t> kIdx{0, 1, 1, 3, 3, 3};
  // The means keep their fractions: cluster 1 is (100 + 101) / 2 = 100.5, (0 + 50) / 2 = 25 and (0
  // + 3) / 2 = 1.5. An empty cluster must give zeros, not the result of a division by its count of
  // 0.
  const std::vector<QorRGBf> kMeans{{10.0f, 200.0f, 37.0f},
                                    {100.5f, 25.0f, 1.5f},
                                    {0.0f, 0.0f, 0.0f},
                                    {23.0f / 3.0f, 25.0f / 3.0f, 273.0f / 3.0f},
                                    {0.0f, 0.0f, 0.0f}};
  const std::vector<int64_t> kCounts{1, 2, 0, 3, 0};
  // Painting cuts the fraction off instead of rounding: cluster 1's 100.5 and 1.5 become 100 and
  // 1, and cluster 3's 23 / 3 = 7.67 becomes 7, where rounding would give 8.
  const std::vector<Rgb> kPainted{{10, 200, 37}, {100, 25, 1}, {100, 25, 1}, {7, 8, 91}, {7, 8, 91}, {7, 8, 91}};

  // liveBefore has to be taken after the test has made its own variables and just before the call;
  // an equal count afterwards then shows that whatever the routine created was deleted again.
  // Handles that are not maps are passed over, as they have no busy flag to look at.
  void ExpectReleased(const std::vector<QHANDLE>& maps, size_t liveBefore) {
    for (QHANDLE m : maps) {
      if (host.TypeOf(m) == QT_MAP) {
        EXPECT_FALSE(Busy(m));
      }
    }
    EXPECT_EQ(host.LiveVariables(), liveBefore);
  }
  // Gives a typed buffer whose bytes are all 0x5C, so a routine that added to old contents instead
  // of clearing them would return wrong sums. The fill takes 8 bytes an item for QB_INT64 and 12
  // for anything else, which fits QB_RGBF; another type needs its own size here.
  QHANDLE Junk(int32_t items, int32_t type) {
    QHANDLE b = host.CreateVar(QT_BUFFER);
    EXPECT_TRUE(host.InitBuffer(b, items, type));
    std::fill_n(static_cast<uint8_t*>(host.BufferData(b)), items * (type == QB_INT64 ? 8 : 12), 0x5C);
    return b;
  }
};

// Four ways through the routine must end in the same means, counts and pixels; only the reports
// and the output's layout may differ.
TEST_F(IntegrateTest, MeansCountsAndPaintPerCluster) {
  struct Case {
    const char* name;
    bool typedBuffers;  // else untyped: the routine initialises them and must clear what the host gives
    int32_t tile;
    bool refuse;
  } cases[] = {{"typed buffers with old contents", true, 0, false},
               {"untyped buffers", false, 0, false},
               {"per pixel", false, 0, true},
               {"mosaic", true, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QHANDLE img = PixelMap(3, 2, kPixels, c.tile);
    QHANDLE mask = MaskMap(3, 2, kIdx, c.tile);
    QHANDLE out = host.CreateVar(QT_MAP);
    // The refusal is set on an output that already has the input's size and type, so the routine
    // can keep it as it is and the reports hold no re-allocation warning.
    if (c.refuse) {
      ASSERT_TRUE(host.InitMap(out, 3, 2, QM_RGB));
      host.RefuseDirect(out, true);
    }
    host.RefuseDirect(img, c.refuse);
    host.RefuseDirect(mask, c.refuse);
    QHANDLE cent = c.typedBuffers ? Junk(5, QB_RGBF) : host.CreateVar(QT_BUFFER);
    QHANDLE cnt = c.typedBuffers ? Junk(5, QB_INT64) : host.CreateVar(QT_BUFFER);
    host.ClearMessages();
    // Counted after the maps and buffers above exist, so only what the call itself leaves behind
    // can change the number.
    const size_t live = host.LiveVariables();
    ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, out, cent, cnt, 5));
    EXPECT_TRUE(SameCentroids(CentroidsOf(cent), kMeans));
    EXPECT_EQ(CountsOf(cnt), kCounts);
    EXPECT_EQ(PixelsOf(out), kPainted);
    const qhost::MapInfo o = Info(out);
    EXPECT_EQ(o.mapType, QM_RGB);
    // An output the routine has to allocate follows the input's layout: a mosaic input with tiles
    // of 2 gives a mosaic output with the same tile size, a plain input a plain one.
    EXPECT_EQ(o.allocMode, c.tile ? 2 : 1);
    EXPECT_EQ(o.tileSize, c.tile);
    EXPECT_EQ(o.flagsSet, (std::vector<int32_t>{1, 5}));
    // The pairs come in the order input, mask, output. The mask's warning also says "input", which
    // is why that text is expected twice.
    if (c.refuse) {
      EXPECT_EQ(Reports(), (std::vector<std::string>{kNoMem, IWarn("cannot open direct interface for input"), kNoMem,
                                                     IWarn("cannot open direct interface for input"), kNoMem,
                                                     IWarn("cannot open direct interface for output")}));
    } else {
      EXPECT_TRUE(Reports().empty());
    }
    EXPECT_TRUE(Logs().empty());
    // Flags are set on the output only; the mask is read and must come back without any.
    EXPECT_TRUE(Info(mask).flagsSet.empty());
    ExpectReleased({img, mask, out}, live);
  }
}

// A null output skips the paint pass, and the means and counts must not depend on it.
TEST_F(IntegrateTest, WithoutOutputOnlyTheBuffersAreFilled) {
  QHANDLE img = PixelMap(3, 2, kPixels);
  QHANDLE mask = MaskMap(3, 2, kIdx);
  QHANDLE cent = host.CreateVar(QT_BUFFER), cnt = host.CreateVar(QT_BUFFER);
  host.ClearMessages();
  const size_t live = host.LiveVariables();
  host.EnableCallLog(true);
  host.ClearCallLog();
  ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, 0, cent, cnt, 5));
  EXPECT_TRUE(SameCentroids(CentroidsOf(cent), kMeans));
  EXPECT_EQ(CountsOf(cnt), kCounts);
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(Logs().empty());
  const std::set<std::string> ours{std::to_string(img), std::to_string(mask)};
  for (const qhost::HostCall& call : host.CallLog()) {
    if (call.name.rfind("map.", 0) == 0) {
      EXPECT_TRUE(ours.count(call.args.at(0))) << call.name;
    }
  }
  EXPECT_EQ(CountCalls("map.SetFlag"), 0u);
  EXPECT_EQ(CountCalls("map.Init") + CountCalls("map.Init2"), 0u);
  ExpectReleased({img, mask}, live);
}

// With null handles the routine needs buffers of its own, since painting reads the means. The
// painted pixels show that they were filled, and the live count in ExpectReleased that they were
// deleted.
TEST_F(IntegrateTest, NullBuffersStandInAndAreDeleted) {
  QHANDLE img = PixelMap(3, 2, kPixels);
  QHANDLE mask = MaskMap(3, 2, kIdx);
  QHANDLE out = host.CreateVar(QT_MAP);
  host.ClearMessages();
  const size_t live = host.LiveVariables();
  ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, out, 0, 0, 5));
  EXPECT_EQ(PixelsOf(out), kPainted);
  EXPECT_TRUE(Reports().empty());
  ExpectReleased({img, mask, out}, live);
}

// With 65536 clusters each 16-bit value names a cluster, so 65535 must be counted and painted here
// instead of being taken as no data.
TEST_F(IntegrateTest, LargestIndexCountsWithTheLargestClusterCount) {
  QHANDLE img = PixelMap(2, 1, {{1, 2, 3}, {4, 5, 6}});
  QHANDLE mask = MaskMap(2, 1, {65535, 0});
  QHANDLE cent = host.CreateVar(QT_BUFFER), cnt = host.CreateVar(QT_BUFFER);
  QHANDLE out = host.CreateVar(QT_MAP);
  host.ClearMessages();
  ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, out, cent, cnt, 65536));
  const std::vector<int64_t> counts = CountsOf(cnt);
  ASSERT_EQ(counts.size(), 65536u);
  EXPECT_EQ(counts[65535], 1);
  EXPECT_EQ(counts[0], 1);
  // All clusters but the two used stay at zero: 65536 - 2 = 65534.
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 0), 65534);
  EXPECT_TRUE(SameCentroids({CentroidsOf(cent)[65535]}, {QorRGBf{1, 2, 3}}));
  EXPECT_EQ(PixelsOf(out), (std::vector<Rgb>{{1, 2, 3}, {4, 5, 6}}));
}

// Valid clusters run from 0 to 4, so 5 is the smallest value that is neither a cluster nor no
// data. The first pass meets it and ends the run before anything is painted.
TEST_F(IntegrateTest, AMaskValueOutOfRangeStopsBeforeThePaint) {
  QHANDLE img = PixelMap(3, 2, kPixels);
  QHANDLE mask = MaskMap(3, 2, {0, 1, 1, 5, 3, 3});  // pixel 3 names cluster 5 of 5
  QHANDLE out = NewPatternMap(3, 2, 4);
  const std::vector<Rgb> before = PixelsOf(out);
  QHANDLE cent = host.CreateVar(QT_BUFFER), cnt = host.CreateVar(QT_BUFFER);
  host.ClearMessages();
  const size_t live = host.LiveVariables();
  host.EnableCallLog(true);
  host.ClearCallLog();
  EXPECT_FALSE(IntegrateCentroidsRGB(img, mask, out, cent, cnt, 5));
  EXPECT_EQ(Reports(), (std::vector<std::string>{IErr("invalid mask value")}));
  EXPECT_EQ(Logs(), (std::vector<std::string>{kAbortLine}));
  // The progress step is made before the mask value is checked: pixels 0 to 3 each make one,
  // though pixel 3 is then left out of the sums.
  EXPECT_EQ(CountCalls("progbox.SetProgress"), 4u);
  EXPECT_EQ(PixelsOf(out), before);
  // The output's flags are set even though no pixel of it was painted.
  EXPECT_EQ(Info(out).flagsSet, (std::vector<int32_t>{1, 5}));
  // The means of the pixels taken before the stop.
  EXPECT_EQ(CountsOf(cnt), (std::vector<int64_t>{1, 2, 0, 0, 0}));
  // Only clusters 0 and 1 had all their pixels taken before the stop, so only their means can
  // equal the full result.
  const std::vector<QorRGBf> c = CentroidsOf(cent);
  EXPECT_TRUE(SameCentroids(std::vector<QorRGBf>(c.begin(), c.begin() + 2),
                            std::vector<QorRGBf>(kMeans.begin(), kMeans.begin() + 2)));
  ExpectReleased({img, mask, out}, live);
}

// The routine may initialise an empty buffer but must refuse one that already has items of another
// type or number, because a caller may rely on them. The refusal comes before any busy flag,
// progress step or output flag.
TEST_F(IntegrateTest, BuffersOfTheWrongShapeAreRefusedBeforeAnyFlag) {
  struct Case {
    const char* text;
    int32_t centItems, centType;  // type -1: untyped items
    int32_t cntItems, cntType;
  } cases[] = {
      {"invalid type for centroid buffer", 5, QB_INT64, 5, QB_INT64},
      {"invalid item count for centroid buffer", 6, QB_RGBF, 5, QB_INT64},
      {"invalid item count for centroid buffer", 4, QB_RGBF, 0, 0},
      {"invalid type for centroid count buffer", 5, QB_RGBF, 5, QB_RGBF},
      {"invalid item count for centroid count buffer", 5, QB_RGBF, 6, QB_INT64},
      {"invalid type for centroid buffer", 5, -1, 5, QB_INT64},
      {"invalid type for centroid count buffer", 0, 0, 5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QHANDLE img = PixelMap(3, 2, kPixels);
    QHANDLE mask = MaskMap(3, 2, kIdx);
    QHANDLE out = NewPatternMap(3, 2, 4);
    const std::vector<Rgb> before = PixelsOf(out);
    // Type 0 leaves the buffer as created, which the routine accepts and initialises itself. Type
    // -1 gives it items of 12 bytes without a type: as large as a centroid, but still refused
    // because the type is missing.
    auto make = [&](int32_t items, int32_t type) {
      QHANDLE b = host.CreateVar(QT_BUFFER);
      if (type > 0) {
        EXPECT_TRUE(host.InitBuffer(b, items, type));
      } else if (type < 0) {
        EXPECT_TRUE(ktest::InitUntyped(host, b, items, 12));
      }
      return b;
    };
    QHANDLE cent = make(c.centItems, c.centType), cnt = make(c.cntItems, c.cntType);
    // Item size follows the case's type, as in Junk. A buffer without data gives 0 bytes, which
    // makes the copy below an empty range.
    const size_t centBytes =
        host.BufferData(cent) ? static_cast<size_t>(host.BufferItems(cent)) * (c.centType == QB_INT64 ? 8 : 12) : 0;
    const std::vector<uint8_t> centBefore(static_cast<uint8_t*>(host.BufferData(cent)),
                                          static_cast<uint8_t*>(host.BufferData(cent)) + centBytes);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.EnableCallLog(true);
    host.ClearCallLog();
    EXPECT_FALSE(IntegrateCentroidsRGB(img, mask, out, cent, cnt, 5));
    EXPECT_EQ(Reports(), (std::vector<std::string>{IErr(c.text)}));
    EXPECT_TRUE(Logs().empty());
    EXPECT_EQ(CountCalls("map.SetBusyFlag"), 0u);
    EXPECT_EQ(CountCalls("progbox.SetProgress"), 0u);
    EXPECT_EQ(PixelsOf(out), before);
    EXPECT_TRUE(Info(out).flagsSet.empty());
    // The word "count" also matches the rows refused for the centroid buffer's item count; there
    // the refused buffer itself must keep its bytes. The null check passes over the row whose
    // centroid buffer was never initialised.
    if (std::string(c.text).find("count") != std::string::npos && host.BufferData(cent) != nullptr) {
      // The centroid buffer comes after the count buffer: not yet touched.
      EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(host.BufferData(cent)),
                                     static_cast<uint8_t*>(host.BufferData(cent)) + centBefore.size()),
                centBefore);
    }
    ExpectReleased({img, mask, out}, live);
  }
}

// An output is kept only if its size and type match the input. An unallocated one is set up
// silently, while replacing an allocated one must be reported, since its old contents are lost.
TEST_F(IntegrateTest, OutputsOfAnotherShapeAreReallocated) {
  struct Case {
    const char* name;
    int32_t imgTile;
    int32_t outW, outH, outType, outTile;  // outType 0: unallocated
    bool warning;
  } cases[] = {
      {"unallocated", 0, 0, 0, 0, 0, false},
      {"matching", 0, 4, 3, QM_RGB, 0, false},
      {"narrower", 0, 3, 3, QM_RGB, 0, true},
      {"lower", 0, 4, 2, QM_RGB, 0, true},
      {"a cluster map", 0, 4, 3, QM_CLUSTER, 0, true},
      {"unallocated, tiled input", 2, 0, 0, 0, 0, false},
      {"narrower, tiled input", 2, 3, 3, QM_RGB, 0, true},
  };
  const std::vector<Rgb> px{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6},
                            {7, 7, 7}, {8, 8, 8}, {9, 9, 9}, {10, 10, 10}, {11, 11, 11}, {12, 12, 12}};
  const std::vector<uint16_t> idx{0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 2, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QHANDLE img = PixelMap(4, 3, px, c.imgTile);
    QHANDLE mask = MaskMap(4, 3, idx, c.imgTile);
    QHANDLE out = host.CreateVar(QT_MAP);
    if (c.outType != 0) {
      ASSERT_TRUE(host.InitMap(out, c.outW, c.outH, c.outType, c.outTile));
      // Fills the old output with a value that no cluster paints, so a pixel left unpainted would
      // show in the comparison.
      ASSERT_TRUE(host.WriteMap(out, std::vector<uint8_t>(host.ReadMap(out).size(), 0xEE)));
    }
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, out, 0, 0, 3));
    if (c.warning) {
      EXPECT_EQ(Reports(),
                (std::vector<std::string>{IWarn("output was incorrect size or type; re-allocating output")}));
    } else {
      EXPECT_TRUE(Reports().empty());
    }
    const qhost::MapInfo o = Info(out);
    EXPECT_EQ(o.mapType, QM_RGB);
    EXPECT_EQ(o.width, 4);
    EXPECT_EQ(o.height, 3);
    // The tile size comes from the input, not from the old output: the plain map of the last row
    // has to become a mosaic with tiles of 2.
    EXPECT_EQ(o.tileSize, c.imgTile);
    // Cluster 0: 1, 2, 5, 6 -> 3.5; cluster 1: 3, 4, 7, 8 -> 5.5; cluster 2: 9..12 -> 10.5.
    const std::vector<uint8_t> v{3, 3, 5, 5, 3, 3, 5, 5, 10, 10, 10, 10};
    std::vector<Rgb> want;
    // The means end in .5 and are cut off, so 3.5 paints 3, 5.5 paints 5 and 10.5 paints 10.
    for (uint8_t b : v) want.push_back(Rgb{b, b, b});
    EXPECT_EQ(PixelsOf(out), want);
    ExpectReleased({img, mask, out}, live);
  }
}

// Each case spoils one thing in an otherwise valid call. A refused call must not have taken a
// flag, freed a map or made a progress step.
TEST_F(IntegrateTest, RefusalsBeforeAnyBufferOrFlag) {
  struct Case {
    const char* name;
    const char* text;
    int32_t n = 5;
    bool nullImg = false, nullMask = false, outIsMask = false, outIsImg = false;
    int32_t imgType = QM_RGB;
    int32_t maskW = 3, maskH = 2, maskType = QM_CLUSTER;
    int32_t tile = 0;
    const char* failFn = nullptr;
    uint64_t from = 1;
  };
  std::vector<Case> cases;
  // The reference returned is good only until the next add, because push_back may move the cases.
  // Each one is therefore completed before the next is added.
  auto add = [&](const char* name, const char* text) -> Case& {
    cases.push_back(Case());
    cases.back().name = name;
    cases.back().text = text;
    return cases.back();
  };
  // The input's own refusals, shared with KmeansRGB, are in
  // tests/job/cluster_input_refusals_test.cpp.
  add("null mask", "cannot attach mask map").nullMask = true;
  add("narrow mask", "mask must be a cluster mask of the input's size").maskW = 2;
  add("low mask", "mask must be a cluster mask of the input's size").maskH = 1;
  add("RGB mask", "mask must be a cluster mask of the input's size").maskType = QM_RGB;
  add("unallocated mask", "mask must be a cluster mask of the input's size").maskType = 0;
  {
    // Pixel sizes are asked for in the order input, mask, output. Failing from the second call on
    // lets the input pass and stops at the mask; failing from the third, as in the next case,
    // stops at the output.
    Case& c = add("mask pixel size", "mask pixel size too small for a cluster mask");
    c.failFn = "map.GetPixelSize";
    c.from = 2;
  }
  {
    Case& c = add("output pixel size", "output pixel size too small for RGB");
    c.failFn = "map.GetPixelSize";
    c.from = 3;
  }
  add("output is the mask", "output must be another map than the input and the mask").outIsMask = true;
  add("output is the input", "output must be another map than the input and the mask").outIsImg = true;
  add("output not allocated", "cannot initialise output").failFn = "map.Init";
  // The count buffer is initialised before the centroid buffer, so failing from the first
  // InitByType call hits the count buffer, and failing from the second the centroid buffer.
  add("count buffer not allocated", "cannot initialise centroid count buffer").failFn = "buffer.InitByType";
  {
    Case& c = add("centroid buffer not allocated", "cannot initialise centroid buffer");
    c.failFn = "buffer.InitByType";
    c.from = 2;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QHANDLE img = host.CreateVar(QT_MAP);
    if (c.imgType != 0) {
      ASSERT_TRUE(host.InitMap(img, 3, 2, c.imgType, c.tile));
    }
    if (c.imgType == QM_RGB) {
      ASSERT_TRUE(host.WriteMap(img, host.ReadMap(PixelMap(3, 2, kPixels))));
    }
    QHANDLE mask = host.CreateVar(QT_MAP);
    if (c.maskType != 0) {
      ASSERT_TRUE(host.InitMap(mask, c.maskW, c.maskH, c.maskType));
    }
    // Matters most when the mask is also passed as the output: a cluster map is the wrong type for
    // an output and would be re-allocated as RGB. Unchanged bytes and type show that the check for
    // the same map comes before that step.
    const std::vector<uint8_t> maskBefore = host.ReadMap(mask);
    QHANDLE out = host.CreateVar(QT_MAP);
    QHANDLE cent = host.CreateVar(QT_BUFFER), cnt = host.CreateVar(QT_BUFFER);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.EnableCallLog(true);
    host.ClearCallLog();
    if (c.failFn != nullptr) host.FailFunction(c.failFn, c.from);
    const QHANDLE outArg = c.outIsMask ? mask : c.outIsImg ? img : out;
    EXPECT_FALSE(IntegrateCentroidsRGB(c.nullImg ? 0 : img, c.nullMask ? 0 : mask, outArg, cent, cnt, c.n));
    host.ClearFaults();
    ASSERT_FALSE(Reports().empty());
    // Only the last report is compared, as a failing host call may put a report of its own ahead
    // of the routine's error.
    EXPECT_EQ(Reports().back(), IErr(c.text));
    EXPECT_TRUE(Logs().empty());
    EXPECT_EQ(CountCalls("map.SetBusyFlag"), 0u);
    EXPECT_EQ(CountCalls("map.Free"), 0u);
    EXPECT_EQ(CountCalls("progbox.SetProgress"), 0u);
    // The two cases about buffers do reach InitByType. In all others the refusal has to come
    // first, so both buffers must still be without a type.
    if (std::string(c.text).find("buffer") == std::string::npos) {
      EXPECT_EQ(CountCalls("buffer.InitByType"), 0u);
      EXPECT_EQ(host.BufferItemType(cent), 0);
      EXPECT_EQ(host.BufferItemType(cnt), 0);
    }
    EXPECT_EQ(host.ReadMap(mask), maskBefore);
    EXPECT_EQ(Info(mask).mapType, c.maskType);
    ExpectReleased({img, mask, out}, live);
  }
}

// Flags are taken in the order input, mask, output. When one is refused, those already taken are
// cleared in the same order, but the busy map's flag is left alone, as somebody else holds it.
// With a busy output, input and mask are set, the output is tried, then input and mask are
// cleared.
TEST_F(IntegrateTest, BusyMapsAreRefusedAndTheFlagsTakenAreCleared) {
  struct Case {
    int busy;  // 0 input, 1 mask, 2 output
    const char* text;
    std::vector<std::string> flagCalls;  // "map index:value" of every map.SetBusyFlag
  } cases[] = {
      {0, "input is busy", {"0:1"}},
      {1, "mask is busy", {"0:1", "1:1", "0:0"}},
      {2, "output is busy", {"0:1", "1:1", "2:1", "0:0", "1:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QHANDLE maps[3] = {PixelMap(3, 2, kPixels), MaskMap(3, 2, kIdx), NewPatternMap(3, 2, 1)};
    const std::vector<Rgb> before = PixelsOf(maps[2]);
    QHANDLE cent = Junk(5, QB_RGBF), cnt = Junk(5, QB_INT64);
    host.SetBusy(maps[c.busy], true);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.EnableCallLog(true);
    host.ClearCallLog();
    EXPECT_FALSE(IntegrateCentroidsRGB(maps[0], maps[1], maps[2], cent, cnt, 5));
    EXPECT_EQ(Reports(), (std::vector<std::string>{IErr(c.text)}));
    EXPECT_TRUE(Logs().empty());
    std::vector<std::string> flags;
    for (const qhost::HostCall& call : Calls("map.SetBusyFlag")) {
      // Turns the handle into its place in maps. A handle of any other map would give 3 and so
      // fail the comparison.
      const int i = static_cast<int>(std::find(maps, maps + 3, std::stoull(call.args.at(0))) - maps);
      flags.push_back(std::to_string(i) + ":" + call.args.at(1));
    }
    EXPECT_EQ(flags, c.flagCalls);
    // The map that was busy before the call must still be busy after it, and the other two must be
    // free.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Busy(maps[i]), i == c.busy);
    EXPECT_EQ(PixelsOf(maps[2]), before);
    // The buffers passed their checks and were cleared before the flags.
    EXPECT_TRUE(SameCentroids(CentroidsOf(cent), std::vector<QorRGBf>(5, QorRGBf{0, 0, 0})));
    EXPECT_EQ(CountsOf(cnt), std::vector<int64_t>(5, 0));
    // ExpectReleased cannot be used here, as it expects each map to be free and one of them is
    // still busy.
    EXPECT_EQ(host.LiveVariables(), live);
  }
}

// Both passes share one count: six pixels summed and six painted make 12 steps, or 6 without an
// output. A step reports the number of pixels done before it, so the values run from 0 to total -
// 1 and do not start again at the paint pass.
TEST_F(IntegrateTest, OneProgressBarRunsOverBothPasses) {
  for (bool output : {true, false}) {
    SCOPED_TRACE(output);
    QHANDLE img = PixelMap(3, 2, kPixels);
    QHANDLE mask = MaskMap(3, 2, kIdx);
    QHANDLE out = host.CreateVar(QT_MAP);
    host.EnableCallLog(true);
    host.ClearCallLog();
    ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, output ? out : 0, 0, 0, 5));
    const std::vector<qhost::HostCall> reports = Calls("progbox.SetProgress");
    const size_t total = output ? 12 : 6;
    ASSERT_EQ(reports.size(), total);
    for (size_t k = 0; k < total; ++k) {
      EXPECT_EQ(reports[k].args.at(1), std::to_string(k));
      EXPECT_EQ(reports[k].args.at(2), std::to_string(total));
    }
    const std::vector<qhost::HostCall> titles = Calls("progbox.SetTitle");
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].args.at(1), "IntegrateCentroidsRGB");
    EXPECT_EQ(CountCalls("progbox.ShowWnd"), 1u);
  }
}

TEST_F(IntegrateTest, CancelStopsThePassInHand) {
  // In the first pass: nothing painted; the means of the pixels taken,
  // the cancelled one included.
  {
    QHANDLE img = PixelMap(3, 2, kPixels);
    QHANDLE mask = MaskMap(3, 2, kIdx);
    QHANDLE out = NewPatternMap(3, 2, 9);
    const std::vector<Rgb> before = PixelsOf(out);
    QHANDLE cent = host.CreateVar(QT_BUFFER), cnt = host.CreateVar(QT_BUFFER);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.EnableCallLog(true);
    host.ClearCallLog();
    // The third step cancels, and its pixel still counts: pixels 0 to 2 give cluster 0 one pixel
    // and cluster 1 both of its own. An invalid mask value differs, as its pixel is left out.
    host.CancelProgressAt(3);
    EXPECT_FALSE(IntegrateCentroidsRGB(img, mask, out, cent, cnt, 5));
    EXPECT_EQ(Reports(), (std::vector<std::string>{IErr("aborted by user")}));
    EXPECT_EQ(Logs(), (std::vector<std::string>{kAbortLine}));
    EXPECT_EQ(CountCalls("progbox.SetProgress"), 3u);
    EXPECT_EQ(CountsOf(cnt), (std::vector<int64_t>{1, 2, 0, 0, 0}));
    EXPECT_TRUE(SameCentroids({CentroidsOf(cent)[1]}, {kMeans[1]}));
    EXPECT_EQ(PixelsOf(out), before);
    EXPECT_EQ(Info(out).flagsSet, (std::vector<int32_t>{1, 5}));
    ExpectReleased({img, mask, out}, live);
  }
  // In the paint pass: the pixel in hand is still painted, no later one.
  {
    QHANDLE img = PixelMap(3, 2, kPixels);
    QHANDLE mask = MaskMap(3, 2, kIdx);
    QHANDLE out = NewPatternMap(3, 2, 9);
    std::vector<Rgb> want = PixelsOf(out);
    std::copy(kPainted.begin(), kPainted.begin() + 2, want.begin());
    QHANDLE cent = host.CreateVar(QT_BUFFER), cnt = host.CreateVar(QT_BUFFER);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    // The first pass uses six steps, so step 8 is the second pixel of the paint pass. Two pixels
    // are painted and the rest keep the old pattern, while means and counts are already complete.
    host.CancelProgressAt(6 + 2);
    EXPECT_FALSE(IntegrateCentroidsRGB(img, mask, out, cent, cnt, 5));
    EXPECT_EQ(Reports(), (std::vector<std::string>{IErr("aborted by user")}));
    EXPECT_EQ(PixelsOf(out), want);
    EXPECT_EQ(CountsOf(cnt), kCounts);
    EXPECT_TRUE(SameCentroids(CentroidsOf(cent), kMeans));
    ExpectReleased({img, mask, out}, live);
  }
}

// The first pass reads input and mask for each pixel, so reads 5 and 6 both belong to the third
// pixel, at step 3. Those 12 reads done, painting reads only the mask: read 14 is the second
// painted pixel, at step 6 + 2 = 8, with one pixel already written. The second SetPixel call falls
// on the same step.
TEST_F(IntegrateTest, PixelAccessFailuresStopTheRun) {
  struct Case {
    const char* name;
    const char* failFn;
    uint64_t from;
    const char* text;
    size_t progress;
    bool painted;  // some pixel of the output written
  } cases[] = {
      {"input read", "map.GetPixel", 5, "call to CqMap::GetPixel failed for input", 3, false},
      {"mask read", "map.GetPixel", 6, "call to CqMap::GetPixel failed for input", 3, false},
      {"mask read while painting", "map.GetPixel", 14, "call to CqMap::GetPixel failed for input", 8, true},
      {"output write", "map.SetPixel", 2, "call to CqMap::SetPixel failed for output", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QHANDLE img = PixelMap(3, 2, kPixels);
    QHANDLE mask = MaskMap(3, 2, kIdx);
    QHANDLE out = NewPatternMap(3, 2, 2);
    const std::vector<Rgb> before = PixelsOf(out);
    // Only maps without a direct interface go through GetPixel and SetPixel, the calls that are
    // made to fail here.
    for (QHANDLE m : {img, mask, out}) host.RefuseDirect(m, true);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.EnableCallLog(true);
    host.ClearCallLog();
    host.FailFunction(c.failFn, c.from);
    EXPECT_FALSE(IntegrateCentroidsRGB(img, mask, out, 0, 0, 5));
    host.ClearFaults();
    ASSERT_FALSE(Reports().empty());
    // The refused direct interfaces have already been reported by now, so the error is the last
    // entry and not the only one.
    EXPECT_EQ(Reports().back(), IErr(c.text));
    EXPECT_EQ(Logs(), (std::vector<std::string>{kAbortLine}));
    EXPECT_EQ(CountCalls("progbox.SetProgress"), c.progress);
    EXPECT_EQ(PixelsOf(out) != before, c.painted);
    EXPECT_EQ(Info(out).flagsSet, (std::vector<int32_t>{1, 5}));
    ExpectReleased({img, mask, out}, live);
  }
}

// A direct interface whose geometry cannot be read is not used: that map
// goes through the host pixel by pixel and the output comes out the same.
TEST_F(IntegrateTest, ADirectInterfaceWithoutGeometryFallsBackToTheHost) {
  struct Case {
    uint64_t from;  // the GetPixelSize call that fails first: input, mask and output checked, then opened
    const char* warning;
  } cases[] = {{4, "cannot open direct interface for input"},
               {5, "cannot open direct interface for input"},
               {6, "cannot open direct interface for output"}};
  // The reference output comes from a run without faults, so the fallback is compared with the
  // direct route itself.
  QHANDLE clean = NewPatternMap(3, 2, 5);
  ASSERT_TRUE(IntegrateCentroidsRGB(PixelMap(3, 2, kPixels), MaskMap(3, 2, kIdx), clean, 0, 0, 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    QHANDLE img = PixelMap(3, 2, kPixels);
    QHANDLE mask = MaskMap(3, 2, kIdx);
    QHANDLE out = NewPatternMap(3, 2, 5);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    host.FailFunction("map.GetPixelSize", c.from);
    EXPECT_TRUE(IntegrateCentroidsRGB(img, mask, out, 0, 0, 5));
    host.ClearFaults();
    // The failing read fails from then on: later maps fall back as well.
    ASSERT_GE(Reports().size(), 2u);
    EXPECT_EQ(Reports()[0], "CqMap::OpenDirectInterface error:\r\n - invalid map geometry");
    // Calls 4, 5 and 6 open the input, the mask and the output. The case of call 5 is thus the
    // mask, whose warning also says "input".
    EXPECT_EQ(Reports()[1], IWarn(c.warning));
    EXPECT_EQ(PixelsOf(out), PixelsOf(clean));
    ExpectReleased({img, mask, out}, live);
  }
}

// A caller may hold the items of a typed buffer across the call: a typed
// buffer that passed its checks is filled in place, never re-allocated, even
// when the host then fails to say how many items it holds.
TEST_F(IntegrateTest, ATypedBufferIsFilledInPlace) {
  QHANDLE img = PixelMap(3, 2, kPixels);
  QHANDLE mask = MaskMap(3, 2, kIdx);
  QHANDLE cent = Junk(5, QB_RGBF), cnt = Junk(5, QB_INT64);
  const void* items = host.BufferData(cent);
  // Where the routine asks, after attaching, whether the buffer holds items.
  host.EnableCallLog(true);
  host.ClearCallLog();
  // Call count and log start together, so entry k of the log is host call number k + 1.
  host.ResetCallCount();
  // This first run only records the order of the calls. The second run repeats it with the same
  // arguments, so the call found here comes up at the same number.
  ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, 0, cent, cnt, 5));
  uint64_t nth = 0, seen = 0;
  const std::string centH = std::to_string(cent);
  for (size_t k = 0; k < host.CallLog().size() && nth == 0; ++k) {
    const qhost::HostCall& c = host.CallLog()[k];
    // The first question about the centroid buffer's items belongs to the shape check; the second
    // is the one to fail. The result is counted from 1, as FailNthCall takes it, and 0 means that
    // no such call was found.
    if (c.name == "buffer.nItems" && c.args.at(0) == centH && ++seen == 2) nth = k + 1;
  }
  ASSERT_NE(nth, 0u);
  ASSERT_EQ(host.CallCount(), host.CallLog().size());  // the log holds every call

  host.ClearMessages();
  host.FailNthCall(nth);
  ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, 0, cent, cnt, 5));
  host.ClearFaults();
  // The same address shows that the buffer was not re-allocated. The buffers still held the first
  // run's results, so unchanged counts also show that they were cleared before being filled again.
  EXPECT_EQ(host.BufferData(cent), items);
  EXPECT_TRUE(SameCentroids(CentroidsOf(cent), kMeans));
  EXPECT_EQ(CountsOf(cnt), kCounts);
}

// Both passes walk the tiles row by row, left to right, and each tile's
// pixels row by row: the order in which the host is asked for them.
TEST_F(IntegrateTest, MosaicsAreWalkedTileByTile) {
  const int32_t W = 10, H = 7, T = 4;  // 3 x 2 tiles: the last column 2 wide, the last row 3 high
  QHANDLE img = NewPatternMap(W, H, 3, T);
  std::vector<uint16_t> idx;
  for (int32_t i = 0; i < W * H; ++i) idx.push_back(static_cast<uint16_t>(i % 3));
  QHANDLE mask = MaskMap(W, H, idx, T);
  QHANDLE out = host.CreateVar(QT_MAP);
  host.EnableCallLog(true);
  host.ClearCallLog();
  ASSERT_TRUE(IntegrateCentroidsRGB(img, mask, out, 0, 0, 3));
  std::vector<std::string> want;
  // The expected order starts 0,0 to 3,0, then 0,1, because a tile is finished before the next
  // begins. The tile at tx 2, ty 0 covers only x 8 and 9, and the lower tiles only y 4 to 6, hence
  // the limits by W and H.
  for (int32_t ty = 0; ty < 2; ++ty) {
    for (int32_t tx = 0; tx < 3; ++tx) {
      for (int32_t y = ty * T; y < std::min(H, ty * T + T); ++y) {
        for (int32_t x = tx * T; x < std::min(W, tx * T + T); ++x) want.push_back(ktest::Fmt("%d,%d", x, y));
      }
    }
  }
  std::vector<std::string> inputReads, paints;
  for (const qhost::HostCall& c : host.CallLog()) {
    // The mask is read through the same call, so the reads are filtered by the input's handle.
    // Writes need no filter, since only the output is written.
    if (c.name == "map.GetPixel" && c.args.at(0) == std::to_string(img)) {
      inputReads.push_back(c.args.at(1) + "," + c.args.at(2));
    }
    if (c.name == "map.SetPixel") paints.push_back(c.args.at(1) + "," + c.args.at(2));
  }
  EXPECT_EQ(inputReads, want);
  EXPECT_EQ(paints, want);
  EXPECT_EQ(CountCalls("map.GetMosaicTile"), 0u);
  EXPECT_EQ(Info(out).tileSize, T);
  EXPECT_TRUE(Reports().empty());  // mosaics are not opened directly, and say nothing of it
}

}  // namespace
