// The host's limits met before the work: a raster past what is decoded
// whole goes to the tile store whatever the memory limit, a run that could
// not end (an output that cannot take a map kept on disk, tiles that do not
// fit what the limit leaves, too little scratch space, tile records past
// the limit) is refused with what would work, and a raster far wider than
// the limit is read in windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/files/image_files.h"
#include "host/files/rows.h"
#include "host/model/impl.h"
#include "host/store/tile_store.h"
#include "tests/support/fixture.h"
#include "tests/support/qorvane_runs.h"

#if defined(__linux__)
#include <sys/statvfs.h>
#endif

namespace fs = std::filesystem;

namespace {

class LimitsTest : public vtest::HostTest {
 protected:
  qhost::MapInfo Info(QHANDLE m) {
    qhost::MapInfo info;
    EXPECT_TRUE(host.GetMapInfo(m, &info));
    return info;
  }
  static qhost::Image Pattern(int32_t w, int32_t h) {
    qhost::Image img;
    img.mapType = QM_RGB;
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return img;
  }
  static qhost::Host::PlannedMap Planned(int32_t w, int32_t h, const std::string& out = "") {
    qhost::Host::PlannedMap m;
    m.width = w;
    m.height = h;
    m.mapType = QM_RGB;
    m.outPath = out;
    return m;
  }
};

#if defined(QHOST_WITH_GDAL)
// Past the in-memory pixel maximum a GeoTIFF is loaded block by block into
// the tile store, without a memory limit and under a large one alike (a
// larger limit once refused what a smaller one took); below it, a map in
// memory as before.
TEST_F(LimitsTest, ARasterPastTheDecodeMaximumGoesFileBackedWhateverTheLimit) {
  const std::string path = ::testing::TempDir() + "limits_past_max.tif";
  const qhost::Image img = Pattern(300, 200);
  std::string error;
  ASSERT_TRUE(qhost::WriteImageFile(path, "tif", img, &error)) << error;
  struct Case {
    uint64_t limit;
    int64_t pixelMax;
    bool fileBacked;
  } cases[] = {{0, 50000, true}, {uint64_t(1) << 30, 50000, true}, {0, 60000, false}, {uint64_t(1) << 30, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", maximum " + std::to_string(c.pixelMax));
    host.SetMemoryLimit(c.limit, 128);
    host.SetInMemoryPixelMax(c.pixelMax);
    const QHANDLE m = host.CreateVar(QT_MAP);
    ASSERT_TRUE(host.LoadImage(m, path, 0, &error)) << error;
    EXPECT_EQ(Info(m).fileBacked, c.fileBacked);
    EXPECT_TRUE(host.ReadMap(m) == img.pixels);
    host.DeleteVar(m);
  }
  std::remove(path.c_str());
}

// A raster far wider than a sixteenth of the limit comes in windows of its
// row of blocks, into tiles whose edges are not the windows' (a tile edge
// of 300): the same pixels.
TEST_F(LimitsTest, AVeryWideRasterIsReadInWindowsIntoItsTiles) {
  const std::string path = ::testing::TempDir() + "limits_wide.tif";
  const qhost::Image img = Pattern(20000, 70);
  std::string error;
  ASSERT_TRUE(qhost::WriteImageFile(path, "tif", img, &error)) << error;
  host.SetMemoryLimit(2 << 20, 300);
  const QHANDLE m = host.CreateVar(QT_MAP);
  ASSERT_TRUE(host.LoadImage(m, path, 0, &error)) << error;
  EXPECT_TRUE(Info(m).fileBacked);
  EXPECT_EQ(Info(m).tileSize, 300);
  EXPECT_TRUE(host.ReadMap(m) == img.pixels);
  std::remove(path.c_str());
}
#endif

// Before the work, the plan of a run's maps: what the limit sends to the
// tile store, and the refusals, each naming what would work.
TEST_F(LimitsTest, APlanRefusesARunThatCouldNotEndAndSaysWhatWould) {
  const int32_t N = 2048;  // 12 MiB a map
  struct Case {
    const char* what;
    uint64_t limit;
    int32_t tileSize, radius;
    std::string out;
    std::string why;  // empty: planned
  } cases[] = {
      {"a JPEG of a map kept on disk", 8 << 20, 512, 0, "o.jpg",
       "cannot write image file 'o.jpg': a map of 2048 x 2048 kept on disk is written row by row, which jpg files "
       "cannot be here: save it as " + qhost::StoredMapFormats(QM_RGB)},
      {"a JPEG of a map in memory", 64 << 20, 512, 0, "o.jpg", ""},
      {"a bitmap of a map kept on disk", 8 << 20, 512, 6, "o.bmp", ""},
      {"tiles larger than the budget holds for a window", 8 << 20, 2048, 6, "o.bmp",
       "tiles of 2048 x 2048 pixels (12 MiB each): the 8 MiB the memory limit leaves for maps kept on disk hold 0, "
       "and a window of half-width 6 reads 10 at a time (its input's tiles around one, and one of its output's): "
       "give --tile-size 512 or less, or raise --memory-limit so that 120 MiB are left for them"},
      {"a wider window", 8 << 20, 512, 600, "o.bmp",
       "tiles of 512 x 512 pixels (1 MiB each): the 8 MiB the memory limit leaves for maps kept on disk hold 10, "
       "and a window of half-width 600 reads 26 at a time (its input's tiles around one, and one of its output's): "
       "give --tile-size 128 or less, or raise --memory-limit so that 20 MiB are left for them"},
      {"tiles larger than the budget holds for a tile walk", 4 << 20, 1024, 0, "o.bmp",
       "tiles of 1024 x 1024 pixels (3 MiB each): the 4 MiB the memory limit leaves for maps kept on disk hold 1, "
       "and the routine holds 3 at a time (one of each map): give --tile-size 512 or less, or raise --memory-limit "
       "so that 9 MiB are left for them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.SetMemoryLimit(c.limit, c.tileSize);
    std::vector<qhost::Host::PlannedMap> maps = {Planned(N, N), Planned(N, N, c.out)};
    std::string why;
    EXPECT_EQ(host.PlanRun(&maps, c.radius, false, &why), c.why.empty());
    EXPECT_EQ(why, c.why);
  }
  // A map kept on disk written row by row holds a row of its tiles.
  host.SetMemoryLimit(8 << 20, 512);
  std::vector<qhost::Host::PlannedMap> wide = {Planned(20000, 600), Planned(20000, 600, "wide.png")};
  std::string whyWide;
  EXPECT_FALSE(host.PlanRun(&wide, 0, true, &whyWide));
  EXPECT_EQ(whyWide, "cannot write image file 'wide.png' within the memory limit: it is written row by row from 40 "
                     "tiles across (30 MiB), past the 8 MiB the limit leaves for maps kept on disk: raise "
                     "--memory-limit so that 30 MiB are left for them");

  // Without --tile-size, the edge is picked: the largest of the halvings that fits.
  host.SetMemoryLimit(8 << 20, 2048);
  std::vector<qhost::Host::PlannedMap> maps = {Planned(N, N), Planned(N, N, "o.bmp")};
  std::string why;
  ASSERT_TRUE(host.PlanRun(&maps, 6, true, &why)) << why;
  EXPECT_TRUE(maps[0].fileBacked && maps[1].fileBacked);
  const QHANDLE m = host.CreateVar(QT_MAP);
  ASSERT_TRUE(host.InitMap(m, N, N, QM_RGB, 0));
  EXPECT_EQ(Info(m).tileSize, 512);

  // Scratch space: a map of 12 TB, whatever the disk.
  host.SetMemoryLimit(uint64_t(64) << 30, 8192);
  maps = {Planned(2000000, 2000000)};
  EXPECT_FALSE(host.PlanRun(&maps, 0, false, &why));
  const std::string start = "not enough disk space for scratch files in " + qhost::TileStore::ScratchDir() +
                            ": the run needs about 11524800 MiB, ";
  EXPECT_EQ(why.substr(0, start.size()), start) << why;
  EXPECT_NE(why.find(" are free (set TMPDIR to a larger disk, or raise --memory-limit)"), std::string::npos) << why;
}

// A tile's record, the store's entry and its handle are host memory too: a
// tiny tile edge on a large map is refused with the least edge that keeps
// them within a quarter of the limit, and small tiles are counted as the
// memory they take.
TEST_F(LimitsTest, TileRecordsCountAgainstTheLimit) {
  host.SetMemoryLimit(8 << 20, 2);
  const QHANDLE m = host.CreateVar(QT_MAP);
  EXPECT_FALSE(host.InitMap(m, 2048, 2048, QM_RGB, 2));
  // (Some 170 bytes a tile in 64-bit builds, 110 in 32-bit ones.)
  const uint64_t per = qhost::Host::Impl::TileRecordBytes();
  const uint64_t mib = (uint64_t(1048576) * per + (1 << 20) - 1) >> 20;
  int32_t least = 2;
  while (uint64_t(2048 / least) * uint64_t(2048 / least) * per > (2u << 20)) least *= 2;
  EXPECT_EQ(host.LastStoreError(), "a map of 2048 x 2048 in tiles of 2 has 1048576 tiles, whose records take " +
                                       std::to_string(mib) +
                                       " MiB, past the 2 MiB (a quarter of the memory limit) the host gives them: "
                                       "give a tile edge of at least " + std::to_string(least) + " (--tile-size " +
                                       std::to_string(least) + ")");
  ASSERT_TRUE(host.InitMap(m, 2048, 2048, QM_RGB, least));
  EXPECT_TRUE(Info(m).fileBacked);
  std::vector<uint8_t> row(2048 * 3, 0x42);
  for (int32_t y = 0; y < 2048; ++y) ASSERT_TRUE(host.WriteRows(m, y, 1, row.data()));
  // The records held, the budget is what they leave; tiles under a page
  // come from the heap and count with the allocator's share as they fill it.
  const qhost::Host::TileStoreStats stats = host.StoreStats();
  const uint64_t tiles = uint64_t(2048 / least) * uint64_t(2048 / least), bytes = uint64_t(least) * least * 3;
  ASSERT_LT(bytes, 4096u);
  EXPECT_EQ(stats.budget, (uint64_t(8) << 20) - tiles * per);
  EXPECT_LE(stats.peakResident, stats.budget);
  EXPECT_GT(stats.peakResident + (bytes + 15) / 16 * 16 + 16, stats.budget);
  EXPECT_EQ(stats.peakResident % ((bytes + 15) / 16 * 16 + 16), 0u);
}

// Scratch space follows what a map holds, not its declared size: tiles
// still all zero are never written out, and a scratch folder in memory
// (tmpfs) is not reserved up front, where the reservation would take that
// memory at once.
TEST_F(LimitsTest, ScratchSpaceFollowsThePixelsNotTheDeclaredSize) {
  host.SetMemoryLimit(1 << 20, 64);
  const QHANDLE m = host.CreateVar(QT_MAP);
  ASSERT_TRUE(host.InitMap(m, 2000, 1000, QM_RGB, 0));
  std::vector<uint8_t> row(2000 * 3, 0);
  for (int32_t y = 0; y < 1000; ++y) {
    row[3 * 1000] = y == 500 ? 9 : 0;  // one pixel of one tile set
    ASSERT_TRUE(host.WriteRows(m, y, 1, row.data()));
  }
  std::vector<uint8_t> all = host.ReadMap(m);
  EXPECT_EQ(host.StoreStats().bytesWritten, uint64_t{64} * 64 * 3);
  EXPECT_EQ(all[(size_t{500} * 2000 + 1000) * 3], 9);
  host.DeleteVar(m);
#if defined(__linux__)
  struct statvfs s;
  if (statvfs("/dev/shm", &s) != 0 || s.f_bavail * s.f_frsize < (uint64_t(1) << 30)) GTEST_SKIP() << "no /dev/shm";
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", "/dev/shm", 1);
  ASSERT_TRUE(qhost::TileStore::ScratchInMemory());
  {
    qhost::Host h2;
    h2.SetMemoryLimit(16 << 20, 512);
    const QHANDLE big = h2.CreateVar(QT_MAP);
    ASSERT_TRUE(h2.InitMap(big, 10000, 10000, QM_RGB, 0));  // 286 MiB declared
    struct statvfs after;
    ASSERT_EQ(statvfs("/dev/shm", &after), 0);
    const int64_t taken = (int64_t(s.f_bavail) - int64_t(after.f_bavail)) * int64_t(s.f_frsize);
    EXPECT_LT(taken, int64_t{64} << 20) << "taken " << taken;
  }
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
#endif
}

#if !defined(_WIN32)
// qorvane plans the call before it: an output that cannot take the map as
// the limit keeps it, or a k-means option run whose table of colours could
// pass the limit, is refused before the module runs, and writes nothing.
TEST_F(LimitsTest, QorvaneRefusesBeforeTheCall) {
  fs::path exe, module;
  ASSERT_TRUE(qorvane_runs::BuiltQorvane(&exe, &module)) << "VANTREL_BUILD_DIR is not set (run through ctest)";
  const fs::path dir = fs::path(::testing::TempDir()) / "limits_cli";
  fs::remove_all(dir);
  fs::create_directories(dir);
  qorvane_runs::SaveRegionImage((dir / "big.bmp").string(), 2048, 2048);
  const fs::path err = dir / "err.txt";
  struct Case {
    const char* args;
    const char* out;
    std::string err;
  } cases[] = {
      {"call calc.RGB.SmoothGaussian --in hInputMapRGB=big.bmp --out hOutputMapRGB=out.jpg HalfWidthAtHalfMax=2",
       "out.jpg",
       "qorvane: cannot write image file 'out.jpg': a map of 2048 x 2048 kept on disk is written row by row, which "
       "jpg files cannot be here: save it as " + qhost::StoredMapFormats(QM_RGB) + "\n"},
      {"call calc.Vantrel.KmeansRGB --in hMap=big.bmp --out hMask=mask.png --out hCentroids=c.csv nClusters=4 "
       "nIterations=2 hOptions=\"init=kmeans++ space=lab\"",
       "mask.png",
       "qorvane: hOptions: k-means with options gathers the map's distinct colours into a table, up to 4194304 of "
       "them for a map of 2048 x 2048 (about 256 MiB), past a quarter of the memory limit (2 MiB): add "
       "sample=32768 (or fewer pixels) to hOptions, or raise --memory-limit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string line = "cd '" + dir.string() + "' && '" + exe.string() + "' --plugin '" + module.string() +
                             "' --no-progress --memory-limit 16M " + c.args + " 2>'" + err.string() + "' >/dev/null";
    EXPECT_EQ(qorvane_runs::ExitStatus(std::system(line.c_str())), 1);
    EXPECT_EQ(qorvane_runs::ReadBytes(err), c.err);
    EXPECT_FALSE(fs::exists(dir / c.out));
  }
  fs::remove_all(dir);
}
#endif

}  // namespace
