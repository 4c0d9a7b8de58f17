/*
 * Every draw advances one shared state, so it shifts later callers' draws.
 */
#include "algorithms/random15.h"

namespace vantrel {
namespace {
uint32_t g_state = 1;
}

int32_t Random15() {
  return Random15Step(&g_state);
}

float RandomUnit() { return static_cast<float>(Random15() / 32767.0); }

uint32_t RandomState() { return g_state; }
// Setting a value saved from RandomState replays the draws that followed it.
void SetRandomState(uint32_t state) { g_state = state; }

}  // namespace vantrel
