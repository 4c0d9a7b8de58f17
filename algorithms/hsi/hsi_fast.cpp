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

// The plain conversion of every pair, for a level without a vector kernel.
void PlainPairs(uint16_t* entries) {
  for (int32_t a = -510; a <= 510; ++a) {
    // Starting d at the parity of a keeps the order of HsiPairTable::Index: a = -510 fills entries
    // 0 to 254 and a = -509, d = -255 lands on 255.
    for (int32_t d = (a & 1) != 0 ? -255 : -254; d <= 255; d += 2) {
      *entries++ = static_cast<uint16_t>(HsiHueExact(a, d) | (HsiSaturationExact(a, d) & 0xFF) << 8);
    }
  }
}

#if defined(__i386__) || defined(__x86_64__)
// The pixels looked up in the pair table one at a time: for SSE2, which has
// no gather, and 3-byte pixels; more than twice the speed of its
// arithmetic kernel.
void PairsRun(const uint16_t* entries, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
              int32_t n) {
  for (int32_t i = 0; i < n; ++i, in += inPixel, out += outPixel) {
    const int32_t r = in[0], g = in[1], b = in[2];
    // Pure red (255, 0, 0) gives index 260737, whose entry 0xFF00 splits into hue 0 and saturation
    // 255; the intensity is 85.
    const uint32_t e = entries[HsiPairTable::Index(r, g, b)];
    out[0] = static_cast<uint8_t>(e);
    out[1] = static_cast<uint8_t>(e >> 8);
    out[2] = static_cast<uint8_t>((r + g + b) / 3);
    for (int32_t k = 3; k < outPixel; ++k) out[k] = 0;
  }
}

// The vector kernels' calls in the shape of the table's.
template <void (*Run)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t)>
void WithoutPairs(const uint16_t*, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n) {
  Run(in, inPixel, out, outPixel, n);
}
#endif

}  // namespace

bool HsiPairTable::Pays(SimdLevel level, int32_t inPixel, int32_t outPixel, int64_t pixels) {
  return HsiFastAvailable(level, inPixel, outPixel) && pixels >= kMinPixels;
}

bool HsiPairTable::Build(SimdLevel level) {
  entries_.reset(new (std::nothrow) uint16_t[static_cast<size_t>(kEntries) + 1]);
  if (!entries_) return false;
  uint16_t* e = entries_.get();
  e[kEntries] = 0;
#if defined(__i386__) || defined(__x86_64__)
  if (level == SimdLevel::kAvx512) {
    hsi_detail::BuildPairsAvx512(e);
    return true;
  }
  if (level == SimdLevel::kAvx2) {
    hsi_detail::BuildPairsAvx2(e);
    return true;
  }
  if (level == SimdLevel::kSse2) {
    hsi_detail::BuildPairsSse2(e);
    return true;
  }
#else
  (void)level;
#endif
  PlainPairs(e);
  return true;
}

HsiRuns::HsiRuns(SimdLevel level, int32_t inPixel, int32_t outPixel, const HsiPairTable* pairs)
    : inPixel_(inPixel), outPixel_(outPixel) {
#if defined(__i386__) || defined(__x86_64__)
  if (!HsiFastAvailable(level, inPixel, outPixel)) return;
  const bool withPairs = pairs != nullptr && pairs->Built();
  if (withPairs) pairs_ = pairs->Entries();
  switch (level) {
    case SimdLevel::kAvx512:
      group_ = 16;
      kernel_ = withPairs ? &hsi_detail::RunAvx512Pairs : &WithoutPairs<&hsi_detail::RunAvx512>;
      break;
    case SimdLevel::kAvx2:
      group_ = 8;
      kernel_ = withPairs ? &hsi_detail::RunAvx2Pairs : &WithoutPairs<&hsi_detail::RunAvx2>;
      break;
    default:
      // Without a gather the table's vector kernel pays for 4-byte pixels
      // only: for 3-byte ones, spreading the pixels to lanes and storing
      // them back costs more than looking each pixel up alone.
      if (withPairs && inPixel == 3) {
        kernel_ = &PairsRun;
        break;
      }
      group_ = 4;
      kernel_ = withPairs ? &hsi_detail::RunSse2Pairs : &WithoutPairs<&hsi_detail::RunSse2>;
      break;
  }
#else
  (void)level;
  (void)pairs;
#endif
}

void HsiRuns::Convert(const uint8_t* in, uint8_t* out, int32_t n) const {
  if (n <= 0) return;
  if (kernel_ == nullptr) {
    PlainRun(in, inPixel_, out, outPixel_, n);
    return;
  }
  const int32_t whole = n - n % group_;
  kernel_(pairs_, in, inPixel_, out, outPixel_, whole);
  const int32_t rest = n - whole;
  if (rest > 0) {
    // The last pixels through the same kernel, from a copy padded to a group.
    uint8_t inPad[16 * 4] = {};
    uint8_t outPad[16 * 4];
    std::memcpy(inPad, in + static_cast<ptrdiff_t>(whole) * inPixel_, static_cast<size_t>(rest) * inPixel_);
    kernel_(pairs_, inPad, inPixel_, outPad, outPixel_, group_);
    std::memcpy(out + static_cast<ptrdiff_t>(whole) * outPixel_, outPad, static_cast<size_t>(rest) * outPixel_);
  }
}

void HsiConvertRun(SimdLevel level, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                   int32_t n) {
  HsiRuns(level, inPixel, outPixel).Convert(in, out, n);
}

}  // namespace vantrel
