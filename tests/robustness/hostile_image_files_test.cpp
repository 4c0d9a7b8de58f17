// Image files a careless or hostile user hands the host: a file of no known
// format that is huge, outputs larger than their format's header can state,
// valid files the host used to refuse, and a decoder's complaint that named
// another format.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/files/image_files.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

class HostileImageFiles : public vtest::ScratchDirTest {
 protected:
  HostileImageFiles() : ScratchDirTest("vantrel-hostile-") {}
  std::string Put(const std::string& name, const Bytes& b) const {
    std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return Path(name);
  }
  static Bytes Get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
};

// The decoders the build has: GDAL (where it is the decoder) and stb.
std::vector<qhost::ReadOptions> Decoders() {
  std::vector<qhost::ReadOptions> all(1);
  if (qhost::ImageFilesThroughGdal()) {
    all.emplace_back();
    all.back().stb = true;
  }
  return all;
}

qhost::Image Rgb(int w, int h) {
  qhost::Image img;
  img.mapType = 3;
  img.width = w;
  img.height = h;
  img.pixels.resize(size_t(w) * size_t(h) * 3);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i * 37 + 11);
  return img;
}

// The format is told from the first bytes, before the file is read whole:
// a huge file of no known format is refused as such (it used to be refused
// for its size only after the host had looked at all of it).
TEST_F(HostileImageFiles, AHugeFileOfNoKnownFormatIsRefusedByItsFirstBytes) {
  const std::string p = Put("zeros.png", Bytes(64, 0));
  fs::resize_file(p, uintmax_t(qhost::kMaxImageFileBytes) + 4096);  // sparse: no disk used
  qhost::Image img;
  std::string error;
  EXPECT_FALSE(qhost::ReadImageFile(p, 3, &img, &error));
  EXPECT_EQ(error, "cannot read image file '" + p + "': unknown image format");
}

// TGA and JPEG headers state each side in 16 bits: 65,536 would be written
// as 0, and the file could not be read back. Refused before anything is
// written; the largest side that fits is written and read back.
TEST_F(HostileImageFiles, OutputsTheirFormatCannotHoldAreRefusedBeforeWriting) {
  struct Case {
    const char* ext;
    const char* format;
    int w, h;
  };
  for (const Case& c : {Case{"tga", "TGA", 65536, 1}, Case{"jpg", "JPEG", 1, 65536}, Case{"jpeg", "JPEG", 65536, 2}}) {
    SCOPED_TRACE(c.ext);
    const std::string p = Path(std::string("wide.") + c.ext);
    std::string error;
    EXPECT_FALSE(qhost::WriteImageFile(p, c.ext, Rgb(c.w, c.h), &error));
    EXPECT_EQ(error, "cannot write image file '" + p + "': the " + c.format + " format cannot hold an image of " +
                         std::to_string(c.w) + " x " + std::to_string(c.h) + " pixels (at most 65535 pixels a side)");
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  const std::string p = Path("widest.tga");
  std::string error;
  ASSERT_TRUE(qhost::WriteImageFile(p, "tga", Rgb(65535, 1), &error)) << error;
  qhost::Image back;
  ASSERT_TRUE(qhost::ReadImageFile(p, 3, &back, &error)) << error;
  EXPECT_EQ(back.width, 65535);
  EXPECT_EQ(back.pixels, Rgb(65535, 1).pixels);
}

// A BMP of negative height stores its rows top down; it is as valid as the
// usual bottom-up one and reads to the same pixels, through every decoder.
TEST_F(HostileImageFiles, ATopDownBmpIsRead) {
  // 3 x 2 pixels, 24 bits (B, G, R), rows padded to 12 bytes, the top row first.
  const Bytes rows = {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0};
  Bytes bmp = {'B', 'M'};
  auto le32 = [&bmp](uint32_t v) {
    for (int s = 0; s < 32; s += 8) bmp.push_back(uint8_t(v >> s));
  };
  auto le16 = [&bmp](uint32_t v) {
    bmp.push_back(uint8_t(v));
    bmp.push_back(uint8_t(v >> 8));
  };
  le32(54 + uint32_t(rows.size()));
  le32(0);
  le32(54);
  le32(40);
  le32(3);
  le32(uint32_t(-2));  // top down
  le16(1);
  le16(24);
  le32(0);
  le32(uint32_t(rows.size()));
  le32(2835);
  le32(2835);
  le32(0);
  le32(0);
  bmp.insert(bmp.end(), rows.begin(), rows.end());
  const std::string p = Put("topdown.bmp", bmp);
  const Bytes expected = {0, 0, 255, 0, 255, 0, 255, 0, 0, 30, 20, 10, 60, 50, 40, 90, 80, 70};
  for (const qhost::ReadOptions& o : Decoders()) {
    SCOPED_TRACE(o.stb ? "stb" : "default");
    qhost::Image img;
    std::string error;
    ASSERT_TRUE(qhost::ReadImageFile(p, 3, o, &img, &error)) << error;
    EXPECT_EQ(img.width, 3);
    EXPECT_EQ(img.height, 2);
    EXPECT_EQ(img.pixels, expected);
  }
}

// A JPEG whose scan names a component its frame does not have (stb's
// decoder, which once read JPEG files without GDAL, gave up without a
// reason of its own and left its PNG test's behind, "bad png sig"). The
// refusal names JPEG alone, in libjpeg's words on every build.
TEST_F(HostileImageFiles, ARefusedJpegIsNotCalledAnotherFormat) {
  std::string error;
  const std::string good = Path("good.jpg");
  ASSERT_TRUE(qhost::WriteImageFile(good, "jpg", Rgb(16, 8), &error)) << error;
  Bytes jpg = Get(good);
  size_t sos = 0;
  for (size_t i = 2; i + 1 < jpg.size(); ++i) {
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  }
  ASSERT_NE(sos, 0u);
  ASSERT_EQ(jpg[sos + 4], 3);  // three components in the scan
  jpg[sos + 9] = 0xEB;         // the third one's id: no such component
  const std::string p = Put("scan.jpg", jpg);
  for (const qhost::ReadOptions& o : Decoders()) {
    SCOPED_TRACE(o.stb ? "stb" : "default");
    qhost::Image img;
    EXPECT_FALSE(qhost::ReadImageFile(p, 3, o, &img, &error));
    const std::string prefix = "cannot read image file '" + p + "': corrupt or unsupported JPEG file";
    EXPECT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
    EXPECT_EQ(error.find("png", prefix.size()), std::string::npos) << error;  // after the path, which may hold "png"
    EXPECT_EQ(error, prefix + " (libjpeg: Invalid component ID 235 in SOS)");
  }
}

// An 8-bit BMP whose palette has two colours and whose pixels name a third:
// stb would paint that pixel with whatever its palette memory held (a
// different colour from run to run). Refused; the good file reads.
TEST_F(HostileImageFiles, APalettedBmpIndexBeyondItsPaletteIsRefused) {
  auto make = [](uint8_t third) {
    Bytes bmp = {'B', 'M'};
    auto le32 = [&bmp](uint32_t v) {
      for (int s = 0; s < 32; s += 8) bmp.push_back(uint8_t(v >> s));
    };
    auto le16 = [&bmp](uint32_t v) {
      bmp.push_back(uint8_t(v));
      bmp.push_back(uint8_t(v >> 8));
    };
    const uint32_t offset = 14 + 40 + 2 * 4;
    le32(offset + 4);
    le32(0);
    le32(offset);
    le32(40);
    le32(3);
    le32(1);
    le16(1);
    le16(8);
    le32(0);
    le32(4);
    le32(0);
    le32(0);
    le32(2);
    le32(0);
    bmp.insert(bmp.end(), {10, 20, 30, 0, 40, 50, 60, 0});  // two colours (B, G, R, 0)
    bmp.insert(bmp.end(), {0, 1, third, 0});                // one row of three pixels, padded
    return bmp;
  };
  for (const qhost::ReadOptions& o : Decoders()) {
    SCOPED_TRACE(o.stb ? "stb" : "default");
    qhost::Image img;
    std::string error;
    const std::string good = Put("good.bmp", make(1));
    ASSERT_TRUE(qhost::ReadImageFile(good, 3, o, &img, &error)) << error;
    EXPECT_EQ(img.pixels, Bytes({30, 20, 10, 60, 50, 40, 60, 50, 40}));
    const std::string bad = Put("bad.bmp", make(2));
    EXPECT_FALSE(qhost::ReadImageFile(bad, 3, o, &img, &error));
    EXPECT_EQ(error, "cannot read image file '" + bad + "': corrupt BMP file (a colour index beyond the palette)");
  }
}

}  // namespace
