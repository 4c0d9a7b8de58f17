// Our own thin layer over the SSE2, AVX2 and AVX-512 intrinsics, so that each
// vector kernel is written once, as a template over the level's traits:
// Sse2 (4 float lanes, the 32-bit Windows baseline), Avx2 (8 lanes) and
// Avx512 (16 lanes).
//
// Every operation is one IEEE operation per lane with the intrinsics' own
// rounding: no fused multiply-add, no approximations, so a kernel gives the
// same bits on every level, and the plain forms' bits.
//
// The compiler may use AVX2 instructions only inside the functions that run
// after the processor check. A kernel source therefore holds the kernel
// template in a file of its own (the "-inl.h"), included once per level
// between VANTREL_BEGIN_TARGET_AVX2 and VANTREL_END_TARGET (or the SSE2 or
// AVX512 pair) inside a namespace of that level: the same text compiled for each
// instruction set. The traits themselves are defined the same way below.
#pragma once

#if defined(__i386__) || defined(__x86_64__)
#define VANTREL_HAVE_X86_VECTORS 1

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined vector, which its uninitialized-value warnings report once
// inlined into our kernels; the pragmas keep those warnings to the header's
// own lines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__clang__)
#define VANTREL_BEGIN_TARGET_SSE2 _Pragma("clang attribute push(__attribute__((target(\"sse2\"))), apply_to = function)")
#define VANTREL_BEGIN_TARGET_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define VANTREL_END_TARGET _Pragma("clang attribute pop")
#else
#define VANTREL_BEGIN_TARGET_SSE2 _Pragma("GCC push_options") _Pragma("GCC target(\"sse2\")")
#define VANTREL_BEGIN_TARGET_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define VANTREL_END_TARGET _Pragma("GCC pop_options")
#endif

VANTREL_BEGIN_TARGET_SSE2
namespace vantrel {
namespace simd {

struct Sse2 {
  using F = __m128;   // float lanes
  using I = __m128i;  // 32-bit integer lanes
  static constexpr int32_t kLanes = 4;

  static F Zero() { return _mm_setzero_ps(); }
  static F Set(float v) { return _mm_set1_ps(v); }
  static F Load(const float* p) { return _mm_loadu_ps(p); }
  static void Store(float* p, F v) { _mm_storeu_ps(p, v); }
  static F Add(F a, F b) { return _mm_add_ps(a, b); }
  static F Sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F Div(F a, F b) { return _mm_div_ps(a, b); }
  static F Min(F a, F b) { return _mm_min_ps(a, b); }
  static F Max(F a, F b) { return _mm_max_ps(a, b); }
  static F Sqrt(F a) { return _mm_sqrt_ps(a); }
  // Comparisons give all-ones lanes where true (ordered: false on NaN).
  static F Lt(F a, F b) { return _mm_cmplt_ps(a, b); }
  static F Gt(F a, F b) { return _mm_cmpgt_ps(a, b); }
  static F And(F a, F b) { return _mm_and_ps(a, b); }
  static F AndNot(F notThis, F b) { return _mm_andnot_ps(notThis, b); }
  static F Xor(F a, F b) { return _mm_xor_ps(a, b); }
  // yes where mask (all-ones lanes), no elsewhere.
  static F IfThenElse(F mask, F yes, F no) { return _mm_or_ps(_mm_andnot_ps(mask, no), _mm_and_ps(mask, yes)); }
  static int Bits(F mask) { return _mm_movemask_ps(mask); }

  static I ZeroI() { return _mm_setzero_si128(); }
  static I SetI(int32_t v) { return _mm_set1_epi32(v); }
  static I LoadI(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void StoreI(int32_t* p, I v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static I AddI(I a, I b) { return _mm_add_epi32(a, b); }
  static I SubI(I a, I b) { return _mm_sub_epi32(a, b); }
  static I AndI(I a, I b) { return _mm_and_si128(a, b); }
  static I AndNotI(I notThis, I b) { return _mm_andnot_si128(notThis, b); }
  static I GtI(I a, I b) { return _mm_cmpgt_epi32(a, b); }
  static I EqI(I a, I b) { return _mm_cmpeq_epi32(a, b); }
  static F AsF(I v) { return _mm_castsi128_ps(v); }
  static I Trunc(F v) { return _mm_cvttps_epi32(v); }  // toward zero
  static F ToFloat(I v) { return _mm_cvtepi32_ps(v); }
  // float(scale * double(v)) lane by lane: a product formed in double and
  // rounded once.
  static F ScaledInDouble(double scale, I v) {
    const __m128d s = _mm_set1_pd(scale);
    const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(s, _mm_cvtepi32_pd(v)));
    const __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(s, _mm_cvtepi32_pd(_mm_srli_si128(v, 8))));
    return _mm_movelh_ps(lo, hi);
  }

  // kLanes pixels of pixelSize (3 or 4) bytes, R, G, B first, by channel;
  // exactly kLanes * pixelSize bytes are read.
  static void LoadRgb(const uint8_t* in, int32_t pixelSize, I* r, I* g, I* b) {
    const __m128i v = PixelWords(in, pixelSize);
    const __m128i m = _mm_set1_epi32(0xFF);
    *r = _mm_and_si128(v, m);
    *g = _mm_and_si128(_mm_srli_epi32(v, 8), m);
    *b = _mm_and_si128(_mm_srli_epi32(v, 16), m);
  }
  // kLanes pixels of pixelSize (3 or 4) bytes, each from the low byte of a
  // lane: R, G, B, then the fourth byte or (3-byte pixels) the next
  // pixel's R, or 0 for the last. Exactly kLanes * pixelSize bytes read.
  static I PixelWords(const uint8_t* in, int32_t pixelSize) {
    if (pixelSize == 4) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // Bytes 0 .. 7 and 8 .. 11; the lanes from bytes 0, 3, 6 and 9.
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
    int32_t last;
    std::memcpy(&last, in + 8, 4);
    const __m128i b = _mm_cvtsi32_si128(last);
    const __m128i l01 = _mm_unpacklo_epi32(a, _mm_srli_epi64(a, 24));
    const __m128i l23 = _mm_unpacklo_epi32(_mm_or_si128(_mm_srli_epi64(a, 48), _mm_slli_epi64(b, 16)),
                                           _mm_srli_epi32(b, 8));
    return _mm_unpacklo_epi64(l01, l23);
  }
  // kLanes pixels of pixelSize (3 or 4) bytes: the channels limited to
  // 0 .. 255, then a 0 byte for a fourth; exactly kLanes * pixelSize bytes
  // are written.
  static void StoreRgb(I r, I g, I b, uint8_t* out, int32_t pixelSize) {
    // Signed, then unsigned saturation limits every channel to 0 .. 255.
    const __m128i rg = _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_packs_epi32(g, g));  // r0 .. r3 x2, g0 .. g3 x2
    const __m128i bz = _mm_packus_epi16(_mm_packs_epi32(b, b), _mm_setzero_si128());    // b0 .. b3 x2, zeros
    const __m128i rgPairs = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));             // r0 g0 r1 g1 ..
    const __m128i bZero = _mm_unpacklo_epi8(bz, _mm_setzero_si128());                 // b0 0 b1 0 ..
    StorePacked(_mm_unpacklo_epi16(rgPairs, bZero), out, pixelSize);
  }
  // ---- bytes, 16-bit lanes, gathers ----
  // The lanes (R, G, B, 1) of the pixel whose R, G, B are the low three
  // bytes of rgbx: a pixel and its count, to add to four counters.
  static I CountedPixel(uint32_t rgbx) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_cvtsi32_si128(static_cast<int>((rgbx & 0xFFFFFFu) | (uint32_t{1} << 24)));
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, zero), zero);
  }
  // CountedPixel of four pixels of kSize (3 or 4) bytes from one 16-byte
  // read at in.
  template <int kSize>
  static void CountedPixels4(const uint8_t* in, I cells[4]) {
    for (int j = 0; j < 4; ++j) {
      uint32_t word;
      std::memcpy(&word, in + j * kSize, 4);
      cells[j] = CountedPixel(word);
    }
  }
  // Lane 3 of each group of four lanes in all four.
  static F FourthOfFour(F v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)); }
  // The lanes (each 0 .. 255) as kLanes bytes.
  static void StoreBytes(I v, uint8_t* out) {
    const __m128i w = _mm_packs_epi32(v, v);
    const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
    std::memcpy(out, &bytes, 4);
  }
  // A vector of kShorts 16-bit lanes is the integer register I itself.
  static constexpr int32_t kShorts = 2 * kLanes;
  static I OrI(I a, I b) { return _mm_or_si128(a, b); }
  static I ShlI(I v, int bits) { return _mm_slli_epi32(v, bits); }
  static I ShrI(I v, int bits) { return _mm_srli_epi32(v, bits); }  // zeros shifted in
  static I MinI(I a, I b) {
    const __m128i aBigger = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(aBigger, b), _mm_andnot_si128(aBigger, a));
  }
  static I MaxI(I a, I b) {
    const __m128i aBigger = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(aBigger, a), _mm_andnot_si128(aBigger, b));
  }
  // base[idx] lane by lane (no gather instruction: four loads).
  static I GatherI(const int32_t* base, I idx) {
    alignas(16) int32_t k[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(k), idx);
    return _mm_setr_epi32(base[k[0]], base[k[1]], base[k[2]], base[k[3]]);
  }
  // base[idx] lane by lane, zero-extended. (The wider levels read four
  // bytes from each entry: one more entry must follow the last.)
  static I GatherU16(const uint16_t* base, I idx) {
    alignas(16) int32_t k[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(k), idx);
    return _mm_setr_epi32(base[k[0]], base[k[1]], base[k[2]], base[k[3]]);
  }
  // kLanes pixels from the lanes' low bytes (R, G, B first): pixelSize (3
  // or 4) bytes each, exactly kLanes * pixelSize bytes written.
  static void StorePacked(I v, uint8_t* out, int32_t pixelSize) {
    if (pixelSize == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      return;
    }
    alignas(16) uint32_t p[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
    const uint32_t w[3] = {(p[0] & 0xFFFFFFu) | p[1] << 24, (p[1] >> 8 & 0xFFFFu) | p[2] << 16,
                           (p[2] >> 16 & 0xFFu) | p[3] << 8};
    std::memcpy(out, w, 12);
  }

  // kLanes pixels of pixelSize (3 or 4) bytes as pairs of 16-bit lanes:
  // (R, G) in rg, (B, 0) in b; exactly kLanes * pixelSize bytes read.
  static void LoadPixelWords(const uint8_t* in, int32_t pixelSize, I* rg, I* b) {
    const __m128i v = PixelWords(in, pixelSize);
    *rg = _mm_or_si128(_mm_and_si128(v, _mm_set1_epi32(0xFF)),
                       _mm_slli_epi32(_mm_and_si128(v, _mm_set1_epi32(0xFF00)), 8));
    *b = _mm_and_si128(_mm_srli_epi32(v, 16), _mm_set1_epi32(0xFF));
  }
  // Per 32-bit lane: low word of a times low word of b plus high times
  // high, signed 16-bit numbers, the sum in 32 bits.
  static I MulAddPairs16(I a, I b) { return _mm_madd_epi16(a, b); }
  static I Set16(int16_t v) { return _mm_set1_epi16(v); }
  static I Load16(const void* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store16(void* p, I v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static I Add16(I a, I b) { return _mm_add_epi16(a, b); }
  static I Sub16(I a, I b) { return _mm_sub_epi16(a, b); }
  static I Eq16(I a, I b) { return _mm_cmpeq_epi16(a, b); }
  // a < b as unsigned 16-bit numbers: a signed comparison with the top bits
  // flipped.
  static I LtU16(I a, I b) {
    const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    return _mm_cmpgt_epi16(_mm_xor_si128(b, flip), _mm_xor_si128(a, flip));
  }
  // True when every 16-bit lane of mask is all ones; else the first that
  // is not.
  static bool AllTrue16(I mask) { return _mm_movemask_epi8(mask) == 0xFFFF; }
  static int32_t FirstFalse16(I mask) { return __builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(mask))) / 2; }
  // kLanes 16-bit numbers at p as 32-bit lanes: signed, or unsigned.
  static I WidenI16(const int16_t* p) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
  }
  static I WidenU16(const void* p) {
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  }
  // Running sums of the lanes (lane j: lanes 0 .. j), and the last lane in
  // every lane.
  static I ScanI(I x) {
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    return _mm_add_epi32(x, _mm_slli_si128(x, 8));
  }
  static I LastLane(I x) { return _mm_shuffle_epi32(x, 0xFF); }
  // kShorts pixels of pixelSize (3 or 4) bytes as 16-bit lanes by channel;
  // exactly kShorts * pixelSize bytes read.
  static void LoadRgb16(const uint8_t* in, int32_t pixelSize, I* r, I* g, I* b) {
    const __m128i m = _mm_set1_epi32(0xFF);
    const __m128i v0 = PixelWords(in, pixelSize);
    const __m128i v1 = PixelWords(in + 4 * pixelSize, pixelSize);
    *r = _mm_packs_epi32(_mm_and_si128(v0, m), _mm_and_si128(v1, m));
    *g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(v0, 8), m), _mm_and_si128(_mm_srli_epi32(v1, 8), m));
    *b = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(v0, 16), m), _mm_and_si128(_mm_srli_epi32(v1, 16), m));
  }
};

}  // namespace simd
}  // namespace vantrel
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX2
namespace vantrel {
namespace simd {

struct Avx2 {
  using F = __m256;
  using I = __m256i;
  static constexpr int32_t kLanes = 8;

  static F Zero() { return _mm256_setzero_ps(); }
  static F Set(float v) { return _mm256_set1_ps(v); }
  static F Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F Add(F a, F b) { return _mm256_add_ps(a, b); }
  static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F Div(F a, F b) { return _mm256_div_ps(a, b); }
  static F Min(F a, F b) { return _mm256_min_ps(a, b); }
  static F Max(F a, F b) { return _mm256_max_ps(a, b); }
  static F Sqrt(F a) { return _mm256_sqrt_ps(a); }
  static F Lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static F Gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static F And(F a, F b) { return _mm256_and_ps(a, b); }
  static F AndNot(F notThis, F b) { return _mm256_andnot_ps(notThis, b); }
  static F Xor(F a, F b) { return _mm256_xor_ps(a, b); }
  static F IfThenElse(F mask, F yes, F no) { return _mm256_blendv_ps(no, yes, mask); }
  static int Bits(F mask) { return _mm256_movemask_ps(mask); }

  static I ZeroI() { return _mm256_setzero_si256(); }
  static I SetI(int32_t v) { return _mm256_set1_epi32(v); }
  static I LoadI(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void StoreI(int32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static I AddI(I a, I b) { return _mm256_add_epi32(a, b); }
  static I SubI(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I AndI(I a, I b) { return _mm256_and_si256(a, b); }
  static I AndNotI(I notThis, I b) { return _mm256_andnot_si256(notThis, b); }
  static I GtI(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
  static I EqI(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
  static F AsF(I v) { return _mm256_castsi256_ps(v); }
  static I Trunc(F v) { return _mm256_cvttps_epi32(v); }
  static F ToFloat(I v) { return _mm256_cvtepi32_ps(v); }
  static F ScaledInDouble(double scale, I v) {
    const __m256d s = _mm256_set1_pd(scale);
    const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(s, _mm256_cvtepi32_pd(_mm256_castsi256_si128(v))));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(s, _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1))));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
  }

  // The R, G and B bytes of eight 3-byte pixels, each channel in the low
  // eight bytes of its vector: 24 bytes read as 0 .. 15 and 16 .. 23,
  // nothing past the eighth pixel.
  static void SplitRgb24(const uint8_t* in, __m128i* r, __m128i* g, __m128i* b) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 16));
    *r = _mm_or_si128(
        _mm_shuffle_epi8(lo, _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
        _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1)));
    *g = _mm_or_si128(
        _mm_shuffle_epi8(lo, _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
        _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1)));
    *b = _mm_or_si128(
        _mm_shuffle_epi8(lo, _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
        _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1)));
  }
  static void LoadRgb(const uint8_t* in, int32_t pixelSize, I* r, I* g, I* b) {
    if (pixelSize == 4) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
      const __m256i m = _mm256_set1_epi32(0xFF);
      *r = _mm256_and_si256(v, m);
      *g = _mm256_and_si256(_mm256_srli_epi32(v, 8), m);
      *b = _mm256_and_si256(_mm256_srli_epi32(v, 16), m);
      return;
    }
    // Bytes 0 .. 15 and 8 .. 23 (nothing past the eighth pixel): pixels 0 .. 3
    // from byte 0 of the low half, 4 .. 7 from byte 4 of the high one, each
    // channel's bytes then shuffled into the low bytes of the lanes.
    const __m256i px = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)), 1);
    *r = _mm256_shuffle_epi8(px, ChannelOfPixels(0));
    *g = _mm256_shuffle_epi8(px, ChannelOfPixels(1));
    *b = _mm256_shuffle_epi8(px, ChannelOfPixels(2));
  }
  // The shuffle that takes channel c of the pixels as LoadRgb lays them out.
  static I ChannelOfPixels(int c) {
    const char k = static_cast<char>(c);
    return _mm256_setr_epi8(k, -1, -1, -1, static_cast<char>(k + 3), -1, -1, -1, static_cast<char>(k + 6), -1, -1, -1,
                            static_cast<char>(k + 9), -1, -1, -1, static_cast<char>(k + 4), -1, -1, -1,
                            static_cast<char>(k + 7), -1, -1, -1, static_cast<char>(k + 10), -1, -1, -1,
                            static_cast<char>(k + 13), -1, -1, -1);
  }
  static void StoreRgb(I r, I g, I b, uint8_t* out, int32_t pixelSize) {
    const __m128i r16 = _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    const __m128i g16 = _mm_packs_epi32(_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1));
    const __m128i b16 = _mm_packs_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    // Unsigned saturation limits every channel to 0 .. 255.
    const __m128i rg = _mm_packus_epi16(r16, g16);  // r0 .. r7, g0 .. g7
    const __m128i bb = _mm_packus_epi16(b16, b16);  // b0 .. b7, twice
    if (pixelSize == 4) {
      const __m128i rgPairs = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));
      const __m128i bZero = _mm_unpacklo_epi8(bb, _mm_setzero_si128());
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rgPairs, bZero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(rgPairs, bZero));
      return;
    }
    JoinRgb24(rg, bb, out);
  }
  // Eight 3-byte pixels from rg (r0 .. r7, g0 .. g7) and bb (b0 .. b7 in
  // the low half): exactly 24 bytes written.
  static void JoinRgb24(__m128i rg, __m128i bb, uint8_t* out) {
    const __m128i first = _mm_or_si128(
        _mm_shuffle_epi8(rg, _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5)),
        _mm_shuffle_epi8(bb, _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)));
    const __m128i last = _mm_or_si128(
        _mm_shuffle_epi8(rg, _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
        _mm_shuffle_epi8(bb, _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), last);
  }
  // ---- bytes, 16-bit lanes, gathers (as Sse2) ----
  static __m128i CountedPixel(uint32_t rgbx) {
    return _mm_blend_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(rgbx))), _mm_set1_epi32(1), 8);
  }
  template <int kSize>
  static void CountedPixels4(const uint8_t* in, __m128i cells[4]) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i one = _mm_set_epi32(1, 0, 0, 0);
    for (int j = 0; j < 4; ++j) {
      const char k = static_cast<char>(j * kSize);
      const __m128i spread = _mm_setr_epi8(k, -1, -1, -1, static_cast<char>(k + 1), -1, -1, -1,
                                           static_cast<char>(k + 2), -1, -1, -1, -1, -1, -1, -1);
      cells[j] = _mm_or_si128(_mm_shuffle_epi8(v, spread), one);
    }
  }
  static F FourthOfFour(F v) { return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)); }
  static void StoreBytes(I v, uint8_t* out) {
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(w, w));
  }
  static constexpr int32_t kShorts = 2 * kLanes;
  static I OrI(I a, I b) { return _mm256_or_si256(a, b); }
  static I ShlI(I v, int bits) { return _mm256_slli_epi32(v, bits); }
  static I ShrI(I v, int bits) { return _mm256_srli_epi32(v, bits); }
  static I MinI(I a, I b) { return _mm256_min_epi32(a, b); }
  static I MaxI(I a, I b) { return _mm256_max_epi32(a, b); }
  static I GatherI(const int32_t* base, I idx) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), idx, 4);
  }
  static I GatherU16(const uint16_t* base, I idx) {
    return _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(base), idx, 2),
                            _mm256_set1_epi32(0xFFFF));
  }
  static void StorePacked(I v, uint8_t* out, int32_t pixelSize) {
    if (pixelSize == 4) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
      return;
    }
    // Each half's four pixels lose their fourth bytes, the halves' twelve
    // bytes are joined: 16 bytes and 8.
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
  }

  static void LoadPixelWords(const uint8_t* in, int32_t pixelSize, I* rg, I* b) {
    __m256i px;
    if (pixelSize == 3) {
      // Bytes 0 .. 15 and 8 .. 23: the second half's pixels start at its
      // byte 4.
      px = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)), 1);
      *rg = _mm256_shuffle_epi8(px, _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1,  //
                                                     4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1, 13, -1, 14, -1));
      *b = _mm256_shuffle_epi8(px, _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,  //
                                                    6, -1, -1, -1, 9, -1, -1, -1, 12, -1, -1, -1, 15, -1, -1, -1));
      return;
    }
    px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    *rg = _mm256_shuffle_epi8(px, _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1,  //
                                                   0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1));
    *b = _mm256_and_si256(_mm256_srli_epi32(px, 16), _mm256_set1_epi32(0xFF));
  }
  static I MulAddPairs16(I a, I b) { return _mm256_madd_epi16(a, b); }
  static I Set16(int16_t v) { return _mm256_set1_epi16(v); }
  static I Load16(const void* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store16(void* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static I Add16(I a, I b) { return _mm256_add_epi16(a, b); }
  static I Sub16(I a, I b) { return _mm256_sub_epi16(a, b); }
  static I Eq16(I a, I b) { return _mm256_cmpeq_epi16(a, b); }
  static I LtU16(I a, I b) {
    const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
    return _mm256_cmpgt_epi16(_mm256_xor_si256(b, flip), _mm256_xor_si256(a, flip));
  }
  static bool AllTrue16(I mask) { return _mm256_movemask_epi8(mask) == -1; }
  static int32_t FirstFalse16(I mask) { return __builtin_ctz(~static_cast<unsigned>(_mm256_movemask_epi8(mask))) / 2; }
  static I WidenI16(const int16_t* p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static I WidenU16(const void* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static I ScanI(I x) {
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
    // The low half's total into every lane of the high half.
    const __m256i low = _mm256_permute2x128_si256(x, x, 0x08);
    return _mm256_add_epi32(x, _mm256_shuffle_epi32(low, 0xFF));
  }
  static I LastLane(I x) { return _mm256_permutevar8x32_epi32(x, _mm256_set1_epi32(7)); }
  static void LoadRgb16(const uint8_t* in, int32_t pixelSize, I* r, I* g, I* b) {
    if (pixelSize == 4) {
      const __m256i m = _mm256_set1_epi32(0xFF);
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
      *r = Pack32To16(_mm256_and_si256(v0, m), _mm256_and_si256(v1, m));
      *g = Pack32To16(_mm256_and_si256(_mm256_srli_epi32(v0, 8), m), _mm256_and_si256(_mm256_srli_epi32(v1, 8), m));
      *b = Pack32To16(_mm256_and_si256(_mm256_srli_epi32(v0, 16), m), _mm256_and_si256(_mm256_srli_epi32(v1, 16), m));
      return;
    }
    __m128i r0, g0, b0, r1, g1, b1;
    SplitRgb24(in, &r0, &g0, &b0);
    SplitRgb24(in + 24, &r1, &g1, &b1);
    *r = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(r0, r1));
    *g = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(g0, g1));
    *b = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(b0, b1));
  }
  // lo's eight 32-bit lanes, then hi's, as 16-bit lanes (signed saturation).
  // The pack works per 128-bit half: quarters 0, 2, 1, 3 put back in order.
  static I Pack32To16(I lo, I hi) { return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8); }
};

}  // namespace simd
}  // namespace vantrel
VANTREL_END_TARGET

// AVX-512 (F, BW, DQ and VL): 16 float lanes. Comparisons give all-ones
// lanes like the narrower levels, so that the kernels read the same on
// every level; a kernel of its own may use the mask registers directly.
#if defined(__clang__)
#define VANTREL_BEGIN_TARGET_AVX512 \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,avx512f,avx512bw,avx512dq,avx512vl\"))), apply_to = function)")
#else
#define VANTREL_BEGIN_TARGET_AVX512 \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,avx512f,avx512bw,avx512dq,avx512vl\")")
#endif

VANTREL_BEGIN_TARGET_AVX512
namespace vantrel {
namespace simd {

struct Avx512 {
  using F = __m512;
  using I = __m512i;
  static constexpr int32_t kLanes = 16;

  static F Zero() { return _mm512_setzero_ps(); }
  static F Set(float v) { return _mm512_set1_ps(v); }
  static F Load(const float* p) { return _mm512_loadu_ps(p); }
  static void Store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F Add(F a, F b) { return _mm512_add_ps(a, b); }
  static F Sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F Mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F Div(F a, F b) { return _mm512_div_ps(a, b); }
  static F Min(F a, F b) { return _mm512_min_ps(a, b); }
  static F Max(F a, F b) { return _mm512_max_ps(a, b); }
  static F Sqrt(F a) { return _mm512_sqrt_ps(a); }
  static F Lt(F a, F b) { return AsF(_mm512_movm_epi32(_mm512_cmp_ps_mask(a, b, _CMP_LT_OQ))); }
  static F Gt(F a, F b) { return AsF(_mm512_movm_epi32(_mm512_cmp_ps_mask(a, b, _CMP_GT_OQ))); }
  static F And(F a, F b) { return _mm512_and_ps(a, b); }
  static F AndNot(F notThis, F b) { return _mm512_andnot_ps(notThis, b); }
  static F Xor(F a, F b) { return _mm512_xor_ps(a, b); }
  static F IfThenElse(F mask, F yes, F no) {
    return _mm512_mask_blend_ps(_mm512_movepi32_mask(_mm512_castps_si512(mask)), no, yes);
  }
  static int Bits(F mask) { return static_cast<int>(_mm512_movepi32_mask(_mm512_castps_si512(mask))); }

  static I ZeroI() { return _mm512_setzero_si512(); }
  static I SetI(int32_t v) { return _mm512_set1_epi32(v); }
  static I LoadI(const int32_t* p) { return _mm512_loadu_si512(p); }
  static void StoreI(int32_t* p, I v) { _mm512_storeu_si512(p, v); }
  static I AddI(I a, I b) { return _mm512_add_epi32(a, b); }
  static I SubI(I a, I b) { return _mm512_sub_epi32(a, b); }
  static I AndI(I a, I b) { return _mm512_and_si512(a, b); }
  static I AndNotI(I notThis, I b) { return _mm512_andnot_si512(notThis, b); }
  static I GtI(I a, I b) { return _mm512_movm_epi32(_mm512_cmpgt_epi32_mask(a, b)); }
  static I EqI(I a, I b) { return _mm512_movm_epi32(_mm512_cmpeq_epi32_mask(a, b)); }
  static F AsF(I v) { return _mm512_castsi512_ps(v); }
  static I Trunc(F v) { return _mm512_cvttps_epi32(v); }
  static F ToFloat(I v) { return _mm512_cvtepi32_ps(v); }
  static F ScaledInDouble(double scale, I v) {
    const __m512d s = _mm512_set1_pd(scale);
    const __m256 lo = _mm512_cvtpd_ps(_mm512_mul_pd(s, _mm512_cvtepi32_pd(_mm512_castsi512_si256(v))));
    const __m256 hi = _mm512_cvtpd_ps(_mm512_mul_pd(s, _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(v, 1))));
    return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
  }

  static void LoadRgb(const uint8_t* in, int32_t pixelSize, I* r, I* g, I* b) {
    if (pixelSize == 4) {
      const __m512i v = _mm512_loadu_si512(in);
      const __m512i m = _mm512_set1_epi32(0xFF);
      *r = _mm512_and_si512(v, m);
      *g = _mm512_and_si512(_mm512_srli_epi32(v, 8), m);
      *b = _mm512_and_si512(_mm512_srli_epi32(v, 16), m);
      return;
    }
    // Bytes 0 .. 31 and 32 .. 47 (nothing past the sixteenth pixel), spread
    // to four pixels from the first byte of each 128-bit lane; each
    // channel's bytes then shuffled into the low bytes of the lanes.
    const __m512i raw = _mm512_inserti32x4(
        _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), 2);
    const __m512i px =
        _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12), raw);
    auto channel = [](int c) {
      const char k = static_cast<char>(c);
      return _mm_setr_epi8(k, -1, -1, -1, static_cast<char>(k + 3), -1, -1, -1, static_cast<char>(k + 6), -1, -1, -1,
                           static_cast<char>(k + 9), -1, -1, -1);
    };
    *r = _mm512_shuffle_epi8(px, _mm512_broadcast_i32x4(channel(0)));
    *g = _mm512_shuffle_epi8(px, _mm512_broadcast_i32x4(channel(1)));
    *b = _mm512_shuffle_epi8(px, _mm512_broadcast_i32x4(channel(2)));
  }
  static void StoreRgb(I r, I g, I b, uint8_t* out, int32_t pixelSize) {
    // Every channel limited to 0 .. 255, then one byte a lane.
    const __m512i zero = _mm512_setzero_si512();
    const __m512i top = _mm512_set1_epi32(255);
    r = _mm512_min_epi32(_mm512_max_epi32(r, zero), top);
    g = _mm512_min_epi32(_mm512_max_epi32(g, zero), top);
    b = _mm512_min_epi32(_mm512_max_epi32(b, zero), top);
    if (pixelSize == 4) {
      const __m512i v = _mm512_or_si512(_mm512_or_si512(r, _mm512_slli_epi32(g, 8)), _mm512_slli_epi32(b, 16));
      _mm512_storeu_si512(out, v);
      return;
    }
    const __m128i r8 = _mm512_cvtepi32_epi8(r);
    const __m128i g8 = _mm512_cvtepi32_epi8(g);
    const __m128i b8 = _mm512_cvtepi32_epi8(b);
    Avx2::JoinRgb24(_mm_unpacklo_epi64(r8, g8), b8, out);
    Avx2::JoinRgb24(_mm_unpackhi_epi64(r8, g8), _mm_unpackhi_epi64(b8, b8), out + 24);
  }
  // Each 128-bit lane of v holding four pixels of pixelSize (3 or 4) bytes
  // from its first byte becomes their four R, four G, four B and four 0.
  static __m512i ChannelsOfFour(__m512i v, int32_t pixelSize) {
    const char s = static_cast<char>(pixelSize);
    return _mm512_shuffle_epi8(
        v, _mm512_broadcast_i32x4(_mm_setr_epi8(0, s, static_cast<char>(2 * s), static_cast<char>(3 * s), 1,
                                                static_cast<char>(s + 1), static_cast<char>(2 * s + 1),
                                                static_cast<char>(3 * s + 1), 2, static_cast<char>(s + 2),
                                                static_cast<char>(2 * s + 2), static_cast<char>(3 * s + 2), -1,
                                                -1, -1, -1)));
  }
  // ---- bytes, 16-bit lanes, gathers (as Sse2) ----
  static __m128i CountedPixel(uint32_t rgbx) { return Avx2::CountedPixel(rgbx); }
  template <int kSize>
  static void CountedPixels4(const uint8_t* in, __m128i cells[4]) {
    Avx2::CountedPixels4<kSize>(in, cells);
  }
  static F FourthOfFour(F v) { return _mm512_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)); }
  static void StoreBytes(I v, uint8_t* out) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_cvtepi32_epi8(v));
  }
  static constexpr int32_t kShorts = 2 * kLanes;
  static I OrI(I a, I b) { return _mm512_or_si512(a, b); }
  static I ShlI(I v, int bits) { return _mm512_slli_epi32(v, static_cast<unsigned>(bits)); }
  static I ShrI(I v, int bits) { return _mm512_srli_epi32(v, static_cast<unsigned>(bits)); }
  static I MinI(I a, I b) { return _mm512_min_epi32(a, b); }
  static I MaxI(I a, I b) { return _mm512_max_epi32(a, b); }
  static I GatherI(const int32_t* base, I idx) { return _mm512_i32gather_epi32(idx, base, 4); }
  static I GatherU16(const uint16_t* base, I idx) {
    return _mm512_and_si512(_mm512_i32gather_epi32(idx, base, 2), _mm512_set1_epi32(0xFFFF));
  }
  static void StorePacked(I v, uint8_t* out, int32_t pixelSize) {
    if (pixelSize == 4) {
      _mm512_storeu_si512(out, v);
      return;
    }
    // Twelve bytes a 128-bit lane, joined: 32 bytes and 16. (Byte-masked
    // stores of the 48 bytes measured twice as slow.)
    const __m512i pack = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    const __m512i packed = _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15), _mm512_shuffle_epi8(v, pack));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_castsi512_si256(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm512_extracti32x4_epi32(packed, 2));
  }

  static void LoadPixelWords(const uint8_t* in, int32_t pixelSize, I* rg, I* b) {
    if (pixelSize == 3) {
      // Bytes 0 .. 31 and 32 .. 47, spread to four pixels from the first
      // byte of each 128-bit lane.
      const __m512i raw = _mm512_inserti32x4(
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), 2);
      const __m512i px =
          _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12), raw);
      *rg = _mm512_shuffle_epi8(
          px, _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1)));
      *b = _mm512_shuffle_epi8(
          px, _mm512_broadcast_i32x4(_mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1)));
      return;
    }
    const __m512i px = _mm512_loadu_si512(in);
    *rg = _mm512_shuffle_epi8(
        px, _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1)));
    *b = _mm512_and_si512(_mm512_srli_epi32(px, 16), _mm512_set1_epi32(0xFF));
  }
  static I MulAddPairs16(I a, I b) { return _mm512_madd_epi16(a, b); }
  static I Set16(int16_t v) { return _mm512_set1_epi16(v); }
  static I Load16(const void* p) { return _mm512_loadu_si512(p); }
  static void Store16(void* p, I v) { _mm512_storeu_si512(p, v); }
  static I Add16(I a, I b) { return _mm512_add_epi16(a, b); }
  static I Sub16(I a, I b) { return _mm512_sub_epi16(a, b); }
  static I Eq16(I a, I b) { return _mm512_movm_epi16(_mm512_cmpeq_epi16_mask(a, b)); }
  static I LtU16(I a, I b) { return _mm512_movm_epi16(_mm512_cmplt_epu16_mask(a, b)); }
  static bool AllTrue16(I mask) { return static_cast<uint32_t>(_mm512_movepi16_mask(mask)) == 0xFFFFFFFFu; }
  static int32_t FirstFalse16(I mask) { return __builtin_ctz(~static_cast<uint32_t>(_mm512_movepi16_mask(mask))); }
  static I WidenI16(const int16_t* p) {
    return _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static I WidenU16(const void* p) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  // Each step adds the lanes k below (zeros shifted in).
  static I ScanI(I x) {
    const __m512i zero = _mm512_setzero_si512();
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));
    x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));
    return _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));
  }
  static I LastLane(I x) { return _mm512_permutexvar_epi32(_mm512_set1_epi32(15), x); }
  static void LoadRgb16(const uint8_t* in, int32_t pixelSize, I* r, I* g, I* b) {
    const __m512i a = ChannelBytes16(in, pixelSize);
    const __m512i c = ChannelBytes16(in + 16 * pixelSize, pixelSize);
    // R of both, then G of both; B of both.
    const __m512i rg = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), c);
    const __m512i bb = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(4, 5, 12, 13, 4, 5, 12, 13), c);
    *r = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(rg));
    *g = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(rg, 1));
    *b = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(bb));
  }
  // Sixteen pixels of pixelSize (3 or 4) bytes at p (exactly 16 * pixelSize
  // bytes read) as R0 .. R15, G0 .. G15, B0 .. B15 in the first three
  // 128-bit lanes.
  static __m512i ChannelBytes16(const uint8_t* p, int32_t pixelSize) {
    __m512i v;
    if (pixelSize == 4) {
      v = _mm512_loadu_si512(p);
    } else {
      const __m512i raw =
          _mm512_inserti32x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 2);
      v = _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0), raw);
    }
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15),
                                    ChannelsOfFour(v, pixelSize));
  }
};

}  // namespace simd
}  // namespace vantrel
VANTREL_END_TARGET

#endif  // x86
