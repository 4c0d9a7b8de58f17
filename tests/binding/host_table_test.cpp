// Binding the module to a host: the lookup, the error report and the log.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "binding/exports.h"
#include "binding/flat_wrappers.h"
#include "binding/host_table.h"
#include "host/qhost.h"
#include "platform/message_box.h"
#include "tests/support/fixture.h"

namespace {

using vtest::MessageBoxes;

// A lookup that records every name asked for and forwards to the host.
std::vector<std::string> g_asked;
// The lookup has no parameter for user data, so the real lookup and the recorded names live in
// globals. SetUp must fill this one before RecordingLookup runs, as it is called without a null
// check.
QorLookupFn g_forward = nullptr;
void* QOR_CALL RecordingLookup(QPLUGINID id, const char* name) {
  // Recorded before forwarding, so a name the host lacks is still listed.
  g_asked.push_back(name);
  return g_forward(id, name);
}

void CaptureBox(const char* caption, const char* text) {
  // Joining both parts lets one string comparison check caption and text, as in "Qorvane
  // error|later".
  MessageBoxes().push_back(std::string(caption) + "|" + text);
}

class BindingTest : public ::testing::Test {
 protected:
  // The globals outlive each test, so they are reset here. The module itself is left unbound: a
  // test calls qorInitAPI when it needs a binding.
  void SetUp() override {
    MessageBoxes().clear();
    vantrel::SetMessageBoxSink(&CaptureBox);
    g_asked.clear();
    g_forward = host.Lookup();
  }
  // Runs while the host member still exists, so the module is unbound before its host is
  // destroyed. It also follows tests that never bound or have already unloaded, so qorUnloadAPI is
  // called in those states too.
  void TearDown() override {
    qorUnloadAPI();
    vantrel::SetMessageBoxSink(nullptr);
  }
  // Built anew for each test, so a name removed in one test is present again in the next.
  qhost::InstrumentedHost host;
};

// The text does not include the missing name, so two missing functions give two identical reports.
const char* const kNotFound = "qorGetFuncHandle error - Function not found";

TEST_F(BindingTest, VersionIsAnsweredBeforeBinding) { EXPECT_STREQ(qorGetApiVersion(), "13.3.0"); }

TEST_F(BindingTest, InitLooksUpEveryNameInTableOrderAndReportsNothing) {
  EXPECT_EQ(qorInitAPI(&RecordingLookup, host.PluginID()), 1);
  // Fatal on a mismatch, because the lines below index into the list.
  ASSERT_EQ(g_asked.size(), 145u);
  // The loop further down compares against the module's own name table, which would still agree
  // after a reordering. These literal names pin the positions themselves.
  EXPECT_EQ(g_asked.front(), "app.ReportError");
  EXPECT_EQ(g_asked[1], "app.WriteToLog");
  EXPECT_EQ(g_asked[2], "var.CreateShared");
  EXPECT_EQ(g_asked[35], "map.Init");
  EXPECT_EQ(g_asked[85], "tile.GetMinMaxAlt");
  EXPECT_EQ(g_asked.back(), "script.Execute");
  for (int i = 0; i < QF_COUNT; ++i) EXPECT_EQ(g_asked[i], kQorFnNames[i]);
  EXPECT_TRUE(host.Reports().empty());
  EXPECT_TRUE(MessageBoxes().empty());
}

TEST_F(BindingTest, EachMissingNameIsReportedOnceThroughTheHost) {
  host.RemoveName("map.GetPixel");
  host.RemoveName("combosel.GetFlags");
  // Missing functions do not fail the binding: it still returns 1, leaving null in their entries
  // and filling the others.
  EXPECT_EQ(qorInitAPI(host.Lookup(), host.PluginID()), 1);
  EXPECT_EQ(host.Reports(), (std::vector<std::string>{kNotFound, kNotFound}));
  EXPECT_TRUE(MessageBoxes().empty());
  EXPECT_EQ(qor::g_hostFn[QF_map_GetPixel], nullptr);
  EXPECT_NE(qor::g_hostFn[QF_map_SetPixel], nullptr);
}

TEST_F(BindingTest, WithoutReportErrorEveryReportIsAMessageBox) {
  host.RemoveName("app.ReportError");
  EXPECT_EQ(qorInitAPI(host.Lookup(), host.PluginID()), 1);
  // The one report is about app.ReportError itself. With no host function to carry it, it falls
  // back to a message box.
  EXPECT_EQ(MessageBoxes(), std::vector<std::string>{std::string("Qorvane error|") + kNotFound});
  qorReportError("later");
  EXPECT_EQ(MessageBoxes().back(), "Qorvane error|later");
  EXPECT_TRUE(host.Reports().empty());
}

TEST_F(BindingTest, NullArgumentsAreRefusedWithAMessageBoxAndNothingStored) {
  // With both arguments null only the callback is reported, so it is checked before the ID.
  EXPECT_EQ(qorInitAPI(nullptr, nullptr), 0);
  EXPECT_EQ(MessageBoxes(), std::vector<std::string>{"Qorvane initialisation|Invalid callback handle"});
  MessageBoxes().clear();
  EXPECT_EQ(qorInitAPI(host.Lookup(), nullptr), 0);
  EXPECT_EQ(MessageBoxes(), std::vector<std::string>{"Qorvane initialisation|Invalid ID handle"});
  // The second call passed a valid lookup, yet it was not kept: nothing is stored until both
  // arguments are accepted.
  EXPECT_EQ(qor::g_lookup, nullptr);
  EXPECT_EQ(qor::g_pluginID, nullptr);
}

TEST_F(BindingTest, LookupWithoutCallbackIsReported) {
  EXPECT_EQ(qor::qorGetFuncHandle("map.GetPixel"), nullptr);
  EXPECT_EQ(MessageBoxes(), std::vector<std::string>{"Qorvane error|qorGetFuncHandle error - API not initialised"});
}

TEST_F(BindingTest, AfterUnloadEveryWrapperFailsThroughTheMessageBox) {
  ASSERT_EQ(qorInitAPI(host.Lookup(), host.PluginID()), 1);
  const size_t before = host.LiveVariables();
  EXPECT_EQ(qorUnloadAPI(), 0);
  // Each return type has its own failure value: handle 0, 0.0f or a null pointer.
  EXPECT_EQ(qvar_Create(QT_STRING), 0u);
  EXPECT_EQ(qmap_GetHorizScale(1), 0.0f);
  EXPECT_EQ(qstr_GetText(1), nullptr);
  EXPECT_EQ(MessageBoxes(), (std::vector<std::string>{"Qorvane error|qvar_Create error - function not found",
                                                      "Qorvane error|qmap_GetHorizScale error - function not found",
                                                      "Qorvane error|qstr_GetText error - function not found"}));
  EXPECT_EQ(host.LiveVariables(), before);  // nothing was created
}

TEST_F(BindingTest, ASecondInitOverwritesEveryEntry) {
  ASSERT_EQ(qorInitAPI(host.Lookup(), host.PluginID()), 1);
  // The first binding filled this entry, so the second must write null over it rather than skip a
  // failed lookup.
  host.RemoveName("var.Create");
  ASSERT_EQ(qorInitAPI(host.Lookup(), host.PluginID()), 1);
  EXPECT_EQ(qor::g_hostFn[QF_var_Create], nullptr);
}

TEST_F(BindingTest, WithoutWriteToLogEachLineBecomesOneReport) {
  host.RemoveName("app.WriteToLog");
  ASSERT_EQ(qorInitAPI(host.Lookup(), host.PluginID()), 1);
  // Drops the report that binding made for the missing app.WriteToLog, leaving just those of the
  // two calls below.
  host.ClearMessages();
  qorWriteToLog("one");
  qorWriteToLog("two");
  EXPECT_EQ(host.Reports(), (std::vector<std::string>{"qorWriteToLog error - function not found",
                                                      "qorWriteToLog error - function not found"}));
  EXPECT_TRUE(host.Logs().empty());
}

// A flat wrapper whose host function is missing reports its own flat name,
// which is not always the host function's operation name.
struct MissingCase {
  const char* hostName;
  const char* message;
  std::function<bool()> callFails;  // true when the wrapper returned its failure value
};

TEST_F(BindingTest, MissingFunctionsAreReportedByTheFlatName) {
  // The void wrappers have no result to check, so their lambdas return true and the report alone
  // decides.
  const std::vector<MissingCase> cases = {
      {"map.GetMosaicTileSize", "qmap_GetTileSize error - function not found", [] { return qmap_GetTileSize(1) == 0; }},
      {"filesel.InitFS", "qfilesel_Init error - function not found", [] { return !qfilesel_Init(1); }},
      {"filesel.GetCurSelA", "qfilesel_GetPathA error - function not found", [] { return !qfilesel_GetPathA(1, 2); }},
      {"tile.SetLock", "qmap_tile_SetLock error - function not found", [] { return !qmap_tile_SetLock(1, true); }},
      {"tile.GetDataPtr", "qmap_tile_GetDataPtr error - function not found",
       [] { return qmap_tile_GetDataPtr(1) == nullptr; }},
      {"var.Delete", "qvar_Delete error - function not found", [] { return !qvar_Delete(1); }},
      {"buffer.GetPtr", "qbuffer_GetPtr error - function not found", [] { return qbuffer_GetPtr(1) == nullptr; }},
      {"progbox.SetProgress", "qprogbox_SetProgress error - function not found",
       [] { return !qprogbox_SetProgress(1, 0, 1); }},
      {"list.DelAll", "qlist_DelAll error - function not found", [] { qlist_DelAll(1); return true; }},
      {"map.GetNameInProject", "qmap_GetNameInProject error - function not found",
       [] { qmap_GetNameInProject(1, 2); return true; }},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.hostName);
    // A new host per case keeps exactly one name missing at a time.
    qhost::InstrumentedHost h;
    h.RemoveName(c.hostName);
    ASSERT_EQ(qorInitAPI(h.Lookup(), h.PluginID()), 1);
    h.ClearMessages();
    EXPECT_TRUE(c.callFails());
    EXPECT_EQ(h.Reports(), std::vector<std::string>{c.message});
    // Unbinds before h goes out of scope, so the module is not left bound to a destroyed host.
    qorUnloadAPI();
  }
}

TEST_F(BindingTest, FlatWrappersPassTheFixedArguments) {
  ASSERT_EQ(qorInitAPI(host.Lookup(), host.PluginID()), 1);
  QHANDLE box = qvar_Create(QT_PROGBOX);
  QHANDLE sel = qvar_Create(QT_FILESEL);
  QHANDLE map = qvar_Create(QT_MAP);
  // Switched on after the variables are created, so that the log holds the five wrapper calls
  // alone.
  host.EnableCallLog(true);
  qprogbox_ShowWnd(box);
  qfilesel_Init(sel);
  qmap_SetFlag(map, 5);
  qmap_LoadFile(map, "nowhere.png");
  qvar_EditUI(box, "Caption");
  const auto& log = host.CallLog();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].name, "progbox.ShowWnd");
  EXPECT_EQ(log[0].args, (std::vector<std::string>{std::to_string(box), "5"}));
  EXPECT_EQ(log[1].name, "filesel.InitFS");
  // The caller gave just the handle; the wrapper supplied the other five arguments.
  EXPECT_EQ(log[1].args, (std::vector<std::string>{std::to_string(sel), "1", "0", "All files (*.*)|*.*|", "0", "0"}));
  // Here 5 is the caller's flag and the final 1 is added by the wrapper.
  EXPECT_EQ(log[2].args, (std::vector<std::string>{std::to_string(map), "5", "1"}));
  // The wrapper's result is ignored, since what matters is the arguments that reached the host.
  EXPECT_EQ(log[3].args, (std::vector<std::string>{std::to_string(map), "nowhere.png", "3", "0", "0", "1"}));
  EXPECT_EQ(log[4].args, (std::vector<std::string>{std::to_string(box), "Caption", "0", "0"}));
}

}  // namespace
