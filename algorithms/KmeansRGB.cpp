#include "algorithms.h"

// Not written yet.
bool KmeansRGB(QHANDLE, QHANDLE, int32_t, int32_t, QHANDLE) { return false; }
