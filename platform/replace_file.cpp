#include "platform/replace_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include "platform/windows_lean.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace vantrel {
namespace {

const char kTempSuffix[] = ".vtmp";
constexpr size_t kTempSuffixLen = sizeof(kTempSuffix) - 1;

bool IsSeparator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\' || c == ':';
#else
  return c == '/';
#endif
}

#if !defined(_WIN32)
std::string ErrnoReason(int e) {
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
    case EFBIG:
      return "the file is larger than this process may write";
    case EISDIR:
      return "a folder of that name is in the way";
    case ENAMETOOLONG:
      return "the file name is too long";
    default:
      return std::strerror(e);
  }
}
#endif

#if defined(_WIN32)
std::string WindowsReason(DWORD e) {
  switch (e) {
    case ERROR_ACCESS_DENIED: return "permission denied, or the file is in use";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "the file is in use";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "the disk is full";
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND: return "the folder does not exist";
    case ERROR_WRITE_PROTECT: return "the disk is write-protected";
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME: return "the file name is too long or not valid";
    default: return "Windows error " + std::to_string(static_cast<unsigned long>(e));
  }
}
#endif

unsigned long ProcessId() {
#if defined(_WIN32)
  return static_cast<unsigned long>(GetCurrentProcessId());
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

// Whether the process that made a temporary is still running here.
bool ProcessAlive(unsigned long pid) {
#if defined(_WIN32)
  HANDLE h = OpenProcess(0x1000 /* PROCESS_QUERY_LIMITED_INFORMATION */, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(h, &code) == 0 || code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
#else
  if (pid == 0 || pid > 0x7FFFFFFFul) return true;  // not a name of ours: leave it
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

// Cuts a name to at most `limit` bytes without splitting a UTF-8 character.
std::string CutName(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// ---- temporaries removed by a signal ----
//
// The paths of the temporaries being written live in fixed slots that a
// signal handler can read without allocating. The handler removes them,
// puts back the default action and raises the signal again, so the process
// ends as it would have, only without the partial file. It is installed
// only over signals whose action is the default (a program that handles a
// signal itself keeps its handler), and only while a temporary exists: the
// module may be unloaded later, and its code with it.

constexpr int kSlots = 8;
constexpr size_t kSlotPath = 4096;
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 a live temporary
  char path[kSlotPath];
};
Slot g_slots[kSlots];
std::atomic<int> g_live{0};

#if defined(_WIN32)
const int kSignals[] = {SIGINT, SIGTERM, SIGBREAK};
#else
const int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};
#endif
constexpr int kSignalCount = static_cast<int>(sizeof(kSignals) / sizeof(kSignals[0]));
bool g_installed[kSignalCount];

extern "C" void RemoveTemporariesAndDie(int sig) {
  for (Slot& s : g_slots) {
    if (s.state.load() == 2) {
#if defined(_WIN32)
      DeleteFileA(s.path);  // opened with delete sharing: gone when the process ends
#else
      ::unlink(s.path);
#endif
    }
  }
#if defined(_WIN32)
  std::signal(sig, SIG_DFL);
  std::raise(sig);
#else
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // delivered with the default action once this returns
#endif
}

void InstallHandlers() {
  for (int i = 0; i < kSignalCount; ++i) {
    g_installed[i] = false;
#if defined(_WIN32)
    void (*old)(int) = std::signal(kSignals[i], RemoveTemporariesAndDie);
    if (old == SIG_ERR) continue;
    if (old != SIG_DFL) {
      std::signal(kSignals[i], old);  // the program's own handler stays
      continue;
    }
    g_installed[i] = true;
#else
    struct sigaction old;
    if (::sigaction(kSignals[i], nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = RemoveTemporariesAndDie;
    sigemptyset(&act.sa_mask);
    g_installed[i] = ::sigaction(kSignals[i], &act, nullptr) == 0;
#endif
  }
}

void RestoreHandlers() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (!g_installed[i]) continue;
    g_installed[i] = false;
#if defined(_WIN32)
    void (*cur)(int) = std::signal(kSignals[i], SIG_DFL);
    if (cur != RemoveTemporariesAndDie && cur != SIG_ERR) std::signal(kSignals[i], cur);
#else
    struct sigaction cur;
    if (::sigaction(kSignals[i], nullptr, &cur) != 0) continue;
    if ((cur.sa_flags & SA_SIGINFO) != 0 || cur.sa_handler != RemoveTemporariesAndDie) continue;  // changed since
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(kSignals[i], &dfl, nullptr);
#endif
  }
}

// Holds one temporary's path in a slot while it exists: the handlers are
// installed first, the path is armed once the file is created.
class SignalGuard {
 public:
  SignalGuard() {
    for (Slot& s : g_slots) {
      int expected = 0;
      if (s.state.compare_exchange_strong(expected, 1)) {
        slot_ = &s;
        break;
      }
    }
    if (slot_ != nullptr && g_live.fetch_add(1) == 0) InstallHandlers();
  }
  ~SignalGuard() { Release(); }
  // The temporary now exists under this path.
  void Arm(const std::string& path) {
    if (slot_ == nullptr || path.size() >= kSlotPath) return;  // the next write removes it
    std::memcpy(slot_->path, path.c_str(), path.size() + 1);
    slot_->state.store(2);
  }
  // The temporary is gone (renamed or removed): nothing left to clean.
  void Release() {
    if (slot_ == nullptr) return;
    slot_->state.store(0);
    slot_ = nullptr;
    if (g_live.fetch_sub(1) == 1) RestoreHandlers();
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  Slot* slot_ = nullptr;
};

#if !defined(_WIN32)
// Holds the signals back while a temporary is created and armed, so that
// none can end the process between the two.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : kSignals) sigaddset(&block, sig);
    held_ = ::sigprocmask(SIG_BLOCK, &block, &saved_) == 0;
  }
  ~SignalsHeld() {
    if (held_) ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
  bool held_ = false;
};
#endif

// ---- stale temporaries ----

// The writer's process ID in a temporary's name, 0 when it is not one.
unsigned long TemporaryOwner(const std::string& name, const std::string& target) {
  if (!IsTemporaryNameOf(name, target)) return 0;
  const std::string stem = name.substr(0, name.size() - kTempSuffixLen);
  const size_t dot = stem.find_last_of('.');
  return std::strtoul(stem.c_str() + dot + 1, nullptr, 10);
}

// Removes temporaries of this target left by writers that are gone.
void RemoveStaleTemporaries(const std::string& folder, const std::string& base) {
  const unsigned long self = ProcessId();
#if defined(_WIN32)
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((folder + "*" + kTempSuffix).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = found.cFileName;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const unsigned long pid = TemporaryOwner(name, base);
    if (pid != 0 && pid != self && !ProcessAlive(pid)) DeleteFileA((folder + name).c_str());
  } while (FindNextFileA(h, &found));
  FindClose(h);
#else
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const unsigned long pid = TemporaryOwner(name, base);
    if (pid == 0 || pid == self || ProcessAlive(pid)) continue;
    const std::string full = folder + name;
    struct stat st;
    // Only a plain file of this user's: never a link, never someone else's.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(full.c_str());
  }
  ::closedir(d);
#endif
}

#if !defined(_WIN32)
// Whether the file may be replaced: the user can write it, and its owner has
// not made it read-only (which root, who can write anything, must respect
// too: replacing it would undo the owner's choice behind their back).
bool MayReplace(const std::string& path, const struct stat& st) {
  if ((st.st_mode & S_IWUSR) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno == EROFS;
}
#endif

}  // namespace

bool IsTemporaryNameOf(const std::string& name, const std::string& target) {
  if (name.size() < 1 + kTempSuffixLen + 4 || name[0] != '.' || target.empty()) return false;
  if (name.compare(name.size() - kTempSuffixLen, kTempSuffixLen, kTempSuffix) != 0) return false;
  const std::string stem = name.substr(1, name.size() - 1 - kTempSuffixLen);
  const size_t dot = stem.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return false;
  // "PID-N", both decimal.
  const std::string id = stem.substr(dot + 1);
  const size_t dash = id.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == id.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != dash && (id[i] < '0' || id[i] > '9')) return false;
  }
  const std::string kept = stem.substr(0, dot);
  if (kept == target) return true;
  // A target name too long for the suffix is cut to make room: only then
  // can the kept part be a shorter beginning of it.
  return name.size() + 4 > kMaxFileNameBytes && target.compare(0, kept.size(), kept) == 0;
}

namespace {

// A fresh temporary beside the target: created exclusively (a link or a
// file already there under its name is never opened), written, then
// renamed over the target with the target's mode, or removed.
class Temporary {
 public:
  Temporary() = default;
  ~Temporary() { Discard(); }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  // Checks what stands at `path` now and creates the temporary; false with
  // the reason.
  bool Create(const std::string& path, std::string* reason) {
    path_ = path;
    size_t cut = path.size();
    while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
    const std::string folder = path.substr(0, cut);
    const std::string base = path.substr(cut);
    if (base.empty() || base == "." || base == "..") {
      *reason = "no file name";
      return false;
    }
    if (base.size() > kMaxFileNameBytes) {
      *reason = "the file name is too long";
      return false;
    }
    // What stands there now decides whether it may be replaced, and its mode.
#if defined(_WIN32)
    const DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *reason = "a folder of that name is in the way";
        return false;
      }
      if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
        *reason = "the file is read-only; it was not replaced";
        return false;
      }
    }
#else
    if (::lstat(path.c_str(), &old_) == 0) {
      if (S_ISDIR(old_.st_mode)) {
        *reason = "a folder of that name is in the way";
        return false;
      }
      if (S_ISREG(old_.st_mode)) {
        if (!MayReplace(path, old_)) {
          *reason = "the file is read-only; it was not replaced";
          return false;
        }
        haveOld_ = true;
      } else if (!S_ISLNK(old_.st_mode)) {
        *reason = "it is not a plain file (a device, a pipe or a socket); it was not replaced";
        return false;
      }
    } else if (errno != ENOENT) {
      *reason = ErrnoReason(errno);
      return false;
    }
#endif
    RemoveStaleTemporaries(folder, base);
    // Named after the target and its writer.
    static std::atomic<unsigned> counter{0};
    const std::string pid = std::to_string(ProcessId());
    for (int attempt = 0; attempt < 1000; ++attempt) {
#if !defined(_WIN32)
      SignalsHeld held;
#endif
      const std::string id = "." + pid + "-" + std::to_string(counter++) + kTempSuffix;
      temp_ = folder + "." + CutName(base, kMaxFileNameBytes - 1 - id.size()) + id;
#if defined(_WIN32)
      h_ = CreateFileA(temp_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h_ != INVALID_HANDLE_VALUE) {
        guard_.Arm(temp_);
        return true;
      }
      const DWORD e = GetLastError();
      if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
        temp_.clear();
        *reason = WindowsReason(e);
        return false;
      }
#else
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, haveOld_ ? 0600 : 0666);
      if (fd_ >= 0) {
        guard_.Arm(temp_);
        struct stat made;
        if (::fstat(fd_, &made) == 0) {
          dev_ = made.st_dev;
          ino_ = made.st_ino;
        }
        return true;
      }
      if (errno != EEXIST) {
        temp_.clear();
        *reason = ErrnoReason(errno);
        return false;
      }
#endif
    }
    temp_.clear();
    *reason = "cannot create a temporary file beside it";
    return false;
  }

  const std::string& Name() const { return temp_; }

  bool Write(const void* data, size_t n, std::string* reason) {
    const char* bytes = static_cast<const char*>(data);
    for (size_t at = 0; at < n;) {
#if defined(_WIN32)
      DWORD wrote = 0;
      const DWORD ask = n - at > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n - at);
      if (!WriteFile(h_, bytes + at, ask, &wrote, nullptr)) return Fail(GetLastError(), reason);
      if (wrote == 0) return Fail(ERROR_DISK_FULL, reason);
#else
      const ssize_t wrote = ::write(fd_, bytes + at, n - at);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return Fail(errno, reason);
      }
      if (wrote == 0) return Fail(ENOSPC, reason);
#endif
      at += static_cast<size_t>(wrote);
    }
    return true;
  }

  // Closed, for a writer that opens the temporary by its name.
  bool Close(std::string* reason) {
#if defined(_WIN32)
    if (h_ != INVALID_HANDLE_VALUE) {
      const BOOL closed = CloseHandle(h_);
      h_ = INVALID_HANDLE_VALUE;
      if (!closed) return Fail(GetLastError(), reason);
    }
#else
    if (fd_ >= 0) {
      const int closed = ::close(fd_);
      fd_ = -1;
      if (closed != 0) return Fail(errno, reason);
    }
#endif
    return true;
  }

  // The old file's mode given to the new contents, the temporary renamed
  // over the target.
  bool Commit(std::string* reason) {
#if defined(_WIN32)
    if (!Close(reason)) return false;
    if (!MoveFileExA(temp_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Fail(GetLastError(), reason);
    }
#else
    if (fd_ < 0) {
      // Written by name: still the file made here, not one put in its place.
      fd_ = ::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat now;
      if (fd_ < 0 || ::fstat(fd_, &now) != 0) return Fail(errno, reason);
      if (!S_ISREG(now.st_mode) || now.st_dev != dev_ || now.st_ino != ino_) {
        Discard();
        *reason = "the temporary file beside it was replaced by another";
        return false;
      }
    }
    if (haveOld_) {
      // The replaced file's owner (where we may give it) and permission
      // bits; set-user and set-group bits are not carried over to new
      // contents.
      if (::geteuid() == 0 && (old_.st_uid != 0 || old_.st_gid != ::getegid())) {
        if (::fchown(fd_, old_.st_uid, old_.st_gid) != 0) {
          // Kept as root's own; the mode below still applies.
        }
      }
      if (::fchmod(fd_, old_.st_mode & 0777) != 0) return Fail(errno, reason);
    }
    if (!Close(reason)) return false;
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return Fail(errno, reason);
#endif
    temp_.clear();
    guard_.Release();
    return true;
  }

  // Closes and removes the temporary, if it is still there.
  void Discard() {
#if defined(_WIN32)
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    if (!temp_.empty()) DeleteFileA(temp_.c_str());
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
#endif
    temp_.clear();
    guard_.Release();
  }

 private:
#if defined(_WIN32)
  bool Fail(DWORD e, std::string* reason) {
    Discard();
    *reason = WindowsReason(e);
    return false;
  }
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  bool Fail(int e, std::string* reason) {
    Discard();
    *reason = ErrnoReason(e);
    return false;
  }
  int fd_ = -1;
  struct stat old_ = {};
  bool haveOld_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
#endif
  std::string path_, temp_;
  SignalGuard guard_;
};

// The contents, piece by piece: `pieceBytes` at a time.
bool WriteAndReplace(const std::string& path, uint64_t size, size_t pieceBytes, const PieceSource& piece,
                     std::string* reason) {
  Temporary t;
  if (!t.Create(path, reason)) return false;
  for (uint64_t done = 0; done < size;) {
    const size_t n = size - done < pieceBytes ? size_t(size - done) : pieceBytes;
    const void* bytes = piece(done, n, reason);
    if (bytes == nullptr) return false;
    if (!t.Write(bytes, n, reason)) return false;
    done += n;
  }
  return t.Commit(reason);
}

}  // namespace

bool ReplaceFileContents(const std::string& path, const void* data, size_t size, bool text, std::string* reason) {
  std::string scratch;
  if (reason == nullptr) reason = &scratch;
  const char* bytes = static_cast<const char*>(data);
  std::string converted;
#if defined(_WIN32)
  if (text) {
    converted.reserve(size + size / 16);
    for (size_t i = 0; i < size; ++i) {
      if (bytes[i] == '\n') converted += '\r';
      converted += bytes[i];
    }
    bytes = converted.data();
    size = converted.size();
  }
#else
  (void)text;
#endif
  // Written straight from the caller's memory, 16 MiB a call.
  return WriteAndReplace(path, size, size_t(1) << 24,
                         [bytes](uint64_t offset, size_t, std::string*) -> const void* { return bytes + offset; },
                         reason);
}

bool ReplaceFileWithPieces(const std::string& path, uint64_t size, const PieceSource& piece, std::string* reason) {
  std::string scratch;
  return WriteAndReplace(path, size, kMaxPieceBytes, piece, reason == nullptr ? &scratch : reason);
}

bool ReplaceFileStreamed(const std::string& path, const StreamSource& produce, std::string* reason) {
  std::string scratch;
  if (reason == nullptr) reason = &scratch;
  Temporary t;
  if (!t.Create(path, reason)) return false;
  // Small runs are gathered into pieces of up to kMaxPieceBytes, so that a
  // writer of rows makes few calls of the system; larger ones go as they are.
  std::string piece;
  bool writeFailed = false;
  auto flush = [&] {
    if (!writeFailed && !piece.empty() && !t.Write(piece.data(), piece.size(), reason)) writeFailed = true;
    piece.clear();
    return !writeFailed;
  };
  const ByteWriter write = [&](const void* data, size_t n) {
    if (writeFailed) return false;
    if (piece.size() + n > kMaxPieceBytes && !flush()) return false;
    if (n >= kMaxPieceBytes) {
      if (!t.Write(data, n, reason)) writeFailed = true;
      return !writeFailed;
    }
    piece.append(static_cast<const char*>(data), n);
    return true;
  };
  std::string why;
  if (!produce(write, &why) || writeFailed || !flush()) {
    if (!writeFailed) *reason = why;
    return false;
  }
  return t.Commit(reason);
}

bool ReplaceFileByName(const std::string& path, const NamedWriter& write, std::string* reason) {
  std::string scratch;
  if (reason == nullptr) reason = &scratch;
  Temporary t;
  if (!t.Create(path, reason) || !t.Close(reason)) return false;
  if (!write(t.Name(), reason)) return false;
  return t.Commit(reason);
}

}  // namespace vantrel
