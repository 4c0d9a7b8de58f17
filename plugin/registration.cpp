// qorInitPlugin: tells the host which functions the module adds to its
// namespace, with their argument prototypes, and asks for the menu command.
#include <cstdint>

#include "binding/cq_var.h"
#include "binding/exports.h"
#include "binding/host_table.h"
#include "plugin/export_args.h"

namespace {

// Asks the host's "menu.InsertItem" for the menu item of a command; the
// host's answer, or -1 when any step fails.
int32_t RequestMenuItem(const char* command, const char* menuText) {
  CqFunc fn;
  if (!fn.GetFunc("menu.InsertItem")) return -1;
  if (!qstr_SetText(fn.args_.GetItemI(0), command)) return -1;
  if (!qstr_SetText(fn.args_.GetItemI(1), menuText)) return -1;
  const uint32_t noFlags = 0;
  const QPLUGINID plugin = qor::PluginID();
  if (!fn.args_.SetValueI(2, QT_FLAGS, &noFlags)) return -1;
  if (!fn.args_.SetValueI(3, QT_PLUGINID, &plugin)) return -1;
  if (!fn.args_.SetValueI(4, QT_FLAGS, &noFlags)) return -1;
  if (!fn.Execute()) return -1;
  int32_t result = -1;
  if (!fn.rval_.GetValueEx(&result)) return -1;
  return result;
}

}  // namespace

QORBOOL QOR_CALL qorInitPlugin(void) {
  try {
    // One prototype list for all registrations: the host copies it during
    // "func.Load", so it is emptied and refilled for the next one. A function
    // without one (the interactive command) is registered with a null handle.
    CqList proto;
    for (const vantrel::ExportDesc& f : vantrel::kExports) {
      if (f.hostName == nullptr) continue;
      if (f.args != nullptr && proto.GetHandle() != 0) {
        qlist_DelAll(proto.GetHandle());
        for (int32_t i = 0; i < f.nArgs; ++i) qlist_CreateItem(proto.GetHandle(), f.args[i].typeID, f.args[i].name);
      }
      qfunc_Load(f.hostName, f.exportName, f.returnType, f.args != nullptr ? proto.GetHandle() : 0);
    }
    for (const vantrel::ExportDesc& f : vantrel::kExports) {
      if (f.menuText != nullptr) RequestMenuItem(f.hostName, f.menuText);
    }
    return 1;
  } catch (...) {
    qorReportError("Vantrel::qorInitPlugin error:\r\n - unexpected failure");
    return 0;
  }
}
