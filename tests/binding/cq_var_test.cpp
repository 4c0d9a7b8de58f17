// The wrapper classes: who owns what, and what is left alive.
#include <gtest/gtest.h>

#include "binding/cq_var.h"
#include "tests/support/fixture.h"

namespace {

// Checks which host variables the wrappers create, borrow, delete or forget, using the host's
// count of live variables and its record of single handles. Many tests take the count first, let a
// wrapper go out of scope, and compare afterwards, so a leak shows as a higher number. Injected
// faults then show how a failed step is passed on: as a return value, a report or a log line.
// Faults are cleared before later steps that need a working host.
class CqVarTest : public vtest::HostTest {};

TEST_F(CqVarTest, AStringOwnsItsVariableUntilDestroyed) {
  const size_t before = host.LiveVariables();
  QHANDLE h = 0;
  {
    CqStr s;
    // The handle is copied out so the host can still be asked about it once the wrapper is gone.
    h = s.GetHandle();
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(s.IsOwned());
    EXPECT_EQ(host.TypeOf(h), QT_STRING);
    EXPECT_EQ(host.LiveVariables(), before + 1);
  }
  EXPECT_FALSE(host.IsLive(h));
  EXPECT_EQ(host.LiveVariables(), before);
}

TEST_F(CqVarTest, AttachDeletesTheOwnVariableAndBorrowsTheCallers) {
  QHANDLE callers = host.CreateVar(QT_LIST);
  // The caller's variable already exists here, so the count must come back to exactly this number:
  // the wrapper's own variable goes, the borrowed one stays.
  const size_t before = host.LiveVariables();
  {
    CqList list;
    const QHANDLE own = list.GetHandle();
    EXPECT_EQ(host.LiveVariables(), before + 1);
    EXPECT_TRUE(list.Attach(callers));
    EXPECT_FALSE(host.IsLive(own));
    EXPECT_EQ(list.GetHandle(), callers);
    EXPECT_FALSE(list.IsOwned());
  }
  EXPECT_TRUE(host.IsLive(callers));
  EXPECT_EQ(host.LiveVariables(), before);
}

TEST_F(CqVarTest, AttachingNullDeletesAnOwnedVariableButKeepsABorrowedOne) {
  CqList owning;
  const QHANDLE own = owning.GetHandle();
  // Attach(0) returns false in both cases, but the effect depends on ownership: an owned variable
  // is deleted and the handle becomes 0, while a borrowed handle is kept.
  EXPECT_FALSE(owning.Attach(0));
  EXPECT_FALSE(host.IsLive(own));
  EXPECT_EQ(owning.GetHandle(), 0u);

  QHANDLE callers = host.CreateVar(QT_LIST);
  CqList borrowing;
  ASSERT_TRUE(borrowing.Attach(callers));
  EXPECT_FALSE(borrowing.Attach(0));
  EXPECT_EQ(borrowing.GetHandle(), callers);
  EXPECT_TRUE(host.IsLive(callers));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(CqVarTest, CreateOnABorrowingWrapperLeavesTheCallersVariableAlone) {
  QHANDLE callers = host.CreateVar(QT_STRING);
  {
    CqStr s;
    ASSERT_TRUE(s.Attach(callers));
    // Create swaps the borrowed handle for a new, owned variable, and only that one is deleted at
    // the end of the scope.
    ASSERT_TRUE(s.Create(QT_STRING));
    EXPECT_NE(s.GetHandle(), callers);
    EXPECT_TRUE(s.IsOwned());
  }
  EXPECT_TRUE(host.IsLive(callers));
}

TEST_F(CqVarTest, ARefusedDeleteForgetsTheHandleWithOneLogLine) {
  const size_t before = host.LiveVariables();
  {
    CqStr s;
    host.FailFunction("var.Delete");
    EXPECT_FALSE(s.Delete());
    EXPECT_EQ(s.GetHandle(), 0u);
    EXPECT_EQ(Logs(), std::vector<std::string>{"CqVar::Delete error:\r\n - call to qvar_Delete failed"});
    // The fault is lifted before the destructor runs, so a second delete would succeed and lower
    // the live count checked below.
    host.ClearFaults();
  }  // nothing left to delete
  EXPECT_EQ(Logs().size(), 1u);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(host.LiveVariables(), before + 1);  // the host kept it: not ours to retry
}

TEST_F(CqVarTest, CreateAndAttachReportWhenTheOwnedVariableCannotBeDeleted) {
  CqStr s;
  host.FailFunction("var.Delete");
  // Create must first delete the variable the wrapper owns; when that fails it stops and reports.
  // Attach behaves the same way below.
  EXPECT_FALSE(s.Create(QT_STRING));
  EXPECT_EQ(Reports(), std::vector<std::string>{"CqVar::Create error:\r\n - call to Delete() failed"});
  host.ClearFaults();
  host.ClearMessages();
  CqList l;
  host.FailFunction("var.Delete");
  EXPECT_FALSE(l.Attach(host.CreateVar(QT_LIST)));
  EXPECT_EQ(Reports(), std::vector<std::string>{"CqVar::Attach error:\r\n - call to Delete() failed"});
  host.ClearFaults();
}

TEST_F(CqVarTest, SetValueACreatesAMissingIntegerItem) {
  CqList list;
  const int32_t v = 30;
  ASSERT_TRUE(list.SetValueA("nClustersMax", &v));
  const QHANDLE item = host.ListItemByName(list.GetHandle(), "nClustersMax");
  ASSERT_NE(item, 0u);
  EXPECT_EQ(host.TypeOf(item), QT_INT);
  int32_t back = 0;
  EXPECT_TRUE(list.GetValueA("nClustersMax", &back));
  EXPECT_EQ(back, 30);
  const int32_t w = 12;
  ASSERT_TRUE(list.SetValueA("nClustersMax", &w));
  // The second write found the item by name and overwrote it; the list has not grown.
  EXPECT_EQ(host.ListSize(list.GetHandle()), 1u);
}

TEST_F(CqVarTest, ListReadsPastTheEndOrOfTheWrongTypeFailSilently) {
  CqList list;
  host.AddItem(list.GetHandle(), QT_FLOAT, "Radius");
  int32_t v = 0;
  // The list holds one float at index 0, so index 1 is past the end and index 0 has the wrong type
  // for an integer read.
  EXPECT_FALSE(list.GetValueI(1, QT_INT, &v));
  EXPECT_FALSE(list.GetValueI(0, QT_INT, &v));
  float f = 0;
  EXPECT_TRUE(list.GetValueI(0, QT_FLOAT, &f));
  CqList none;
  none.Delete();
  EXPECT_FALSE(none.GetValueI(0, QT_INT, &v));
  EXPECT_EQ(none.GetItemI(0), 0u);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(CqVarTest, GetPtrOfAnEmptyBufferDoesNotAskTheHost) {
  CqBuffer buf;
  host.EnableCallLog(true);
  EXPECT_EQ(buf.GetPtr(), nullptr);
  for (const auto& c : host.CallLog()) EXPECT_NE(c.name, "buffer.GetPtr");
  ASSERT_TRUE(buf.InitByType(4, QB_RGBF));
  // Three 4-byte floats per item make 12 bytes.
  EXPECT_EQ(buf.ItemSize(), 12);
  EXPECT_NE(buf.GetPtr(), nullptr);
}

TEST_F(CqVarTest, TrimExtRefusesAResultThatIsNotAString) {
  QHANDLE i = host.CreateVar(QT_INT);
  host.EnableCallLog(true);
  EXPECT_FALSE(qfile_TrimExt(i, "lake.png"));
  EXPECT_EQ(Reports(), std::vector<std::string>{"qfile_TrimExt error:\r\n - invalid result type"});
  // The result variable is checked before the function is looked up, so a bad one costs no lookup.
  for (const auto& c : host.CallLog()) EXPECT_NE(c.name, "func.GetFunc");
  host.ClearMessages();
  EXPECT_FALSE(qfile_TrimExt(0, "lake.png"));
  EXPECT_EQ(Reports(), std::vector<std::string>{"qfile_TrimExt error:\r\n - invalid result handle"});
}

TEST_F(CqVarTest, TrimExtRunsTheHostFunctionAndLeavesNothingBehind) {
  QHANDLE out = host.CreateVar(QT_STRING);
  const size_t before = host.LiveVariables();
  ASSERT_TRUE(qfile_TrimExt(out, "maps.v2/lake.png"));
  // Only the last extension is cut; the dot in the folder name "maps.v2" stays.
  EXPECT_EQ(host.GetText(out), "maps.v2/lake");
  EXPECT_EQ(host.LiveVariables(), before);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(CqVarTest, TrimExtFailuresAreReportedStepByStep) {
  struct Case {
    const char* failing;
    const char* message;
  };
  // One fault for each step: look up the function, set its argument, run it, copy the result out.
  const Case cases[] = {
      {"func.GetFunc", "qfile_TrimExt error:\r\n - cannot get 'file.TrimExt' function handle"},
      {"str.SetText", "qfile_TrimExt error:\r\n - cannot set argument for 'file.TrimExt' function"},
      {"func.Execute", "qfile_TrimExt error:\r\n - call to function 'file.TrimExt' failed"},
      {"var.CopyValue", "qfile_TrimExt error:\r\n - cannot copy rval from 'file.TrimExt' function"},
  };
  QHANDLE out = host.CreateVar(QT_STRING);
  const size_t before = host.LiveVariables();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    host.ClearMessages();
    host.FailFunction(c.failing);
    EXPECT_FALSE(qfile_TrimExt(out, "a/b.png"));
    host.ClearFaults();
    ASSERT_FALSE(Reports().empty());
    // Only the last report is compared, because lower layers may report the same failure first.
    // The check above keeps back() off an empty list.
    EXPECT_EQ(Reports().back(), c.message);
    EXPECT_EQ(host.LiveVariables(), before);
  }
}

TEST_F(CqVarTest, FuncAttachGivesUpAHandleThatIsNoFunction) {
  QHANDLE notAFunction = host.CreateVar(QT_INT);
  const size_t before = host.LiveVariables();
  {
    CqFunc fn;
    // The handle is live but of the wrong type, so Attach returns false and keeps nothing.
    EXPECT_FALSE(fn.Attach(notAFunction));
    EXPECT_EQ(fn.GetHandle(), 0u);
    EXPECT_TRUE(Reports().empty());
  }
  // Given up by forgetting it: the variable is the caller's.
  EXPECT_TRUE(host.IsLive(notAFunction));
  EXPECT_EQ(host.LiveVariables(), before);
}

// A real function handle that fails a check is given up without asking the
// host to delete it: the function object is the host's, and a host that took
// the request would lose it. Nothing to report then.
TEST_F(CqVarTest, FuncAttachNeverDeletesTheHostsFunction) {
  const QHANDLE trimExt = qfunc_GetFunc("file.TrimExt");
  ASSERT_NE(trimExt, 0u);
  // Each name makes a different check inside Attach fail, although the function handle itself is
  // valid.
  for (const char* failing : {"var.IsType", "func.GetArgListPrototype"}) {
    SCOPED_TRACE(failing);
    host.ClearMessages();
    host.ClearCallLog();
    host.EnableCallLog(true);
    const size_t before = host.LiveVariables();
    {
      CqFunc fn;
      host.FailFunction(failing);
      EXPECT_FALSE(fn.GetFunc("file.TrimExt"));
      host.ClearFaults();
      EXPECT_EQ(fn.GetHandle(), 0u);
    }
    host.EnableCallLog(false);
    for (const auto& c : host.CallLog()) {
      if (c.name == "var.Delete") {
        // Deleting the wrapper's own variables is allowed; only a request naming the function's
        // handle is wrong. Arguments are logged as text, hence to_string.
        EXPECT_NE(c.args.at(0), std::to_string(trimExt));
      }
    }
    EXPECT_TRUE(host.IsLive(trimExt));
    EXPECT_EQ(host.ContractErrors(), std::vector<std::string>{});
    EXPECT_EQ(Reports(), std::vector<std::string>{});
    EXPECT_EQ(Logs(), std::vector<std::string>{});
    EXPECT_EQ(host.LiveVariables(), before);
  }
}

TEST_F(CqVarTest, FuncAttachReportsWhenTheOldReturnValueCannotBeDeleted) {
  CqFunc fn;
  ASSERT_TRUE(fn.GetFunc("file.TrimExt"));
  const size_t before = host.LiveVariables();
  host.FailFunction("var.Delete");
  // The second GetFunc has to replace the return value left by the first. Failing to delete it is
  // reported, but the call still succeeds.
  EXPECT_TRUE(fn.GetFunc("file.TrimExt"));
  host.ClearFaults();
  EXPECT_EQ(Reports().back(), "CqFunc::Attach error:\r\n - cannot delete rval_");
  // The undeleted value may stay alive in the host, so the count may rise but must not fall.
  EXPECT_GE(host.LiveVariables(), before);
}

TEST_F(CqVarTest, FunctionWrappersLeaveNothingBehind) {
  const size_t before = host.LiveVariables();
  {
    CqFunc fn;
    ASSERT_TRUE(fn.GetFunc("file.TrimExt"));
    // Attaching prepares a return value of the function's type and an argument list with its one
    // argument.
    EXPECT_EQ(host.TypeOf(fn.rval_.GetHandle()), QT_STRING);
    EXPECT_EQ(host.ListSize(fn.args_.GetHandle()), 1u);
  }
  {
    CqFunc fn;
    EXPECT_FALSE(fn.GetFunc("no.such.function"));
    // After a failed lookup there is no function to run, so Execute returns false.
    EXPECT_FALSE(fn.Execute());
  }
  EXPECT_EQ(host.LiveVariables(), before);
}

TEST_F(CqVarTest, FormatListAsksForTheBitmapFormatOfTheMapsKind) {
  QHANDLE map = NewMap(4, 4);
  host.EnableCallLog(true);
  const size_t before = host.LiveVariables();
  EXPECT_NE(qformat_GetFormatList2(map), 0u);
  EXPECT_EQ(host.LiveVariables(), before);
  // Without this flag the test would pass even if the format were never requested, since the
  // checks sit inside the loop.
  bool asked = false;
  for (const auto& c : host.CallLog()) {
    if (c.name == "format.GetFormatByExt") {
      asked = true;
      ASSERT_EQ(c.args.size(), 3u);
      EXPECT_EQ(c.args[1], "3");
      EXPECT_EQ(c.args[2], "bmp");
    }
  }
  EXPECT_TRUE(asked);
  host.FailFunction("var.Delete");
  qformat_GetFormatList2(map);
  host.ClearFaults();
  // The list call deletes a temporary variable on its way out, and a refused delete is reported.
  EXPECT_EQ(Reports().back(), "qformat_GetFormatList2 error:\r\n - call to qvar_Delete failed");
}

}  // namespace
