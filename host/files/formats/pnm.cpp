// Image files of the reference host: cluster masks (16 bits a pixel) as
// 16-bit PGM. (As 16-bit grey PNG: image_encode_png.cpp.)
#include "host/files/internal.h"

namespace qhost {
namespace imagefiles {

bool EncodeMaskPgm(const Image& img, Bytes* out) {
  const std::string header = "P5\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n65535\n";
  out->assign(header.begin(), header.end());
  const size_t count = size_t(img.width) * size_t(img.height);
  out->resize(header.size() + count * 2);
  uint8_t* d = out->data() + header.size();
  for (size_t i = 0; i < count; ++i) {
    d[2 * i] = img.pixels[2 * i + 1];
    d[2 * i + 1] = img.pixels[2 * i];
  }
  return true;
}

}  // namespace imagefiles
}  // namespace qhost
