// The random draws of one k-means run: from the module-wide generator, whose
// state carries over from call to call, or, for a call given a seed, from a
// generator of the call's own that starts at that state and leaves the
// module-wide one untouched. Both make the same 15-bit sequence from the
// same state.
#pragma once

#include <cstdint>

#include "algorithms/random15.h"

namespace vantrel {

class KmeansDraws {
 public:
  // The module-wide generator.
  KmeansDraws() = default;
  // A generator of the call's own, started at seed.
  explicit KmeansDraws(uint32_t seed) : own_(true), state_(seed) {}

  // 0 to 32767.
  int32_t Next() { return own_ ? Random15Step(&state_) : Random15(); }
  // A unit draw: Next() / 32767.0 rounded to a float, 0 to 1 inclusive.
  float Unit() { return static_cast<float>(Next() / 32767.0); }
  // Two draws as 30 bits, the first the high half: 0 <= u < 1, in steps of 2^-30.
  double Uniform() {
    const int32_t hi = Next();
    const int32_t lo = Next();
    return static_cast<double>((static_cast<uint32_t>(hi) << 15) | static_cast<uint32_t>(lo)) / 1073741824.0;
  }

  uint32_t State() const { return own_ ? state_ : RandomState(); }

 private:
  bool own_ = false;
  uint32_t state_ = 0;
};

}  // namespace vantrel
