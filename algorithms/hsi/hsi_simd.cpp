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

#if defined(__i386__) || defined(__x86_64__)

#include <emmintrin.h>
#include <immintrin.h>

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

// ---- AVX2: eight pixels per step ----

// The polynomial in powers of z two at a time (Estrin's scheme): a shorter
// chain of dependent steps than one power at a time, for the same error.
__attribute__((target("avx2"))) inline __m256 Poly8(__m256 z) {
  const __m256 z2 = _mm256_mul_ps(z, z);
  const __m256 z4 = _mm256_mul_ps(z2, z2);
  const __m256 e0 = _mm256_add_ps(_mm256_set1_ps(kAtan[6]), _mm256_mul_ps(_mm256_set1_ps(kAtan[5]), z));
  const __m256 e1 = _mm256_add_ps(_mm256_set1_ps(kAtan[4]), _mm256_mul_ps(_mm256_set1_ps(kAtan[3]), z));
  const __m256 e2 = _mm256_add_ps(_mm256_set1_ps(kAtan[2]), _mm256_mul_ps(_mm256_set1_ps(kAtan[1]), z));
  const __m256 e3 = _mm256_add_ps(e2, _mm256_mul_ps(_mm256_set1_ps(kAtan[0]), z2));
  return _mm256_add_ps(_mm256_add_ps(e0, _mm256_mul_ps(z2, e1)), _mm256_mul_ps(z4, e3));
}

struct Lanes8 {
  __m256i hue, sat, inten;
  __m256i a, d;  // for the lanes to redo
  int need;      // lanes whose hue is to be redone with the plain arithmetic
};

__attribute__((target("avx2"))) inline Lanes8 Core8(__m256i R, __m256i G, __m256i B) {
  const __m256i a = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(R, R), G), B);
  const __m256i d = _mm256_sub_epi32(G, B);
  const __m256i s = _mm256_add_epi32(_mm256_add_epi32(R, G), B);

  const __m256 alpha = _mm256_mul_ps(_mm256_cvtepi32_ps(a), _mm256_set1_ps(0.5f));
  const __m256d scale = _mm256_set1_pd(BetaScale());
  const __m128 betaLo = _mm256_cvtpd_ps(_mm256_mul_pd(scale, _mm256_cvtepi32_pd(_mm256_castsi256_si128(d))));
  const __m128 betaHi = _mm256_cvtpd_ps(_mm256_mul_pd(scale, _mm256_cvtepi32_pd(_mm256_extracti128_si256(d, 1))));
  const __m256 beta = _mm256_insertf128_ps(_mm256_castps128_ps256(betaLo), betaHi, 1);

  Lanes8 out;
  const __m256 chroma =
      _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(alpha, alpha), _mm256_mul_ps(beta, beta)));
  out.sat = _mm256_cvttps_epi32(chroma);
  out.inten = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(s), _mm256_set1_ps(kThird)));

  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 ax = _mm256_andnot_ps(sign, alpha);
  const __m256 ay = _mm256_andnot_ps(sign, beta);
  const __m256 r = _mm256_div_ps(_mm256_min_ps(ax, ay), _mm256_max_ps(ax, ay));
  const __m256 z = _mm256_mul_ps(r, r);
  __m256 p = Poly8(z);
  p = _mm256_mul_ps(p, r);
  p = _mm256_blendv_ps(p, _mm256_sub_ps(_mm256_set1_ps(kHalfPi), p), _mm256_cmp_ps(ay, ax, _CMP_GT_OQ));
  p = _mm256_blendv_ps(p, _mm256_sub_ps(_mm256_set1_ps(kPi), p), alpha);  // sign of alpha
  p = _mm256_xor_ps(p, _mm256_and_ps(beta, sign));

  const __m256 q = _mm256_mul_ps(p, _mm256_set1_ps(kAngleToHue));
  const __m256i t0 = _mm256_cvttps_epi32(q);
  const __m256 f = _mm256_andnot_ps(sign, _mm256_sub_ps(q, _mm256_cvtepi32_ps(t0)));
  const __m256 safe = _mm256_and_ps(_mm256_cmp_ps(f, _mm256_set1_ps(kMargin), _CMP_GT_OQ),
                                    _mm256_cmp_ps(f, _mm256_set1_ps(1.0f - kMargin), _CMP_LT_OQ));
  __m256i t = _mm256_add_epi32(t0, _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), t0),
                                                    _mm256_set1_epi32(255)));
  // G = B with 2R - G - B >= 0 (grey included) has the angle +0: hue 0.
  const __m256i zeroHue = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), a),
                                              _mm256_cmpeq_epi32(d, _mm256_setzero_si256()));
  t = _mm256_andnot_si256(zeroHue, t);
  out.need = _mm256_movemask_ps(
      _mm256_andnot_ps(_mm256_castsi256_ps(zeroHue), _mm256_xor_ps(safe, _mm256_castsi256_ps(_mm256_set1_epi32(-1)))));
  out.hue = t;
  out.a = a;
  out.d = d;
  return out;
}

// The lanes too near a hue boundary, redone with the plain arithmetic.
__attribute__((target("avx2"))) inline void FixHue8(Lanes8* v) {
  alignas(32) int32_t ta[8], td[8], th[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(ta), v->a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(td), v->d);
  _mm256_store_si256(reinterpret_cast<__m256i*>(th), v->hue);
  for (int j = 0; j < 8; ++j) {
    if (v->need & (1 << j)) th[j] = HsiHueExact(ta[j], td[j]);
  }
  v->hue = _mm256_load_si256(reinterpret_cast<const __m256i*>(th));
}

__attribute__((target("avx2"))) inline void Load8(const uint8_t* in, int32_t inPixel, __m256i* R, __m256i* G,
                                                  __m256i* B) {
  if (inPixel == 4) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i m = _mm256_set1_epi32(0xFF);
    *R = _mm256_and_si256(v, m);
    *G = _mm256_and_si256(_mm256_srli_epi32(v, 8), m);
    *B = _mm256_and_si256(_mm256_srli_epi32(v, 16), m);
    return;
  }
  // 24 bytes: 0 .. 15 and 8 .. 23, nothing read past the eighth pixel.
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
  const __m128i r = _mm_or_si128(
      _mm_shuffle_epi8(lo, _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
      _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1)));
  const __m128i g = _mm_or_si128(
      _mm_shuffle_epi8(lo, _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
      _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1)));
  const __m128i b = _mm_or_si128(
      _mm_shuffle_epi8(lo, _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
      _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1)));
  *R = _mm256_cvtepu8_epi32(r);
  *G = _mm256_cvtepu8_epi32(g);
  *B = _mm256_cvtepu8_epi32(b);
}

__attribute__((target("avx2"))) inline void Store8(const Lanes8& v, uint8_t* out, int32_t outPixel) {
  const __m128i h16 = _mm_packs_epi32(_mm256_castsi256_si128(v.hue), _mm256_extracti128_si256(v.hue, 1));
  const __m128i s16 = _mm_packs_epi32(_mm256_castsi256_si128(v.sat), _mm256_extracti128_si256(v.sat, 1));
  const __m128i i16 = _mm_packs_epi32(_mm256_castsi256_si128(v.inten), _mm256_extracti128_si256(v.inten, 1));
  const __m128i hs = _mm_packus_epi16(h16, s16);  // h0 .. h7, s0 .. s7
  const __m128i ii = _mm_packus_epi16(i16, i16);  // i0 .. i7, twice
  if (outPixel == 4) {
    const __m128i hsPairs = _mm_unpacklo_epi8(hs, _mm_srli_si128(hs, 8));
    const __m128i iZero = _mm_unpacklo_epi8(ii, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(hsPairs, iZero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(hsPairs, iZero));
    return;
  }
  const __m128i first = _mm_or_si128(
      _mm_shuffle_epi8(hs, _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5)),
      _mm_shuffle_epi8(ii, _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)));
  const __m128i last = _mm_or_si128(
      _mm_shuffle_epi8(hs, _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
      _mm_shuffle_epi8(ii, _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), last);
}

// ---- SSE2: four pixels per step ----

__attribute__((target("sse2"))) inline __m128 Poly4(__m128 z) {
  const __m128 z2 = _mm_mul_ps(z, z);
  const __m128 z4 = _mm_mul_ps(z2, z2);
  const __m128 e0 = _mm_add_ps(_mm_set1_ps(kAtan[6]), _mm_mul_ps(_mm_set1_ps(kAtan[5]), z));
  const __m128 e1 = _mm_add_ps(_mm_set1_ps(kAtan[4]), _mm_mul_ps(_mm_set1_ps(kAtan[3]), z));
  const __m128 e2 = _mm_add_ps(_mm_set1_ps(kAtan[2]), _mm_mul_ps(_mm_set1_ps(kAtan[1]), z));
  const __m128 e3 = _mm_add_ps(e2, _mm_mul_ps(_mm_set1_ps(kAtan[0]), z2));
  return _mm_add_ps(_mm_add_ps(e0, _mm_mul_ps(z2, e1)), _mm_mul_ps(z4, e3));
}

struct Lanes4 {
  __m128i hue, sat, inten;
};

__attribute__((target("sse2"))) inline __m128 Blend4(__m128 a, __m128 b, __m128 mask) {
  return _mm_or_ps(_mm_andnot_ps(mask, a), _mm_and_ps(mask, b));
}

__attribute__((target("sse2"))) inline Lanes4 Core4(__m128i R, __m128i G, __m128i B) {
  const __m128i a = _mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(R, R), G), B);
  const __m128i d = _mm_sub_epi32(G, B);
  const __m128i s = _mm_add_epi32(_mm_add_epi32(R, G), B);

  const __m128 alpha = _mm_mul_ps(_mm_cvtepi32_ps(a), _mm_set1_ps(0.5f));
  const __m128d scale = _mm_set1_pd(BetaScale());
  const __m128 betaLo = _mm_cvtpd_ps(_mm_mul_pd(scale, _mm_cvtepi32_pd(d)));
  const __m128 betaHi = _mm_cvtpd_ps(_mm_mul_pd(scale, _mm_cvtepi32_pd(_mm_srli_si128(d, 8))));
  const __m128 beta = _mm_movelh_ps(betaLo, betaHi);

  Lanes4 out;
  const __m128 chroma = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(alpha, alpha), _mm_mul_ps(beta, beta)));
  out.sat = _mm_cvttps_epi32(chroma);
  out.inten = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(s), _mm_set1_ps(kThird)));

  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 ax = _mm_andnot_ps(sign, alpha);
  const __m128 ay = _mm_andnot_ps(sign, beta);
  const __m128 r = _mm_div_ps(_mm_min_ps(ax, ay), _mm_max_ps(ax, ay));
  const __m128 z = _mm_mul_ps(r, r);
  __m128 p = Poly4(z);
  p = _mm_mul_ps(p, r);
  p = Blend4(p, _mm_sub_ps(_mm_set1_ps(kHalfPi), p), _mm_cmpgt_ps(ay, ax));
  p = Blend4(p, _mm_sub_ps(_mm_set1_ps(kPi), p), _mm_cmplt_ps(alpha, _mm_setzero_ps()));
  p = _mm_xor_ps(p, _mm_and_ps(beta, sign));

  const __m128 q = _mm_mul_ps(p, _mm_set1_ps(kAngleToHue));
  const __m128i t0 = _mm_cvttps_epi32(q);
  const __m128 f = _mm_andnot_ps(sign, _mm_sub_ps(q, _mm_cvtepi32_ps(t0)));
  const __m128 safe = _mm_and_ps(_mm_cmpgt_ps(f, _mm_set1_ps(kMargin)), _mm_cmplt_ps(f, _mm_set1_ps(1.0f - kMargin)));
  __m128i t = _mm_add_epi32(t0, _mm_and_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), t0), _mm_set1_epi32(255)));
  const __m128i zeroHue =
      _mm_andnot_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), a), _mm_cmpeq_epi32(d, _mm_setzero_si128()));
  t = _mm_andnot_si128(zeroHue, t);
  const int need = _mm_movemask_ps(
      _mm_andnot_ps(_mm_castsi128_ps(zeroHue), _mm_xor_ps(safe, _mm_castsi128_ps(_mm_set1_epi32(-1)))));
  if (need != 0) {
    alignas(16) int32_t ta[4], td[4], th[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(ta), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(td), d);
    _mm_store_si128(reinterpret_cast<__m128i*>(th), t);
    for (int j = 0; j < 4; ++j) {
      if (need & (1 << j)) th[j] = HsiHueExact(ta[j], td[j]);
    }
    t = _mm_load_si128(reinterpret_cast<const __m128i*>(th));
  }
  out.hue = t;
  return out;
}

}  // namespace

__attribute__((target("avx2"))) void RunAvx2(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                                             int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i R, G, B;
    Load8(in + static_cast<ptrdiff_t>(i) * inPixel, inPixel, &R, &G, &B);
    Lanes8 v = Core8(R, G, B);
    if (v.need != 0) FixHue8(&v);
    Store8(v, out + static_cast<ptrdiff_t>(i) * outPixel, outPixel);
  }
}

__attribute__((target("sse2"))) void RunSse2(const uint8_t* in, int32_t inPixel, uint8_t* out, int32_t outPixel,
                                             int32_t n) {
  for (int32_t i = 0; i + 4 <= n; i += 4) {
    const uint8_t* px = in + static_cast<ptrdiff_t>(i) * inPixel;
    alignas(16) int32_t r[4], g[4], b[4];
    for (int j = 0; j < 4; ++j) {
      r[j] = px[j * inPixel];
      g[j] = px[j * inPixel + 1];
      b[j] = px[j * inPixel + 2];
    }
    const Lanes4 v = Core4(_mm_load_si128(reinterpret_cast<const __m128i*>(r)),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(g)),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(b)));
    alignas(16) int32_t h[4], s[4], t[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(h), v.hue);
    _mm_store_si128(reinterpret_cast<__m128i*>(s), v.sat);
    _mm_store_si128(reinterpret_cast<__m128i*>(t), v.inten);
    uint8_t* o = out + static_cast<ptrdiff_t>(i) * outPixel;
    for (int j = 0; j < 4; ++j) {
      o[j * outPixel] = static_cast<uint8_t>(h[j]);
      o[j * outPixel + 1] = static_cast<uint8_t>(s[j]);
      o[j * outPixel + 2] = static_cast<uint8_t>(t[j]);
      if (outPixel == 4) o[j * outPixel + 3] = 0;
    }
  }
}

}  // namespace hsi_detail
}  // namespace vantrel

#endif  // x86
