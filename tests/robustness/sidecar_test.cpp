// Files that GDAL or the host open for an input besides the one named: world
// files, .prj, .tab, an ERDAS Imagine spill file, and names GDAL would read
// as a driver's prefix. A pipe among them used to hang the load forever;
// each load runs in a child process here, so that a hang fails the test.
#if defined(QHOST_WITH_GDAL) && !defined(_WIN32)

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gdal.h>

#include "host/files/image_files.h"
#include "host/qhost.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// What fn answers, run in a child process in `dir`; "hang" when it has not
// answered within ten seconds (the child is then killed).
std::string InChild(const fs::path& dir, const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string answer = chdir(dir.c_str()) == 0 ? fn() : "no folder";
    const ssize_t n = write(p[1], answer.data(), answer.size());
    _exit(n == ssize_t(answer.size()) ? 0 : 1);
  }
  close(p[1]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  bool done = false;
  while (!(done = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(p[0]);
    return "hang";
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(p[0]);
  return out;
}

// The load's outcome as one line: the error, or the first pixel and where
// the image lies.
std::string Outcome(bool ok, const std::string& error, const qhost::Image& img) {
  if (!ok) return "refused: " + error;
  std::string s = "pixel " + std::to_string(img.pixels[0]) + "," + std::to_string(img.pixels[1]) + "," +
                  std::to_string(img.pixels[2]);
  s += img.georef.valid ? " at " + std::to_string(img.georef.transform[0]) : " nowhere";
  s += img.georef.wkt.empty() ? "" : " with its system";
  return s;
}

std::string ReadDirect(const std::string& name) {
  qhost::Image img;
  std::string error;
  const bool ok = qhost::ReadImageFile(name, 3, &img, &error);
  return Outcome(ok, error, img);
}

// The same file loaded into a file-backed map (GDAL reads it block by block).
std::string ReadFileBacked(const std::string& name) {
  qhost::Host host;
  host.SetMemoryLimit(64, 16);
  const QHANDLE map = host.CreateVar(QT_MAP);
  std::string error;
  if (!host.LoadImage(map, name, 0, &error)) return "refused: " + error;
  return "loaded";
}

class Sidecars : public vtest::ScratchDirTest {
 protected:
  Sidecars() : ScratchDirTest("vantrel-sidecars-") {}
  void Fifo(const std::string& name) const { ASSERT_EQ(mkfifo(Path(name).c_str(), 0600), 0) << name; }
  void Put(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }
  // A 4 x 4 RGB image of the colour (10, 20, 30), at x = 500 when placed.
  void Write(const std::string& name, const char* ext, bool placed) const {
    qhost::Image img;
    img.mapType = 3;
    img.width = img.height = 4;
    for (int i = 0; i < 16; ++i) img.pixels.insert(img.pixels.end(), {10, 20, 30});
    img.georef.valid = placed;
    img.georef.transform[0] = 500.0;
    std::string error;
    ASSERT_TRUE(qhost::WriteImageFile(Path(name), ext, img, &error)) << error;
  }
};

// A pipe beside the image is passed over as if it were not there: the image
// is read, without what the pipe would have said.
TEST_F(Sidecars, APipeBesideTheImageIsPassedOver) {
  const std::string kWorld = "1\n0\n0\n-1\n700.5\n99.5\n";
  const struct {
    const char* image;
    const char* ext;
    std::vector<const char*> pipes;
    std::vector<const char*> plain;  // world files of 700
    const char* expect;
  } kCases[] = {
      {"a.png", "png", {"a.prj"}, {"a.pgw"}, "pixel 10,20,30 at 700.000000"},
      {"a.png", "png", {"a.wld"}, {}, "pixel 10,20,30 nowhere"},
      {"a.png", "png", {"a.pgw"}, {"a.wld"}, "pixel 10,20,30 at 700.000000"},
      {"a.tif", "tif", {"a.tfw"}, {}, "pixel 10,20,30 nowhere"},
      {"a.tif", "tif", {"a.tab"}, {}, "pixel 10,20,30 nowhere"},
      {"a.tif", "tif", {"a.wld"}, {}, "pixel 10,20,30 nowhere"},
      {"a.tif", "tif", {"a.tfw", "a.tif.ovr", "a.tif.msk", "a.aux"}, {}, "pixel 10,20,30 nowhere"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.image) + " beside " + c.pipes[0]);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write(c.image, c.ext, false);
    for (const char* p : c.pipes) Fifo(p);
    for (const char* p : c.plain) Put(p, kWorld);
    EXPECT_EQ(InChild(dir_, [&] { return ReadDirect(c.image); }), c.expect);
    EXPECT_EQ(InChild(dir_, [&] { return ReadDirect(Path(c.image)); }), c.expect);
    if (std::string(c.ext) == "tif") {
      EXPECT_EQ(InChild(dir_, [&] { return ReadFileBacked(c.image); }), "loaded");
    }
  }
}

// An ERDAS Imagine file whose pixels lie in a spill file that is a pipe is
// refused before any pixel is read.
TEST_F(Sidecars, ASpillFileThatIsAPipeIsRefused) {
  GDALAllRegister();
  GDALDriverH hfa = GDALGetDriverByName("HFA");
  ASSERT_NE(hfa, nullptr);
  const char* options[] = {"USE_SPILL=YES", nullptr};
  GDALDatasetH ds = GDALCreate(hfa, Path("e.img").c_str(), 8, 8, 3, GDT_Byte, const_cast<char**>(options));
  ASSERT_NE(ds, nullptr);
  GDALClose(ds);
  ASSERT_TRUE(fs::exists(Path("e.ige")));
  EXPECT_EQ(InChild(dir_, [] { return ReadDirect("e.img"); }), "pixel 0,0,0 nowhere");
  fs::remove(Path("e.ige"));
  Fifo("e.ige");
  const std::string refused =
      "refused: cannot read image file 'e.img': the file 'e.ige' that belongs to it: it is not a plain file (a "
      "device, a pipe or a socket)";
  EXPECT_EQ(InChild(dir_, [] { return ReadDirect("e.img"); }), refused);
  const std::string fileBacked = InChild(dir_, [] { return ReadFileBacked("e.img"); });
  EXPECT_NE(fileBacked.find("the file 'e.ige' that belongs to it: it is not a plain file"), std::string::npos)
      << fileBacked;
}

// A file named as GDAL names a part of another ("GTIFF_DIR:1:f.tif") is that
// file, never f.tif (here a pipe).
TEST_F(Sidecars, ANameLikeADriversPrefixIsAFileName) {
  Write("GTIFF_DIR:1:f.tif", "tif", true);
  Fifo("f.tif");
  EXPECT_EQ(InChild(dir_, [] { return ReadDirect("GTIFF_DIR:1:f.tif"); }), "pixel 10,20,30 at 500.000000");
  EXPECT_EQ(InChild(dir_, [] { return ReadFileBacked("GTIFF_DIR:1:f.tif"); }), "loaded");
}

}  // namespace

#endif
