// qorvane on GIS rasters with pixels that hold no data (a collar of NoData
// around the picture, an alpha band) and with bands deeper than 8 bits: what
// it says about them, the NoData value of the masks it writes, and one range
// over the bands by default, which keeps the clusters' colours.
#ifdef QHOST_WITH_GDAL

#include <gdal.h>

#include "tests/cli/cli_fixture.h"

namespace {

using cli_test::Cli;
using cli_test::ReadText;
using cli_test::Result;

constexpr int kW = 24, kH = 16, kCollar = 3;

// A small picture of three kinds of ground, each band over a range of its own.
uint8_t Garden(int band, int x, int y) {
  const int kind = (x / 8 + y / 8) % 3;
  static const int base[3][3] = {{20, 90, 10}, {200, 180, 60}, {120, 40, 110}};
  const int v = base[kind][band] + (x * 5 + y * 3) % 17;
  if (band == 0 && x == 0 && y == 0) return 0;  // the red band spans 0 .. 255
  if (band == 0 && x == kW - 1 && y == kH - 1) return 255;
  return uint8_t(v);
}

class GisNoData : public Cli {
 protected:
  // The garden as a GeoTIFF of `type` (samples * `factor` + `offset`), `collar` pixels
  // of 0 around it; with `nodata` those are the file's NoData value, with
  // `alpha` an alpha band of 0 marks them (and they keep noise colours).
  std::string Make(const std::string& name, GDALDataType type, double factor, int collar, bool nodata, bool alpha,
                   bool georef = true, double offset = 0.0) {
    GDALAllRegister();
    const int w = kW + 2 * collar, h = kH + 2 * collar, bands = alpha ? 4 : 3;
    const std::string path = (dir / name).string();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), w, h, bands, type, nullptr);
    EXPECT_NE(ds, nullptr);
    if (ds == nullptr) return path;
    if (georef) {
      double t[6] = {400000.0, 2.0, 0.0, 6100000.0, 0.0, -2.0};
      GDALSetGeoTransform(ds, t);
    }
    for (int b = 1; b <= bands; ++b) {
      GDALRasterBandH band = GDALGetRasterBand(ds, b);
      if (nodata) GDALSetRasterNoDataValue(band, 0.0);
      if (b == 4) GDALSetRasterColorInterpretation(band, GCI_AlphaBand);
      std::vector<double> v(size_t(w) * size_t(h));
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const bool outside = x < collar || y < collar || x >= w - collar || y >= h - collar;
          double s = 0.0;
          if (b == 4) {
            s = outside ? 0.0 : 255.0;
          } else if (!outside) {
            s = Garden(b - 1, x - collar, y - collar) * factor + offset;
          } else if (alpha) {
            s = double((x * 31 + y * 17 + b) % 256);
          }
          v[size_t(y) * size_t(w) + size_t(x)] = s;
        }
      }
      EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, w, h, v.data(), w, h, GDT_Float64, 0, 0), CE_None);
    }
    GDALClose(ds);
    return path;
  }
  static bool Has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }
  // The mask file's NoData value (NaN: none) and its samples.
  std::vector<uint16_t> Mask(const std::string& name, double* noData) {
    GDALDatasetH ds = GDALOpen((dir / name).string().c_str(), GA_ReadOnly);
    std::vector<uint16_t> v;
    EXPECT_NE(ds, nullptr);
    if (ds == nullptr) return v;
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    int has = 0;
    const double value = GDALGetRasterNoDataValue(band, &has);
    *noData = has ? value : std::nan("");
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    v.resize(size_t(w) * size_t(h));
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, w, h, v.data(), w, h, GDT_UInt16, 0, 0), CE_None);
    GDALClose(ds);
    return v;
  }
};

constexpr int kLeftOut = (kW + 2 * kCollar) * (kH + 2 * kCollar) - kW * kH;

// gdal_translate -srcwin with a collar and -a_nodata 0, then k-means: how to
// leave the collar out, and the mask that does carries the NoData value.
TEST_F(GisNoData, KmeansTellsHowToLeaveNoDataOutAndItsMaskCarriesNoData) {
  Make("collar.tif", GDT_Byte, 1.0, kCollar, true, false);
  const std::vector<std::string> call = {"call",          "calc.Vantrel.KmeansRGB", "--in",         "hMap=collar.tif",
                                         "--out",         "hMask=mask.tif",         "--out",        "hCentroids=c.csv",
                                         "nClusters=3",   "nIterations=3"};
  Result r = Run(call);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string hint = "qorvane: collar.tif: " + std::to_string(kLeftOut) +
                           " pixels hold no data (NoData value 0) and are clustered with the rest: "
                           "hOptions=\"nodata=0,0,0\" leaves them out\n";
  EXPECT_TRUE(Has(r.err, hint)) << r.err;
  double noData = 0.0;
  std::vector<uint16_t> mask = Mask("mask.tif", &noData);
  EXPECT_TRUE(std::isnan(noData));  // no pixel was left out
  EXPECT_EQ(std::count(mask.begin(), mask.end(), uint16_t(65535)), 0);

  std::vector<std::string> leaveOut = call;
  leaveOut.push_back("hOptions=nodata=0,0,0");
  r = Run(leaveOut);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "hold no data")) << r.err;
  mask = Mask("mask.tif", &noData);
  EXPECT_EQ(noData, 65535.0);
  EXPECT_EQ(std::count(mask.begin(), mask.end(), uint16_t(65535)), kLeftOut);
  EXPECT_EQ(mask[0], 65535);

  // Other options are no reason to keep quiet.
  std::vector<std::string> seeded = call;
  seeded.push_back("hOptions=seed=7");
  r = Run(seeded);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, hint)) << r.err;

  // "Cluster image" has no options: one line, and where to go instead.
  r = Run({"menu", "Cluster image", "--file", "collar.tif", "--set", "nClustersMax=3", "--set", "nMaxIterations=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "qorvane: collar.tif: " + std::to_string(kLeftOut) +
                             " pixels hold no data (NoData value 0); \"Cluster image\" clusters them with the rest: "
                             "qorvane cluster leaves them out\n"))
      << r.err;
  EXPECT_EQ(r.out, "collar_clustered.bmp\ncollar_centroids.csv\n");
}

// An alpha band over pixels of many colours: nodata= cannot name them.
TEST_F(GisNoData, PixelsWithoutDataOfManyColoursAreNamedAsSuch) {
  Make("alpha.tif", GDT_Byte, 1.0, kCollar, false, true);
  const Result r = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=alpha.tif", "--out", "hMask=mask.tif",
                        "--out", "hCentroids=c.csv", "nClusters=3", "nIterations=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "qorvane: alpha.tif: " + std::to_string(kLeftOut) +
                             " pixels hold no data (alpha band) and are clustered with the rest: they have more than "
                             "one colour, which nodata= cannot name: give them one colour no pixel with data has "
                             "(gdalwarp -dstnodata, say) and hOptions=\"nodata=R,G,B\", or run qorvane cluster, which "
                             "leaves them out\n"))
      << r.err;
  // A file without pixels marked: not a word about them.
  Make("plain.tif", GDT_Byte, 1.0, 0, false, false);
  const Result plain = Run({"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=plain.tif", "--out", "hMask=mask.tif",
                            "--out", "hCentroids=c.csv", "nClusters=3", "nIterations=2"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(Has(plain.err, "no data")) << plain.err;
}

// gdal_translate -ot UInt16 -scale 0 255 0 65535: the clusters stay where the
// 8-bit file puts them, as with --scale 0,65535; each band on its own
// moves them.
TEST_F(GisNoData, OneRangeOverTheBandsKeepsTheClustersColours) {
  Make("garden8.tif", GDT_Byte, 1.0, 0, false, false, false);
  Make("garden16.tif", GDT_UInt16, 257.0, 0, false, false, false);
  auto cluster = [&](const std::string& file, const std::string& scale, const std::string& tag, Result* r) {
    std::vector<std::string> args;
    if (!scale.empty()) args = {"--scale", scale};
    for (const std::string& a : {std::string("call"), std::string("calc.Vantrel.KmeansRGB"), std::string("--in"),
                                 "hMap=" + file, std::string("--out"), "hMask=m_" + tag + ".png", std::string("--out"),
                                 "hCentroids=c_" + tag + ".csv", std::string("nClusters=3"),
                                 std::string("nIterations=4")})
      args.push_back(a);
    *r = Run(args);
    EXPECT_EQ(r->status, 0) << r->err;
    return ReadText(dir / ("c_" + tag + ".csv")) + ReadText(dir / ("m_" + tag + ".png"));
  };
  Result r8, r16, given, perBand;
  const std::string eight = cluster("garden8.tif", "", "8", &r8);
  EXPECT_EQ(cluster("garden16.tif", "", "16", &r16), eight);
  EXPECT_TRUE(Has(r16.err,
                  "qorvane: garden16.tif: bands 1, 2 and 3 (UInt16) scaled together from 0 .. 65535 to 0 .. 255 "
                  "(--scale 0,65535 gives this range explicitly; --scale per-band scales each band from its own)\n"))
      << r16.err;
  EXPECT_EQ(cluster("garden16.tif", "0,65535", "given", &given), eight);
  EXPECT_EQ(cluster("garden16.tif", "auto", "auto", &given), eight);
  EXPECT_NE(cluster("garden16.tif", "per-band", "per", &perBand), eight);
  EXPECT_TRUE(Has(perBand.err, "band 2 (UInt16) scaled from ")) << perBand.err;

  // The collar of NoData stays out of the range: the garden's own, 1000 .. 52000.
  Make("collar16.tif", GDT_UInt16, 200.0, kCollar, true, false, false, 1000.0);
  Result collar;
  cluster("collar16.tif", "", "collar", &collar);
  EXPECT_TRUE(Has(collar.err, "scaled together from 1000 .. 52000 to 0 .. 255")) << collar.err;
}

}  // namespace

#endif  // QHOST_WITH_GDAL
