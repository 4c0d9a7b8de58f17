// The module's only random source: a 15-bit generator (0 to 32767) that is
// never seeded, so its sequence continues from run to run. It is the classic
// linear congruential rand(), the same on every platform and compiler.
#pragma once

#include <cstdint>

namespace vantrel {

int32_t Random15();
// A unit draw: Random15() / 32767.0 rounded to a float, 0 to 1 inclusive.
float RandomUnit();
// For tests: the generator's state (1 when the module loads).
uint32_t RandomState();
void SetRandomState(uint32_t state);

}  // namespace vantrel
