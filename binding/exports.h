// The module's exported functions, found by the host by name. The list of
// them is the exports' description (plugin/export_args.h).
#pragma once

#include "binding/qor_types.h"
#include "plugin/export_args.h"

extern "C" {
QOR_EXPORT const char* QOR_CALL qorGetApiVersion(void);
// lookup is how the module gets the addresses of the host functions by name, so this has to come
// before calls through the table.
QOR_EXPORT QORBOOL QOR_CALL qorInitAPI(QorLookupFn lookup, QPLUGINID pluginID);
QOR_EXPORT int32_t QOR_CALL qorUnloadAPI(void);

QOR_EXPORT QORBOOL QOR_CALL qorInitPlugin(void);

// Every registered function: the return-value handle and the argument list.
#define VANTREL_DECLARE_ENTRY(name, function) QOR_EXPORT QORBOOL QOR_CALL name(QHANDLE hRval, QHANDLE hArgs);
VANTREL_ENTRY_EXPORTS(VANTREL_DECLARE_ENTRY)
#undef VANTREL_DECLARE_ENTRY
}
