// Damaged PNG files give the same answer from every decoder the host has
// (GDAL's libpng where it is the decoder, stb in the Windows build and when
// asked): image data whose zlib checksum is wrong or that ends early is
// refused, palette indices past the palette are black, and an empty first
// chunk of image data changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/files/image_files.h"
#include "tests/support/png_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes as one zlib stream of stored (uncompressed) blocks, with its
// checksum.
Bytes Stored(const Bytes& raw) {
  Bytes z = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(raw.size() - at, 65535);
    z.push_back(at + n == raw.size() ? 1 : 0);
    z.push_back(uint8_t(n)), z.push_back(uint8_t(n >> 8));
    z.push_back(uint8_t(~n)), z.push_back(uint8_t(~n >> 8));
    z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  vtest::PutBe32(&z, (b << 16) | a);
  return z;
}

struct Png {
  int colour = 2;  // 2 RGB, 3 palette
  uint32_t w = 3, h = 2;
  Bytes palette;   // PLTE data
  Bytes raw;       // rows with their filter bytes
  std::vector<Bytes> idat;  // the stream split into these chunks; empty: one
};

Bytes Make(const Png& png, const Bytes& stream) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  vtest::PutBe32(&ihdr, png.w);
  vtest::PutBe32(&ihdr, png.h);
  ihdr.insert(ihdr.end(), {8, uint8_t(png.colour), 0, 0, 0});
  vtest::PutChunk(&b, "IHDR", ihdr);
  if (!png.palette.empty()) vtest::PutChunk(&b, "PLTE", png.palette);
  if (png.idat.empty()) {
    vtest::PutChunk(&b, "IDAT", stream);
  } else {
    for (const Bytes& part : png.idat) vtest::PutChunk(&b, "IDAT", part);
  }
  vtest::PutChunk(&b, "IEND", {});
  return b;
}

// Every decoder of this build, by name.
std::vector<std::pair<std::string, qhost::ReadOptions>> Decoders() {
  std::vector<std::pair<std::string, qhost::ReadOptions>> all;
  all.push_back({"the build's own", qhost::ReadOptions()});
  qhost::ReadOptions general;
  general.generalPng = true;
  all.push_back({"the general one", general});
  if (qhost::ImageFilesThroughGdal()) {
    qhost::ReadOptions stb;
    stb.stb = true;
    all.push_back({"stb", stb});
  }
  return all;
}

// "refused" or the pixels, one decoder's answer.
std::string Answer(const Bytes& file, const qhost::ReadOptions& options) {
  qhost::Image img;
  std::string error;
  if (!qhost::ReadImageBytes(file.data(), file.size(), 3, options, &img, &error)) return "refused";
  std::string s;
  for (uint8_t v : img.pixels) s += std::to_string(v) + " ";
  return s;
}

TEST(DamagedPng, EveryDecoderGivesTheSameAnswer) {
  Png rgb;
  rgb.raw = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Bytes good = Stored(rgb.raw);
  Bytes badChecksum = good;
  badChecksum.back() ^= 1;
  const Bytes cut(good.begin(), good.end() - 9);  // the last row and the checksum missing

  Png pal;
  pal.colour = 3;
  pal.palette = {255, 0, 0, 0, 255, 0};  // two colours
  pal.raw = {0, 0, 1, 7, 0, 200, 1, 0};  // indices 7 and 200 lie past them
  Png palEmptyFirst = pal;
  palEmptyFirst.idat = {{}, Stored(pal.raw)};

  const struct {
    const char* name;
    Bytes file;
    std::string expect;
  } kCases[] = {
      {"good", Make(rgb, good), "10 20 30 40 50 60 70 80 90 1 2 3 4 5 6 7 8 9 "},
      {"a wrong zlib checksum", Make(rgb, badChecksum), "refused"},
      {"image data that ends early", Make(rgb, cut), "refused"},
      {"palette indices past the palette", Make(pal, Stored(pal.raw)), "255 0 0 0 255 0 0 0 0 0 0 0 0 255 0 255 0 0 "},
      {"an empty first chunk of image data", Make(palEmptyFirst, {}),
       "255 0 0 0 255 0 0 0 0 0 0 0 0 255 0 255 0 0 "},
  };
  for (const auto& c : kCases) {
    for (const auto& d : Decoders()) {
      SCOPED_TRACE(std::string(c.name) + ", " + d.first);
      EXPECT_EQ(Answer(c.file, d.second), c.expect);
    }
  }
}

}  // namespace
