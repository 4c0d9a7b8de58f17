// Which vector instructions the fast paths may use. Chosen once per call from
// what the processor offers; tests force each level in turn so that every
// path runs and is compared with the plain form.
#pragma once

namespace vantrel {

enum class SimdLevel : int {
  kScalar = 0,  // the plain forms: the oracle of every fast path
  kSse2 = 1,    // the 32-bit Windows baseline
  kAvx2 = 2,
  kAvx512 = 3,  // AVX-512 F, BW, DQ and VL: 16 float lanes, mask registers
};

// The best level this processor supports (cached), capped by ForceSimdLevel.
SimdLevel ActiveSimdLevel();
// The processor's own best level, ignoring any cap.
SimdLevel DetectedSimdLevel();
// Caps the level used from now on (tests); a level above what the processor
// offers is capped to that. ResetSimdLevel removes the cap.
void ForceSimdLevel(SimdLevel level);
void ResetSimdLevel();
const char* SimdLevelName(SimdLevel level);

}  // namespace vantrel
