// A file read row by row from its bytes mapped (as a map kept on disk
// reads it), shortened part way by the row callback as another process
// would shorten it: run in a child process, so that a bus error that stops
// the reader shows as the child's end, not as the end of the tests.
#pragma once
#if !defined(_WIN32)  // the Windows build maps files that nobody may shorten meanwhile

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/files/rows.h"

namespace vtest {

struct ShortenedRead {
  std::string end;  // how the child ended: "exit 0", "signal 7"
  bool opened = false, ok = false;
  int32_t rows = 0;  // rows handed over before the read ended
  std::string error;
  std::vector<uint8_t> pixels;  // those rows, one after another
};

// The file (as this map type) read by a RowStream, cut to `keep` bytes once
// `after` rows are in (never when after < 0).
inline ShortenedRead ReadRowsShortened(const std::string& path, int32_t mapType, int32_t after, off_t keep) {
  ShortenedRead r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const rlimit noCore = {0, 0};  // where the reader is stopped
    setrlimit(RLIMIT_CORE, &noCore);
    qhost::RowStream stream;
    std::string report(1, '\0'), error;
    std::vector<uint8_t> pixels;
    int32_t rows = 0;
    bool ok = false;
    if (stream.Open(path, mapType, [](int32_t, int32_t) { return true; })) {
      report[0] |= 1;
      const size_t rowBytes = size_t(stream.Width()) * (mapType == 2 ? 2 : 3);
      ok = stream.Read(
          [&](int32_t, const uint8_t* row) {
            pixels.insert(pixels.end(), row, row + rowBytes);
            return ++rows != after || truncate(path.c_str(), keep) == 0;
          },
          &error);
    }
    if (ok) report[0] |= 2;
    report.append(reinterpret_cast<const char*>(&rows), sizeof rows);
    const uint32_t n = uint32_t(error.size());
    report.append(reinterpret_cast<const char*>(&n), sizeof n);
    report += error;
    report.append(pixels.begin(), pixels.end());
    for (size_t at = 0; at < report.size();) {
      const ssize_t put = write(fds[1], report.data() + at, report.size() - at);
      if (put <= 0) _exit(2);
      at += size_t(put);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[65536];
  for (ssize_t n; child > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return r;
  r.end = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  uint32_t n = 0;
  if (got.size() < 1 + sizeof r.rows + sizeof n) return r;
  r.opened = (got[0] & 1) != 0;
  r.ok = (got[0] & 2) != 0;
  std::memcpy(&r.rows, got.data() + 1, sizeof r.rows);
  std::memcpy(&n, got.data() + 1 + sizeof r.rows, sizeof n);
  const size_t at = 1 + sizeof r.rows + sizeof n;
  if (got.size() < at + n) return r;
  r.error = got.substr(at, n);
  r.pixels.assign(got.begin() + long(at + n), got.end());
  return r;
}

}  // namespace vtest

#endif
