// PNG chunks written byte by byte for the image-file tests.
#pragma once
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace vtest {

inline uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

inline void PutBe32(std::vector<uint8_t>* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(uint8_t(v >> s));
}

// One chunk: its length, type, data and the checksum of type and data.
inline void PutChunk(std::vector<uint8_t>* b, const char* type, const std::vector<uint8_t>& data) {
  PutBe32(b, uint32_t(data.size()));
  const size_t start = b->size();
  b->insert(b->end(), type, type + 4);
  b->insert(b->end(), data.begin(), data.end());
  PutBe32(b, Crc32(b->data() + start, data.size() + 4));
}

// A zlib stream of stored blocks holding `raw`, then `tail` (bytes after the
// stream's end); `adlerFix` is added to its checksum (0 keeps it right).
inline std::vector<uint8_t> Stored(const std::vector<uint8_t>& raw, const std::vector<uint8_t>& tail = {},
                                   uint32_t adlerFix = 0) {
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t len = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + len == raw.size() ? 1 : 0);
    z.push_back(uint8_t(len));
    z.push_back(uint8_t(len >> 8));
    z.push_back(uint8_t(~len));
    z.push_back(uint8_t(~len >> 8));
    z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + len));
    at += len;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  PutBe32(&z, ((b << 16) | a) + adlerFix);
  z.insert(z.end(), tail.begin(), tail.end());
  return z;
}

struct Chunk {
  const char* type;
  std::vector<uint8_t> data;
};

// A PNG of the given header and zlib stream, the stream cut into `pieces`
// IDAT chunks, with other chunks before and after them.
inline std::vector<uint8_t> Png(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, uint8_t interlace,
                                const std::vector<uint8_t>& z, int pieces = 1, const std::vector<Chunk>& before = {},
                                const std::vector<Chunk>& after = {}) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutBe32(&ihdr, w);
  PutBe32(&ihdr, h);
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, interlace});
  PutChunk(&png, "IHDR", ihdr);
  for (const Chunk& c : before) PutChunk(&png, c.type, c.data);
  const size_t step = (z.size() + size_t(pieces) - 1) / size_t(pieces);
  for (size_t at = 0; at < z.size(); at += step)
    PutChunk(&png, "IDAT",
             std::vector<uint8_t>(z.begin() + long(at), z.begin() + long(std::min(z.size(), at + step))));
  for (const Chunk& c : after) PutChunk(&png, c.type, c.data);
  PutChunk(&png, "IEND", {});
  return png;
}

// Rows of random samples, each row with a filter byte: the filters in
// turn from `firstFilter`, or Paeth's (4) on every row but those in
// `otherRows`, which take Sub's (1), for `firstFilter` -1. (Any bytes are a
// valid filtered row.)
inline std::vector<uint8_t> FilteredRows(uint32_t w, uint32_t h, size_t bytesPerPixel, int firstFilter,
                                         uint32_t seed,
                                         const std::vector<uint32_t>& otherRows = {}) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < h; ++y) {
    const bool other = std::find(otherRows.begin(), otherRows.end(), y) != otherRows.end();
    raw.push_back(uint8_t(firstFilter < 0 ? (other ? 1 : 4) : (firstFilter + int(y)) % 5));
    for (size_t i = 0; i < w * bytesPerPixel; ++i) raw.push_back(uint8_t(rng()));
  }
  return raw;
}

}  // namespace vtest
