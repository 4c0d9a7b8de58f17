// qorvane run as a user runs it: the built executable, loading the built
// module, on image files made here. The fixture shared by the suites of
// this folder.
#pragma once
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/image_files.h"
#include "host/qhost.h"

namespace fs = std::filesystem;

namespace cli_test {

inline std::string BuildDir() {
  const char* dir = std::getenv("VANTREL_BUILD_DIR");
  return dir ? dir : "";
}

#if defined(_WIN32)
const char kExe[] = "qorvane.exe";
const char kModule[] = "vantrel.dll";
const char kNull[] = "NUL";
// For cmd.exe; no argument here holds a double quote.
inline std::string Quote(const std::string& s) { return "\"" + s + "\""; }
#else
const char kExe[] = "qorvane";
const char kModule[] = "libvantrel.so";
const char kNull[] = "/dev/null";
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
#endif

// Text-mode output on Windows ends its lines with "\r\n".
inline std::string PlainLines(std::string s) {
  size_t at = 0;
  while ((at = s.find("\r\n", at)) != std::string::npos) s.erase(at, 1);
  return s;
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int status = -1;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (BuildDir().empty()) GTEST_SKIP() << "VANTREL_BUILD_DIR is not set (run through ctest)";
    qorvane = fs::path(BuildDir()) / kExe;
    module = fs::path(BuildDir()) / kModule;
    ASSERT_TRUE(fs::exists(qorvane)) << qorvane;
    ASSERT_TRUE(fs::exists(module)) << module;
    dir = fs::path(::testing::TempDir()) /
          ("qorvane_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Runs qorvane in the scratch folder with no terminal on any side.
  Result Run(const std::vector<std::string>& args, const fs::path& exe = fs::path()) {
#if defined(_WIN32)
    std::string cmd = "cd /d " + Quote(dir.string()) + " && " + Quote((exe.empty() ? qorvane : exe).string());
#else
    std::string cmd = "cd " + Quote(dir.string()) + " && " + Quote((exe.empty() ? qorvane : exe).string());
#endif
    for (const std::string& a : args) cmd += " " + Quote(a);
    const fs::path out = dir.parent_path() / (dir.filename().string() + ".out");
    const fs::path err = dir.parent_path() / (dir.filename().string() + ".err");
    cmd += std::string(" <") + kNull + " >" + Quote(out.string()) + " 2>" + Quote(err.string());
    Result r;
    const int raw = std::system(cmd.c_str());
#if defined(_WIN32)
    r.status = raw;
#else
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
#endif
    r.out = PlainLines(ReadText(out));
    r.err = PlainLines(ReadText(err));
    fs::remove(out);
    fs::remove(err);
    return r;
  }

#if !defined(_WIN32)
  // Runs qorvane in the scratch folder with a terminal on every side, as a
  // user at the keyboard who types `input`. What the terminal showed
  // (standard output and error together, the typed text echoed) comes back
  // in out. `env` sets variables; an empty value removes one.
  Result RunOnTerminal(const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> argvText = {qorvane.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string where = dir.string(), exe = qorvane.string();
    Result r;
    int master = -1;
    struct winsize size = {};
    size.ws_row = 40;
    size.ws_col = 160;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return r;
    if (pid == 0) {
      if (chdir(where.c_str()) != 0) _exit(127);
      unsetenv("NO_COLOR");
      unsetenv("COLORTERM");
      setenv("TERM", "xterm", 1);
      for (const auto& e : env) {
        if (e.second.empty()) {
          unsetenv(e.first.c_str());
        } else {
          setenv(e.first.c_str(), e.second.c_str(), 1);
        }
      }
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    // Typed ahead: the terminal holds the lines until they are read.
    for (size_t at = 0; at < input.size();) {
      const ssize_t n = write(master, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    std::string shown;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the program has gone
      shown.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int raw = 0;
    waitpid(pid, &raw, 0);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    r.out = PlainLines(shown);
    return r;
  }
#endif

  // A 96 x 80 image of a few colour regions with some noise.
  std::string MakeImage(const std::string& name, int32_t w = 96, int32_t h = 80) {
    qhost::Host host;
    const QHANDLE m = host.CreateVar(QT_MAP);
    EXPECT_TRUE(host.InitMap(m, w, h, QM_RGB));
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    uint32_t s = 12345;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        s = s * 1664525u + 1013904223u;
        uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
        const int region = (x * 3 / w) + 3 * (y * 2 / h);
        p[0] = static_cast<uint8_t>(40 * region + ((s >> 24) & 15));
        p[1] = static_cast<uint8_t>(200 - 30 * region + ((s >> 16) & 15));
        p[2] = static_cast<uint8_t>((x + y) & 0x3F);
      }
    }
    EXPECT_TRUE(host.WriteMap(m, px));
    std::string error;
    const std::string path = (dir / name).string();
    EXPECT_TRUE(host.SaveImage(m, path, &error)) << error;
    return path;
  }

  static bool ImageSize(const fs::path& p, int32_t mapType, int32_t* w, int32_t* h) {
    qhost::Image img;
    std::string error;
    if (!qhost::ReadImageFile(p.string(), mapType, &img, &error)) return false;
    *w = img.width;
    *h = img.height;
    return true;
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path qorvane, module, dir;
};

}  // namespace cli_test
