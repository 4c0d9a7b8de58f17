// Reading and writing the host's image files: round trips, conversions to
// RGB, refusals of bad files with their messages, and saves that never
// damage an existing file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <zlib.h>

#include "host/files/image_files.h"
#include "platform/replace_file.h"
#include "tests/support/gif_bytes.h"
#include "tests/support/png_bytes.h"

namespace fs = std::filesystem;
using qhost::Image;
using Bytes = std::vector<uint8_t>;

namespace {

using vtest::Crc32;
using vtest::PutBe32;
using vtest::PutChunk;

// ---------------------------------------------------------------- files by hand

void PutLe16(Bytes* b, uint32_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}

Bytes Ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType) {
  Bytes d;
  PutBe32(&d, w);
  PutBe32(&d, h);
  d.insert(d.end(), {depth, colourType, 0, 0, 0});
  return d;
}

const Bytes kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A PNG of unfiltered rows (`rows` holds the samples, big-endian when 16
// bits), deflated as stored blocks so that no compressor is needed.
Bytes MakePng(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType, const Bytes& rows) {
  const size_t rowBytes = rows.size() / h;
  Bytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rows.begin() + long(y * rowBytes), rows.begin() + long((y + 1) * rowBytes));
  }
  Bytes z = {0x78, 0x01};
  for (size_t at = 0; at < raw.size(); at += 65535) {
    const size_t len = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + len == raw.size() ? 1 : 0);  // the last block, stored
    PutLe16(&z, uint32_t(len));
    PutLe16(&z, uint32_t(~len & 0xFFFF));
    z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + len));
  }
  uint32_t a = 1, b = 0;
  for (uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  PutBe32(&z, (b << 16) | a);
  Bytes png = kPngSignature;
  PutChunk(&png, "IHDR", Ihdr(w, h, depth, colourType));
  PutChunk(&png, "IDAT", z);
  PutChunk(&png, "IEND", {});
  return png;
}

// A GIF of up to four colours. Its LZW stream sends a clear code before every
// two pixels, so that codes stay three bits wide.
Bytes MakeGif(uint16_t w, uint16_t h, const Bytes& palette12, const Bytes& indices) {
  Bytes g = {'G', 'I', 'F', '8', '9', 'a'};
  PutLe16(&g, w);
  PutLe16(&g, h);
  g.insert(g.end(), {0x81, 0, 0});  // a global table of 4 colours
  g.insert(g.end(), palette12.begin(), palette12.end());
  g.push_back(0x2C);
  PutLe16(&g, 0);
  PutLe16(&g, 0);
  PutLe16(&g, w);
  PutLe16(&g, h);
  g.push_back(0);
  g.push_back(2);  // the LZW code size
  std::vector<int> codes;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i % 2 == 0) codes.push_back(4);
    codes.push_back(indices[i]);
  }
  codes.push_back(5);
  vtest::PutGifCodes3(&g, codes);
  g.push_back(0);
  g.push_back(0x3B);
  return g;
}

// An uncompressed TGA with its first row at the top.
Bytes MakeTga(uint16_t w, uint16_t h, uint8_t type, uint8_t bpp, const Bytes& data) {
  Bytes t = {0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutLe16(&t, w);
  PutLe16(&t, h);
  t.push_back(bpp);
  t.push_back(0x20);
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A literal with zero bytes in it, to its end.
template <size_t N>
Bytes Lit(const char (&s)[N]) {
  return Bytes(s, s + N - 1);
}

// A picture of distinct values, so that swapped channels or rows show.
Image Pattern(int w, int h) {
  Image img;
  img.mapType = 3;
  img.width = w;
  img.height = h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      img.pixels.push_back(uint8_t(x * 255 / (w > 1 ? w - 1 : 1)));
      img.pixels.push_back(uint8_t(y * 255 / (h > 1 ? h - 1 : 1)));
      img.pixels.push_back(uint8_t((x * 37 + y * 91) & 255));
    }
  }
  return img;
}

// Smooth, for the lossy format.
Image Smooth(int w, int h) {
  Image img = Pattern(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.pixels[size_t(y * w + x) * 3 + 2] = uint8_t(128 + (x - y) / 2);
  return img;
}

Image Mask(int w, int h, const std::vector<uint16_t>& values) {
  Image img;
  img.mapType = 2;
  img.width = w;
  img.height = h;
  for (int i = 0; i < w * h; ++i) {
    const uint16_t v = values[size_t(i) % values.size()];
    img.pixels.push_back(uint8_t(v));
    img.pixels.push_back(uint8_t(v >> 8));
  }
  return img;
}

// What a failed read must leave alone.
Image Sentinel() {
  Image img;
  img.mapType = 3;
  img.width = 1;
  img.height = 1;
  img.pixels = {1, 2, 3};
  return img;
}

void ExpectSame(const Image& a, const Image& b) {
  EXPECT_EQ(a.mapType, b.mapType);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_TRUE(a.pixels == b.pixels);
}

// ---------------------------------------------------------------- the fixture

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (!isalnum(static_cast<unsigned char>(c))) c = '-';
#ifdef _WIN32
    const long pid = long(_getpid());
#else
    const long pid = long(getpid());
#endif
    dir_ = fs::temp_directory_path() / ("vantrel-imageio-" + std::to_string(pid) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string Put(const std::string& name, const Bytes& bytes) const {
    const std::string p = Path(name);
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }

  static Bytes Get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  // The names in the folder, to see that no temporary was left behind.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  // Saves, or fails the test with the message.
  std::string Save(const std::string& name, const std::string& ext, const Image& img) const {
    std::string error;
    const std::string p = Path(name);
    EXPECT_TRUE(qhost::WriteImageFile(p, ext, img, &error)) << error;
    return p;
  }

  static Image Load(const std::string& path, int32_t mapType) {
    Image img;
    std::string error;
    EXPECT_TRUE(qhost::ReadImageFile(path, mapType, &img, &error)) << error;
    return img;
  }

  // Reads a file that must be refused: returns the message; the image must
  // be left as it was.
  static std::string Refusal(const std::string& path, int32_t mapType = 3) {
    Image img = Sentinel();
    std::string error;
    EXPECT_FALSE(qhost::ReadImageFile(path, mapType, &img, &error));
    ExpectSame(img, Sentinel());
    return error;
  }

  fs::path dir_;
};

std::string ReadPrefix(const std::string& path) { return "cannot read image file '" + path + "': "; }
std::string WritePrefix(const std::string& path) { return "cannot write image file '" + path + "': "; }

// ---------------------------------------------------------------- round trips

TEST_F(ImageFiles, LosslessFormatsGiveBackEveryPixel) {
  // 7 x 5 pads BMP rows; 1 x 1 is the smallest image.
  for (const char* ext : {"png", "bmp", "tga", "PNG", "Bmp", ".tga"}) {
    for (const auto& size : {std::pair<int, int>{7, 5}, {64, 3}, {1, 1}}) {
      SCOPED_TRACE(std::string(ext) + " " + std::to_string(size.first) + "x" + std::to_string(size.second));
      const Image img = Pattern(size.first, size.second);
      const std::string p = Save("a.img", ext, img);
      ExpectSame(Load(p, 3), img);
    }
  }
}

// The BMP bytes, every one: a 14-byte file header and a 40-byte info header
// (24 bits, no compression, no resolution), then the rows from the bottom
// up as blue, green, red, each padded with zeros to four bytes. The same
// bytes on every platform, and those the host has always written.
// From the smallest files to ones written in several pieces of a mebibyte,
// whose ends cut rows.
TEST_F(ImageFiles, BmpIsWrittenByteForByte) {
  for (const auto& size :
       {std::pair<int, int>{1, 1}, {2, 3}, {3, 2}, {4, 1}, {5, 4}, {7, 5}, {701, 500}, {1023, 1100}}) {
    const int w = size.first, h = size.second;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Image img = Pattern(w, h);
    const size_t line = (size_t(w) * 3 + 3) / 4 * 4;
    Bytes expect = {'B', 'M'};
    auto le32 = [&expect](uint32_t v) {
      for (int s = 0; s < 32; s += 8) expect.push_back(uint8_t(v >> s));
    };
    le32(uint32_t(54 + line * size_t(h)));
    le32(0);
    le32(54);
    le32(40);
    le32(uint32_t(w));
    le32(uint32_t(h));
    expect.insert(expect.end(), {1, 0, 24, 0});
    for (int i = 0; i < 6; ++i) le32(0);
    for (int y = h - 1; y >= 0; --y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* px = img.pixels.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
        expect.insert(expect.end(), {px[2], px[1], px[0]});
      }
      expect.resize(expect.size() + line - size_t(w) * 3, 0);
    }
    EXPECT_EQ(Get(Save("a.bmp", "bmp", img)), expect);
  }
}

// The PNG bytes, every one, for RGB and masks alike: the signature, IHDR,
// image data chunks of at most 1 MiB whose joined data is zlib's stream (at
// level 3) of the rows each filtered with Paeth's predictor (checked against
// the filter written out here), IEND; each chunk's checksum the definition's.
TEST_F(ImageFiles, PngIsPaethFilteredRowsDeflatedByZlibAtLevelThree) {
  auto paeth = [](int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  };
  for (int32_t mapType : {3, 2}) {
    for (const auto& size : {std::pair<int, int>{1, 1}, {5, 4}, {1500, 700}}) {
      const int w = size.first, h = size.second;
      SCOPED_TRACE(std::to_string(mapType) + ": " + std::to_string(w) + "x" + std::to_string(h));
      Image img = Pattern(w, h);
      if (mapType == 2) {
        img.mapType = 2;
        img.pixels.resize(size_t(w) * size_t(h) * 2);
        for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i % 2 ? (i / 512) % 3 : (i * 5) / 7);
      }
      const size_t bpp = mapType == 3 ? 3 : 2, n = size_t(w) * bpp;
      Bytes raw;
      for (int y = 0; y < h; ++y) {
        Bytes cur(n), prev(n, 0);
        for (size_t i = 0; i < n; ++i) {
          const size_t at = size_t(y) * n + (mapType == 3 ? i : (i ^ 1));  // masks: big-endian samples
          cur[i] = img.pixels[at];
          if (y > 0) prev[i] = img.pixels[at - n];
        }
        raw.push_back(4);
        for (size_t i = 0; i < n; ++i) {
          const int a = i >= bpp ? cur[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
          raw.push_back(uint8_t(cur[i] - paeth(a, prev[i], c)));
        }
      }
      uLongf zn = compressBound(uLong(raw.size()));
      Bytes z(zn);
      ASSERT_EQ(compress2(z.data(), &zn, raw.data(), uLong(raw.size()), 3), Z_OK);
      z.resize(zn);
      Bytes expect = kPngSignature;
      Bytes ihdr = Ihdr(uint32_t(w), uint32_t(h), mapType == 3 ? 8 : 16, mapType == 3 ? 2 : 0);
      PutChunk(&expect, "IHDR", ihdr);
      for (size_t at = 0; at < z.size(); at += size_t(1) << 20)
        PutChunk(&expect, "IDAT", Bytes(z.begin() + long(at), z.begin() + long(std::min(z.size(), at + (size_t(1) << 20)))));
      PutChunk(&expect, "IEND", {});
      EXPECT_TRUE(Get(Save("a.png", "png", img)) == expect);
    }
  }
}

TEST_F(ImageFiles, JpegKeepsTheColoursClose) {
  const Image img = Smooth(40, 24);
  for (const char* ext : {"jpg", "jpeg", "JPG"}) {
    SCOPED_TRACE(ext);
    const Bytes bytes = Get(Save("a.jpg", ext, img));
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    const Image back = Load(Path("a.jpg"), 3);
    ASSERT_EQ(back.width, 40);
    ASSERT_EQ(back.height, 24);
    ASSERT_EQ(back.pixels.size(), img.pixels.size());
    long total = 0;
    int worst = 0;
    for (size_t i = 0; i < img.pixels.size(); ++i) {
      const int d = std::abs(int(back.pixels[i]) - int(img.pixels[i]));
      total += d;
      worst = std::max(worst, d);
    }
    EXPECT_LT(double(total) / double(img.pixels.size()), 3.0);
    EXPECT_LT(worst, 40);
  }
}

TEST_F(ImageFiles, MasksRoundTripExactlyAsPgmAndPng) {
  const Image mask = Mask(5, 3, {0, 1, 255, 256, 257, 4660, 32768, 65534, 65535, 12345, 7, 300, 0, 9, 65535});
  for (const char* ext : {"pgm", "png", "PGM"}) {
    SCOPED_TRACE(ext);
    ExpectSame(Load(Save("m.img", ext, mask), 2), mask);
  }
}

TEST_F(ImageFiles, MaskPgmIsSixteenBitBigEndian) {
  const Bytes bytes = Get(Save("m.pgm", "pgm", Mask(2, 1, {0x1234, 0xABCD})));
  const Bytes expected = {'P', '5', '\n', '2', ' ', '1', '\n', '6', '5', '5', '3', '5', '\n', 0x12, 0x34, 0xAB, 0xCD};
  EXPECT_EQ(bytes, expected);
}

TEST_F(ImageFiles, MaskPngIsSixteenBitGreyThatReadsAsRgbByItsHighByte) {
  const std::string p = Save("m.png", "png", Mask(3, 1, {0x0000, 0x80FF, 0xFFFF}));
  const Bytes bytes = Get(p);
  ASSERT_GE(bytes.size(), 33u);
  EXPECT_EQ(bytes[24], 16);  // bit depth
  EXPECT_EQ(bytes[25], 0);   // grey
  const Image rgb = Load(p, 3);
  EXPECT_EQ(rgb.pixels, Bytes({0, 0, 0, 0x80, 0x80, 0x80, 0xFF, 0xFF, 0xFF}));
}

// Decoders skip fill bytes before a JPEG's start marker; so do our checks,
// which then look at the same data that the decoder reads.
TEST_F(ImageFiles, JpegAfterFillBytesIsStillAJpeg) {
  const Image img = Smooth(16, 8);
  Bytes jpg = Get(Save("a.jpg", "jpg", img));
  const Image plain = Load(Path("a.jpg"), 3);
  jpg.insert(jpg.begin(), 3, 0xFF);
  ExpectSame(Load(Put("b.jpg", jpg), 3), plain);
  jpg.pop_back();  // without its end marker
  const std::string p = Put("c.jpg", jpg);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "truncated JPEG file");
}

// A progressive JPEG of another encoder (16 x 8: red rising to the right,
// green downwards, blue 128), whose scans use DC and AC tables apart.
const uint8_t kProgressiveJpeg[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03,
    0x03, 0x03, 0x03, 0x04, 0x03, 0x03, 0x04, 0x05, 0x08, 0x05, 0x05, 0x04, 0x04, 0x05, 0x0a, 0x07,
    0x07, 0x06, 0x08, 0x0c, 0x0a, 0x0c, 0x0c, 0x0b, 0x0a, 0x0b, 0x0b, 0x0d, 0x0e, 0x12, 0x10, 0x0d,
    0x0e, 0x11, 0x0e, 0x0b, 0x0b, 0x10, 0x16, 0x10, 0x11, 0x13, 0x14, 0x15, 0x15, 0x15, 0x0c, 0x0f,
    0x17, 0x18, 0x16, 0x14, 0x18, 0x12, 0x14, 0x15, 0x14, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x03, 0x04,
    0x04, 0x05, 0x04, 0x05, 0x09, 0x05, 0x05, 0x09, 0x14, 0x0d, 0x0b, 0x0d, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14,
    0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0xff, 0xc2,
    0x00, 0x11, 0x08, 0x00, 0x08, 0x00, 0x10, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11,
    0x01, 0xff, 0xc4, 0x00, 0x16, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x06, 0xff, 0xc4, 0x00, 0x14, 0x01, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xff,
    0xda, 0x00, 0x0c, 0x03, 0x01, 0x00, 0x02, 0x10, 0x03, 0x10, 0x00, 0x00, 0x01, 0x87, 0xb6, 0x07,
    0x03, 0xff, 0xc4, 0x00, 0x16, 0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x06, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00,
    0x01, 0x05, 0x02, 0x52, 0x3c, 0x52, 0x3c, 0xff, 0xc4, 0x00, 0x18, 0x11, 0x00, 0x02, 0x03, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x04, 0x05,
    0x06, 0xff, 0xda, 0x00, 0x08, 0x01, 0x03, 0x01, 0x01, 0x3f, 0x01, 0xcc, 0xde, 0x4d, 0x56, 0x3f,
    0xff, 0xc4, 0x00, 0x17, 0x11, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x05, 0x52, 0xff, 0xda, 0x00, 0x08, 0x01, 0x02, 0x01,
    0x01, 0x3f, 0x01, 0x6d, 0xb2, 0xf5, 0x3f, 0xff, 0xc4, 0x00, 0x15, 0x10, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0xff, 0xda,
    0x00, 0x08, 0x01, 0x01, 0x00, 0x06, 0x3f, 0x02, 0x84, 0x3f, 0xff, 0xc4, 0x00, 0x16, 0x10, 0x00,
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x31, 0xc1, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3f, 0x21, 0x5c, 0x0b, 0x83, 0xff,
    0xda, 0x00, 0x0c, 0x03, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10, 0x77, 0xff, 0xc4,
    0x00, 0x16, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xd1, 0xf0, 0xff, 0xda, 0x00, 0x08, 0x01, 0x03, 0x01, 0x01, 0x3f, 0x10,
    0xaa, 0xcf, 0xff, 0xc4, 0x00, 0x17, 0x11, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xb1, 0xf0, 0xff, 0xda, 0x00, 0x08, 0x01,
    0x02, 0x01, 0x01, 0x3f, 0x10, 0x63, 0x29, 0xff, 0xc4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0xff, 0xda, 0x00,
    0x08, 0x01, 0x01, 0x00, 0x01, 0x3f, 0x10, 0x1d, 0xef, 0xff, 0xd9,
};

TEST_F(ImageFiles, ReadsAProgressiveJpeg) {
  const Image img = Load(Put("p.jpg", Bytes(std::begin(kProgressiveJpeg), std::end(kProgressiveJpeg))), 3);
  ASSERT_EQ(img.width, 16);
  ASSERT_EQ(img.height, 8);
  ASSERT_EQ(img.pixels.size(), 16u * 8u * 3u);
  long total = 0;
  int worst = 0;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int expected[3] = {x * 255 / 15, y * 255 / 7, 128};
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(int(img.pixels[size_t(y * 16 + x) * 3 + size_t(c)]) - expected[c]);
        total += d;
        worst = std::max(worst, d);
      }
    }
  }
  EXPECT_LT(double(total) / double(img.pixels.size()), 6.0);
  EXPECT_LT(worst, 40);
}

TEST_F(ImageFiles, EightBitGreyFilesReadAsMasks) {
  const Image m = Load(Put("g.png", MakePng(3, 1, 8, 0, {0, 7, 255})), 2);
  EXPECT_EQ(m.mapType, 2);
  EXPECT_EQ(m.pixels, Bytes({0, 0, 7, 0, 255, 0}));
  const Image p = Load(Put("g.pgm", Lit("P5 3 1 255\n\x01\x02\x03")), 2);
  EXPECT_EQ(p.pixels, Bytes({1, 0, 2, 0, 3, 0}));
}

// ---------------------------------------------------------------- conversions to RGB

struct Conversion {
  const char* name;
  Bytes file;
  Bytes rgb;  // the expected pixels
  int width, height;
};

TEST_F(ImageFiles, ConvertsOtherLayoutsToRgb) {
  const std::vector<Conversion> cases = {
      {"grey png", MakePng(2, 1, 8, 0, {10, 200}), {10, 10, 10, 200, 200, 200}, 2, 1},
      {"grey-alpha png (alpha dropped)", MakePng(2, 1, 8, 4, {10, 0, 200, 255}), {10, 10, 10, 200, 200, 200}, 2, 1},
      {"rgba png (alpha dropped)", MakePng(2, 1, 8, 6, {1, 2, 3, 0, 4, 5, 6, 128}), {1, 2, 3, 4, 5, 6}, 2, 1},
      {"16-bit rgb png", MakePng(1, 2, 16, 2, {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF, 0, 0, 0x7F, 0xFF, 0x80, 0}),
       {0x12, 0xAB, 0xFF, 0, 0x7F, 0x80}, 1, 2},
      {"16-bit rgba png", MakePng(1, 1, 16, 6, {0x40, 0, 0x50, 0, 0x60, 0, 0, 0}), {0x40, 0x50, 0x60}, 1, 1},
      {"16-bit grey png", MakePng(2, 1, 16, 0, {0x01, 0xFF, 0xFE, 0x00}), {1, 1, 1, 0xFE, 0xFE, 0xFE}, 2, 1},
      {"ppm", Lit("P6\n# a comment\n2 1\n255\n\x01\x02\x03\xFA\xFB\xFC"), {1, 2, 3, 0xFA, 0xFB, 0xFC}, 2, 1},
      // Samples are scaled from their maximum to 0..255, rounded.
      {"ppm of maximum 15", Lit("P6 2 1 15\n\x0F\x07\x00\x01\x08\x0E"), {255, 119, 0, 17, 136, 238}, 2, 1},
      {"16-bit pgm", Lit("P5 3 1 65535\n\xFF\xFF\x80\x80\x00\x81"), {255, 255, 255, 128, 128, 128, 1, 1, 1}, 3, 1},
      {"16-bit ppm", Lit("P6 1 1 65535\n\x12\x34\x80\x00\xFF\xFF"), {18, 128, 255}, 1, 1},
      {"gif", MakeGif(2, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}, {0, 1, 2, 3}),
       {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}, 2, 2},
      {"tga, BGR rows", MakeTga(2, 1, 2, 24, {3, 2, 1, 6, 5, 4}), {1, 2, 3, 4, 5, 6}, 2, 1},
      {"grey tga", MakeTga(2, 1, 3, 8, {9, 250}), {9, 9, 9, 250, 250, 250}, 2, 1},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.name);
    const Image img = Load(Put("in.img", c.file), 3);
    EXPECT_EQ(img.mapType, 3);
    EXPECT_EQ(img.width, c.width);
    EXPECT_EQ(img.height, c.height);
    EXPECT_EQ(img.pixels, c.rgb);
  }
}

// ---------------------------------------------------------------- refusals

TEST_F(ImageFiles, RefusesMissingEmptyAndFolder) {
  const std::string missing = Path("nothing.png");
  EXPECT_EQ(Refusal(missing), ReadPrefix(missing) + "file not found");
  EXPECT_EQ(Refusal(Path("no-folder/a.png")), ReadPrefix(Path("no-folder/a.png")) + "file not found");
  const std::string empty = Put("empty.png", {});
  EXPECT_EQ(Refusal(empty), ReadPrefix(empty) + "the file is empty");
  fs::create_directory(Path("folder.png"));
  EXPECT_EQ(Refusal(Path("folder.png")), ReadPrefix(Path("folder.png")) + "it is a folder, not a file");
  EXPECT_EQ(Refusal(""), ReadPrefix("") + "no file name");
}

// A file over the read limit is refused from its size, before it is read
// (the file is sparse: no disk space is used).
TEST_F(ImageFiles, RefusesAFileTooLargeToRead) {
  const std::string p = Put("huge.png", MakePng(1, 1, 8, 0, {0}));
  fs::resize_file(p, uintmax_t(qhost::kMaxImageFileBytes) + 1);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "the file is too large (over 1 GiB)");
}

TEST_F(ImageFiles, RefusesFilesOfNoKnownFormat) {
  for (const Bytes& b : {Text("hello, world\n"), Text("x"), Bytes(100, 0), Text("GIF"), Text("RIFF....WEBPVP8 ")}) {
    const std::string p = Put("what.png", b);
    EXPECT_EQ(Refusal(p), ReadPrefix(p) + "unknown image format");
  }
}

// Every proper beginning of a good file is refused as truncated (or, where
// only padding is missing, gives back the whole image), and never read past.
TEST_F(ImageFiles, RefusesEveryTruncationOfAGoodFile) {
  const Image img = Pattern(16, 6);
  struct Source {
    std::string name;
    Bytes bytes;
    int32_t mapType;
    const char* kind;
  };
  std::vector<Source> sources;
  const std::pair<const char*, const char*> written[] = {{"png", "PNG"}, {"bmp", "BMP"}, {"tga", "TGA"}, {"jpg", "JPEG"}};
  for (const auto& w : written) sources.push_back({w.first, Get(Save(std::string("s.") + w.first, w.first, img)), 3, w.second});
  sources.push_back({"mask png", Get(Save("m.png", "png", Mask(9, 4, {1, 300, 65535}))), 2, "PNG"});
  sources.push_back({"mask pgm", Get(Save("m.pgm", "pgm", Mask(9, 4, {1, 300, 65535}))), 2, "PNM"});
  sources.push_back({"gif", MakeGif(2, 2, Bytes(12, 50), {0, 1, 2, 3}), 3, "GIF"});
  sources.push_back({"raw tga", MakeTga(3, 2, 2, 24, Bytes(18, 7)), 3, "TGA"});
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    const Image whole = Load(Put("whole", s.bytes), s.mapType);
    for (size_t len = 1; len < s.bytes.size(); ++len) {
      const std::string p = Put("cut", Bytes(s.bytes.begin(), s.bytes.begin() + long(len)));
      Image out = Sentinel();
      std::string error;
      if (qhost::ReadImageFile(p, s.mapType, &out, &error)) {
        ExpectSame(out, whole);
        continue;
      }
      ExpectSame(out, Sentinel());
      const std::string truncated = ReadPrefix(p) + "truncated " + s.kind + " file";
      // Too short to recognise at all is the other honest answer.
      if (error != truncated && error != ReadPrefix(p) + "unknown image format")
        ADD_FAILURE() << "cut to " << len << " of " << s.bytes.size() << " bytes: " << error;
    }
  }
}

TEST_F(ImageFiles, RefusesDamagedFiles) {
  // A byte of pixel data changed inside a PNG: the chunk's CRC tells.
  Bytes png = Get(Save("p.png", "png", Pattern(8, 8)));
  png[png.size() - 20] ^= 0x55;  // inside IDAT, before its CRC and IEND
  std::string p = Put("bad.png", png);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "corrupt PNG file (bad CRC in chunk IDAT)");

  // A PNG that does not start with its header chunk.
  Bytes noHeader = kPngSignature;
  PutChunk(&noHeader, "IDAT", {1, 2, 3});
  PutChunk(&noHeader, "IEND", {});
  p = Put("nohdr.png", noHeader);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "corrupt PNG file (the first chunk is not IHDR)");

  // JPEG Huffman tables of more codes than a table holds: the decoder would
  // write past its tables.
  const Bytes jpg = Get(Save("j.jpg", "jpg", Smooth(16, 16)));
  auto segment = [&jpg](uint8_t marker) {
    for (size_t i = 2; i + 4 < jpg.size(); ++i)
      if (jpg[i] == 0xFF && jpg[i + 1] == marker) return i;
    return size_t(0);
  };
  Bytes huge = jpg;
  const size_t dht = segment(0xC4);
  ASSERT_NE(dht, 0u);
  for (size_t k = dht + 5; k < dht + 5 + 16; ++k) huge[k] = 0x20;  // 16 x 32 codes
  p = Put("dht.jpg", huge);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "corrupt JPEG file (bad Huffman table)");

  // A scan that codes with a Huffman table no segment defined: the decoder
  // would read through an uninitialised table.
  Bytes undefinedTable = jpg;
  const size_t sos = segment(0xDA);
  ASSERT_NE(sos, 0u);
  undefinedTable[sos + 6] = 0x22;  // the first component's DC and AC tables: slot 2
  p = Put("sos.jpg", undefinedTable);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "corrupt JPEG file (a scan uses an undefined Huffman table)");

  // Two frame headers, the first far larger: the decoder would allocate for
  // the one, and the data would be checked against the other.
  Bytes twoFrames = jpg;
  const size_t sofAt = segment(0xC0);
  ASSERT_NE(sofAt, 0u);
  const size_t sofLen = size_t(jpg[sofAt + 2]) << 8 | jpg[sofAt + 3];
  Bytes bigFrame(jpg.begin() + long(sofAt), jpg.begin() + long(sofAt + 2 + sofLen));
  bigFrame[5] = bigFrame[7] = 0x30;
  twoFrames.insert(twoFrames.begin() + long(sofAt), bigFrame.begin(), bigFrame.end());
  p = Put("frames.jpg", twoFrames);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "corrupt JPEG file (more than one frame header)");

  // A frame of two colour components: the decoder's own complaint.
  Bytes two = jpg;
  const size_t sof = segment(0xC0);
  ASSERT_NE(sof, 0u);
  two[sof + 9] = 2;
  p = Put("sof.jpg", two);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "corrupt or unsupported JPEG file (libjpeg: Bogus marker length)");

  // BMP headers: stb would take any unknown compression value for plain
  // pixels, and read a bad data offset's pixels from nowhere (all black).
  const Bytes bmp = Get(Save("b.bmp", "bmp", Pattern(4, 2)));
  const std::vector<std::pair<std::pair<size_t, uint8_t>, std::string>> bmpCases = {
      {{30, 1}, "unsupported BMP compression (run-length encoding)"},
      {{33, 0xFF}, "corrupt BMP file (unknown compression)"},
      {{28, 7}, "corrupt BMP file (bad bit depth)"},
      {{10, 20}, "corrupt BMP file (bad pixel data offset)"},
  };
  for (const auto& c : bmpCases) {
    Bytes b = bmp;
    b[c.first.first] = c.first.second;
    p = Put("bad.bmp", b);
    EXPECT_EQ(Refusal(p), ReadPrefix(p) + c.second);
  }

  // Headers that make no sense.
  const std::vector<std::pair<Bytes, std::string>> headers = {
      {Text("P6\n0 5\n255\n"), "corrupt PNM file (zero width or height)"},
      {Text("P6\n2 2\n0\n"), "corrupt PNM file (bad maximum value)"},
      {Text("P6\n2 2\n70000\n"), "corrupt PNM file (bad maximum value)"},
      {Text("P6\n99999999999 2\n255\n"), "corrupt PNM file (number too large in the header)"},
      {Text("P6\nwide 2\n255\n"), "corrupt PNM file (bad header)"},
      {Text("P3\n1 1\n255\n1 2 3\n"), "unsupported PNM variant P3 (only binary P5 and P6 files are read)"},
      {Lit("GIF89a\x02\x00\x02\x00\x00\x00\x00;"), "corrupt GIF file (no image in the file)"},
  };
  for (const auto& h : headers) {
    p = Put("bad.img", h.first);
    EXPECT_EQ(Refusal(p), ReadPrefix(p) + h.second);
  }
}

TEST_F(ImageFiles, RefusesOversizedImagesFromTheHeaderAlone) {
  const std::string limits = " pixels (the limit is 65536 pixels a side and 268435456 pixels in all)";
  // A PNG that claims 100000 x 100000 pixels: a valid header chunk and
  // nothing else. Decoding it would want 30 GB.
  Bytes bomb = kPngSignature;
  PutChunk(&bomb, "IHDR", Ihdr(100000, 100000, 8, 2));
  std::string p = Put("bomb.png", bomb);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "the image is too large: 100000 x 100000" + limits);
  EXPECT_EQ(Refusal(p, 2), ReadPrefix(p) + "the image is too large: 100000 x 100000" + limits);

  // The same claim with complete, valid data for a few rows.
  Bytes wide = MakePng(70000, 1, 8, 0, Bytes(70000, 9));
  p = Put("wide.png", wide);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "the image is too large: 70000 x 1" + limits);

  Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0};
  PutLe16(&bmp, 30000);
  PutLe16(&bmp, 0);
  PutLe16(&bmp, 30000);
  PutLe16(&bmp, 0);
  bmp.insert(bmp.end(), {1, 0, 24, 0, 0, 0, 0, 0});
  p = Put("bomb.bmp", bmp);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "the image is too large: 30000 x 30000" + limits);

  p = Put("bomb.jpg", {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0xFF, 0xFF, 0xFF, 0xFF, 3});
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "the image is too large: 65535 x 65535" + limits);

  // Within the limits, but with far too little data to fill the size it
  // claims: refused before the decoder allocates the whole image.
  Bytes thin = kPngSignature;
  PutChunk(&thin, "IHDR", Ihdr(16000, 16000, 8, 2));
  PutChunk(&thin, "IDAT", Bytes(200, 0));
  PutChunk(&thin, "IEND", {});
  p = Put("thin.png", thin);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "corrupt PNG file (too little image data for its size)");
  Bytes bigJpeg = Get(Save("small.jpg", "jpg", Smooth(16, 16)));
  for (size_t i = 2; i + 9 < bigJpeg.size(); ++i) {
    if (bigJpeg[i] == 0xFF && bigJpeg[i + 1] == 0xC0) {
      bigJpeg[i + 5] = bigJpeg[i + 7] = 0x30;  // 16 x 16 becomes 12304 x 12304
      break;
    }
  }
  p = Put("thin.jpg", bigJpeg);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "corrupt JPEG file (too little image data for its size)");
  Bytes gif = MakeGif(2, 2, Bytes(12, 1), {0, 1, 2, 3});
  gif[7] = gif[9] = 0x30;    // a screen of 12290 x 12290
  gif[31] = gif[33] = 0x20;  // and an image of 8194 x 8194 in it
  p = Put("thin.gif", gif);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "corrupt GIF file (too little image data for its size)");
  gif = MakeGif(2, 2, Bytes(12, 1), {0, 1, 2, 3});
  gif[7] = gif[9] = 0x30;  // the same screen, the image still 2 x 2
  p = Put("dot.gif", gif);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "corrupt GIF file (too little image data for its size)");
  gif[30] = 0;  // an image of 0 x 2
  gif[31] = 0;
  p = Put("empty.gif", gif);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "corrupt GIF file (empty image)");

  // The limits themselves: 16384 x 16384 is allowed (this one then lacks its
  // pixels), a row more is not.
  p = Put("edge.ppm", Text("P6 16384 16384 255\n"));
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "truncated PNM file");
  p = Put("over.ppm", Text("P6 16384 16385 255\n"));
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "the image is too large: 16384 x 16385" + limits);
  p = Put("edge.pgm", Text("P5 65537 1 255\n"));
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "the image is too large: 65537 x 1" + limits);
}

TEST_F(ImageFiles, RefusesNonMasksAsMasks) {
  const std::string notMask = "not a cluster mask (a grey PGM or PNG file of 8 or 16 bits is expected)";
  for (const char* ext : {"png", "bmp", "jpg", "tga"}) {
    const std::string p = Save(std::string("rgb.") + ext, ext, Pattern(4, 4));
    EXPECT_EQ(Refusal(p, 2), ReadPrefix(p) + notMask) << ext;
  }
  std::string p = Put("rgb.ppm", Lit("P6 1 1 255\n\x01\x02\x03"));
  EXPECT_EQ(Refusal(p, 2), ReadPrefix(p) + notMask);
  p = Put("ga.png", MakePng(1, 1, 8, 4, {1, 2}));
  EXPECT_EQ(Refusal(p, 2), ReadPrefix(p) + notMask);
}

TEST_F(ImageFiles, RefusesOtherMapTypesAndNoImage) {
  const std::string p = Save("a.png", "png", Pattern(2, 2));
  EXPECT_EQ(Refusal(p, 0), ReadPrefix(p) + "map type 0 cannot be read from a file");
  std::string error;
  EXPECT_FALSE(qhost::ReadImageFile(p, 3, nullptr, &error));
  EXPECT_EQ(error, ReadPrefix(p) + "no image to read into");
  // No message wanted: still refused, still no crash.
  Image img = Sentinel();
  EXPECT_FALSE(qhost::ReadImageFile(Path("missing.png"), 3, &img, nullptr));
  ExpectSame(img, Sentinel());
}

// Random damage to good files: whatever the outcome, no crash and no read
// outside the file (the sanitizer build watches), and a refusal leaves the
// image alone.
TEST_F(ImageFiles, SurvivesRandomDamage) {
  std::vector<std::pair<Bytes, int32_t>> sources;
  for (const char* ext : {"png", "bmp", "tga", "jpg"}) sources.push_back({Get(Save("s.img", ext, Smooth(12, 10))), 3});
  sources.push_back({Get(Save("m.png", "png", Mask(6, 5, {3, 4000}))), 2});
  sources.push_back({Get(Save("m.pgm", "pgm", Mask(6, 5, {3, 4000}))), 2});
  sources.push_back({MakeGif(2, 2, Bytes(12, 9), {0, 1, 2, 3}), 3});
  uint32_t state = 12345;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (const auto& s : sources) {
    for (int trial = 0; trial < 150; ++trial) {
      Bytes b = s.first;
      const int hits = 1 + int(next() % 4);
      for (int k = 0; k < hits; ++k) b[next() % b.size()] = uint8_t(next());
      const std::string p = Put("damaged", b);
      Image out = Sentinel();
      std::string error;
      if (qhost::ReadImageFile(p, s.second, &out, &error)) {
        EXPECT_EQ(out.pixels.size(), size_t(out.width) * size_t(out.height) * (s.second == 2 ? 2 : 3));
      } else {
        ExpectSame(out, Sentinel());
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      }
    }
  }
}

// ---------------------------------------------------------------- writing

TEST_F(ImageFiles, ReplacesAnExistingFileAndLeavesNoTemporary) {
  Save("a.png", "png", Pattern(3, 3));
  const Image second = Pattern(5, 2);
  Save("a.png", "png", second);
  ExpectSame(Load(Path("a.png"), 3), second);
  EXPECT_EQ(Names(), std::set<std::string>({"a.png"}));
}

// Reading a file leaves nothing of it open: it can be written at once. And
// a file that another handle holds open for writing is read all the same.
// (The Windows build maps the files it reads, and keeps writers out while
// it does.)
TEST_F(ImageFiles, AFileReadIsLetGoAndOneOpenForWritingStillReads) {
  const Image first = Pattern(7, 5), second = Pattern(4, 6);
  const std::string p = Save("a.png", "png", first);
  ExpectSame(Load(p, 3), first);
  std::FILE* w = std::fopen(p.c_str(), "r+b");
  ASSERT_NE(w, nullptr) << "the file read is still held";
  std::fclose(w);
  Save("a.png", "png", second);
  ExpectSame(Load(p, 3), second);
  w = std::fopen(p.c_str(), "ab");
  ASSERT_NE(w, nullptr);
  ExpectSame(Load(p, 3), second);
  std::fclose(w);
}

// Files made a piece at a time (bitmaps): the pieces are asked for in order,
// none longer than the most, and a piece that cannot be had replaces
// nothing and leaves no temporary, with its own reason.
TEST_F(ImageFiles, ContentsMadeInPiecesAreWrittenInOrderAndAFailedPieceReplacesNothing) {
  const uint64_t size = 2 * vantrel::kMaxPieceBytes + vantrel::kMaxPieceBytes / 2 + 7;
  Bytes want(static_cast<size_t>(size));
  for (size_t i = 0; i < want.size(); ++i) want[i] = uint8_t(i * 7 + i / 251);
  std::vector<std::pair<uint64_t, size_t>> asked;
  auto from = [&](uint64_t failAt) {
    return [&, failAt](uint64_t offset, size_t n, std::string* why) -> const void* {
      asked.emplace_back(offset, n);
      if (offset >= failAt) {
        *why = "the map's pixels cannot be read";
        return nullptr;
      }
      return want.data() + offset;
    };
  };
  const std::string p = Put("a.bin", Text("old"));
  std::string why;
  ASSERT_TRUE(vantrel::ReplaceFileWithPieces(p, size, from(size), &why)) << why;
  EXPECT_EQ(Get(p), want);
  const size_t most = vantrel::kMaxPieceBytes;
  const std::vector<std::pair<uint64_t, size_t>> pieces = {{0, most}, {most, most}, {2 * most, most / 2 + 7}};
  EXPECT_EQ(asked, pieces);

  Put("a.bin", Text("old"));
  asked.clear();
  EXPECT_FALSE(vantrel::ReplaceFileWithPieces(p, size, from(vantrel::kMaxPieceBytes), &why));
  EXPECT_EQ(why, "the map's pixels cannot be read");
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(Get(p), Text("old"));
  EXPECT_EQ(Names(), std::set<std::string>({"a.bin"}));
}

TEST_F(ImageFiles, AFailedSaveLeavesTheOldFileWhole) {
  const std::string p = Save("keep.bmp", "bmp", Pattern(4, 4));
  const Bytes before = Get(p);
  std::string error;

  // Data that does not fit the size, an unwritable format for the kind of
  // map, a format nobody writes: refused before the file is touched.
  Image broken = Pattern(4, 4);
  broken.pixels.pop_back();
  EXPECT_FALSE(qhost::WriteImageFile(p, "bmp", broken, &error));
  EXPECT_EQ(error, WritePrefix(p) + "the pixel data does not match the image size");
  EXPECT_FALSE(qhost::WriteImageFile(p, "bmp", Mask(4, 4, {1}), &error));
  EXPECT_EQ(error, WritePrefix(p) + "the format 'bmp' cannot be written for a cluster mask");
  EXPECT_FALSE(qhost::WriteImageFile(p, "pgm", Pattern(4, 4), &error));
  EXPECT_EQ(error, WritePrefix(p) + "the format 'pgm' cannot be written for an RGB image");
  EXPECT_FALSE(qhost::WriteImageFile(p, "gif", Pattern(4, 4), &error));
  EXPECT_EQ(error, WritePrefix(p) + "the format 'gif' cannot be written for an RGB image");
  Image none;
  none.mapType = 3;
  EXPECT_FALSE(qhost::WriteImageFile(p, "bmp", none, &error));
  EXPECT_EQ(error, WritePrefix(p) + "bad image size 0 x 0");
  Image hsi = Pattern(2, 2);
  hsi.mapType = 7;
  EXPECT_FALSE(qhost::WriteImageFile(p, "bmp", hsi, &error));
  EXPECT_EQ(error, WritePrefix(p) + "map type 7 cannot be saved to a file");

  EXPECT_EQ(Get(p), before);
  EXPECT_EQ(Names(), std::set<std::string>({"keep.bmp"}));
}

TEST_F(ImageFiles, ASaveThatCannotFinishTouchesNothing) {
  std::string error;
  // Into a folder that does not exist.
  const std::string lost = Path("no-such-folder/a.png");
  EXPECT_FALSE(qhost::WriteImageFile(lost, "png", Pattern(3, 3), &error));
  EXPECT_EQ(error, WritePrefix(lost) + "the folder does not exist");

  // Over a folder: the temporary is written, the rename refuses, and the
  // temporary goes again.
  fs::create_directory(Path("taken.png"));
  Put("taken.png/inside.txt", Text("keep me"));
  EXPECT_FALSE(qhost::WriteImageFile(Path("taken.png"), "png", Pattern(3, 3), &error));
  EXPECT_EQ(error, WritePrefix(Path("taken.png")) + "a folder of that name is in the way");
  EXPECT_EQ(Get(Path("taken.png/inside.txt")), Text("keep me"));

  // No name at all.
  EXPECT_FALSE(qhost::WriteImageFile(Path("") + "/", "png", Pattern(3, 3), &error));
  EXPECT_EQ(error, WritePrefix(Path("") + "/") + "no file name");

  EXPECT_EQ(Names(), std::set<std::string>({"taken.png"}));
}

#ifndef _WIN32
TEST_F(ImageFiles, AReadOnlyFolderRefusesTheSave) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  const std::string p = Save("old.png", "png", Pattern(2, 2));
  const Bytes before = Get(p);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  std::string error;
  const bool ok = qhost::WriteImageFile(p, "png", Pattern(3, 3), &error);
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, WritePrefix(p) + "permission denied");
  EXPECT_EQ(Get(p), before);
  EXPECT_EQ(Names(), std::set<std::string>({"old.png"}));
}

TEST_F(ImageFiles, AnUnreadableFileIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  const std::string p = Save("secret.png", "png", Pattern(2, 2));
  fs::permissions(p, fs::perms::none);
  EXPECT_EQ(Refusal(p), ReadPrefix(p) + "permission denied");
}
#endif

TEST(ImageFormats, WhatTheHostCanWrite) {
  const struct {
    const char* ext;
    int32_t mapType;
    bool writable;
  } cases[] = {
      {"bmp", 3, true},  {"BMP", 3, true},  {"png", 3, true},   {"tga", 3, true},   {"jpg", 3, true},
      {"Jpeg", 3, true}, {".png", 3, true}, {"pgm", 3, false},  {"gif", 3, false},  {"", 3, false},
      {"pgm", 2, true},  {"PGM", 2, true},  {"png", 2, true},   {"bmp", 2, false},  {"jpg", 2, false},
      {"tga", 2, false}, {"png", 0, false}, {"png", 1, false},  {"pngx", 3, false}, {"p", 3, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qhost::CanWriteFormat(c.ext, c.mapType), c.writable) << c.ext << " for map type " << c.mapType;
}

}  // namespace
