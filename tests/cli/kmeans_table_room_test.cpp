// The plain k-means call's colour table under --memory-limit: qorvane's rule
// of when the module builds one and how large it may grow, against the
// module's own, and a map kept on disk where the table would pass the limit,
// to the same files as a run held in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algorithms/kmeans/kmeans_colour_table.h"
#include "cli/kmeans_table_room.h"
#include "host/files/file_paths.h"
#include "tests/cli/cli_fixture.h"

namespace {

using cli_test::Cli;
using cli_test::Result;

TEST(KmeansTableRoom, PaysAsTheModuleDoes) {
  const int32_t clusters[] = {1, 23, 24, 25, 63, 64, 65, 511, 512, 1024, 65535};
  const int32_t passes[] = {0, 1, 2, 3, 7, 8, 9, 1000};
  const int64_t pixels[] = {0,
                            65535,
                            65536,
                            int64_t{1} << 24,
                            (int64_t{1} << 24) + 1,
                            int64_t{4294967294},
                            int64_t{4294967295},
                            int64_t{1} << 40};
  for (int32_t K : clusters) {
    for (int32_t n : passes) {
      for (int64_t p : pixels) {
        EXPECT_EQ(qorvane::KmeansTablePays(K, n, p), vantrel::KmeansColourTable::Pays(K, n, p))
            << "K " << K << ", passes " << n << ", pixels " << p;
      }
    }
  }
}

// A map of the most colours the table takes (half its pixels, and one more
// room it keeps), each in a box of its own: the bytes qorvane counts are the
// most the table holds, while it numbers the colours and after.
TEST(KmeansTableRoom, CountsTheMostTheTableHolds) {
  const int32_t W = 217, H = 302;  // 65 534 pixels, 32 767 colours
  const int64_t pixels = int64_t{W} * H;
  std::vector<uint8_t> in(3 * static_cast<size_t>(pixels));
  for (int64_t i = 0; i < pixels; ++i) {
    const uint32_t c = static_cast<uint32_t>(i / 2);  // every colour twice
    in[3 * i] = static_cast<uint8_t>((c & 63) << 2);
    in[3 * i + 1] = static_cast<uint8_t>(((c >> 6) & 63) << 2);
    in[3 * i + 2] = static_cast<uint8_t>(((c >> 12) & 63) << 2);
  }
  PixelView view = PixelView::Packed(in.data(), W, H, 3);
  vantrel::KmeansColourTable table;
  ASSERT_TRUE(table.Build(view, W, H));
  ASSERT_EQ(table.Colours(), pixels / 2);
  // qorvane counts one colour more than this map has, the most Build takes.
  EXPECT_EQ(qorvane::KmeansTableBytes(pixels), table.PeakBytes() + 12 * uint64_t(pixels / 2 + 1 - table.Colours()));
  EXPECT_GE(qorvane::KmeansTableBytes(pixels), table.WorkingBytes());
}

// Smooth gradients with noise: a photograph's many colours (some 20 000 in
// 524 288 pixels, few enough for the module to build its table in memory).
std::string MakePhoto(const fs::path& dir, const std::string& name, int32_t w = 1024, int32_t h = 512) {
  qhost::Image img;
  img.mapType = QM_RGB;
  img.width = w;
  img.height = h;
  img.pixels.resize(size_t{3} * img.width * img.height);
  std::mt19937 rng(7);
  for (int32_t y = 0; y < img.height; ++y) {
    for (int32_t x = 0; x < img.width; ++x) {
      uint8_t* p = &img.pixels[3 * (size_t(y) * img.width + x)];
      p[0] = static_cast<uint8_t>(40 + x * 64 / img.width + rng() % 3);
      p[1] = static_cast<uint8_t>(30 + y * 64 / img.height + rng() % 3);
      p[2] = static_cast<uint8_t>(20 + (x + y) * 40 / img.width + rng() % 3);
    }
  }
  const std::string path = (dir / name).string();
  std::string error;
  EXPECT_TRUE(qhost::WriteImageFile(path, qhost::FileExtension(name), img, &error)) << error;
  return name;
}

// The inputs whose size qorvane reads from the header before the run, which
// it plans: without GDAL (the Windows build) a BMP, not a PNG.
#if defined(QHOST_WITH_GDAL)
const char* const kPhotoNames[] = {"photo.png", "photo.bmp"};
#else
const char* const kPhotoNames[] = {"photo.bmp"};
#endif

bool KeptOnDisk(const Result& r) { return r.err.find("kept on disk") != std::string::npos; }

class KmeansTableCli : public Cli {
 protected:
  // The run's map is in the scratch file: a $TMPDIR that cannot take one stops it.
  void ExpectScratchFile(const std::vector<std::string>& args) {
#if !defined(_WIN32)
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    const std::string missing = (dir / "no-such-dir").string();
    setenv("TMPDIR", missing.c_str(), 1);
    const Result r = Run(args);
    old ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot make a scratch file in " + missing), std::string::npos) << r.err;
#else
    (void)args;
#endif
  }
};

// At 16M (8 MiB for maps) the table of up to 9 MiB would pass the limit:
// the photograph is loaded into the scratch file, through each reader that
// can hold it so (PNG row by row, BMP), and the mask and centroids are
// those of a run held in memory; at 1G, or without a limit, it stays.
TEST_F(KmeansTableCli, PlainKmeansKeepsTheMapOnDiskWhereItsColourTableWouldPassTheLimit) {
  for (const char* name : kPhotoNames) {
    SCOPED_TRACE(name);
    const std::string photo = MakePhoto(dir, name);
    std::string mask[3], centroids[3];
    const char* limits[] = {"16M", "1G", ""};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(limits[i]);
      std::vector<std::string> args = {"-v", "--no-progress"};
      if (*limits[i] != '\0') args.insert(args.end(), {"--memory-limit", limits[i]});
      args.insert(args.end(), {"call", "calc.Vantrel.KmeansRGB", "--in", "hMap=" + photo, "--out", "hMask=mask.png",
                               "--out", "hCentroids=centroids.csv", "nClusters=64", "nIterations=3"});
      const Result r = Run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(KeptOnDisk(r), i == 0) << r.err;
      if (i == 0) {
        EXPECT_NE(r.err.find("qorvane: " + photo +
                             " is kept on disk to leave room for k-means' colour table: up to 9 MiB beside 3 MiB "
                             "of maps in memory, past the 8 MiB the memory limit leaves for them\n"),
                  std::string::npos)
            << r.err;
      }
      mask[i] = cli_test::ReadText(dir / "mask.png");
      centroids[i] = cli_test::ReadText(dir / "centroids.csv");
      fs::remove(dir / "mask.png");
      fs::remove(dir / "centroids.csv");
    }
    EXPECT_FALSE(mask[0].empty());
    EXPECT_TRUE(mask[0] == mask[1] && mask[1] == mask[2]);
    EXPECT_EQ(centroids[0], centroids[1]);
    EXPECT_EQ(centroids[1], centroids[2]);
    ExpectScratchFile({"--memory-limit", "16M", "call", "calc.Vantrel.KmeansRGB", "--in", "hMap=" + photo, "--out",
                       "hMask=mask.png", "--out", "hCentroids=centroids.csv", "nClusters=64", "nIterations=3"});
    fs::remove(dir / photo);
  }
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

// The host's part: a load asked to keep its map on disk makes it a mosaic in
// the tile store whatever the limit, whichever reader takes the file, and the
// plan says so beforehand.
TEST_F(Cli, LoadsKeptOnDiskAreFileBackedMosaics) {
  std::vector<std::string> names = {"p.png", "p.bmp", "p.tga"};
  if (qhost::ImageFilesThroughGdal()) names.push_back("p.tif");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = (dir / MakePhoto(dir, name, 320, 256)).string();
    for (int onDisk = 0; onDisk < 2; ++onDisk) {
      qhost::Host host;
      host.SetMemoryLimit(uint64_t{1} << 30);
      host.SetLoadsKeptOnDisk(onDisk == 1);
      const QHANDLE map = host.CreateVar(QT_MAP);
      std::string error;
      ASSERT_TRUE(host.LoadImage(map, path, 0, &error)) << error;
      qhost::MapInfo info;
      ASSERT_TRUE(host.GetMapInfo(map, &info));
      EXPECT_EQ(info.fileBacked, onDisk == 1);
      EXPECT_EQ(info.mosaic, onDisk == 1);
      EXPECT_EQ(info.width, 320);
      std::vector<qhost::Host::PlannedMap> plan(1);
      plan[0].width = 320;
      plan[0].height = 256;
      plan[0].mapType = QM_RGB;
      plan[0].keepOnDisk = onDisk == 1;
      std::string why;
      ASSERT_TRUE(host.PlanRun(&plan, 0, true, &why)) << why;
      EXPECT_EQ(plan[0].fileBacked, onDisk == 1);
    }
  }
}

// Only a plain call that builds a table past the limit: too few clusters or
// passes for one, options (their own path), a map loaded as a mosaic, or -v
// not given say nothing.
TEST_F(Cli, PlainKmeansKeepsTheMapInMemoryWhereNoTablePassesTheLimit) {
  const std::string photo = MakePhoto(dir, kPhotoNames[0]);
  const struct {
    std::vector<std::string> options, words;
    bool kept;
  } cases[] = {
      {{"-v"}, {"nClusters=64", "nIterations=3"}, true},
      {{"-v"}, {"nClusters=64", "nIterations=2"}, false},
      {{"-v"}, {"nClusters=23", "nIterations=10"}, false},
      {{"-v"}, {"nClusters=64", "nIterations=3", "hOptions=seed=5 sample=20000"}, false},
      {{"-v"}, {"nClusters=64", "nIterations=3", "hOptions= ; "}, true},
      {{"-v", "--tile-size", "64"}, {"nClusters=64", "nIterations=3"}, false},  // a mosaic already
      {{}, {"nClusters=64", "nIterations=3"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--no-progress", "--memory-limit", "16M", "call", "calc.Vantrel.KmeansRGB", "--in",
                             "hMap=" + photo, "--out", "hMask=mask.png", "--out", "hCentroids=c.csv"});
    args.insert(args.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(c.words.back() + " " + std::to_string(c.options.size()));
    const Result r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(KeptOnDisk(r), c.kept) << r.err;
  }
}

// "Cluster image" clusters the smoothed copy of the image: the image kept on
// disk makes it a mosaic, clustered without a table, to the same files.
TEST_F(KmeansTableCli, ClusterImageKeepsTheImageOnDiskWhereTheColourTableWouldPassTheLimit) {
  const std::string photo = MakePhoto(dir, kPhotoNames[0]);
  std::string outputs[2][2];
  for (int limited = 0; limited < 2; ++limited) {
    SCOPED_TRACE(limited ? "--memory-limit 16M" : "1G");
    const Result r = Run({"-v", "--no-progress", "--memory-limit", limited ? "16M" : "1G", "menu", "Cluster image",
                          "--file", photo, "--set", "nClustersMax=64", "--set", "nMaxIterations=3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(KeptOnDisk(r), limited == 1) << r.err;
    if (limited) {
      EXPECT_NE(r.err.find("qorvane: " + photo + " is kept on disk to leave room for k-means' colour table: up to 9 MiB "
                           "beside 4 MiB of maps in memory, past the 8 MiB the memory limit leaves for them\n"),
                std::string::npos)
          << r.err;
    }
    outputs[limited][0] = cli_test::ReadText(dir / "photo_clustered.bmp");
    outputs[limited][1] = cli_test::ReadText(dir / "photo_centroids.csv");
  }
  EXPECT_FALSE(outputs[0][0].empty());
  EXPECT_TRUE(outputs[0][0] == outputs[1][0]);
  EXPECT_EQ(outputs[0][1], outputs[1][1]);
  ExpectScratchFile({"--memory-limit", "16M", "menu", "Cluster image", "--file", photo, "--set", "nClustersMax=64",
                     "--set", "nMaxIterations=3"});
}

#if !defined(_WIN32) && defined(QHOST_WITH_GDAL)
// qorvane cluster trains on its sample in the main process, with the plain
// call when no --options are given: past the limit, the sample goes over as
// a mosaic of the same pixels in the same order (here 1280 x 1024, cut in
// tiles that pad it little), to the same centroids and classes.
TEST_F(Cli, ClusterTrainsOnAMosaicWhereTheColourTableWouldPassTheLimit) {
  const std::string photo = MakePhoto(dir, "photo.png", 1280, 1024);
  std::string outputs[2][2];
  for (int limited = 0; limited < 2; ++limited) {
    SCOPED_TRACE(limited ? "--memory-limit 16M" : "1G");
    const std::string out = limited ? "small" : "large";
    const Result r = Run({"cluster", "--no-progress", "--memory-limit", limited ? "16M" : "1G", "--clusters", "64",
                          "--passes", "3", "--out-dir", out, photo});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, limited ? "qorvane: cluster: the sample of 1310720 pixels is trained on as a mosaic of 1024 x 1280 "
                               "to leave room for k-means' colour table: up to 16 MiB beside 10 MiB of the sample and "
                               "its maps, past the 16 MiB memory limit\n"
                             : "");
    outputs[limited][0] = cli_test::ReadText(dir / out / "centroids.csv");
    outputs[limited][1] = cli_test::ReadText(dir / out / "photo_classes.tif");
  }
  EXPECT_FALSE(outputs[0][0].empty());
  EXPECT_EQ(outputs[0][0], outputs[1][0]);
  EXPECT_TRUE(outputs[0][1] == outputs[1][1]);
}
#endif

}  // namespace
