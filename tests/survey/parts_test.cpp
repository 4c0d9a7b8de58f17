// --part I/N: shares of the labelling that a scheduler runs anywhere, joined
// by the share that finds the others done into the bytes of one --jobs run;
// a run started again keeps what is complete, --force redoes it.
#include <sys/stat.h>

#include <algorithm>

#include "tests/survey/survey_fixture.h"

#if defined(QHOST_WITH_GDAL)

namespace {

using survey::Regions;
using survey::TiffLayout;
using survey::WriteTiff;

const char kFiles[][24] = {"centroids.csv", "north_classes.tif", "south_classes.tif", "north_clustered.tif",
                           "summary.csv"};
const char kStrips[] = "VANTREL_CLUSTER_STRIP_PIXELS=500";
// What a run says it leaves, kept or made again: every output of the collection.
const char kListed[] =
    "out/centroids.csv\nout/north_classes.tif\nout/north_clustered.tif\nout/south_classes.tif\n"
    "out/south_clustered.tif\nout/summary.csv\n";

class PartsTest : public survey::SurveyTest {
 protected:
  void SetUp() override {
    survey::SurveyTest::SetUp();
    WriteTiff(Path("north.tif"), 60, 40, Regions(60, 40, 1));
    TiffLayout south;
    south.originY = 5299900.0;
    WriteTiff(Path("south.tif"), 50, 30, Regions(50, 30, 2), south);
    ASSERT_EQ(Cluster("--clusters 4 --paint --jobs 2 --out-dir ref north.tif south.tif", kStrips), 0) << err_;
  }
  void ExpectLikeReference(const std::string& dir) {
    for (const char* f : kFiles) EXPECT_EQ(Bytes(dir + "/" + f), Bytes(std::string("ref/") + f)) << dir << "/" << f;
  }
  struct stat Stat(const std::string& name) {
    struct stat st = {};
    stat(Path(name).c_str(), &st);
    return st;
  }
};

TEST_F(PartsTest, SharesJoinIntoOneRun) {
  const std::string args = "--clusters 4 --paint --jobs 1 --out-dir out north.tif south.tif";
  ASSERT_EQ(Cluster("--part 2/3 " + args, kStrips), 0) << err_;
  EXPECT_NE(err_.find("share 2/3 done; the last share to finish joins the outputs"), std::string::npos) << err_;
  EXPECT_FALSE(Exists("out/north_classes.tif"));
  ASSERT_EQ(Cluster("--part 1/3 " + args, kStrips), 0) << err_;
  EXPECT_FALSE(Exists("out/summary.csv"));
  ASSERT_EQ(Cluster("--part 3/3 " + args, kStrips), 0) << err_;
  EXPECT_EQ(out_, kListed);
  ExpectLikeReference("out");
}

TEST_F(PartsTest, StartedAgainKeepsWhatIsDone) {
  const std::string args = "--clusters 4 --paint --out-dir out north.tif south.tif";
  // Half the work, as a run that stopped midway leaves it; then the whole run.
  ASSERT_EQ(Cluster("--part 1/2 --jobs 1 " + args, kStrips), 0) << err_;
  ASSERT_EQ(Cluster("--jobs 3 " + args, kStrips), 0) << err_;
  ExpectLikeReference("out");
  const struct stat before = Stat("out/north_classes.tif"), summary = Stat("out/summary.csv");
  // All done: nothing is written again, and the run still says where it all is.
  ASSERT_EQ(Cluster("--jobs 3 " + args, kStrips), 0) << err_;
  EXPECT_EQ(out_, kListed);
  EXPECT_NE(err_.find("6 of these an earlier run had completed, kept as they were"), std::string::npos) << err_;
  EXPECT_EQ(Stat("out/north_classes.tif").st_ino, before.st_ino);
  EXPECT_EQ(Stat("out/summary.csv").st_ino, summary.st_ino);
  // An output removed since is made again, with its map's others.
  std::filesystem::remove(dir_ / "out/south_classes.tif");
  ASSERT_EQ(Cluster("--jobs 3 " + args, kStrips), 0) << err_;
  EXPECT_EQ(out_, kListed);
  EXPECT_NE(err_.find("4 of these an earlier run had completed"), std::string::npos) << err_;
  EXPECT_EQ(Stat("out/north_classes.tif").st_ino, before.st_ino);
  ExpectLikeReference("out");
  // --force redoes it all, to the same bytes.
  ASSERT_EQ(Cluster("--force --jobs 3 " + args, kStrips), 0) << err_;
  EXPECT_NE(Stat("out/north_classes.tif").st_ino, before.st_ino);
  ExpectLikeReference("out");
  // Other arguments are other work: nothing of the old is kept.
  ASSERT_EQ(Cluster("--clusters 3 --paint --jobs 2 --out-dir out north.tif south.tif", kStrips), 0) << err_;
  EXPECT_NE(Bytes("out/centroids.csv"), Bytes("ref/centroids.csv"));
  const std::string table = Bytes("out/summary.csv");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 5);
}

}  // namespace

#endif
