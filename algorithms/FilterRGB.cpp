#include "algorithms.h"

// Not written yet.
bool FilterRGB(QHANDLE, QHANDLE, int32_t, float) { return false; }
