// The host's own inflate (the PNG files of the builds without libdeflate):
// exactly the bytes zlib compressed, at every level and strategy and on
// data of every shape, and false for anything that is not exactly a zlib
// stream of the size asked for, without reading or writing out of bounds
// (the buffers here have the exact sizes: the sanitizer build sees any
// stray access).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/image_inflate.h"

#ifdef VANTREL_TEST_ZLIB
#include <zlib.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using qhost::imagefiles::Adler32;
using qhost::imagefiles::InflateZlibExactly;

// Inflates into a buffer of exactly n bytes (none for 0); the bytes, or
// nothing when it fails.
bool Inflate(const Bytes& z, size_t n, Bytes* out = nullptr) {
  std::unique_ptr<uint8_t[]> buf(n ? new uint8_t[n] : nullptr);
  // The stream too in a buffer of its own size.
  std::unique_ptr<uint8_t[]> in(z.empty() ? nullptr : new uint8_t[z.size()]);
  std::copy(z.begin(), z.end(), in.get());
  const bool ok = InflateZlibExactly(in.get(), z.size(), buf.get(), n);
  if (ok && out != nullptr) out->assign(buf.get(), buf.get() + n);
  return ok;
}

uint32_t PlainAdler(const Bytes& b) {
  uint32_t a = 1, s = 0;
  for (uint8_t v : b) {
    a = (a + v) % 65521;
    s = (s + a) % 65521;
  }
  return (s << 16) | a;
}

void PutBe32(Bytes* b, uint32_t v) {
  for (int k = 24; k >= 0; k -= 8) b->push_back(uint8_t(v >> k));
}

// Deflate blocks with the fixed codes, written by hand: literals, matches,
// and symbols no encoder writes.
class FixedWriter {
 public:
  FixedWriter() { bytes_ = {0x78, 0x01}; }
  void Header(bool last) { Bits(last ? 1 : 0, 1), Bits(1, 2); }
  void Symbol(unsigned s) {
    if (s < 144) Code(0x30 + s, 8);
    else if (s < 256) Code(0x190 + s - 144, 9);
    else if (s < 280) Code(s - 256, 7);
    else Code(0xC0 + s - 280, 8);
  }
  void Literal(uint8_t b) { Symbol(b); }
  void Match(unsigned length, unsigned distance) {
    if (length == 258) {
      Symbol(285);
    } else {
      unsigned sym = 257, base = 3, extra = 0;
      while (true) {  // the length codes in order, each with its base and extra bits
        const unsigned i = sym - 257;
        extra = i < 8 ? 0 : i / 4 - 1;
        base = i < 8 ? 3 + i : ((4 + (i & 3)) << extra) + 3;
        if (length < base + (1u << extra)) break;
        ++sym;
      }
      Symbol(sym);
      Bits(length - base, extra);
    }
    unsigned code = 0, base = 1, extra = 0;
    while (true) {
      extra = code < 4 ? 0 : code / 2 - 1;
      base = code < 4 ? 1 + code : ((2 + (code & 1)) << extra) + 1;
      if (distance < base + (1u << extra)) break;
      ++code;
    }
    Code(code, 5);
    Bits(distance - base, extra);
  }
  void DistanceCode(unsigned code) { Code(code, 5); }
  void End() { Symbol(256); }
  // The stream: the last byte padded, then the checksum of `data`.
  Bytes Finish(const Bytes& data) {
    if (used_ > 0) bytes_.push_back(acc_);
    used_ = 0;
    acc_ = 0;
    Bytes z = bytes_;
    PutBe32(&z, PlainAdler(data));
    return z;
  }
  void Bits(unsigned v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      acc_ = uint8_t(acc_ | (((v >> i) & 1u) << used_));
      if (++used_ == 8) {
        bytes_.push_back(acc_);
        acc_ = 0;
        used_ = 0;
      }
    }
  }

 private:
  void Code(unsigned code, unsigned len) {  // Huffman codes go first bit first
    for (unsigned i = len; i-- > 0;) Bits((code >> i) & 1u, 1);
  }
  Bytes bytes_;
  uint8_t acc_ = 0;
  unsigned used_ = 0;
};

// The data of the hand-written stream: literals then matches, as a
// decoder makes them.
struct Script {
  FixedWriter w;
  Bytes data;
  void Literal(uint8_t b) {
    w.Literal(b);
    data.push_back(b);
  }
  void Match(unsigned length, unsigned distance) {
    w.Match(length, distance);
    for (unsigned i = 0; i < length; ++i) data.push_back(data[data.size() - distance]);
  }
};

TEST(Inflate, HandWrittenFixedBlocksAtTheLimitsOfLengthAndDistance) {
  std::mt19937 rng(5);
  Script s;
  s.w.Header(false);
  for (int i = 0; i < 40000; ++i) s.Literal(uint8_t(rng()));
  s.Match(258, 32768);  // the longest match from the farthest byte
  s.Match(3, 32768);
  s.Match(258, 1);  // runs, and patterns of every short period
  for (unsigned d = 2; d <= 40; ++d) s.Match(3 + d * 5 % 200, d);
  s.w.End();
  s.w.Header(false);  // an empty block
  s.w.End();
  s.w.Header(true);
  for (unsigned len = 3; len <= 258; len += 17) s.Match(len, 1 + len * 101 % 30000);
  s.Literal(7);
  s.Match(10, 1);  // ends next to the end of the output: the careful loop
  s.w.End();
  const Bytes z = s.w.Finish(s.data);
  Bytes got;
  ASSERT_TRUE(Inflate(z, s.data.size(), &got));
  EXPECT_EQ(got, s.data);
  EXPECT_FALSE(Inflate(z, s.data.size() - 1));
  EXPECT_FALSE(Inflate(z, s.data.size() + 1));
}

TEST(Inflate, CodesAndDistancesNoStreamMayUseAreRefused) {
  struct Case {
    const char* name;
    void (*write)(Script& s);
  };
  const Case cases[] = {
      {"literal/length symbol 286", [](Script& s) { s.w.Symbol(286); }},
      {"literal/length symbol 287", [](Script& s) { s.w.Symbol(287); }},
      {"distance symbol 30", [](Script& s) { s.w.Symbol(257), s.w.DistanceCode(30); }},
      {"distance symbol 31", [](Script& s) { s.w.Symbol(257), s.w.DistanceCode(31); }},
      {"a distance before the first byte", [](Script& s) { s.w.Match(3, 5); }},
      {"a distance of one more than written", [](Script& s) {
         for (int i = 0; i < 300; ++i) s.Literal(uint8_t(i));
         s.w.Match(4, 304);  // 303 written
       }},
      {"block type 3", [](Script& s) {
         s.w.End();
         s.w.Bits(1, 1);
         s.w.Bits(3, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.w.Header(true);
    s.Literal(1);
    s.Literal(2);
    s.Literal(3);
    c.write(s);
    for (int i = 0; i < 400; ++i) s.w.Literal(0);  // whatever follows: far from the ends, and near them
    s.w.End();
    const Bytes z = s.w.Finish(s.data);
    for (size_t n : {size_t(3), size_t(10), size_t(1000), size_t(5000)}) EXPECT_FALSE(Inflate(z, n)) << n;
  }
  // The same stream with distance = bytes written is fine.
  Script ok;
  ok.w.Header(true);
  for (int i = 0; i < 300; ++i) ok.Literal(uint8_t(i));
  ok.Match(4, 300);
  ok.w.End();
  Bytes got;
  EXPECT_TRUE(Inflate(ok.w.Finish(ok.data), ok.data.size(), &got));
  EXPECT_EQ(got, ok.data);
}

// A zlib stream of stored blocks.
Bytes Stored(const Bytes& raw) {
  Bytes z = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t len = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + len == raw.size() ? 1 : 0);
    z.insert(z.end(), {uint8_t(len), uint8_t(len >> 8), uint8_t(~len), uint8_t(~len >> 8)});
    z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + len));
    at += len;
  } while (at < raw.size());
  PutBe32(&z, PlainAdler(raw));
  return z;
}

TEST(Inflate, HeadersTrailersAndStoredBlocks) {
  Bytes raw(70000);
  std::mt19937 rng(9);
  for (uint8_t& v : raw) v = uint8_t(rng());
  const Bytes z = Stored(raw);
  Bytes got;
  ASSERT_TRUE(Inflate(z, raw.size(), &got));
  EXPECT_EQ(got, raw);
  ASSERT_TRUE(Inflate(Stored({}), 0));

  auto with = [&](size_t at, uint8_t v) {
    Bytes b = z;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes z;
  };
  Bytes trailing = z;
  trailing.push_back(0);
  Bytes badLen = z;
  badLen[3] ^= 1;  // LEN no longer the complement of NLEN
  const Case bad[] = {
      {"not deflate", with(0, 0x77)},
      {"a window of 64 KiB", with(0, 0x88)},
      {"a wrong header check", with(1, 0x02)},
      {"a preset dictionary", with(1, 0x20)},  // FDICT set, the check right
      {"a wrong checksum", with(z.size() - 1, uint8_t(z.back() ^ 0x10))},
      {"a byte after the stream", trailing},
      {"a damaged stored length", badLen},
      {"no stream", Bytes{}},
      {"a header alone", Bytes{0x78, 0x01}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Inflate(c.z, raw.size()));
  }
  // Every window size is fine; each header's check computed.
  for (unsigned cinfo = 0; cinfo <= 7; ++cinfo) {
    Bytes b = z;
    b[0] = uint8_t(cinfo << 4 | 8);
    b[1] = uint8_t(31 - (b[0] * 256u) % 31);
    EXPECT_TRUE(Inflate(b, raw.size())) << cinfo;
  }
  // Cut short anywhere.
  for (size_t cut = 0; cut < z.size(); cut += 997) {
    EXPECT_FALSE(Inflate(Bytes(z.begin(), z.begin() + long(cut)), raw.size())) << cut;
  }
  for (size_t back = 1; back <= 12; ++back) {
    EXPECT_FALSE(Inflate(Bytes(z.begin(), z.end() - long(back)), raw.size())) << back;
  }
}

TEST(Inflate, Adler32AsDefinedAtEveryLength) {
  std::mt19937 rng(2);
  Bytes b(70000);
  for (uint8_t& v : b) v = uint8_t(rng() % 8 == 0 ? 255 : rng());
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 100u, 5551u, 5552u, 5553u, 16383u, 16384u, 16385u, 16400u, 70000u}) {
    const Bytes part(b.begin(), b.begin() + long(n));
    EXPECT_EQ(Adler32(1, part.data(), n), PlainAdler(part)) << n;
    // In two pieces, continued.
    const size_t half = n / 3;
    EXPECT_EQ(Adler32(Adler32(1, part.data(), half), part.data() + half, n - half), PlainAdler(part)) << n;
  }
  const Bytes ones(1 << 20, 255);  // the largest sums
  EXPECT_EQ(Adler32(1, ones.data(), ones.size()), PlainAdler(ones));
}

#ifdef VANTREL_TEST_ZLIB

Bytes Compress(const Bytes& raw, int level, int strategy, int windowBits = 15, int memLevel = 8) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, windowBits, memLevel, strategy), Z_OK);
  Bytes z(deflateBound(&s, uLong(raw.size())) + 16);
  s.next_in = const_cast<Bytef*>(raw.data());
  s.avail_in = uInt(raw.size());
  s.next_out = z.data();
  s.avail_out = uInt(z.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  z.resize(s.total_out);
  deflateEnd(&s);
  return z;
}

// Data of the shapes that make every kind of block and match.
std::vector<std::pair<std::string, Bytes>> Shapes() {
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, Bytes>> shapes;
  shapes.push_back({"empty", {}});
  shapes.push_back({"one byte", {42}});
  Bytes random(100000);
  for (uint8_t& v : random) v = uint8_t(rng());
  shapes.push_back({"random", random});
  Bytes runs;
  while (runs.size() < 200000) runs.insert(runs.end(), 1 + rng() % 700, uint8_t(rng() % 4));
  shapes.push_back({"runs", runs});
  static const char* const kWords[] = {"the ", "map ", "of ", "terrain ", "cluster ", "image\n", "a ", "pixel, "};
  Bytes text;
  while (text.size() < 150000) {
    const std::string w = kWords[rng() % 8];
    text.insert(text.end(), w.begin(), w.end());
  }
  shapes.push_back({"text", text});
  // Filtered rows of a smooth picture: small residuals, mostly literals.
  Bytes photo;
  for (int y = 0; y < 300; ++y) {
    photo.push_back(4);
    for (int x = 0; x < 900; ++x) photo.push_back(uint8_t(int(rng() % 9) - 4));
  }
  shapes.push_back({"residuals", photo});
  // Blocks repeated from near the end of the window.
  Bytes far(2000);
  for (uint8_t& v : far) v = uint8_t(rng());
  Bytes farData = far;
  for (int r = 0; r < 6; ++r) {
    for (int i = 0; i < 32768 - 2000 - 3 + r; ++i) farData.push_back(uint8_t(rng()));
    farData.insert(farData.end(), far.begin(), far.end());
  }
  shapes.push_back({"matches near 32768 back", farData});
  return shapes;
}

TEST(Inflate, EveryLevelAndStrategyOfZlibRoundTrips) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const auto& shape : Shapes()) {
    for (int level : {0, 1, 6, 9}) {
      for (int strategy : strategies) {
        SCOPED_TRACE(shape.first + ", level " + std::to_string(level) + ", strategy " + std::to_string(strategy));
        const Bytes& raw = shape.second;
        const Bytes z = Compress(raw, level, strategy);
        Bytes got;
        ASSERT_TRUE(Inflate(z, raw.size(), &got));
        EXPECT_TRUE(got == raw);
        EXPECT_FALSE(Inflate(z, raw.size() + 1));
        if (!raw.empty()) {
          EXPECT_FALSE(Inflate(z, raw.size() - 1));
        }
      }
    }
  }
  // Small windows and little memory: short blocks, other headers.
  const Bytes text = Shapes()[4].second;
  for (int wbits : {9, 12}) {
    for (int mem : {1, 9}) {
      Bytes got;
      EXPECT_TRUE(Inflate(Compress(text, 9, Z_DEFAULT_STRATEGY, wbits, mem), text.size(), &got));
      EXPECT_TRUE(got == text) << wbits << " " << mem;
    }
  }
}

// Every size of output near the fast loop's reserves, and every cut of the
// stream: the careful loop takes over at each place.
TEST(Inflate, SmallStreamsAndEveryCut) {
  std::mt19937 rng(4);
  for (size_t n = 0; n < 700; n += 7) {
    Bytes raw(n);
    for (size_t i = 0; i < n; ++i) raw[i] = i % 50 < 30 ? uint8_t(rng() % 3) : uint8_t(rng());
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
      const Bytes z = Compress(raw, 6, strategy);
      Bytes got;
      ASSERT_TRUE(Inflate(z, n, &got)) << n;
      EXPECT_TRUE(got == raw) << n;
      for (size_t cut = 0; cut < z.size(); ++cut) {
        ASSERT_FALSE(Inflate(Bytes(z.begin(), z.begin() + long(cut)), n)) << n << " cut at " << cut;
      }
      Bytes longer = z;
      longer.push_back(0);
      EXPECT_FALSE(Inflate(longer, n));
    }
  }
}

// zlib's own inflate as the judge of damaged streams: both must take the
// same streams and give the same bytes, and refuse the same. (Most damage
// is refused; what passes is mostly damage the checksum cannot see, such
// as the padding after the last block, but Adler-32 is weak: a few
// changed streams make other bytes with the same sum.)
TEST(Inflate, FlippedBitsAsZlibJudgesThem) {
  std::mt19937 rng(8);
  const auto shapes = Shapes();
  for (size_t k = 2; k < shapes.size(); ++k) {
    const Bytes raw(shapes[k].second.begin(), shapes[k].second.begin() + 3000);
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
      const Bytes z = Compress(raw, 6, strategy);
      for (size_t bit = 0; bit < z.size() * 8; bit += 1 + rng() % 3) {
        Bytes d = z;
        d[bit / 8] ^= uint8_t(1u << (bit % 8));
        Bytes zl(raw.size() + 1);
        uLongf zlLen = uLongf(zl.size());
        uLong used = uLong(d.size());
        const bool zlibTakes = uncompress2(zl.data(), &zlLen, d.data(), &used) == Z_OK && zlLen == raw.size() &&
                               used == d.size();
        Bytes got;
        const bool ours = Inflate(d, raw.size(), &got);
        ASSERT_EQ(ours, zlibTakes) << shapes[k].first << ", strategy " << strategy << ", bit " << bit;
        if (ours) {
          zl.resize(raw.size());
          EXPECT_TRUE(got == zl) << shapes[k].first << ", strategy " << strategy << ", bit " << bit;
        }
      }
    }
  }
}

#endif  // VANTREL_TEST_ZLIB

}  // namespace
