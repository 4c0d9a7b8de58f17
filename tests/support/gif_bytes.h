// GIF data written byte by byte for the image-file tests.
#pragma once
#include <cstdint>
#include <vector>

namespace vtest {

// Appends one image data sub-block (its size byte, then the codes) holding
// LZW codes of three bits each, the first in the lowest bits.
inline void PutGifCodes3(std::vector<uint8_t>* gif, const std::vector<int>& codes) {
  std::vector<uint8_t> data;
  uint32_t acc = 0;
  int bits = 0;
  for (int c : codes) {
    acc |= uint32_t(c) << bits;
    bits += 3;
    while (bits >= 8) {
      data.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits) data.push_back(uint8_t(acc));
  gif->push_back(uint8_t(data.size()));
  gif->insert(gif->end(), data.begin(), data.end());
}

}  // namespace vtest
