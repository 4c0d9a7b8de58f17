// What the collection tests share: rasters made with GDAL (GeoTIFFs with a
// georeference, NoData and alpha, VRT mosaics of them), qorvane cluster run
// through the shell, and its class rasters read back.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/qorvane_runs.h"
#include "tests/support/scratch_dir.h"

namespace survey {

// Gives each test a scratch folder, the built command and rasters whose contents are known in
// advance. SetUp finds the executable and its module; Cluster runs them inside the folder and
// stores status and output, and Bytes and Exists look at the files left there. With GDAL, Regions
// makes pixels that depend only on size and seed, WriteTiff stores them as TiffLayout says, and
// ReadClasses loads a result into Classes. Paths given to the command are relative to the scratch
// folder.
class SurveyTest : public vtest::ScratchDirTest {
 protected:
  SurveyTest() : vtest::ScratchDirTest("survey_") {}
  void SetUp() override {
    vtest::ScratchDirTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with empty
    // paths.
    ASSERT_TRUE(qorvane_runs::BuiltQorvane(&exe_, &module_)) << "run through ctest";
  }
  // qorvane cluster ARGS in the test's folder: the exit status; standard
  // output and error in out_ and err_. `env` goes before the command.
  int Cluster(const std::string& args, const std::string& env = "") {
#if defined(_WIN32)
    // cmd.exe has no NAME=value prefix for a command, so `env` goes unused here.
    const std::string cmd = "cd /d \"" + dir_.string() + "\" && \"" + exe_.string() + "\" cluster --plugin \"" +
                            module_.string() + "\" --no-progress " + args + " >stdout.txt 2>stderr.txt";
    (void)env;
#else
    // An assignment before the command holds for that command alone. `args` is not quoted, so the
    // shell splits it, and a test quotes what must stay together.
    const std::string cmd = "cd '" + dir_.string() + "' && " + env + " '" + exe_.string() + "' cluster --plugin '" +
                            module_.string() + "' --no-progress " + args + " >stdout.txt 2>stderr.txt";
#endif
    const int status = qorvane_runs::ExitStatus(std::system(cmd.c_str()));
    // Each run overwrites both files and both members, so they describe the latest run only.
    out_ = qorvane_runs::ReadBytes(dir_ / "stdout.txt");
    err_ = qorvane_runs::ReadBytes(dir_ / "stderr.txt");
    return status;
  }
  std::string Bytes(const std::string& name) const { return qorvane_runs::ReadBytes(dir_ / name); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

  std::filesystem::path exe_, module_;
  std::string out_, err_;
};

}  // namespace survey

#if defined(QHOST_WITH_GDAL)
#include <gdal.h>
#include <ogr_srs_api.h>

namespace survey {

// w x h pixels of six colour regions with some noise; `seed` varies the noise.
inline std::vector<uint8_t> Regions(int32_t w, int32_t h, uint32_t seed = 7) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
  uint32_t s = seed;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps at 32 bits by definition, so the same size and seed give the
      // same pixels on every platform.
      s = s * 1664525u + 1013904223u;
      uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 3];
      // Integer division makes three columns and two rows: at 90 x 60, pixel (45, 40) gives 135 /
      // 90 = 1 and 3 * (80 / 60) = 3, so region 4.
      const int region = (x * 3 / w) + 3 * (y * 2 / h);
      // Steps of 35 exceed the noise of 0 to 31, so the regions never overlap in red. The largest
      // value is 30 + 175 + 31 = 236, which fits a byte.
      p[0] = uint8_t(30 + 35 * region + ((s >> 24) & 31));
      p[1] = uint8_t(210 - 30 * region + ((s >> 16) & 31));
      // Blue is noise over 0 to 127 and says nothing about the region; red and green tell regions
      // apart.
      p[2] = uint8_t(((x / 7 + y / 5) * 17 + (s >> 8)) & 0x7F);
    }
  }
  return px;
}

struct TiffLayout {
  bool georef = true;
  // The top left corner and the pixel edge in metres; 2.0 makes a pixel 4 square metres.
  double originX = 500000.0, originY = 5300000.0, pixel = 2.0;
  bool hasNodata = false;
  double nodata = 0.0;
  bool alpha = false;  // a fourth band, 0 where alpha[] is 0
  // One byte a pixel, row by row. It must hold w * h values when alpha is set, since WriteTiff
  // reads that many.
  std::vector<uint8_t> alphaValues;
};

// A failed ASSERT returns from this function only; the calling test goes on.
inline void WriteTiff(const std::string& path, int32_t w, int32_t h, const std::vector<uint8_t>& rgb,
                      const TiffLayout& layout = TiffLayout()) {
  GDALAllRegister();
  GDALDriverH drv = GDALGetDriverByName("GTiff");
  // GDAL reads the list up to the first null, so without alpha it ends after two options.
  const char* opts[] = {"TILED=YES", "PHOTOMETRIC=RGB", layout.alpha ? "ALPHA=YES" : nullptr, nullptr};
  GDALDatasetH ds = GDALCreate(drv, path.c_str(), w, h, layout.alpha ? 4 : 3, GDT_Byte, const_cast<char**>(opts));
  ASSERT_NE(ds, nullptr) << path;
  if (layout.georef) {
    // The pixel height is negative because rows run from north to south.
    double t[6] = {layout.originX, layout.pixel, 0.0, layout.originY, 0.0, -layout.pixel};
    GDALSetGeoTransform(ds, t);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32633);
    GDALSetSpatialRef(ds, srs);
    OSRDestroySpatialReference(srs);
  }
  int order[3] = {1, 2, 3};
  // The spacings say that the buffer is interleaved: 3 bytes to the next pixel, w * 3 to the next
  // row, 1 to the next band.
  ASSERT_EQ(GDALDatasetRasterIO(ds, GF_Write, 0, 0, w, h, const_cast<uint8_t*>(rgb.data()), w, h, GDT_Byte, 3, order,
                                3, GSpacing(w) * 3, 1),
            CE_None);
  if (layout.alpha) {
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 4), GF_Write, 0, 0, w, h,
                           const_cast<uint8_t*>(layout.alphaValues.data()), w, h, GDT_Byte, 0, 0),
              CE_None);
  }
  if (layout.hasNodata) {
    for (int b = 1; b <= 3; ++b) GDALSetRasterNoDataValue(GDALGetRasterBand(ds, b), layout.nodata);
  }
  // Closing writes out what GDAL still holds; before that the file may be incomplete for the
  // command.
  GDALClose(ds);
}

// A class raster as a GIS reads it.
struct Classes {
  // Stays false if the file does not open, and goes back to false if its pixels cannot be read.
  bool opened = false;
  int32_t width = 0, height = 0;
  GDALDataType type = GDT_Unknown;
  bool hasNodata = false;
  double nodata = 0.0;
  double transform[6] = {};
  std::string wkt;
  std::string compression;
  int32_t blockX = 0;
  std::vector<uint16_t> values;
  std::vector<GDALColorEntry> colours;
};

inline Classes ReadClasses(const std::string& path) {
  Classes c;
  GDALAllRegister();
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  if (ds == nullptr) return c;
  c.opened = true;
  c.width = GDALGetRasterXSize(ds);
  c.height = GDALGetRasterYSize(ds);
  GDALRasterBandH b = GDALGetRasterBand(ds, 1);
  c.type = GDALGetRasterDataType(b);
  int has = 0;
  c.nodata = GDALGetRasterNoDataValue(b, &has);
  c.hasNodata = has != 0;
  GDALGetGeoTransform(ds, c.transform);
  const char* wkt = GDALGetProjectionRef(ds);
  c.wkt = wkt != nullptr ? wkt : "";
  const char* comp = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE");
  c.compression = comp != nullptr ? comp : "";
  int bx = 0, by = 0;
  GDALGetBlockSize(b, &bx, &by);
  c.blockX = bx;
  c.values.resize(size_t(c.width) * size_t(c.height));
  // GDAL widens bytes to 16 bits without scaling, so an empty pixel of a byte raster reads as 255,
  // not 65535.
  if (GDALRasterIO(b, GF_Read, 0, 0, c.width, c.height, c.values.data(), c.width, c.height, GDT_UInt16, 0, 0) !=
      CE_None) {
    c.opened = false;
  }
  if (GDALColorTableH t = GDALGetRasterColorTable(b)) {
    // The band owns its colour table, so the entries are copied before the dataset is closed.
    for (int i = 0; i < GDALGetColorEntryCount(t); ++i) c.colours.push_back(*GDALGetColorEntry(t, i));
  }
  GDALClose(ds);
  return c;
}

}  // namespace survey

#endif
