/*
 * Keeps the host log, compares paths and works out from log text when k-means has settled. Log
 * lines go through Write, which queues them until Open has a file and then writes them straight
 * out; Close reports whether anything failed along the way. WriteFailure supplies the wording for
 * these errors. KmeansWatch needs the lines in their logged order, because it judges a pass only
 * when the heading of the next one arrives.
 */
#include "run_files.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qorvane {

bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  // This needs files that exist. For an output not yet created it fails or says false, and the
  // comparison of names below decides.
  if (fs::equivalent(fs::u8path(a), fs::u8path(b), ec) && !ec) return true;
  // weakly_canonical resolves the part of the path that exists and keeps the rest as text, so
  // out/../a.png and a.png compare equal even before a.png is created.
  const fs::path pa = fs::weakly_canonical(fs::absolute(fs::u8path(a), ec), ec);
  std::error_code ec2;
  const fs::path pb = fs::weakly_canonical(fs::absolute(fs::u8path(b), ec2), ec2);
  if (ec || ec2) return a == b;
  return pa.lexically_normal() == pb.lexically_normal();
}

std::string WriteFailure(int e) {
  switch (e) {
    case ENOSPC:
      return "the disk is full";
#ifdef EDQUOT
    case EDQUOT:
      return "the disk quota is exhausted";
#endif
    case EACCES:
    case EPERM:
      return "permission denied";
    case EROFS:
      return "the file system is read-only";
    // Opening for writing creates a missing file, so a missing name here points to the folder.
    case ENOENT:
    case ENOTDIR:
      return "the folder does not exist";
    case EISDIR:
      return "a folder of that name is in the way";
    case EFBIG:
      return "the file is larger than this process may write";
    default:
      return std::strerror(e);
  }
}

LogFile::~LogFile() {
  if (m_file != nullptr) std::fclose(m_file);
}

bool LogFile::Open(std::string* error) {
  if (m_path.empty() || m_file != nullptr) return true;
  errno = 0;
  m_file = std::fopen(m_path.c_str(), m_fresh ? "wb" : "ab");
  // The C library need not set errno on failure, so a zero is reported as a plain I/O error.
  if (m_file == nullptr) {
    *error = "cannot open the log file '" + m_path + "': " + WriteFailure(errno ? errno : EIO);
    return false;
  }
  // m_file is already set, so Write puts these lines in the file instead of queueing them again. A
  // failure here shows in WriteError, not in the return value.
  for (const std::string& line : m_pending) Write(line);
  m_pending.clear();
  return true;
}

void LogFile::Write(const std::string& line) {
  if (m_path.empty()) return;
  if (m_file == nullptr) {
    m_pending.push_back(line);
    return;
  }
  // After the first failure later lines are dropped, which keeps the original reason.
  if (!m_writeError.empty()) return;
  errno = 0;
  // Flushing each line keeps the log current if the process dies, and brings a full disk to light
  // at once.
  if (std::fputs(line.c_str(), m_file) < 0 || std::fputc('\n', m_file) == EOF || std::fflush(m_file) != 0) {
    m_writeError = WriteFailure(errno ? errno : EIO);
  }
}

bool LogFile::Close() {
  if (m_file == nullptr) return m_writeError.empty();
  errno = 0;
  const bool flushed = std::fflush(m_file) == 0;
  if (!flushed && m_writeError.empty()) m_writeError = WriteFailure(errno ? errno : EIO);
  const bool closed = std::fclose(m_file) == 0;
  if (!closed && m_writeError.empty()) m_writeError = WriteFailure(errno ? errno : EIO);
  // Cleared even after a failed fclose, since the stream is gone and the destructor must not close
  // it again.
  m_file = nullptr;
  return m_writeError.empty();
}

namespace {
bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// A move line: "k%d(%I64d) is moving by {dR,dG,dB} to {R,G,B}"; true when
// all three changes print as zero.
bool MovesNothing(const std::string& text) {
  const size_t open = text.find(" is moving by {");
  if (open == std::string::npos) return false;
  const char* p = text.c_str() + open + std::strlen(" is moving by {");
  for (int k = 0; k < 3; ++k) {
    char* end = nullptr;
    const double d = std::strtod(p, &end);
    // A printed -0.00 equals zero and counts as no move. Text without a number counts as a move,
    // so an unreadable line cannot make a pass look settled.
    if (end == p || d != 0.0) return false;
    p = end + 1;  // the comma, then the closing brace
  }
  return true;
}
}  // namespace

int32_t KmeansWatch::OnLogLine(const std::string& raw) {
  size_t start = 0;
  while (start < raw.size() && (raw[start] == '\r' || raw[start] == '\n')) ++start;
  const std::string text = raw.substr(start);
  int32_t p = 0, n = 0;
  // A space in a sscanf format also matches no space at all, so the prefix test insists on the
  // exact wording.
  if (std::sscanf(text.c_str(), "Clustering iteration %d/%d", &p, &n) == 2 && StartsWith(text, "Clustering iteration ")) {
    // m_changed still describes the pass that just ended, so it is read before the reset below. If
    // pass 4 moved nothing, the heading "5/10" returns 4, and later headings return 0 because
    // m_told is set.
    const bool settled = p == m_pass + 1 && m_pass >= 1 && !m_changed;
    const int32_t quietPass = m_pass;
    m_pass = p;
    m_passes = n;
    m_changed = false;
    // Pass 1 starts a new clustering, which may report its own settled pass.
    if (p == 1) m_told = 0;
    if (settled && m_told == 0) {
      m_told = quietPass;
      return quietPass;
    }
    return 0;
  }
  if (m_pass == 0) return 0;
  // A centroid that moved, a cluster re-seeded or given a donor's colour:
  // the next pass may assign differently.
  if (text.find(" is moving by {") != std::string::npos) {
    if (!MovesNothing(text)) m_changed = true;
  } else if (StartsWith(text, "qorClusterUI: moving cluster") || StartsWith(text, "qorClusterUI: random re-seeding")) {
    m_changed = true;
  }
  return 0;
}

}  // namespace qorvane
