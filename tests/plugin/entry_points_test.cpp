// The seven calc exports: argument lists read by position, the return value,
// and where each message goes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/routines.h"
#include "tests/support/fixture.h"

namespace {

using Entry = QORBOOL(QOR_CALL*)(QHANDLE, QHANDLE);

// One export with what the tests expect of it. `prototype` and `cannotGet` run in parallel: entry
// i of the second is the message for a missing item i of the first, so both must have the same
// length.
struct ExportCase {
  const char* exportName;
  Entry fn;
  bool reports;  // messages to the error report (else the host log)
  std::vector<std::pair<std::string, int32_t>> prototype;
  std::vector<std::string> cannotGet;  // the message ending for each missing item
  const char* routineFailed;           // the export's line when its routine fails, null for none
};

// qorKmeansRGB must stay first, because two tests take it as Exports()[0]. The texts do not always
// use the item's name: a missing nClusters is reported as nClustersMax, and the Radius of
// qorSmoothRadialRGB as SizeParam.
const std::vector<ExportCase>& Exports() {
  static const std::vector<ExportCase> kCases = {
      {"qorKmeansRGB",
       &qorKmeansRGB,
       true,
       {{"hMap", 25}, {"hMask", 25}, {"nClusters", 7}, {"nIterations", 7}, {"hCentroids", 25}, {"Flags", 106},
        {"hOptions", 25}},
       {"cannot get hMap arg", "cannot get hMask arg", "cannot get nClustersMax arg", "cannot get nMaxIterations arg",
        "cannot get hCentroids arg", "cannot get Flags arg", "cannot get hOptions arg"},
       "Vantrel::qorKmeansRGB error:\r\n - call to KmeansRGB failed"},
      {"qorIntegrateCentroidsRGB",
       &qorIntegrateCentroidsRGB,
       false,
       {{"hImage", 25}, {"hMask", 25}, {"hOutputImage", 25}, {"hCentroidBuf", 25}, {"hCentroidCntBuf", 25},
        {"nCentroids", 7}, {"Flags", 106}},
       {"cannot get hInput", "cannot get hMask", "cannot get hOutput", "cannot get hCentroidBuf",
        "cannot get hCentroidCntBuf", "cannot get nCentroids", "cannot get Flags"},
       nullptr},
      {"qorSmoothRGB",
       &qorSmoothRGB,
       false,
       {{"hInputMapRGB", 25}, {"hOutputMapRGB", 25}, {"FilterMode", 7}, {"SizeParam", 9}, {"Flags", 106}},
       {"cannot get hInput", "cannot get hOutput", "cannot get FilterMode", "cannot get SizeParam", "cannot get Flags"},
       "Vantrel::qorSmoothRGB error:\r\n - call to SmoothRGB failed"},
      {"qorSmoothRadialRGB",
       &qorSmoothRadialRGB,
       false,
       {{"hInputMapRGB", 25}, {"hOutputMapRGB", 25}, {"Radius", 9}, {"Flags", 106}},
       {"cannot get hInput", "cannot get hOutput", "cannot get SizeParam", "cannot get Flags"},
       "Vantrel::qorSmoothRadialRGB error:\r\n - call to SmoothRGB failed"},
      {"qorSmoothConicalRGB",
       &qorSmoothConicalRGB,
       false,
       {{"hInputMapRGB", 25}, {"hOutputMapRGB", 25}, {"HalfWidthAtHalfMax", 9}, {"Flags", 106}},
       {"cannot get hInput", "cannot get hOutput", "cannot get HalfWidthAtHalfMax", "cannot get Flags"},
       "Vantrel::qorSmoothConicalRGB error:\r\n - call to SmoothRGB failed"},
      {"qorSmoothGaussianRGB",
       &qorSmoothGaussianRGB,
       false,
       {{"hInputMapRGB", 25}, {"hOutputMapRGB", 25}, {"HalfWidthAtHalfMax", 9}, {"Flags", 106}},
       {"cannot get hInput", "cannot get hOutput", "cannot get HalfWidthAtHalfMax", "cannot get Flags"},
       "Vantrel::qorSmoothGaussianRGB error:\r\n - call to SmoothRGB failed"},
      {"qorRGB2HSI",
       &qorRGB2HSI,
       false,
       {{"hInputMapRGB", 25}, {"hOutputMapHSI", 25}, {"Flags", 106}},
       {"cannot get hInput", "cannot get hOutput", "cannot get Flags"},
       "Vantrel::qorRGB2HSI error:\r\n - call to RGB2HSI failed"},
  };
  return kCases;
}

// The export that uses the error report has two spaces before the dash, the others one. The
// `routineFailed` lines are spelled in full, since that of qorKmeansRGB has a single space.
std::string Prefix(const ExportCase& c) {
  return std::string("Vantrel::") + c.exportName + " error:\r\n" + (c.reports ? "  - " : " - ");
}

// Builds return values and argument lists from the table, so that most tests can loop over the
// seven exports with the same steps: clear the messages, build both, call, then check the result,
// the stored value and the channel.
class EntryPoints : public vtest::HostTest {
 protected:
  // A return value that holds true, so that a false in it was put there.
  QHANDLE NewRval() {
    const QHANDLE r = host.CreateVar(QT_BOOL);
    host.SetBool(r, true);
    return r;
  }
  bool RvalOf(QHANDLE r) {
    // Starts as true, so a read that fails and leaves it alone cannot pass for the false that most
    // tests expect.
    bool v = true;
    EXPECT_TRUE(host.GetBool(r, &v));
    return v;
  }
  // The first `count` items of the prototype, each with a value that every
  // check lets through: handles name a map, limits are 2, sizes 1.5.
  QHANDLE NewArgs(const ExportCase& c, size_t count, QHANDLE handleValue) {
    // A count below the length of the prototype gives a list cut off at its end; a larger one is
    // capped. Each item gets the type and name from the table, and all handle items get the same
    // handle.
    const QHANDLE list = host.CreateVar(QT_LIST);
    for (size_t i = 0; i < count && i < c.prototype.size(); ++i) {
      const QHANDLE item = host.AddItem(list, c.prototype[i].second, c.prototype[i].first);
      switch (c.prototype[i].second) {
        case QT_VARHANDLE: host.SetHandle(item, handleValue); break;
        case QT_INT: host.SetInt(item, 2); break;
        case QT_FLOAT: host.SetFloat(item, 1.5f); break;
        case QT_FLAGS: host.SetFlags(item, 0); break;
      }
    }
    return list;
  }
  // The messages of the export's channel.
  const std::vector<std::string>& Channel(const ExportCase& c) const { return c.reports ? Reports() : Logs(); }
};

TEST_F(EntryPoints, TooFewItemsFailAtTheFirstMissingOne) {
  const QHANDLE someMap = NewMap(4, 4);
  for (const ExportCase& c : Exports()) {
    // With `have` items, the one at index `have` is the first missing. For qorRGB2HSI and one item
    // that is the output map, so "cannot get hOutput" is expected and no message about the flags
    // after it.
    for (size_t have = 0; have < c.prototype.size(); ++have) {
      SCOPED_TRACE(std::string(c.exportName) + " with " + std::to_string(have) + " items");
      host.ClearMessages();
      const QHANDLE rval = NewRval();
      const QHANDLE args = NewArgs(c, have, someMap);
      EXPECT_EQ(c.fn(rval, args), 0);
      // The value held true before the call, so the export stored false before it gave up on the
      // arguments.
      EXPECT_FALSE(RvalOf(rval));
      EXPECT_EQ(Channel(c), std::vector<std::string>{Prefix(c) + c.cannotGet[have]});
      // The other channel must stay empty: a message belongs to exactly one of the two.
      EXPECT_TRUE((c.reports ? Logs() : Reports()).empty());
      // The host's list is borrowed, never deleted.
      EXPECT_TRUE(host.IsLive(args));
      EXPECT_EQ(host.ListSize(args), have);
    }
  }
}

TEST_F(EntryPoints, AnItemOfTheWrongTypeCannotBeRead) {
  // The Flags value is never used, yet it must be readable.
  for (const ExportCase& c : Exports()) {
    SCOPED_TRACE(c.exportName);
    host.ClearMessages();
    const QHANDLE rval = NewRval();
    const QHANDLE args = NewArgs(c, c.prototype.size(), NewMap(4, 4));
    // Each prototype in the table has a Flags item, so the search below ends. It is the last item
    // except in qorKmeansRGB, where it is index 5 and hOptions follows.
    size_t flags = 0;
    while (c.prototype[flags].first != "Flags") ++flags;
    // Rebuild the list with an integer where the flags belong.
    const QHANDLE list = host.CreateVar(QT_LIST);
    for (size_t i = 0; i < c.prototype.size(); ++i) {
      const int32_t type = i == flags ? QT_INT : c.prototype[i].second;
      const QHANDLE item = host.AddItem(list, type, c.prototype[i].first);
      QHANDLE h = 0;
      // Handles are copied from the complete list, and only where the item there yields one.
      // Numbers are set afresh below, and that includes the integer standing in the place of the
      // flags.
      if (host.GetHandle(host.ListItem(args, i), &h)) host.SetHandle(item, h);
      if (type == QT_INT) host.SetInt(item, 2);
      if (type == QT_FLOAT) host.SetFloat(item, 1.5f);
    }
    EXPECT_EQ(c.fn(rval, list), 0);
    EXPECT_FALSE(RvalOf(rval));
    EXPECT_EQ(Channel(c), std::vector<std::string>{Prefix(c) + c.cannotGet[flags]});
  }
}

TEST_F(EntryPoints, ARoutineThatFailsLeavesFalseAndTheExportSucceeds) {
  for (const ExportCase& c : Exports()) {
    SCOPED_TRACE(c.exportName);
    host.ClearMessages();
    const QHANDLE rval = NewRval();
    // Every handle names an unallocated map: no routine accepts that as input.
    const QHANDLE args = NewArgs(c, c.prototype.size(), NewMap(0, 0));
    // The two results mean different things: the export returns 1 because it could read its
    // arguments and store an answer, and the answer itself is false because the routine failed.
    EXPECT_EQ(c.fn(rval, args), 1);
    EXPECT_FALSE(RvalOf(rval));
    EXPECT_FALSE(Reports().empty());  // the routine's own report
    bool exportLine = false;
    // The log is searched and not compared as a whole, since the routine may write lines of its
    // own. It is the log even for qorKmeansRGB, whose argument errors go to the report.
    for (const std::string& line : Logs()) {
      if (line.find(std::string("Vantrel::") + c.exportName + " ") == 0) {
        exportLine = true;
        if (c.routineFailed != nullptr) {
          EXPECT_EQ(line, c.routineFailed);
        }
      }
    }
    // For qorIntegrateCentroidsRGB, the one entry with a null text, this demands that no line of
    // the export appears at all.
    EXPECT_EQ(exportLine, c.routineFailed != nullptr);
  }
}

TEST_F(EntryPoints, TheReturnValueCannotBeSet) {
  for (const ExportCase& c : Exports()) {
    SCOPED_TRACE(c.exportName);
    host.ClearMessages();
    const QHANDLE args = NewArgs(c, c.prototype.size(), NewMap(4, 4));
    // Not a boolean: the first store is refused.
    const QHANDLE notBool = host.CreateVar(QT_INT);
    // The arguments are complete and valid, so the return value is the only thing that can fail.
    // Just one message is allowed, which shows that the export stops there.
    EXPECT_EQ(c.fn(notBool, args), 0);
    EXPECT_EQ(Channel(c), std::vector<std::string>{Prefix(c) + (c.reports ? "cannot set rval (1)" : "cannot set rval")});
  }
}

TEST_F(EntryPoints, TheResultCannotBeStored) {
  for (const ExportCase& c : Exports()) {
    SCOPED_TRACE(c.exportName);
    host.ClearMessages();
    const QHANDLE rval = NewRval();
    const QHANDLE args = NewArgs(c, c.prototype.size(), NewMap(0, 0));
    // The first store puts false in the return value at the start and the second would put the
    // routine's result there. Only the second fails, so the early false remains and the message
    // carries the number 2.
    host.FailFunction("var.SetValueEx", 2);
    EXPECT_EQ(c.fn(rval, args), 0);
    host.ClearFaults();
    EXPECT_FALSE(RvalOf(rval));
    const auto& channel = Channel(c);
    ASSERT_FALSE(channel.empty());
    // Only the last message is compared, because the failing routine can leave others in the
    // channel before it.
    EXPECT_EQ(channel.back(), Prefix(c) + "cannot set rval (2)");
  }
}

TEST_F(EntryPoints, NoArgumentList) {
  for (const ExportCase& c : Exports()) {
    SCOPED_TRACE(c.exportName);
    host.ClearMessages();
    const QHANDLE rval = NewRval();
    EXPECT_EQ(c.fn(rval, 0), 0);
    // The false is stored even without a list, so the return value is dealt with before the
    // arguments.
    EXPECT_FALSE(RvalOf(rval));
    EXPECT_EQ(Channel(c),
              std::vector<std::string>{Prefix(c) + (c.reports ? "cannot attach args" : "cannot attach argument list")});
  }
}

TEST_F(EntryPoints, KmeansRefusesBadArgumentsBeforeItRuns) {
  const ExportCase& c = Exports()[0];
  // `index` is the position of the item to spoil in an otherwise good list. With `zeroHandle` set
  // the item gets handle 0 and `value` is ignored.
  struct Refusal {
    size_t index;
    bool zeroHandle;
    int32_t value;
    const char* message;
  };
  // Both limits must be at least 2 here: 1 is refused for the iterations too, although the menu
  // command accepts a single iteration. The next test runs with 2 for both.
  const Refusal refusals[] = {
      {0, true, 0, "invalid hMap arg"},
      {1, true, 0, "invalid hMask arg"},
      {2, false, 1, "invalid nClustersMax value"},
      {2, false, -3, "invalid nClustersMax value"},
      {3, false, 1, "invalid nMaxIterations value"},
      {4, true, 0, "invalid hCentroids arg"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    host.ClearMessages();
    host.EnableCallLog(true);
    host.ClearCallLog();
    const QHANDLE image = NewPatternMap(8, 6, 1);
    const QHANDLE rval = NewRval();
    const QHANDLE args = NewArgs(c, c.prototype.size(), image);
    const QHANDLE item = host.ListItem(args, r.index);
    if (r.zeroHandle) {
      host.SetHandle(item, 0);
    } else {
      host.SetInt(item, r.value);
    }
    EXPECT_EQ(c.fn(rval, args), 0);
    EXPECT_FALSE(RvalOf(rval));
    EXPECT_EQ(Reports(), std::vector<std::string>{Prefix(c) + r.message});
    EXPECT_TRUE(Logs().empty());
    // Refused before the routine: no item after the refused one is read,
    // and no progress window is opened.
    size_t reads = 0;
    for (const auto& call : host.CallLog()) {
      if (call.name == "list.GetItemI") ++reads;
      EXPECT_NE(call.name, "progbox.ShowWnd");
    }
    // Items are read and checked one at a time. Refusing hCentroids at index 4 therefore takes
    // five reads, and Flags and hOptions are never asked for.
    EXPECT_EQ(reads, r.index + 1);
    host.EnableCallLog(false);
  }
}

TEST_F(EntryPoints, KmeansRunsWithLimitsOfTwo) {
  const ExportCase& c = Exports()[0];
  const QHANDLE image = NewPatternMap(8, 6, 2);
  const QHANDLE mask = NewMap(0, 0);
  const QHANDLE centroids = host.CreateVar(QT_BUFFER);
  const QHANDLE rval = NewRval();
  // All handles start at 0 and the three that matter are filled in below. hOptions keeps its 0, so
  // this run also shows that the export accepts a zero there.
  const QHANDLE args = NewArgs(c, c.prototype.size(), 0);
  host.SetHandle(host.ListItem(args, 0), image);
  host.SetHandle(host.ListItem(args, 1), mask);
  host.SetHandle(host.ListItem(args, 4), centroids);
  EXPECT_EQ(c.fn(rval, args), 1);
  EXPECT_TRUE(RvalOf(rval));
  EXPECT_TRUE(Reports().empty());
  // The buffer was created empty, and the routine sizes it to one item per cluster.
  EXPECT_EQ(host.BufferItems(centroids), 2);
  qhost::MapInfo info;
  // The mask went in unallocated; the routine must have given it both a size and the cluster type.
  ASSERT_TRUE(host.GetMapInfo(mask, &info));
  EXPECT_EQ(info.mapType, QM_CLUSTER);
}

TEST_F(EntryPoints, EachSmoothingExportPassesItsFilterMode) {
  // The same arguments through the fixed-mode exports and through SmoothEx
  // with the mode given: identical pixels.
  struct Pair {
    Entry fixed;
    int32_t mode;
    const char* name;
  };
  const Pair pairs[] = {{&qorSmoothRadialRGB, 1, "radial"},
                        {&qorSmoothConicalRGB, 2, "conical"},
                        {&qorSmoothGaussianRGB, 3, "gaussian"}};
  // One image serves all three pairs, so an export that passed the wrong mode would give pixels
  // that differ from those of SmoothEx.
  const QHANDLE image = NewPatternMap(20, 14, 7);
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const QHANDLE outFixed = NewMap(0, 0), outEx = NewMap(0, 0);
    const QHANDLE rval = NewRval();

    const QHANDLE fixedArgs = host.CreateVar(QT_LIST);
    host.SetHandle(host.AddItem(fixedArgs, QT_VARHANDLE, "hInputMapRGB"), image);
    host.SetHandle(host.AddItem(fixedArgs, QT_VARHANDLE, "hOutputMapRGB"), outFixed);
    // The item is called Radius for all three, though two of them register it as
    // HalfWidthAtHalfMax. That works because arguments are read by position and not by name.
    host.SetFloat(host.AddItem(fixedArgs, QT_FLOAT, "Radius"), 1.5f);
    // No value is set, since the flags are not used; the item must still be there, or the export
    // fails to read it.
    host.AddItem(fixedArgs, QT_FLAGS, "Flags");
    ASSERT_EQ(p.fixed(rval, fixedArgs), 1);
    EXPECT_TRUE(RvalOf(rval));

    const QHANDLE exArgs = host.CreateVar(QT_LIST);
    host.SetHandle(host.AddItem(exArgs, QT_VARHANDLE, "hInputMapRGB"), image);
    host.SetHandle(host.AddItem(exArgs, QT_VARHANDLE, "hOutputMapRGB"), outEx);
    host.SetInt(host.AddItem(exArgs, QT_INT, "FilterMode"), p.mode);
    host.SetFloat(host.AddItem(exArgs, QT_FLOAT, "SizeParam"), 1.5f);
    host.AddItem(exArgs, QT_FLAGS, "Flags");
    // Set back to false, because the first call left true in the same variable and would hide a
    // missing store by the second.
    host.SetBool(rval, false);
    ASSERT_EQ(qorSmoothRGB(rval, exArgs), 1);
    EXPECT_TRUE(RvalOf(rval));

    const auto a = host.ReadMap(outFixed);
    // Two failed reads would both be empty and compare equal, so this check has to come first.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, host.ReadMap(outEx));
    EXPECT_NE(a, host.ReadMap(image));  // it did smooth
  }
  EXPECT_TRUE(Reports().empty());
}

TEST_F(EntryPoints, HsiAndIntegrateRunThroughTheirExports) {
  const QHANDLE image = NewPatternMap(10, 8, 3);
  const QHANDLE hsi = NewMap(0, 0);
  const QHANDLE rval = NewRval();
  const QHANDLE args = host.CreateVar(QT_LIST);
  host.SetHandle(host.AddItem(args, QT_VARHANDLE, "hInputMapRGB"), image);
  host.SetHandle(host.AddItem(args, QT_VARHANDLE, "hOutputMapHSI"), hsi);
  host.AddItem(args, QT_FLAGS, "Flags");
  // Starts as false, so that the true below must come from the export.
  host.SetBool(rval, false);
  EXPECT_EQ(qorRGB2HSI(rval, args), 1);
  EXPECT_TRUE(RvalOf(rval));
  // The export hands the routine exactly its two maps.
  const QHANDLE direct = NewMap(0, 0);
  // Calls the routine without the export in between. Equal pixels show that input and output were
  // not swapped or replaced on the way.
  ASSERT_TRUE(RGB2HSI(image, direct));
  EXPECT_EQ(host.ReadMap(hsi), host.ReadMap(direct));

  // A mask of two halves: the left pixels cluster 0, the right ones 1.
  const QHANDLE mask = NewMap(10, 8, QM_CLUSTER);
  // Two bytes per pixel, the low byte first. Setting only the first byte to 1 gives cluster 1, and
  // the zeros left elsewhere give cluster 0.
  std::vector<uint8_t> m(10 * 8 * 2, 0);
  for (int y = 0; y < 8; ++y) {
    for (int x = 5; x < 10; ++x) m[(y * 10 + x) * 2] = 1;
  }
  host.WriteMap(mask, m);
  const QHANDLE out = NewMap(0, 0);
  const QHANDLE cent = host.CreateVar(QT_BUFFER), cnt = host.CreateVar(QT_BUFFER);
  const QHANDLE iargs = host.CreateVar(QT_LIST);
  // The order is that of the prototype: image, mask, output, centroids, counts. All share the name
  // "h", as only the position counts.
  for (QHANDLE h : {image, mask, out, cent, cnt}) host.SetHandle(host.AddItem(iargs, QT_VARHANDLE, "h"), h);
  host.SetInt(host.AddItem(iargs, QT_INT, "nCentroids"), 2);
  host.AddItem(iargs, QT_FLAGS, "Flags");
  host.SetBool(rval, false);
  EXPECT_EQ(qorIntegrateCentroidsRGB(rval, iargs), 1);
  EXPECT_TRUE(RvalOf(rval));
  // Must hold before the counts are read, because the next lines index the raw buffer up to
  // element 1.
  ASSERT_EQ(host.BufferItems(cnt), 2);
  const auto* counts = static_cast<const int64_t*>(host.BufferData(cnt));
  // Each half is 5 columns by 8 rows, so 40 pixels.
  EXPECT_EQ(counts[0], 40);
  EXPECT_EQ(counts[1], 40);
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
