// qorvane cluster on small collections: one palette trained over all maps,
// class GeoTIFFs a GIS reads in their colours, the summary, the centroid
// table read back, and the refusals.
#include <cmath>
#include <sstream>

#include "tests/survey/survey_fixture.h"

#if defined(QHOST_WITH_GDAL)

namespace {

using survey::Classes;
using survey::ReadClasses;
using survey::Regions;
using survey::TiffLayout;
using survey::WriteTiff;

// Runs the cluster command on small synthetic maps and judges it by its exit status, its messages
// and the files it leaves. Tests write GeoTIFFs into the scratch folder, call Cluster, then parse
// the CSV tables with Lines and Split or load the class rasters with ReadClasses. Several run the
// same work twice with other processes or strip sizes and compare the files byte for byte, so one
// run serves as the reference of the other. Builds without GDAL compile only the last test, which
// expects the command to decline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// std::getline yields no field after a trailing comma, so the last line of the function adds it:
// "total,,,,1200," gives six fields, the last one empty. An empty line gives none.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) out.push_back(f);
  if (!line.empty() && line.back() == ',') out.push_back("");
  return out;
}

class ClusterTest : public survey::SurveyTest {
 protected:
  // Two georeferenced maps of different sizes and noise.
  void TwoMaps() {
    // North covers 60 rows of 2 m below y = 5300000, so it ends at 5299880, where south begins.
    WriteTiff(Path("north.tif"), 90, 60, Regions(90, 60, 1));
    TiffLayout south;
    south.originY = 5299880.0;
    // A quarter of the north's pixel edge, so an area summed with one pixel size for both maps
    // would come out wrong.
    south.pixel = 0.5;
    WriteTiff(Path("south.tif"), 70, 50, Regions(70, 50, 2), south);
  }
};

TEST_F(ClusterTest, OnePaletteOverTheCollection) {
  TwoMaps();
  ASSERT_EQ(Cluster("--clusters 6 --passes 8 --paint --jobs 1 --out-dir out north.tif south.tif"), 0) << err_;
  EXPECT_EQ(out_, "out/centroids.csv\nout/north_classes.tif\nout/north_clustered.tif\nout/south_classes.tif\n"
                  "out/south_clustered.tif\nout/summary.csv\n");
  const std::vector<std::string> table = Lines(Bytes("out/centroids.csv"));
  // A header and six classes. The ASSERT also guards the indexing of the table below.
  ASSERT_EQ(table.size(), 7u);
  EXPECT_EQ(table[0], "class,red,green,blue");
  std::vector<float> cent;
  for (size_t i = 1; i < table.size(); ++i) {
    const std::vector<std::string> f = Split(table[i]);
    ASSERT_EQ(f.size(), 4u);
    // Row i holds class i - 1: classes are numbered from 0 in the order of the rows.
    EXPECT_EQ(f[0], std::to_string(i - 1));
    // Three floats a class in one flat list: class i has its red at cent[i * 3] and its blue at
    // cent[i * 3 + 2].
    for (int c = 1; c < 4; ++c) cent.push_back(std::strtof(f[size_t(c)].c_str(), nullptr));
  }

  const Classes north = ReadClasses(Path("out/north_classes.tif"));
  ASSERT_TRUE(north.opened);
  EXPECT_EQ(north.width, 90);
  EXPECT_EQ(north.type, GDT_Byte);
  EXPECT_TRUE(north.hasNodata);
  EXPECT_EQ(north.nodata, 255.0);
  EXPECT_EQ(north.compression, "DEFLATE");
  // The block is wider than the map of 90 pixels, which only a tiled file reports; strips would
  // give 90.
  EXPECT_EQ(north.blockX, 256);
  EXPECT_EQ(north.transform[0], 500000.0);
  EXPECT_EQ(north.transform[1], 2.0);
  EXPECT_NE(north.wkt.find("UTM zone 33N"), std::string::npos);
  ASSERT_EQ(north.colours.size(), 256u);
  for (size_t i = 0; i < 6; ++i) {
    // The colour table holds whole numbers, so each entry is its centroid rounded to the nearest.
    EXPECT_EQ(north.colours[i].c1, short(std::lround(cent[i * 3]))) << i;
    EXPECT_EQ(north.colours[i].c3, short(std::lround(cent[i * 3 + 2]))) << i;
  }
  const Classes south = ReadClasses(Path("out/south_classes.tif"));
  ASSERT_TRUE(south.opened);
  EXPECT_EQ(south.transform[1], 0.5);

  // Every class is used, and each region of either map has one class
  // through most of it: the same colours got the same class in both maps.
  std::vector<int64_t> used(6, 0);
  for (uint16_t v : north.values) {
    // Keeps the index into used within its six entries, and also shows that no pixel was left
    // empty, as the empty value is 255.
    ASSERT_LT(v, 6);
    ++used[v];
  }
  for (uint16_t v : south.values) {
    ASSERT_LT(v, 6);
    ++used[v];
  }
  // Both points lie in region 0 of their map: 10 * 3 / 90 and 8 * 3 / 70 are 0 across, 10 * 2 / 60
  // and 10 * 2 / 50 are 0 down.
  const uint16_t topLeftNorth = north.values[size_t(10) * 90 + 10];
  const uint16_t topLeftSouth = south.values[size_t(10) * 70 + 8];
  EXPECT_EQ(topLeftNorth, topLeftSouth);

  // The summary: the pixels of each class over both maps, their area in
  // square metres (4 m² a pixel in the north, 0.25 in the south), a total.
  const std::vector<std::string> summary = Lines(Bytes("out/summary.csv"));
  ASSERT_EQ(summary.size(), 8u);
  EXPECT_EQ(summary[0], "class,red,green,blue,pixels,area");
  // Counted by map, not just together as in used, because a pixel stands for a different area in
  // each.
  std::vector<int64_t> north6(6, 0), south6(6, 0);
  for (uint16_t v : north.values) ++north6[v];
  for (uint16_t v : south.values) ++south6[v];
  for (size_t i = 0; i < 6; ++i) {
    const std::vector<std::string> f = Split(summary[i + 1]);
    ASSERT_EQ(f.size(), 6u) << summary[i + 1];
    EXPECT_EQ(std::stoll(f[4]), used[i]);
    EXPECT_DOUBLE_EQ(std::stod(f[5]), 4.0 * double(north6[i]) + 0.25 * double(south6[i]));
  }
  // 90 * 60 + 70 * 50 = 8900 pixels, and 5400 * 4 + 3500 * 0.25 = 22475 square metres. The colour
  // fields of the total stay empty.
  EXPECT_EQ(summary[7], "total,,,,8900,22475");

  // The table read back labels everything the same, to the byte.
  ASSERT_EQ(Cluster("--centroids out/centroids.csv --passes 8 --jobs 1 --out-dir again north.tif south.tif"), 0)
      << err_;
  // This holds only if the written table keeps enough digits for each centroid to come back close
  // enough to give the same labels and the same rounded colours.
  EXPECT_EQ(Bytes("again/north_classes.tif"), Bytes("out/north_classes.tif"));
  EXPECT_EQ(Bytes("again/south_classes.tif"), Bytes("out/south_classes.tif"));
  // A run that is given its centroids writes no table of its own.
  EXPECT_FALSE(Exists("again/centroids.csv"));
}

TEST_F(ClusterTest, NotGeoreferencedHasNoAreaAndPaintsPng) {
  TiffLayout plain;
  // Without a geotransform a pixel has no size on the ground, so the summary can count pixels but
  // not measure them.
  plain.georef = false;
  WriteTiff(Path("plain.tif"), 40, 30, Regions(40, 30), plain);
  ASSERT_EQ(Cluster("--clusters 3 --paint --jobs 1 --out-dir out plain.tif"), 0) << err_;
  EXPECT_TRUE(Exists("out/plain_clustered.png"));
  const std::vector<std::string> summary = Lines(Bytes("out/summary.csv"));
  ASSERT_EQ(summary.size(), 5u);
  // 40 * 30 = 1200 pixels, then a comma with nothing after it: the area column remains, but empty.
  EXPECT_EQ(summary[4], "total,,,,1200,");
  EXPECT_EQ(Split(summary[1]).back(), "");
}

TEST_F(ClusterTest, JobsAndStripsGiveTheSameBytes) {
  TwoMaps();
  // 700 pixels are fewer than eight rows of the north map and ten rows of the south, so both maps
  // are cut into several strips.
  ASSERT_EQ(Cluster("--clusters 5 --paint --jobs 1 --out-dir one north.tif south.tif",
                    "VANTREL_CLUSTER_STRIP_PIXELS=700"),
            0)
      << err_;
  // Only the number of processes differs from the run before, so a difference in the files could
  // only come from the order or the sharing of the work.
  ASSERT_EQ(Cluster("--clusters 5 --paint --jobs 4 --out-dir four north.tif south.tif",
                    "VANTREL_CLUSTER_STRIP_PIXELS=700"),
            0)
      << err_;
  // One strip a map: the classes are the same, whatever the strips.
  ASSERT_EQ(Cluster("--clusters 5 --jobs 1 --out-dir whole north.tif south.tif"), 0) << err_;
  for (const char* f : {"centroids.csv", "north_classes.tif", "south_classes.tif", "north_clustered.tif",
                        "summary.csv"}) {
    EXPECT_EQ(Bytes(std::string("four/") + f), Bytes(std::string("one/") + f)) << f;
  }
  // The whole run had no --paint, so there is no painted map to compare here.
  for (const char* f : {"centroids.csv", "north_classes.tif", "south_classes.tif"}) {
    EXPECT_EQ(Bytes(std::string("whole/") + f), Bytes(std::string("one/") + f)) << f;
  }
}

// The training's sample is gathered strip by strip, by as many processes
// as the run has; it must still be pixel floor(k P / S) of the collection,
// maps and rows in order, empty pixels left out. Unsmoothed, that sample
// can be written out as a map of one row, whose every pixel trains: the
// same centroids to the bit.
TEST_F(ClusterTest, TheSampleIsTheSameWhoeverGathersIt) {
  std::vector<uint8_t> north = Regions(90, 60, 1);
  // Blackens a corner of 20 x 15 pixels. Regions starts red at 30, so no other pixel of the map
  // can be 0,0,0.
  for (int y = 0; y < 15; ++y) std::fill_n(&north[size_t(y) * 90 * 3], 20 * 3, uint8_t(0));
  TiffLayout empty;
  empty.hasNodata = true;
  WriteTiff(Path("north.tif"), 90, 60, north, empty);
  const std::vector<uint8_t> south = Regions(70, 50, 2);
  WriteTiff(Path("south.tif"), 70, 50, south);
  // 5400 + 3500 = 8900 pixels in the collection, of which 997 are picked.
  const int64_t P = 90 * 60 + 70 * 50, S = 997;
  std::vector<uint8_t> row;
  for (int64_t k = 0; k < S; ++k) {
    // The product comes before the division, so the picks spread evenly: k = 1 gives 8900 / 997 =
    // 8, k = 2 gives 17.
    const int64_t i = k * P / S;
    // Indexes run on from the north map into the south: k = 604 picks 5391, still in the north,
    // and k = 605 picks 5400, the first pixel of the south.
    const uint8_t* px = i < 90 * 60 ? &north[size_t(i) * 3] : &south[size_t(i - 90 * 60) * 3];
    // An empty pick is dropped and not replaced by a neighbour, so the sample ends up smaller than
    // S.
    if (i < 90 * 60 && px[0] == 0 && px[1] == 0 && px[2] == 0) continue;
    row.insert(row.end(), px, px + 3);
  }
  ASSERT_LT(row.size() / 3, size_t(S));  // the empty corner was sampled
  WriteTiff(Path("sample.tif"), int32_t(row.size() / 3), 1, row);
  // Smoothing has to be off: neighbours in this one row were not neighbours in their maps, and a
  // window would mix them.
  ASSERT_EQ(Cluster("--clusters 5 --smooth none --jobs 1 --out-dir oracle sample.tif"), 0) << err_;
  // From one strip a map (a million pixels is more than either has) down to single rows of the
  // north, with 1 to 16 processes.
  const struct {
    const char* jobs;
    const char* strips;  // pixels a strip
  } cases[] = {{"1", "1000000"}, {"1", "700"}, {"3", "700"}, {"4", "90"}, {"16", "450"}};
  for (const auto& c : cases) {
    // The folder's name joins both settings, as in out3700, so each case starts in a new folder
    // and cannot keep the outputs of another.
    ASSERT_EQ(Cluster(std::string("--clusters 5 --smooth none --sample 997 --jobs ") + c.jobs + " --out-dir out" +
                          c.jobs + c.strips + " north.tif south.tif",
                      std::string("VANTREL_CLUSTER_STRIP_PIXELS=") + c.strips),
              0)
        << err_;
    EXPECT_EQ(Bytes(std::string("out") + c.jobs + c.strips + "/centroids.csv"), Bytes("oracle/centroids.csv"))
        << "--jobs " << c.jobs << ", strips of " << c.strips << " pixels";
  }
  // Smoothed, across strips and processes: the centroids of one strip a map.
  ASSERT_EQ(Cluster("--clusters 5 --sample 997 --jobs 1 --out-dir whole north.tif south.tif"), 0) << err_;
  // 270 pixels are three rows of the north map, so a smoothing window can need rows that another
  // process has in its strip.
  ASSERT_EQ(Cluster("--clusters 5 --sample 997 --jobs 5 --out-dir strips north.tif south.tif",
                    "VANTREL_CLUSTER_STRIP_PIXELS=270"),
            0)
      << err_;
  EXPECT_EQ(Bytes("strips/centroids.csv"), Bytes("whole/centroids.csv"));
  EXPECT_EQ(Bytes("strips/north_classes.tif"), Bytes("whole/north_classes.tif"));
  // The strips' samples do not stay behind.
  EXPECT_FALSE(Exists("strips/.cluster/m0-s0.smp"));
}

TEST_F(ClusterTest, EveryStripReadsAsFarAsItsSmoothingReaches) {
  WriteTiff(Path("m.tif"), 64, 90, Regions(64, 90, 3));
  // Different kernels, with whole and fractional sizes, and none as the case that needs no rows
  // beyond the strip.
  for (const char* smooth : {"box:3", "disc:2.5", "conical:1.3", "gaussian:1.5", "gaussian:0.4", "none"}) {
    const std::string args = std::string("--clusters 5 --smooth ") + smooth + " --jobs 2 --out-dir ";
    ASSERT_EQ(Cluster(args + "whole m.tif"), 0) << err_;
    // Strips of 3 rows: most of a window lies in the rows around its strip.
    ASSERT_EQ(Cluster(args + "strips m.tif", "VANTREL_CLUSTER_STRIP_PIXELS=192"), 0) << err_;
    // A strip that read too few rows around it would smooth its edge rows differently, which could
    // move centroids and change labels.
    EXPECT_EQ(Bytes("strips/m_classes.tif"), Bytes("whole/m_classes.tif")) << smooth;
    EXPECT_EQ(Bytes("strips/centroids.csv"), Bytes("whole/centroids.csv")) << smooth;
  }
}

TEST_F(ClusterTest, MoreThan255ClassesAreUInt16) {
  WriteTiff(Path("m.tif"), 40, 30, Regions(40, 30));
  std::string table = "class,red,green,blue\n";
  // Red repeats after 256, so classes 0 to 43 have the same colour as 256 to 299: equal centroids
  // are accepted.
  for (int i = 0; i < 300; ++i) table += std::to_string(i) + "," + std::to_string(i % 256) + ",10.5,200\n";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(Path("many.csv")) << table;
  ASSERT_EQ(Cluster("--centroids many.csv --jobs 1 --out-dir out m.tif"), 0) << err_;
  const Classes c = ReadClasses(Path("out/m_classes.tif"));
  // 300 classes and the empty value do not fit in a byte, so the raster changes to 16 bits and the
  // empty value moves from 255 to 65535.
  EXPECT_EQ(c.type, GDT_UInt16);
  EXPECT_EQ(c.nodata, 65535.0);
  // Entry 299 is read next, so the table must reach at least that far; it may be longer.
  ASSERT_GE(c.colours.size(), 300u);
  // Class 299 has red 299 - 256 = 43.
  EXPECT_EQ(c.colours[299].c1, 43);
  EXPECT_EQ(c.colours[299].c2, 11);  // 10.5 rounds away from zero
}

TEST_F(ClusterTest, CentroidFilesThatAreNot) {
  WriteTiff(Path("m.tif"), 20, 20, Regions(20, 20));
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"class,r,g,b\n0,1,2,3\n1,4,5,6\n", "bad.csv:1: not a centroid table: the header must be 'class,red,green,blue'"},
      {"class,red,green,blue\n0,1,2,3\n2,4,5,6\n", "bad.csv:3: class 1 expected here, not '2'"},
      {"class,red,green,blue\n0,1,2,3\n1,4,nan,6\n", "bad.csv:3: 'nan' is not a finite number"},
      {"class,red,green,blue\n0,1,2,3\n1,4,5\n", "bad.csv:3: a row needs 4 fields"},
      {"class,red,green,blue\n0,1,2,3\n1,4,5,x7\n", "bad.csv:3: 'x7' is not a finite number"},
      {"class,red,green,blue\n0,1,2,3\n", "bad.csv:3: a centroid table needs at least 2 classes"},
      {"", "bad.csv:1: not a centroid table: the file is empty"},
  };
  for (const auto& c : cases) {
    std::ofstream(Path("bad.csv"), std::ios::binary) << c.text;
    // Status 1 is for input that cannot be used; mistakes in the arguments themselves give 2, as a
    // later test checks.
    EXPECT_EQ(Cluster("--centroids bad.csv --jobs 1 --out-dir out m.tif"), 1) << c.text;
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    // The table is refused before any labelling, so neither a class raster nor a summary is left.
    EXPECT_FALSE(Exists("out/m_classes.tif"));
    EXPECT_FALSE(Exists("out/summary.csv"));
  }
  // Beyond the mask: the row of class 65535.
  std::string many = "class,red,green,blue\n";
  for (int i = 0; i <= 65535; ++i) many += std::to_string(i) + ",1,2,3\n";
  std::ofstream(Path("bad.csv"), std::ios::binary) << many;
  EXPECT_EQ(Cluster("--centroids bad.csv --jobs 1 --out-dir out m.tif"), 1);
  EXPECT_NE(err_.find("bad.csv:65537: more than 65535 classes"), std::string::npos) << err_;
}

TEST_F(ClusterTest, UnreadableInputFailsAloneAndUsageMistakesBeforeWork) {
  WriteTiff(Path("good.tif"), 20, 20, Regions(20, 20));
  std::ofstream(Path("broken.tif")) << "not a raster";
  // One bad map makes the status 1, but does not stop the others from being labelled.
  EXPECT_EQ(Cluster("--clusters 3 --jobs 1 --out-dir out good.tif broken.tif"), 1);
  EXPECT_NE(err_.find("broken.tif: "), std::string::npos) << err_;
  EXPECT_TRUE(Exists("out/good_classes.tif"));
  EXPECT_FALSE(Exists("out/broken_classes.tif"));

  std::filesystem::create_directories(dir_ / "other");
  WriteTiff(Path("other/good.png.tif"), 20, 20, Regions(20, 20));
  // The same file name in another folder: outputs are named after the file name alone, so both
  // inputs would claim u/good_*.
  WriteTiff(Path("other/good.tif"), 20, 20, Regions(20, 20));
  // The double quotes inside one case are for the shell, which then passes both module options as
  // a single argument.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"--out-dir u good.tif other/good.tif", "two inputs would write the same outputs u/good_*"},
      {"--clusters 1 --out-dir u good.tif", "--clusters needs a whole number from 2 to 65535, not '1'"},
      {"--clusters 65536 --out-dir u good.tif", "--clusters needs a whole number from 2 to 65535"},
      {"--smooth box:0.5 --out-dir u good.tif", "--smooth needs"},
      {"--smooth cone:2 --out-dir u good.tif", "--smooth needs"},
      {"--nodata 1,2 --out-dir u good.tif", "--nodata needs R,G,B"},
      {"--part 3/2 --out-dir u good.tif", "--part needs I/N with 1 <= I <= N, not '3/2'"},
      {"--jobs 0 --out-dir u good.tif", "--jobs needs a whole number from 1 to 1024"},
      {"good.tif", "--out-dir DIR is needed"},
      {"--out-dir u", "which maps?"},
      {"--bogus --out-dir u good.tif", "unknown option '--bogus'"},
      {"--options \"space=lab bogus=1\" --out-dir u good.tif", "--options: the module refuses it: invalid option 'bogus'"},
      {"--options init=given --out-dir u good.tif", "'init=given' is for the command to set"},
      {"--options init=best --out-dir u good.tif", "init is random or kmeans++"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cluster(c.args), 2) << c.args;
    EXPECT_NE(err_.find(c.message), std::string::npos) << c.args << ": " << err_;
    // The output folder is not even created, so each mistake is found before work starts. That
    // includes the option which the module itself refuses.
    EXPECT_FALSE(Exists("u")) << c.args;
  }
}

}  // namespace

#endif

#if !defined(QHOST_WITH_GDAL)

namespace {

// Uses only the part of the fixture that needs no GDAL, so it builds without the raster helpers.
class ClusterUnavailableTest : public survey::SurveyTest {};

TEST_F(ClusterUnavailableTest, SaysSoWithUsageStatus) {
  // a.tif is not created: the refusal must come before any input is looked at.
  EXPECT_EQ(Cluster("--out-dir out a.tif"), 2);
  EXPECT_NE(err_.find("qorvane: cluster is not available in this build"), std::string::npos) << err_;
  EXPECT_FALSE(Exists("out"));
}

}  // namespace

#endif
