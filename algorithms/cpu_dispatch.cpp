/*
 * Probes the processor on first use and keeps the result, then answers each query with the lower
 * of that result and an optional cap. Both are held as ints, with -1 for unset, so that level 0
 * remains a real value.
 */
#include "algorithms/cpu_dispatch.h"

namespace vantrel {
namespace {

SimdLevel Detect() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_cpu_init();
  // AVX2 and AVX-512 need the operating system to save the wide registers
  // (and the mask registers) too, which __builtin_cpu_supports takes into
  // account.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2")) {
    return SimdLevel::kAvx512;
  }
  if (__builtin_cpu_supports("avx2")) return SimdLevel::kAvx2;
  if (__builtin_cpu_supports("sse2")) return SimdLevel::kSse2;
#endif
  return SimdLevel::kScalar;
}

int g_detected = -1;
int g_cap = -1;

}  // namespace

SimdLevel DetectedSimdLevel() {
  if (g_detected < 0) g_detected = static_cast<int>(Detect());
  return static_cast<SimdLevel>(g_detected);
}

SimdLevel ActiveSimdLevel() {
  const int detected = static_cast<int>(DetectedSimdLevel());
  // The cap can only lower the level: with detected 1 (SSE2), a cap of 2 gives 1, while a cap of 0
  // gives the scalar forms.
  return static_cast<SimdLevel>(g_cap >= 0 && g_cap < detected ? g_cap : detected);
}

void ForceSimdLevel(SimdLevel level) { g_cap = static_cast<int>(level); }
void ResetSimdLevel() { g_cap = -1; }

const char* SimdLevelName(SimdLevel level) {
  switch (level) {
    case SimdLevel::kScalar: return "scalar";
    case SimdLevel::kSse2: return "sse2";
    case SimdLevel::kAvx2: return "avx2";
    case SimdLevel::kAvx512: return "avx512";
  }
  return "?";
}

}  // namespace vantrel
