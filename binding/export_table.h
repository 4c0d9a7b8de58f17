// The module's exports by their plain names, for a program that links the
// module in rather than loading it (the tests, the benchmarks): it hands this
// to its host in place of the loader's symbol lookup.
#pragma once

namespace qor {

// The export of that name ("qorKmeansRGB"), or null.
void* FindExport(const char* name);

}  // namespace qor
