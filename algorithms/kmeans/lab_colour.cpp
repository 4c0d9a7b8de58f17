#include "algorithms/kmeans/lab_colour.h"

namespace vantrel {
namespace {

// The n-th root of x > 0 by Newton's method from above (a start at or above
// the root makes every step decrease until the rounding stops it), so the
// result depends on IEEE arithmetic alone.
double Root(double x, int n) {
  double r = x > 1.0 ? x : 1.0;
  for (int i = 0; i < 200; ++i) {
    double p = r;
    for (int k = 2; k < n; ++k) p = p * r;  // r^(n-1)
    const double next = (static_cast<double>(n - 1) * r + x / p) / static_cast<double>(n);
    if (!(next < r)) break;
    r = next;
  }
  return r;
}

// An sRGB channel of 0 to 1 made linear.
double Linear(double c) {
  if (c <= 0.04045) return c / 12.92;
  const double y = (c + 0.055) / 1.055;
  const double y2 = y * y;
  return y2 * Root(y2, 5);  // y^2.4 = y^2 * (y^2)^(1/5)
}

double LabF(double t) {
  constexpr double kEpsilon = 216.0 / 24389.0;
  constexpr double kKappa = 24389.0 / 27.0;
  if (t > kEpsilon) return Root(t, 3);
  return (kKappa * t + 16.0) / 116.0;
}

LabColour FromLinear(double r, double g, double b) {
  // sRGB primaries to XYZ, scaled by the D65 white.
  const double X = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double Y = (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) / 1.0;
  const double Z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  const double fx = LabF(X), fy = LabF(Y), fz = LabF(Z);
  return LabColour{static_cast<float>(116.0 * fy - 16.0), static_cast<float>(500.0 * (fx - fy)),
                   static_cast<float>(200.0 * (fy - fz))};
}

}  // namespace

LabColour RgbToLab(double R, double G, double B) {
  return FromLinear(Linear(R / 255.0), Linear(G / 255.0), Linear(B / 255.0));
}

LabConverter::LabConverter() {
  for (int i = 0; i < 256; ++i) linear_[i] = Linear(static_cast<double>(i) / 255.0);
}

LabColour LabConverter::operator()(uint8_t R, uint8_t G, uint8_t B) const {
  return FromLinear(linear_[R], linear_[G], linear_[B]);
}

}  // namespace vantrel
