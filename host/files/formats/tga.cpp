// TGA files: read by stb after the checks here; RGB images written by stb,
// run-length encoded.
#include "host/files/formats/format.h"

namespace qhost {
namespace imagefiles {

namespace {

// A TGA header as stb's decoder recognises one (TGA has no signature).
bool LooksLikeTga(ByteSpan b) {
  if (b.size() < 18) return false;
  const unsigned mapType = b[1], type = b[2], bpp = b[16];
  if (mapType > 1) return false;
  if (mapType == 1) {
    if (type != 1 && type != 9) return false;
    const unsigned entry = b[7];
    if (entry != 8 && entry != 15 && entry != 16 && entry != 24 && entry != 32) return false;
    if (bpp != 8 && bpp != 16) return false;
  } else {
    if (type != 2 && type != 3 && type != 10 && type != 11) return false;
  }
  if (Le16(&b[12]) < 1 || Le16(&b[14]) < 1) return false;
  return bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
}

bool SniffTga(ByteSpan b) { return LooksLikeTga(b); }

// The header; then every pixel, packet by packet when run-length encoded.
Verdict CheckTga(ByteSpan b) {
  const Format f = Format::kTga;
  const uint8_t* p = b.data();
  const size_t n = b.size();
  if (n < 18) return Truncated(f);
  const int64_t w = Le16(p + 12), h = Le16(p + 14);
  Verdict v = SizeAllowed(f, w, h);
  if (!v.ok) return v;
  const unsigned type = p[2];
  const size_t pixelBytes = (size_t(p[16]) + 7) / 8;
  size_t pos = 18 + size_t(p[0]);
  if (p[1] == 1) pos += size_t(Le16(p + 5)) * ((size_t(p[7]) + 7) / 8);
  if (pos > n) return Truncated(f);
  const uint64_t pixels = uint64_t(w) * uint64_t(h);
  if (type >= 9) {
    uint64_t done = 0;
    while (done < pixels) {
      if (pos >= n) return Truncated(f);
      const uint8_t head = p[pos++];
      const size_t count = size_t(head & 0x7F) + 1;
      const size_t data = (head & 0x80) ? pixelBytes : count * pixelBytes;
      if (n - pos < data) return Truncated(f);
      pos += data;
      done += count;
    }
  } else if (uint64_t(n - pos) < pixels * pixelBytes) {
    return Truncated(f);
  }
  return Fine();
}

bool WriteTga(const std::string& path, const Image& image, std::string* why) {
  return WriteEncoded(path, EncodeTga, image, why);
}

const char* const kExtensions[] = {"tga", nullptr};

}  // namespace

const FileFormat kTgaFormat = {
    Format::kTga, "TGA", "TGA", kExtensions,
    SniffTga, CheckTga, nullptr, nullptr, nullptr, nullptr, nullptr,  // read: stb alone
    kRgbMaps, 65535, false, WriteTga,                         // 16-bit size fields
    0, nullptr, nullptr, nullptr, nullptr};

}  // namespace imagefiles
}  // namespace qhost
