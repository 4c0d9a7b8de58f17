#include "algorithms/hsi/hsi_fast.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "algorithms/hsi/hsi_pixel.h"

namespace vantrel {

bool HsiHueMemo::Init() {
  constexpr size_t kPairs = size_t{1021} * 511;
  table_.reset(new (std::nothrow) uint8_t[kPairs]);
  if (!table_) return false;
  std::memset(table_.get(), 255, kPairs);
  return true;
}

HsiValue HsiOfRGBMemo(HsiHueMemo& memo, uint8_t r, uint8_t g, uint8_t b) {
  return HsiOfRGBWith(r, g, b, [&memo](int32_t a, int32_t d) { return memo.Hue(a, d); });
}

bool HsiFastAvailable(SimdLevel level, int32_t inPixel, int32_t outPixel) {
#if defined(__i386__) || defined(__x86_64__)
  return level != SimdLevel::kScalar && (inPixel == 3 || inPixel == 4) && (outPixel == 3 || outPixel == 4);
#else
  (void)level;
  (void)inPixel;
  (void)outPixel;
  return false;
#endif
}

namespace {

void PlainRun(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* p = in + static_cast<ptrdiff_t>(i) * inPixel;
    const HsiValue v = HsiOfRGB(p[0], p[1], p[2]);
    uint8_t* o = out + static_cast<ptrdiff_t>(i) * outPixel;
    o[0] = static_cast<uint8_t>(v.hue);
    o[1] = static_cast<uint8_t>(v.saturation);
    o[2] = static_cast<uint8_t>(v.intensity);
    for (int32_t k = 3; k < outPixel; ++k) o[k] = 0;
  }
}

}  // namespace

void HsiConvertRun(SimdLevel level, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                   int32_t n) {
  if (n <= 0) return;
  if (!HsiFastAvailable(level, inPixel, outPixel)) {
    PlainRun(in, inPixel, out, outPixel, n);
    return;
  }
#if defined(__i386__) || defined(__x86_64__)
  const int32_t group = level == SimdLevel::kAvx2 ? 8 : 4;
  auto run = level == SimdLevel::kAvx2 ? &hsi_detail::RunAvx2 : &hsi_detail::RunSse2;
  const int32_t whole = n - n % group;
  run(in, inPixel, out, outPixel, whole);
  const int32_t rest = n - whole;
  if (rest > 0) {
    // The last pixels through the same kernel, from a copy padded to a group.
    uint8_t inPad[8 * 4] = {};
    uint8_t outPad[8 * 4];
    std::memcpy(inPad, in + static_cast<ptrdiff_t>(whole) * inPixel, static_cast<size_t>(rest) * inPixel);
    run(inPad, inPixel, outPad, outPixel, group);
    std::memcpy(out + static_cast<ptrdiff_t>(whole) * outPixel, outPad, static_cast<size_t>(rest) * outPixel);
  }
#endif
}

}  // namespace vantrel
