// crosscheck --damaged-files: a fixed corpus of damaged image files (PNG,
// JPEG, BMP, GIF: cut short, bytes changed, PNG chunks changed with their
// checksums made right again so that the damage reaches the decoder), each
// loaded as the host loads a file, with one line a file: accepted with the
// digest of its pixels, or refused. JPEG files of every kind the host reads
// (sampling, progressive, grey, CMYK ...) are in it whole and damaged. Both
// builds must print the same lines.
#include "crosscheck/damaged_files.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crosscheck/jpeg_variants.h"
#include "host/files/image_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t Fnv1a(const Bytes& b) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

uint32_t Crc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

void Be32(Bytes* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(uint8_t(v >> s));
}
void Chunk(Bytes* b, const char* type, const Bytes& data) {
  Be32(b, uint32_t(data.size()));
  const size_t start = b->size();
  b->insert(b->end(), type, type + 4);
  b->insert(b->end(), data.begin(), data.end());
  Be32(b, Crc(b->data() + start, data.size() + 4));
}

// Every chunk's checksum made right again.
void FixCrcs(Bytes* b) {
  for (size_t pos = 8; pos + 12 <= b->size();) {
    const size_t len = (size_t((*b)[pos]) << 24) | (size_t((*b)[pos + 1]) << 16) | (size_t((*b)[pos + 2]) << 8) |
                       size_t((*b)[pos + 3]);
    if (len > b->size() - pos - 12) return;
    const uint32_t c = Crc(b->data() + pos + 4, len + 4);
    for (int i = 0; i < 4; ++i) (*b)[pos + 8 + len + size_t(i)] = uint8_t(c >> (24 - 8 * i));
    pos += 12 + len;
  }
}

// A zlib stream of stored blocks.
Bytes Stored(const Bytes& raw) {
  Bytes z = {0x78, 0x01, 1, uint8_t(raw.size()), uint8_t(raw.size() >> 8), uint8_t(~raw.size()),
             uint8_t(~raw.size() >> 8)};
  z.insert(z.end(), raw.begin(), raw.end());
  uint32_t a = 1, s = 0;
  for (uint8_t c : raw) a = (a + c) % 65521, s = (s + a) % 65521;
  Be32(&z, (s << 16) | a);
  return z;
}

Bytes PalettePng() {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  Be32(&ihdr, 16), Be32(&ihdr, 8);
  ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});
  Chunk(&b, "IHDR", ihdr);
  Bytes plte;
  for (int i = 0; i < 20; ++i) plte.insert(plte.end(), {uint8_t(i * 12), uint8_t(255 - i * 9), uint8_t(i * 5)});
  Chunk(&b, "PLTE", plte);
  Bytes raw;
  for (int y = 0; y < 8; ++y) {
    raw.push_back(0);
    for (int x = 0; x < 16; ++x) raw.push_back(uint8_t((x + y * 3) % 24));  // some past the palette
  }
  Chunk(&b, "IDAT", Stored(raw));
  Chunk(&b, "IEND", {});
  return b;
}

// A small picture written by the host in a format, as its bytes.
Bytes Written(const std::string& ext) {
  qhost::Image img;
  img.mapType = 3;
  img.width = 24;
  img.height = 16;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      img.pixels.insert(img.pixels.end(), {uint8_t(x * 10), uint8_t(y * 15), uint8_t((x * y) & 0xFF)});
  const std::string name = "damaged-base." + ext;
  std::string error;
  if (!qhost::WriteImageFile(name, ext, img, &error)) return Bytes();
  Bytes b;
  if (FILE* f = std::fopen(name.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(uint8_t(c));
    std::fclose(f);
  }
  std::remove(name.c_str());
  return b;
}

// A 4 x 4 GIF of four colours, LZW codes of 3 bits.
Bytes Gif() {
  Bytes g = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0x81, 0, 0};
  const uint8_t colours[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  g.insert(g.end(), colours, colours + 12);
  g.insert(g.end(), {',', 0, 0, 0, 0, 4, 0, 4, 0, 0, 2});
  // Clear (4), then each pixel's index as its own code, then end (5).
  std::vector<int> codes = {4};
  for (int i = 0; i < 16; ++i) codes.push_back(i % 4);
  codes.push_back(5);
  Bytes data;
  uint32_t acc = 0;
  int bits = 0, size = 3, next = 6;
  for (size_t i = 0; i < codes.size(); ++i) {
    acc |= uint32_t(codes[i]) << bits;
    bits += size;
    while (bits >= 8) data.push_back(uint8_t(acc)), acc >>= 8, bits -= 8;
    if (i > 0 && codes[i] < 4 && ++next == (1 << size) && size < 12) ++size;
  }
  if (bits > 0) data.push_back(uint8_t(acc));
  g.push_back(uint8_t(data.size()));
  g.insert(g.end(), data.begin(), data.end());
  g.insert(g.end(), {0, ';'});
  return g;
}

}  // namespace

int RunDamagedFiles() {
  struct Base {
    std::string name;
    Bytes bytes;
    bool png;
  };
  std::vector<Base> bases = {
      {"png", Written("png"), true}, {"palette-png", PalettePng(), true}, {"jpeg", Written("jpg"), false},
      {"bmp", Written("bmp"), false}, {"gif", Gif(), false}};
  for (const JpegVariant& v : JpegVariants()) bases.push_back({"jpeg-" + v.name, v.bytes, false});
  uint32_t seed = 2463534242u;
  auto next = [&seed] {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    return seed;
  };
  int accepted = 0, refused = 0;
  for (const Base& base : bases) {
    std::printf("base %s %zu bytes %016" PRIx64 "\n", base.name.c_str(), base.bytes.size(), Fnv1a(base.bytes));
    if (base.bytes.empty()) continue;
    for (int k = -1; k < 120; ++k) {
      Bytes b = base.bytes;
      std::string how;
      if (k < 0) {
        how = "whole";
      } else if (k < 30) {
        b.resize(size_t(k + 1) * b.size() / 31);  // cut short
        how = "cut to " + std::to_string(b.size());
      } else {
        const int flips = 1 + int(next() % 4);
        for (int i = 0; i < flips; ++i) b[8 + next() % (b.size() - 8)] ^= uint8_t(1 + next() % 255);
        how = std::to_string(flips) + " bytes changed";
        if (base.png && k >= 75) {
          FixCrcs(&b);
          how += ", checksums right";
        }
      }
      qhost::Image img;
      std::string error;
      const bool ok = qhost::ReadImageBytes(b.data(), b.size(), 3, &img, &error);
      if (ok) {
        ++accepted;
        std::printf("%s %d (%s): accepted %d x %d %016" PRIx64 "\n", base.name.c_str(), k, how.c_str(), img.width, img.height,
                    Fnv1a(img.pixels));
      } else {
        ++refused;
        std::printf("%s %d (%s): refused\n", base.name.c_str(), k, how.c_str());
      }
    }
  }
  std::printf("damaged files: %d accepted, %d refused\n", accepted, refused);
  return 0;
}
