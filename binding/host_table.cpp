#include "binding/host_table.h"

#include <string>

#include "platform/message_box.h"
#include "binding/exports.h"

const char* const kQorFnNames[QF_COUNT] = {
#define QOR_FN_NAME(g, op) #g "." #op,
    QOR_HOST_FUNCTIONS(QOR_FN_NAME)
#undef QOR_FN_NAME
};

namespace qor {

QPLUGINID g_pluginID = nullptr;
QorLookupFn g_lookup = nullptr;
void* g_hostFn[QF_COUNT] = {};

void* qorGetFuncHandle(const char* name) {
  if (g_lookup == nullptr) {
    qorReportError("qorGetFuncHandle error - API not initialised");
    return nullptr;
  }
  void* fn = g_lookup(g_pluginID, name);
  if (fn == nullptr) qorReportError("qorGetFuncHandle error - Function not found");
  return fn;
}

}  // namespace qor

void qorReportError(const char* text) {
  auto report = reinterpret_cast<PFN_app_ReportError>(qor::g_hostFn[QF_app_ReportError]);
  if (report != nullptr) {
    report(qor::g_pluginID, text);
  } else {
    vantrel::ShowErrorMessageBox("Qorvane error", text);
  }
}

void qorWriteToLog(const char* text) {
  auto log = reinterpret_cast<PFN_app_WriteToLog>(qor::g_hostFn[QF_app_WriteToLog]);
  if (log != nullptr) {
    log(qor::g_pluginID, text);
  } else {
    qorReportError("qorWriteToLog error - function not found");
  }
}

extern "C" {

const char* QOR_CALL qorGetApiVersion(void) { return "13.3.0"; }

QORBOOL QOR_CALL qorInitAPI(QorLookupFn lookup, QPLUGINID pluginID) {
  if (lookup == nullptr) {
    vantrel::ShowErrorMessageBox("Qorvane initialisation", "Invalid callback handle");
    return 0;
  }
  if (pluginID == nullptr) {
    vantrel::ShowErrorMessageBox("Qorvane initialisation", "Invalid ID handle");
    return 0;
  }
  // Nothing of an earlier binding may be called with this plugin ID: a name
  // this host lacks must not be reported through the other host's function.
  for (int i = 0; i < QF_COUNT; ++i) qor::g_hostFn[i] = nullptr;
  qor::g_pluginID = pluginID;
  qor::g_lookup = lookup;
  // In table order: the report and the log come first, so that a name found
  // missing later is already reported through the host.
  for (int i = 0; i < QF_COUNT; ++i) qor::g_hostFn[i] = qor::qorGetFuncHandle(kQorFnNames[i]);
  return 1;
}

int32_t QOR_CALL qorUnloadAPI(void) {
  qor::g_pluginID = nullptr;
  qor::g_lookup = nullptr;
  for (int i = 0; i < QF_COUNT; ++i) qor::g_hostFn[i] = nullptr;
  return 0;
}

}  // extern "C"
