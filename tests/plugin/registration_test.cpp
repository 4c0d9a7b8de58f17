// Registration of the module's functions and menu command, and the
// application object.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/app.h"
#include "tests/support/fixture.h"

namespace {

using Proto = std::vector<std::pair<std::string, int32_t>>;

// One expected registration. The prototype lists argument names and type numbers in the order the
// module must add them, since it is compared as a sequence.
struct Expected {
  const char* name;
  const char* exportName;
  int32_t returnType;
  Proto prototype;
};

// The rows stand in the order of registration, and the tests match row i with the i-th
// "func.Load". The menu command comes last and has an empty prototype; a new export needs a row at
// its place and new counts in the tests.
const std::vector<Expected>& ExpectedRegistrations() {
  static const std::vector<Expected> kTable = {
      {"calc.Vantrel.KmeansRGB",
       "qorKmeansRGB",
       3,
       {{"hMap", 25}, {"hMask", 25}, {"nClusters", 7}, {"nIterations", 7}, {"hCentroids", 25}, {"Flags", 106},
        {"hOptions", 25}}},
      {"calc.Vantrel.IntegrateCentroidsRGB",
       "qorIntegrateCentroidsRGB",
       3,
       {{"hImage", 25}, {"hMask", 25}, {"hOutputImage", 25}, {"hCentroidBuf", 25}, {"hCentroidCntBuf", 25},
        {"nCentroids", 7}, {"Flags", 106}}},
      {"calc.RGB.SmoothEx",
       "qorSmoothRGB",
       3,
       {{"hInputMapRGB", 25}, {"hOutputMapRGB", 25}, {"FilterMode", 7}, {"SizeParam", 9}, {"Flags", 106}}},
      {"calc.RGB.SmoothRadial",
       "qorSmoothRadialRGB",
       3,
       {{"hInputMapRGB", 25}, {"hOutputMapRGB", 25}, {"Radius", 9}, {"Flags", 106}}},
      {"calc.RGB.SmoothConical",
       "qorSmoothConicalRGB",
       3,
       {{"hInputMapRGB", 25}, {"hOutputMapRGB", 25}, {"HalfWidthAtHalfMax", 9}, {"Flags", 106}}},
      {"calc.RGB.SmoothGaussian",
       "qorSmoothGaussianRGB",
       3,
       {{"hInputMapRGB", 25}, {"hOutputMapRGB", 25}, {"HalfWidthAtHalfMax", 9}, {"Flags", 106}}},
      {"calc.RGB.ConvertToHSI", "qorRGB2HSI", 3, {{"hInputMapRGB", 25}, {"hOutputMapHSI", 25}, {"Flags", 106}}},
      {"UI.Vantrel.ClusterImage_UI", "qorClusterUI", 1, {}},
  };
  return kTable;
}

class Registration : public vtest::HostTest {
 protected:
  // Returns copies in call order. The host's call log must be switched on before the calls of
  // interest, or the result is empty.
  std::vector<qhost::HostCall> CallsNamed(const std::string& name) const {
    std::vector<qhost::HostCall> out;
    for (const qhost::HostCall& c : host.CallLog()) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
};

TEST_F(Registration, RegistersEightFunctionsInOrderWithTheirPrototypes) {
  host.EnableCallLog(true);
  EXPECT_EQ(qorInitPlugin(), 1);

  const auto& table = ExpectedRegistrations();
  const auto loads = CallsNamed("func.Load");
  // Asserted, because i also indexes the expected table, which has eight rows.
  ASSERT_EQ(loads.size(), 8u);
  for (size_t i = 0; i < loads.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    ASSERT_EQ(loads[i].args.size(), 4u);
    EXPECT_EQ(loads[i].args[0], table[i].name);
    EXPECT_EQ(loads[i].args[1], table[i].exportName);
    // The log keeps arguments as text, so the number is converted before the comparison.
    EXPECT_EQ(loads[i].args[2], std::to_string(table[i].returnType));
  }
  EXPECT_EQ(loads[7].args[3], "0");  // the command has no prototype at all

  // The prototypes the host copied at each load: the list was emptied before
  // every registration, so none carries the items of the one before.
  const auto& regs = host.Registrations();
  ASSERT_EQ(regs.size(), 8u);
  for (size_t i = 0; i < regs.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(regs[i].name, table[i].name);
    EXPECT_EQ(regs[i].exportName, table[i].exportName);
    EXPECT_EQ(regs[i].returnType, table[i].returnType);
    // Rows 0 to 6 are the calc functions with a prototype; row 7 is the command.
    EXPECT_EQ(regs[i].hasPrototype, i < 7);
    EXPECT_EQ(regs[i].prototype, table[i].prototype);
  }
  // One emptying for each of the seven calc functions; the command, which passes no list, needs
  // none.
  EXPECT_EQ(CallsNamed("list.DelAll").size(), 7u);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(Registration, AsksForTheMenuCommandWithItsFiveItems) {
  EXPECT_EQ(qorInitPlugin(), 1);
  ASSERT_EQ(host.MenuItems().size(), 1u);
  const qhost::MenuItem& m = host.MenuItems()[0];
  EXPECT_EQ(m.command, "UI.Vantrel.ClusterImage_UI");
  EXPECT_EQ(m.text, "Cluster image");
  EXPECT_EQ(m.flags1, 0u);
  EXPECT_EQ(m.plugin, host.PluginID());
  EXPECT_EQ(m.flags2, 0u);
}

TEST_F(Registration, LeavesNoVariableBehind) {
  // A second start-up finds every function registered already, so the host
  // makes nothing new for it: whatever is left over was the module's.
  ASSERT_EQ(qorInitPlugin(), 1);
  const size_t live = host.LiveVariables();
  ASSERT_EQ(qorInitPlugin(), 1);
  EXPECT_EQ(host.LiveVariables(), live);
}

TEST_F(Registration, WithoutAPrototypeListTheCalcFunctionsHaveNone) {
  host.EnableCallLog(true);
  // This counts host calls of any name, so it is set directly before qorInitPlugin. The log check
  // below confirms that the call hit was the creation of the list.
  host.FailNthCall(1);  // the first host call: "var.Create" of the prototype list
  EXPECT_EQ(qorInitPlugin(), 1);
  ASSERT_FALSE(host.CallLog().empty());
  EXPECT_EQ(host.CallLog()[0].name, "var.Create");
  EXPECT_EQ(host.CallLog()[0].args, std::vector<std::string>{"31"});

  const auto loads = CallsNamed("func.Load");
  ASSERT_EQ(loads.size(), 8u);
  // All eight are still registered, each with 0 in place of the list.
  for (const auto& c : loads) EXPECT_EQ(c.args[3], "0") << c.args[0];
  for (const auto& r : host.Registrations()) EXPECT_FALSE(r.hasPrototype) << r.name;
  // With no list to fill, the module must not try to empty it or add items.
  EXPECT_TRUE(CallsNamed("list.DelAll").empty());
  EXPECT_TRUE(CallsNamed("list.CreateItem").empty());
  // The menu request does not depend on the list.
  EXPECT_EQ(host.MenuItems().size(), 1u);
}

TEST_F(Registration, AFailingMenuRequestLeavesTheRegistrations) {
  struct Case {
    const char* failing;
    uint64_t nth;
    size_t menuItems;
  };
  // Each row fails the nth call of one host function during start-up. menuItems is 0 where the
  // failure prevents the insertion and 1 where it comes after it.
  const Case cases[] = {
      {"func.GetFunc", 1, 0},   {"str.SetText", 1, 0},  {"str.SetText", 2, 0},   {"var.SetValueEx", 1, 0},
      {"var.SetValueEx", 3, 0}, {"func.Execute", 1, 0}, {"menu.InsertItem", 1, 0},
      {"var.GetValueEx", 1, 1},  // the item is in; only the answer is lost
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " #" + std::to_string(c.nth));
    // A new host for each case, so registrations and menu items of an earlier case can't be
    // counted.
    qhost::InstrumentedHost h;
    h.UseExports(&vtest::StaticExport);
    ASSERT_TRUE(qorInitAPI(h.Lookup(), h.PluginID()));
    // Set after qorInitAPI, so the count covers only the calls made from here on.
    h.FailFunction(c.failing, c.nth);
    // Start-up still reports success and, as checked below, stays silent about the lost menu item.
    EXPECT_EQ(qorInitPlugin(), 1);
    EXPECT_EQ(h.Registrations().size(), 8u);
    EXPECT_EQ(h.MenuItems().size(), c.menuItems);
    EXPECT_TRUE(h.Reports().empty());
    // The module is bound to h, which is destroyed at the end of this pass, so it is unbound
    // first.
    qorUnloadAPI();
  }
}

TEST_F(Registration, MissingHostFunctionsAreReportedAndTheRestGoesOn) {
  host.RemoveName("func.Load");
  // Binding again makes the module look the functions up without the removed name. Messages from
  // that step are cleared so that only start-up's own are compared.
  ASSERT_TRUE(qorInitAPI(host.Lookup(), host.PluginID()));
  host.ClearMessages();
  EXPECT_EQ(qorInitPlugin(), 1);
  // One report for each of the eight attempts: the first failure doesn't stop the rest, and the
  // menu request still goes through.
  EXPECT_EQ(Reports(), std::vector<std::string>(8, "qfunc_Load error - function not found"));
  EXPECT_TRUE(host.Registrations().empty());
  EXPECT_EQ(host.MenuItems().size(), 1u);
}

// A plain TEST without the fixture, because these checks need no host.
TEST(ApplicationObject, ExistsFromLoadAndHasStarted) {
  EXPECT_EQ(AfxGetApp(), &theApp);
  EXPECT_EQ(theApp.pszAppName_, nullptr);
  EXPECT_TRUE(VantrelAppStarted());
  EXPECT_TRUE(theApp.InitInstance());
}

}  // namespace
