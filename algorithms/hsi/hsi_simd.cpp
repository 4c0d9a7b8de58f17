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

// Eight pixels a step: their entries gathered from the pair table, the
// intensity worked out beside. Each pixel becomes a 32-bit lane of words
// (R, G) and (B, 0); the entry's index 511 R - 255 G - 256 B + 130432 (see
// HsiPairTable::Index) is one multiply-add of the first and a shift of the
// second, and R + G + B the same with ones.
void RunAvx2Pairs(const uint16_t* entries, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                  int32_t n) {
  const int* base = reinterpret_cast<const int*>(entries);
  // Bytes of four pixels in each 128-bit half (the second half's pixels
  // start at byte 4 of its load for 3-byte pixels: see below) to the words.
  const __m256i toRG = inPixel == 3 ? _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1,  //
                                                       4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1, 13, -1, 14, -1)
                                    : _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1,  //
                                                       0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
  const __m256i toB = inPixel == 3 ? _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,  //
                                                      6, -1, -1, -1, 9, -1, -1, -1, 12, -1, -1, -1, 15, -1, -1, -1)
                                   : _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1,  //
                                                      2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
  const __m256i indexRG = _mm256_set1_epi32(511 | -255 * 65536);  // the words 511 and -255
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i offset = _mm256_set1_epi32(130432);
  // trunc(s / 3) = (s * 21846) >> 16 for every s in 0 .. 765 (the tests
  // check each sum against the plain form).
  const __m256i third = _mm256_set1_epi32(21846);
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  // The lanes [hue, saturation, intensity, 0] packed to 24 bytes.
  const __m256i pack3 = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                         0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i join3 = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  for (int32_t i = 0; i + 8 <= n; i += 8) {
    __m256i px;
    if (inPixel == 3) {
      // Bytes 0 .. 15 and 8 .. 23: nothing read past the eighth pixel.
      const uint8_t* p = in + static_cast<ptrdiff_t>(i) * 3;
      px = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
    } else {
      px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + static_cast<ptrdiff_t>(i) * 4));
    }
    const __m256i rg = _mm256_shuffle_epi8(px, toRG);
    const __m256i b = _mm256_shuffle_epi8(px, toB);
    const __m256i index =
        _mm256_add_epi32(_mm256_sub_epi32(_mm256_madd_epi16(rg, indexRG), _mm256_slli_epi32(b, 8)), offset);
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(rg, ones), b);
    const __m256i inten = _mm256_srli_epi32(_mm256_madd_epi16(sum, third), 16);
    const __m256i hs = _mm256_and_si256(_mm256_i32gather_epi32(base, index, 2), low16);
    const __m256i v = _mm256_or_si256(hs, _mm256_slli_epi32(inten, 16));
    if (outPixel == 4) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<ptrdiff_t>(i) * 4), v);
    } else {
      const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack3), join3);
      uint8_t* o = out + static_cast<ptrdiff_t>(i) * 3;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(packed));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(packed, 1));
    }
  }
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

// RunAvx2Pairs sixteen pixels a step. 3-byte pixels are read as bytes
// 0 .. 31 and 32 .. 47 (nothing past the sixteenth pixel) and spread to four
// pixels per 128-bit lane, so that one byte shuffle per lane gives the words
// (R, G) and (B, 0) as there; the 3-byte output is packed back and written
// as 32 and 16 bytes. (Byte-masked loads and stores of the 48 bytes measured
// twice as slow on this processor class; the gather is what the step costs.)
void RunAvx512Pairs(const uint16_t* entries, const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                    int32_t n) {
  const int* base = reinterpret_cast<const int*>(entries);
  const __m512i spread = _mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12);
  const __m512i toRG = inPixel == 3
                           ? _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1))
                           : _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1));
  const __m512i toB = inPixel == 3
                          ? _mm512_broadcast_i32x4(_mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1))
                          : _mm512_broadcast_i32x4(_mm_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1));
  const __m512i indexRG = _mm512_set1_epi32(511 | -255 * 65536);
  const __m512i ones = _mm512_set1_epi16(1);
  const __m512i offset = _mm512_set1_epi32(130432);
  const __m512i third = _mm512_set1_epi32(21846);  // as in RunAvx2Pairs
  const __m512i low16 = _mm512_set1_epi32(0xFFFF);
  const __m512i pack3 =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  const __m512i join3 = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15);
  for (int32_t i = 0; i + 16 <= n; i += 16) {
    __m512i px;
    if (inPixel == 3) {
      const uint8_t* p = in + static_cast<ptrdiff_t>(i) * 3;
      const __m512i raw = _mm512_inserti32x4(
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 2);
      px = _mm512_permutexvar_epi32(spread, raw);
    } else {
      px = _mm512_loadu_si512(in + static_cast<ptrdiff_t>(i) * 4);
    }
    const __m512i rg = _mm512_shuffle_epi8(px, toRG);
    const __m512i b = _mm512_shuffle_epi8(px, toB);
    const __m512i index =
        _mm512_add_epi32(_mm512_sub_epi32(_mm512_madd_epi16(rg, indexRG), _mm512_slli_epi32(b, 8)), offset);
    const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(rg, ones), b);
    const __m512i inten = _mm512_srli_epi32(_mm512_madd_epi16(sum, third), 16);
    const __m512i hs = _mm512_and_si512(_mm512_i32gather_epi32(index, base, 2), low16);
    const __m512i v = _mm512_or_si512(hs, _mm512_slli_epi32(inten, 16));
    if (outPixel == 4) {
      _mm512_storeu_si512(out + static_cast<ptrdiff_t>(i) * 4, v);
    } else {
      const __m512i packed = _mm512_permutexvar_epi32(join3, _mm512_shuffle_epi8(v, pack3));
      uint8_t* o = out + static_cast<ptrdiff_t>(i) * 3;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm512_castsi512_si256(packed));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32), _mm512_extracti32x4_epi32(packed, 2));
    }
  }
}
}  // namespace hsi_detail
}  // namespace vantrel
VANTREL_END_TARGET

#endif  // x86
