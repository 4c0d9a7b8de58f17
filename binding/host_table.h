// The module's end of the binding: the plugin ID, the host function table,
// the error report and the host log.
#pragma once

#include "binding/host_functions.h"

namespace qor {

// Process-wide binding state, written only by qorInitAPI and qorUnloadAPI.
extern QPLUGINID g_pluginID;
extern QorLookupFn g_lookup;
extern void* g_hostFn[QF_COUNT];

inline QPLUGINID PluginID() { return g_pluginID; }

// The address of a host function by name, or null (reported).
void* qorGetFuncHandle(const char* name);

// "<flat name> error - function not found" for a flat wrapper whose host
// function is missing.
void ReportFunctionNotFound(const char* flatName);

}  // namespace qor

// The error report: the host's "app.ReportError", else a message box.
void qorReportError(const char* text);
// A line for the host log ("app.WriteToLog"); reported when the host lacks it.
void qorWriteToLog(const char* text);
