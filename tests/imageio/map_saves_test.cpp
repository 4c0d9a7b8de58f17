// Saving the host's maps: a map kept on disk (past the memory limit) goes
// out row by row, and a format that cannot be written so is refused with
// advice the user can follow: formats that can write that map.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host/files/image_files.h"
#include "platform/replace_file.h"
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

#if !defined(_WIN32)
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}
bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
std::vector<uint8_t> Slurp(const std::string& path) {
  std::vector<uint8_t> b;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return b;
}
// The names of the next temporaries the helper makes for a file `base` in
// `dir`: it numbers them in turn, so the next ones follow the one it hands
// out now.
std::vector<std::string> NextTemporaries(const std::string& dir, const std::string& base, int count) {
  std::string made, why;
  vantrel::ReplaceFileByName(dir + base, [&](const std::string& t, std::string*) {
    made = t;
    return false;
  }, &why);
  const size_t dash = made.rfind('-');
  const unsigned long n = std::strtoul(made.c_str() + dash + 1, nullptr, 10);
  std::vector<std::string> names;
  for (int k = 1; k <= count; ++k) names.push_back(made.substr(0, dash + 1) + std::to_string(n + k) + ".vtmp");
  return names;
}

// Every writer of the host, whole images and maps kept on disk alike, goes
// through one temporary made afresh beside the target: a link planted under
// the temporary's name is never followed, the replaced file's mode is kept,
// and a write that fails leaves the old file and no temporary.
TEST_F(MapSaves, EveryWriterReplacesTheFileThroughAFreshTemporary) {
  const std::string dir = ::testing::TempDir();
  const QHANDLE rgb = StoredMap(300, 200, QM_RGB);
  const QHANDLE mask = StoredMap(300, 200, QM_CLUSTER);
  qhost::Image img;
  img.mapType = QM_RGB;
  img.width = 30;
  img.height = 20;
  img.pixels.assign(30 * 20 * 3, 77);
  struct Writer {
    std::string name;
    std::function<bool(const std::string& path, std::string* error)> write;
    QHANDLE stored;  // 0: a whole image
  };
  std::vector<Writer> writers = {
      {"whole.png", [&](const std::string& p, std::string* e) { return qhost::WriteImageFile(p, "png", img, e); }, 0},
      {"whole.bmp", [&](const std::string& p, std::string* e) { return qhost::WriteImageFile(p, "bmp", img, e); }, 0},
      {"whole.tga", [&](const std::string& p, std::string* e) { return qhost::WriteImageFile(p, "tga", img, e); }, 0},
  };
  for (const char* name : {"rows.png", "rows.bmp", "mask.pgm", "mask.png", "tiles.tif"}) {
    if (std::string(name) == "tiles.tif" && !qhost::ImageFilesThroughGdal()) continue;
    const QHANDLE m = name[0] == 'm' ? mask : rgb;
    writers.push_back({name, [this, m](const std::string& p, std::string* e) { return host.SaveImage(m, p, e); }, m});
  }
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    const std::string path = dir + w.name, victim = dir + "victim_" + w.name;
    std::remove(path.c_str());
    std::remove(victim.c_str());
    const std::vector<std::string> planted = NextTemporaries(dir, w.name, 20);
    for (const std::string& t : planted) ASSERT_EQ(::symlink(victim.c_str(), t.c_str()), 0) << t;
    std::string error;
    ASSERT_TRUE(w.write(path, &error)) << error;
    EXPECT_FALSE(Exists(victim));
    for (const std::string& t : planted) {
      EXPECT_TRUE(IsLink(t)) << t;
      std::remove(t.c_str());
    }
    // A target of mode 0600 stays 0600, one of 0640 stays 0640.
    for (mode_t mode : {mode_t(0600), mode_t(0640)}) {
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      ASSERT_TRUE(w.write(path, &error)) << error;
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, mode);
    }
    // A write that fails half-way (the tile store failing under it) leaves
    // the file as it was, and no temporary.
    if (w.stored != 0) {
      const std::vector<uint8_t> old = Slurp(path);
      const std::vector<std::string> next = NextTemporaries(dir, w.name, 3);
      host.FailScratchIo(3);
      EXPECT_FALSE(w.write(path, &error));
      host.FailScratchIo(0);
      EXPECT_NE(error.find("tile store failed"), std::string::npos) << error;
      EXPECT_TRUE(Slurp(path) == old);
      for (const std::string& t : next) EXPECT_FALSE(Exists(t)) << t;
    }
    std::remove(path.c_str());
  }
}

// GDAL's virtual file names are no outputs: nothing is written to memory
// or to a folder of that name.
TEST_F(MapSaves, AGdalVirtualFileNameIsRefusedAsAnOutput) {
  const QHANDLE rgb = StoredMap(300, 200, QM_RGB);
  for (const char* path : {"/vsimem/out.tif", "/vsimem/out.png", "/vsizip/a.zip/out.bmp"}) {
    std::string error;
    EXPECT_FALSE(host.SaveImage(rgb, path, &error));
    EXPECT_EQ(error, std::string("cannot write image file '") + path +
                         "': a GDAL virtual file name (/vsi...) is not a file to write");
  }
}
#endif

}  // namespace
