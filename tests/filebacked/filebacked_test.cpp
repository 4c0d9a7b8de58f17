// File-backed mosaics: maps past the host's memory limit keep their tiles in
// a scratch file. The module must see exactly what an in-memory mosaic of
// the same tile size shows it, with tiles dropped and read again all along.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "algorithms/routines.h"
#include "algorithms/random15.h"
#include "binding/flat_wrappers.h"
#include "host/files/image_files.h"
#include "host/files/rows.h"
#include "tests/support/fixture.h"

namespace {

// The sanitizer build runs the module's per-pixel paths some twenty times
// slower: the large maps are smaller there (the release build keeps the sizes
// these tests are about).
constexpr bool kSanitized = vtest::kAddressSanitizer;

// Pattern rows: gradients with noise, the same for every host.
void PatternRow(int32_t w, int32_t h, int32_t y, uint32_t seed, uint8_t* row) {
  uint32_t s = (seed * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u) ^ 0x5bd1e995u;
  for (int32_t x = 0; x < w; ++x) {
    s = s * 1664525u + 1013904223u;
    row[3 * x] = static_cast<uint8_t>(((x * 7) / (w / 32 + 1)) * 23 ^ ((s >> 24) & 0x1F));
    row[3 * x + 1] = static_cast<uint8_t>(((y * 5) / (h / 32 + 1)) * 29 ^ ((s >> 16) & 0x1F));
    row[3 * x + 2] = static_cast<uint8_t>((((x / 64) + (y / 64)) * 61 + (s >> 8)) & 0xFF);
  }
}

std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class FileBackedTest : public vtest::HostTest {
 protected:
  // A pattern map of tile size T, filled row by row (never gathered).
  QHANDLE PatternMosaic(int32_t w, int32_t h, int32_t T, uint32_t seed = 7) {
    const QHANDLE m = host.CreateVar(QT_MAP);
    EXPECT_TRUE(host.InitMap(m, w, h, QM_RGB, T));
    // A band of rows per row of tiles.
    std::vector<uint8_t> band(static_cast<size_t>(w) * 3 * static_cast<size_t>(T));
    for (int32_t y0 = 0; y0 < h; y0 += T) {
      const int32_t n = std::min(T, h - y0);
      for (int32_t y = y0; y < y0 + n; ++y) {
        PatternRow(w, h, y, seed, band.data() + static_cast<size_t>(y - y0) * static_cast<size_t>(w) * 3);
      }
      EXPECT_TRUE(host.WriteRows(m, y0, n, band.data()));
    }
    return m;
  }
  bool FileBacked(QHANDLE m) {
    qhost::MapInfo info;
    return host.GetMapInfo(m, &info) && info.fileBacked;
  }
  std::vector<uint8_t> Bytes(QHANDLE buf) {
    const uint8_t* p = static_cast<const uint8_t*>(host.BufferData(buf));
    const size_t n = static_cast<size_t>(host.BufferItems(buf)) * (host.BufferItemType(buf) == QB_INT64 ? 8 : 12);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }
  // Every map and buffer that the routines write, in one run.
  struct Results {
    std::vector<std::vector<uint8_t>> maps, buffers;
    std::vector<bool> fileBacked;
    std::vector<std::string> reports;
  };
  Results RunAll(int32_t w, int32_t h, int32_t T, uint32_t randomState) {
    Results r;
    const QHANDLE in = PatternMosaic(w, h, T);
    r.fileBacked.push_back(FileBacked(in));
    auto keep = [&](QHANDLE m) {
      r.fileBacked.push_back(FileBacked(m));
      r.maps.push_back(host.ReadMap(m));
      host.DeleteVar(m);
    };
    // Box and Gaussian windows: the modes differ in their weights only, not in how they walk.
    for (int mode : {0, 3}) {
      const QHANDLE out = host.CreateVar(QT_MAP);
      EXPECT_TRUE(FilterRGB(in, out, mode, 1.0f)) << "mode " << mode;
      keep(out);
    }
    const QHANDLE hsi = host.CreateVar(QT_MAP);
    EXPECT_TRUE(RGB2HSI(in, hsi));
    keep(hsi);
    const QHANDLE mask = host.CreateVar(QT_MAP);
    const QHANDLE cent = host.CreateVar(QT_BUFFER);
    const QHANDLE cnt = host.CreateVar(QT_BUFFER);
    vantrel::SetRandomState(randomState);
    EXPECT_TRUE(KmeansRGB(in, mask, 12, 4, cent));
    r.buffers.push_back(Bytes(cent));
    // The painted map asked for as one block, as the clustering command does.
    const QHANDLE painted = host.CreateVar(QT_MAP);
    EXPECT_TRUE(host.InitMap(painted, w, h, QM_RGB, 0));
    EXPECT_TRUE(IntegrateCentroidsRGB(in, mask, painted, cent, cnt, 12));
    r.buffers.push_back(Bytes(cent));
    r.buffers.push_back(Bytes(cnt));
    keep(mask);
    keep(painted);
    host.DeleteVar(cent);
    host.DeleteVar(cnt);
    host.DeleteVar(in);
    r.reports = host.Reports();
    host.ClearMessages();
    return r;
  }
};

// A few thousand pixels a side, edges not a multiple of the tile, and a
// budget of twelve tiles: every routine walks far more than stays in memory.
TEST_F(FileBackedTest, EveryRoutineGivesTheInMemoryMosaicsBytes) {
  const int32_t W = kSanitized ? 1400 : 2100, H = kSanitized ? 900 : 1500, T = 256;
  const Results inMemory = RunAll(W, H, T, 12345);
  host.SetMemoryLimit(12 * 256 * 256 * 3, T);
  const Results fileBacked = RunAll(W, H, T, 12345);
  const qhost::Host::TileStoreStats stats = host.StoreStats();

  for (bool b : inMemory.fileBacked) EXPECT_FALSE(b);
  for (bool b : fileBacked.fileBacked) EXPECT_TRUE(b);
  EXPECT_EQ(inMemory.reports, fileBacked.reports);
  ASSERT_EQ(inMemory.maps.size(), fileBacked.maps.size());
  for (size_t i = 0; i < inMemory.maps.size(); ++i) {
    ASSERT_FALSE(inMemory.maps[i].empty());
    EXPECT_TRUE(inMemory.maps[i] == fileBacked.maps[i]) << "map " << i;
  }
  EXPECT_EQ(inMemory.buffers, fileBacked.buffers);
  // Dropped and read again many times over, within the budget.
  const uint64_t mapBytes = uint64_t{W} * H * 3;
  EXPECT_GT(stats.bytesRead, 10 * mapBytes);
  EXPECT_LE(stats.peakResident, stats.budget + 4 * 256 * 256 * 3);  // plus the tiles a routine holds locked
  EXPECT_EQ(stats.resident, 0u);  // all maps gone
}

// A scratch read or write that fails is a failed host call: the routine
// reports it and ends false, as for any other failed call.
TEST_F(FileBackedTest, AStoreFaultFailsTheHostCallAndTheRoutine) {
  host.SetMemoryLimit(2 * 64 * 64 * 3, 64);
  const QHANDLE in = PatternMosaic(640, 320, 64);
  ASSERT_TRUE(FileBacked(in));
  const std::vector<uint8_t> before = host.ReadMap(in);
  struct Case {
    const char* what;
    uint64_t nthIo;
    const char* report;
  } cases[] = {
      {"smoothing", 3, "Vantrel::FilterRGB error:\r\n - call to CqMap::GetPixel failed for input"},
      {"k-means", 40, "CqMapTile::Attach error:\r\n - cannot lock tile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.ClearMessages();
    host.FailScratchIo(c.nthIo);
    const QHANDLE out = host.CreateVar(QT_MAP);
    const QHANDLE cent = host.CreateVar(QT_BUFFER);
    const bool ok = std::string(c.what) == "smoothing" ? FilterRGB(in, out, 0, 1.0f) : KmeansRGB(in, out, 4, 3, cent);
    EXPECT_FALSE(ok);
    ASSERT_FALSE(Reports().empty());
    bool found = false;
    for (const std::string& r : Reports()) found = found || r == c.report;
    EXPECT_TRUE(found) << Reports()[0];
    host.FailScratchIo(0);
    host.DeleteVar(out);
    host.DeleteVar(cent);
  }
  // Nothing of the input was lost on the way.
  EXPECT_TRUE(host.ReadMap(in) == before);
}

// A locked tile stays in memory however many others pass through; one
// written in place is kept when it goes, told or not ("tile.MarkChanged").
TEST_F(FileBackedTest, ALockedTileStaysAndInPlaceWritesAreKept) {
  host.SetMemoryLimit(4 * 64 * 64 * 3, 64);
  const QHANDLE m = PatternMosaic(64 * 8, 64 * 8, 64);
  ASSERT_TRUE(FileBacked(m));
  for (int marked = 0; marked < 2; ++marked) {
    SCOPED_TRACE(marked ? "marked changed" : "not marked");
    const QHANDLE tile = qmap_GetMosaicTile(m, 3, 2 + marked);
    ASSERT_TRUE(qmap_tile_SetLock(tile, true));
    uint8_t* mem = static_cast<uint8_t*>(qmap_tile_GetDataPtr(tile));
    ASSERT_NE(mem, nullptr);
    // Every other tile read meanwhile: the locked one keeps its place.
    std::vector<uint8_t> all = host.ReadMap(m);
    EXPECT_EQ(qmap_tile_GetDataPtr(tile), mem);
    std::memset(mem + 3 * (5 * 64 + 7), 0xEE, 3);  // tile pixel (7, 5)
    if (marked) {
      EXPECT_TRUE(qmap_tile_MarkChanged(tile));
    }
    EXPECT_TRUE(qmap_tile_SetLock(tile, false));
    all = host.ReadMap(m);  // the tile is dropped and read again
    const size_t at = (static_cast<size_t>((2 + marked) * 64 + 5) * 512 + 3 * 64 + 7) * 3;
    EXPECT_EQ(all[at], 0xEE);
    EXPECT_EQ(all[at + 2], 0xEE);
  }
  // As many tiles as the budget holds (less the map's tile records, which count against the limit too).
  EXPECT_LE(host.StoreStats().resident, host.StoreStats().budget);
  EXPECT_GT(host.StoreStats().resident + 64 * 64 * 3, host.StoreStats().budget);
}

// The host's per-pixel calls as the per-pixel paths make them: mostly
// along a row (answered from the window on the tile in memory), now and
// then another tile or another map, on three maps whose tiles are let go
// and read again all along (a budget of three tiles), the reads and writes
// by turns. Every read answers what was written last, and every write is
// in the map at the end, through tiles that were dropped in between.
TEST_F(FileBackedTest, PixelCallsFollowTilesDroppedAndReadAgain) {
  const int32_t T = 16, W = 5 * T + 3, H = 3 * T + 5;
  host.SetMemoryLimit(3 * T * T * 3, T);
  const QHANDLE rgb[2] = {PatternMosaic(W, H, T, 3), PatternMosaic(W, H, T, 4)};
  const QHANDLE mask = host.CreateVar(QT_MAP);
  ASSERT_TRUE(host.InitMap(mask, W, H, QM_CLUSTER, T));
  for (QHANDLE m : {rgb[0], rgb[1], mask}) ASSERT_TRUE(FileBacked(m));
  std::vector<uint8_t> model[3] = {host.ReadMap(rgb[0]), host.ReadMap(rgb[1]), host.ReadMap(mask)};
  const QHANDLE maps[3] = {rgb[0], rgb[1], mask};
  const size_t sizes[3] = {3, 3, 2};
  const auto get = reinterpret_cast<PFN_map_GetPixel>(host.Lookup()(host.PluginID(), "map.GetPixel"));
  const auto set = reinterpret_cast<PFN_map_SetPixel>(host.Lookup()(host.PluginID(), "map.SetPixel"));
  const QPLUGINID pid = host.PluginID();
  const uint64_t readBefore = host.StoreStats().bytesRead, writtenBefore = host.StoreStats().bytesWritten;
  host.ResetCallCount();

  uint32_t s = 99;
  auto next = [&s](uint32_t n) {
    s = s * 1664525u + 1013904223u;
    return (s >> 8) % n;
  };
  int32_t x = 0, y = 0;
  const int kCalls = 40000;
  for (int call = 0; call < kCalls; ++call) {
    if (next(40) == 0) {  // another place, mostly in another tile
      x = static_cast<int32_t>(next(W));
      y = static_cast<int32_t>(next(H));
    } else if (++x == W) {
      x = 0;
      y = (y + 1) % H;
    }
    const uint32_t k = next(8) < 5 ? 0 : next(3);  // mostly the first map
    const size_t at = (static_cast<size_t>(y) * W + static_cast<size_t>(x)) * sizes[k];
    uint8_t px[3] = {};
    if (next(3) == 0) {
      for (size_t b = 0; b < sizes[k]; ++b) px[b] = model[k][at + b] = static_cast<uint8_t>(next(256));
      ASSERT_TRUE(set(pid, maps[k], x, y, px)) << call;
    } else {
      ASSERT_TRUE(get(pid, maps[k], x, y, px)) << call;
      for (size_t b = 0; b < sizes[k]; ++b) ASSERT_EQ(px[b], model[k][at + b]) << "call " << call << ", map " << k;
    }
  }
  EXPECT_EQ(host.CallCount(), uint64_t{kCalls});
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(host.ReadMap(maps[k]) == model[k]) << "map " << k;
  // The tiles went out and came back many times.
  EXPECT_GT(host.StoreStats().bytesRead - readBefore, uint64_t{100} * T * T * 3);
  EXPECT_GT(host.StoreStats().bytesWritten - writtenBefore, uint64_t{100} * T * T * 2);
  for (QHANDLE m : maps) host.DeleteVar(m);
}

// Saved row by row: the same bytes as the in-memory map's file, and an
// existing file is left whole when the store fails half-way.
TEST_F(FileBackedTest, SavedRowByRowAsTheWholeImageWriterWritesIt) {
  const std::string dir = ::testing::TempDir();
  const std::string a = dir + "fb_inmem.bmp", b = dir + "fb_stored.bmp";
  const QHANDLE mem = PatternMosaic(777, 555, 128);
  ASSERT_TRUE(host.SaveImage(mem, a, nullptr));
  host.SetMemoryLimit(3 * 128 * 128 * 3, 128);
  const QHANDLE stored = PatternMosaic(777, 555, 128);
  ASSERT_TRUE(FileBacked(stored));
  ASSERT_TRUE(host.SaveImage(stored, b, nullptr));
  EXPECT_TRUE(Slurp(a) == Slurp(b));

  // Read back row by row into a file-backed map: the same pixels.
  const QHANDLE again = host.CreateVar(QT_MAP);
  std::string error;
  ASSERT_TRUE(host.LoadImage(again, b, 0, &error)) << error;
  EXPECT_TRUE(FileBacked(again));
  EXPECT_TRUE(host.ReadMap(again) == host.ReadMap(mem));

  // PNG, where the host writes it row by row: the same pixels when read back,
  // RGB and a cluster mask alike.
  if (qhost::CanWriteRows("png", QM_RGB)) {
    const std::string png = dir + "fb_stored.png", maskPng = dir + "fb_mask.png";
    ASSERT_TRUE(host.SaveImage(stored, png, &error)) << error;
    qhost::Image img;
    ASSERT_TRUE(qhost::ReadImageFile(png, QM_RGB, &img, &error)) << error;
    EXPECT_TRUE(img.pixels == host.ReadMap(mem));
    const QHANDLE mask = host.CreateVar(QT_MAP);
    ASSERT_TRUE(host.InitMap(mask, 777, 555, QM_CLUSTER, 128));
    ASSERT_TRUE(FileBacked(mask));
    std::vector<uint8_t> mrow(777 * 2);
    for (int32_t y = 0; y < 555; ++y) {
      for (int32_t x = 0; x < 777; ++x) {
        const uint16_t v = static_cast<uint16_t>(x * 31 + y * 977);
        mrow[2 * x] = static_cast<uint8_t>(v);
        mrow[2 * x + 1] = static_cast<uint8_t>(v >> 8);
      }
      ASSERT_TRUE(host.WriteRows(mask, y, 1, mrow.data()));
    }
    ASSERT_TRUE(host.SaveImage(mask, maskPng, &error)) << error;
    ASSERT_TRUE(qhost::ReadImageFile(maskPng, QM_CLUSTER, &img, &error)) << error;
    EXPECT_TRUE(img.pixels == host.ReadMap(mask));
    std::remove(png.c_str());
    std::remove(maskPng.c_str());
  }

  // A fault while saving: the old file stays, no partial file is left.
  const std::vector<uint8_t> old = Slurp(b);
  const QHANDLE other = PatternMosaic(777, 555, 128, 99);
  host.FailScratchIo(5);
  EXPECT_FALSE(host.SaveImage(other, b, &error));
  EXPECT_NE(error.find("tile store failed"), std::string::npos) << error;
  host.FailScratchIo(0);
  EXPECT_TRUE(Slurp(b) == old);
  EXPECT_TRUE(Slurp(b + ".part0").empty());
  std::remove(a.c_str());
  std::remove(b.c_str());
}

#if defined(QHOST_WITH_GDAL)
// A GeoTIFF past the limit is read block by block into a file-backed map,
// and written from it tile by tile: the same pixels, and where it lies kept.
TEST_F(FileBackedTest, AGeoTiffGoesInBlockByBlockAndOutTileByTile) {
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "fb_geo_in.tif", out = dir + "fb_geo_out.tif";
  qhost::Image img;
  img.mapType = QM_RGB;
  img.width = 1300;
  img.height = 900;
  img.pixels.resize(size_t{1300} * 900 * 3);
  for (int32_t y = 0; y < 900; ++y) PatternRow(1300, 900, y, 5, img.pixels.data() + size_t(y) * 1300 * 3);
  img.georef.valid = true;
  const double t[6] = {500000.0, 2.0, 0.0, 6000000.0, 0.0, -2.0};
  std::copy(t, t + 6, img.georef.transform);
  std::string error;
  ASSERT_TRUE(qhost::WriteImageFile(in, "tif", img, &error)) << error;

  // Tiles that are the file's blocks, and tiles that are not (the file's
  // blocks of 256 then put together from several).
  for (const int32_t T : {128, 100}) {
    SCOPED_TRACE(T);
    host.SetMemoryLimit(16 * 128 * 128 * 3, T);
    const QHANDLE m = host.CreateVar(QT_MAP);
    ASSERT_TRUE(host.LoadImage(m, in, 0, &error)) << error;
    ASSERT_TRUE(FileBacked(m));
    EXPECT_TRUE(host.ReadMap(m) == img.pixels);
    qhost::Georef g;
    ASSERT_TRUE(host.GetMapGeoref(m, &g));
    EXPECT_TRUE(g.valid);
    EXPECT_EQ(g.transform[0], 500000.0);
    EXPECT_EQ(g.transform[5], -2.0);

    const uint64_t before = host.StoreStats().bytesRead;
    ASSERT_TRUE(host.SaveImage(m, out, &error)) << error;
    EXPECT_GT(host.StoreStats().bytesRead, before);  // tiles read back from the scratch file on the way
    qhost::Image back;
    ASSERT_TRUE(qhost::ReadImageFile(out, QM_RGB, &back, &error)) << error;
    EXPECT_TRUE(back.pixels == img.pixels);
    EXPECT_TRUE(back.georef.valid);
    EXPECT_EQ(back.georef.transform[3], 6000000.0);
    EXPECT_TRUE(Slurp(out + ".part0").empty());
    // A mask of the map's size, kept on disk too, goes out the same way.
    const QHANDLE mask = host.CreateVar(QT_MAP);
    ASSERT_TRUE(host.InitMap(mask, 1300, 900, QM_CLUSTER, T));
    ASSERT_TRUE(FileBacked(mask));
    std::vector<uint8_t> labels(size_t{1300} * 900 * 2);
    for (size_t i = 0; i < labels.size() / 2; ++i) labels[2 * i] = uint8_t(img.pixels[3 * i] % 7);
    ASSERT_TRUE(host.WriteMap(mask, labels));
    ASSERT_TRUE(host.SaveImage(mask, out, &error)) << error;
    ASSERT_TRUE(qhost::ReadImageFile(out, QM_CLUSTER, &back, &error)) << error;
    EXPECT_TRUE(back.pixels == labels);
    host.DeleteVar(mask);
    host.DeleteVar(m);
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
}
#endif

// Formats that cannot hold a map are refused before anything is written,
// naming one that can.
TEST_F(FileBackedTest, AFormatThatCannotHoldTheMapIsRefusedUpFront) {
  struct Case {
    const char* ext;
    int32_t mapType, w, h;
    bool fits;
  } cases[] = {
      {"bmp", QM_RGB, 37000, 38000, true},   // 4.2e9 bytes: just under 4 GiB
      {"bmp", QM_RGB, 40000, 40000, false},  // 4.8 GB
      {"png", QM_RGB, 1000000, 100, true},
      {"png", QM_RGB, 1000001, 1, false},
      {"png", QM_RGB, 30000, 30000, true},
      {"pgm", QM_CLUSTER, 60000, 60000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.w) + " x " + std::to_string(c.h));
    const std::string why = qhost::RowFormatLimit(c.ext, c.mapType, c.w, c.h);
    EXPECT_EQ(why.empty(), c.fits) << why;
    if (!c.fits) {
      EXPECT_NE(why.find("BigTIFF"), std::string::npos) << why;
    }
  }
  const std::string path = ::testing::TempDir() + "fb_huge.bmp";
  std::string error;
  bool asked = false;
  EXPECT_FALSE(qhost::WriteImageRows(path, "bmp", QM_RGB, 40000, 40000, [&](int32_t, uint8_t*) {
    asked = true;
    return false;
  }, &error));
  EXPECT_FALSE(asked);
  EXPECT_EQ(error, "cannot write image file '" + path +
                       "': a BMP file holds at most 4 GiB, and a map of 40000 x 40000 needs 5 GiB: save it as "
                       "BigTIFF (.tif)");
  EXPECT_TRUE(Slurp(path).empty());
  EXPECT_TRUE(Slurp(path + ".part0").empty());
}

#if !defined(_WIN32)
int FilesIn(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The scratch file is in $TMPDIR but never seen there: it is gone from the
// directory from the start, so no exit path leaves it behind. A directory
// that cannot take it fails the map with the reason.
TEST_F(FileBackedTest, TheScratchFileLeavesNothingInTmpdir) {
  const std::string dir = ::testing::TempDir() + "fb_scratch_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", dir.c_str(), 1);
  {
    qhost::Host h2;
    h2.SetMemoryLimit(1 << 16, 64);
    const QHANDLE m = h2.CreateVar(QT_MAP);
    ASSERT_TRUE(h2.InitMap(m, 1000, 1000, QM_RGB, 0));
    qhost::MapInfo info;
    ASSERT_TRUE(h2.GetMapInfo(m, &info));
    EXPECT_TRUE(info.fileBacked);
    EXPECT_EQ(info.allocMode, 2);
    EXPECT_EQ(info.tileSize, 64);
    std::vector<uint8_t> row(3000, 0x5A);
    for (int32_t y = 0; y < 1000; ++y) ASSERT_TRUE(h2.WriteRows(m, y, 1, row.data()));
    EXPECT_EQ(FilesIn(dir), 0);
  }
  rmdir(dir.c_str());
  setenv("TMPDIR", (dir + "/missing").c_str(), 1);
  {
    qhost::Host h3;
    h3.SetMemoryLimit(1 << 16, 64);
    const QHANDLE m = h3.CreateVar(QT_MAP);
    EXPECT_FALSE(h3.InitMap(m, 1000, 1000, QM_RGB, 0));
    EXPECT_EQ(h3.LastStoreError().find("cannot make a scratch file in " + dir + "/missing"), 0u)
        << h3.LastStoreError();
  }
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// Peak resident memory of this process since the mark, in bytes.
long long PeakRssBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}
long long RssBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}
bool ResetPeakRss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// 4096 x 4096 (48 MiB a map, four maps) with a 16 MiB budget: clustering
// and painting give the in-memory mosaic's bytes, and the process's
// resident memory grows by the budget, not by the maps.
TEST_F(FileBackedTest, A4096SquareMapIn16MiBIsBitIdenticalAndStaysSmall) {
  const int32_t N = kSanitized ? 2048 : 4096, T = 512, K = 8;
  const uint32_t budget = kSanitized ? 4u << 20 : 16u << 20;
  // What a run leaves: a fingerprint of every row of its three maps, and its buffers.
  struct Outcome {
    std::vector<uint64_t> rows;
    std::vector<uint8_t> cent, cnt;
    bool fileBacked = true;
  };
  auto run = [&](Outcome* o) {
    const QHANDLE in = PatternMosaic(N, N, T, 3);
    const QHANDLE smooth = host.CreateVar(QT_MAP), mask = host.CreateVar(QT_MAP), painted = host.CreateVar(QT_MAP);
    const QHANDLE cent = host.CreateVar(QT_BUFFER), cnt = host.CreateVar(QT_BUFFER);
    // The smoothing's per-pixel walk is compared above on a smaller map; here
    // the copy is a plain host copy, and the tile walks of k-means and the
    // painting run on the large one.
    EXPECT_TRUE(host.InitMap(smooth, N, N, QM_RGB, T));
    std::vector<uint8_t> band(size_t{N} * 3 * T);
    for (int32_t y0 = 0; y0 < N; y0 += T) {
      EXPECT_TRUE(host.ReadRows(in, y0, T, band.data()));
      for (size_t i = 0; i < band.size(); ++i) band[i] = static_cast<uint8_t>(band[i] / 2 + 40);
      EXPECT_TRUE(host.WriteRows(smooth, y0, T, band.data()));
    }
    vantrel::SetRandomState(777);
    EXPECT_TRUE(KmeansRGB(smooth, mask, K, 2, cent));
    EXPECT_TRUE(IntegrateCentroidsRGB(in, mask, painted, cent, cnt, K));
    std::vector<uint8_t> row(size_t{N} * 3);
    for (QHANDLE m : {in, smooth, mask, painted}) {
      o->fileBacked = o->fileBacked && FileBacked(m);
      if (m == in) continue;
      for (int32_t y = 0; y < N; ++y) {
        EXPECT_TRUE(host.ReadRows(m, y, 1, row.data()));
        uint64_t h = 1469598103934665603ull;
        for (uint8_t c : row) h = (h ^ c) * 1099511628211ull;
        o->rows.push_back(h);
      }
    }
    o->cent = Bytes(cent);
    o->cnt = Bytes(cnt);
    for (QHANDLE v : {in, smooth, mask, painted, cent, cnt}) host.DeleteVar(v);
  };
  Outcome mem, disk;
  run(&mem);
  EXPECT_FALSE(mem.fileBacked);
  host.SetMemoryLimit(budget, T);
  const bool marked = ResetPeakRss();
  const long long base = RssBytes();
  run(&disk);
  const long long peak = PeakRssBytes();
  EXPECT_TRUE(disk.fileBacked);
  // (Not under the address sanitizer, whose quarantine keeps freed memory.)
  if (marked && base > 0 && peak > 0 && !kSanitized) {
    // The budget, the tiles held locked and the rows in hand: far below the 176 MiB of the maps.
    EXPECT_LT(peak - base, 40ll << 20) << "base " << base << ", peak " << peak;
  }
  EXPECT_LE(host.StoreStats().peakResident, budget + 3 * 512 * 512 * 3);
  ASSERT_EQ(mem.rows.size(), disk.rows.size());
  for (size_t i = 0; i < mem.rows.size(); ++i) ASSERT_EQ(mem.rows[i], disk.rows[i]) << "row " << i % N << " of map " << i / N;
  EXPECT_EQ(mem.cent, disk.cent);
  EXPECT_EQ(mem.cnt, disk.cnt);
  EXPECT_TRUE(Reports().empty()) << Reports()[0];
}
#endif

}  // namespace
