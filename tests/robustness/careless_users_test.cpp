// qorvane used carelessly or with ill intent: logs and outputs named after
// inputs, planted links and temporaries, read-only files, parallel writers,
// signals in the middle of a write, devices and pipes as inputs, names at
// the file-name limit, full disks. Nothing the user had may be lost, and
// every failure must say so.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/files/image_files.h"
#include "host/qhost.h"
#include "platform/replace_file.h"
#include "tests/support/qorvane_runs.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using qorvane_runs::ReadBytes;

void WriteBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

using qorvane_runs::PlainLines;

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
};

class Careless : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qorvane_runs::BuiltQorvane(&exe, &module))
      GTEST_SKIP() << "VANTREL_BUILD_DIR is not set (run through ctest)";
    if (!fs::exists(exe) || !fs::exists(module)) GTEST_SKIP() << "qorvane or the module is not built";
    dir = fs::path(::testing::TempDir()) /
          ("careless_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (dir.empty()) return;
#if !defined(_WIN32)
    // Read-only folders made by a test must not keep their files.
    std::system(("chmod -R u+rwx '" + dir.string() + "' 2>/dev/null").c_str());
#endif
    fs::remove_all(dir);
  }

  // qorvane with its module and no progress bar, as the shell sees it.
  std::string Qv() const {
#if defined(_WIN32)
    return "\"" + exe.string() + "\" --plugin \"" + module.string() + "\" --no-progress";
#else
    return "'" + exe.string() + "' --plugin '" + module.string() + "' --no-progress";
#endif
  }

  // Runs a shell line in the scratch folder (double quotes only, so that
  // it reads the same to both shells), standard input empty.
  Outcome Shell(const std::string& line) {
    const fs::path out = dir.parent_path() / (dir.filename().string() + ".out");
    const fs::path err = dir.parent_path() / (dir.filename().string() + ".err");
#if defined(_WIN32)
    const std::string cmd = "cd /d \"" + dir.string() + "\" && " + line + " <NUL >\"" + out.string() + "\" 2>\"" +
                            err.string() + "\"";
#else
    const std::string cmd = "cd '" + dir.string() + "' && { " + line + " ; } </dev/null >'" + out.string() + "' 2>'" +
                            err.string() + "'";
#endif
    Outcome r;
    r.status = qorvane_runs::ExitStatus(std::system(cmd.c_str()));
    r.out = PlainLines(ReadBytes(out));
    r.err = PlainLines(ReadBytes(err));
    fs::remove(out);
    fs::remove(err);
    return r;
  }
  Outcome Run(const std::string& args) { return Shell(Qv() + " " + args); }

  // A 64 x 48 image of six colour regions with some noise.
  std::string MakeImage(const std::string& name, int32_t w = 64, int32_t h = 48) {
    const std::string path = (dir / name).string();
    qorvane_runs::SaveRegionImage(path, w, h);
    return path;
  }

  std::vector<std::string> Files() const { return vtest::SortedNames(dir); }
  // Names in the folder that are temporaries of any writer.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> names;
    for (const std::string& n : Files()) {
      if (n.find(".tmp") != std::string::npos || n.find(".vtmp") != std::string::npos) names.push_back(n);
    }
    return names;
  }

  fs::path exe, module, dir;
};

const char kKmeans[] = "call calc.Vantrel.KmeansRGB --in hMap=small.png nClusters=4 nIterations=3";

// ---- 1. the log ----

TEST_F(Careless, TheLogNeverTouchesTheRunsFilesAndIsAppendedTo) {
  MakeImage("precious.png");
  const std::string precious = ReadBytes(dir / "precious.png");
  struct Case {
    const char* args;
    int status;
  } cases[] = {
      // The log named after the input, after the output, with a usage error, with list.
      {"--log precious.png call calc.RGB.ConvertToHSI --in hInputMapRGB=precious.png --out hOutputMapHSI=o.png", 2},
      {"--log ./precious.png call calc.RGB.ConvertToHSI --in hInputMapRGB=x.png --out hOutputMapHSI=precious.png", 2},
      {"--log precious.png call calc.RGB.ConvertToHSI --bogus", 2},
      {"--log precious.png call calc.RGB.NoSuchFunction", 2},
      {"--log precious.png list extra", 2},
      {"--log precious.png menu \"Cluster image\" --file precious.png --set nClustersMax=3", 2},
      {"--log precious_clustered.bmp menu \"Cluster image\" --file precious.png --set nClustersMax=3", 2},
  };
  WriteBytes(dir / "precious_clustered.bmp", "an older bitmap");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(ReadBytes(dir / "precious.png"), precious);
    EXPECT_EQ(ReadBytes(dir / "precious_clustered.bmp"), "an older bitmap");
  }
  EXPECT_FALSE(fs::exists(dir / "o.png"));
  Outcome r = Run("--log precious.png call calc.RGB.ConvertToHSI --in hInputMapRGB=precious.png --out hOutputMapHSI=o.png");
  EXPECT_NE(r.err.find("qorvane: --log precious.png names a file this command reads or writes (precious.png)"),
            std::string::npos)
      << r.err;
  // list reads and writes no file: the log is opened (added to, so the
  // image stays whole) and gets no line.
  r = Run("--log precious.png list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(dir / "precious.png"), precious);

  // An older log is added to, not emptied, unless a new one is asked for.
  MakeImage("small.png");
  WriteBytes(dir / "run.log", "yesterday's run\n");
  r = Run(std::string("--log run.log ") + kKmeans + " --out hMask=m.png --out hCentroids=c.csv");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string log = ReadBytes(dir / "run.log");
  EXPECT_EQ(log.rfind("yesterday's run\n", 0), 0u) << log;
  EXPECT_NE(log.find("Clustering iteration 3/3"), std::string::npos) << log;
  r = Run(std::string("--new-log --log run.log ") + kKmeans + " --out hMask=m.png --out hCentroids=c.csv");
  ASSERT_EQ(r.status, 0) << r.err;
  log = ReadBytes(dir / "run.log");
  EXPECT_EQ(log.find("yesterday"), std::string::npos) << log;
  EXPECT_NE(log.find("Clustering iteration 1/3"), std::string::npos) << log;

  // A log that cannot be opened is a failure of the run, not a usage error.
  r = Run("--log missing/run.log list");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot open the log file 'missing/run.log': the folder does not exist"), std::string::npos)
      << r.err;
}

// ---- 4. outputs the function never fills, two outputs of one file ----

TEST_F(Careless, OutputsThatCannotBeTrueAreRefusedBeforeTheCall) {
  MakeImage("small.png");
  const std::string small = ReadBytes(dir / "small.png");
  WriteBytes(dir / "keep.csv", "R,G,B\n1,2,3\n");
  struct Case {
    std::string args, message;
  } cases[] = {
      {std::string(kKmeans) + " --out hMask=m.png --out hCentroids=c.csv --out hOptions=keep.csv",
       "--out hOptions=keep.csv: calc.Vantrel.KmeansRGB only reads hOptions, it never fills it"},
      {std::string(kKmeans) + " --out hMask=keep.png --out hCentroids=c.csv --out hMap=x.png",
       "only reads hMap"},
      {std::string(kKmeans) + " --out hMask=m.png --out hCentroids=c.csv --in hOptions=keep.csv",
       "--in hOptions=keep.csv: hOptions is a text, not a file"},
      {std::string(kKmeans) + " --out hMask=m.png --out hCentroids=./small.png",
       "--out hCentroids=./small.png would write over --in hMap=small.png, which this command reads"},
      {"call calc.RGB.ConvertToHSI --in hInputMapRGB=small.png --out hInputMapRGB=keep.png",
       "only reads hInputMapRGB"},
      {"call calc.Vantrel.IntegrateCentroidsRGB --in hImage=small.png --in hMask=m.png --out hOutputImage=o.png "
       "--in hCentroidBuf=c.csv --out hCentroidBuf=same.csv --out hCentroidCntBuf=./same.csv nCentroids=4",
       "--out hCentroidBuf=same.csv and --out hCentroidCntBuf=./same.csv name the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "same.csv"));
    EXPECT_EQ(ReadBytes(dir / "small.png"), small);
  }
  const Outcome r = Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=c.csv --out hOptions=keep.csv");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(ReadBytes(dir / "keep.csv"), "R,G,B\n1,2,3\n");
}

// ---- 9. tile edges larger than the map ----

TEST_F(Careless, TileEdgesUpToTheLimitWorkOnASmallImage) {
  MakeImage("small.png");
  ASSERT_EQ(Run("call calc.RGB.SmoothGaussian --in hInputMapRGB=small.png --out hOutputMapRGB=plain.png "
                "HalfWidthAtHalfMax=1.5")
                .status,
            0);
  for (const char* tile : {"64", "26000", "26755", "65536"}) {
    SCOPED_TRACE(tile);
    const Outcome r = Run(std::string("--tile-size ") + tile +
                          " call calc.RGB.SmoothGaussian --in hInputMapRGB=small.png --out hOutputMapRGB=tiled.png "
                          "HalfWidthAtHalfMax=1.5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBytes(dir / "tiled.png"), ReadBytes(dir / "plain.png"));
  }
}

// ---- 10. a clustering that has stopped changing ----

TEST_F(Careless, ARunThatHasStoppedChangingSaysSo) {
  MakeImage("small.png");
  const Outcome r = Run("--log run.log call calc.Vantrel.KmeansRGB --in hMap=small.png --out hMask=m.png "
                        "--out hCentroids=c.csv nClusters=6 nIterations=40");
  ASSERT_EQ(r.status, 0) << r.err;
  int quiet = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "qorvane: k-means has stopped changing: pass %d", &quiet), 1) << r.err;
  EXPECT_GE(quiet, 1);
  EXPECT_LT(quiet, 40);
  // Said once, and nothing else.
  EXPECT_EQ(r.err, "qorvane: k-means has stopped changing: pass " + std::to_string(quiet) +
                       " moved no centroid, so passes " + std::to_string(quiet + 1) + " to 40 give the same result\n");
  // The pass it names moved nothing and re-seeded nothing; the one before it
  // did move.
  const std::string log = ReadBytes(dir / "run.log");
  auto pass = [&](int p) {
    const size_t from = log.find("Clustering iteration " + std::to_string(p) + "/40");
    const size_t to = log.find("Clustering iteration " + std::to_string(p + 1) + "/40");
    return from == std::string::npos ? std::string() : log.substr(from, to - from);
  };
  const std::string quietPass = pass(quiet);
  ASSERT_FALSE(quietPass.empty()) << log;
  EXPECT_NE(quietPass.find("is moving by {0.000000,0.000000,0.000000}"), std::string::npos) << quietPass;
  EXPECT_EQ(quietPass.find("re-seeding"), std::string::npos) << quietPass;
  size_t moves = 0;
  for (size_t at = quietPass.find("is moving by {"); at != std::string::npos; at = quietPass.find("is moving by {", at + 1)) {
    ++moves;
    double d[3] = {1, 1, 1};
    ASSERT_EQ(std::sscanf(quietPass.c_str() + at, "is moving by {%lf,%lf,%lf}", &d[0], &d[1], &d[2]), 3);
    EXPECT_TRUE(d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0) << quietPass.substr(at, 60);
  }
  EXPECT_EQ(moves, 6u);
  if (quiet > 1) {
    const std::string before = pass(quiet - 1);
    EXPECT_NE(before.find("is moving by {"), std::string::npos);
    size_t still = 0;
    for (size_t at = before.find("is moving by {0.000000,0.000000,0.000000}"); at != std::string::npos;
         at = before.find("is moving by {0.000000,0.000000,0.000000}", at + 1)) {
      ++still;
    }
    EXPECT_LT(still, 6u) << before;
  }

  // Two passes that both move: nothing said.
  const Outcome two = Run("call calc.Vantrel.KmeansRGB --in hMap=small.png --out hMask=m.png --out hCentroids=c.csv "
                          "nClusters=6 nIterations=2");
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.err, "");
}

// ---- 14. names at the file-name limit ----

TEST_F(Careless, NamesAtTheFileNameLimitAreWritten) {
  MakeImage("small.png");
  const std::string csv = std::string(251, 'c') + ".csv";  // 255 bytes
  Outcome r = Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=" + csv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / csv));
  const std::string png = std::string(251, 'p') + ".png";
  r = Run("call calc.RGB.ConvertToHSI --in hInputMapRGB=small.png --out hOutputMapHSI=" + png);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / png));

  // The menu with a 240-byte base name: both files, 254 bytes each.
  const std::string base(240, 'b');
  fs::copy_file(dir / "small.png", dir / (base + ".png"));
  r = Run("menu \"Cluster image\" --file " + base + ".png --set nClustersMax=3 --set nMaxIterations=2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / (base + "_clustered.bmp")));
  EXPECT_TRUE(fs::exists(dir / (base + "_centroids.csv")));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Temporaries().empty());

  // One byte more is refused with the reason.
  r = Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=c" + csv);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the file name is too long"), std::string::npos) << r.err;
}

// ---- 15. messages ----

TEST_F(Careless, FailuresSayWhy) {
  MakeImage("small.png");
  fs::create_directories(dir / "taken.csv");
  Outcome r = Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=taken.csv");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("hCentroids: cannot write CSV file 'taken.csv': a folder of that name is in the way"),
            std::string::npos)
      << r.err;
  r = Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=missing/c.csv");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write CSV file 'missing/c.csv': the folder does not exist"), std::string::npos)
      << r.err;

  // Numbers beyond the float range are out of range, not "not a number".
  r = Run("call calc.RGB.SmoothGaussian --in hInputMapRGB=small.png --out hOutputMapRGB=o.png "
          "HalfWidthAtHalfMax=3.5e38");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("HalfWidthAtHalfMax: '3.5e38' is out of the float range"), std::string::npos) << r.err;
  WriteBytes(dir / "big.csv", "R,G,B\n1,2,3\n3.5e38,0,0\n");
  r = Run("call calc.Vantrel.IntegrateCentroidsRGB --in hImage=small.png --in hMask=m.png "
          "--in hCentroidBuf=big.csv --out hCentroidCntBuf=n.csv nCentroids=2");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("big.csv:3: a number out of the float range"), std::string::npos) << r.err;

  // A name that is only an extension has none, for qorvane as for the host.
  r = Run("call calc.RGB.ConvertToHSI --in hInputMapRGB=small.png --out hOutputMapHSI=.png");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot write files without an extension"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / ".png"));
}

// ---- the helper itself: names it makes and recognises ----

TEST(ReplaceFileNames, TemporariesAreRecognisedForTheirTargetOnly) {
  const std::string longName(255, 'x');
  struct Case {
    std::string name, target;
    bool ours;
  } cases[] = {
      {".out.csv.1234-0.vtmp", "out.csv", true},
      {".out.csv.1234-17.vtmp", "out.csv", true},
      {".out.csv.1234-0.vtmp", "out.cs", false},
      {".out.csv.1234-0.vtmp", "xout.csv", false},
      {".out.csv.12a4-0.vtmp", "out.csv", false},
      {".out.csv.1234.vtmp", "out.csv", false},
      {"out.csv.1234-0.vtmp", "out.csv", false},
      {".out.csv.1234-0.tmp", "out.csv", false},
      {"out.csv.tmp", "out.csv", false},
      // A cut name stands for a longer target only when it was cut to fit.
      {"." + longName.substr(0, 240) + ".1234-0.vtmp", longName, true},
      {"." + longName.substr(0, 100) + ".1234-0.vtmp", longName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vantrel::IsTemporaryNameOf(c.name, c.target), c.ours);
  }
}

#if !defined(_WIN32)

std::string Mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// ---- 2. links and names planted beside an output ----

TEST_F(Careless, PlantedLinksAndOlderTemporariesAreNeverWrittenThrough) {
  MakeImage("small.png");
  WriteBytes(dir / "victim.txt", "someone else's file\n");
  WriteBytes(dir / "notes.csv.tmp", "my notes\n");
  fs::create_symlink("victim.txt", dir / "out.csv.tmp");
  fs::create_symlink("victim.txt", dir / ".m.png.0-0.tmp");
  Outcome r = Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=out.csv");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=notes.csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(dir / "victim.txt"), "someone else's file\n");
  EXPECT_EQ(ReadBytes(dir / "notes.csv.tmp"), "my notes\n");
  EXPECT_EQ(ReadBytes(dir / "out.csv").rfind("R,G,B\n", 0), 0u);

  // The menu's table: a dangling link where a temporary might go is not
  // taken for a free name, and what it points to is not created.
  fs::copy_file(dir / "small.png", dir / "lake.png");
  fs::create_symlink("created-through-a-link.txt", dir / "lake_centroids.csv.tmp");
  fs::create_symlink("created-through-a-link.txt", dir / "lake_centroids.csv.1.tmp");
  r = Run("menu \"Cluster image\" --file lake.png --set nClustersMax=3 --set nMaxIterations=2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "created-through-a-link.txt"));
  EXPECT_EQ(ReadBytes(dir / "lake_centroids.csv").rfind("ID, cnt, R, G, B,\n", 0), 0u);
  // Nothing but the planted names and the outputs.
  EXPECT_EQ(Files(), (std::vector<std::string>{".m.png.0-0.tmp", "lake.png", "lake_centroids.csv",
                                               "lake_centroids.csv.1.tmp", "lake_centroids.csv.tmp",
                                               "lake_clustered.bmp", "m.png", "notes.csv", "notes.csv.tmp",
                                               "out.csv", "out.csv.tmp", "small.png", "victim.txt"}));
}

// ---- 2. twelve writers of one file ----

TEST_F(Careless, ParallelWritersEachSucceedAndOneWholeOutputRemains) {
  MakeImage("small.png");
  std::set<std::string> outputs;
  for (int k = 2; k <= 13; ++k) {
    const std::string name = "alone" + std::to_string(k) + ".csv";
    const Outcome r = Run("call calc.Vantrel.KmeansRGB --in hMap=small.png --out hMask=m" + std::to_string(k) +
                          ".png --out hCentroids=" + name + " nClusters=" + std::to_string(k) + " nIterations=3");
    ASSERT_EQ(r.status, 0) << r.err;
    outputs.insert(ReadBytes(dir / name));
  }
  ASSERT_EQ(outputs.size(), 12u);
  std::string line;
  for (int k = 2; k <= 13; ++k) {
    line += "( " + Qv() + " call calc.Vantrel.KmeansRGB --in hMap=small.png --out hMask=p" + std::to_string(k) +
            ".png --out hCentroids=same.csv nClusters=" + std::to_string(k) + " nIterations=3; echo $? >status" +
            std::to_string(k) + ") & ";
  }
  line += "wait";
  const Outcome r = Shell(line);
  EXPECT_EQ(r.err, "");
  for (int k = 2; k <= 13; ++k) EXPECT_EQ(ReadBytes(dir / ("status" + std::to_string(k))), "0\n") << k;
  EXPECT_EQ(outputs.count(ReadBytes(dir / "same.csv")), 1u) << ReadBytes(dir / "same.csv");
  EXPECT_TRUE(Temporaries().empty());
}

// ---- 3. permission bits ----

TEST_F(Careless, AReplacedFileKeepsItsModeAndAReadOnlyOneIsKept) {
  MakeImage("small.png");
  WriteBytes(dir / "private.csv", "old\n");
  WriteBytes(dir / "shared.png", "old");
  WriteBytes(dir / "locked.csv", "do not replace\n");
  fs::permissions(dir / "private.csv", fs::perms(0600));
  fs::permissions(dir / "shared.png", fs::perms(0664));
  fs::permissions(dir / "locked.csv", fs::perms(0444));
  Outcome r = Run(std::string(kKmeans) + " --out hMask=shared.png --out hCentroids=private.csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Mode(dir / "private.csv"), "0600");
  EXPECT_EQ(Mode(dir / "shared.png"), "0664");
  EXPECT_NE(ReadBytes(dir / "private.csv"), "old\n");
  // A new file follows the umask, as any new file does.
  r = Shell("umask 027 && " + Qv() + " " + kKmeans + " --out hMask=new.png --out hCentroids=new.csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Mode(dir / "new.csv"), "0640");

  // Root replacing a user's file: replaced, and the user's it stays.
  if (::geteuid() == 0) {
    WriteBytes(dir / "theirs.csv", "old\n");
    ASSERT_EQ(::chown((dir / "theirs.csv").c_str(), 65534, 65534), 0);
    fs::permissions(dir / "theirs.csv", fs::perms(0644));
    r = Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=theirs.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat((dir / "theirs.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(Mode(dir / "theirs.csv"), "0644");
    EXPECT_NE(ReadBytes(dir / "theirs.csv"), "old\n");
  }
  // Read-only: refused, even for root, with a message; the file stays.
  r = Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=locked.csv");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write CSV file 'locked.csv': the file is read-only; it was not replaced"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadBytes(dir / "locked.csv"), "do not replace\n");
  EXPECT_EQ(Mode(dir / "locked.csv"), "0444");
  fs::permissions(dir / "m.png", fs::perms(0444));
  const std::string mask = ReadBytes(dir / "m.png");
  r = Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=c.csv");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the file is read-only"), std::string::npos) << r.err;
  EXPECT_EQ(ReadBytes(dir / "m.png"), mask);
  // A pipe (or a device) as an output is not replaced by a file either.
  ASSERT_EQ(Shell("mkfifo pipe.csv").status, 0);
  r = Run(std::string(kKmeans) + " --out hMask=m2.png --out hCentroids=pipe.csv");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write CSV file 'pipe.csv': it is not a plain file"), std::string::npos) << r.err;
  struct stat st;
  ASSERT_EQ(::lstat((dir / "pipe.csv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(Temporaries().empty());
}

// ---- 5. a signal in the middle of a write; what a kill -9 leaves ----

TEST_F(Careless, ASignalDuringAWriteLeavesNoTemporary) {
  MakeImage("small.png");
  WriteBytes(dir / "out.bmp", "an older output");
  // A file-size limit below the bitmap's size: the write raises SIGXFSZ,
  // whose default action ends the process in the middle of the write.
  const Outcome r = Shell("ulimit -f 4 && " + Qv() +
                          " call calc.RGB.ConvertToHSI --in hInputMapRGB=small.png --out hOutputMapHSI=out.bmp");
  EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
  EXPECT_EQ(ReadBytes(dir / "out.bmp"), "an older output");
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

TEST_F(Careless, TemporariesOfWritersThatAreGoneAreRemovedByTheNextWrite) {
  MakeImage("small.png");
  // A process ID that no process can have: one above the system's largest.
  long pidMax = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  if (pidMax <= 0) pidMax = 4194304;
  const std::string dead = std::to_string(pidMax + 1);
  const std::string alive = std::to_string(::getpid());
  const std::vector<std::string> stale = {".out.csv." + dead + "-0.vtmp", ".out.csv." + dead + "-7.vtmp"};
  const std::vector<std::string> kept = {".out.csv." + alive + "-0.vtmp",  // a writer still running
                                         ".other.csv." + dead + "-0.vtmp",  // another target's
                                         ".out.csv.tmp", "out.csv." + dead + "-0.vtmp"};
  for (const std::string& n : stale) WriteBytes(dir / n, std::string(4096, 'x'));
  for (const std::string& n : kept) WriteBytes(dir / n, "keep");
  fs::create_symlink("victim.txt", dir / (".out.csv." + dead + "-9.vtmp"));  // a link is never removed
  const Outcome r = Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=out.csv");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const std::string& n : kept) EXPECT_EQ(ReadBytes(dir / n), "keep") << n;
  EXPECT_TRUE(fs::is_symlink(dir / (".out.csv." + dead + "-9.vtmp")));
}

// ---- 7, 8. devices, pipes, endless and enormous inputs ----

TEST_F(Careless, DevicesPipesAndHugeFilesAreRefusedBeforeReading) {
  MakeImage("small.png");
  fs::create_symlink("/dev/zero", dir / "zero.csv");
  fs::create_symlink("/dev/urandom", dir / "noise.png");
  ASSERT_EQ(Shell("mkfifo pipe.png pipe.csv").status, 0);
  ASSERT_EQ(Shell("truncate -s 20G sparse.csv && truncate -s 2G sparse.png").status, 0);
  std::string longLine = "R,G,B\n1,2," + std::string(5000, '3') + "\n";
  WriteBytes(dir / "long.csv", longLine);
  const char* integrate = "call calc.Vantrel.IntegrateCentroidsRGB --in hImage=small.png --in hMask=m.png "
                          "--out hCentroidCntBuf=n.csv nCentroids=2 --in hCentroidBuf=";
  ASSERT_EQ(Run(std::string(kKmeans) + " --out hMask=m.png --out hCentroids=c.csv").status, 0);
  struct Case {
    std::string args, message;
  } cases[] = {
      {std::string(integrate) + "zero.csv", "cannot read CSV file 'zero.csv': it is not a plain file"},
      {std::string(integrate) + "pipe.csv", "cannot read CSV file 'pipe.csv': it is not a plain file"},
      {std::string(integrate) + "sparse.csv", "cannot read CSV file 'sparse.csv': the file is too large (over 1 GiB)"},
      {std::string(integrate) + "long.csv", "cannot read CSV file 'long.csv': a line is longer than 1024 characters"},
      {"call calc.RGB.ConvertToHSI --out hOutputMapHSI=o.png --in hInputMapRGB=noise.png",
       "cannot read image file 'noise.png': it is not a plain file"},
      {"call calc.RGB.ConvertToHSI --out hOutputMapHSI=o.png --in hInputMapRGB=pipe.png",
       "cannot read image file 'pipe.png': it is not a plain file"},
      // Told by its first bytes, before any size limit: the limit is the
      // in-memory readers' (a BigTIFF may be larger, and GDAL reads it in blocks).
      {"call calc.RGB.ConvertToHSI --out hOutputMapHSI=o.png --in hInputMapRGB=sparse.png",
       "cannot read image file 'sparse.png': unknown image format"},
      {"menu \"Cluster image\" --file pipe.png", "cannot read image file 'pipe.png': it is not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // A run that waits on the pipe or reads the device is stopped after a while.
    const Outcome r = Shell("timeout 20 " + Qv() + " " + c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "o.png"));
  EXPECT_FALSE(fs::exists(dir / "n.csv"));
}

// ---- 13. standard output and the log on a full disk ----

TEST_F(Careless, AFullDiskForStandardOutputOrTheLogIsAFailure) {
  MakeImage("small.png");
  Outcome r = Shell(Qv() + " list >/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qorvane: cannot write to standard output: the disk is full"), std::string::npos) << r.err;
  r = Shell(Qv() + " --version >/dev/full");
  EXPECT_EQ(r.status, 1);
  r = Run(std::string("--log /dev/full ") + kKmeans + " --out hMask=m.png --out hCentroids=c.csv");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qorvane: cannot write the log file '/dev/full': the disk is full"), std::string::npos)
      << r.err;
}

// The same on the progress bar, on a terminal (script gives it one), for a
// run of 2^31 - 1 passes that the user stops with Ctrl-C.
TEST_F(Careless, TheProgressBarSaysWhenARunHasStoppedChanging) {
  if (Shell("script -qfec true /dev/null").status != 0) GTEST_SKIP() << "no script(1) for a terminal here";
  MakeImage("small.png");
  // Ctrl-C after a second: the routine is cancelled, as its window's button would.
  const std::string run = "timeout -s INT 2 '" + exe.string() + "' --plugin '" + module.string() +
                          "' call calc.Vantrel.KmeansRGB --in hMap=small.png --out hMask=m.png --out hCentroids=c.csv "
                          "nClusters=6 nIterations=2147483647";
  const Outcome r = Shell("script -qfec \"" + run + "\" /dev/null");
  EXPECT_NE(r.out.find(") (unchanged since pass "), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("Clustering map ("), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_EQ(r.out.find("k-means has stopped changing"), std::string::npos);  // the bar says it, not a line
}

// The same for the signals a user sends: a writer in the middle of a large
// write is ended by each; its temporary goes with it, the target stays.
TEST_F(Careless, TerminatingSignalsDuringAWriteLeaveNoTemporary) {
  const fs::path target = dir / "big.bin";
  WriteBytes(target, "older");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    bool caught = false;
    for (size_t size = size_t(64) << 20; !caught && size <= (size_t(512) << 20); size *= 2) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const std::string bytes(size, 'x');
        std::string why;
        ::_exit(vantrel::ReplaceFileContents(target.string(), bytes.data(), bytes.size(), false, &why) ? 0 : 3);
      }
      // Wait for the temporary to appear, then signal the writer.
      bool seen = false;
      for (int i = 0; i < 20000 && !seen; ++i) {
        seen = !Temporaries().empty();
        if (!seen) ::usleep(100);
      }
      if (seen) ::kill(child, sig);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (WIFSIGNALED(status)) {
        caught = true;
        EXPECT_EQ(WTERMSIG(status), sig);
        // The old contents, or (a signal just after the rename) the whole new ones.
        const std::string now = ReadBytes(target);
        EXPECT_TRUE(now == "older" || now.size() == size) << now.size();
        WriteBytes(target, "older");
      } else {
        // The write was done before the signal came: put the target back
        // and try a larger one.
        WriteBytes(target, "older");
      }
      EXPECT_TRUE(Temporaries().empty());
    }
    EXPECT_TRUE(caught) << "every write ended before the signal arrived";
  }
}

// Around a write the program's own signal handling is left as it was: an
// ignored signal stays ignored, a handler stays, the default stays default.
void Noticed(int) {}

TEST(ReplaceFileSignals, TheProgramsOwnSignalHandlingIsKept) {
  const fs::path target = fs::path(::testing::TempDir()) / "replace_signals.txt";
  struct sigaction ignore, handler, before[3];
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  std::memset(&handler, 0, sizeof handler);
  handler.sa_handler = Noticed;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before[0]), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &before[1]), 0);
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before[2]), 0);
  std::string why;
  EXPECT_TRUE(vantrel::ReplaceFileContents(target.string(), "abc", 3, false, &why)) << why;
  struct sigaction now;
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &Noticed);
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, before[2].sa_handler);
  ::sigaction(SIGHUP, &before[0], nullptr);
  ::sigaction(SIGUSR1, &before[1], nullptr);
  EXPECT_EQ(ReadBytes(target), "abc");
  fs::remove(target);
}

// ---- 6. the disk fills between the bitmap and the table ----

TEST_F(Careless, ADiskThatFillsBetweenBitmapAndTableIsAFailureThatSaysSo) {
  // A file system of its own, small enough to fill: a tmpfs in a mount
  // namespace of this test alone (as root or through a user namespace).
  if (Shell("unshare -Urm true").status != 0) GTEST_SKIP() << "no mount namespace for a small file system here";
  MakeImage("small.png");
  fs::create_directories(dir / "full");
  const std::string menu = Qv() + " menu \"Cluster image\" --file full/lake.png --set nMaxIterations=2";
  // The first run writes a pair. The old bitmap is then held open, so that
  // replacing it frees no room, and the disk is filled to all but the pages
  // the new bitmap takes: its temporary fits, the table's finds the disk full.
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs full && cp small.png full/lake.png && " + menu +
      " --set nClustersMax=3 >/dev/null && cp full/lake_centroids.csv old_table.csv && "
      "cp full/lake_clustered.bmp old_bitmap.bmp && exec 3<full/lake_clustered.bmp && "
      "{ dd if=/dev/zero of=full/fill bs=4096 2>/dev/null; true; } && "
      "b=$(stat -c %s full/lake_clustered.bmp) && f=$(stat -c %s full/fill) && "
      "truncate -s $(( f / 4096 * 4096 - (b + 4095) / 4096 * 4096 )) full/fill && " +
      menu + " --set nClustersMax=5 >out.txt 2>err.txt; echo $? >status.txt; "
      "cp full/lake_centroids.csv new_table.csv; cp full/lake_clustered.bmp new_bitmap.bmp; ls -a full >listing.txt";
  std::string quoted;
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const Outcome r = Shell("unshare -Urm sh -c '" + quoted + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(dir / "status.txt"), "1\n");
  const std::string err = ReadBytes(dir / "err.txt");
  EXPECT_NE(err.find("Vantrel::qorClusterUI error:\n - cannot write the centroid table"), std::string::npos) << err;
  EXPECT_NE(err.find("qorvane: full/lake_clustered.bmp is new, but full/lake_centroids.csv is still the table of an "
                     "earlier run"),
            std::string::npos)
      << err;
  EXPECT_EQ(ReadBytes(dir / "out.txt"), "");
  // The bitmap is the new run's, whole; the table the old one, whole; no
  // temporary of either is left on the full disk.
  EXPECT_NE(ReadBytes(dir / "new_bitmap.bmp"), ReadBytes(dir / "old_bitmap.bmp"));
  qhost::Image bitmap;
  std::string error;
  EXPECT_TRUE(qhost::ReadImageFile((dir / "new_bitmap.bmp").string(), QM_RGB, &bitmap, &error)) << error;
  EXPECT_EQ(ReadBytes(dir / "new_table.csv"), ReadBytes(dir / "old_table.csv"));
  const std::string listing = ReadBytes(dir / "listing.txt");
  EXPECT_EQ(listing.find("tmp"), std::string::npos) << listing;
}

#endif  // !_WIN32

}  // namespace
