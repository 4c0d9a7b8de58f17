// Pixels a raster marks as holding no data (a NoData value, an alpha band, a
// mask of the dataset): read with the map, kept by the host, left out of the
// joint range of deep bands; GeoTIFF masks of georeferenced maps carry the
// NoData value 65535 where the clustering left pixels out.
#ifdef QHOST_WITH_GDAL

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gdal.h>

#include "host/files/gdal_raster.h"
#include "host/files/image_files.h"
#include "host/qhost.h"
#include "tests/support/scratch_dir.h"

using Bytes = std::vector<uint8_t>;

namespace {

const double kTransform[6] = {400000.0, 2.0, 0.0, 6100000.0, 0.0, -2.0};
constexpr int W = 8, H = 6;

// Inside the collar of one pixel all round: the picture.
bool InCollar(int x, int y) { return x == 0 || y == 0 || x == W - 1 || y == H - 1; }

// A GeoTIFF of W x H: bands of `type`, sample(band, x, y) each; `prepare`
// sets NoData values, masks, colour interpretations before the pixels go in.
void MakeTiff(const std::string& path, int bands, GDALDataType type, const std::function<double(int, int, int)>& sample,
              const std::function<void(GDALDatasetH)>& prepare) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), W, H, bands, type, nullptr);
  ASSERT_NE(ds, nullptr);
  double t[6];
  std::copy(kTransform, kTransform + 6, t);
  GDALSetGeoTransform(ds, t);
  if (prepare) prepare(ds);
  for (int b = 1; b <= bands; ++b) {
    std::vector<double> v(size_t(W) * H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) v[size_t(y) * W + size_t(x)] = sample(b, x, y);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, W, H, v.data(), W, H, GDT_Float64, 0, 0),
              CE_None);
  }
  GDALClose(ds);
}

// The picture's colour at (x, y), never black.
double Picture(int b, int x, int y) { return 10.0 * b + 20.0 * x + 7.0 * y + 1.0; }

class NoData : public vtest::ScratchDirTest {
 protected:
  NoData() : ScratchDirTest("vantrel-nodata-") {}
  static qhost::Image Load(const std::string& p, const qhost::ReadOptions& o = qhost::ReadOptions()) {
    qhost::Image img;
    std::string error;
    EXPECT_TRUE(qhost::ReadImageFile(p, 3, o, &img, &error)) << error;
    return img;
  }
  // The validity expected: the collar without data.
  static Bytes CollarMask() {
    Bytes m;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) m.push_back(InCollar(x, y) ? 0 : 255);
    return m;
  }
  static constexpr int64_t kCollar = 2 * W + 2 * H - 4;
};

// Every way a file marks pixels without data, read to the same mask.
TEST_F(NoData, TheFileSaysWhichPixelsHoldNoData) {
  struct Case {
    const char* name;
    int bands;
    std::function<double(int, int, int)> sample;
    std::function<void(GDALDatasetH)> prepare;
    const char* source;
    bool oneColour;
  };
  const auto collarBlack = [](int b, int x, int y) { return InCollar(x, y) ? 0.0 : Picture(b, x, y); };
  const Case cases[] = {
      {"nodata.tif", 3, collarBlack,
       [](GDALDatasetH ds) {
         for (int b = 1; b <= 3; ++b) GDALSetRasterNoDataValue(GDALGetRasterBand(ds, b), 0.0);
       },
       "NoData value 0", true},
      // An alpha band: the collar keeps its colours, in more than one.
      {"alpha.tif", 4, [](int b, int x, int y) { return b == 4 ? (InCollar(x, y) ? 0.0 : 255.0) : Picture(b, x, y); },
       [](GDALDatasetH ds) { GDALSetRasterColorInterpretation(GDALGetRasterBand(ds, 4), GCI_AlphaBand); },
       "alpha band", false},
      // A mask of the dataset (the GeoTIFF's internal mask).
      {"mask.tif", 3, [](int, int, int) { return 50.0; },
       [](GDALDatasetH ds) {
         ASSERT_EQ(GDALCreateDatasetMaskBand(ds, GMF_PER_DATASET), CE_None);
         Bytes m = CollarMask();
         ASSERT_EQ(GDALRasterIO(GDALGetMaskBand(GDALGetRasterBand(ds, 1)), GF_Write, 0, 0, W, H, m.data(), W, H,
                                GDT_Byte, 0, 0),
                   CE_None);
       },
       "mask band", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Path(c.name);
    MakeTiff(p, c.bands, GDT_Byte, c.sample, c.prepare);
    const qhost::Image img = Load(p);
    EXPECT_EQ(img.validity.invalid, kCollar);
    EXPECT_EQ(img.validity.source, c.source);
    EXPECT_EQ(img.validity.mask, CollarMask());
    EXPECT_EQ(img.validity.oneColour, c.oneColour);
    if (c.oneColour) {
      const uint8_t v = img.pixels[0];
      EXPECT_EQ(Bytes(img.validity.colour, img.validity.colour + 3), Bytes(3, v));
      // The mask's file has the collar's colour everywhere: all with data too.
      EXPECT_EQ(img.validity.validOfColour, v == 50 ? W * H - kCollar : 0);
    }
  }
  // A pixel is left out only where every band says so: black in one band
  // of three is data.
  const std::string partly = Path("partly.tif");
  MakeTiff(partly, 3, GDT_Byte, [](int b, int x, int y) { return b == 1 || InCollar(x, y) ? 0.0 : Picture(b, x, y); },
           [](GDALDatasetH ds) {
             for (int b = 1; b <= 3; ++b) GDALSetRasterNoDataValue(GDALGetRasterBand(ds, b), 0.0);
           });
  EXPECT_EQ(Load(partly).validity.mask, CollarMask());
  // A file without any: nothing kept.
  const std::string plain = Path("plain.tif");
  MakeTiff(plain, 3, GDT_Byte, collarBlack, nullptr);
  const qhost::Image img = Load(plain);
  EXPECT_EQ(img.validity.invalid, 0);
  EXPECT_TRUE(img.validity.mask.empty());
  EXPECT_TRUE(img.validity.source.empty());
}

// A PNG the host decodes itself: an alpha of 0 is no data, as GDAL says.
TEST_F(NoData, AnAlphaOfZeroInAPngIsNoData) {
  const std::string tif = Path("rgba.tif"), png = Path("rgba.png");
  MakeTiff(tif, 4, GDT_Byte, [](int b, int x, int y) { return b == 4 ? (InCollar(x, y) ? 0.0 : 128.0) : 9.0; },
           [](GDALDatasetH ds) { GDALSetRasterColorInterpretation(GDALGetRasterBand(ds, 4), GCI_AlphaBand); });
  GDALDatasetH src = GDALOpen(tif.c_str(), GA_ReadOnly);
  ASSERT_NE(src, nullptr);
  GDALClose(GDALCreateCopy(GDALGetDriverByName("PNG"), png.c_str(), src, FALSE, nullptr, nullptr, nullptr));
  GDALClose(src);
  const qhost::Image img = Load(png);
  EXPECT_EQ(img.validity.source, "alpha band");
  EXPECT_EQ(img.validity.mask, CollarMask());
  EXPECT_EQ(img.validity.validOfColour, W * H - kCollar);  // all of the colour 9, 9, 9
}

// Deep bands: one range over the bands, the pixels without data left out
// of it (the collar's 0 would darken every colour).
TEST_F(NoData, TheJointRangeLeavesPixelsWithoutDataOut) {
  // Inside: 1101 (band 1 at x 1, y 1) .. 3604 (band 3 at x 6, y 4); the
  // collar is 0, marked by a NoData value or by an alpha band (scaled over
  // all its pixels, as before).
  const auto sample = [](int b, int x, int y) {
    if (b == 4) return InCollar(x, y) ? 0.0 : 65535.0;
    return InCollar(x, y) ? 0.0 : 1000.0 * b + 100.0 * x + y;
  };
  for (const bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "alpha" : "NoData");
    const std::string p = Path(alpha ? "alpha.tif" : "nodata.tif");
    MakeTiff(p, alpha ? 4 : 3, GDT_UInt16, sample, [alpha](GDALDatasetH ds) {
      if (alpha) GDALSetRasterColorInterpretation(GDALGetRasterBand(ds, 4), GCI_AlphaBand);
      for (int b = 1; b <= 3 && !alpha; ++b) GDALSetRasterNoDataValue(GDALGetRasterBand(ds, b), 0.0);
    });
    const qhost::Image img = Load(p);
    EXPECT_EQ(img.scaling,
              "bands 1, 2 and 3 (UInt16) scaled together from 1101 .. 3604 to 0 .. 255 (--scale 1101,3604 gives this "
              "range explicitly; --scale per-band scales each band from its own)" +
                  std::string(alpha ? "; band 4 (UInt16) scaled from 0 .. 65535 to 0 .. 255" : ""));
    EXPECT_EQ(img.pixels[size_t(W + 1) * 3], 0);
    EXPECT_EQ(img.pixels[(size_t(4) * W + 6) * 3 + 2], 255);
    qhost::ReadOptions perBand;
    perBand.scale = qhost::ReadOptions::Scale::kPerBand;
    EXPECT_EQ(Load(p, perBand).scaling,
              "band 1 (UInt16) scaled from 1101 .. 1604 to 0 .. 255; band 2 (UInt16) scaled from 2101 .. 2604 to 0 .. "
              "255; band 3 (UInt16) scaled from 3101 .. 3604 to 0 .. 255" +
                  std::string(alpha ? "; band 4 (UInt16) scaled from 0 .. 65535 to 0 .. 255" : ""));
  }
}

// The host keeps the validity with the map: the mask for a map in memory,
// the counts alone for one kept on disk.
TEST_F(NoData, TheHostKeepsTheValidityWithTheMap) {
  const std::string p = Path("collar.tif");
  MakeTiff(p, 3, GDT_Byte, [](int b, int x, int y) { return InCollar(x, y) ? 0.0 : Picture(b, x, y); },
           [](GDALDatasetH ds) {
             for (int b = 1; b <= 3; ++b) GDALSetRasterNoDataValue(GDALGetRasterBand(ds, b), 0.0);
           });
  for (const bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "on disk" : "in memory");
    qhost::Host host;
    if (onDisk) host.SetMemoryLimit(16, 16);
    const QHANDLE map = host.CreateVar(QT_MAP);
    std::string error;
    ASSERT_TRUE(host.LoadImage(map, p, 0, &error)) << error;
    qhost::MapInfo info;
    ASSERT_TRUE(host.GetMapInfo(map, &info));
    EXPECT_EQ(info.fileBacked, onDisk);
    const qhost::Validity v = host.MapValidity(map);
    EXPECT_EQ(v.invalid, kCollar);
    EXPECT_EQ(v.source, "NoData value 0");
    EXPECT_TRUE(v.oneColour);
    EXPECT_EQ(Bytes(v.colour, v.colour + 3), Bytes(3, 0));
    EXPECT_EQ(v.mask, onDisk ? Bytes() : CollarMask());
    host.FreeMap(map);
    EXPECT_EQ(host.MapValidity(map).invalid, 0);
  }
}

// The NoData value of a GeoTIFF mask, written whole and tile by tile.
TEST_F(NoData, GeoTiffMasksOfGeoreferencedMapsCarryNoData) {
  struct Case {
    bool georef;
    bool leftOut;
    bool expected;
  };
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(std::to_string(c.georef) + std::to_string(c.leftOut));
    qhost::Image mask;
    mask.mapType = 2;
    mask.width = W;
    mask.height = H;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const uint16_t v = c.leftOut && InCollar(x, y) ? 65535 : uint16_t(x % 3);
        mask.pixels.push_back(uint8_t(v));
        mask.pixels.push_back(uint8_t(v >> 8));
      }
    }
    mask.georef.valid = c.georef;
    std::copy(kTransform, kTransform + 6, mask.georef.transform);
    const std::string whole = Path("whole.tif"), tiles = Path("tiles.tif");
    std::string error;
    ASSERT_TRUE(qhost::WriteImageFile(whole, "tif", mask, &error)) << error;
    // Tiles of 4 x 4, the edges cut by the map.
    std::vector<Bytes> tile;
    for (int ty = 0; ty < 2; ++ty) {
      for (int tx = 0; tx < 2; ++tx) {
        Bytes t(4 * 4 * 2, 0);
        for (int r = 0; r < 4 && ty * 4 + r < H; ++r)
          for (int k = 0; k < 4 && tx * 4 + k < W; ++k)
            for (int b = 0; b < 2; ++b)
              t[size_t(r * 4 + k) * 2 + size_t(b)] =
                  mask.pixels[(size_t(ty * 4 + r) * W + size_t(tx * 4 + k)) * 2 + size_t(b)];
        tile.push_back(t);
      }
    }
    ASSERT_TRUE(qhost::WriteGeoTiffTiles(tiles, 2, W, H, 4, mask.georef,
                                         [&](int32_t tx, int32_t ty) { return tile[size_t(ty * 2 + tx)].data(); },
                                         &error))
        << error;
    for (const std::string& p : {whole, tiles}) {
      GDALDatasetH ds = GDALOpen(p.c_str(), GA_ReadOnly);
      ASSERT_NE(ds, nullptr);
      int has = 0;
      const double value = GDALGetRasterNoDataValue(GDALGetRasterBand(ds, 1), &has);
      EXPECT_EQ(has != 0, c.expected) << p;
      if (c.expected) {
        EXPECT_EQ(value, 65535.0) << p;
      }
      std::vector<uint16_t> back(size_t(W) * H);
      ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, W, H, back.data(), W, H, GDT_UInt16, 0, 0),
                CE_None);
      EXPECT_EQ(back[0], c.leftOut ? 65535 : 0) << p;
      GDALClose(ds);
    }
  }
}

}  // namespace

#endif  // QHOST_WITH_GDAL
