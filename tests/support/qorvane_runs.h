// What the suites that run the built qorvane through the shell share: its
// output read back as the user sees it, the exit status of a shell line,
// and the test image handed to it.
#pragma once
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/qhost.h"

namespace qorvane_runs {

#if defined(_WIN32)
const char kExe[] = "qorvane.exe";
const char kModule[] = "vantrel.dll";
#else
const char kExe[] = "qorvane";
const char kModule[] = "libvantrel.so";
#endif

// The qorvane and module built in VANTREL_BUILD_DIR; false where that is
// not set (the suite is run other than through ctest).
inline bool BuiltQorvane(std::filesystem::path* exe, std::filesystem::path* module) {
  const char* build = std::getenv("VANTREL_BUILD_DIR");
  if (build == nullptr) return false;
  *exe = std::filesystem::path(build) / kExe;
  *module = std::filesystem::path(build) / kModule;
  return true;
}

// Text-mode output on Windows ends its lines with "\r\n".
inline std::string PlainLines(std::string s) {
  size_t at = 0;
  while ((at = s.find("\r\n", at)) != std::string::npos) s.erase(at, 1);
  return s;
}

inline std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The exit status of what std::system or waitpid reports, or 128 + the
// signal that ended it.
inline int ExitStatus(int raw) {
#if defined(_WIN32)
  return raw;
#else
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
#endif
}

// Saves a w x h image of six colour regions with some noise at path.
inline void SaveRegionImage(const std::string& path, int32_t w, int32_t h) {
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
  EXPECT_TRUE(host.SaveImage(m, path, &error)) << error;
}

}  // namespace qorvane_runs
