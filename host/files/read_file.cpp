// Image files of the reference host: reading a file into memory, with a
// size limit and one-line reasons for what goes wrong.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include "platform/windows_lean.h"
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "host/files/internal.h"

namespace qhost {
namespace imagefiles {

// The one-line reason for an error code of the C library, for reading.
std::string ReadReason(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return "file not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EISDIR:
      return "it is a folder, not a file";
    default:
      return std::strerror(e);
  }
}


// 0 when missing (errno set), 1 a file or other non-folder, 2 a folder.
int PathKind(const std::string& path) {
#ifdef _WIN32
  struct _stati64 st;
  if (_stati64(path.c_str(), &st) != 0) return 0;
  return (st.st_mode & _S_IFDIR) ? 2 : 1;
#else
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 2 : 1;
#endif
}

namespace {

// Opens a file (not a folder) for reading, or says why it cannot.
std::FILE* OpenToRead(const std::string& path, std::string* why) {
  if (path.empty()) {
    *why = "no file name";
    return nullptr;
  }
  errno = 0;
  const int kind = PathKind(path);
  if (kind == 0) {
    *why = ReadReason(errno ? errno : ENOENT);
    return nullptr;
  }
  if (kind == 2) {
    *why = ReadReason(EISDIR);
    return nullptr;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) *why = ReadReason(errno);
  return f;
}

#ifdef _WIN32
// The file mapped read-only, where it can be: its pages are then the
// system's cache of the file, where reading it copied them into memory of
// our own that had first to be cleared (about 3 ms of the 5 of a
// photograph's 5 MB PNG under wine). The file stays open, and no other
// handle may write it or shorten it meanwhile, so its bytes cannot change
// under the checks and decoders. A file that some process has open for
// writing is read instead, as are empty files, files over the limit and
// anything not on a disk: false, with nothing said, for all of those, and
// the reading below says why if it fails. So are files on removable,
// network and optical drives: a page of a mapped file that cannot be read
// stops the process, where a read that fails is an error that it reports.
bool OnFixedDrive(const std::string& path) {
  char volume[MAX_PATH + 1];
  return GetVolumePathNameA(path.c_str(), volume, sizeof volume) && GetDriveTypeA(volume) == DRIVE_FIXED;
}

bool MapWholeFile(const std::string& path, const uint8_t** data, size_t* size, void** file) {
  if (!OnFixedDrive(path)) return false;
  const HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER n;
  const void* view = nullptr;
  if (GetFileType(f) == FILE_TYPE_DISK && GetFileSizeEx(f, &n) && n.QuadPart > 0 &&
      n.QuadPart <= kMaxImageFileBytes) {
    const HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (m != nullptr) {
      view = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
      CloseHandle(m);  // the view keeps the mapping
    }
  }
  if (view == nullptr) {
    CloseHandle(f);
    return false;
  }
  *data = static_cast<const uint8_t*>(view);
  *size = size_t(n.QuadPart);
  *file = f;
  return true;
}
#endif

}  // namespace

FileContents::~FileContents() {
#ifdef _WIN32
  if (mapped_ != nullptr) UnmapViewOfFile(mapped_);
  if (file_ != nullptr) CloseHandle(file_);
#else
  if (mapped_ != nullptr) munmap(const_cast<uint8_t*>(mapped_), mappedSize_);
#endif
}

void FileContents::LetGoBefore(size_t offset) {
#ifndef _WIN32
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t upTo = std::min(offset, mappedSize_) / page * page;
  if (mapped_ != nullptr && upTo > 0) madvise(const_cast<uint8_t*>(mapped_), upTo, MADV_DONTNEED);
#else
  (void)offset;  // the system's cache of the file, which it trims itself
#endif
}

bool MapFile(const std::string& path, FileContents* contents) {
#ifdef _WIN32
  return MapWholeFile(path, &contents->mapped_, &contents->mappedSize_, &contents->file_);
#else
  // A file that another process shortens while it is mapped stops this one
  // at the page that is gone; the files mapped are those read once, from
  // start to end, into a map kept on disk, where a read of each row would
  // otherwise copy the whole file through memory of its own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  void* view = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxImageFileBytes) {
    view = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);  // the mapping keeps the file
  if (view == MAP_FAILED) return false;
  madvise(view, size_t(st.st_size), MADV_SEQUENTIAL);
  contents->mapped_ = static_cast<const uint8_t*>(view);
  contents->mappedSize_ = size_t(st.st_size);
  return true;
#endif
}

bool ReadWholeFile(const std::string& path, FileContents* contents, std::string* why) {
#ifdef _WIN32
  if (MapWholeFile(path, &contents->mapped_, &contents->mappedSize_, &contents->file_)) return true;
#endif
  Bytes* bytes = &contents->read_;
  std::FILE* f = OpenToRead(path, why);
  if (!f) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
  // The size, when the file can tell it, to read in one piece (and a byte
  // more, to see the end); a file that cannot tell is read in growing pieces.
  size_t want = size_t(1) << 20;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0 && int64_t(size) > kMaxImageFileBytes) {
      *why = "the file is too large (over 1 GiB)";
      return false;
    }
    if (size >= 0) want = size_t(size) + 1;
    std::rewind(f);
  } else {
    std::clearerr(f);
  }
  const size_t limit = size_t(kMaxImageFileBytes);
  size_t have = 0;
  for (;;) {
    if (want > limit + 1 - have) want = limit + 1 - have;
    bytes->resize(have + want);
    const size_t got = std::fread(bytes->data() + have, 1, want, f);
    have += got;
    if (have > limit) {
      *why = "the file is too large (over 1 GiB)";
      return false;
    }
    if (got < want) {
      if (std::ferror(f)) {
        *why = errno ? ReadReason(errno) : "read error";
        return false;
      }
      break;
    }
    want = have;  // the file was longer than it said: double
  }
  bytes->resize(have);
  if (bytes->empty()) {
    *why = "the file is empty";
    return false;
  }
  return true;
}

bool ReadFileHead(const std::string& path, size_t limit, Bytes* head, std::string* why) {
  std::FILE* f = OpenToRead(path, why);
  if (!f) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
  head->resize(limit);
  const size_t got = std::fread(head->data(), 1, limit, f);
  if (got < limit && std::ferror(f)) {
    *why = errno ? ReadReason(errno) : "read error";
    return false;
  }
  head->resize(got);
  if (head->empty()) {
    *why = "the file is empty";
    return false;
  }
  return true;
}

}  // namespace imagefiles
}  // namespace qhost
