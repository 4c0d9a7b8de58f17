// PNG chunks written byte by byte for the image-file tests.
#pragma once
#include <cstddef>
#include <cstdint>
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

}  // namespace vtest
