// The module's only random source: a 15-bit generator (0 to 32767) that is
// never seeded, so its sequence continues from run to run. It is the classic
// linear congruential rand(), the same on every platform and compiler.
#pragma once

#include <cstdint>

namespace vantrel {

// One step of the generator: the state moved on, and its draw, 0 to 32767.
// The module-wide generator and the calls' own (KmeansDraws) share it.
inline int32_t Random15Step(uint32_t* state) {
  *state = *state * 214013u + 2531011u;
  return static_cast<int32_t>((*state >> 16) & 0x7FFF);
}

int32_t Random15();
// A unit draw: Random15() / 32767.0 rounded to a float, 0 to 1 inclusive.
float RandomUnit();
// For tests: the generator's state (1 when the module loads).
uint32_t RandomState();
void SetRandomState(uint32_t state);

}  // namespace vantrel
