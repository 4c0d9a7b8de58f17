// GIS rasters through GDAL: small GeoTIFFs made here (RGB, RGBA, grey,
// paletted, UInt16, Float32, tiled and striped, with and without a
// georeference) read to the maps they should; outputs carry the input's
// georeference (inside a GeoTIFF, in a world file and a .prj beside PNG,
// JPEG and BMP); the formats read before GDAL give the same pixels as stb.
#ifdef QHOST_WITH_GDAL

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include "host/files/image_files.h"
#include "tests/support/gif_bytes.h"
#include "tests/support/scratch_dir.h"
#include "host/qhost.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

const double kTransform[6] = {512000.0, 0.5, 0.0, 5300000.0, 0.0, -0.5};

std::string Utm33Wkt() {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, 32633);
  char* wkt = nullptr;
  OSRExportToWkt(srs, &wkt);
  std::string s = wkt;
  CPLFree(wkt);
  OSRDestroySpatialReference(srs);
  return s;
}

bool SameSrs(const std::string& a, const std::string& b) {
  OGRSpatialReferenceH x = OSRNewSpatialReference(a.c_str());
  OGRSpatialReferenceH y = OSRNewSpatialReference(b.c_str());
  const bool same = x != nullptr && y != nullptr && OSRIsSame(x, y);
  if (x) OSRDestroySpatialReference(x);
  if (y) OSRDestroySpatialReference(y);
  return same;
}

// A band's samples as doubles, row after row.
using Band = std::vector<double>;

struct Raster {
  int w = 0, h = 0;
  GDALDataType type = GDT_Byte;
  std::vector<Band> bands;
  std::vector<GDALColorInterp> interp;  // empty: GDAL's default
  bool georef = true;
  bool tiled = true;
  std::vector<GDALColorEntry> palette;  // for band 1
};

void MakeTiff(const std::string& path, const Raster& r) {
  GDALAllRegister();
  std::vector<const char*> opts;
  if (r.tiled) {
    opts = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"};
  } else {
    opts = {"TILED=NO", "BLOCKYSIZE=3"};
  }
  opts.push_back(nullptr);
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), r.w, r.h, int(r.bands.size()), r.type,
                               const_cast<char**>(opts.data()));
  ASSERT_NE(ds, nullptr);
  if (r.georef) {
    double t[6];
    std::copy(kTransform, kTransform + 6, t);
    GDALSetGeoTransform(ds, t);
    GDALSetProjection(ds, Utm33Wkt().c_str());
  }
  for (size_t b = 0; b < r.bands.size(); ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, int(b) + 1);
    Band v = r.bands[b];
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, r.w, r.h, v.data(), r.w, r.h, GDT_Float64, 0, 0), CE_None);
    if (b < r.interp.size()) GDALSetRasterColorInterpretation(band, r.interp[b]);
  }
  if (!r.palette.empty()) {
    GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
    for (size_t i = 0; i < r.palette.size(); ++i) GDALSetColorEntry(table, int(i), &r.palette[i]);
    GDALSetRasterColorTable(GDALGetRasterBand(ds, 1), table);
    GDALDestroyColorTable(table);
  }
  GDALClose(ds);
}

Band Ramp(int w, int h, double start, double step) {
  Band b(size_t(w) * size_t(h));
  for (size_t i = 0; i < b.size(); ++i) b[i] = start + step * double(i);
  return b;
}

Bytes Interleave(const std::vector<Band>& bands, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) out.push_back(uint8_t(bands[size_t(c)][size_t(i)]));
  return out;
}

class GeoTiff : public vtest::ScratchDirTest {
 protected:
  GeoTiff() : ScratchDirTest("vantrel-geotiff-") {}
  static qhost::Image Load(const std::string& p, int32_t mapType = 3,
                           const qhost::ReadOptions& o = qhost::ReadOptions()) {
    qhost::Image img;
    std::string error;
    EXPECT_TRUE(qhost::ReadImageFile(p, mapType, o, &img, &error)) << error;
    return img;
  }
  static std::string Refusal(const std::string& p, int32_t mapType = 3,
                             const qhost::ReadOptions& o = qhost::ReadOptions()) {
    qhost::Image img;
    std::string error;
    EXPECT_FALSE(qhost::ReadImageFile(p, mapType, o, &img, &error));
    return error;
  }
  static std::string Text(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
};

void ExpectGeoref(const qhost::Georef& g) {
  ASSERT_TRUE(g.valid);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(g.transform[i], kTransform[i]) << i;
  EXPECT_TRUE(SameSrs(g.wkt, Utm33Wkt())) << g.wkt;
}

TEST_F(GeoTiff, EightBitLayoutsBecomeRgb) {
  const int w = 20, h = 7, n = w * h;
  const std::vector<Band> rgb = {Ramp(w, h, 0, 1), Ramp(w, h, 255, -1), Ramp(w, h, 7, 0)};
  struct Case {
    const char* name;
    Raster raster;
    Bytes expected;
  };
  std::vector<Case> cases;
  cases.push_back({"rgb tiled", {w, h, GDT_Byte, rgb, {}, true, true, {}}, Interleave(rgb, n)});
  cases.push_back({"rgb striped", {w, h, GDT_Byte, rgb, {}, true, false, {}}, Interleave(rgb, n)});
  cases.push_back({"rgb without georeference", {w, h, GDT_Byte, rgb, {}, false, true, {}}, Interleave(rgb, n)});
  // Bands stored blue, green, red: their colour interpretation decides.
  cases.push_back({"bgr by interpretation",
                   {w, h, GDT_Byte, {rgb[2], rgb[1], rgb[0]}, {GCI_BlueBand, GCI_GreenBand, GCI_RedBand}, true, true, {}},
                   Interleave(rgb, n)});
  cases.push_back({"grey", {w, h, GDT_Byte, {rgb[0]}, {}, true, true, {}}, Interleave({rgb[0], rgb[0], rgb[0]}, n)});
  // Four bands, the last alpha: kept apart, the colours as they are.
  cases.push_back({"rgba",
                   {w, h, GDT_Byte, {rgb[0], rgb[1], rgb[2], Ramp(w, h, 100, 0)},
                    {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand}, true, true, {}},
                   Interleave(rgb, n)});
  // Five bands of no stated colour: the first three.
  cases.push_back({"five plain bands",
                   {w, h, GDT_Byte, {rgb[0], rgb[1], rgb[2], rgb[0], rgb[0]},
                    {GCI_Undefined, GCI_Undefined, GCI_Undefined, GCI_Undefined, GCI_Undefined}, true, true, {}},
                   Interleave(rgb, n)});
  Band idx(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) idx[size_t(i)] = i % 3;
  Bytes pal;
  const short entries[3][3] = {{200, 10, 20}, {0, 128, 255}, {9, 9, 9}};
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) pal.push_back(uint8_t(entries[i % 3][c]));
  cases.push_back({"paletted",
                   {w, h, GDT_Byte, {idx}, {GCI_PaletteIndex}, true, true,
                    {{200, 10, 20, 255}, {0, 128, 255, 255}, {9, 9, 9, 255}}},
                   pal});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Path("in.tif");
    MakeTiff(p, c.raster);
    const qhost::Image img = Load(p);
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    EXPECT_EQ(img.pixels, c.expected);
    EXPECT_EQ(img.scaling, "");
    if (c.raster.georef) {
      ExpectGeoref(img.georef);
    } else {
      EXPECT_FALSE(img.georef.valid);
    }
    if (std::string(c.name) == "rgba") {
      EXPECT_EQ(img.alpha, Bytes(size_t(n), 100));
    } else {
      EXPECT_TRUE(img.alpha.empty());
    }
  }
}

// Deep bands: from the bands' joint range by default, from each band's own
// (as gdal_translate -scale does) when asked, or from a range given, the
// scaling told in one line.
TEST_F(GeoTiff, DeepBandsAreScaledToBytes) {
  const int w = 6, h = 2;
  const std::string p = Path("dem.tif");
  // 100, 200, ... 1200: 100 becomes 0, 1200 becomes 255.
  MakeTiff(p, {w, h, GDT_UInt16, {Ramp(w, h, 100, 100)}, {}, true, true, {}});
  qhost::Image img = Load(p);
  ASSERT_EQ(img.pixels.size(), size_t(w * h * 3));
  for (int i = 0; i < w * h; ++i) {
    const double v = 100.0 + 100.0 * i;
    const uint8_t expected = uint8_t(std::floor((v - 100.0) * 255.0 / 1100.0 + 0.5));
    EXPECT_EQ(img.pixels[size_t(i) * 3], expected) << i;
    EXPECT_EQ(img.pixels[size_t(i) * 3 + 2], expected) << i;
  }
  EXPECT_EQ(img.scaling, "band 1 (UInt16) scaled from 100 .. 1200 to 0 .. 255 (--scale 100,1200 gives this range "
                         "explicitly)");
  qhost::ReadOptions range;
  range.scale = qhost::ReadOptions::Scale::kRange;
  range.min = 0;
  range.max = 1000;
  img = Load(p, 3, range);
  EXPECT_EQ(img.pixels[0], 26);                        // 100 of 0 .. 1000
  EXPECT_EQ(img.pixels[size_t(w * h - 1) * 3], 255);   // 1200: limited
  EXPECT_EQ(img.scaling, "band 1 (UInt16) scaled from 0 .. 1000 to 0 .. 255");

  // Float32 with a NaN (black) and negative values, three bands of their own ranges.
  Band a = {-1.5, 0.0, 2.5, std::nan(""), 1.0, 0.5};
  Band b = {10, 20, 30, 40, 50, 60};
  Band c = {0.25, 0.25, 0.25, 0.25, 0.25, 0.25};  // no range: black
  const std::string f = Path("float.tif");
  MakeTiff(f, {3, 2, GDT_Float32, {a, b, c}, {}, false, false, {}});
  qhost::ReadOptions perBand;
  perBand.scale = qhost::ReadOptions::Scale::kPerBand;
  img = Load(f, 3, perBand);
  const Bytes expected = {0, 0, 0, 96, 51, 0, 255, 102, 0, 0, 153, 0, 159, 204, 0, 128, 255, 0};
  EXPECT_EQ(img.pixels, expected);
  EXPECT_FALSE(img.georef.valid);
  EXPECT_EQ(img.scaling,
            "band 1 (Float32) scaled from -1.5 .. 2.5 to 0 .. 255; band 2 (Float32) scaled from 10 .. 60 to 0 .. 255; "
            "band 3 (Float32) scaled from 0.25 .. 0.25 to 0 .. 255");
  // By default one range, -1.5 .. 60, for all three.
  img = Load(f);
  Bytes joint;
  for (int i = 0; i < 6; ++i) {
    for (const Band* band : {&a, &b, &c}) {
      const double v = (*band)[size_t(i)];
      joint.push_back(std::isnan(v) ? 0 : uint8_t(std::floor((v + 1.5) * 255.0 / 61.5 + 0.5)));
    }
  }
  EXPECT_EQ(img.pixels, joint);
  EXPECT_EQ(img.scaling,
            "bands 1, 2 and 3 (Float32) scaled together from -1.5 .. 60 to 0 .. 255 (--scale -1.5,60 gives this range "
            "explicitly; --scale per-band scales each band from its own)");
}

TEST_F(GeoTiff, BandsThatCannotBeScaledAreRefused) {
  const std::string p = Path("complex.tif");
  MakeTiff(p, {2, 2, GDT_CInt16, {Ramp(2, 2, 0, 1)}, {}, false, true, {}});
  EXPECT_EQ(Refusal(p), "cannot read image file '" + p + "': band 1 is of type CInt16, which cannot be scaled to 0 .. 255");
}

// Infinities are left out of a band's range (it is its finite values') and
// lie beyond it: -inf black, +inf full; a band of nothing but infinities and
// NaN has no range.
TEST_F(GeoTiff, InfinitiesAreLeftOutOfTheRange) {
  const double inf = HUGE_VAL;
  const std::string p = Path("inf.tif");
  MakeTiff(p, {4, 1, GDT_Float32, {{-inf, 1.0, 3.0, inf}}, {}, false, false, {}});
  const qhost::Image img = Load(p);
  EXPECT_EQ(img.pixels, Bytes({0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(img.scaling,
            "band 1 (Float32) scaled from 1 .. 3 to 0 .. 255, the finite values' range (infinities as 0 and 255) "
            "(--scale 1,3 gives this range explicitly)");
  const std::string none = Path("none.tif");
  MakeTiff(none, {3, 1, GDT_Float32, {{-inf, std::nan(""), inf}}, {}, false, false, {}});
  EXPECT_EQ(Refusal(none), "cannot read image file '" + none + "': band 1 has no finite values to scale from");
}

// The size from the header, before any pixel is read (the file is sparse).
TEST_F(GeoTiff, OversizedRastersAreRefusedFromTheHeader) {
  const std::string p = Path("huge.tif");
  GDALAllRegister();
  const char* opts[] = {"TILED=YES", "SPARSE_OK=TRUE", nullptr};
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), 70000, 16, 1, GDT_Byte, const_cast<char**>(opts));
  ASSERT_NE(ds, nullptr);
  GDALClose(ds);
  EXPECT_EQ(Refusal(p), "cannot read image file '" + p +
                            "': the image is too large: 70000 x 16 pixels (the limit is 65536 pixels a side and "
                            "268435456 pixels in all)");
}

// Only the allowed drivers open files: a GDAL virtual raster (XML naming
// other files) is no image to the host, nor is a broken TIFF anything else.
TEST_F(GeoTiff, FilesOfOtherDriversAreUnknown) {
  const std::string tif = Path("small.tif");
  MakeTiff(tif, {2, 2, GDT_Byte, {Ramp(2, 2, 0, 1)}, {}, false, true, {}});
  const std::string vrt = Path("x.vrt");
  std::ofstream(vrt) << "<VRTDataset rasterXSize=\"2\" rasterYSize=\"2\"><VRTRasterBand dataType=\"Byte\" band=\"1\">"
                        "<SimpleSource><SourceFilename relativeToVRT=\"1\">small.tif</SourceFilename>"
                        "<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>\n";
  EXPECT_EQ(Refusal(vrt), "cannot read image file '" + vrt + "': unknown image format");
  // A TIFF cut short: GDAL's reason, on one line.
  std::string bytes = Text(tif);
  const std::string cut = Path("cut.tif");
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, 12);
  const std::string error = Refusal(cut);
  EXPECT_EQ(error.rfind("cannot read image file '" + cut + "': ", 0), 0u) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

TEST_F(GeoTiff, MasksAreOneBandOfSixteenBitValues) {
  const std::string p = Path("mask.tif");
  MakeTiff(p, {3, 1, GDT_UInt16, {{0, 300, 65535}}, {}, true, true, {}});
  const qhost::Image m = Load(p, 2);
  EXPECT_EQ(m.mapType, 2);
  EXPECT_EQ(m.pixels, Bytes({0, 0, 44, 1, 255, 255}));
  ExpectGeoref(m.georef);
  const std::string rgb = Path("rgb.tif");
  MakeTiff(rgb, {1, 1, GDT_Byte, {{1}, {2}, {3}}, {}, true, true, {}});
  EXPECT_EQ(Refusal(rgb, 2), "cannot read image file '" + rgb +
                                 "': not a cluster mask (a grey PGM or PNG file of 8 or 16 bits is expected)");
}

// GeoTIFF outputs: tiled, DEFLATE, the input's georeference; RGB as three
// bands of bytes, masks as one band of UInt16.
TEST_F(GeoTiff, GeoTiffOutputsAreTiledDeflateAndGeoreferenced) {
  const int w = 300, h = 5;  // wider than one tile
  const std::vector<Band> rgb = {Ramp(w, h, 0, 0.1), Ramp(w, h, 3, 0), Ramp(w, h, 250, -0.1)};
  const std::string in = Path("in.tif");
  MakeTiff(in, {w, h, GDT_Byte, rgb, {}, true, false, {}});
  qhost::Image img = Load(in);
  std::string error;
  const std::string out = Path("out.tif");
  ASSERT_TRUE(qhost::WriteImageFile(out, "tif", img, &error)) << error;
  qhost::Image mask;
  mask.mapType = 2;
  mask.width = w;
  mask.height = h;
  for (int i = 0; i < w * h; ++i) {
    mask.pixels.push_back(uint8_t(i));
    mask.pixels.push_back(uint8_t(i >> 8));
  }
  mask.georef = img.georef;
  const std::string maskOut = Path("mask.tiff");
  ASSERT_TRUE(qhost::WriteImageFile(maskOut, "tiff", mask, &error)) << error;
  for (const std::string& p : {out, maskOut}) {
    SCOPED_TRACE(p);
    GDALDatasetH ds = GDALOpen(p.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    const bool isMask = p == maskOut;
    EXPECT_EQ(GDALGetRasterCount(ds), isMask ? 1 : 3);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    EXPECT_EQ(GDALGetRasterDataType(band), isMask ? GDT_UInt16 : GDT_Byte);
    int bx = 0, by = 0;
    GDALGetBlockSize(band, &bx, &by);
    EXPECT_EQ(bx, 256);
    EXPECT_EQ(by, 256);
    const char* compression = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
    EXPECT_STREQ(compression, "DEFLATE");
    double t[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, t), CE_None);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], kTransform[i]);
    EXPECT_TRUE(SameSrs(GDALGetProjectionRef(ds), Utm33Wkt()));
    GDALClose(ds);
  }
  EXPECT_EQ(Load(out).pixels, img.pixels);
  EXPECT_EQ(Load(maskOut, 2).pixels, mask.pixels);
  EXPECT_FALSE(fs::exists(Path("out.wld")));
}

// PNG, JPEG and BMP outputs: the format's own world file (the centre of the
// top left pixel) and a .prj beside them, as GIS programs read them; the PNG
// read back through the host lies where the GeoTIFF did.
TEST_F(GeoTiff, WorldFilesAndPrjBesidePngJpegAndBmp) {
  const std::string in = Path("in.tif");
  MakeTiff(in, {4, 3, GDT_Byte, {Ramp(4, 3, 0, 9), Ramp(4, 3, 1, 9), Ramp(4, 3, 2, 9)}, {}, true, true, {}});
  const qhost::Image img = Load(in);
  const struct {
    const char* ext;
    const char* world;
  } kCases[] = {{"png", "pgw"}, {"jpg", "jgw"}, {"jpeg", "jgw"}, {"bmp", "bpw"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ext);
    const std::string out = Path(std::string("out.") + c.ext);
    const std::string world = Path(std::string("out.") + c.world);
    std::string error;
    ASSERT_TRUE(qhost::WriteImageFile(out, c.ext, img, &error)) << error;
    EXPECT_EQ(Text(world),
              "0.5000000000\n0.0000000000\n0.0000000000\n-0.5000000000\n512000.2500000000\n5299999.7500000000\n");
    EXPECT_FALSE(fs::exists(Path("out.wld")));
    const std::string prj = Text(Path("out.prj"));
    EXPECT_EQ(prj.rfind("PROJCS[\"WGS_1984_UTM_Zone_33N\"", 0), 0u) << prj;
    GDALDatasetH ds = GDALOpen(out.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    double t[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, t), CE_None);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], kTransform[i]);
    GDALClose(ds);
    if (std::string(c.ext) == "png") {
      const qhost::Image back = Load(out);
      EXPECT_EQ(back.pixels, img.pixels);
      ExpectGeoref(back.georef);
    }
    fs::remove(world);
    fs::remove(Path("out.prj"));
  }
  // No georeference, no files beside: written exactly as before.
  qhost::Image plain = img;
  plain.georef = qhost::Georef();
  std::string error;
  ASSERT_TRUE(qhost::WriteImageFile(Path("plain.png"), "png", plain, &error)) << error;
  EXPECT_FALSE(fs::exists(Path("plain.pgw")));
  EXPECT_FALSE(fs::exists(Path("plain.prj")));
}

// Two images of one name: writing ortho.png leaves ortho.jpg's world file
// alone, and each reads its own before the .wld; an image written without
// georeference takes its own stale world file and .prj away (and no other
// image's); a coordinate of any size is written in full.
TEST_F(GeoTiff, EachImageHasItsOwnWorldFile) {
  const std::string in = Path("in.tif");
  MakeTiff(in, {4, 3, GDT_Byte, {Ramp(4, 3, 0, 9), Ramp(4, 3, 1, 9), Ramp(4, 3, 2, 9)}, {}, true, true, {}});
  qhost::Image img = Load(in);
  std::string error;
  ASSERT_TRUE(qhost::WriteImageFile(Path("ortho.jpg"), "jpg", img, &error)) << error;
  const std::string jpgWorld = Text(Path("ortho.jgw"));
  qhost::Image moved = img;
  moved.georef.transform[0] = 1e300;
  ASSERT_TRUE(qhost::WriteImageFile(Path("ortho.png"), "png", moved, &error)) << error;
  EXPECT_EQ(Text(Path("ortho.jgw")), jpgWorld);
  const std::string far = Text(Path("ortho.pgw"));
  const std::string fifth = far.substr(far.find("-0.5000000000\n") + 14);
  EXPECT_EQ(fifth.size(), 301 + 11 + 1 + 19) << far;  // 1e300's digits, the places, "\n5299999.7500000000\n"
  EXPECT_EQ(std::stod(fifth), 1e300);
  EXPECT_EQ(Load(Path("ortho.png")).georef.transform[0], 1e300);
  // A .wld of another program is read only where the image has none of its own.
  std::ofstream(Path("ortho.wld")) << "9\n0\n0\n-9\n9\n9\n";
  EXPECT_EQ(Load(Path("ortho.png")).georef.transform[0], 1e300);
  fs::remove(Path("ortho.pgw"));
  EXPECT_EQ(Load(Path("ortho.png")).georef.transform[1], 9.0);
  ASSERT_TRUE(qhost::WriteImageFile(Path("ortho.png"), "png", moved, &error)) << error;
  // Written again without georeference: its world file and the .prj go, the
  // JPEG's world file and the .wld stay.
  qhost::Image plain = img;
  plain.georef = qhost::Georef();
  ASSERT_TRUE(qhost::WriteImageFile(Path("ortho.png"), "png", plain, &error)) << error;
  EXPECT_FALSE(fs::exists(Path("ortho.pgw")));
  EXPECT_FALSE(fs::exists(Path("ortho.prj")));
  EXPECT_EQ(Text(Path("ortho.jgw")), jpgWorld);
  EXPECT_TRUE(fs::exists(Path("ortho.wld")));
}

// In the host: a map of the loaded map's size carries its georeference when
// saved (as the routines' outputs do); a map of another size does not.
TEST_F(GeoTiff, TheHostGivesOutputsOfTheInputsSizeItsGeoreference) {
  const std::string in = Path("field.tif");
  MakeTiff(in, {8, 6, GDT_Byte, {Ramp(8, 6, 0, 1), Ramp(8, 6, 0, 2), Ramp(8, 6, 0, 3)}, {}, true, true, {}});
  qhost::Host host;
  const QHANDLE src = host.CreateVar(QT_MAP);
  std::string error;
  ASSERT_TRUE(host.LoadImage(src, in, 0, &error)) << error;
  qhost::Georef g;
  ASSERT_TRUE(host.GetMapGeoref(src, &g));
  ExpectGeoref(g);
  const QHANDLE same = host.CreateVar(QT_MAP);
  ASSERT_TRUE(host.InitMap(same, 8, 6, QM_CLUSTER));
  const QHANDLE other = host.CreateVar(QT_MAP);
  ASSERT_TRUE(host.InitMap(other, 8, 5, QM_RGB));
  ASSERT_TRUE(host.SaveImage(same, Path("mask.tif"), &error)) << error;
  ASSERT_TRUE(host.SaveImage(other, Path("other.png"), &error)) << error;
  ASSERT_TRUE(host.SaveImage(src, Path("copy.bmp"), &error)) << error;
  ExpectGeoref(Load(Path("mask.tif"), 2).georef);
  EXPECT_TRUE(fs::exists(Path("copy.bpw")));
  EXPECT_TRUE(fs::exists(Path("copy.prj")));
  EXPECT_FALSE(fs::exists(Path("other.pgw")));
  EXPECT_FALSE(Load(Path("other.png")).georef.valid);
}

// The files the host read before GDAL: the same pixels through GDAL as
// through stb (PNG bit for bit in every layout; the lossless others too).
TEST_F(GeoTiff, FormatsReadBeforeGiveStbsPixels) {
  GDALAllRegister();
  qhost::Image img;
  img.mapType = 3;
  img.width = 37;
  img.height = 11;
  for (int i = 0; i < 37 * 11 * 3; ++i) img.pixels.push_back(uint8_t((i * 71) ^ (i >> 3)));
  std::vector<std::string> files;
  for (const char* ext : {"png", "bmp", "tga", "jpg"}) {
    const std::string p = Path(std::string("a.") + ext);
    std::string error;
    ASSERT_TRUE(qhost::WriteImageFile(p, ext, img, &error)) << error;
    files.push_back(p);
  }
  // PNGs of other layouts, written by GDAL's own PNG driver: grey, grey and
  // alpha, paletted, 16-bit RGB, interlaced.
  struct Layout {
    const char* name;
    int bands;
    GDALDataType type;
    bool palette;
    const char* option;
  };
  for (const Layout& l : {Layout{"grey.png", 1, GDT_Byte, false, nullptr}, Layout{"ga.png", 2, GDT_Byte, false, nullptr},
                          Layout{"pal.png", 1, GDT_Byte, true, nullptr}, Layout{"deep.png", 3, GDT_UInt16, false, nullptr},
                          Layout{"rgba16.png", 4, GDT_UInt16, false, nullptr},
                          Layout{"inter.png", 3, GDT_Byte, false, "INTERLACING=YES"}}) {
    GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", 23, 9, l.bands, l.type, nullptr);
    for (int b = 1; b <= l.bands; ++b) {
      Band v = Ramp(23, 9, 7.0 * b, l.type == GDT_UInt16 ? 301.0 : 1.0);
      for (double& x : v) x = std::fmod(x, l.type == GDT_UInt16 ? 65536.0 : 256.0);
      ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(mem, b), GF_Write, 0, 0, 23, 9, v.data(), 23, 9, GDT_Float64, 0, 0), CE_None);
    }
    if (l.bands == 2) GDALSetRasterColorInterpretation(GDALGetRasterBand(mem, 2), GCI_AlphaBand);
    if (l.palette) {
      GDALColorTableH t = GDALCreateColorTable(GPI_RGB);
      for (int i = 0; i < 256; ++i) {
        const GDALColorEntry e = {short(i), short(255 - i), short((i * 5) & 255), 255};
        GDALSetColorEntry(t, i, &e);
      }
      GDALSetRasterColorTable(GDALGetRasterBand(mem, 1), t);
      GDALDestroyColorTable(t);
    }
    const std::string p = Path(l.name);
    const char* opts[] = {l.option, nullptr};
    GDALDatasetH png = GDALCreateCopy(GDALGetDriverByName("PNG"), p.c_str(), mem, FALSE,
                                      l.option ? const_cast<char**>(opts) : nullptr, nullptr, nullptr);
    ASSERT_NE(png, nullptr) << l.name;
    GDALClose(png);
    GDALClose(mem);
    files.push_back(p);
  }
  // Grey PNG of 1, 2 and 4 bits: samples stretched to 0 .. 255 as stb does.
  for (int nbits : {1, 2, 4}) {
    GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", 11, 3, 1, GDT_Byte, nullptr);
    Band v = Ramp(11, 3, 0, 1);
    for (double& x : v) x = std::fmod(x, double(1 << nbits));
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(mem, 1), GF_Write, 0, 0, 11, 3, v.data(), 11, 3, GDT_Float64, 0, 0), CE_None);
    const std::string p = Path("grey" + std::to_string(nbits) + ".png");
    const std::string option = "NBITS=" + std::to_string(nbits);
    const char* opts[] = {option.c_str(), nullptr};
    GDALDatasetH png = GDALCreateCopy(GDALGetDriverByName("PNG"), p.c_str(), mem, FALSE, const_cast<char**>(opts),
                                      nullptr, nullptr);
    ASSERT_NE(png, nullptr);
    GDALClose(png);
    GDALClose(mem);
    const qhost::Image g = Load(p);
    ASSERT_EQ(g.pixels.size(), 11u * 3u * 3u);
    EXPECT_EQ(g.pixels[3], 255 / ((1 << nbits) - 1));  // the second pixel, sample 1
    files.push_back(p);
  }
  // A GIF whose first frame covers the right half of its screen, one of
  // its colours transparent: read as always (the whole screen, the rest and
  // the transparent pixels black).
  {
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 2, 0, 0x81, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
    gif.insert(gif.end(), {0x21, 0xF9, 4, 1, 0, 0, 1, 0});  // colour 1 transparent
    gif.insert(gif.end(), {0x2C, 2, 0, 0, 0, 2, 0, 2, 0, 0, 2});
    // Codes of 3 bits: clear, 0, 1, clear, 2, 3, end.
    vtest::PutGifCodes3(&gif, {4, 0, 1, 4, 2, 3, 5});
    gif.insert(gif.end(), {0, 0x3B});
    const std::string p = Path("frame.gif");
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(gif.data()), std::streamsize(gif.size()));
    const qhost::Image g = Load(p);
    EXPECT_EQ(g.width, 4);
    EXPECT_EQ(g.pixels, Bytes({0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 9, 9, 9}));
    files.push_back(p);
  }
  qhost::ReadOptions stb;
  stb.stb = true;
  for (const std::string& p : files) {
    SCOPED_TRACE(p);
    const qhost::Image a = Load(p), b = Load(p, 3, stb);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.scaling, "");
    if (p.size() > 4 && p.compare(p.size() - 4, 4, ".jpg") == 0) {
      // Lossy: two decoders may round differently, by a step or two.
      ASSERT_EQ(a.pixels.size(), b.pixels.size());
      for (size_t i = 0; i < a.pixels.size(); ++i) EXPECT_LE(std::abs(int(a.pixels[i]) - int(b.pixels[i])), 3) << i;
    } else {
      EXPECT_EQ(a.pixels, b.pixels);
    }
  }
}

// The other drivers of the allow-list: ERDAS Imagine, JPEG 2000 (lossless
// here), a cloud-optimised GeoTIFF and a BigTIFF, each with its place.
TEST_F(GeoTiff, OtherGisFormatsOfTheAllowListLoad) {
  const int w = 40, h = 24;
  std::vector<Band> rgb(3, Band(size_t(w) * size_t(h)));
  for (size_t i = 0; i < rgb[0].size(); ++i) {
    rgb[0][i] = double(i % 251);
    rgb[1][i] = double((i * 7) % 256);
    rgb[2][i] = double(255 - i % 200);
  }
  const std::string src = Path("src.tif");
  MakeTiff(src, {w, h, GDT_Byte, rgb, {}, true, true, {}});
  GDALDatasetH in = GDALOpen(src.c_str(), GA_ReadOnly);
  ASSERT_NE(in, nullptr);
  struct Target {
    const char* driver;
    const char* name;
    std::vector<const char*> options;
  };
  for (const Target& t : {Target{"HFA", "x.img", {nullptr}}, Target{"JP2OpenJPEG", "x.jp2", {"REVERSIBLE=YES", "QUALITY=100", nullptr}},
                          Target{"COG", "cog.tif", {nullptr}}, Target{"GTiff", "big.tif", {"BIGTIFF=YES", nullptr}}}) {
    SCOPED_TRACE(t.driver);
    const std::string p = Path(t.name);
    GDALDatasetH out = GDALCreateCopy(GDALGetDriverByName(t.driver), p.c_str(), in, FALSE,
                                      const_cast<char**>(t.options.data()), nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    GDALClose(out);
    const qhost::Image img = Load(p);
    EXPECT_EQ(img.pixels, Interleave(rgb, w * h));
    ExpectGeoref(img.georef);
  }
  GDALClose(in);
}

// The host keeps a file's alpha band beside the map (freed with it).
TEST_F(GeoTiff, TheHostKeepsTheAlphaBand) {
  const std::string p = Path("rgba.tif");
  MakeTiff(p, {3, 2, GDT_Byte, {Ramp(3, 2, 0, 1), Ramp(3, 2, 0, 1), Ramp(3, 2, 0, 1), Ramp(3, 2, 10, 20)},
               {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand}, false, true, {}});
  qhost::Host host;
  const QHANDLE m = host.CreateVar(QT_MAP);
  std::string error;
  ASSERT_TRUE(host.LoadImage(m, p, 0, &error)) << error;
  EXPECT_EQ(host.MapAlpha(m), Bytes({10, 30, 50, 70, 90, 110}));
  qhost::Georef g;
  EXPECT_FALSE(host.GetMapGeoref(m, &g));
  ASSERT_TRUE(host.FreeMap(m));
  EXPECT_TRUE(host.MapAlpha(m).empty());
}

}  // namespace

#endif  // QHOST_WITH_GDAL
