#include "algorithms.h"

// Not written yet.
bool RGB2HSI(QHANDLE, QHANDLE) { return false; }
