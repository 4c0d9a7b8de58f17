// The steps every map job shares.
#include <gtest/gtest.h>

#include "algorithms/map_job.h"
#include "tests/support/fixture.h"

namespace {

// Two shared steps are driven directly, without a routine around them: PrepareOutput, which must
// reuse, allocate or reallocate an output to fit a grid, and SetBusyFlags, which must take all the
// flags or keep none. Each test attaches CqMap objects to host maps, makes the call, and then asks
// the host itself for the map's state, so the result does not rest on what the wrapper reports.
class MapJobTest : public vtest::HostTest {};

// One block spans the whole map: its side is the larger dimension, so Grid(5, 3) gives B = 5 with
// one block each way.
vantrel::BlockGrid Grid(int32_t w, int32_t h) {
  vantrel::BlockGrid g;
  g.W = w;
  g.H = h;
  g.B = w > h ? w : h;
  g.nBX = g.nBY = 1;
  return g;
}

TEST_F(MapJobTest, AnUnallocatedOutputIsAllocatedWithItsOwnWrapAndScale) {
  QHANDLE out = host.CreateVar(QT_MAP);
  CqMap m;
  ASSERT_TRUE(m.Attach(out));
  ASSERT_TRUE(vantrel::PrepareOutput(m, Grid(5, 3), QM_RGB, "Test"));
  qhost::MapInfo info;
  ASSERT_TRUE(host.GetMapInfo(out, &info));
  EXPECT_EQ(info.mapType, QM_RGB);
  EXPECT_EQ(info.width, 5);
  EXPECT_EQ(info.height, 3);
  EXPECT_EQ(info.allocMode, 1);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(MapJobTest, AMisfitOutputIsReallocatedWithAWarning) {
  QHANDLE out = NewMap(4, 4, QM_CLUSTER);
  CqMap m;
  ASSERT_TRUE(m.Attach(out));
  ASSERT_TRUE(vantrel::PrepareOutput(m, Grid(6, 2), QM_RGB, "Test"));
  EXPECT_EQ(Reports(),
            std::vector<std::string>{"Vantrel::Test warning:\r\n - output was incorrect size or type; re-allocating output"});
  qhost::MapInfo info;
  ASSERT_TRUE(host.GetMapInfo(out, &info));
  EXPECT_EQ(info.mapType, QM_RGB);
  EXPECT_EQ(info.width, 6);
}

TEST_F(MapJobTest, AMisfitOutputThatCannotBeFreedIsNotUsed) {
  QHANDLE out = NewMap(4, 4, QM_RGB);
  CqMap m;
  ASSERT_TRUE(m.Attach(out));
  // The size alone is wrong here. With the old pixels impossible to free, the call must fail
  // rather than go on with a 4 by 4 map for a 6 by 2 grid.
  host.FailFunction("map.Free");
  EXPECT_FALSE(vantrel::PrepareOutput(m, Grid(6, 2), QM_RGB, "Test"));
  host.ClearFaults();
  EXPECT_EQ(Reports().back(), "Vantrel::Test error:\r\n - cannot initialise output");
  qhost::MapInfo info;
  ASSERT_TRUE(host.GetMapInfo(out, &info));
  EXPECT_EQ(info.width, 4);  // left as it was
}

TEST_F(MapJobTest, AFailedTypeReadNeverLetsAMisfitThrough) {
  QHANDLE out = NewMap(4, 4, QM_RGB);
  CqMap m;
  ASSERT_TRUE(m.Attach(out));
  host.FailNthCall(1);  // the first read of the type answers 0
  EXPECT_FALSE(vantrel::PrepareOutput(m, Grid(6, 2), QM_RGB, "Test"));
  // The whole list is compared, so the reallocation warning must not appear beside the error.
  EXPECT_EQ(Reports(), std::vector<std::string>{"Vantrel::Test error:\r\n - cannot initialise output"});
  qhost::MapInfo info;
  ASSERT_TRUE(host.GetMapInfo(out, &info));
  EXPECT_EQ(info.width, 4);
  // A fitting output whose first read failed is simply reused.
  host.ClearMessages();
  host.FailNthCall(1);
  EXPECT_TRUE(vantrel::PrepareOutput(m, Grid(4, 4), QM_RGB, "Test"));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(MapJobTest, BusyFlagsAreClearedAgainWhenOneCannotBeSet) {
  QHANDLE a = NewMap(2, 2), b = NewMap(2, 2);
  host.SetBusy(b, true);
  CqMap ma, mb;
  ASSERT_TRUE(ma.Attach(a));
  ASSERT_TRUE(mb.Attach(b));
  CqMap* maps[] = {&ma, &mb};
  const char* texts[] = {"input is busy", "output is busy"};
  // Texts pair with maps by index. The flag of a is free and b is already busy, so the failure is
  // at index 1, "output is busy" is reported, and a must end up not busy.
  EXPECT_FALSE(vantrel::SetBusyFlags(maps, texts, 2, "Test"));
  EXPECT_EQ(Reports(), std::vector<std::string>{"Vantrel::Test error:\r\n - output is busy"});
  qhost::MapInfo info;
  ASSERT_TRUE(host.GetMapInfo(a, &info));
  EXPECT_FALSE(info.busy);
  ASSERT_TRUE(host.GetMapInfo(b, &info));
  EXPECT_TRUE(info.busy);  // someone else's flag stays
}

}  // namespace
