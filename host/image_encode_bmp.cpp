// Image files of the reference host: RGB images as 24-bit BMP, written here
// in one pass into a buffer of the file's size: the bytes stb_image_write
// writes (a 14-byte file header, a 40-byte info header with no resolution,
// the rows from the bottom up as blue, green, red, each padded with zeros
// to four bytes), a pixel at a time through its callbacks, at several
// times the cost.
#include <cstring>
#include <new>

#include "image_internal.h"

namespace qhost {
namespace imagefiles {

namespace {

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

bool EncodeBmp(const Image& img, Bytes* out, std::string* why) {
  const size_t w = size_t(img.width), h = size_t(img.height);
  const size_t pad = (4 - (w * 3) % 4) % 4;
  const size_t line = w * 3 + pad;
  try {
    out->assign(54 + line * h, 0);
  } catch (const std::bad_alloc&) {
    *why = "not enough memory to encode it";
    return false;
  }
  uint8_t* p = out->data();
  p[0] = 'B';
  p[1] = 'M';
  PutLe32(p + 2, uint32_t(54 + line * h));  // the sizes are checked far below 4 GiB
  PutLe32(p + 10, 54);
  PutLe32(p + 14, 40);
  PutLe32(p + 18, uint32_t(w));
  PutLe32(p + 22, uint32_t(h));
  p[26] = 1;   // planes
  p[28] = 24;  // bits a pixel; no compression, the rest zero
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* s = img.pixels.data() + (h - 1 - y) * w * 3;
    uint8_t* d = p + 54 + y * line;
    for (size_t x = 0; x < w; ++x, s += 3, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  return true;
}

}  // namespace imagefiles
}  // namespace qhost
