// Image files of the reference host: cluster masks (16 bits a pixel), written
// as 16-bit PGM or as 16-bit grey PNG built around stb's deflate, since
// stb_image_write only writes 8-bit samples.
#include "image_internal.h"

namespace qhost {
namespace imagefiles {

namespace {

void PutChunk(Bytes* out, const char* type, const uint8_t* data, size_t len) {
  PutBe32(out, uint32_t(len));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  if (len) out->insert(out->end(), data, data + len);
  PutBe32(out, Crc32(out->data() + start, len + 4));
}

}  // namespace

// A 16-bit grey PNG: stb_image_write has no 16-bit samples, but its deflate
// is all a PNG needs besides the chunks.
bool EncodeMaskPng(const Image& img, Bytes* out, std::string* why) {
  const size_t w = size_t(img.width), h = size_t(img.height);
  Bytes raw;
  raw.reserve((1 + 2 * w) * h);
  for (size_t y = 0; y < h; ++y) {
    raw.push_back(0);  // filter: none
    const uint8_t* row = img.pixels.data() + y * w * 2;
    for (size_t x = 0; x < w; ++x) {
      raw.push_back(row[2 * x + 1]);  // big-endian samples
      raw.push_back(row[2 * x]);
    }
  }
  Bytes z;
  if (!Deflate(raw, &z)) {
    *why = "not enough memory to encode it";
    return false;
  }
  uint8_t ihdr[13];
  const uint32_t dims[2] = {uint32_t(img.width), uint32_t(img.height)};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 4; ++i) ihdr[4 * k + i] = uint8_t(dims[k] >> (24 - 8 * i));
  ihdr[8] = 16;  // bit depth
  ihdr[9] = 0;   // grey
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  out->insert(out->end(), reinterpret_cast<const uint8_t*>("\x89PNG\r\n\x1a\n"),
              reinterpret_cast<const uint8_t*>("\x89PNG\r\n\x1a\n") + 8);
  PutChunk(out, "IHDR", ihdr, sizeof ihdr);
  PutChunk(out, "IDAT", z.data(), z.size());
  PutChunk(out, "IEND", nullptr, 0);
  return true;
}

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
