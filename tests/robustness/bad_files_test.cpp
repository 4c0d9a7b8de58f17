// Bad image files and output places that cannot be written: through the
// module's map loading ("map.LoadFile", as the clustering command loads),
// through the clustering command itself and through qorvane. Each gets a
// clear message, and nothing the user had is lost.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "binding/cq_map.h"
#include "tests/support/fixture.h"
#include "tests/support/qorvane_runs.h"

namespace fs = std::filesystem;

namespace {

uint32_t Crc(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string Be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

std::string Chunk(const std::string& type, const std::string& data) {
  return Be32(static_cast<uint32_t>(data.size())) + type + data + Be32(Crc(type + data));
}

// A PNG whose header declares w x h RGB pixels, followed by a stored (not
// compressed) zlib stream of `raw`: enough for a real image when raw holds
// every row, a lie about the size otherwise.
std::string Png(uint32_t w, uint32_t h, const std::string& raw) {
  std::string ihdr = Be32(w) + Be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  std::string z = "\x78\x01";
  z += '\x01';  // one final stored block
  const uint16_t n = static_cast<uint16_t>(raw.size());
  z += static_cast<char>(n & 0xFF);
  z += static_cast<char>(n >> 8);
  z += static_cast<char>(~n & 0xFF);
  z += static_cast<char>((~n >> 8) & 0xFF);
  z += raw;
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  z += Be32((b << 16) | a);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", z) + Chunk("IEND", "");
}

// 2 x 2 pixels: red, green / blue, white.
std::string GoodPng() {
  std::string raw;
  raw += '\0';
  raw += std::string("\xFF\x00\x00\x00\xFF\x00", 6);
  raw += '\0';
  raw += std::string("\x00\x00\xFF\xFF\xFF\xFF", 6);
  return Png(2, 2, raw);
}

struct BadFile {
  const char* name;
  std::string bytes;
  const char* reason;  // part of the host's message
};

std::vector<BadFile> BadFileCases() {
  const std::string good = GoodPng();
  std::string corrupt = good;
  for (size_t i = 41; i < corrupt.size() - 12; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
  std::string bmp = "BM";
  bmp += std::string(12, '\0');
  bmp += std::string("\x28\x00\x00\x00", 4);    // BITMAPINFOHEADER
  bmp += std::string("\x40\x42\x0F\x00", 4);    // width 1000000
  bmp += std::string("\x40\x42\x0F\x00", 4);    // height 1000000
  bmp += std::string("\x01\x00\x18\x00", 4);    // 1 plane, 24 bits
  bmp += std::string(24, '\0');
  return {
      {"empty.png", "", "empty"},
      {"truncated.png", good.substr(0, 30), "truncated"},
      {"corrupt.png", corrupt, ""},
      {"notes.png", "these are my notes, not a picture\n", "unknown image format"},
      {"unknown.xyz", std::string("\x00\x01\x02\x03 binary", 11), "unknown image format"},
      {"enormous.png", Png(60000, 60000, std::string(7, '\0')), "too large"},
      {"enormous.bmp", bmp, "too large"},
      // Within the limits, but the data stops after one row: refused
      // without allocating what the header claims.
      {"liar.png", Png(16000, 16000, std::string(48001, '\0')), ""},
  };
}

class FileTrouble : public vtest::HostTest {
 protected:
  void SetUp() override {
    vtest::HostTest::SetUp();
    dir = fs::path(::testing::TempDir()) /
          ("robust_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    host.SetUi(nullptr);
    fs::remove_all(dir);
    vtest::HostTest::TearDown();
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir;
};

TEST_F(FileTrouble, LoadingRefusesWithTheReasonAndKeepsTheMap) {
  const std::string good = Write("good.png", GoodPng());
  for (const BadFile& f : BadFileCases()) {
    SCOPED_TRACE(f.name);
    const std::string path = Write(f.name, f.bytes);
    // A map that holds an image already: a failed load must not lose it.
    CqMap map;
    ASSERT_TRUE(map.LoadFile(good.c_str()));
    const std::vector<uint8_t> before = host.ReadMap(map.GetHandle());
    host.ClearMessages();
    EXPECT_FALSE(map.LoadFile(path.c_str()));
    EXPECT_NE(host.LastFileError().find(f.name), std::string::npos) << host.LastFileError();
    EXPECT_NE(host.LastFileError().find(f.reason), std::string::npos) << host.LastFileError();
    qhost::MapInfo info;
    ASSERT_TRUE(host.GetMapInfo(map.GetHandle(), &info));
    EXPECT_EQ(info.mapType, QM_RGB);
    EXPECT_EQ(host.ReadMap(map.GetHandle()), before);
    // Into a fresh map: it stays unallocated.
    CqMap fresh;
    EXPECT_FALSE(fresh.LoadFile(path.c_str()));
    ASSERT_TRUE(host.GetMapInfo(fresh.GetHandle(), &info));
    EXPECT_EQ(info.mapType, QM_NONE);
  }
}

// The clustering command's dialogs: one file, small settings.
class OneFileUi : public qhost::Ui {
 public:
  bool ChooseFile(const std::string&, const std::string&, std::string* path) override {
    *path = file;
    return true;
  }
  bool EditList(const std::string&, qhost::Host& host, QHANDLE list) override {
    host.SetInt(host.ListItemByName(list, "nClustersMax"), 3);
    host.SetInt(host.ListItemByName(list, "nMaxIterations"), 2);
    return true;
  }
  std::string file;
};

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileTrouble, TheClusteringCommandReportsAndWritesNothing) {
  OneFileUi ui;
  host.SetUi(&ui);
  for (const BadFile& f : BadFileCases()) {
    SCOPED_TRACE(f.name);
    ui.file = Write(f.name, f.bytes);
    host.ClearMessages();
    const size_t live = host.LiveVariables();
    EXPECT_EQ(qorClusterUI(0, 0), 0);
    EXPECT_EQ(host.Reports(), std::vector<std::string>{"Vantrel::qorClusterUI error:\r\n - call to CqMap::LoadFile failed"});
    EXPECT_EQ(host.LiveVariables(), live);
    fs::remove(ui.file);
    EXPECT_TRUE(FilesIn(dir).empty());
  }
}

TEST_F(FileTrouble, AnOutputThatCannotBeWrittenKeepsWhatWasThere) {
  OneFileUi ui;
  host.SetUi(&ui);
  ui.file = Write("lake.png", GoodPng());

  // A folder where the bitmap should go: the command fails with its message
  // and writes no table either; the folder and its contents stay.
  fs::create_directories(dir / "lake_clustered.bmp");
  std::ofstream(dir / "lake_clustered.bmp" / "keep.txt") << "mine";
  EXPECT_EQ(qorClusterUI(0, 0), 0);
  EXPECT_EQ(host.Reports(), std::vector<std::string>{"Vantrel::qorClusterUI error:\r\n - cannot save output image"});
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"lake.png", "lake_clustered.bmp"}));
  EXPECT_TRUE(fs::is_directory(dir / "lake_clustered.bmp"));
  EXPECT_TRUE(fs::exists(dir / "lake_clustered.bmp" / "keep.txt"));
  fs::remove_all(dir / "lake_clustered.bmp");

  // A folder where the table should go: the table cannot be written, so
  // the command fails with its message; the bitmap, which is whole, is
  // there, the folder is untouched and no temporary is left.
  host.ClearMessages();
  fs::create_directories(dir / "lake_centroids.csv");
  EXPECT_EQ(qorClusterUI(0, 0), 0);
  EXPECT_EQ(host.Reports(),
            std::vector<std::string>{"Vantrel::qorClusterUI error:\r\n - cannot write the centroid table"});
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"lake.png", "lake_centroids.csv", "lake_clustered.bmp"}));
  EXPECT_TRUE(fs::is_directory(dir / "lake_centroids.csv"));
}

TEST_F(FileTrouble, SavingUnderAFileOrOverAFolderFails) {
  const QHANDLE m = NewPatternMap(3, 2, 1);
  std::ofstream(dir / "plain") << "a file, not a folder";
  fs::create_directories(dir / "taken.bmp");
  for (const fs::path& p : {dir / "plain" / "out.bmp", dir / "taken.bmp", dir / "missing" / "out.bmp"}) {
    SCOPED_TRACE(p.string());
    std::string error;
    EXPECT_FALSE(host.SaveImage(m, p.string(), &error));
    EXPECT_FALSE(error.empty());
  }
  std::ifstream in(dir / "plain");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "a file, not a folder");
  EXPECT_TRUE(fs::is_directory(dir / "taken.bmp"));
}

// ---- the same through qorvane ----

struct QvResult {
  int status = -1;
  std::string err;
};

class Qorvane : public FileTrouble {
 protected:
  void SetUp() override {
    FileTrouble::SetUp();
    if (!qorvane_runs::BuiltQorvane(&exe, &module))
      GTEST_SKIP() << "VANTREL_BUILD_DIR is not set (run through ctest)";
    // Both are built before this program: missing is a fault.
    ASSERT_TRUE(fs::exists(exe)) << exe;
    ASSERT_TRUE(fs::exists(module)) << module;
  }
  // Runs qorvane in the scratch folder; args are written for both shells
  // (double quotes only, no quote inside them).
  QvResult Qv(const std::string& args) {
    const fs::path err = dir / "stderr.txt";
#if defined(_WIN32)
    // Standard output to a file of its own: this wine refuses NUL opened
    // for reading and for writing in one command ("Sharing violation.").
    const fs::path out = dir / "stdout.txt";
    const std::string cmd = "cd /d \"" + dir.string() + "\" && \"" + exe.string() + "\" --plugin \"" +
                            module.string() + "\" --no-progress " + args + " <NUL >\"" + out.string() + "\" 2>\"" +
                            err.string() + "\"";
#else
    const std::string cmd = "cd '" + dir.string() + "' && '" + exe.string() + "' --plugin '" + module.string() +
                            "' --no-progress " + args + " </dev/null >/dev/null 2>'" + err.string() + "'";
#endif
    QvResult r;
    const int s = std::system(cmd.c_str());
#if defined(_WIN32)
    r.status = s;
#else
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
#endif
    {
      std::ifstream in(err);  // closed before the file is removed, as Windows wants
      std::stringstream ss;
      ss << in.rdbuf();
      r.err = ss.str();
    }
    fs::remove(err);
#if defined(_WIN32)
    fs::remove(out);
#endif
    return r;
  }
  fs::path exe, module;
};

TEST_F(Qorvane, BadImagesAreRefusedWithTheFileAndTheReason) {
  for (const BadFile& f : BadFileCases()) {
    SCOPED_TRACE(f.name);
    Write(f.name, f.bytes);
    Write("out.bmp", "older output");
    const QvResult r = Qv(std::string("call calc.RGB.ConvertToHSI --in hInputMapRGB=") + f.name +
                     " --out hOutputMapHSI=out.bmp");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("'") + f.name + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(f.reason), std::string::npos) << r.err;
    std::ifstream in(dir / "out.bmp");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "older output");

    const QvResult m = Qv(std::string("menu \"Cluster image\" --file ") + f.name + " --set nClustersMax=3 --set nMaxIterations=2");
    EXPECT_EQ(m.status, 1) << m.err;
    EXPECT_NE(m.err.find("call to CqMap::LoadFile failed"), std::string::npos) << m.err;
    fs::remove(dir / f.name);
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"out.bmp"});
  }
}

TEST_F(Qorvane, AnOutputPlaceThatCannotBeWrittenIsSaid) {
  Write("in.png", GoodPng());
  std::ofstream(dir / "plain") << "a file, not a folder";
  fs::create_directories(dir / "taken.bmp");
  for (const char* out : {"plain/out.bmp", "taken.bmp"}) {
    SCOPED_TRACE(out);
    const QvResult r = Qv(std::string("call calc.RGB.ConvertToHSI --in hInputMapRGB=in.png --out hOutputMapHSI=") + out);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_directory(dir / "taken.bmp"));
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"in.png", "plain", "taken.bmp"}));
}

}  // namespace
