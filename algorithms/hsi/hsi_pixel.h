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

// The hue byte from a = 2R - G - B and d = G - B.
inline int32_t HsiHueExact(int32_t a, int32_t d) {
  // The colour projected onto the plane across the grey axis.
  const float alpha = static_cast<float>(a * 0.5);
  const float beta = static_cast<float>(std::sqrt(3.0) * 0.5 * d);
  // atan2(0, 0) is 0: grey has hue 0.
  const float h = static_cast<float>(std::atan2(static_cast<double>(beta), static_cast<double>(alpha)));
  // The angle taken to double for the scaling, as the hue has always been formed.
  int32_t t = static_cast<int32_t>(static_cast<double>(h) / 6.28318 * 255);
  if (t < 0) t += 255;
  return t;
}

// The saturation byte from a = 2R - G - B and d = G - B: the chroma.
inline int32_t HsiSaturationExact(int32_t a, int32_t d) {
  const float alpha = static_cast<float>(a * 0.5);
  const float beta = static_cast<float>(std::sqrt(3.0) * 0.5 * d);
  const float chroma = std::sqrt(alpha * alpha + beta * beta);
  return static_cast<int32_t>(chroma);
}

// The pixel's values with its hue from hue(a, d): HsiHueExact, or a table
// of the hues it gave.
template <class Hue>
inline HsiValue HsiOfRGBWith(uint8_t r, uint8_t g, uint8_t b, Hue&& hue) {
  const int32_t R = r, G = g, B = b;
  HsiValue v;
  v.hue = hue(2 * R - G - B, G - B);
  v.saturation = HsiSaturationExact(2 * R - G - B, G - B);
  v.intensity = (R + G + B) / 3;
  return v;
}

inline HsiValue HsiOfRGB(uint8_t r, uint8_t g, uint8_t b) { return HsiOfRGBWith(r, g, b, &HsiHueExact); }

}  // namespace vantrel
