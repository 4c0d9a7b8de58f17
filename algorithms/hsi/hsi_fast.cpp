#include "algorithms/hsi/hsi_fast.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "algorithms/hsi/hsi_pixel.h"

namespace vantrel {

bool HsiHueMemo::Init() {
  constexpr size_t kPairs = size_t{1021} * 511;
  m_table.reset(new (std::nothrow) uint8_t[kPairs]);
  if (!m_table) return false;
  std::memset(m_table.get(), 255, kPairs);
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

HsiRuns::HsiRuns(SimdLevel level, int32_t inPixel, int32_t outPixel) : m_inPixel(inPixel), m_outPixel(outPixel) {
#if defined(__i386__) || defined(__x86_64__)
  if (HsiFastAvailable(level, inPixel, outPixel)) {
    m_group = level >= SimdLevel::kAvx2 ? 8 : 4;
    m_kernel = level >= SimdLevel::kAvx2 ? &hsi_detail::RunAvx2 : &hsi_detail::RunSse2;
  }
#else
  (void)level;
#endif
}

void HsiRuns::Convert(const uint8_t* in, uint8_t* out, int32_t n) const {
  if (n <= 0) return;
  if (m_kernel == nullptr) {
    PlainRun(in, m_inPixel, out, m_outPixel, n);
    return;
  }
  const int32_t whole = n - n % m_group;
  m_kernel(in, m_inPixel, out, m_outPixel, whole);
  const int32_t rest = n - whole;
  if (rest > 0) {
    // The last pixels through the same kernel, from a copy padded to a group.
    uint8_t inPad[8 * 4] = {};
    uint8_t outPad[8 * 4];
    std::memcpy(inPad, in + static_cast<ptrdiff_t>(whole) * m_inPixel, static_cast<size_t>(rest) * m_inPixel);
    m_kernel(inPad, m_inPixel, outPad, m_outPixel, m_group);
    std::memcpy(out + static_cast<ptrdiff_t>(whole) * m_outPixel, outPad, static_cast<size_t>(rest) * m_outPixel);
  }
}

void HsiConvertRun(SimdLevel level, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                   int32_t n) {
  HsiRuns(level, inPixel, outPixel).Convert(in, out, n);
}

}  // namespace vantrel
