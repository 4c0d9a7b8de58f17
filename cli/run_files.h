// The files of one qorvane run other than its outputs: the host log, and
// the checks that keep a run from writing over its own inputs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qorvane {

// Whether two paths name one file: the same file when both exist (through
// links and other spellings), else the same absolute path.
bool SameFile(const std::string& a, const std::string& b);

// The host log (--log PATH). Lines that arrive before the file is opened
// are kept and written first; the file is opened only once the command's
// arguments are checked, so that a usage error touches nothing. It is
// appended to unless a new log was asked for.
class LogFile {
 public:
  LogFile(std::string path, bool fresh) : m_path(std::move(path)), m_fresh(fresh) {}
  ~LogFile();

  bool Wanted() const { return !m_path.empty(); }
  const std::string& Path() const { return m_path; }
  // Opens the file; false with a message in *error.
  bool Open(std::string* error);
  void Write(const std::string& line);
  // Empty, or why a line could not be written (the first failure).
  const std::string& WriteError() const { return m_writeError; }
  // Writes out what is buffered and closes; false when anything failed.
  bool Close();

 private:
  std::string m_path;
  bool m_fresh;
  std::FILE* m_file = nullptr;
  std::vector<std::string> m_pending;
  std::string m_writeError;
};

// Follows the host log lines of k-means passes and tells when a pass moved
// no centroid at all: every pass after it assigns the same pixels and
// moves nothing either.
class KmeansWatch {
 public:
  // Returns the number of the pass after which nothing changes, once, when
  // the next pass begins; 0 otherwise.
  int32_t OnLogLine(const std::string& text);
  int32_t Passes() const { return m_passes; }

 private:
  int32_t m_pass = 0, m_passes = 0;
  bool m_changed = false;
  int32_t m_told = 0;
};

// The reason for an error number when writing, in plain words.
std::string WriteFailure(int error);

}  // namespace qorvane
