// The common PNG files that the host decodes itself (8-bit grey,
// grey-alpha, RGB, RGBA, not interlaced) must read exactly as the general
// decoder (GDAL's driver, or stb where GDAL is not the decoder) reads them:
// the same pixels, alpha band and note, and for a damaged file the same
// refusal. Every other kind must go on to the general decoder. Each file is
// read both ways and the results compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "host/files/image_files.h"
#include "host/files/internal.h"
#include "tests/support/png_bytes.h"
#include "tests/support/scratch_dir.h"

namespace {

using vtest::Crc32;
using vtest::PutBe32;
using vtest::PutChunk;

using Bytes = std::vector<uint8_t>;


using vtest::Chunk;
using vtest::Png;
using vtest::Stored;

using vtest::FilteredRows;

struct Read {
  bool ok = false;
  std::string error;
  qhost::Image img;
};

Read ReadAs(const Bytes& file, bool general) {
  Read r;
  qhost::ReadOptions options;
  options.generalPng = general;
  r.ok = qhost::ReadImageBytes(file.data(), file.size(), 3, options, &r.img, &r.error);
  return r;
}

void ExpectSameRead(const Bytes& file) {
  const Read ours = ReadAs(file, false), general = ReadAs(file, true);
  ASSERT_EQ(ours.ok, general.ok) << "ours: " << ours.error << "; the general decoder's: " << general.error;
  EXPECT_EQ(ours.error, general.error);
  EXPECT_EQ(ours.img.mapType, general.img.mapType);
  EXPECT_EQ(ours.img.width, general.img.width);
  EXPECT_EQ(ours.img.height, general.img.height);
  EXPECT_EQ(ours.img.pixels, general.img.pixels);
  EXPECT_EQ(ours.img.alpha, general.img.alpha);
  EXPECT_EQ(ours.img.scaling, general.img.scaling);
  EXPECT_EQ(ours.img.georef.valid, general.img.georef.valid);
}

struct Case {
  const char* name;
  Bytes file;
};

class PngDirect : public vtest::ScratchDirTest {
 protected:
  PngDirect() : ScratchDirTest("vantrel-pngdirect-") {}
};

// Filtered rows of random RGB samples of the given widths (the passes of an
// interlaced image).
Bytes RowsOfWidths(const std::vector<uint32_t>& widths, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes raw;
  int filter = 0;
  for (uint32_t w : widths) {
    raw.push_back(uint8_t(filter++ % 5));
    for (uint32_t i = 0; i < w * 3; ++i) raw.push_back(uint8_t(rng()));
  }
  return raw;
}

TEST_F(PngDirect, EveryFilterOfTheCommonKindsReadsAsByTheGeneralDecoder) {
  const struct {
    uint8_t colour;
    size_t bpp;
  } kinds[] = {{0, 1}, {4, 2}, {2, 3}, {6, 4}};
  const struct {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {1, 7}, {9, 1}, {13, 11}, {64, 6}};
  for (const auto& k : kinds) {
    for (const auto& s : sizes) {
      for (int first = 0; first < 5; ++first) {
        SCOPED_TRACE("colour type " + std::to_string(k.colour) + ", " + std::to_string(s.w) + " x " +
                     std::to_string(s.h) + ", first filter " + std::to_string(first));
        const Bytes raw = FilteredRows(s.w, s.h, k.bpp, first, uint32_t(k.colour * 100 + first + s.w));
        ExpectSameRead(Png(s.w, s.h, 8, k.colour, 0, Stored(raw)));
      }
    }
  }
}

// Photographs are Paeth-filtered on nearly every row, and groups of such
// rows are unfiltered together: every width, groups that fill the image or
// not, and runs broken by a row of another filter. In each vector form the
// processor has: the steps of a group between its first and last few run in
// a form of their own, from width 5 on.
TEST_F(PngDirect, RunsOfPaethRowsReadAsByTheGeneralDecoder) {
  using qhost::imagefiles::PaethForm;
  struct Restore {
    ~Restore() { qhost::imagefiles::SetPaethForm(PaethForm::kChosen); }
  } restore;
  const std::vector<std::vector<uint32_t>> breaks = {{}, {0}, {3}, {4}, {2, 7}, {1, 6, 11}};
  for (const PaethForm form : {PaethForm::kChosen, PaethForm::kPlain}) {
    qhost::imagefiles::SetPaethForm(form);
    SCOPED_TRACE(form == PaethForm::kPlain ? "plain" : qhost::imagefiles::PaethVectorAvailable() ? "SSE2" : "plain (chosen)");
    for (uint8_t colour : {uint8_t(2), uint8_t(6)}) {
      for (uint32_t w : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 17u}) {
        for (uint32_t h : {3u, 4u, 5u, 8u, 9u, 13u}) {
          for (size_t k = 0; k < breaks.size(); ++k) {
            SCOPED_TRACE("colour type " + std::to_string(colour) + ", " + std::to_string(w) + " x " +
                         std::to_string(h) + ", breaks " + std::to_string(k));
            const Bytes raw = FilteredRows(w, h, colour == 2 ? 3 : 4, -1, w * 31 + h + uint32_t(k), breaks[k]);
            ExpectSameRead(Png(w, h, 8, colour, 0, Stored(raw)));
          }
        }
      }
    }
    // Wide rows: RGB is unfiltered inside the buffer it was inflated into.
    for (uint32_t w : {255u, 256u, 1001u}) {
      SCOPED_TRACE(std::to_string(w) + " wide");
      ExpectSameRead(Png(w, 23, 8, 2, 0, Stored(FilteredRows(w, 23, 3, -1, w, {5, 13, 14}))));
      ExpectSameRead(Png(w, 12, 8, 2, 0, Stored(FilteredRows(w, 12, 3, 0, w + 1))));
    }
  }
}

TEST_F(PngDirect, ChunkLayoutsAndOddKindsReadAsByTheGeneralDecoder) {
  const Bytes rgb = FilteredRows(5, 4, 3, 1, 7);
  const Bytes rgba = FilteredRows(5, 4, 4, 4, 8);
  const Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
  const Bytes gamma = {0, 0, 0xB1, 0x8F};
  std::vector<Case> cases = {
      {"image data in many chunks, ancillary chunks around them",
       Png(5, 4, 8, 2, 0, Stored(rgb), 7, {{"gAMA", gamma}, {"tEXt", text}}, {{"tEXt", text}})},
      {"a chunk between the image data chunks", [&] {
         const Bytes z = Stored(rgb);
         Bytes png = Png(5, 4, 8, 2, 0, Bytes(z.begin(), z.begin() + 20), 1, {}, {{"tEXt", text}});
         png.resize(png.size() - 12);  // IEND off, the rest of the stream after the text
         PutChunk(&png, "IDAT", Bytes(z.begin() + 20, z.end()));
         PutChunk(&png, "IEND", {});
         return png;
       }()},
      {"an ancillary chunk of no known kind", Png(5, 4, 8, 6, 0, Stored(rgba), 1, {{"vpAg", {0, 0, 0, 9, 0, 0, 0, 9, 0}}})},
      {"a transparent colour in RGB", Png(5, 4, 8, 2, 0, Stored(rgb), 1, {{"tRNS", {0, 1, 0, 2, 0, 3}}})},
      {"a transparent grey", Png(5, 4, 8, 0, 0, Stored(FilteredRows(5, 4, 1, 2, 9)), 1, {{"tRNS", {0, 7}}})},
      {"a palette", Png(5, 4, 8, 3, 0, Stored(FilteredRows(5, 4, 1, 0, 10)), 1,
                        {{"PLTE", [] {
                            Bytes p;
                            for (int i = 0; i < 256 * 3; ++i) p.push_back(uint8_t(i * 7));
                            return p;
                          }()}})},
      {"a suggested palette in RGB", Png(5, 4, 8, 2, 0, Stored(rgb), 1, {{"PLTE", {1, 2, 3, 4, 5, 6}}})},
      {"grey of 1 bit", Png(9, 3, 1, 0, 0, Stored(FilteredRows(2, 3, 1, 0, 11)))},
      {"grey of 4 bits", Png(4, 3, 4, 0, 0, Stored(FilteredRows(2, 3, 1, 3, 12)))},
      {"16-bit RGB", Png(5, 4, 16, 2, 0, Stored(FilteredRows(5, 4, 6, 4, 13)))},
      {"16-bit grey-alpha", Png(5, 4, 16, 4, 0, Stored(FilteredRows(5, 4, 4, 4, 14)))},
      // The Adam7 passes of a 3 x 3 image, rows of 1; 1; 2; 1, 1; 3 pixels.
      {"interlaced", Png(3, 3, 8, 2, 1, Stored(RowsOfWidths({1, 1, 2, 1, 1, 3}, 15)))},
      // Damage the general decoder finds, or tolerates, in its own way.
      {"an unknown filter", [&] {
         Bytes raw = rgb;
         raw[16] = 5;
         return Png(5, 4, 8, 2, 0, Stored(raw));
       }()},
      {"a row short", Png(5, 4, 8, 2, 0, Stored(Bytes(rgb.begin(), rgb.end() - 16)))},
      {"a byte too many", Png(5, 4, 8, 2, 0, Stored([&] {
                                Bytes raw = rgb;
                                raw.push_back(0);
                                return raw;
                              }()))},
      {"bytes after the stream", Png(5, 4, 8, 2, 0, Stored(rgb, {1, 2, 3}))},
      {"a wrong stream checksum", Png(5, 4, 8, 2, 0, Stored(rgb, {}, 1))},
  };
  // A compressed file, as the host itself writes PNG (the encoder chooses a
  // filter per row).
  {
    qhost::Image img;
    img.mapType = 3;
    img.width = 61;
    img.height = 47;
    std::mt19937 rng(3);
    for (int i = 0; i < 61 * 47 * 3; ++i) img.pixels.push_back(uint8_t(i % 3 == 0 ? rng() : (i / 7) & 0xFF));
    const std::string path = Path("written.png");
    std::string error;
    ASSERT_TRUE(qhost::WriteImageFile(path, "png", img, &error)) << error;
    std::ifstream f(path, std::ios::binary);
    cases.push_back({"written by the host", Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>())});
    const Read back = ReadAs(cases.back().file, false);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.img.pixels, img.pixels);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameRead(c.file);
  }
}

// What the general decoders give for the common kinds, stated: grey
// repeated into the three channels, the alpha band beside them where GDAL
// reads the files (stb drops it).
TEST_F(PngDirect, GreyAndAlphaAsTheGeneralDecodersGiveThem) {
  // Two pixels a row, two rows; the second row Paeth-filtered on the first.
  const Bytes raw = {0, 10, 200, 4, 5, 250};  // grey: 10 200, then 15 194 (Paeth picks above)
  const Read grey = ReadAs(Png(2, 2, 8, 0, 0, Stored(raw)), false);
  ASSERT_TRUE(grey.ok) << grey.error;
  EXPECT_EQ(grey.img.pixels, Bytes({10, 10, 10, 200, 200, 200, 15, 15, 15, 194, 194, 194}));
  EXPECT_TRUE(grey.img.alpha.empty());
  const Read ga = ReadAs(Png(1, 2, 8, 4, 0, Stored({0, 10, 20, 1, 5, 6})), false);
  ASSERT_TRUE(ga.ok) << ga.error;
  EXPECT_EQ(ga.img.pixels, Bytes({10, 10, 10, 5, 5, 5}));
  if (qhost::ImageFilesThroughGdal()) {
    EXPECT_EQ(ga.img.alpha, Bytes({20, 6}));
  } else {
    EXPECT_TRUE(ga.img.alpha.empty());  // stb drops it
  }
}

}  // namespace
