/*
 * Splits and lower-cases file names, words sizes for messages, and tests an input file by its
 * metadata without opening it. FileExtension and TrimFileExtension apply one rule, through
 * NameStart, so they agree on where an extension begins. CheckInputFile looks the path up once,
 * judges existence, kind and size from that one result, and words its limit through SizeText.
 */
#include "host/files/file_paths.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

namespace qhost {

namespace {
// Where the last name part of a path begins.
size_t NameStart(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? 0 : sep + 1;
}
}  // namespace

std::string FileExtension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  // A dot in a folder name, or one that begins the name, starts no extension: in "a.b/c" the dot
  // is at 1 and the name at 4.
  if (dot == std::string::npos || dot <= NameStart(path)) return std::string();
  return Lower(path.substr(dot + 1));
}

std::string TrimFileExtension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= NameStart(path)) return path;
  return path.substr(0, dot);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// A path shorter than four characters compares unequal.
bool IsGdalVirtualPath(const std::string& path) { return path.compare(0, 4, "/vsi") == 0; }

std::string SizeText(int64_t bytes) {
  // A unit is used only when it divides the size exactly, so nothing is rounded away: 1.5 GiB
  // reads "1536 MiB".
  if (bytes >= (int64_t(1) << 30) && bytes % (int64_t(1) << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (int64_t(1) << 20) && bytes % (int64_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string SizeTextUp(uint64_t bytes) {
  const uint64_t mib = uint64_t(1) << 20;
  // 1048577 bytes become "2 MiB", while 0 stays "0 bytes".
  return SizeText(int64_t((bytes + mib - 1) / mib * mib));
}

std::string CannotReadImage(const std::string& path) { return "cannot read image file '" + path + "': "; }

bool CheckInputFile(const std::string& path, int64_t maxBytes, std::string* why) {
  if (path.empty()) {
    *why = "no file name";
    return false;
  }
#if defined(_WIN32)
  struct _stati64 st;
  const bool found = _stati64(path.c_str(), &st) == 0;
  const bool folder = found && (st.st_mode & _S_IFMT) == _S_IFDIR;
  const bool plain = found && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
  struct stat st;
  const bool found = ::stat(path.c_str(), &st) == 0;
  const bool folder = found && S_ISDIR(st.st_mode);
  const bool plain = found && S_ISREG(st.st_mode);
#endif
  if (!found) {
    // Copied at once, since later library calls may change errno.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      *why = "file not found";
    } else if (e == EACCES || e == EPERM) {
      *why = "permission denied";
    } else {
      *why = std::strerror(e);
    }
    return false;
  }
  if (folder) {
    *why = "it is a folder, not a file";
    return false;
  }
  if (!plain) {
    *why = "it is not a plain file (a device, a pipe or a socket)";
    return false;
  }
  // A file of exactly maxBytes passes.
  if (static_cast<int64_t>(st.st_size) > maxBytes) {
    *why = "the file is too large (over " + SizeText(maxBytes) + ")";
    return false;
  }
  return true;
}

}  // namespace qhost
