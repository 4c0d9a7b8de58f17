// Vector kernels of the HSI conversion (see hsi_fast.h). Every lane does
// the plain float and double operations of HsiOfRGB for saturation and
// intensity; the hue is exact by the margin test described there.
//
// Error budget of the hue, in units of the scaled angle q = h * 255 / 6.28318
// (one unit is one hue step): the arc tangent polynomial is within 7.5e-7
// rad of the true angle, the float steps around it (ratio, polynomial,
// quadrant turns near pi) add at most about 5e-7 rad, and the plain form's
// own rounding of the angle to float 1.2e-7 rad; together about 1.4e-6 rad,
// or 6e-5 units, with the rounding of q itself. A lane whose q lies farther
// than kMargin = 2.4e-4 units from every integer has the plain hue byte.
#include "algorithms/hsi/hsi_fast.h"
#include "algorithms/vector_traits.h"

#if defined(VANTREL_HAVE_X86_VECTORS)

#include <cmath>
#include <cstddef>

namespace vantrel {
namespace hsi_detail {
namespace {

// atan(r) = r * P(r^2) on 0 <= r <= 1, Chebyshev fit, highest power first.
constexpr float kAtan[7] = {0.0076483539268f,  -0.0363604308575f, 0.0831264530064f, -0.134478640581f,
                            0.198720402682f,   -0.333256780397f,  0.999999225589f};
constexpr float kHalfPi = 1.57079632679489661923f;
constexpr float kPi = 3.14159265358979323846f;
constexpr float kAngleToHue = static_cast<float>(255.0 / 6.28318);
constexpr float kMargin = 1.0f / 4096.0f;
// 1/3 rounded up: trunc(s * kThird) is s / 3 for every s in 0 .. 765.
constexpr float kThird = 0.333333343f;

// The scale of beta exactly as the plain form forms it.
inline double BetaScale() { return std::sqrt(3.0) * 0.5; }

}  // namespace
}  // namespace hsi_detail
}  // namespace vantrel

VANTREL_BEGIN_TARGET_SSE2
namespace vantrel {
namespace hsi_detail {
namespace sse2 {
#include "algorithms/hsi/hsi_kernels_inl.h"
}  // namespace sse2
void RunSse2(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n) {
  sse2::ConvertGroups<simd::Sse2>(in, inPixel, out, outPixel, n);
}
void BuildPairsSse2(uint16_t* entries) { sse2::BuildPairs<simd::Sse2>(entries); }
void RunSse2Pairs(const uint16_t* entries, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                  int32_t n) {
  sse2::ConvertPairs<simd::Sse2>(entries, in, inPixel, out, outPixel, n);
}
}  // namespace hsi_detail
}  // namespace vantrel
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX2
namespace vantrel {
namespace hsi_detail {
namespace avx2 {
#include "algorithms/hsi/hsi_kernels_inl.h"
}  // namespace avx2
void RunAvx2(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n) {
  avx2::ConvertGroups<simd::Avx2>(in, inPixel, out, outPixel, n);
}
void BuildPairsAvx2(uint16_t* entries) { avx2::BuildPairs<simd::Avx2>(entries); }

void RunAvx2Pairs(const uint16_t* entries, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                  int32_t n) {
  avx2::ConvertPairs<simd::Avx2>(entries, in, inPixel, out, outPixel, n);
}
}  // namespace hsi_detail
}  // namespace vantrel
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX512
namespace vantrel {
namespace hsi_detail {
namespace avx512 {
#include "algorithms/hsi/hsi_kernels_inl.h"
}  // namespace avx512
void RunAvx512(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel, int32_t n) {
  avx512::ConvertGroups<simd::Avx512>(in, inPixel, out, outPixel, n);
}
void BuildPairsAvx512(uint16_t* entries) { avx512::BuildPairs<simd::Avx512>(entries); }

void RunAvx512Pairs(const uint16_t* entries, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                    int32_t n) {
  avx512::ConvertPairs<simd::Avx512>(entries, in, inPixel, out, outPixel, n);
}
}  // namespace hsi_detail
}  // namespace vantrel
VANTREL_END_TARGET

#endif  // x86
