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
  LogFile(std::string path, bool fresh) : path_(std::move(path)), fresh_(fresh) {}
  ~LogFile();

  bool Wanted() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  // Opens the file; false with a message in *error.
  bool Open(std::string* error);
  void Write(const std::string& line);
  // Empty, or why a line could not be written (the first failure).
  const std::string& WriteError() const { return writeError_; }
  // Writes out what is buffered and closes; false when anything failed.
  bool Close();

 private:
  std::string path_;
  bool fresh_;
  std::FILE* file_ = nullptr;
  std::vector<std::string> pending_;
  std::string writeError_;
};

// Follows the host log lines of k-means passes and tells when a pass moved
// no centroid at all: every pass after it assigns the same pixels and
// moves nothing either.
class KmeansWatch {
 public:
  // Returns the number of the pass after which nothing changes, once, when
  // the next pass begins; 0 otherwise.
  int32_t OnLogLine(const std::string& text);
  int32_t Passes() const { return passes_; }

 private:
  int32_t pass_ = 0, passes_ = 0;
  bool changed_ = false;
  int32_t told_ = 0;
};

// The reason for an error number when writing, in plain words.
std::string WriteFailure(int error);

}  // namespace qorvane
