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

#include "host/files/image_files.h"
#include "host/qhost.h"
#include "tests/support/qorvane_runs.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace cli_test {

inline std::string BuildDir() {
  const char* dir = std::getenv("VANTREL_BUILD_DIR");
  return dir ? dir : "";
}

#if defined(_WIN32)
const char kNull[] = "NUL";
// For cmd.exe; no argument here holds a double quote.
inline std::string Quote(const std::string& s) { return "\"" + s + "\""; }
#else
const char kNull[] = "/dev/null";
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
#endif

using qorvane_runs::kExe;
using qorvane_runs::kModule;
using qorvane_runs::PlainLines;
inline std::string ReadText(const fs::path& p) { return qorvane_runs::ReadBytes(p); }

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
    r.status = qorvane_runs::ExitStatus(std::system(cmd.c_str()));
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
    r.status = qorvane_runs::ExitStatus(raw);
    r.out = PlainLines(shown);
    return r;
  }
#endif

  // A 96 x 80 image of a few colour regions with some noise.
  std::string MakeImage(const std::string& name, int32_t w = 96, int32_t h = 80) {
    const std::string path = (dir / name).string();
    qorvane_runs::SaveRegionImage(path, w, h);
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

  std::vector<std::string> Files() const { return vtest::SortedNames(dir); }

  fs::path qorvane, module, dir;
};

}  // namespace cli_test
