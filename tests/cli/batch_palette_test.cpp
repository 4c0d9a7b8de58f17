// "Cluster image" over many files, and the clusters shown: the table with
// swatches on a terminal and the swatch image of --palette.
#include <regex>

#include "tests/cli/cli_fixture.h"

namespace cli_test {
namespace {

struct Row {
  int id;
  long long count;
  int r, g, b;
};

std::vector<Row> Table(const fs::path& p) {
  std::vector<Row> rows;
  std::istringstream in(PlainLines(ReadText(p)));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    Row row{};
    if (std::sscanf(line.c_str(), "%d, %lld, %d, %d, %d,", &row.id, &row.count, &row.r, &row.g, &row.b) == 5) {
      rows.push_back(row);
    }
  }
  return rows;
}

TEST_F(Cli, ABatchRunsEveryFileAndFailsIfAnyFailed) {
  MakeImage("a.png");
  MakeImage("b.png", 64, 48);
  std::ofstream(dir / "broken.png", std::ios::binary) << "not an image";
  const Result r = Run({"menu", "Cluster image", "--file", "a.png", "--file", "broken.png", "--file", "b.png", "--set",
                        "nClustersMax=5", "--set", "nMaxIterations=3"});
  EXPECT_EQ(r.status, 1);
  // The good ones are done all the same, each with its two files.
  EXPECT_EQ(r.out, "a_clustered.bmp\na_centroids.csv\nb_clustered.bmp\nb_centroids.csv\n");
  long long a = 0, b = 0;
  for (const Row& row : Table(dir / "a_centroids.csv")) a += row.count;
  for (const Row& row : Table(dir / "b_centroids.csv")) b += row.count;
  EXPECT_EQ(a, 96 * 80);
  EXPECT_EQ(b, 64 * 48);
  EXPECT_FALSE(fs::exists(dir / "broken_clustered.bmp"));
  // One summary line a file, in order, and the total.
  const std::regex summary(
      "qorvane: \\[1/3\\] a\\.png: [2-5] clusters over 7680 pixels\n"
      "(.|\n)*qorvane: \\[2/3\\] broken\\.png: failed\n"
      "qorvane: \\[3/3\\] b\\.png: [2-5] clusters over 3072 pixels\n"
      "qorvane: 2 of 3 files done; failed: broken\\.png\n$");
  EXPECT_TRUE(std::regex_search(r.err, summary)) << r.err;
  // The failed file's own messages come before its summary.
  EXPECT_NE(r.err.find("call to CqMap::LoadFile failed"), std::string::npos) << r.err;

  // (The outputs go first: qorvane prints the files it saw change, and a
  // file rewritten within the same second can look unchanged on Windows.)
  auto clear = [&]() {
    for (const char* f : {"a_clustered.bmp", "a_centroids.csv", "b_clustered.bmp", "b_centroids.csv"}) fs::remove(dir / f);
  };
  clear();
  const Result ok = Run({"menu", "Cluster image", "--file", "a.png", "--file", "b.png", "--set", "nClustersMax=3"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.err.find("qorvane: all 2 files done\n"), std::string::npos) << ok.err;

  // The files of a shell glob after the menu text are a batch alike.
  clear();
  const Result glob = Run({"menu", "Cluster image", "a.png", "b.png", "--set", "nClustersMax=3"});
  EXPECT_EQ(glob.status, 0) << glob.err;
  EXPECT_EQ(glob.out, "a_clustered.bmp\na_centroids.csv\nb_clustered.bmp\nb_centroids.csv\n");
  EXPECT_NE(glob.err.find("qorvane: [2/2] b.png: "), std::string::npos) << glob.err;
  // A menu text that was not quoted is named as such.
  const Result unquoted = Run({"menu", "Cluster", "image", "--file", "a.png"});
  EXPECT_EQ(unquoted.status, 2);
  EXPECT_NE(unquoted.err.find("quote a text with blanks"), std::string::npos) << unquoted.err;

  // A mistake that would meet every file stops the batch at once.
  const Result usage = Run({"menu", "Cluster image", "--file", "a.png", "--file", "b.png", "--set", "nClusters=3"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err.find("[2/2]"), std::string::npos) << usage.err;
}

#if !defined(_WIN32)
TEST_F(Cli, ABatchOnATerminalAsksTheSettingsOnceAndShowsABarPerFile) {
  MakeImage("a.png");
  MakeImage("b.png");
  const Result r = RunOnTerminal({"menu", "Cluster image", "--file", "a.png", "--file", "b.png"}, "4\n2\n",
                                 {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 0) << r.out;
  size_t asked = 0;
  for (size_t at = r.out.find("nClustersMax ["); at != std::string::npos; at = r.out.find("nClustersMax [", at + 1)) {
    ++asked;
  }
  EXPECT_EQ(asked, 1u) << r.out;
  EXPECT_NE(r.out.find("[1/2] a.png: Filtering image ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[2/2] b.png: Filtering image ["), std::string::npos) << r.out;
  EXPECT_LE(Table(dir / "a_centroids.csv").size(), 4u);
  EXPECT_LE(Table(dir / "b_centroids.csv").size(), 4u);
}

TEST_F(Cli, OnATerminalTheClustersAreShownWithSwatches) {
  MakeImage("lake.png");
  const std::vector<std::string> args = {"--no-progress", "menu", "Cluster image", "--file", "lake.png",
                                         "--set", "nClustersMax=4", "--set", "nMaxIterations=3"};
  const Result color = RunOnTerminal(args, "", {{"COLORTERM", "truecolor"}});
  ASSERT_EQ(color.status, 0) << color.out;
  const std::vector<Row> rows = Table(dir / "lake_centroids.csv");
  ASSERT_GE(rows.size(), 2u);
  EXPECT_NE(color.out.find("   ID        cnt   share    R    G    B  colour\n"), std::string::npos) << color.out;
  for (const Row& row : rows) {
    char line[160];
    std::snprintf(line, sizeof line, "%5d %10lld ", row.id, row.count);
    const size_t at = color.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << color.out;
    std::snprintf(line, sizeof line, " %4d %4d %4d  \x1b[48;2;%d;%d;%dm        \x1b[0m\n", row.r, row.g, row.b, row.r,
                  row.g, row.b);
    EXPECT_NE(color.out.find(line, at), std::string::npos) << color.out;
  }
  // Without COLORTERM the 256 colours; with NO_COLOR or a dumb terminal, none.
  const Result c256 = RunOnTerminal(args, "");
  EXPECT_NE(c256.out.find("\x1b[48;5;"), std::string::npos) << c256.out;
  EXPECT_EQ(c256.out.find("\x1b[48;2;"), std::string::npos) << c256.out;
  for (const auto& env : std::vector<std::pair<std::string, std::string>>{{"NO_COLOR", "1"}, {"TERM", "dumb"}}) {
    const Result plain = RunOnTerminal(args, "", {env, {"COLORTERM", "truecolor"}});
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("   ID        cnt   share    R    G    B\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << env.first << "\n" << plain.out;
  }
  // Not a terminal: the paths alone.
  const Result piped = Run(args);
  EXPECT_EQ(piped.out, "lake_clustered.bmp\nlake_centroids.csv\n");
}
#endif

TEST_F(Cli, PaletteImageHasABandPerClusterInProportionLabelledWithItsId) {
  MakeImage("lake.png");
  const Result r = Run({"menu", "Cluster image", "--file", "lake.png", "--set", "nClustersMax=5", "--set",
                        "nMaxIterations=3", "--palette", "pal.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "lake_clustered.bmp\nlake_centroids.csv\npal.png\n");
  const std::vector<Row> rows = Table(dir / "lake_centroids.csv");
  ASSERT_GE(rows.size(), 2u);
  qhost::Image img;
  std::string error;
  ASSERT_TRUE(qhost::ReadImageFile((dir / "pal.png").string(), QM_RGB, &img, &error)) << error;
  ASSERT_GE(img.width, 640);
  auto pixel = [&](int32_t x, int32_t y) {
    const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  // The top row gives the bands: runs of one colour, in the table's order.
  std::vector<std::pair<std::vector<int>, int32_t>> bands;
  for (int32_t x = 0; x < img.width; ++x) {
    const std::vector<int> c = pixel(x, 0);
    if (bands.empty() || bands.back().first != c) {
      bands.push_back({c, 1});
    } else {
      ++bands.back().second;
    }
  }
  ASSERT_EQ(bands.size(), rows.size());
  long long total = 0;
  for (const Row& row : rows) total += row.count;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(bands[i].first, (std::vector<int>{rows[i].r, rows[i].g, rows[i].b}));
    const double share = static_cast<double>(rows[i].count) / static_cast<double>(total) * img.width;
    EXPECT_NEAR(bands[i].second, share, 1.0);
  }
  // Each band holds its ID in black or white in its middle row: as many
  // runs of ink along that row as the digits' strokes.
  const int32_t mid = img.height / 2;
  int32_t x0 = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    const std::vector<int> band = bands[i].first;
    int ink = 0;
    for (int32_t x = x0; x < x0 + bands[i].second; ++x) {
      const std::vector<int> c = pixel(x, mid);
      if (c != band) {
        EXPECT_TRUE(c == (std::vector<int>{0, 0, 0}) || c == (std::vector<int>{255, 255, 255}));
        ++ink;
      }
    }
    // The middle row of every digit has ink (its bar, or its two sides).
    EXPECT_GT(ink, 0);
    x0 += bands[i].second;
  }

  // --palette needs one image and a format it can write.
  EXPECT_EQ(Run({"menu", "Cluster image", "--file", "lake.png", "--file", "lake.png", "--palette", "p.png"}).status, 2);
  const Result bad = Run({"menu", "Cluster image", "--file", "lake.png", "--palette", "p.xyz"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("cannot write .xyz files"), std::string::npos) << bad.err;
  EXPECT_EQ(Run({"list", "--palette", "p.png"}).status, 2);
}

}  // namespace
}  // namespace cli_test
