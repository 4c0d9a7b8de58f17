// The module's exported functions, found by the host by name.
#pragma once

#include "binding/qor_types.h"

extern "C" {
QOR_EXPORT const char* QOR_CALL qorGetApiVersion(void);
// lookup is how the module gets the addresses of the host functions by name, so this has to come
// before calls through the table.
QOR_EXPORT QORBOOL QOR_CALL qorInitAPI(QorLookupFn lookup, QPLUGINID pluginID);
QOR_EXPORT int32_t QOR_CALL qorUnloadAPI(void);

QOR_EXPORT QORBOOL QOR_CALL qorInitPlugin(void);

// From here on the exports share one shape, PFN_qorEntry: hRval takes the return value and hArgs
// is the argument list, both as host handles.
QOR_EXPORT QORBOOL QOR_CALL qorKmeansRGB(QHANDLE hRval, QHANDLE hArgs);
QOR_EXPORT QORBOOL QOR_CALL qorIntegrateCentroidsRGB(QHANDLE hRval, QHANDLE hArgs);
QOR_EXPORT QORBOOL QOR_CALL qorSmoothRGB(QHANDLE hRval, QHANDLE hArgs);
QOR_EXPORT QORBOOL QOR_CALL qorSmoothRadialRGB(QHANDLE hRval, QHANDLE hArgs);
QOR_EXPORT QORBOOL QOR_CALL qorSmoothConicalRGB(QHANDLE hRval, QHANDLE hArgs);
QOR_EXPORT QORBOOL QOR_CALL qorSmoothGaussianRGB(QHANDLE hRval, QHANDLE hArgs);
QOR_EXPORT QORBOOL QOR_CALL qorRGB2HSI(QHANDLE hRval, QHANDLE hArgs);
QOR_EXPORT QORBOOL QOR_CALL qorClusterUI(QHANDLE hRval, QHANDLE hArgs);
}
