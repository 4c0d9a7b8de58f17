// The dispatch levels of the fast paths that this processor can run, and a
// guard that forces one for the length of a scope.
#pragma once

#include <vector>

#include "algorithms/cpu_dispatch.h"

namespace ftest {

// kScalar first (the plain forms), then every vector level the processor has.
inline std::vector<vantrel::SimdLevel> RunnableLevels() {
  std::vector<vantrel::SimdLevel> levels;
  for (int l = 0; l <= static_cast<int>(vantrel::DetectedSimdLevel()); ++l) {
    levels.push_back(static_cast<vantrel::SimdLevel>(l));
  }
  return levels;
}

// The vector levels alone.
inline std::vector<vantrel::SimdLevel> FastLevels() {
  std::vector<vantrel::SimdLevel> levels = RunnableLevels();
  levels.erase(levels.begin());
  return levels;
}

class ForcedLevel {
 public:
  explicit ForcedLevel(vantrel::SimdLevel level) { vantrel::ForceSimdLevel(level); }
  ~ForcedLevel() { vantrel::ResetSimdLevel(); }
  ForcedLevel(const ForcedLevel&) = delete;
  ForcedLevel& operator=(const ForcedLevel&) = delete;
};

}  // namespace ftest
