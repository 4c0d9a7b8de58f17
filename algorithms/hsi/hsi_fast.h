// The fast form of the HSI conversion: a run of pixels at a time, with
// vector instructions, giving the same bytes as HsiOfRGB pixel by pixel.
//
// The saturation and intensity are computed lane by lane with the plain
// arithmetic. The hue comes from a polynomial arc tangent whose error is far
// below the margin kept around every hue boundary: where the scaled angle
// falls inside that margin, the lane is redone with the plain arithmetic
// (a few pixels in ten thousand), so every hue byte is the plain one.
#pragma once

#include <cstdint>
#include <memory>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/hsi/hsi_pixel.h"

namespace vantrel {

// True when HsiConvertRun has a vector form for these pixel sizes at this
// level (x86 builds, sizes 3 and 4, levels above kScalar).
bool HsiFastAvailable(SimdLevel level, int32_t inPixel, int32_t outPixel);

// Converts n pixels: in holds inPixel bytes per pixel, R, G and B first;
// out receives outPixel bytes per pixel, hue, saturation and intensity
// first, then zeros. For a level or size without a vector form the plain
// per-pixel conversion is used.
void HsiConvertRun(SimdLevel level, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                   int32_t n);

// The same with the kernel chosen once, for the rows of one call.
class HsiRuns {
 public:
  HsiRuns(SimdLevel level, int32_t inPixel, int32_t outPixel);
  void Convert(const uint8_t* in, uint8_t* out, int32_t n) const;

 private:
  using Kernel = void (*)(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n);
  Kernel m_kernel = nullptr;  // null: the plain conversion
  int32_t m_group = 1;
  int32_t m_inPixel;
  int32_t m_outPixel;
};

// The hue of each (2R - G - B, G - B) pair met in one call, worked out with
// the plain arithmetic on first sight: for the pixel-by-pixel paths, where
// every pixel comes alone between host calls.
class HsiHueMemo {
 public:
  // Below this many pixels, clearing the table costs more than it saves.
  static constexpr int64_t kMinPixels = int64_t{1} << 14;
  // The table, every pair unknown. False when it cannot be had.
  bool Init();
  int32_t Hue(int32_t a, int32_t d) {
    uint8_t& h = m_table[static_cast<size_t>(a + 510) * 511 + static_cast<size_t>(d + 255)];
    // 255 marks a pair not met yet: no hue has that value.
    if (h == 255) h = static_cast<uint8_t>(HsiHueExact(a, d));
    return h;
  }

 private:
  std::unique_ptr<uint8_t[]> m_table;
};

// HsiOfRGB with the hue from the memo.
HsiValue HsiOfRGBMemo(HsiHueMemo& memo, uint8_t r, uint8_t g, uint8_t b);

namespace hsi_detail {
// The vector kernels (hsi_simd.cpp): whole groups only, n a multiple of the
// group (8 for AVX2, 4 for SSE2), sizes 3 or 4.
void RunSse2(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n);
void RunAvx2(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n);
}  // namespace hsi_detail

}  // namespace vantrel
