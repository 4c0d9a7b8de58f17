#include "binding/exports.h"

// Not written yet.
QORBOOL QOR_CALL qorKmeansRGB(QHANDLE, QHANDLE) { return 0; }
QORBOOL QOR_CALL qorIntegrateCentroidsRGB(QHANDLE, QHANDLE) { return 0; }
QORBOOL QOR_CALL qorSmoothRGB(QHANDLE, QHANDLE) { return 0; }
QORBOOL QOR_CALL qorSmoothRadialRGB(QHANDLE, QHANDLE) { return 0; }
QORBOOL QOR_CALL qorSmoothConicalRGB(QHANDLE, QHANDLE) { return 0; }
QORBOOL QOR_CALL qorSmoothGaussianRGB(QHANDLE, QHANDLE) { return 0; }
QORBOOL QOR_CALL qorRGB2HSI(QHANDLE, QHANDLE) { return 0; }
