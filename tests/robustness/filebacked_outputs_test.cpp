// Outputs of maps kept on disk (qorvane with a small --memory-limit), which
// are written row by row or tile by tile rather than from memory: they are
// replaced as outputs of maps in memory are (a read-only file refused, the
// mode kept, a pipe refused without waiting, no temporary left by Ctrl-C),
// and a GDAL virtual name is refused before the run.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/files/image_files.h"
#include "tests/support/qorvane_runs.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// The formats maps kept on disk are written in.
std::vector<std::string> Formats() {
  std::vector<std::string> f = {"bmp", "png"};
  if (qhost::ImageFilesThroughGdal()) f.push_back("tif");
  return f;
}

class FileBackedOutputs : public vtest::ScratchDirTest {
 protected:
  FileBackedOutputs() : ScratchDirTest("vantrel-fbout-") {}
  void SetUp() override {
    if (!qorvane_runs::BuiltQorvane(&exe_, &module_)) GTEST_SKIP() << "VANTREL_BUILD_DIR is not set (run through ctest)";
    ScratchDirTest::SetUp();
    // 1700 x 1700 pixels of noise (8.7 MB): with its output past a 16M
    // limit, so that the output is kept on disk.
    const int32_t w = 1700, h = 1700;
    std::vector<uint8_t> bmp(54 + size_t(w) * h * 3);
    auto le = [&](size_t at, uint32_t v, int n) {
      for (int i = 0; i < n; ++i) bmp[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    bmp[0] = 'B', bmp[1] = 'M';
    le(2, uint32_t(bmp.size()), 4), le(10, 54, 4), le(14, 40, 4), le(18, uint32_t(w), 4), le(22, uint32_t(h), 4);
    le(26, 1, 2), le(28, 24, 2), le(34, uint32_t(bmp.size() - 54), 4);
    uint32_t s = 1;
    for (size_t i = 54; i < bmp.size(); ++i) bmp[i] = uint8_t((s = s * 1664525u + 1013904223u) >> 24);
    std::ofstream(Path("in.bmp"), std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()),
                                                           std::streamsize(bmp.size()));
  }
  std::vector<std::string> Args(const std::string& out) const {
    return {exe_.string(), "--plugin", module_.string(), "--no-progress", "--memory-limit", "16M", "--tile-size",
            "256", "call", "calc.RGB.SmoothGaussian", "--in", "hInputMapRGB=in.bmp", "--out",
            "hOutputMapRGB=" + out, "HalfWidthAtHalfMax=1"};
  }
  // Starts qorvane in the scratch folder, its standard error to err.txt.
  pid_t Start(const std::string& out) const {
    const std::vector<std::string> args = Args(out);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0 || !std::freopen("err.txt", "w", stderr) || !std::freopen("/dev/null", "r", stdin))
        _exit(99);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(98);
    }
    return pid;
  }
  // The exit status (128 + the signal that ended it; -1 after 60 seconds,
  // the run then killed) and what it said.
  int Finish(pid_t pid, std::string* err) const {
    int raw = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &raw, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &raw, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *err = qorvane_runs::ReadBytes(dir_ / "err.txt");
    fs::remove(dir_ / "err.txt");
    return qorvane_runs::ExitStatus(raw);
  }
  int Run(const std::string& out, std::string* err) const { return Finish(Start(out), err); }
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> t;
    for (const std::string& n : vtest::SortedNames(dir_))
      if (n.find(".vtmp") != std::string::npos) t.push_back(n);
    return t;
  }
  std::string Mode(const std::string& name) const {
    struct stat st;
    if (::stat(Path(name).c_str(), &st) != 0) return "none";
    char m[8];
    std::snprintf(m, sizeof m, "%04o", unsigned(st.st_mode & 07777));
    return m;
  }

  fs::path exe_, module_;
};

TEST_F(FileBackedOutputs, AreReplacedAsOutputsOfMapsInMemory) {
  for (const std::string& ext : Formats()) {
    SCOPED_TRACE(ext);
    std::string err;
    // Read-only: refused and left as it was, as for a map in memory.
    const std::string locked = "locked." + ext;
    std::ofstream(Path(locked)) << "mine";
    fs::permissions(Path(locked), fs::perms(0444));
    EXPECT_EQ(Run(locked, &err), 1);
    EXPECT_EQ(err, "qorvane: hOutputMapRGB: cannot write image file '" + locked +
                       "': the file is read-only; it was not replaced\n");
    EXPECT_EQ(qorvane_runs::ReadBytes(Path(locked)), "mine");
    EXPECT_EQ(Mode(locked), "0444");
    // Its mode is kept.
    const std::string own = "own." + ext;
    std::ofstream(Path(own)) << "old";
    fs::permissions(Path(own), fs::perms(0600));
    EXPECT_EQ(Run(own, &err), 0) << err;
    EXPECT_EQ(Mode(own), "0600");
    qhost::Image img;
    EXPECT_TRUE(qhost::ReadImageFile(Path(own), 3, &img, &err)) << err;
    EXPECT_EQ(img.width, 1700);
    // A pipe: refused, not waited on, not replaced.
    const std::string pipe = "pipe." + ext;
    ASSERT_EQ(mkfifo(Path(pipe).c_str(), 0600), 0);
    EXPECT_EQ(Run(pipe, &err), 1);
    EXPECT_EQ(err, "qorvane: hOutputMapRGB: cannot write image file '" + pipe +
                       "': it is not a plain file (a device, a pipe or a socket); it was not replaced\n");
    EXPECT_TRUE(fs::is_fifo(Path(pipe)));
    EXPECT_EQ(Temporaries(), std::vector<std::string>());
  }
}

// Ctrl-C while the output is being written: the run ends, its temporary is
// gone, the old output is as it was.
TEST_F(FileBackedOutputs, CtrlCLeavesNoTemporary) {
  for (const std::string& ext : Formats()) {
    SCOPED_TRACE(ext);
    const std::string out = "out." + ext;
    std::ofstream(Path(out)) << "old";
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
      const pid_t pid = Start(out);
      // The temporary appears once the run is done and the writing begins.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      int raw = 0;
      bool ended = false;
      while (!caught && !ended && std::chrono::steady_clock::now() < until) {
        caught = !Temporaries().empty();
        ended = !caught && waitpid(pid, &raw, WNOHANG) == pid;
        if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (ended) continue;  // written before it was seen: again
      kill(pid, SIGINT);
      std::string err;
      EXPECT_EQ(Finish(pid, &err), 128 + SIGINT) << err;
    }
    ASSERT_TRUE(caught) << "the write was never seen under way";
    EXPECT_EQ(Temporaries(), std::vector<std::string>());
    EXPECT_EQ(qorvane_runs::ReadBytes(Path(out)), "old");
  }
}

// A GDAL virtual name is no file: refused before the run, nothing written.
TEST_F(FileBackedOutputs, VirtualNamesAreRefusedBeforeTheRun) {
  for (const std::string name : {"/vsizip/o.zip/x.tif", "/vsimem/x.tif", "/vsimem/x.png"}) {
    SCOPED_TRACE(name);
    std::string err;
    // The usage's refusal (status 2, the option named), not the run's.
    EXPECT_EQ(Run(name, &err), 2);
    EXPECT_EQ(err, "qorvane: --out hOutputMapRGB=" + name + ": a GDAL virtual file name (/vsi...) is not a file to write\n");
    EXPECT_EQ(vtest::SortedNames(dir_), std::vector<std::string>({"in.bmp"}));
  }
}

}  // namespace

#endif
