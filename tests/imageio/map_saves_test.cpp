// Saving the host's maps: a map kept on disk (past the memory limit) goes
// out row by row, and a format that cannot be written so is refused with
// advice the user can follow: formats that can write that map.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/image_files.h"
#include "tests/support/fixture.h"

namespace {

class MapSaves : public vtest::HostTest {
 protected:
  // A map of w x h past the memory limit: its tiles in the scratch file.
  QHANDLE StoredMap(int32_t w, int32_t h, int32_t mapType) {
    host.SetMemoryLimit(2 * 64 * 64 * 3, 64);
    const QHANDLE m = host.CreateVar(QT_MAP);
    EXPECT_TRUE(host.InitMap(m, w, h, mapType, 64));
    const size_t rowBytes = static_cast<size_t>(w) * (mapType == QM_RGB ? 3 : 2);
    std::vector<uint8_t> row(rowBytes);
    for (int32_t y = 0; y < h; ++y) {
      for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(y));
      EXPECT_TRUE(host.WriteRows(m, y, 1, row.data()));
    }
    qhost::MapInfo info;
    EXPECT_TRUE(host.GetMapInfo(m, &info) && info.fileBacked);
    return m;
  }
};

// The advice names the formats this build writes row by row for that map
// type, and nothing is written.
TEST_F(MapSaves, AFormatNotWrittenRowByRowIsRefusedNamingOnesThatAre) {
  const std::string rgbAdvice = qhost::ImageFilesThroughGdal() ? ".bmp (up to 4 GiB), .png or as BigTIFF (.tif)"
                                                               : ".bmp (up to 4 GiB) or .png";
  const QHANDLE rgb = StoredMap(300, 200, QM_RGB);
  for (const char* ext : {"tga", "jpg", "JPEG"}) {
    const std::string path = ::testing::TempDir() + "stored_map." + ext;
    std::string error;
    EXPECT_FALSE(host.SaveImage(rgb, path, &error));
    std::string shown = ext;
    for (char& c : shown) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    EXPECT_EQ(error, "cannot write image file '" + path + "': a map of 300 x 200 kept on disk is written row by row, "
                     "which " + shown + " files cannot be here: save it as " + rgbAdvice);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(f, nullptr) << path;
    if (f) std::fclose(f);
  }
  // Each format named is one the map then saves to.
  for (const char* ext : {"bmp", "png"}) {
    const std::string path = ::testing::TempDir() + "stored_map_ok." + ext;
    std::string error;
    EXPECT_TRUE(host.SaveImage(rgb, path, &error)) << ext << ": " << error;
    std::remove(path.c_str());
  }
  // A cluster mask kept on disk goes out row by row as PGM and PNG alike.
  const QHANDLE mask = StoredMap(300, 200, QM_CLUSTER);
  for (const char* ext : {"pgm", "png"}) {
    const std::string path = ::testing::TempDir() + "stored_mask." + ext;
    std::string error;
    EXPECT_TRUE(host.SaveImage(mask, path, &error)) << ext << ": " << error;
    qhost::Image back;
    ASSERT_TRUE(qhost::ReadImageFile(path, QM_CLUSTER, &back, &error)) << error;
    EXPECT_TRUE(back.pixels == host.ReadMap(mask)) << ext;
    std::remove(path.c_str());
  }
}

}  // namespace
