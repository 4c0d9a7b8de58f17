// Inflating zlib streams: a two-byte header, deflate blocks (stored, with
// the fixed codes, or with codes of their own), the Adler-32 checksum of
// the output, big-endian.
//
// Deflate packs its bits from the least significant bit of each byte up;
// Huffman codes are sent from their first (most significant) bit. So the bit
// buffer is a machine word whose low bits come next in the stream, and the
// decoding tables are indexed by the next bits as they lie there: a code of
// L bits, reversed, repeated at every index whose low L bits it is.
//
// A table entry (32 bits) carries all a symbol needs:
//   bits 0-4    the bits to drop for it: the code's length (what is left of
//               it in a second-level table), with the extra bits that
//               follow lengths and distances
//   bits 8-11   the number of literals (1 or 2); the code's length alone,
//               for lengths and distances; the index width of the
//               second-level table a first-level entry points to
//   bits 12-15  what it is: literals, a length or distance, a pointer to a
//               second-level table, the end of the block; none of them for a
//               code that no stream may use
//   bits 16-31  the literals (the first in the low byte), the length's or
//               distance's base, or where the second-level table starts
//
// Where the codes of two literals together fit the first level, its entry
// holds both: photographs are mostly literals, of 6 to 9 bits.
#include "host/image_inflate.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qhost {
namespace imagefiles {

namespace {

using Word = size_t;  // the bit buffer: 32 bits on the 32-bit build, 64 on 64-bit ones
constexpr unsigned kWordBits = sizeof(Word) * 8;
constexpr unsigned kWordBytes = sizeof(Word);

static_assert(kWordBits == 32 || kWordBits == 64, "a bit buffer of 32 or 64 bits");

constexpr uint32_t kLiteral = 1u << 12;
constexpr uint32_t kBaseExtra = 1u << 13;  // a length or a distance
constexpr uint32_t kPointer = 1u << 14;
constexpr uint32_t kEndOfBlock = 1u << 15;
// An entry of 0 is a code no stream may use (literal/length symbols 286
// and 287, distance symbols 30 and 31, the holes of a code of one bit).

inline unsigned DropBits(uint32_t e) { return e & 31u; }
inline unsigned Aux(uint32_t e) { return (e >> 8) & 15u; }
inline unsigned Value(uint32_t e) { return e >> 16; }
inline Word LowBits(Word bits, unsigned k) { return bits & ((Word(1) << k) - 1); }

// First-level widths. The literal/length codes of photographs are mostly
// shorter than 11 bits; the longest code is 15.
constexpr unsigned kLitBits = 11;
constexpr unsigned kDistBits = 8;
constexpr unsigned kCodeLenBits = 7;  // code-length codes are at most 7 bits: one level
constexpr unsigned kMaxCodeBits = 15;

// Room for the second-level tables. Only complete codes have them (the
// incomplete ones allowed have a single code of one bit), so the codes that
// share a first-level entry fill a subtree: one whose longest code is d
// bits below the first level has at least d + 1 codes and takes 2^d
// entries, at most 16 / 5 entries a symbol for literals and lengths
// (d <= 4), 128 / 8 for distances (d <= 7). (The builder checks it all the
// same.)
constexpr size_t kLitEntries = (size_t(1) << kLitBits) + 286 * 16 / 5 + 1;
constexpr size_t kDistEntries = (size_t(1) << kDistBits) + 30 * 128 / 8;

// The codes of the current block, side by side so that one register
// addresses both.
struct Tables {
  uint32_t lit[kLitEntries];
  uint32_t dist[kDistEntries];
  uint32_t codeLen[size_t(1) << kCodeLenBits];
  bool fixed = false;  // lit and dist hold the fixed codes
};

enum class Alphabet { kLitLen, kDist, kCodeLen };

// The entry of `sym` with `bits` to drop.
uint32_t Entry(Alphabet a, unsigned sym, unsigned bits) {
  switch (a) {
    case Alphabet::kCodeLen: return kLiteral | bits | (uint32_t(sym) << 16);
    case Alphabet::kLitLen:
      if (sym < 256) return kLiteral | bits | (1u << 8) | (uint32_t(sym) << 16);
      if (sym == 256) return kEndOfBlock | bits;
      if (sym < 285) {
        // Lengths 3-10, then four codes to each number of extra bits 1-5.
        const unsigned i = sym - 257;
        const unsigned extra = i < 8 ? 0 : i / 4 - 1;
        const unsigned base = i < 8 ? 3 + i : ((4 + (i & 3)) << extra) + 3;
        return kBaseExtra | (bits + extra) | (bits << 8) | (uint32_t(base) << 16);
      }
      if (sym == 285) return kBaseExtra | bits | (bits << 8) | (uint32_t(258) << 16);
      return 0;
    case Alphabet::kDist:
      if (sym < 30) {
        // Distances 1-4, then two codes to each number of extra bits 1-13.
        const unsigned extra = sym < 4 ? 0 : sym / 2 - 1;
        const unsigned base = sym < 4 ? 1 + sym : ((2 + (sym & 1)) << extra) + 1;
        return kBaseExtra | (bits + extra) | (bits << 8) | (uint32_t(base) << 16);
      }
      return 0;
  }
  return 0;
}

unsigned Reverse(unsigned code, unsigned len) {
  unsigned r = 0;
  for (unsigned i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1u);
  return r;
}

// The decoding table of the canonical code of lens[0, count) (each at most
// 15; 0 for a symbol without a code): 2^rootBits first-level entries, the
// second-level tables after them, `capacity` entries in all. False for
// lengths that make no usable code: too many codes of some length for a
// prefix code, or too few to fill the code space. Too few are allowed where
// `sparse` is (the literal/length and distance codes), as zlib's inflate
// allows them, for a single code of one bit or no code at all; the entries
// left over are then unusable ones.
bool BuildTable(const uint8_t* lens, unsigned count, Alphabet a, unsigned rootBits, uint32_t* table, size_t capacity,
                bool sparse) {
  unsigned perLen[kMaxCodeBits + 1] = {};
  for (unsigned s = 0; s < count; ++s) ++perLen[lens[s]];
  perLen[0] = 0;
  long left = 1;  // code space left, in units of the current length
  unsigned maxLen = 0;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = 2 * left - long(perLen[len]);
    if (left < 0) return false;
    if (perLen[len] != 0) maxLen = len;
  }
  const size_t root = size_t(1) << rootBits;
  if (left > 0) {
    if (!sparse || maxLen > 1) return false;
    for (size_t i = 0; i < root; ++i) table[i] = 0;
    if (maxLen == 0) return true;
  }

  // The symbols in the order of their codes: by length, then by symbol.
  unsigned start[kMaxCodeBits + 2] = {};
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) start[len + 1] = start[len] + perLen[len];
  uint16_t sorted[288];
  const unsigned coded = start[kMaxCodeBits + 1];
  for (unsigned s = 0; s < count; ++s)
    if (lens[s] != 0) sorted[start[lens[s]]++] = uint16_t(s);
  // Their canonical codes: consecutive within a length, shifted left where
  // the length grows.
  uint16_t codes[288];
  unsigned code = 0, len = lens[sorted[0]];
  for (unsigned k = 0; k < coded; ++k) {
    const unsigned l = lens[sorted[k]];
    if (k > 0) code = (code + 1) << (l - len);
    len = l;
    codes[k] = uint16_t(code);
  }

  size_t next = root;  // the next free second-level entry
  size_t subStart = 0;
  unsigned subBits = 0;
  unsigned prefix = ~0u;
  for (unsigned k = 0; k < coded; ++k) {
    const unsigned sym = sorted[k], l = lens[sym];
    const unsigned rev = Reverse(codes[k], l);
    if (l <= rootBits) {
      const uint32_t e = Entry(a, sym, l);
      for (size_t i = rev; i < root; i += size_t(1) << l) table[i] = e;
      continue;
    }
    // Longer codes share a first-level entry with the codes that begin
    // with the same rootBits bits: they follow one another in this order,
    // the longest last, and its length sets the second-level width.
    const unsigned top = codes[k] >> (l - rootBits);
    if (top != prefix) {
      prefix = top;
      unsigned last = k;
      while (last + 1 < coded && unsigned(codes[last + 1] >> (lens[sorted[last + 1]] - rootBits)) == top) ++last;
      subBits = lens[sorted[last]] - rootBits;
      subStart = next;
      next += size_t(1) << subBits;
      if (next > capacity) return false;
      table[rev & (root - 1)] = kPointer | rootBits | (subBits << 8) | (uint32_t(subStart) << 16);
    }
    const uint32_t e = Entry(a, sym, l - rootBits);
    for (size_t i = rev >> rootBits; i < (size_t(1) << subBits); i += size_t(1) << (l - rootBits))
      table[subStart + i] = e;
  }
  if (a == Alphabet::kLitLen) {
    // Pairs of literals: after the first literal's L bits of index i, the
    // rest of i, shifted down, is the start of the next code; where that
    // code is a literal that fits what is left, the entry takes both. From
    // the top down, so that the smaller index read is still a single.
    for (size_t i = root; i-- > 0;) {
      const uint32_t e = table[i];
      if (!(e & kLiteral)) continue;
      const unsigned l = DropBits(e);
      const uint32_t f = table[i >> l];
      if ((f & kLiteral) && DropBits(f) <= rootBits - l)
        table[i] = kLiteral | (l + DropBits(f)) | (2u << 8) | (e & 0x00FF0000u) | ((f & 0x00FF0000u) << 8);
    }
  }
  return true;
}

// The reading state between blocks and between the two decoding loops.
// `pos` is the next byte of z to enter the bit buffer; the careful loop
// reads zeros beyond the end, so pos may pass zn, by the bytes of zeros in
// the buffer. The stream's bits consumed so far are 8 * pos - count.
struct Stream {
  const uint8_t* z;
  size_t zn;
  size_t pos;
  Word bits;
  unsigned count;  // valid bits in `bits`, the low ones
  uint8_t* out;
  size_t n;
  size_t at;  // bytes written
};

// Tops the bit buffer up, a byte at a time, to more than kWordBits - 8 bits
// (zeros beyond the end of the input). False once a bit beyond the end has
// been consumed: the stream is cut short.
inline bool Refill(Stream& s) {
  while (s.count <= kWordBits - 8) {
    const Word b = s.pos < s.zn ? s.z[s.pos] : 0;
    s.bits |= b << s.count;
    ++s.pos;
    s.count += 8;
  }
  return s.pos <= s.zn || (s.pos - s.zn) * 8 <= s.count;
}

inline void Drop(Stream& s, unsigned k) {
  s.bits >>= k;
  s.count -= k;
}

// The next k bits (k <= 16).
inline bool Take(Stream& s, unsigned k, unsigned* v) {
  if (s.count < k && !Refill(s)) return false;
  *v = unsigned(LowBits(s.bits, k));
  Drop(s, k);
  return true;
}

enum class Codes { kEnd, kNearEdge, kBad };

// The input and output the fast loop keeps in reserve. Each round of the
// loop tops the buffer up at most four times (before the first symbol,
// after the first literals, before the distance and after a distance's
// long code), each reading one word and moving on at most a word less a
// byte; and it writes at most two literals and a match of 258 bytes whose
// copy runs up to 15 bytes past its end.
constexpr size_t kInReserve = 4 * kWordBytes;
constexpr size_t kOutReserve = 2 + 258 + 15;

inline void PutLiterals(uint8_t* out, uint32_t e) {
  const uint16_t v = uint16_t(Value(e));
  std::memcpy(out, &v, 2);  // the second byte is overwritten next where there is one literal
}

// A length's or distance's value: its base and the extra bits after its
// code, from the bits as they were before the entry's bits were dropped.
// (The masks from a table: the 32-bit build is short of registers for
// computing them.)
alignas(64) const uint32_t kLowMask[32] = {
    0x0,       0x1,       0x3,       0x7,       0xF,       0x1F,       0x3F,       0x7F,
    0xFF,      0x1FF,     0x3FF,     0x7FF,     0xFFF,     0x1FFF,     0x3FFF,     0x7FFF,
    0xFFFF,    0x1FFFF,   0x3FFFF,   0x7FFFF,   0xFFFFF,   0x1FFFFF,   0x3FFFFF,   0x7FFFFF,
    0xFFFFFF,  0x1FFFFFF, 0x3FFFFFF, 0x7FFFFFF, 0xFFFFFFF, 0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF};
inline size_t BasePlusExtra(uint32_t e, Word before) {
  return Value(e) + ((uint32_t(before) & kLowMask[DropBits(e)]) >> Aux(e));
}

// The symbols of one block while the ends are far away: words read from the
// input without checks, matches copied by blocks. Stops at the end of the
// block, at a bad code or distance, or where the reserves run out. Inlined
// where the tables are a local of the caller: on the 32-bit build they are
// then addressed from the stack pointer, which leaves a register free.
inline __attribute__((always_inline)) Codes FastCodes(Stream& s, const Tables& t) {
  if (s.pos > s.zn || s.zn - s.pos < kInReserve || s.n - s.at < kOutReserve) return Codes::kNearEdge;
  Word bits = s.bits;
  unsigned count = s.count;
  size_t pos = s.pos;
  if (count == kWordBits) {
    // A full buffer (the careful reads fill it up): its last byte goes
    // back to the input, so that the word read below has room.
    bits = LowBits(bits, kWordBits - 8);
    count -= 8;
    --pos;
  }
  const uint8_t* in = s.z + pos;
  const uint8_t* const inLast = s.z + (s.zn - kInReserve);
  uint8_t* const begin = s.out;
  uint8_t* out = s.out + s.at;
  uint8_t* const outLast = s.out + (s.n - kOutReserve);
  Codes result = Codes::kNearEdge;

  // At least kWordBits - 8 valid bits after it. The word read lands above
  // the valid bits; its bytes that do not fit whole are read again next
  // time, into the same places, so the bits above `count` are always the
  // stream's own.
  auto refill = [&]() __attribute__((always_inline)) {
    Word w;
    std::memcpy(&w, in, sizeof w);
    bits |= w << count;
    in += (kWordBits - 1 - count) >> 3;
    count |= kWordBits - 8;
  };
  auto drop = [&](unsigned k) __attribute__((always_inline)) {
    bits >>= k;
    count -= k;
  };

  while (in <= inLast && out <= outLast) {
    refill();  // >= 24 bits
    uint32_t e = t.lit[bits & ((1u << kLitBits) - 1)];
    if (e & kLiteral) {
      // First-level literals take at most kLitBits bits, which leaves
      // enough for the next first-level look-up.
      drop(DropBits(e));
      PutLiterals(out, e);
      out += Aux(e);
      e = t.lit[bits & ((1u << kLitBits) - 1)];
      if (e & kLiteral) {
        drop(DropBits(e));
        PutLiterals(out, e);
        out += Aux(e);
        continue;
      }
      refill();  // the entry read stays right: refilling adds bits above
    }
    if (e & kPointer) {
      drop(DropBits(e));
      e = t.lit[Value(e) + LowBits(bits, Aux(e))];
    }
    // A length's code and extra bits take at most 15 + 5 of the 24.
    Word before = bits;
    drop(DropBits(e));
    if (e & kLiteral) {
      *out++ = uint8_t(Value(e));  // one: second-level codes are long
      continue;
    }
    if (!(e & kBaseExtra)) {
      result = e & kEndOfBlock ? Codes::kEnd : Codes::kBad;
      break;
    }
    const size_t length = BasePlusExtra(e, before);
    refill();
    uint32_t d = t.dist[bits & ((1u << kDistBits) - 1)];
    if (d & kPointer) {
      drop(DropBits(d));
      d = t.dist[Value(d) + LowBits(bits, Aux(d))];
      // Up to 7 + 13 bits, of which not all may be there yet (32-bit
      // buffer only); a first-level code and its extra bits fit.
      if (count < DropBits(d)) refill();
    }
    before = bits;
    drop(DropBits(d));
    const size_t distance = BasePlusExtra(d, before);
    if (!(d & kBaseExtra) || distance > size_t(out - begin)) {
      result = Codes::kBad;
      break;
    }
    uint8_t* dst = out;
    const uint8_t* src = out - distance;
    out += length;
    if (distance >= 16) {
      // Each block read lies before the block written.
      do {
        std::memcpy(dst, src, 16);
        dst += 16;
        src += 16;
      } while (dst < out);
    } else if (distance == 1) {
      uint8_t run[16];
      std::memset(run, *src, 16);
      do {
        std::memcpy(dst, run, 16);
        dst += 16;
      } while (dst < out);
    } else if (distance >= 8) {
      do {
        std::memcpy(dst, src, 8);
        dst += 8;
        src += 8;
      } while (dst < out);
    } else {
      do {
        *dst++ = *src++;
      } while (dst < out);
    }
  }
  s.pos = size_t(in - s.z);
  s.bits = LowBits(bits, count);  // count < kWordBits here
  s.count = count;
  s.at = size_t(out - begin);
  return result;
}

// The rest of a block near the ends: every read and write checked.
Codes CarefulCodes(Stream& s, const Tables& t) {
  for (;;) {
    if (!Refill(s)) return Codes::kBad;  // > 24 bits
    uint32_t e = t.lit[s.bits & ((1u << kLitBits) - 1)];
    if (e & kPointer) {
      Drop(s, DropBits(e));
      e = t.lit[Value(e) + LowBits(s.bits, Aux(e))];
    }
    Word before = s.bits;
    Drop(s, DropBits(e));
    if (e & kLiteral) {
      const unsigned k = Aux(e);
      if (s.n - s.at < k) return Codes::kBad;
      s.out[s.at] = uint8_t(Value(e));
      if (k == 2) s.out[s.at + 1] = uint8_t(Value(e) >> 8);
      s.at += k;
      continue;
    }
    if (!(e & kBaseExtra)) return e & kEndOfBlock ? Codes::kEnd : Codes::kBad;
    const size_t length = BasePlusExtra(e, before);
    if (!Refill(s)) return Codes::kBad;
    uint32_t d = t.dist[s.bits & ((1u << kDistBits) - 1)];
    if (d & kPointer) {
      Drop(s, DropBits(d));
      d = t.dist[Value(d) + LowBits(s.bits, Aux(d))];
      if (s.count < DropBits(d) && !Refill(s)) return Codes::kBad;
    }
    before = s.bits;
    Drop(s, DropBits(d));
    if (!(d & kBaseExtra)) return Codes::kBad;
    const size_t distance = BasePlusExtra(d, before);
    if (distance > s.at || length > s.n - s.at) return Codes::kBad;
    uint8_t* dst = s.out + s.at;
    const uint8_t* src = dst - distance;
    for (size_t i = 0; i < length; ++i) dst[i] = src[i];
    s.at += length;
  }
}

// The byte after the bits consumed, once the rest of the current byte is
// dropped; false if that lies beyond the input (bits past the end were
// consumed). Empties the bit buffer.
bool AlignToByte(Stream& s, size_t* at) {
  Drop(s, s.count & 7u);
  const size_t p = s.pos - s.count / 8;
  if (p > s.zn) return false;
  *at = p;
  s.pos = p;
  s.bits = 0;
  s.count = 0;
  return true;
}

bool StoredBlock(Stream& s) {
  size_t p;
  if (!AlignToByte(s, &p) || s.zn - p < 4) return false;
  const unsigned len = unsigned(s.z[p]) | (unsigned(s.z[p + 1]) << 8);
  const unsigned nlen = unsigned(s.z[p + 2]) | (unsigned(s.z[p + 3]) << 8);
  if (len != (~nlen & 0xFFFFu)) return false;
  p += 4;
  if (s.zn - p < len || s.n - s.at < len) return false;
  if (len > 0) std::memcpy(s.out + s.at, s.z + p, len);
  s.at += len;
  s.pos = p + len;
  return true;
}

// A block's own codes: their counts, the code-length code, then the code
// lengths of both alphabets, run-length coded with it.
bool DynamicTables(Stream& s, Tables& t) {
  unsigned hlit, hdist, hclen;
  if (!Take(s, 5, &hlit) || !Take(s, 5, &hdist) || !Take(s, 4, &hclen)) return false;
  const unsigned nlit = hlit + 257, ndist = hdist + 1, ncl = hclen + 4;
  if (nlit > 286 || ndist > 30) return false;
  static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint8_t cl[19] = {};
  for (unsigned i = 0; i < ncl; ++i) {
    unsigned v;
    if (!Take(s, 3, &v)) return false;
    cl[kOrder[i]] = uint8_t(v);
  }
  if (!BuildTable(cl, 19, Alphabet::kCodeLen, kCodeLenBits, t.codeLen, size_t(1) << kCodeLenBits, false))
    return false;
  uint8_t lens[286 + 30];
  const unsigned total = nlit + ndist;
  for (unsigned i = 0; i < total;) {
    if (!Refill(s)) return false;  // a code of up to 7 bits and up to 7 extra bits
    const uint32_t e = t.codeLen[s.bits & ((1u << kCodeLenBits) - 1)];
    Drop(s, DropBits(e));
    const unsigned sym = Value(e);
    if (sym < 16) {
      lens[i++] = uint8_t(sym);
      continue;
    }
    unsigned repeat, value = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lens[i - 1];
      repeat = 3 + unsigned(LowBits(s.bits, 2));
      Drop(s, 2);
    } else if (sym == 17) {
      repeat = 3 + unsigned(LowBits(s.bits, 3));
      Drop(s, 3);
    } else {
      repeat = 11 + unsigned(LowBits(s.bits, 7));
      Drop(s, 7);
    }
    if (repeat > total - i) return false;
    std::memset(lens + i, int(value), repeat);
    i += repeat;
  }
  if (lens[256] == 0) return false;  // no end of block
  t.fixed = false;
  return BuildTable(lens, nlit, Alphabet::kLitLen, kLitBits, t.lit, kLitEntries, true) &&
         BuildTable(lens + nlit, ndist, Alphabet::kDist, kDistBits, t.dist, kDistEntries, true);
}

void FixedTables(Tables& t) {
  if (t.fixed) return;
  uint8_t lens[288];
  for (unsigned s = 0; s < 288; ++s) lens[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  BuildTable(lens, 288, Alphabet::kLitLen, kLitBits, t.lit, kLitEntries, false);
  uint8_t dl[32];
  std::memset(dl, 5, sizeof dl);
  BuildTable(dl, 32, Alphabet::kDist, kDistBits, t.dist, kDistEntries, false);
  t.fixed = true;
}

constexpr uint32_t kAdlerMod = 65521;

}  // namespace

uint32_t Adler32(uint32_t adler, const uint8_t* p, size_t n) {
  uint32_t a = adler & 0xFFFFu, b = adler >> 16;
#if defined(__SSE2__)
  // Runs of 16-byte blocks. Over a run of L bytes x_0 .. x_{L-1}:
  //   a += sum x_i,   b += L * a_before + sum (L - i) x_i,
  // and with i = 16 k + j (block k of m, byte j) the weight L - i is
  // 16 (m - 1 - k) + (16 - j): the sum of the blocks before each block,
  // times 16, plus each block's bytes weighted 16 .. 1. Lanes of 32 bits
  // hold them; a run of at most 1024 blocks keeps each below 2^31.
  const __m128i zero = _mm_setzero_si128();
  const __m128i weightsLo = _mm_set_epi16(9, 10, 11, 12, 13, 14, 15, 16);
  const __m128i weightsHi = _mm_set_epi16(1, 2, 3, 4, 5, 6, 7, 8);
  while (n >= 16) {
    const size_t blocks = n / 16 < 1024 ? n / 16 : 1024;
    __m128i sums = zero, before = zero, weighted = zero;
    for (size_t k = 0; k < blocks; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      before = _mm_add_epi32(before, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsLo));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsHi));
    }
    alignas(16) uint32_t s[4], f[4], w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), sums);
    _mm_store_si128(reinterpret_cast<__m128i*>(f), before);
    _mm_store_si128(reinterpret_cast<__m128i*>(w), weighted);
    const uint64_t len = 16 * uint64_t(blocks);
    const uint64_t sum = uint64_t(s[0]) + s[1] + s[2] + s[3];
    const uint64_t nb = uint64_t(b) + len * a + 16 * (uint64_t(f[0]) + f[1] + f[2] + f[3]) +
                        (uint64_t(w[0]) + w[1] + w[2] + w[3]);
    a = uint32_t((a + sum) % kAdlerMod);
    b = uint32_t(nb % kAdlerMod);
    p += len;
    n -= size_t(len);
  }
#endif
  // 5552 bytes is the longest run whose sums fit 32 bits before reducing.
  while (n > 0) {
    const size_t run = n < 5552 ? n : 5552;
    for (size_t i = 0; i < run; ++i) {
      a += p[i];
      b += a;
    }
    a %= kAdlerMod;
    b %= kAdlerMod;
    p += run;
    n -= run;
  }
  return (b << 16) | a;
}

bool InflateZlibExactly(const uint8_t* z, size_t zn, uint8_t* out, size_t n) {
  // The header: deflate with a window of at most 32 KiB, its check, no
  // preset dictionary.
  if (zn < 2) return false;
  const unsigned cmf = z[0], flg = z[1];
  if ((cmf & 15u) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20u) != 0) return false;

  Tables t;  // 16 KB, on the stack: see FastCodes
  Stream s{z, zn, 2, 0, 0, out, n, 0};
  uint32_t adler = 1;
  unsigned last = 0;
  do {
    unsigned header;
    if (!Take(s, 3, &header)) return false;
    last = header & 1u;
    const size_t from = s.at;
    switch (header >> 1) {
      case 0:
        if (!StoredBlock(s)) return false;
        break;
      case 1:
      case 2: {
        if (header >> 1 == 1) {
          FixedTables(t);
        } else if (!DynamicTables(s, t)) {
          return false;
        }
        Codes c = FastCodes(s, t);
        if (c == Codes::kNearEdge) c = CarefulCodes(s, t);
        if (c != Codes::kEnd) return false;
        break;
      }
      default: return false;
    }
    // Summed while the block's output is still in the cache.
    adler = Adler32(adler, out + from, s.at - from);
  } while (!last);

  size_t p;
  if (!AlignToByte(s, &p) || zn - p != 4 || s.at != n) return false;
  const uint32_t stored = (uint32_t(z[p]) << 24) | (uint32_t(z[p + 1]) << 16) | (uint32_t(z[p + 2]) << 8) | z[p + 3];
  return stored == adler;
}

}  // namespace imagefiles
}  // namespace qhost
