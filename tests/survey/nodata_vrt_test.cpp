// Empty pixels (a NoData value, an alpha band, the user's colour) and VRT
// mosaics: one map smoothed across its sources' edges, and nothing opened
// but local files of the allowed drivers.
#include <fstream>

#include "tests/survey/survey_fixture.h"

#if defined(QHOST_WITH_GDAL)

namespace {

using survey::Classes;
using survey::ReadClasses;
using survey::Regions;
using survey::TiffLayout;
using survey::WriteTiff;

// Checks which pixels count as empty and which VRT mosaics are accepted. The first test marks
// pixels empty in three ways and follows them through the class rasters, the centroids and the
// summary. The mosaic test cuts a map into tiles with the GDAL tools, run through Shell, and
// expects the mosaic to be labelled exactly like the uncut map. The last test writes VRT files by
// hand, each with one thing that is refused, and ends with an accepted one from the same template.
class NodataVrtTest : public survey::SurveyTest {
 protected:
  // Output is thrown away, so the exit status is the only sign of failure and callers have to
  // check it.
  int Shell(const std::string& cmd) {
    return qorvane_runs::ExitStatus(std::system(("cd '" + dir_.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()));
  }
  static int64_t Count(const Classes& c, uint16_t v) {
    int64_t n = 0;
    for (uint16_t x : c.values) n += x == v ? 1 : 0;
    return n;
  }
  // Returns the text from the total to the end of the file, newline included. Without a total it
  // returns the whole summary, so that a failed comparison shows what was there.
  std::string TotalRow() {
    const std::string s = Bytes("out/summary.csv");
    const size_t at = s.find("total,");
    return at == std::string::npos ? s : s.substr(at);
  }
};

TEST_F(NodataVrtTest, EmptyPixelsAreLeftOut) {
  // A NoData value of 0 and a black corner of 10 x 10; an alpha band that
  // hides 5 rows; a third map with a block of the user's colour 1,2,3.
  std::vector<uint8_t> a = Regions(40, 30, 3);
  // 100 pixels, with the three bands at 0, which is the default NoData value of TiffLayout.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) std::fill_n(&a[(size_t(y) * 40 + size_t(x)) * 3], 3, uint8_t(0));
  TiffLayout nodata;
  nodata.hasNodata = true;
  WriteTiff(Path("nodata.tif"), 40, 30, a, nodata);
  TiffLayout alpha;
  alpha.alpha = true;
  alpha.alphaValues.assign(40 * 30, 255);
  // Hides rows 25 to 29, 200 pixels. Their colours remain ordinary ones, so only the alpha band
  // can tell that they are empty.
  std::fill_n(alpha.alphaValues.begin() + 25 * 40, 5 * 40, uint8_t(0));
  WriteTiff(Path("alpha.tif"), 40, 30, Regions(40, 30, 4), alpha);
  std::vector<uint8_t> c = Regions(40, 30, 5);
  for (int y = 20; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      // Rows 20 to 29 over the full width, 400 pixels. The file has no NoData value, so only
      // --nodata marks them.
      uint8_t* p = &c[(size_t(y) * 40 + size_t(x)) * 3];
      p[0] = 1, p[1] = 2, p[2] = 3;
    }
  WriteTiff(Path("colour.tif"), 40, 30, c);

  ASSERT_EQ(Cluster("--clusters 4 --nodata 1,2,3 --jobs 1 --out-dir out nodata.tif alpha.tif colour.tif"), 0) << err_;
  const Classes n = ReadClasses(Path("out/nodata_classes.tif"));
  const Classes al = ReadClasses(Path("out/alpha_classes.tif"));
  const Classes co = ReadClasses(Path("out/colour_classes.tif"));
  ASSERT_TRUE(n.opened && al.opened && co.opened);
  // Exactly the corner. Blue alone can be 0 elsewhere, since Regions lets it run from 0 to 127,
  // and such a pixel still counts as data.
  EXPECT_EQ(Count(n, 255), 100);
  EXPECT_EQ(n.values[0], 255);
  // The first pixel diagonally past the corner: having empty neighbours does not make it empty.
  EXPECT_LT(n.values[size_t(10) * 40 + 10], 4);
  EXPECT_EQ(Count(al, 255), 200);
  EXPECT_EQ(al.values[size_t(25) * 40], 255);
  EXPECT_EQ(Count(co, 255), 400);
  // No class took the black corner or the user's colour as its own.
  const std::string table = Bytes("out/centroids.csv");
  // Searches for a row that ends in exactly black, the colour the corner would have given a class
  // had it been trained on.
  EXPECT_EQ(table.find(",0,0,0\n"), std::string::npos) << table;
  // 100 + 200 + 400 = 700 empty pixels leave 2900 of 3600, at 4 square metres each:
  // "total,,,,2900,11600".
  EXPECT_EQ(TotalRow(), "total,,,," + std::to_string(3 * 1200 - 700) + "," + std::to_string(4 * (3 * 1200 - 700)) +
                            "\n");
}

TEST_F(NodataVrtTest, MosaicIsOneMap) {
  WriteTiff(Path("whole.tif"), 80, 64, Regions(80, 64, 9));
  // Four sources, cut across both the rows and the columns.
  const char* cuts[] = {"0 0 37 29", "37 0 43 29", "0 29 37 35", "37 29 43 35"};
  std::string list;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "tile" + std::to_string(i) + ".tif";
    // gdal_translate gives each tile the georeference of its window, from which gdalbuildvrt puts
    // the tiles back in place.
    ASSERT_EQ(Shell(std::string("gdal_translate -q -srcwin ") + cuts[i] + " whole.tif " + name), 0);
    list += " " + name;
  }
  ASSERT_EQ(Shell("gdalbuildvrt -q mosaic.vrt" + list), 0);
  // Strips of 400 pixels are five rows of this map, so the seam at row 29 falls inside a strip.
  // Both maps share one run, and so one palette.
  ASSERT_EQ(Cluster("--clusters 5 --jobs 3 --out-dir out whole.tif mosaic.vrt", "VANTREL_CLUSTER_STRIP_PIXELS=400"), 0)
      << err_;
  const Classes whole = ReadClasses(Path("out/whole_classes.tif"));
  const Classes mosaic = ReadClasses(Path("out/mosaic_classes.tif"));
  ASSERT_TRUE(whole.opened && mosaic.opened);
  EXPECT_EQ(mosaic.values, whole.values);
  // Stricter than the values above: georeference, colour table and compression have to agree as
  // well.
  EXPECT_EQ(Bytes("out/mosaic_classes.tif"), Bytes("out/whole_classes.tif"));
}

TEST_F(NodataVrtTest, VrtSourcesThatAreRefused) {
  WriteTiff(Path("a.tif"), 16, 16, Regions(16, 16));
  ASSERT_EQ(Shell("gdalbuildvrt -q inner.vrt a.tif"), 0);
  // A valid raster that GDAL can read, so its refusal below is about the format and not about a
  // damaged file.
  ASSERT_EQ(Shell("gdal_translate -q -of ENVI a.tif a.envi"), 0);
  // `band` adds attributes to the band element and `source` is the file name, so each case changes
  // one thing in an otherwise equal VRT.
  const auto vrt = [](const std::string& band, const std::string& source) {
    return "<VRTDataset rasterXSize=\"16\" rasterYSize=\"16\">\n  <VRTRasterBand dataType=\"Byte\" band=\"1\"" + band +
           ">\n    <SimpleSource>\n      <SourceFilename relativeToVRT=\"1\">" + source +
           "</SourceFilename>\n      <SourceBand>1</SourceBand>\n    </SimpleSource>\n  </VRTRasterBand>\n"
           "</VRTDataset>\n";
  };
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {vrt("", "/vsicurl/http://127.0.0.1:9/a.tif"), "is not a local file"},
      {vrt("", "/vsizip/a.zip/a.tif"), "is not a local file"},
      {vrt("", "inner.vrt"), "is not a file of an allowed format"},
      {vrt("", "a.envi"), "is not a file of an allowed format"},
      {vrt("", "missing.tif"), "cannot be read (no such file)"},
      {vrt("", "GTIFF_DIR:1:a.tif"), "names a subdataset"},
      {vrt(" subClass=\"VRTDerivedRasterBand\"", "a.tif"), "derived or special band"},
      {"<VRTDataset rasterXSize=\"16\" rasterYSize=\"16\">\n  <VRTRasterBand dataType=\"Byte\" band=\"1\">\n"
       "    <PixelFunctionType>inv</PixelFunctionType>\n  </VRTRasterBand>\n</VRTDataset>\n",
       "pixel function"},
  };
  for (const auto& c : cases) {
    std::ofstream(Path("bad.vrt"), std::ios::binary) << c.text;
    // The plain map beside it is still labelled, and the status is 1 because one input failed.
    EXPECT_EQ(Cluster("--clusters 2 --jobs 1 --out-dir out a.tif bad.vrt"), 1) << c.text;
    EXPECT_NE(err_.find("bad.vrt: the VRT"), std::string::npos) << err_;
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_FALSE(Exists("out/bad_classes.tif"));
    EXPECT_TRUE(Exists("out/a_classes.tif"));
  }
  // The same source as a plain mosaic is read.
  std::ofstream(Path("good.vrt"), std::ios::binary) << vrt("", "a.tif");
  // Shows that the template itself is fine, so the refusals above come from the source or the band
  // attribute.
  EXPECT_EQ(Cluster("--clusters 2 --jobs 1 --out-dir out a.tif good.vrt"), 0) << err_;
}

}  // namespace

#endif
