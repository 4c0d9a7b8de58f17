#include "binding/exports.h"

// Not written yet.
QORBOOL QOR_CALL qorInitPlugin(void) { return 1; }
