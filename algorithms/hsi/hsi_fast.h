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

// The hue and the saturation of every colour class: hue and saturation
// depend on the colour only through a = 2R - G - B (-510 .. 510) and
// d = G - B (-255 .. 255), and a and d have the same parity, so
// ((a + 510) * 511 + d + 255) is odd and its half numbers every pair once:
// 260,865 entries of two bytes, hue low, saturation high. Built once per
// call from every pair (not from the colours met) with the level's vector
// kernel, the same values as HsiOfRGB; the conversion of a pixel is then a
// look-up and its intensity. About 510 KiB: it stays in the core's L2.
class HsiPairTable {
 public:
  static constexpr int32_t kEntries = 260865;
  // Building costs about as much as converting this many pixels with the
  // vector kernel: below it, the kernel alone.
  static constexpr int64_t kMinPixels = int64_t{1} << 18;
  // Through the host a pixel costs its host calls and, in the hue memo, a
  // plain hue for every pair met first: from this many pixels on the table
  // costs less.
  static constexpr int64_t kMinHostPixels = int64_t{1} << 16;
  // The entry of a colour: half of ((2R - G - B + 510) * 511 + G - B + 255).
  static int32_t Index(int32_t r, int32_t g, int32_t b) { return 511 * r - 255 * g - 256 * b + 130432; }

  // True when a kernel of this level looks pixels of these sizes up in the
  // table and a map of this many pixels pays for building it.
  static bool Pays(SimdLevel level, int32_t inPixel, int32_t outPixel, int64_t pixels);
  // False when the memory cannot be had.
  bool Build(SimdLevel level);
  bool Built() const { return entries_ != nullptr; }
  // Entry k is hue | saturation << 8; one more entry, 0, follows the last
  // (the vector look-ups read four bytes).
  const uint16_t* Entries() const { return entries_.get(); }
  // HsiOfRGB of one pixel from the table (built).
  HsiValue Of(uint8_t r, uint8_t g, uint8_t b) const {
    const uint32_t e = entries_[static_cast<size_t>(Index(r, g, b))];
    return HsiValue{static_cast<int32_t>(e & 0xFF), static_cast<int32_t>(e >> 8), (r + g + b) / 3};
  }

 private:
  std::unique_ptr<uint16_t[]> entries_;
};

// The same with the kernel chosen once, for the rows of one call; with a
// built pair table, the kernel that looks the pixels up in it.
class HsiRuns {
 public:
  HsiRuns(SimdLevel level, int32_t inPixel, int32_t outPixel, const HsiPairTable* pairs = nullptr);
  void Convert(const uint8_t* in, uint8_t* out, int32_t n) const;

 private:
  using Kernel = void (*)(const uint16_t* pairs, const uint8_t* in, int32_t inPixel, uint8_t* out,
                          int32_t outPixel, int32_t n);
  Kernel kernel_ = nullptr;  // null: the plain conversion
  const uint16_t* pairs_ = nullptr;
  int32_t group_ = 1;
  int32_t inPixel_;
  int32_t outPixel_;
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
    uint8_t& h = table_[static_cast<size_t>(a + 510) * 511 + static_cast<size_t>(d + 255)];
    // 255 marks a pair not met yet: no hue has that value.
    if (h == 255) h = static_cast<uint8_t>(HsiHueExact(a, d));
    return h;
  }

 private:
  std::unique_ptr<uint8_t[]> table_;
};

// HsiOfRGB with the hue from the memo.
HsiValue HsiOfRGBMemo(HsiHueMemo& memo, uint8_t r, uint8_t g, uint8_t b);

namespace hsi_detail {
// The vector kernels (hsi_simd.cpp): whole groups only, n a multiple of the
// group (16 for AVX-512, 8 for AVX2, 4 for SSE2), sizes 3 or 4.
void RunSse2(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n);
void RunAvx2(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n);
void RunAvx512(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n);  // group 16
// The pair table filled by the level's kernel (HsiPairTable's order).
void BuildPairsSse2(uint16_t* entries);
void BuildPairsAvx2(uint16_t* entries);
void BuildPairsAvx512(uint16_t* entries);
// n pixels looked up in the table, n a multiple of the group (4, 8, 16).
void RunSse2Pairs(const uint16_t* entries, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                  int32_t n);
void RunAvx2Pairs(const uint16_t* entries, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                  int32_t n);
void RunAvx512Pairs(const uint16_t* entries, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                    int32_t n);
}  // namespace hsi_detail

}  // namespace vantrel
