// JPEG files as libjpeg-turbo decodes them on both builds: the pixels GDAL's
// driver gave native users (every kind of file: sampling, progressive,
// grey, CMYK), libjpeg's warnings as refusals, and the rows of a file for a
// map kept on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef QHOST_WITH_GDAL
#include <cpl_vsi.h>
#include <gdal.h>

#include "host/files/gdal_session.h"
#endif

#include "crosscheck/jpeg_variants.h"
#include "host/files/decode_jpeg.h"
#include "host/files/image_files.h"
#include "host/qhost.h"
#include "tests/support/shortened_read.h"

namespace {

using Bytes = std::vector<uint8_t>;

const JpegVariant& Variant(const std::string& name) {
  static const std::vector<JpegVariant> all = JpegVariants();
  for (const JpegVariant& v : all)
    if (v.name == name) return v;
  ADD_FAILURE() << "no variant " << name;
  return all.front();
}

qhost::Image Read(const Bytes& b, std::string* error) {
  qhost::Image img;
  error->clear();
  if (!qhost::ReadImageBytes(b.data(), b.size(), 3, &img, error)) img.width = img.height = 0;
  return img;
}

// The offset of the first marker m from `from` on (after the SOI).
size_t Marker(const Bytes& b, uint8_t m, size_t from = 2) {
  for (size_t i = from; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == m) return i;
  return 0;
}

#ifdef QHOST_WITH_GDAL
// The file as GDAL's JPEG driver reads it, with the host's settings: its
// bands interleaved, grey repeated into three.
Bytes GdalPixels(const Bytes& b, int* width, int* height) {
  qhost::InitGdal();
  const char* name = "/vsimem/jpeg_test.jpg";
  VSIFCloseL(VSIFileFromMemBuffer(name, const_cast<GByte*>(b.data()), vsi_l_offset(b.size()), FALSE));
  const char* const drivers[] = {"JPEG", nullptr};
  GDALDatasetH ds = GDALOpenEx(name, GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
  Bytes px;
  if (ds != nullptr) {
    *width = GDALGetRasterXSize(ds);
    *height = GDALGetRasterYSize(ds);
    const int bands = GDALGetRasterCount(ds);
    px.resize(size_t(*width) * size_t(*height) * 3);
    for (int c = 0; c < 3; ++c) {
      GDALRasterBandH band = GDALGetRasterBand(ds, bands == 1 ? 1 : c + 1);
      if (GDALRasterIO(band, GF_Read, 0, 0, *width, *height, px.data() + c, *width, *height, GDT_Byte, 3,
                       *width * 3) != CE_None)
        px.clear();
    }
    GDALClose(ds);
  }
  VSIUnlink(name);
  return px;
}

TEST(Jpeg, EveryKindHasThePixelsOfGdalsDriver) {
  for (const JpegVariant& v : JpegVariants()) {
    SCOPED_TRACE(v.name);
    std::string error;
    const qhost::Image img = Read(v.bytes, &error);
    ASSERT_EQ(error, "");
    int w = 0, h = 0;
    const Bytes expected = GdalPixels(v.bytes, &w, &h);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    EXPECT_TRUE(img.pixels == expected);
  }
}

// The bytes GDAL's driver writes as a JPEG file of a raster.
Bytes GdalJpeg(GDALDatasetH source) {
  const char* name = "/vsimem/jpeg_test_written.jpg";
  GDALDatasetH out = GDALCreateCopy(GDALGetDriverByName("JPEG"), name, source, FALSE, nullptr, nullptr, nullptr);
  if (out == nullptr) return {};
  GDALClose(out);
  vsi_l_offset size = 0;
  GByte* data = VSIGetMemFileBuffer(name, &size, FALSE);
  const Bytes b(data, data + size);
  VSIUnlink(name);
  return b;
}

// GDAL's JPEG writer appends a mask of the pixels without data after the
// end marker: native builds read it as GDAL did, beside libjpeg's pixels.
TEST(Jpeg, GdalsMaskAfterTheEndMarkerIsKept) {
  qhost::InitGdal();
  GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", 16, 8, 3, GDT_Byte, nullptr);
  ASSERT_NE(mem, nullptr);
  Bytes rgb(16 * 8, 0);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 2);
  for (int c = 1; c <= 3; ++c)
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(mem, c), GF_Write, 0, 0, 16, 8, rgb.data(), 16, 8, GDT_Byte, 0, 0),
              CE_None);
  ASSERT_EQ(GDALCreateDatasetMaskBand(mem, GMF_PER_DATASET), CE_None);
  Bytes mask(16 * 8, 255);
  for (int x = 0; x < 5; ++x) mask[size_t(x)] = 0;  // five pixels of the first row hold no data
  ASSERT_EQ(GDALRasterIO(GDALGetMaskBand(GDALGetRasterBand(mem, 1)), GF_Write, 0, 0, 16, 8, mask.data(), 16, 8,
                         GDT_Byte, 0, 0),
            CE_None);
  const Bytes b = GdalJpeg(mem);
  GDALClose(mem);
  ASSERT_FALSE(b.empty());
  std::string error;
  const qhost::Image img = Read(b, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(img.validity.source, "mask band");
  EXPECT_TRUE(img.validity.mask == mask);
  int w = 0, h = 0;
  EXPECT_TRUE(img.pixels == GdalPixels(b, &w, &h));
}

// libjpeg-turbo's 8-bit build cannot decode 12-bit samples: GDAL's driver
// still reads those files in native builds, scaled as deeper bands are.
TEST(Jpeg, TwelveBitFilesAreReadThroughGdal) {
  qhost::InitGdal();
  GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", 24, 16, 1, GDT_UInt16, nullptr);
  ASSERT_NE(mem, nullptr);
  std::vector<uint16_t> samples(24 * 16);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t(100 + i * 10);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(mem, 1), GF_Write, 0, 0, 24, 16, samples.data(), 24, 16, GDT_UInt16, 0, 0),
            CE_None);
  const Bytes b = GdalJpeg(mem);
  GDALClose(mem);
  ASSERT_EQ(qhost::imagefiles::JpegSamplePrecision(b), 12);
  std::string error;
  const qhost::Image img = Read(b, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(img.width, 24);
  EXPECT_NE(img.scaling, "");
  // Read whole, not row by row.
  std::string why = "unset";
  EXPECT_FALSE(qhost::imagefiles::DecodeJpegRows(qhost::imagefiles::ByteSpan(b), &why));
  EXPECT_EQ(why, "");
}
#endif

// Bytes left over after a scan's data, before the next scan or the end:
// passed over on both builds (libjpeg sees as many of them as its bit
// buffer did not read ahead, which differs between 32 and 64 bits); the
// pixels are the whole file's. Before a restart marker they are counted
// the same on both builds, and refused.
TEST(Jpeg, BytesAfterAScanArePassedOver) {
  for (const char* name : {"progressive-420", "420"}) {
    SCOPED_TRACE(name);
    const Bytes& good = Variant(name).bytes;
    std::string error;
    const qhost::Image plain = Read(good, &error);
    ASSERT_EQ(error, "");
    for (const size_t n : {2, 20}) {
      Bytes after = good;
      after.insert(after.end() - 2, n, 0x5A);  // before the end marker
      const size_t secondScan = Marker(after, 0xDA, Marker(after, 0xDA) + 2);
      if (secondScan != 0) after.insert(after.begin() + long(secondScan), n, 0x5A);
      const qhost::Image img = Read(after, &error);
      EXPECT_EQ(error, "");
      EXPECT_TRUE(img.pixels == plain.pixels);
    }
  }
  Bytes restart = Variant("restarts-420").bytes;
  const size_t rst = Marker(restart, 0xD0);
  ASSERT_NE(rst, 0u);
  restart.insert(restart.begin() + long(rst), 20, 0x5A);
  std::string error;
  Read(restart, &error);
  EXPECT_EQ(error,
            "cannot read image: corrupt JPEG file (libjpeg: Corrupt JPEG data: 20 extraneous bytes before marker 0xd0)");
}

// Every warning of libjpeg is a refusal (it would go on with patched data),
// on both builds as natively before; so is a JPEG read as a cluster mask.
TEST(Jpeg, WarningsAndMasksAreRefused) {
  const Bytes good = Variant("420").bytes;
  // Two stray bytes before the frame header.
  Bytes stray = good;
  const size_t sof = Marker(stray, 0xC0);
  ASSERT_NE(sof, 0u);
  stray.insert(stray.begin() + long(sof), {0x12, 0x34});
  // The scan's data cut short, its end marker kept.
  Bytes cut = good;
  const size_t sos = Marker(cut, 0xDA);
  ASSERT_NE(sos, 0u);
  cut.erase(cut.begin() + long(sos + (cut.size() - sos) / 2), cut.end() - 2);
  const struct {
    const char* what;
    Bytes bytes;
    std::string why;
  } cases[] = {
      {"stray", stray,
       "cannot read image: corrupt or unsupported JPEG file (libjpeg: Corrupt JPEG data: 2 extraneous bytes before "
       "marker 0xc0)"},
      {"cut", cut, "cannot read image: corrupt JPEG file (libjpeg: Corrupt JPEG data: premature end of data segment)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    Read(c.bytes, &error);
    EXPECT_EQ(error, c.why);
  }
  qhost::Image mask;
  std::string error;
  const Bytes grey = Variant("grey").bytes;
  EXPECT_FALSE(qhost::ReadImageBytes(grey.data(), grey.size(), 2, &mask, &error));
  EXPECT_EQ(error, "cannot read image: not a cluster mask (a grey PGM or PNG file of 8 or 16 bits is expected)");
}

// A file of several scans holds all its coefficients until the last: past
// the 500 MiB that GDAL's driver allowed libjpeg, it is refused before any
// of them is decoded.
TEST(Jpeg, AProgressiveFileTooLargeForItsCoefficientsIsRefused) {
  Bytes big = Variant("progressive-444").bytes;
  const size_t sof = Marker(big, 0xC2);
  ASSERT_NE(sof, 0u);
  for (const size_t at : {sof + 5, sof + 7}) big[at] = 9400 >> 8, big[at + 1] = 9400 & 0xFF;  // 9400 x 9400
  // Enough image data for the structure check to take the size.
  const size_t sos = Marker(big, 0xDA);
  big.insert(big.begin() + long(sos + 2 + (size_t(big[sos + 2]) << 8 | big[sos + 3])), 90000, 0x00);
  std::string error;
  Read(big, &error);
  EXPECT_EQ(error,
            "cannot read image: not enough memory to decode it (this progressive JPEG needs 505 MiB at once; saved as "
            "a baseline JPEG it would not)");
}

// Row by row: the pixels of the whole decode; a file whose data ends early
// gives its first rows and then the whole decode's reason.
TEST(Jpeg, RowsAreTheWholeDecodeAndFailPartWay) {
  for (const char* name : {"420", "progressive-444", "grey", "cmyk"}) {
    SCOPED_TRACE(name);
    const Bytes& b = Variant(name).bytes;
    std::string error;
    const qhost::Image whole = Read(b, &error);
    ASSERT_EQ(error, "");
    std::string why;
    std::unique_ptr<qhost::imagefiles::RowDecoder> rows =
        qhost::imagefiles::DecodeJpegRows(qhost::imagefiles::ByteSpan(b), &why);
    ASSERT_TRUE(rows) << why;
    ASSERT_EQ(rows->width, whole.width);
    ASSERT_EQ(rows->height, whole.height);
    Bytes all(whole.pixels.size());
    for (int32_t y = 0; y < rows->height; ++y)
      ASSERT_TRUE(rows->Next(all.data() + size_t(y) * size_t(rows->width) * 3, &why)) << why;
    EXPECT_TRUE(all == whole.pixels);
  }
  // Grey, 8 rows an MCU: the data cut after about two thirds of the scan.
  Bytes cut = Variant("grey").bytes;
  const size_t sos = Marker(cut, 0xDA);
  ASSERT_NE(sos, 0u);
  cut.erase(cut.begin() + long(sos + (cut.size() - sos) * 2 / 3), cut.end() - 2);
  std::string error;
  Read(cut, &error);
  ASSERT_NE(error, "");
  std::string why;
  std::unique_ptr<qhost::imagefiles::RowDecoder> rows =
      qhost::imagefiles::DecodeJpegRows(qhost::imagefiles::ByteSpan(cut), &why);
  ASSERT_TRUE(rows) << why;
  Bytes row(size_t(rows->width) * 3);
  int32_t y = 0;
  while (y < rows->height && rows->Next(row.data(), &why)) ++y;
  EXPECT_GT(y, 0);
  EXPECT_LT(y, rows->height);
  EXPECT_EQ("cannot read image: " + why, error);
}

#if !defined(_WIN32)
// A JPEG kept on disk, shortened by another process while its scanlines are
// decoded from its bytes mapped, fails the load saying so (where it stopped
// the process at the page that was gone); one left alone gives the pixels of
// the whole decode.
TEST(Jpeg, AFileShortenedWhileItIsReadFailsTheLoadSayingSo) {
  const std::string p = ::testing::TempDir() + "vantrel-jpeg-shortened.jpg";
  qhost::Image noise;
  noise.mapType = 3;
  noise.width = 512;
  noise.height = 384;
  std::mt19937 rng(7);
  for (int i = 0; i < noise.width * noise.height * 3; ++i) noise.pixels.push_back(uint8_t(rng()));
  std::string error;
  ASSERT_TRUE(qhost::WriteImageFile(p, "jpg", noise, &error)) << error;
  const off_t size = off_t(std::filesystem::file_size(p));
  ASSERT_GT(size, 256 << 10);  // pages enough past each cut
  qhost::Image whole;
  ASSERT_TRUE(qhost::ReadImageFile(p, 3, &whole, &error)) << error;
  const struct {
    int32_t after;
    off_t keep;
  } cuts[] = {{-1, 0}, {1, size / 2}, {100, 700}, {noise.height - 1, size - 3000}};
  for (const auto& c : cuts) {
    SCOPED_TRACE("cut to " + std::to_string(c.keep) + " after " + std::to_string(c.after) + " rows");
    ASSERT_TRUE(qhost::WriteImageFile(p, "jpg", noise, &error)) << error;
    const vtest::ShortenedRead r = vtest::ReadRowsShortened(p, 3, c.after, c.keep);
    ASSERT_EQ(r.end, "exit 0");
    ASSERT_TRUE(r.opened);
    if (c.after < 0) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.pixels == whole.pixels);
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "cannot read image file '" + p + "': the file changed while it was read");
    EXPECT_GE(r.rows, c.after);
  }
  std::filesystem::remove(p);
}
#endif

// A progressive JPEG kept on disk is read row by row only once its
// coefficients, held until its last scan, are decoded: where they pass what
// the memory limit lets maps hold, it is refused saying what would work; a
// baseline file of the same size is read, and so is the progressive one
// where they fit. A damaged file says what is wrong with it instead.
TEST(Jpeg, AProgressiveFileKeptOnDiskPastTheLimitIsRefusedSayingWhatWouldWork) {
  const std::string dir = ::testing::TempDir();
  const auto put = [&](const std::string& name, const Bytes& bytes) {
    const std::string p = dir + "vantrel-jpeg-limit-" + name;
    std::FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_TRUE(f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    if (f) std::fclose(f);
    return p;
  };
  const Bytes progressive = JpegPicture(512, 512, true);  // 768 KiB of coefficients, 4:2:0
  const std::string prog = put("progressive.jpg", progressive);
  const std::string base = put("baseline.jpg", JpegPicture(512, 512, false));
  const std::string cut = put("cut.jpg", Bytes(progressive.begin(), progressive.begin() + progressive.size() / 2));
  qhost::Image whole;
  std::string error;
  ASSERT_TRUE(qhost::ReadImageFile(prog, 3, &whole, &error)) << error;
  const struct {
    std::string path;
    uint64_t limit;
    int32_t otherHeight;  // a map held in memory beside it, 512 pixels wide
    std::string error;
  } cases[] = {
      {prog, uint64_t(512) << 10, 0,
       "cannot read image file '" + prog +
           "': this progressive JPEG file holds 1 MiB of coefficients while it is read, more than the memory limit "
           "lets maps hold (524288 bytes): save it as a baseline (not progressive) JPEG, which is read row by row, or give "
           "a larger memory limit"},
      {cut, uint64_t(512) << 10, 0, "cannot read image file '" + cut + "': truncated JPEG file"},
      {base, uint64_t(512) << 10, 0, ""},
      {prog, uint64_t(1) << 20, 256, ""},  // 384 KiB beside its 768: kept on disk, its coefficients within
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + ", " + std::to_string(c.limit));
    qhost::Host host;
    host.SetMemoryLimit(c.limit, 64);
    if (c.otherHeight > 0) {
      const QHANDLE other = host.CreateVar(QT_MAP);
      ASSERT_TRUE(host.InitMap(other, 512, c.otherHeight, QM_RGB, 0));
    }
    const QHANDLE m = host.CreateVar(QT_MAP);
    error.clear();
    EXPECT_EQ(host.LoadImage(m, c.path, 0, &error, QM_RGB), c.error.empty());
    EXPECT_EQ(error, c.error);
    qhost::MapInfo info;
    EXPECT_EQ(host.GetMapInfo(m, &info) && info.fileBacked, c.error.empty());
    if (c.error.empty() && c.path == prog) {
      EXPECT_TRUE(host.ReadMap(m) == whole.pixels);
    }
  }
}

}  // namespace
