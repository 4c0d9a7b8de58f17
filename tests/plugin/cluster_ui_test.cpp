// The "Cluster image" command, driven through scripted dialogs on image
// files in a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/files/image_files.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Dialog answers: a file, settings to type in, or a cancel.
class ScriptUi : public qhost::Ui {
 public:
  // The caption is stored before the cancel check, so a test can read it even after a cancelled
  // dialog. A cancel returns without touching *path.
  bool ChooseFile(const std::string& caption, const std::string&, std::string* path) override {
    fileCaption = caption;
    if (cancelFile) return false;
    *path = file;
    return true;
  }
  // Every item's value is copied into shown before anything is typed in, so shown holds what the
  // command offered and not the script's own answers. A cancel comes after that copy and before
  // any SetInt. A setting that the script doesn't name keeps the value the command gave it.
  bool EditList(const std::string& caption, qhost::Host& host, QHANDLE list) override {
    listCaption = caption;
    for (size_t i = 0; i < host.ListSize(list); ++i) {
      const QHANDLE item = host.ListItem(list, i);
      int32_t v = 0;
      host.GetInt(item, &v);
      shown[host.ItemName(item)] = v;
    }
    if (cancelSettings) return false;
    for (const auto& s : settings) host.SetInt(host.ListItemByName(list, s.first), s.second);
    return true;
  }

  std::string file;
  bool cancelFile = false, cancelSettings = false;
  std::map<std::string, int32_t> settings;
  std::string fileCaption, listCaption;
  std::map<std::string, int32_t> shown;
};

// Start of the reports that the tests complete with the text of one failure. The whole string is
// compared, line break and dash included.
const char kPrefix[] = "Vantrel::qorClusterUI error:\r\n - ";

// Each test gets its own scratch folder and dialog script. Tests save an input there, fill in ui,
// call Run, then compare the reports and the complete folder listing.
class ClusterUi : public vtest::HostTest {
 protected:
  void SetUp() override {
    vtest::HostTest::SetUp();
    // The test's name is part of the folder name, so two tests of this fixture never share files.
    // Removing the folder first matters after an interrupted run, because leftovers would show up
    // in Files().
    dir = fs::path(::testing::TempDir()) /
          ("cluster_ui_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    host.SetUi(&ui);
  }
  void TearDown() override {
    // The host was given a pointer to a member of this fixture, so it is detached before the base
    // class tears down and the fixture goes away.
    host.SetUi(nullptr);
    fs::remove_all(dir);
    vtest::HostTest::TearDown();
  }

  // Saves an RGB image of these pixels (row after row) and returns its path.
  std::string SaveRgb(const std::string& name, int32_t w, int32_t h, const std::vector<uint8_t>& px) {
    // px must hold w * h * 3 bytes. The checks are EXPECT rather than ASSERT because an ASSERT
    // can't be used in a function that returns a value; the path is therefore returned even when
    // saving failed.
    const QHANDLE m = NewMap(w, h);
    EXPECT_TRUE(host.WriteMap(m, px));
    const std::string path = (dir / name).string();
    std::string error;
    EXPECT_TRUE(host.SaveImage(m, path, &error)) << error;
    host.DeleteVar(m);
    return path;
  }
  std::string SavePattern(const std::string& name, int32_t w, int32_t h) {
    const QHANDLE m = NewPatternMap(w, h, 5);
    const std::vector<uint8_t> px = host.ReadMap(m);
    host.DeleteVar(m);
    return SaveRgb(name, w, h, px);
  }

  // Runs the command; checks that it leaves no host variable behind.
  bool Run() {
    // The count is taken after the test has made its own maps, so those don't matter. The
    // comparison runs whether the command succeeded or failed, which makes every test that calls
    // Run a leak check on its path.
    const size_t live = host.LiveVariables();
    const bool ok = qorClusterUI(0, 0) != 0;
    EXPECT_EQ(host.LiveVariables(), live);
    return ok;
  }

  // Sorted names let a test compare the whole folder with a literal list, so an unexpected extra
  // file fails it just as a missing one does.
  std::vector<std::string> Files() const { return vtest::SortedNames(dir); }
  static std::string ReadText(const fs::path& p) {
    std::ifstream in(p);  // text mode: the table is text, with the platform's line ends
    std::stringstream s;
    // A file that can't be opened gives an empty string, so a missing table shows up as a failed
    // comparison.
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir;
  ScriptUi ui;
};

TEST_F(ClusterUi, CancellingEitherDialogEndsQuietly) {
  const std::string image = SavePattern("lake.png", 24, 16);
  // Pass 0 cancels the file selector; pass 1 answers it and cancels the settings. Both count as
  // success for the command: a nonzero result, no report and no new file.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "file selector" : "settings");
    host.ClearMessages();
    ui.file = image;
    ui.cancelFile = which == 0;
    ui.cancelSettings = which == 1;
    EXPECT_TRUE(Run());
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(Files(), std::vector<std::string>{"lake.png"});
  }
  EXPECT_EQ(ui.fileCaption, "Select image file");
  EXPECT_EQ(ui.listCaption, "Clustering settings");
  // The second pass filled shown although its dialog was cancelled, because EditList records
  // first. The script typed nothing, so 30 and 10 are the command's own starting values.
  EXPECT_EQ(ui.shown, (std::map<std::string, int32_t>{{"nClustersMax", 30}, {"nMaxIterations", 10}}));
}

TEST_F(ClusterUi, RefusesSettingsOutOfRange) {
  const std::string image = SavePattern("lake.png", 24, 16);
  struct Case {
    int32_t clusters, iterations;
    const char* message;
  };
  // 1 and 65536 lie just outside the accepted range of 2 to 65535, whose ends the next test
  // covers. The rows about iterations use a valid cluster count, since a bad count would be
  // reported first.
  const Case cases[] = {
      {1, 10, "invalid cluster count"},    {0, 10, "invalid cluster count"},  {-5, 10, "invalid cluster count"},
      {65536, 10, "invalid cluster count"}, {2, 0, "invalid iteration limit"}, {30, -1, "invalid iteration limit"},
      {0, 0, "invalid cluster count"},  // only the first check speaks
  };
  ui.file = image;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.clusters) + " clusters, " + std::to_string(c.iterations) + " iterations");
    host.ClearMessages();
    // The map is replaced as a whole, so no value carries over from the case before.
    ui.settings = {{"nClustersMax", c.clusters}, {"nMaxIterations", c.iterations}};
    EXPECT_FALSE(Run());
    EXPECT_EQ(Reports(), std::vector<std::string>{std::string(kPrefix) + c.message});
    EXPECT_EQ(Files(), std::vector<std::string>{"lake.png"});
  }
}

TEST_F(ClusterUi, AcceptsTheLimitsOfTheClusterCount) {
  const std::string image = SavePattern("tiny.png", 4, 4);
  ui.file = image;
  // The image has 16 pixels, so the upper limit asks for far more clusters than there are pixels,
  // and the command must still succeed.
  for (int32_t clusters : {2, 65535}) {
    SCOPED_TRACE(clusters);
    host.ClearMessages();
    ui.settings = {{"nClustersMax", clusters}, {"nMaxIterations", 1}};
    EXPECT_TRUE(Run());
    // The streamed text is evaluated only when the check fails, and then there is at least one
    // report to index.
    EXPECT_TRUE(Reports().empty()) << Reports()[0];
    EXPECT_TRUE(fs::exists(dir / "tiny_clustered.bmp"));
    EXPECT_TRUE(fs::exists(dir / "tiny_centroids.csv"));
  }
}

TEST_F(ClusterUi, AnImageThatCannotBeLoaded) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // command reads them.
  std::ofstream(dir / "broken.png") << "not a picture";
  // The three paths are a file that doesn't exist, one whose content is no image, and an empty
  // path. The empty one is not a cancel: ChooseFile still returns true, so the command goes on to
  // load it and fails.
  for (const std::string& path : {(dir / "missing.png").string(), (dir / "broken.png").string(), std::string()}) {
    SCOPED_TRACE(path);
    host.ClearMessages();
    ui.file = path;
    EXPECT_FALSE(Run());
    EXPECT_EQ(Reports(), std::vector<std::string>{std::string(kPrefix) + "call to CqMap::LoadFile failed"});
    EXPECT_EQ(Files(), std::vector<std::string>{"broken.png"});
  }
}

TEST_F(ClusterUi, WritesTheBitmapAndTheTableBesideTheImage) {
  // Left half: a colour whose mean is (127.9, 64.2, 12.4), built from groups of
  // ten pixels; right half: one far colour. Two clusters split them exactly.
  const int32_t w = 40, h = 20;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  int k = 0;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      if (x < w / 2) {
        // k counts left-half pixels only. There are 20 * 20 = 400 of them, or 40 full groups of
        // ten, so the means are exact: red (9 * 128 + 127) / 10 = 127.9, green (8 * 64 + 2 * 65) /
        // 10 = 64.2, blue (6 * 12 + 4 * 13) / 10 = 12.4.
        const int g = k++ % 10;
        p[0] = g < 9 ? 128 : 127;
        p[1] = g < 8 ? 64 : 65;
        p[2] = g < 6 ? 12 : 13;
      } else {
        p[0] = 20;
        p[1] = 200;
        p[2] = 240;
      }
    }
  }
  ui.file = SaveRgb("lake.png", w, h, px);
  // Older outputs are replaced.
  std::ofstream(dir / "lake_clustered.bmp") << "old";
  std::ofstream(dir / "lake_centroids.csv") << "old";
  ui.settings = {{"nClustersMax", 2}, {"nMaxIterations", 10}};
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(Files(), (std::vector<std::string>{"lake.png", "lake_centroids.csv", "lake_clustered.bmp"}));

  // The table rounds the mean colours.
  const std::string table = ReadText(dir / "lake_centroids.csv");
  // Either colour may end up with index 0, so both orders are accepted. The searched text includes
  // the index and the start of the red value, so it can't match when the left colour is listed
  // second.
  const bool leftFirst = table.find("0, 400, 128") != std::string::npos;
  const std::string expected = leftFirst ? "ID, cnt, R, G, B,\n0, 400, 128, 64, 12,\n1, 400, 20, 200, 240,\n"
                                         : "ID, cnt, R, G, B,\n0, 400, 20, 200, 240,\n1, 400, 128, 64, 12,\n";
  EXPECT_EQ(table, expected);

  // The bitmap cuts them toward zero.
  qhost::Image bmp;
  std::string error;
  ASSERT_TRUE(qhost::ReadImageFile((dir / "lake_clustered.bmp").string(), QM_RGB, &bmp, &error)) << error;
  // The sizes are asserted before the loop because the pixel index below is computed from w and h.
  ASSERT_EQ(bmp.width, w);
  ASSERT_EQ(bmp.height, h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = &bmp.pixels[(static_cast<size_t>(y) * w + x) * 3];
      const std::vector<uint8_t> got(p, p + 3);
      // Red is the channel that tells the two conversions apart: 127.9 is 128 in the table but 127
      // here. 64.2 and 12.4 give the same number either way.
      const std::vector<uint8_t> want = x < w / 2 ? std::vector<uint8_t>{127, 64, 12} : std::vector<uint8_t>{20, 200, 240};
      ASSERT_EQ(got, want) << "at " << x << "," << y;
    }
  }
}

// A host may move or reuse the text that "str.GetText" hands out once it is
// called again; the output names still come from the path the user chose.
TEST_F(ClusterUi, TheOutputNamesComeFromAFreshTextOfThePath) {
  ui.file = SavePattern("lake.png", 24, 16);
  ui.settings = {{"nClustersMax", 3}, {"nMaxIterations", 2}};
  // Switched on only around Run, after the input has been saved, and off again before the checks.
  host.InvalidateTexts(true);
  const bool ok = Run();
  host.InvalidateTexts(false);
  EXPECT_TRUE(ok);
  // Comparing with an empty list, instead of calling empty(), prints the unexpected reports on
  // failure.
  EXPECT_EQ(Reports(), std::vector<std::string>{});
  EXPECT_EQ(Files(), (std::vector<std::string>{"lake.png", "lake_centroids.csv", "lake_clustered.bmp"}));
}

TEST_F(ClusterUi, EmptyClustersHaveNoLine) {
  // Two colours, four clusters: whatever the start, at most two clusters
  // keep pixels, and only those are listed, with their own indices.
  const int32_t w = 16, h = 8;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int32_t i = 0; i < w * h; ++i) {
    // i % w is the column, so each colour gets 64 of the 128 pixels.
    const bool left = i % w < w / 2;
    px[i * 3 + 0] = left ? 10 : 240;
    px[i * 3 + 1] = left ? 10 : 240;
    px[i * 3 + 2] = left ? 10 : 240;
  }
  ui.file = SaveRgb("two.png", w, h, px);
  ui.settings = {{"nClustersMax", 4}, {"nMaxIterations", 3}};
  ASSERT_TRUE(Run());
  std::istringstream table(ReadText(dir / "two_centroids.csv"));
  std::string line;
  std::getline(table, line);
  EXPECT_EQ(line, "ID, cnt, R, G, B,");
  int64_t total = 0;
  int lines = 0;
  while (std::getline(table, line)) {
    int id = -1;
    long long cnt = 0;
    // sscanf returns the number of converted fields, so 2 means that both index and count were
    // read. The colours on the line are not looked at.
    ASSERT_EQ(std::sscanf(line.c_str(), "%d, %lld,", &id, &cnt), 2) << line;
    EXPECT_GE(id, 0);
    EXPECT_LT(id, 4);
    EXPECT_GT(cnt, 0);
    total += cnt;
    ++lines;
  }
  // The counts must add up to all 128 pixels, so none is lost or counted twice by leaving out
  // empty clusters.
  EXPECT_EQ(total, w * h);
  EXPECT_LE(lines, 4);
}

TEST_F(ClusterUi, ATableThatCannotBeWrittenFailsTheCommandAndLeavesTheBitmap) {
  ui.file = SavePattern("lake.png", 24, 16);
  // A folder under the table's name makes that write fail after the bitmap has been saved.
  fs::create_directory(dir / "lake_centroids.csv");  // a folder where the table belongs
  ui.settings = {{"nClustersMax", 3}, {"nMaxIterations", 2}};
  EXPECT_FALSE(Run());
  EXPECT_EQ(Reports(), std::vector<std::string>{std::string(kPrefix) + "cannot write the centroid table"});
  EXPECT_TRUE(fs::is_regular_file(dir / "lake_clustered.bmp"));  // whole, so it stays
  EXPECT_TRUE(fs::is_directory(dir / "lake_centroids.csv"));
  EXPECT_TRUE(fs::is_empty(dir / "lake_centroids.csv"));
  // No temporary is left lying about.
  EXPECT_EQ(Files(), (std::vector<std::string>{"lake.png", "lake_centroids.csv", "lake_clustered.bmp"}));
}

TEST_F(ClusterUi, ATemporaryNameOfTheUsersIsNotOverwritten) {
  ui.file = SavePattern("lake.png", 24, 16);
  std::ofstream(dir / "lake_centroids.csv.tmp") << "mine";
  ui.settings = {{"nClustersMax", 3}, {"nMaxIterations", 2}};
  EXPECT_TRUE(Run());
  EXPECT_EQ(ReadText(dir / "lake_centroids.csv.tmp"), "mine");
  // rfind with position 0 can match only at the very start, so this checks that the table begins
  // with its header.
  EXPECT_EQ(ReadText(dir / "lake_centroids.csv").rfind("ID, cnt, R, G, B,\n", 0), 0u);
  EXPECT_EQ(Files(), (std::vector<std::string>{"lake.png", "lake_centroids.csv", "lake_centroids.csv.tmp",
                                               "lake_clustered.bmp"}));
}

TEST_F(ClusterUi, ACancelledSmoothingStopsTheCommand) {
  ui.file = SavePattern("lake.png", 24, 16);
  host.CancelProgressAt(1);  // the smoothing's first progress report
  EXPECT_FALSE(Run());
  // Asserted because back() on an empty list is undefined. Only the last report is compared, which
  // leaves room for others before it.
  ASSERT_FALSE(Reports().empty());
  EXPECT_EQ(Reports().back(), std::string(kPrefix) + "call to FilterRGB failed");
  EXPECT_EQ(Files(), std::vector<std::string>{"lake.png"});
}

TEST_F(ClusterUi, NoFilesWithoutABaseName) {
  ui.file = SavePattern("lake.png", 24, 16);
  ui.settings = {{"nClustersMax", 3}, {"nMaxIterations", 2}};
  host.FailFunction("file.TrimExt");
  EXPECT_FALSE(Run());
  ASSERT_FALSE(Reports().empty());
  EXPECT_EQ(Reports().back(), std::string(kPrefix) + "cannot form the output file names");
  EXPECT_EQ(Files(), std::vector<std::string>{"lake.png"});
  // With an empty base name, the suffixes alone would be relative paths in the current directory,
  // where Files() wouldn't see them.
  EXPECT_FALSE(fs::exists("_clustered.bmp"));
  EXPECT_FALSE(fs::exists("_centroids.csv"));
}

TEST_F(ClusterUi, FailuresAfterTheLoadReportAndWriteNothing) {
  ui.file = SavePattern("lake.png", 24, 16);
  ui.settings = {{"nClustersMax", 3}, {"nMaxIterations", 2}};
  // The smoothing and the clustering allocate their outputs with "map.Init"
  // too; the command's own call, for the clustered map, is the last one.
  host.EnableCallLog(true);
  // A run without faults counts the calls, so that the cases below can fail the last one of a
  // kind. The image and settings stay the same for the later runs, which keeps these counts valid.
  ASSERT_TRUE(Run());
  host.EnableCallLog(false);
  uint64_t inits = 0, pointers = 0;
  for (const auto& call : host.CallLog()) {
    inits += call.name == "map.Init" ? 1 : 0;
    pointers += call.name == "buffer.GetPtr" ? 1 : 0;
  }
  host.ClearCallLog();
  // The counting run wrote both outputs; they must go so that each failing case can expect only
  // the input in the folder.
  fs::remove(dir / "lake_clustered.bmp");
  fs::remove(dir / "lake_centroids.csv");
  ASSERT_GE(inits, 1u);

  struct Case {
    const char* failing;
    uint64_t nth;
    std::string message;
  };
  const Case cases[] = {
      {"map.Init", inits, "qorClusterUI error:\r\n - cannot initialise mask rgb"},
      // The last pointer asked for is the command's own to the counts.
      {"buffer.GetPtr", pointers, std::string(kPrefix) + "cannot read the cluster buffers"},
      {"format.GetFormatByExt", 1, std::string(kPrefix) + "cannot get outut file format handle"},
      {"map.SaveFile", 1, std::string(kPrefix) + "cannot save output image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    host.ClearMessages();
    // Drops the fault of the case before, so only one call fails in each run.
    host.ClearFaults();
    host.FailFunction(c.failing, c.nth);
    EXPECT_FALSE(Run());
    ASSERT_FALSE(Reports().empty());
    EXPECT_EQ(Reports().back(), c.message);
    EXPECT_EQ(Files(), std::vector<std::string>{"lake.png"});
  }
  host.ClearFaults();
}

}  // namespace

namespace {

// The clustered map takes the image's horizontal scale and wrap flag: the
// host is asked for the scale first, then the flag, right before the map is
// initialised with them.
TEST_F(ClusterUi, AsksForTheScaleThenTheWrapFlagOfTheImage) {
  ui.file = SavePattern("lake.png", 24, 16);
  ui.settings = {{"nClustersMax", 3}, {"nMaxIterations", 2}};
  host.EnableCallLog(true);
  ASSERT_TRUE(Run());
  host.EnableCallLog(false);
  const std::vector<qhost::HostCall>& log = host.CallLog();
  // log.size() stands for "not found". The loop keeps overwriting it, so init ends at the last
  // "map.Init", which is the command's own.
  size_t init = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].name == "map.Init") init = i;
  }
  ASSERT_LT(init, log.size());
  // Without two earlier entries, init - 2 would wrap round, as size_t is unsigned.
  ASSERT_GE(init, 2u);
  std::string calls;
  for (size_t i = 0; i < init; ++i) {
    if (log[i].name == "map.GetHorizScale" || log[i].name == "map.GetWrapFlag") calls += log[i].name + " ";
  }
  EXPECT_EQ(log[init - 2].name, "map.GetHorizScale") << calls;
  EXPECT_EQ(log[init - 1].name, "map.GetWrapFlag") << calls;
  // Equal arguments show that both questions are about the same map.
  EXPECT_EQ(log[init - 2].args, log[init - 1].args);
  // log refers to the host's own list, so clearing it has to wait until the last use of log.
  host.ClearCallLog();
}

}  // namespace
