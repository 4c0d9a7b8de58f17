// CRC-32 of PNG chunks.
//
// The register is reflected: bit 0 of the register is the coefficient of
// x^31, and a byte's bit 0 enters first. A step of one byte is
//   c = T0[(c ^ byte) & 0xFF] ^ (c >> 8),
// and eight bytes at once fold the register into the first four of them and
// look each of the eight up in the table of its distance from the end
// (T7 for the first, T0 for the last): one dependent step per eight bytes
// instead of eight.
//
// Folding: with the register XORed into the first four bytes, the CRC of a
// message is that of the same message started from a register of zero, and
// that CRC only depends on the message as a polynomial modulo P (times
// x^32). A 128-bit piece A followed by 128 bits D can therefore be replaced
// by one 128-bit piece congruent to A * x^128 + D: two carry-less products
// of A's halves by x^(128 + 32) and x^(128 - 32) modulo P (reflected, and
// one bit over for the product's reflection) XORed with D. Four pieces are
// carried side by side, each folded over 512 bits, so that the products of
// one step do not wait for each other; they are then folded into one, and
// the last piece's CRC from a register of zero is taken through the tables.
#include "host/image_crc32.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define QHOST_CRC_FOLDED 1
#endif

#ifdef QHOST_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace qhost {
namespace imagefiles {

namespace {

struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (int s = 1; s < 8; ++s) {
      for (uint32_t i = 0; i < 256; ++i) t[s][i] = t[0][t[s - 1][i] & 0xFFu] ^ (t[s - 1][i] >> 8);
    }
  }
};

const Tables& TheTables() {
  static const Tables tables;
  return tables;
}

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The register c (not inverted) carried over n bytes.
uint32_t UpdateTables(uint32_t c, const uint8_t* p, size_t n) {
  const Tables& tb = TheTables();
  const uint32_t(&t)[8][256] = tb.t;
  for (; n >= 8; n -= 8, p += 8) {
    const uint32_t lo = Le32(p) ^ c;
    const uint32_t hi = Le32(p + 4);
    c = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xFFu] ^ (c >> 8);
  return c;
}

#if defined(QHOST_CRC_FOLDED)

__attribute__((target("sse2,pclmul"))) inline __m128i Fold(__m128i x, __m128i k, __m128i d) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), d);
}

__attribute__((target("sse2,pclmul"))) inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register c (not inverted) carried over n >= 64 bytes.
__attribute__((target("sse2,pclmul"))) uint32_t UpdateFolded(uint32_t c, const uint8_t* p, size_t n) {
  // Low halves: x^(d + 32) mod P, high halves: x^(d - 32) mod P, reflected
  // and shifted by one, for d = 512 (four pieces apart) and d = 128 (one).
  const __m128i k512 = _mm_set_epi32(0x00000001, int(0xc6e41596u), 0x00000001, 0x54442bd4);
  const __m128i k128 = _mm_set_epi32(0x00000000, int(0xccaa009eu), 0x00000001, 0x751997d0);
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(int(c)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x0 = Fold(x0, k512, Load(p));
    x1 = Fold(x1, k512, Load(p + 16));
    x2 = Fold(x2, k512, Load(p + 32));
    x3 = Fold(x3, k512, Load(p + 48));
  }
  x0 = Fold(x0, k128, x1);
  x0 = Fold(x0, k128, x2);
  x0 = Fold(x0, k128, x3);
  for (; n >= 16; n -= 16, p += 16) x0 = Fold(x0, k128, Load(p));
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x0);
  return UpdateTables(UpdateTables(0, last, 16), p, n);
}

bool HaveCarryless() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") && __builtin_cpu_supports("pclmul");
  }();
  return have;
}

#endif

}  // namespace

uint32_t Crc32Tables(const uint8_t* p, size_t n) { return ~UpdateTables(~0u, p, n); }

uint32_t Crc32Folded(const uint8_t* p, size_t n) {
#if defined(QHOST_CRC_FOLDED)
  if (HaveCarryless() && n >= 64) return ~UpdateFolded(~0u, p, n);
#endif
  return Crc32Tables(p, n);
}

bool Crc32FoldedAvailable() {
#if defined(QHOST_CRC_FOLDED)
  return HaveCarryless();
#else
  return false;
#endif
}

uint32_t Crc32(const uint8_t* p, size_t n) {
#ifdef QHOST_WITH_LIBDEFLATE
  // Many times faster on the megabytes of a photograph's image data.
  return uint32_t(libdeflate_crc32(0, p, n));
#else
  // Below this, the tables' form is as fast: the pieces cost their setting up.
  constexpr size_t kFoldedMinBytes = 256;
  return n >= kFoldedMinBytes ? Crc32Folded(p, n) : Crc32Tables(p, n);
#endif
}

}  // namespace imagefiles
}  // namespace qhost
