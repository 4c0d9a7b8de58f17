// sRGB to CIELAB under the D65 white, for distances that follow what the eye
// sees. The arithmetic is done in double with IEEE operations alone (roots
// by Newton's method from a fixed start, no library power or root), rounded
// once to float, so every platform gets the same bits.
#pragma once

#include <cstdint>

namespace vantrel {

struct LabColour {
  float L, a, b;
};

// A colour of 0 to 255 per channel (not necessarily whole).
LabColour RgbToLab(double R, double G, double B);

// The same for 8-bit channels through a table of the 256 linear values,
// made once per instance; bit for bit what RgbToLab gives.
class LabConverter {
 public:
  LabConverter();
  LabColour operator()(uint8_t R, uint8_t G, uint8_t B) const;

 private:
  double linear_[256];
};

}  // namespace vantrel
