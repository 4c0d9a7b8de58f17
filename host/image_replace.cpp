// Image files of the reference host: writing goes to a temporary file beside
// the target, which is renamed over it only once every byte is written and
// the file closed, so a failed save leaves an existing file as it was and no
// temporary behind.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "image_internal.h"

namespace qhost {
namespace imagefiles {

// The same for writing, where a missing path part is the folder.
std::string WriteReason(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return "the folder does not exist";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EROFS:
      return "the file system is read-only";
    case ENOSPC:
      return "the disk is full";
#ifdef EDQUOT
    case EDQUOT:
      return "the disk quota is exhausted";
#endif
    case EISDIR:
      return "a folder of that name is in the way";
    case ENAMETOOLONG:
      return "the file name is too long";
    default:
      return std::strerror(e);
  }
}

namespace {

#ifdef _WIN32
std::string WindowsReason(DWORD e) {
  switch (e) {
    case ERROR_ACCESS_DENIED: return "permission denied, or the file is in use";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "the file is in use";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "the disk is full";
    case ERROR_PATH_NOT_FOUND: return "the folder does not exist";
    default: return "Windows error " + std::to_string(unsigned(e));
  }
}
#endif

bool IsSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\' || c == ':';
#else
  return c == '/';
#endif
}

}  // namespace

// Writes the bytes to a new file beside the target and renames it over the
// target. On any failure the temporary is removed and the target untouched.
bool WriteThroughTemporary(const std::string& path, const Bytes& bytes, std::string* why) {
  if (path.empty()) {
    *why = "no file name";
    return false;
  }
  size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  const std::string folder = path.substr(0, cut);
  std::string base = path.substr(cut);
  if (base.empty()) {
    *why = "no file name";
    return false;
  }
#ifdef _WIN32
  // Elsewhere the rename itself refuses to replace a folder; Windows would
  // only say "access denied".
  if (PathKind(path) == 2) {
    *why = WriteReason(EISDIR);
    return false;
  }
#endif
  if (base.size() > 64) base.resize(64);  // room for the suffix within a name's limit
#ifdef _WIN32
  const unsigned long pid = static_cast<unsigned long>(_getpid());
#else
  const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
  static std::atomic<unsigned> counter{0};

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder + "." + base + "." + std::to_string(pid) + "-" + std::to_string(counter++) + ".tmp";
#ifdef _WIN32
    fd = _open(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0 && errno != EEXIST) {
      *why = WriteReason(errno);
      return false;
    }
  }
  if (fd < 0) {
    *why = "cannot create a temporary file beside it";
    return false;
  }
  auto discard = [&](int e) {
#ifdef _WIN32
    _close(fd);
    _unlink(temp.c_str());
#else
    ::close(fd);
    ::unlink(temp.c_str());
#endif
    *why = WriteReason(e);
    return false;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t piece = bytes.size() - done < (size_t(1) << 24) ? bytes.size() - done : (size_t(1) << 24);
#ifdef _WIN32
    const int wrote = _write(fd, bytes.data() + done, unsigned(piece));
#else
    const ssize_t wrote = ::write(fd, bytes.data() + done, piece);
#endif
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    if (wrote == 0) return discard(ENOSPC);
    done += size_t(wrote);
  }
#ifdef _WIN32
  if (_close(fd) != 0) {
    const int e = errno;
    _unlink(temp.c_str());
    *why = WriteReason(e);
    return false;
  }
  if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD e = GetLastError();
    _unlink(temp.c_str());
    *why = WindowsReason(e);
    return false;
  }
#else
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    *why = WriteReason(e);
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    *why = WriteReason(e);
    return false;
  }
#endif
  return true;
}

}  // namespace imagefiles
}  // namespace qhost
