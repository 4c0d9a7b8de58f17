#include "host/store/tile_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include "platform/windows_lean.h"
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <unistd.h>
#endif

namespace qhost {

namespace {

// A 64-bit fingerprint of a tile's bytes: four independent lanes, so that
// the multiplications overlap.
uint64_t Fingerprint(const uint8_t* p, size_t n) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int k = 0; k < 4; ++k) {
      uint64_t w;
      std::memcpy(&w, p + i + 8 * k, 8);
      h[k] = (h[k] ^ w) * kMul;
      h[k] ^= h[k] >> 29;
    }
  }
  uint64_t tail = n;
  for (; i < n; ++i) tail = (tail ^ p[i]) * kMul;
  uint64_t r = tail;
  for (int k = 0; k < 4; ++k) r = (r ^ h[k]) * kMul ^ (r >> 31);
  return r;
}

bool AllZero(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// One read (into a buffer) or write (from a const one) of at most n bytes
// at the file's position (Windows) or at offset (elsewhere).
#if defined(_WIN32)
int TransferSome(int fd, uint8_t* p, unsigned n) { return _read(fd, p, n); }
int TransferSome(int fd, const uint8_t* p, unsigned n) { return _write(fd, p, n); }
#else
ssize_t TransferSome(int fd, uint8_t* p, size_t n, off_t at) { return pread(fd, p, n, at); }
ssize_t TransferSome(int fd, const uint8_t* p, size_t n, off_t at) { return pwrite(fd, p, n, at); }
#endif

// Reads or writes all n bytes at offset, in pieces as the system takes them.
template <typename Byte>
bool TransferAll(int fd, Byte* p, size_t n, uint64_t offset) {
  size_t done = 0;
#if defined(_WIN32)
  if (_lseeki64(fd, static_cast<int64_t>(offset), SEEK_SET) < 0) return false;
  while (done < n) {
    const unsigned chunk = static_cast<unsigned>(n - done > (1u << 30) ? (1u << 30) : n - done);
    const int r = TransferSome(fd, p + done, chunk);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
#else
  while (done < n) {
    const ssize_t r = TransferSome(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
#endif
  return true;
}

constexpr size_t kPage = 4096;

// Tile memory straight from the system where it can be: pages that go back
// when a tile is dropped, so that the process holds what the store counts
// (heap blocks of several sizes freed and taken again would leave holes
// that the process keeps). A tile smaller than a page comes from the heap:
// a page of its own would hold many times its bytes.
uint8_t* AllocTileMemory(size_t n) {
#if defined(__linux__)
  if (n >= kPage) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
#endif
  return new (std::nothrow) uint8_t[n];
}

void FreeTileMemory(uint8_t* p, size_t n) {
  if (p == nullptr) return;
#if defined(__linux__)
  if (n >= kPage) {
    munmap(p, n);
    return;
  }
#endif
  (void)n;
  delete[] p;
}

// The memory a tile of n bytes takes (see AllocTileMemory).
size_t ChargedBytes(size_t n) {
#if defined(__linux__)
  if (n >= kPage) return (n + kPage - 1) / kPage * kPage;
#endif
  return (n + 15) / 16 * 16 + 16;
}

std::string Mib(uint64_t bytes) { return std::to_string((bytes + (uint64_t(1) << 20) - 1) >> 20) + " MiB"; }

}  // namespace

// ---------------------------------------------------------------------------
// StoredMap

const size_t StoredMap::kEntryBytes = sizeof(StoredMap::Entry);

StoredMap::StoredMap(TileStore* store, size_t nTiles, size_t tileBytes, uint64_t base)
    : store_(store), tileBytes_(tileBytes), base_(base), entries_(nTiles) {}

StoredMap::~StoredMap() { store_->Release(*this); }

uint8_t* StoredMap::Fetch(size_t i, bool write) {
  if (i >= entries_.size()) return nullptr;
  Entry& e = entries_[i];
  if (e.mem == nullptr) {
    uint8_t* buf = nullptr;
    if (!store_->MakeRoom(tileBytes_, ChargedBytes(tileBytes_), &buf)) {
      FreeTileMemory(buf, tileBytes_);
      return nullptr;
    }
    if (buf == nullptr) buf = AllocTileMemory(tileBytes_);
    if (buf == nullptr) return nullptr;
    if (e.inFile) {
      if (!store_->ReadAt(buf, tileBytes_, base_ + static_cast<uint64_t>(i) * tileBytes_)) {
        FreeTileMemory(buf, tileBytes_);
        return nullptr;
      }
    } else {
      std::memset(buf, 0, tileBytes_);
    }
    e.mem = buf;
    e.ring = store_->ring_.size();
    store_->ring_.push_back(TileStore::Ring{this, i});
    store_->resident_ += ChargedBytes(tileBytes_);
    if (store_->resident_ > store_->peak_) store_->peak_ = store_->resident_;
  }
  e.used = true;
  if (write) e.dirty = true;
  lastIndex_ = i;
  lastMem_ = e.mem;
  lastDirty_ = e.dirty;
  return e.mem;
}

bool StoredMap::Pin(size_t i) {
  if (Tile(i, false) == nullptr) return false;
  ++entries_[i].pins;
  return true;
}

void StoredMap::Unpin(size_t i) {
  if (i >= entries_.size() || entries_[i].pins == 0) return;
  Entry& e = entries_[i];
  if (--e.pins != 0) return;
  if (e.exposed) {
    // Written in place while locked: kept as a change.
    if (!e.dirty && Fingerprint(e.mem, tileBytes_) != e.print) e.dirty = true;
    e.exposed = false;
    if (lastIndex_ == i) lastDirty_ = e.dirty;
  }
}

uint8_t* StoredMap::Expose(size_t i) {
  if (i >= entries_.size() || entries_[i].pins == 0 || entries_[i].mem == nullptr) return nullptr;
  Entry& e = entries_[i];
  e.used = true;
  if (!e.dirty && !e.exposed) {
    e.print = Fingerprint(e.mem, tileBytes_);
    e.exposed = true;
  }
  return e.mem;
}

// ---------------------------------------------------------------------------
// TileStore

TileStore::TileStore() = default;

TileStore::~TileStore() {
#if defined(_WIN32)
  if (fd_ >= 0) _close(fd_);
#else
  if (fd_ >= 0) close(fd_);
#endif
}

std::string TileStore::ScratchDir() {
#if defined(_WIN32)
  char buf[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof buf, buf);
  if (n > 0 && n < sizeof buf) return std::string(buf, n);
  return ".";
#else
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
#endif
}

int64_t TileStore::FreeScratchBytes() { return FreeBytesIn(ScratchDir()); }

int64_t TileStore::FreeBytesIn(const std::string& dir) {
#if defined(_WIN32)
  ULARGE_INTEGER avail;
  if (!GetDiskFreeSpaceExA(dir.c_str(), &avail, nullptr, nullptr)) return -1;
  return static_cast<int64_t>(avail.QuadPart);
#else
  struct statvfs s;
  if (statvfs(dir.c_str(), &s) != 0) return -1;
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
#endif
}

bool TileStore::ScratchInMemory() {
#if defined(__linux__)
  struct statfs s;
  // tmpfs and ramfs, by their magic numbers.
  return statfs(ScratchDir().c_str(), &s) == 0 && (s.f_type == 0x01021994 || s.f_type == 0x858458f6);
#else
  return false;
#endif
}

bool TileStore::Open(std::string* error) {
  if (fd_ >= 0) return true;
  const std::string dir = ScratchDir();
#if defined(_WIN32)
  char name[MAX_PATH + 1];
  if (GetTempFileNameA(dir.c_str(), "qvs", 0, name) == 0) {
    *error = "cannot make a scratch file in " + dir;
    return false;
  }
  // Deleted by the system when closed, also when the process is ended.
  fd_ = _open(name, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_TRUNC, _S_IREAD | _S_IWRITE);
  if (fd_ < 0) {
    DeleteFileA(name);
    *error = "cannot make a scratch file in " + dir;
    return false;
  }
  path_ = name;
#else
  std::string tmpl = dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "qorvane-scratch-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) {
    *error = "cannot make a scratch file in " + dir + ": " + std::strerror(errno);
    return false;
  }
  // Gone from the directory at once: the space is freed when the process
  // ends, however it ends.
  unlink(buf.data());
  fd_ = fd;
  path_ = buf.data();
#endif
  return true;
}

bool TileStore::Reserve(uint64_t offset, uint64_t bytes, std::string* error) {
  const int64_t freeBytes = FreeScratchBytes();
  auto shortOfSpace = [&]() {
    *error = "not enough disk space for scratch files in " + ScratchDir() + ": a map needs " + Mib(bytes) +
             (freeBytes >= 0 ? ", " + Mib(static_cast<uint64_t>(freeBytes)) + " are free" : std::string()) +
             " (set TMPDIR to a larger disk, or raise --memory-limit)";
    return false;
  };
  if (freeBytes >= 0 && static_cast<uint64_t>(freeBytes) < bytes) return shortOfSpace();
#if defined(_WIN32)
  const int64_t size = _lseeki64(fd_, 0, SEEK_END);
  if (size < 0) return shortOfSpace();
  if (static_cast<uint64_t>(size) < offset + bytes && _chsize_s(fd_, static_cast<int64_t>(offset + bytes)) != 0) {
    return shortOfSpace();
  }
#else
  // On a file system in memory (tmpfs) a reservation takes that memory at
  // once, whatever the map will hold: only the size there, the space
  // checked above.
  const int r =
      ScratchInMemory() ? EOPNOTSUPP : posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(bytes));
  if (r == ENOSPC || r == EFBIG) return shortOfSpace();
  if (r != 0) {
    // A file system that cannot reserve: the size at least, the space checked above.
    struct stat st;
    if (fstat(fd_, &st) != 0) return shortOfSpace();
    if (static_cast<uint64_t>(st.st_size) < offset + bytes && ftruncate(fd_, static_cast<off_t>(offset + bytes)) != 0) {
      return shortOfSpace();
    }
  }
#endif
  return true;
}

std::unique_ptr<StoredMap> TileStore::NewMap(size_t nTiles, size_t tileBytes, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (nTiles == 0 || tileBytes == 0 || nTiles > UINT64_MAX / tileBytes) {
    *error = "invalid map size";
    return nullptr;
  }
  if (!Open(error)) return nullptr;
  const uint64_t bytes = static_cast<uint64_t>(nTiles) * tileBytes;
  // The extent of a freed map is taken again when it is large enough.
  uint64_t offset = end_;
  size_t reuse = freeExtents_.size();
  for (size_t k = 0; k < freeExtents_.size(); ++k) {
    if (freeExtents_[k].bytes >= bytes) {
      reuse = k;
      offset = freeExtents_[k].offset;
      break;
    }
  }
  if (!Reserve(offset, bytes, error)) return nullptr;
  if (reuse < freeExtents_.size()) {
    Extent& x = freeExtents_[reuse];
    x.offset += bytes;
    x.bytes -= bytes;
    if (x.bytes == 0) freeExtents_.erase(freeExtents_.begin() + static_cast<ptrdiff_t>(reuse));
  } else {
    end_ += bytes;
  }
  std::unique_ptr<StoredMap> m(new (std::nothrow) StoredMap(this, nTiles, tileBytes, offset));
  if (!m) *error = "out of memory";
  return m;
}

void TileStore::Release(StoredMap& m) {
  for (size_t i = 0; i < m.entries_.size(); ++i) {
    StoredMap::Entry& e = m.entries_[i];
    if (e.mem == nullptr) continue;
    RemoveFromRing(e.ring);
    LettingGo(e.mem);
    FreeTileMemory(e.mem, m.tileBytes_);
    e.mem = nullptr;
    resident_ -= ChargedBytes(m.tileBytes_);
  }
  m.lastIndex_ = SIZE_MAX;
  const uint64_t bytes = static_cast<uint64_t>(m.entries_.size()) * m.tileBytes_;
#if defined(__linux__)
  // The disk space goes back at once.
  if (fd_ >= 0) {
    (void)fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(m.base_),
                    static_cast<off_t>(bytes));
  }
#endif
  if (m.base_ + bytes == end_) {
    end_ = m.base_;
  } else {
    freeExtents_.push_back(Extent{m.base_, bytes});
  }
}

void TileStore::RemoveFromRing(size_t pos) {
  const Ring last = ring_.back();
  ring_[pos] = last;
  last.map->entries_[last.index].ring = pos;
  ring_.pop_back();
  if (hand_ >= ring_.size()) hand_ = 0;
}

bool TileStore::Evict(size_t pos, uint8_t** reuse, size_t wantBytes) {
  const Ring r = ring_[pos];
  StoredMap& m = *r.map;
  StoredMap::Entry& e = m.entries_[r.index];
  // A tile never written out that is still all zero reads back as zero
  // without being written: the blank parts of a sparse raster take no
  // scratch space.
  if (e.dirty && !(!e.inFile && AllZero(e.mem, m.tileBytes_))) {
    if (!WriteAt(e.mem, m.tileBytes_, m.base_ + static_cast<uint64_t>(r.index) * m.tileBytes_)) return false;
    e.inFile = true;
  }
  e.dirty = false;
  LettingGo(e.mem);
  if (*reuse == nullptr && m.tileBytes_ == wantBytes) {
    *reuse = e.mem;
  } else {
    FreeTileMemory(e.mem, m.tileBytes_);
  }
  e.mem = nullptr;
  resident_ -= ChargedBytes(m.tileBytes_);
  if (m.lastIndex_ == r.index) m.lastIndex_ = SIZE_MAX;
  RemoveFromRing(pos);
  return true;
}

bool TileStore::MakeRoom(size_t bytes, size_t charged, uint8_t** reuse) {
  // The clock: a tile used since the hand last passed gets one more round;
  // locked tiles are passed over. Two rounds without a victim: all locked.
  size_t passed = 0;
  while (resident_ + charged > budget_ && !ring_.empty() && passed < 2 * ring_.size()) {
    if (hand_ >= ring_.size()) hand_ = 0;
    StoredMap::Entry& e = ring_[hand_].map->entries_[ring_[hand_].index];
    if (e.pins != 0) {
      ++hand_;
      ++passed;
    } else if (e.used) {
      e.used = false;
      ++hand_;
      ++passed;
    } else {
      if (!Evict(hand_, reuse, bytes)) return false;
      passed = 0;
    }
  }
  return true;
}

bool TileStore::ReadAt(uint8_t* dst, size_t n, uint64_t offset) {
  if (IoFault() || !TransferAll(fd_, dst, n, offset)) return false;
  read_ += n;
  return true;
}

bool TileStore::WriteAt(const uint8_t* src, size_t n, uint64_t offset) {
  if (IoFault() || !TransferAll(fd_, src, n, offset)) return false;
  written_ += n;
  return true;
}

}  // namespace qhost
