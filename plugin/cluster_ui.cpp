#include "binding/exports.h"

// Not written yet.
QORBOOL QOR_CALL qorClusterUI(QHANDLE, QHANDLE) { return 1; }
