// The reference host's services around the variables: functions and the
// menu, progress windows, dialogs, messages, files, module loading, and the
// instruments that tests use (call log, faults, counts).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/instruments/instrumented_host.h"
#include "host/qhost.h"

namespace {

using qhost::Host;
using qhost::InstrumentedHost;

// Base fixture. googletest builds a new object for each test, so faults, logs, call counts and
// variables set up in one test never reach the next.
class HostServices : public ::testing::Test {
 protected:
  // Looks the name up again at each use and casts the address to F unchecked, so F must be the
  // signature the host registers under that name. EXPECT_NE only records a failure: a null result
  // is still returned to the caller.
  template <class F>
  F Fn(const char* name) {
    void* p = host.Lookup()(host.PluginID(), name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  QPLUGINID pid() { return host.PluginID(); }
  InstrumentedHost host;
};

// Builds the pointer type and the looked-up name from the same two words, so they cannot drift
// apart: HF(var, Create) becomes Fn<PFN_var_Create>("var.Create"). It needs Fn in scope, so it
// works only inside the fixtures; the free function below uses HostFn.
#define HF(g, op) Fn<PFN_##g##_##op>(#g "." #op)

// ---------------------------------------------------------------------------
// A registered function, reached through UseExports as a linked module's export.

InstrumentedHost* g_exportHost = nullptr;
// Reset by HostFunctions::SetUp, so a test can compare it with an absolute number.
int g_exportCalls = 0;
// The handles of the latest call. ExecuteCallsTheExport compares them with its own to prove that
// the host passes the caller's handles through and not copies.
QHANDLE g_exportRval = 0, g_exportArgs = 0;

template <class F>
F HostFn(const char* name) {
  return reinterpret_cast<F>(g_exportHost->Lookup()(g_exportHost->PluginID(), name));
}

// Doubles its integer argument into the return value; false for a negative one.
extern "C" QORBOOL QOR_CALL qorTestDouble(QHANDLE hRval, QHANDLE hArgs) {
  // Counted before any step that can fail, so the counter tells whether the export was reached at
  // all, even when it answers 0.
  ++g_exportCalls;
  g_exportRval = hRval;
  g_exportArgs = hArgs;
  const QPLUGINID pid = g_exportHost->PluginID();
  int32_t x = 0;
  // Item 0 is "x" in the prototype registered by SetUp; the second item, "Flags", is not read.
  const QHANDLE item = HostFn<PFN_list_GetItemI>("list.GetItemI")(pid, hArgs, 0);
  if (!HostFn<PFN_var_GetValueEx>("var.GetValueEx")(pid, item, QT_INT, &x)) return 0;
  const int32_t r = 2 * x;
  // The result is stored before the sign is judged. For x = -3 the return value holds -6 although
  // the function answers 0, which lets a test tell the two apart.
  if (!HostFn<PFN_var_SetValueEx>("var.SetValueEx")(pid, hRval, QT_INT, &r)) return 0;
  return x >= 0 ? 1 : 0;
}

// Registers two functions before each test: one whose export the lookup below supplies, and one
// whose export it does not.
class HostFunctions : public HostServices {
 protected:
  void SetUp() override {
    // Must be set before anything executes calc.Test.Double, since the export reaches the host
    // only through this pointer.
    g_exportHost = &host;
    g_exportCalls = 0;
    // Any other name yields null, which is what makes "qorNotExported" impossible to find later.
    host.UseExports([](const char* name) -> void* {
      return std::strcmp(name, "qorTestDouble") == 0 ? reinterpret_cast<void*>(&qorTestDouble) : nullptr;
    });
    // Registered as a module does: a prototype list, then emptied at once.
    const QHANDLE proto = host.CreateVar(QT_LIST);
    host.AddItem(proto, QT_INT, "x");
    host.AddItem(proto, QT_FLAGS, "Flags");
    HF(func, Load)(pid(), "calc.Test.Double", "qorTestDouble", QT_INT, proto);
    // Emptying the list right after Load means the prototype survives only if Load copied it.
    HF(list, DelAll)(pid(), proto);
    // Load does not need the export to exist: this registration is accepted, and the failure
    // appears only in Execute. The 0 in place of a list means no prototype, which is kept apart
    // from an empty one by hasPrototype.
    HF(func, Load)(pid(), "calc.Test.Missing", "qorNotExported", QT_BOOL, 0);
    host.DeleteVar(proto);
  }
  // The host is a member of the fixture and dies after TearDown, so the global must not keep its
  // address.
  void TearDown() override { g_exportHost = nullptr; }
};

TEST_F(HostFunctions, RegistrationsKeepACopyOfThePrototype) {
  const auto& regs = host.Registrations();
  // Only functions added through Load are listed. The host's own, such as file.TrimExt, can be
  // found by GetFunc but do not count here.
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].name, "calc.Test.Double");
  EXPECT_EQ(regs[0].exportName, "qorTestDouble");
  EXPECT_EQ(regs[0].returnType, QT_INT);
  EXPECT_TRUE(regs[0].hasPrototype);
  EXPECT_EQ(regs[0].prototype,
            (std::vector<std::pair<std::string, int32_t>>{{"x", QT_INT}, {"Flags", QT_FLAGS}}));
  EXPECT_FALSE(regs[1].hasPrototype);
  EXPECT_TRUE(regs[1].prototype.empty());
}

TEST_F(HostFunctions, GetFuncAndPrototypesDoNotChangeTheLiveCount) {
  // Taken after SetUp has deleted its prototype list, so every difference below comes from this
  // test.
  const size_t live = host.LiveVariables();
  const QHANDLE f = HF(func, GetFunc)(pid(), "calc.Test.Double");
  ASSERT_NE(f, 0u);
  // Asking again gives the same handle, so a caller may compare or keep it. Names are
  // case-sensitive, and a null name gives 0.
  EXPECT_EQ(HF(func, GetFunc)(pid(), "calc.Test.Double"), f);
  EXPECT_EQ(HF(func, GetFunc)(pid(), "calc.test.double"), 0u);
  EXPECT_EQ(HF(func, GetFunc)(pid(), nullptr), 0u);
  EXPECT_EQ(host.LiveVariables(), live);
  // The handle answers type queries like a variable's, yet it is not part of LiveVariables, as the
  // unchanged count above shows.
  EXPECT_TRUE(HF(var, IsType)(pid(), f, QT_FUNCTION));
  EXPECT_EQ(HF(func, GetReturnTypeID)(pid(), f), QT_INT);
  // The host's own: refused, and recorded as a breach of the contract.
  EXPECT_TRUE(host.ContractErrors().empty());
  EXPECT_FALSE(HF(var, Delete)(pid(), f));
  EXPECT_TRUE(host.IsLive(f));
  // Comparing the whole vector also proves that none of the other calls so far was recorded as a
  // breach.
  EXPECT_EQ(host.ContractErrors(),
            std::vector<std::string>{"\"var.Delete\" of the host's own function 'calc.Test.Double' (refused)"});
  host.ClearContractErrors();
  EXPECT_TRUE(host.ContractErrors().empty());

  // The prototype replaces whatever the list held.
  const QHANDLE list = host.CreateVar(QT_LIST);
  host.AddItem(list, QT_STRING, "stale");
  ASSERT_TRUE(HF(func, GetArgListPrototype)(pid(), f, list));
  ASSERT_EQ(host.ListSize(list), 2u);
  EXPECT_EQ(host.ItemName(host.ListItem(list, 0)), "x");
  EXPECT_EQ(host.TypeOf(host.ListItem(list, 0)), QT_INT);
  EXPECT_EQ(host.TypeOf(host.ListItem(list, 1)), QT_FLAGS);
  // The three are the list and its two new items. The "stale" item must be gone, and the function
  // handle adds nothing.
  EXPECT_EQ(host.LiveVariables(), live + 3);
  // Both handles are checked: a null list is refused, and so is a list passed where the function
  // belongs.
  EXPECT_FALSE(HF(func, GetArgListPrototype)(pid(), f, 0));
  EXPECT_FALSE(HF(func, GetArgListPrototype)(pid(), list, list));
}

TEST_F(HostFunctions, ExecuteCallsTheExportWithReturnValueAndArguments) {
  const QHANDLE f = HF(func, GetFunc)(pid(), "calc.Test.Double");
  // Builds a list from the registered prototype, so the items already have the right types and
  // order and only need values.
  const QHANDLE args = host.NewArgList("calc.Test.Double");
  ASSERT_NE(args, 0u);
  ASSERT_EQ(host.ListSize(args), 2u);
  host.SetInt(host.ListItem(args, 0), 21);

  // No return value given: one of the return type is made and handed back.
  QHANDLE rval = 0;
  ASSERT_TRUE(HF(func, Execute)(pid(), f, args, &rval));
  ASSERT_NE(rval, 0u);
  EXPECT_EQ(host.TypeOf(rval), QT_INT);
  // The variable handed back is the one the export wrote into, not a copy made afterwards.
  EXPECT_EQ(g_exportRval, rval);
  EXPECT_EQ(g_exportArgs, args);
  int32_t r = 0;
  EXPECT_TRUE(host.GetInt(rval, &r));
  EXPECT_EQ(r, 42);

  // The caller's return value is used as it is; the export's false is the answer.
  host.SetInt(host.ListItem(args, 0), -3);
  const QHANDLE mine = rval;
  // With x = -3 the export stores -6 and answers 0. Execute must pass on that false, keep the
  // caller's handle and leave the stored value readable.
  EXPECT_FALSE(host.Execute("calc.Test.Double", args, &rval));
  EXPECT_EQ(rval, mine);
  EXPECT_TRUE(host.GetInt(rval, &r));
  EXPECT_EQ(r, -6);
  EXPECT_EQ(g_exportCalls, 2);

  // A registration whose export cannot be found fails without leaving a variable.
  const size_t live = host.LiveVariables();
  QHANDLE none = 0;
  EXPECT_FALSE(host.Execute("calc.Test.Missing", args, &none));
  EXPECT_EQ(none, 0u);
  EXPECT_FALSE(host.Execute("calc.Test.Unknown", args, &none));
  // A null return pointer and a null function are refused before any export runs; g_exportCalls
  // staying at 2 confirms it.
  EXPECT_FALSE(HF(func, Execute)(pid(), f, args, nullptr));
  EXPECT_FALSE(HF(func, Execute)(pid(), 0, args, &none));
  EXPECT_EQ(host.LiveVariables(), live);
  EXPECT_EQ(g_exportCalls, 2);
}

TEST_F(HostServices, TrimExtRemovesTheExtensionOfTheLastNamePart) {
  const QHANDLE f = HF(func, GetFunc)(pid(), "file.TrimExt");
  ASSERT_NE(f, 0u);
  EXPECT_EQ(HF(func, GetReturnTypeID)(pid(), f), QT_STRING);
  const QHANDLE args = host.CreateVar(QT_LIST);
  // Filling an ordinary list from the prototype is the step-by-step counterpart of
  // host.NewArgList.
  ASSERT_TRUE(HF(func, GetArgListPrototype)(pid(), f, args));
  ASSERT_EQ(host.ListSize(args), 1u);
  const QHANDLE name = host.ListItem(args, 0);
  ASSERT_EQ(host.TypeOf(name), QT_STRING);
  const QHANDLE rval = host.CreateVar(QT_STRING);

  // Only the last dot of the last path part counts, and not when it begins that part. So
  // "a/b.tar.gz" loses just ".gz", the dot in "maps.v2/lake" belongs to a folder, ".profile" stays
  // whole, and "dir/.lake.png" becomes "dir/.lake".
  const std::pair<const char*, const char*> cases[] = {
      {"dir/lake.png", "dir/lake"},     {"lake.png", "lake"},          {"maps.v2/lake", "maps.v2/lake"},
      {"a/b.tar.gz", "a/b.tar"},        {".profile", ".profile"},      {"dir/.profile", "dir/.profile"},
      {"dir/.lake.png", "dir/.lake"},   {"C:\\img\\lake.BMP", "C:\\img\\lake"}, {"noext", "noext"},
      {"trailing.", "trailing"},        {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(HF(str, SetText)(pid(), name, c.first));
    // Execute takes the handle by address and may replace it, so a copy is passed. The copy being
    // unchanged afterwards shows that the given variable was reused.
    QHANDLE r = rval;
    ASSERT_TRUE(HF(func, Execute)(pid(), f, args, &r));
    EXPECT_EQ(r, rval);
    EXPECT_EQ(host.GetText(rval), c.second);
  }
  // A return value of another type, or arguments that are not a string, are refused.
  QHANDLE wrong = host.CreateVar(QT_INT);
  EXPECT_FALSE(HF(func, Execute)(pid(), f, args, &wrong));
  // Removes the only argument. The live count is taken after this, so it checks just the refused
  // call: no return value may be created and left over.
  host.DeleteVar(name);
  const size_t live = host.LiveVariables();
  QHANDLE r = 0;
  EXPECT_FALSE(HF(func, Execute)(pid(), f, args, &r));
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(host.LiveVariables(), live);
}

TEST_F(HostServices, MenuInsertItemRecordsTheRequest) {
  const QHANDLE f = HF(func, GetFunc)(pid(), "menu.InsertItem");
  ASSERT_NE(f, 0u);
  EXPECT_EQ(HF(func, GetReturnTypeID)(pid(), f), QT_INT);
  const QHANDLE args = host.CreateVar(QT_LIST);
  ASSERT_TRUE(HF(func, GetArgListPrototype)(pid(), f, args));
  // The order is the contract with callers, who fill the items by position: command, text, first
  // flags, plugin, second flags.
  const std::vector<int32_t> types = {QT_STRING, QT_STRING, QT_FLAGS, QT_PLUGINID, QT_FLAGS};
  ASSERT_EQ(host.ListSize(args), types.size());
  for (size_t k = 0; k < types.size(); ++k) EXPECT_EQ(host.TypeOf(host.ListItem(args, k)), types[k]) << k;

  host.SetText(host.ListItem(args, 0), "UI.Vantrel.ClusterImage_UI");
  host.SetText(host.ListItem(args, 1), "Cluster image");
  host.SetFlags(host.ListItem(args, 2), 3);
  const QPLUGINID me = pid();
  // The value is passed by address, so it needs a named variable; the result of pid() has no
  // address to give.
  ASSERT_TRUE(HF(var, SetValueEx)(pid(), host.ListItem(args, 3), QT_PLUGINID, &me));
  // The same arguments twice: the host does not merge equal requests but appends each, and returns
  // its position, first 0 and then 1.
  for (int k = 0; k < 2; ++k) {
    QHANDLE rval = 0;
    ASSERT_TRUE(HF(func, Execute)(pid(), f, args, &rval));
    // Starts at a value no position can have, so an unwritten result cannot pass for index 0.
    int32_t index = -1;
    EXPECT_TRUE(host.GetInt(rval, &index));
    EXPECT_EQ(index, k);
  }
  ASSERT_EQ(host.MenuItems().size(), 2u);
  const qhost::MenuItem& item = host.MenuItems()[0];
  EXPECT_EQ(item.command, "UI.Vantrel.ClusterImage_UI");
  EXPECT_EQ(item.text, "Cluster image");
  EXPECT_EQ(item.flags1, 3u);
  EXPECT_EQ(item.plugin, me);
  // Item 4 was never set, so this also shows that a fresh flags argument reads as 0.
  EXPECT_EQ(item.flags2, 0u);
}

// ---------------------------------------------------------------------------
// Progress windows

class RecordingUi : public qhost::Ui {
 public:
  // The event is recorded before the decision, so a cancelled dialog shows up in events too. An
  // empty chosen acts as the user's cancel and leaves path untouched.
  bool ChooseFile(const std::string& caption, const std::string& filter, std::string* path) override {
    events.push_back("choose " + caption + " " + filter);
    if (chosen.empty()) return false;
    *path = chosen;
    return true;
  }
  // Changes the first item before answering, even when the answer is a cancel. The list must have
  // an item that accepts an integer.
  bool EditList(const std::string& caption, Host& host, QHANDLE list) override {
    events.push_back("list " + caption);
    host.SetInt(host.ListItem(list, 0), 99);
    return confirmList;
  }
  void ProgressShown(QHANDLE, const std::string& title) override { events.push_back("shown " + title); }
  void ProgressTitle(QHANDLE, const std::string& title) override { events.push_back("title " + title); }
  // Returning false is the user's cancel. The default cancelAt of -1 never matches, because the
  // tests report from 0 upwards.
  bool ProgressUpdate(QHANDLE, int64_t done, int64_t total) override {
    events.push_back("update " + std::to_string(done) + "/" + std::to_string(total));
    return done != cancelAt;
  }
  void ProgressClosed(QHANDLE) override { events.push_back("closed"); }
  // The host asks for this to thin out reports: with 4, the reports 0 to 9 reach ProgressUpdate
  // only as 0, 4 and 8.
  int64_t ProgressStride() const override { return 4; }

  // One sequence for all callbacks, so a comparison checks their order as well as their content.
  std::vector<std::string> events;
  std::string chosen;
  bool confirmList = true;
  int64_t cancelAt = -1;
};

TEST_F(HostServices, ProgressIsShownOnTheFirstReportThenEveryStride) {
  RecordingUi ui;
  host.SetUi(&ui);
  const size_t live = host.LiveVariables();
  const QHANDLE box = HF(var, Create)(pid(), QT_PROGBOX);
  // Set before the window is shown, so it causes no event of its own and arrives as the title of
  // "shown". The later SetTitle does cause one.
  EXPECT_TRUE(HF(progbox, SetTitle)(pid(), box, "Clustering image"));
  EXPECT_TRUE(HF(progbox, ShowWnd)(pid(), box, 5));
  EXPECT_TRUE(HF(progbox, SetTitle)(pid(), box, "Clustering map (1/2)"));
  for (int64_t k = 0; k < 10; ++k) ASSERT_TRUE(HF(progbox, SetProgress)(pid(), box, k, 10));
  EXPECT_TRUE(HF(var, Delete)(pid(), box));
  // Ten reports give three updates; the last one, 9, is not a multiple of the stride and is not
  // passed on. Deleting the variable is what closes the window.
  EXPECT_EQ(ui.events, (std::vector<std::string>{"shown Clustering image", "title Clustering map (1/2)",
                                                 "update 0/10", "update 4/10", "update 8/10", "closed"}));
  EXPECT_EQ(host.LiveVariables(), live);
  // The handle is stale after the delete and is refused, just like the live variable of another
  // type below.
  EXPECT_FALSE(HF(progbox, SetProgress)(pid(), box, 0, 1));
  const QHANDLE notBox = host.CreateVar(QT_INT);
  EXPECT_FALSE(HF(progbox, SetProgress)(pid(), notBox, 0, 1));
  EXPECT_FALSE(HF(progbox, ShowWnd)(pid(), notBox, 5));
}

TEST_F(HostServices, ACancelHoldsForEveryLaterReportOfThatWindow) {
  RecordingUi ui;
  ui.cancelAt = 4;  // the second update the Ui sees
  host.SetUi(&ui);
  const QHANDLE box = host.CreateVar(QT_PROGBOX);
  const QHANDLE other = host.CreateVar(QT_PROGBOX);
  HF(progbox, ShowWnd)(pid(), box, 5);
  std::vector<bool> answers;
  for (int64_t k = 0; k < 7; ++k) answers.push_back(HF(progbox, SetProgress)(pid(), box, k, 7));
  // The Ui sees 0 and 4 and cancels at 4. Reports 5 and 6 fall between strides and never reach it,
  // so their false comes from the cancel the host remembers.
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, true, false, false, false}));
  EXPECT_TRUE(HF(progbox, SetProgress)(pid(), other, 0, 7));  // other windows go on

  // Without a Ui, CancelProgressAt stands in for the user.
  host.SetUi(nullptr);
  const QHANDLE third = host.CreateVar(QT_PROGBOX);
  // Counts reports from 1, not the progress value: the third report, k = 2, is the first refused.
  // The cancel then sticks to that window, and the other one still gets true.
  host.CancelProgressAt(3);
  answers.clear();
  for (int64_t k = 0; k < 5; ++k) answers.push_back(HF(progbox, SetProgress)(pid(), third, k, 5));
  EXPECT_EQ(answers, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_TRUE(HF(progbox, SetProgress)(pid(), other, 1, 7));
}

// ---------------------------------------------------------------------------
// Dialogs

TEST_F(HostServices, FileSelectorAsksTheUiAndWritesTheChoice) {
  const QHANDLE sel = HF(var, Create)(pid(), QT_FILESEL);
  const QHANDLE str = host.CreateVar(QT_STRING);
  ASSERT_TRUE(HF(filesel, InitFS)(pid(), sel, 1, 0, "All files (*.*)|*.*|", 0, 0));
  // Without a Ui nobody chooses: cancelled.
  EXPECT_FALSE(HF(var, EditUI)(pid(), sel, "Select image file", 0, 0));
  // With no choice made there is nothing to read, so the call fails and does not hand out an empty
  // path.
  EXPECT_FALSE(HF(filesel, GetCurSelA)(pid(), sel, str));

  RecordingUi ui;
  host.SetUi(&ui);
  // chosen is still empty, so this is a cancel by the Ui. It records an event nevertheless, which
  // is why two "choose" entries are expected below.
  EXPECT_FALSE(HF(var, EditUI)(pid(), sel, "Select image file", 0, 0));
  ui.chosen = "/data/lake.png";
  EXPECT_TRUE(HF(var, EditUI)(pid(), sel, "Select image file", 0, 0));
  EXPECT_TRUE(HF(filesel, GetCurSelA)(pid(), sel, str));
  EXPECT_EQ(host.GetText(str), "/data/lake.png");
  EXPECT_FALSE(HF(filesel, GetCurSelA)(pid(), sel, sel));  // a string variable receives it
  EXPECT_EQ(ui.events, (std::vector<std::string>{"choose Select image file All files (*.*)|*.*|",
                                                 "choose Select image file All files (*.*)|*.*|"}));
}

TEST_F(HostServices, ListEditingConfirmsWithoutAUiAndAsksTheUiOtherwise) {
  const QHANDLE list = host.CreateVar(QT_LIST);
  const QHANDLE item = host.AddItem(list, QT_INT, "nClustersMax");
  host.SetInt(item, 30);
  // Without a Ui a list is confirmed as it stands, while a file selector counts as cancelled: a
  // list already has usable values, a selector has no path.
  EXPECT_TRUE(HF(var, EditUI)(pid(), list, "Clustering settings", 0, 0));
  RecordingUi ui;
  host.SetUi(&ui);
  EXPECT_TRUE(HF(var, EditUI)(pid(), list, "Clustering settings", 0, 0));
  int32_t v = 0;
  host.GetInt(item, &v);
  // The Ui edits the caller's own items, so a handle obtained before the dialog sees the new
  // value.
  EXPECT_EQ(v, 99);
  ui.confirmList = false;
  EXPECT_FALSE(HF(var, EditUI)(pid(), list, "Clustering settings", 0, 0));
  EXPECT_FALSE(HF(var, EditUI)(pid(), 0, "Clustering settings", 0, 0));
}

// ---------------------------------------------------------------------------
// Messages

TEST_F(HostServices, ReportsAndLogLinesAreKeptAndPassedToTheSinks) {
  std::vector<std::string> sunkReports, sunkLogs;
  host.SetReportSink([&](const std::string& t) { sunkReports.push_back(t); });
  host.SetLogSink([&](const std::string& t) { sunkLogs.push_back(t); });
  HF(app, ReportError)(pid(), "Vantrel::FilterRGB error:\r\n - input is busy");
  HF(app, WriteToLog)(pid(), "Vantrel::FilterRGB - aborted following errors");
  // A null text is kept as an empty report and also reaches the sink; it is not dropped.
  HF(app, ReportError)(pid(), nullptr);
  const std::vector<std::string> reports = {"Vantrel::FilterRGB error:\r\n - input is busy", ""};
  EXPECT_EQ(host.Reports(), reports);
  EXPECT_EQ(sunkReports, reports);
  EXPECT_EQ(host.Logs(), std::vector<std::string>{"Vantrel::FilterRGB - aborted following errors"});
  EXPECT_EQ(sunkLogs, host.Logs());
  // Empties the host's own lists only; the sinks' vectors are separate.
  host.ClearMessages();
  EXPECT_TRUE(host.Reports().empty());
  EXPECT_TRUE(host.Logs().empty());
}

// ---------------------------------------------------------------------------
// Instruments

TEST_F(HostServices, CallLogRecordsArgumentsOnlyWhileEnabled) {
  const QHANDLE m = host.CreateVar(QT_MAP);
  HF(map, GetWidth)(pid(), m);
  EXPECT_TRUE(host.CallLog().empty());
  host.EnableCallLog(true);
  HF(map, Init)(pid(), m, 8, 4, QM_RGB, 1.5f, true);
  uint8_t px[3] = {};
  HF(map, GetPixel)(pid(), m, 2, 3, px);
  // Shift by 40 gives 1099511627776, which would be cut off if the log handled the argument as 32
  // bits. Handle 0 makes the call useless, but it is logged all the same.
  HF(progbox, SetProgress)(pid(), 0, int64_t(1) << 40, -1);
  HF(str, SetText)(pid(), 0, "text");
  // Switching off stops recording but keeps the entries; ClearCallLog is what removes them.
  host.EnableCallLog(false);
  HF(map, GetWidth)(pid(), m);
  const std::string h = std::to_string(m);
  const auto& log = host.CallLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].name, "map.Init");
  // The plugin ID, passed first to every call, is left out. Enumerations and booleans appear as
  // numbers, floats in short form.
  EXPECT_EQ(log[0].args, (std::vector<std::string>{h, "8", "4", "3", "1.5", "1"}));
  EXPECT_EQ(log[1].name, "map.GetPixel");
  // A buffer is logged as "ptr" because its address changes between runs, whereas a C string is
  // logged by its text, as in log[3].
  EXPECT_EQ(log[1].args, (std::vector<std::string>{h, "2", "3", "ptr"}));
  EXPECT_EQ(log[2].args, (std::vector<std::string>{"0", "1099511627776", "-1"}));
  EXPECT_EQ(log[3].args, (std::vector<std::string>{"0", "text"}));
  host.ClearCallLog();
  EXPECT_TRUE(host.CallLog().empty());
}

TEST_F(HostServices, FailFunctionFailsFromItsNthCallOn) {
  auto create = HF(var, Create);
  auto getType = HF(var, GetTypeID);
  // The pointer was fetched earlier, so the fault acts when the function is called and not when it
  // is looked up.
  host.FailFunction("var.Create", 3);
  std::vector<bool> made;
  for (int k = 0; k < 5; ++k) made.push_back(create(pid(), QT_INT) != 0);
  EXPECT_EQ(made, (std::vector<bool>{true, true, false, false, false}));
  const QHANDLE s = host.CreateVar(QT_STRING);  // the Host's own API is no host call
  EXPECT_EQ(getType(pid(), s), QT_STRING);

  // Each result type has its failure value.
  host.FailFunction("var.GetTypeID");
  host.FailFunction("str.GetText");
  host.FailFunction("map.GetHorizScale");
  host.FailFunction("list.DelAll");
  const QHANDLE m = host.CreateVar(QT_MAP);
  // The scale of 3 makes the failure value 0.0 distinguishable from a real answer, and shows after
  // ClearFaults that the map was not altered.
  host.InitMap(m, 2, 2, QM_RGB, 0, 3.0f);
  const QHANDLE list = host.CreateVar(QT_LIST);
  host.AddItem(list, QT_INT, "kept");
  EXPECT_EQ(getType(pid(), s), 0);
  EXPECT_EQ(HF(str, GetText)(pid(), s), nullptr);
  EXPECT_EQ(HF(map, GetHorizScale)(pid(), m), 0.0f);
  // Returns nothing, so its failure can be seen only by the item still being there.
  HF(list, DelAll)(pid(), list);
  EXPECT_EQ(host.ListSize(list), 1u);

  host.ClearFaults();
  EXPECT_NE(create(pid(), QT_INT), 0u);
  EXPECT_EQ(HF(map, GetHorizScale)(pid(), m), 3.0f);
  HF(list, DelAll)(pid(), list);
  EXPECT_EQ(host.ListSize(list), 0u);
}

TEST_F(HostServices, FailNthCallFailsExactlyThatCall) {
  auto getType = HF(var, GetTypeID);
  auto width = HF(map, GetWidth);
  const QHANDLE s = host.CreateVar(QT_STRING);
  const QHANDLE m = host.CreateVar(QT_MAP);
  host.InitMap(m, 5, 5, QM_RGB);
  // The count runs over all host functions together. The failing call is the third overall but
  // only the second to getType, and the same function works again afterwards.
  host.FailNthCall(3);
  EXPECT_EQ(getType(pid(), s), QT_STRING);
  EXPECT_EQ(width(pid(), m), 5);
  EXPECT_EQ(getType(pid(), s), 0);  // the third
  EXPECT_EQ(width(pid(), m), 5);
  EXPECT_EQ(getType(pid(), s), QT_STRING);
}

TEST_F(HostServices, InvalidatedTextsLastUntilTheCallAfterTheNext) {
  auto getText = HF(str, GetText);
  auto getType = HF(var, GetTypeID);
  const QHANDLE s = host.CreateVar(QT_STRING);
  ASSERT_TRUE(host.SetText(s, "dir/lake.png"));
  // Points into the string's own storage. It is compared again at the end, so the string must not
  // be changed in between.
  const char* plain = getText(pid(), s);
  host.InvalidateTexts(true);
  const char* copy = getText(pid(), s);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, plain);  // a copy of its own, not the string's storage
  EXPECT_STREQ(copy, "dir/lake.png");
  getType(pid(), s);  // the next call may still read it (it can be the text's argument)
  EXPECT_STREQ(copy, "dir/lake.png");
  getType(pid(), s);  // then it is overwritten (and freed one call later)
  // The overwrite spares the terminating zero, so the 12 characters of "dir/lake.png" can still be
  // measured and read. After one more host call the memory is gone and copy must not be touched.
  EXPECT_EQ(std::strlen(copy), 12u);
  EXPECT_EQ(std::string(copy), std::string(12, '\x7F'));
  // The string itself is untouched, and a fresh text reads it again.
  EXPECT_EQ(host.GetText(s), "dir/lake.png");
  EXPECT_STREQ(getText(pid(), s), "dir/lake.png");
  // No fault is armed by it, and a cleared fault leaves it on.
  EXPECT_EQ(getType(pid(), s), QT_STRING);
  host.ClearFaults();
  const char* again = getText(pid(), s);
  getType(pid(), s);
  getType(pid(), s);
  EXPECT_EQ(std::string(again), std::string(12, '\x7F'));
  // With the switch off, texts are again handed out directly from the string's storage.
  host.InvalidateTexts(false);
  EXPECT_EQ(getText(pid(), s), plain);
}

TEST_F(HostServices, RemovedNamesAreNotFoundAndCallsAreCounted) {
  host.RemoveName("map.GetMosaicTile");
  host.RemoveName("file.TrimExt");
  // Calls Lookup directly, because Fn would record a test failure for the null that is expected
  // here.
  EXPECT_EQ(host.Lookup()(pid(), "map.GetMosaicTile"), nullptr);
  // RemoveName covers script functions too; those disappear from GetFunc, and the others stay
  // available.
  EXPECT_EQ(HF(func, GetFunc)(pid(), "file.TrimExt"), 0u);
  EXPECT_NE(HF(func, GetFunc)(pid(), "menu.InsertItem"), 0u);
  host.ClearFaults();
  EXPECT_NE(host.Lookup()(pid(), "map.GetMosaicTile"), nullptr);
  EXPECT_NE(HF(func, GetFunc)(pid(), "file.TrimExt"), 0u);

  auto getType = HF(var, GetTypeID);
  host.ResetCallCount();
  host.CreateVar(QT_INT);
  EXPECT_EQ(host.CallCount(), 0u);
  // Calls on a null handle count as well, since the counter does not depend on success.
  for (int k = 0; k < 7; ++k) getType(pid(), 0);
  EXPECT_EQ(host.CallCount(), 7u);
  host.ResetCallCount();
  EXPECT_EQ(host.CallCount(), 0u);
}

TEST_F(HostServices, AFailedScriptFunctionReportsFalse) {
  const QHANDLE f = HF(func, GetFunc)(pid(), "file.TrimExt");
  const QHANDLE args = host.NewArgList("file.TrimExt");
  host.SetText(host.ListItem(args, 0), "a.png");
  // The same fault mechanism works for a function reached through Execute, counting its
  // executions: the first succeeds, the second answers false.
  host.FailFunction("file.TrimExt", 2);
  QHANDLE r = host.CreateVar(QT_STRING);
  EXPECT_TRUE(HF(func, Execute)(pid(), f, args, &r));
  EXPECT_FALSE(HF(func, Execute)(pid(), f, args, &r));
}

// ---------------------------------------------------------------------------
// Files

// A file name of this test program's own in the temporary folder.
std::string TempName(const std::string& name) {
  return "qhost_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" + name;
}
// The name is kept separate from the folder because a loaded map is named after the file alone,
// which SavedMapsLoadBack compares with TempName.
std::string TempPath(const std::string& name) { return ::testing::TempDir() + TempName(name); }

TEST_F(HostServices, FormatsArePersistentPerExtension) {
  auto byExt = HF(format, GetFormatByExt);
  const QHANDLE bmp = byExt(pid(), "map1", QM_RGB, "bmp");
  ASSERT_NE(bmp, 0u);
  // Neither the map name nor the case of the extension leads to a second handle.
  EXPECT_EQ(byExt(pid(), "map2", QM_RGB, "BMP"), bmp);
  EXPECT_EQ(byExt(pid(), "map1", QM_RGB, "xyz"), 0u);
  EXPECT_EQ(byExt(pid(), "map1", QM_RGB, ""), 0u);
  EXPECT_EQ(byExt(pid(), "map1", QM_RGB, nullptr), 0u);
  EXPECT_EQ(HF(var, GetTypeID)(pid(), bmp), 0);  // a format is no variable
  EXPECT_FALSE(HF(var, Delete)(pid(), bmp));
}

TEST_F(HostServices, SavedMapsLoadBackAsBlocksOrMosaics) {
  const QHANDLE m = host.CreateVar(QT_MAP);
  // Seven RGB pixels make 21 bytes per row, which a BMP file pads to 24. A reader or writer that
  // mishandles the padding would shift the later rows.
  host.InitMap(m, 7, 5, QM_RGB);
  std::vector<uint8_t> px(7 * 5 * 3);
  // Wraps at 256, for example k = 20 gives 260 and thus 4. As 13 is odd, all 105 bytes still
  // differ, so any swapped channel or shifted row is noticed.
  for (size_t k = 0; k < px.size(); ++k) px[k] = static_cast<uint8_t>(k * 13);
  host.WriteMap(m, px);
  const std::string path = TempPath("lake.bmp");
  const QHANDLE fmt = HF(format, GetFormatByExt)(pid(), "map1", QM_RGB, "bmp");
  ASSERT_TRUE(HF(map, SaveFile)(pid(), m, path.c_str(), fmt, 0, 1)) << host.LastFileError();
  // A null format is refused; the extension in the path does not replace it.
  EXPECT_FALSE(HF(map, SaveFile)(pid(), m, path.c_str(), 0, 0, 1));

  const QHANDLE back = host.CreateVar(QT_MAP);
  ASSERT_TRUE(HF(map, LoadFile)(pid(), back, path.c_str(), QM_RGB, 0, 0, 1)) << host.LastFileError();
  EXPECT_EQ(host.ReadMap(back), px);
  EXPECT_EQ(HF(map, GetAllocMode)(pid(), back), 1);
  const QHANDLE name = host.CreateVar(QT_STRING);
  HF(map, GetNameInProject)(pid(), back, name);
  EXPECT_EQ(host.GetText(name), TempName("lake"));  // the file's base name

  // Smaller than the 7 x 5 map, so the next load yields a mosaic: two tiles across, the second
  // only 3 pixels wide. ReadMap must still return the same plain pixel order.
  host.SetLoadTileSize(4);
  ASSERT_TRUE(HF(map, LoadFile)(pid(), back, path.c_str(), QM_RGB, 0, 0, 1));
  EXPECT_TRUE(HF(map, GetMosaicFlag)(pid(), back));
  EXPECT_EQ(HF(map, GetMosaicTilesX)(pid(), back), 2);
  EXPECT_EQ(host.ReadMap(back), px);
  std::remove(path.c_str());
}

TEST_F(HostServices, AFailedLoadLeavesTheMapAndKeepsTheReason) {
  const QHANDLE m = host.CreateVar(QT_MAP);
  host.InitMap(m, 3, 2, QM_RGB);
  const std::vector<uint8_t> before = host.ReadMap(m);
  const std::string path = TempPath("not_an_image.png");
  {
    // The inner scope closes the stream, so the text is on disk before the load reads it.
    std::ofstream f(path, std::ios::binary);
    f << "this is no image";
  }
  host.EnableCallLog(true);
  EXPECT_FALSE(HF(map, LoadFile)(pid(), m, path.c_str(), QM_RGB, 0, 0, 1));
  EXPECT_FALSE(host.LastFileError().empty());
  EXPECT_EQ(host.LastFileError().find('\n'), std::string::npos);
  // A failed load is not announced as a report; the reason is available only through
  // LastFileError, as a single line.
  EXPECT_TRUE(host.Reports().empty());
  EXPECT_EQ(HF(map, GetWidth)(pid(), m), 3);
  EXPECT_EQ(host.ReadMap(m), before);
  std::string error;
  EXPECT_FALSE(host.LoadImage(m, path + ".missing", 0, &error));
  EXPECT_NE(error.find(".missing"), std::string::npos) << error;
  std::remove(path.c_str());
}

// A file too large for the memory limit goes to the tile store, whichever
// reader takes it (a bitmap row by row; a PNG block by block through GDAL,
// or decoded whole without it): a store that cannot make its scratch file
// fails the load with the map's size and the store's reason.
TEST_F(HostServices, ALoadTheTileStoreCannotTakeNamesTheMapAndTheReason) {
#if defined(_WIN32)
  GTEST_SKIP() << "the scratch folder is Windows' own there, not $TMPDIR";
#else
  const QHANDLE m = host.CreateVar(QT_MAP);
  host.InitMap(m, 7, 5, QM_RGB);
  const std::string missing = TempPath("no_such_dir");
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv. From here on, old only tells
  // whether the variable existed.
  const std::string saved = old ? old : "";
  for (const char* ext : {"bmp", "png"}) {
    const std::string path = TempPath(std::string("big.") + ext);
    std::string error;
    ASSERT_TRUE(host.SaveImage(m, path, &error)) << error;
    // Comes after the ASSERT above, which would leave the test at once and skip the restoring
    // below. Up to that point only EXPECT checks are used.
    setenv("TMPDIR", missing.c_str(), 1);
    {
      // A host of its own keeps the small limit away from the fixture's host, which must still
      // save the next file. The scope ends it before TMPDIR is restored.
      Host small;
      small.SetMemoryLimit(16, 4);
      const QHANDLE back = small.CreateVar(QT_MAP);
      EXPECT_FALSE(small.LoadImage(back, path, 0, &error));
      // rfind with position 0 tests for a prefix; whatever follows the folder name is left open.
      EXPECT_EQ(error.rfind(path + ": cannot allocate a map of 7 x 5 pixels: cannot make a scratch file in " + missing,
                            0),
                0u)
          << ext << ": " << error;
      EXPECT_EQ(error, small.LastFileError());
    }
    // A variable that did not exist is removed again, since an empty TMPDIR is not the same as
    // none.
    if (old) {
      setenv("TMPDIR", saved.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::remove(path.c_str());
  }
#endif
}

TEST_F(HostServices, LoadModuleExplainsAFailure) {
  std::string error;
  EXPECT_FALSE(host.LoadModule("/nonexistent/libnothing.so", &error));
  EXPECT_FALSE(error.empty());
  // After a failed load there is no module to search, so the answer is null.
  EXPECT_EQ(host.Export("qorInitAPI"), nullptr);
  // Cleared so that the text found below can only come from BindModule.
  error.clear();
  EXPECT_FALSE(host.BindModule(&error));
  EXPECT_FALSE(error.empty());
}

// The built module, when the test runs beside it.
TEST_F(HostServices, BindsTheBuiltModule) {
  // Names the folder that holds the module; without it the current directory is used.
  const char* dir = std::getenv("VANTREL_BUILD_DIR");
#ifdef _WIN32
  const std::string path = std::string(dir ? dir : ".") + "/vantrel.dll";
#else
  const std::string path = std::string(dir ? dir : ".") + "/libvantrel.so";
#endif
  // Built before this program: missing is a fault.
  ASSERT_TRUE(std::ifstream(path).good()) << "no module at " << path;
  std::string error;
  ASSERT_TRUE(host.LoadModule(path, &error)) << error;
  ASSERT_TRUE(host.BindModule(&error)) << error;
  // Must follow the module: adding or removing a registered function or menu item there changes
  // these numbers.
  EXPECT_EQ(host.Registrations().size(), 8u);
  ASSERT_EQ(host.MenuItems().size(), 1u);
  EXPECT_EQ(host.MenuItems()[0].text, "Cluster image");
  EXPECT_EQ(host.MenuItems()[0].plugin, pid());
}

}  // namespace
