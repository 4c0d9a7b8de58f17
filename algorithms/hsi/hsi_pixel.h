// The hexagonal hue, saturation and intensity of one RGB pixel, free of any
// host call. RGB2HSI stores these values as bytes; faster paths and the
// tests take this function as the reference.
//
// The widths are part of the result (the outputs are compared bit for bit):
// doubles are rounded to float once, where shown.
#pragma once

#include <cmath>
#include <cstdint>

namespace vantrel {

struct HsiValue {
  int32_t hue;         // 0 .. 254: 255 steps to a full turn around the grey axis
  int32_t saturation;  // 0 .. 255: the chroma
  int32_t intensity;   // 0 .. 255: (R + G + B) / 3
};

inline HsiValue HsiOfRGB(uint8_t r, uint8_t g, uint8_t b) {
  const int32_t R = r, G = g, B = b;
  // The colour projected onto the plane across the grey axis.
  const float alpha = static_cast<float>((2 * R - G - B) * 0.5);
  const float beta = static_cast<float>(std::sqrt(3.0) * 0.5 * (G - B));
  // atan2(0, 0) is 0: grey has hue 0.
  const float h = static_cast<float>(std::atan2(static_cast<double>(beta), static_cast<double>(alpha)));
  int32_t t = static_cast<int32_t>(h / 6.28318 * 255);
  if (t < 0) t += 255;
  const float chroma = std::sqrt(alpha * alpha + beta * beta);
  HsiValue v;
  v.hue = t;
  v.saturation = static_cast<int32_t>(chroma);
  v.intensity = (R + G + B) / 3;
  return v;
}

}  // namespace vantrel
