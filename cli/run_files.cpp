/*
 * Compares paths, puts errno values into words, keeps a log file and reads k-means progress out of
 * log lines. Log lines written before Open wait in memory, and Open writes them out ahead of later
 * ones. A failed write is remembered rather than returned, so callers learn of it from WriteError
 * or Close. The k-means watcher needs its lines in logged order, since a pass is judged only when
 * the next one is announced.
 */
#include "cli/run_files.h"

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
  // This sets ec when a file is missing, as an output not yet written is; the paths themselves are
  // then compared, with links resolved as far as the folders exist.
  if (fs::equivalent(fs::u8path(a), fs::u8path(b), ec) && !ec) return true;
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
  if (file_ != nullptr) std::fclose(file_);
}

bool LogFile::Open(std::string* error) {
  if (path_.empty() || file_ != nullptr) return true;
  // Cleared first, so that a failure that sets no errno is reported as EIO and not with a stale
  // reason.
  errno = 0;
  file_ = std::fopen(path_.c_str(), fresh_ ? "wb" : "ab");
  if (file_ == nullptr) {
    *error = "cannot open the log file '" + path_ + "': " + WriteFailure(errno ? errno : EIO);
    return false;
  }
  // file_ is set by now, so Write sends these lines to the file; with it null, Write would append
  // to pending_ during this loop.
  for (const std::string& line : pending_) Write(line);
  pending_.clear();
  return true;
}

void LogFile::Write(const std::string& line) {
  if (path_.empty()) return;
  if (file_ == nullptr) {
    pending_.push_back(line);
    return;
  }
  if (!writeError_.empty()) return;
  errno = 0;
  // Flushing after each line makes a full disk show at the line that met it.
  if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF || std::fflush(file_) != 0) {
    writeError_ = WriteFailure(errno ? errno : EIO);
  }
}

bool LogFile::Close() {
  if (file_ == nullptr) return writeError_.empty();
  errno = 0;
  const bool flushed = std::fflush(file_) == 0;
  if (!flushed && writeError_.empty()) writeError_ = WriteFailure(errno ? errno : EIO);
  // fclose gives up the stream even when it fails, so file_ is cleared either way and the
  // destructor cannot close it again.
  const bool closed = std::fclose(file_) == 0;
  if (!closed && writeError_.empty()) writeError_ = WriteFailure(errno ? errno : EIO);
  file_ = nullptr;
  return writeError_.empty();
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
    // Minus zero equals zero here, so "{0.00,-0.00,0.00}" counts as no move.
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
  if (std::sscanf(text.c_str(), "Clustering iteration %d/%d", &p, &n) == 2 && StartsWith(text, "Clustering iteration ")) {
    // Needs two consecutive pass numbers with no change between them: if pass 3 moved nothing,
    // "Clustering iteration 4/10" returns 3. A new run starting again at 1 never matches.
    const bool settled = p == pass_ + 1 && pass_ >= 1 && !changed_;
    const int32_t quietPass = pass_;
    pass_ = p;
    passes_ = n;
    changed_ = false;
    if (p == 1) told_ = 0;
    if (settled && told_ == 0) {
      told_ = quietPass;
      return quietPass;
    }
    return 0;
  }
  if (pass_ == 0) return 0;
  // A centroid that moved, a cluster re-seeded or given a donor's colour:
  // the next pass may assign differently.
  if (text.find(" is moving by {") != std::string::npos) {
    if (!MovesNothing(text)) changed_ = true;
  } else if (StartsWith(text, "qorClusterUI: moving cluster") || StartsWith(text, "qorClusterUI: random re-seeding")) {
    changed_ = true;
  }
  return 0;
}

}  // namespace qorvane
