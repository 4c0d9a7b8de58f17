// The exports' description is complete for each export: the table that
// programs linking the module in look exports up in holds it, and every
// argument says what a caller hands over in it, which qorvane's help, its
// checks, the cross-check and the fuzzer all take from there.
#include <gtest/gtest.h>

#include <string>

#include "binding/export_table.h"
#include "plugin/export_args.h"

namespace {

using vantrel::ArgRole;

TEST(ExportDescription, EveryExportIsInTheTableAndEveryArgumentSaysWhatItTakes) {
  for (const vantrel::ExportDesc& e : vantrel::kExports) {
    SCOPED_TRACE(e.exportName);
    EXPECT_NE(qor::FindExport(e.exportName), nullptr);
    if (e.hostName == nullptr) continue;
    EXPECT_NE(e.summary, nullptr);
    EXPECT_NE(e.example, nullptr);
    EXPECT_TRUE((e.args != nullptr) != (e.settings != nullptr)) << "a prototype or a dialog, not both";
    for (int32_t i = 0; i < e.nArgs; ++i) {
      const vantrel::ArgDesc& a = e.args[i];
      SCOPED_TRACE(a.name);
      EXPECT_NE(a.missing, nullptr);
      EXPECT_NE(a.accepts, nullptr);
      if (a.typeID == QT_VARHANDLE) {
        EXPECT_TRUE(a.role == ArgRole::kIn || a.role == ArgRole::kOut || a.role == ArgRole::kOptional ||
                    a.role == ArgRole::kText);
      } else {
        EXPECT_TRUE(a.role == ArgRole::kUnused || (a.role == ArgRole::kValue && a.limit != vantrel::ArgLimit::kNone));
      }
    }
    for (int32_t i = 0; i < e.nSettings; ++i) {
      EXPECT_TRUE(vantrel::Within(e.settings[i], e.settings[i].initial)) << e.settings[i].name;
    }
  }
  EXPECT_EQ(qor::FindExport("qorNothing"), nullptr);
  EXPECT_EQ(qor::FindExport(nullptr), nullptr);
}

}  // namespace
