// Image files of the reference host: reading a file into memory, with a
// size limit and one-line reasons for what goes wrong.
#include <algorithm>
#include <atomic>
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
#include <signal.h>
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

#ifndef _WIN32
// A mapped file that another process shortens raises SIGBUS at the first
// page touched past its new end, which would stop the process. While a
// file is mapped, a handler looks the fault's address up among the live
// mappings; in one of them it maps zero pages over the rest of it (mmap, a
// plain system call, is safe in a handler), marks it changed and returns,
// so that the access reads zeros and the reader goes on to fail or finish,
// and its caller, seeing Changed(), fails the load saying why. (A page that
// the disk cannot read faults the same way, and fails the load the same.)
// Any other SIGBUS goes to the handler there was before, or kills the
// process as it always did.
//
// What it assumes: the mappings are made and dropped on the one thread that
// loads files (the host's loads run on one thread; the module starts none),
// so the table and the count of live mappings need no lock; the handler
// only reads the table, through lock-free atomics, and may run on any
// thread. Nobody but the host maps those pages.
struct GuardedMapping {
  std::atomic<uintptr_t> begin;  // 0: a free entry
  std::atomic<uintptr_t> end;
  std::atomic<int> changed;
};
constexpr int kGuardedMappings = 16;
GuardedMapping gGuarded[kGuardedMappings];
int gLiveMappings = 0;
uintptr_t gPageSize = 0;
struct sigaction gBusBefore;

// The mapping that a fault at this address is in, when it is a page gone
// (not a misaligned access, nor a signal sent by kill()); null otherwise.
GuardedMapping* MappingAt(const siginfo_t* info) {
  if (info->si_code != BUS_ADRERR) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (GuardedMapping& g : gGuarded) {
    const uintptr_t begin = g.begin.load();
    if (begin != 0 && at >= begin && at < g.end.load()) return &g;
  }
  return nullptr;
}

void OnBusError(int sig, siginfo_t* info, void* context) {
  GuardedMapping* g = MappingAt(info);
  if (g != nullptr) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(info->si_addr) & ~(gPageSize - 1);
    if (mmap(reinterpret_cast<void*>(from), size_t(g->end.load() - from), PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      g->changed.store(1);
      return;
    }
  }
  if ((gBusBefore.sa_flags & SA_SIGINFO) != 0 && gBusBefore.sa_sigaction != nullptr) {
    gBusBefore.sa_sigaction(sig, info, context);
    return;
  }
  if ((gBusBefore.sa_flags & SA_SIGINFO) == 0 && gBusBefore.sa_handler != SIG_DFL &&
      gBusBefore.sa_handler != SIG_IGN) {
    gBusBefore.sa_handler(sig);
    return;
  }
  // The default action: it is delivered once this returns (the signal is
  // blocked meanwhile), and a fault would come back anyway.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

// The entry of a mapping now guarded; -1 when the table is full.
int GuardMapping(const void* view, size_t size) {
  for (int i = 0; i < kGuardedMappings; ++i) {
    GuardedMapping& g = gGuarded[i];
    if (g.begin.load() != 0) continue;
    if (gLiveMappings == 0) {
      gPageSize = uintptr_t(sysconf(_SC_PAGESIZE));
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_sigaction = OnBusError;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      if (sigaction(SIGBUS, &sa, &gBusBefore) != 0) return -1;
    }
    ++gLiveMappings;
    g.changed.store(0);
    g.end.store(reinterpret_cast<uintptr_t>(view) + size);
    g.begin.store(reinterpret_cast<uintptr_t>(view));
    return i;
  }
  return -1;
}

// Before the mapping goes: its entry freed, and with the last one the
// handler there was before put back (unless someone replaced ours since).
void ReleaseMapping(int entry) {
  gGuarded[entry].begin.store(0);
  if (--gLiveMappings > 0) return;
  struct sigaction now;
  if (sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == OnBusError) {
    sigaction(SIGBUS, &gBusBefore, nullptr);
  }
}
#endif

}  // namespace

FileContents::~FileContents() {
#ifdef _WIN32
  if (mapped_ != nullptr) UnmapViewOfFile(mapped_);
  if (file_ != nullptr) CloseHandle(file_);
#else
  if (guard_ >= 0) ReleaseMapping(guard_);
  if (mapped_ != nullptr) munmap(const_cast<uint8_t*>(mapped_), mappedSize_);
  if (fd_ >= 0) ::close(fd_);
#endif
}

// The Windows build maps files without write sharing: nobody can shorten
// them meanwhile.
bool FileContents::PageGone() const {
#ifdef _WIN32
  return false;
#else
  return guard_ >= 0 && gGuarded[guard_].changed.load() != 0;
#endif
}

bool FileContents::Changed() const {
#ifdef _WIN32
  return false;
#else
  if (PageGone()) return true;
  struct stat st;
  return fd_ >= 0 && (::fstat(fd_, &st) != 0 || uint64_t(st.st_size) < uint64_t(mappedSize_));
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
  // The files mapped are those read once, from start to end, into a map
  // kept on disk, where a read of each row would otherwise copy the whole
  // file through memory of its own. One that another process shortens
  // meanwhile reads as zeros past its end and is marked changed (above).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  void* view = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxImageFileBytes) {
    view = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  const int guard = view == MAP_FAILED ? -1 : GuardMapping(view, size_t(st.st_size));
  if (guard < 0) {
    if (view != MAP_FAILED) munmap(view, size_t(st.st_size));
    ::close(fd);
    return false;
  }
  madvise(view, size_t(st.st_size), MADV_SEQUENTIAL);
  contents->guard_ = guard;
  contents->fd_ = fd;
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
