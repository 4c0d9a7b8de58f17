// The heap this test program takes with operator new, now and at most: the
// memory of a load (the decoders' rows and images, the map's tiles), as a
// figure of its own, whatever else the process holds.
#pragma once

#include <cstdint>

namespace vtest {

int64_t HeapNow();
int64_t HeapPeak();
// The most from now on.
void ResetHeapPeak();

}  // namespace vtest
