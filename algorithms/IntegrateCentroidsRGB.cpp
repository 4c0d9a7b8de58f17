#include "algorithms.h"

// Not written yet.
bool IntegrateCentroidsRGB(QHANDLE, QHANDLE, QHANDLE, QHANDLE, QHANDLE, int32_t) { return false; }
