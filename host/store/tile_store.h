// Tiles of file-backed mosaics: a map too large for the memory limit keeps
// its tiles in one scratch file and only some of them in memory, up to a
// budget shared by all such maps of a host.
//
// - A tile is read in when it is asked for and dropped again, oldest use
//   first (a clock sweep), when the budget is full. A tile that was written
//   is written back to the scratch file before its memory goes.
// - A locked tile (the module addresses its memory) is never dropped; the
//   budget may be passed while too many are locked.
// - The tile asked for last is answered without any search, so per-pixel
//   host calls that stay inside one tile cost one comparison more than an
//   in-memory mosaic. The host's pixel shortcut may keep a tile's address
//   too: the store tells it (SetLetGoHook) when the tile's memory goes.
// - A scratch read or write that fails answers null: the host call in hand
//   fails, and the tile keeps its memory (nothing written is lost).
//
// The scratch file lives in $TMPDIR (else /tmp). It is removed from the
// directory as soon as it is created, so it goes with the process on every
// exit path, Ctrl-C and crashes included. Each map reserves its whole extent
// when it is made, so a disk that is too small is refused up front rather
// than half-way through a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qhost {

class TileStore;

// The tiles of one file-backed map.
class StoredMap {
 public:
  ~StoredMap();
  StoredMap(const StoredMap&) = delete;
  StoredMap& operator=(const StoredMap&) = delete;

  // Memory of tile i, read in when needed; null when the store failed.
  // write: the caller changes the tile, which is then written back before it
  // is dropped.
  uint8_t* Tile(size_t i, bool write) {
    if (i == lastIndex_ && (lastDirty_ || !write)) return lastMem_;
    return Fetch(i, write);
  }
  // Keeps tile i in memory (read in now) until unpinned; false when it cannot be read.
  bool Pin(size_t i);
  void Unpin(size_t i);
  // The memory of a pinned tile handed out for direct access: a tile that was
  // clean is fingerprinted, so that on unpinning a change is seen and kept.
  uint8_t* Expose(size_t i);

  size_t Tiles() const { return entries_.size(); }
  size_t TileBytes() const { return tileBytes_; }
  // What the store holds for each tile besides its memory.
  static const size_t kEntryBytes;

 private:
  friend class TileStore;
  StoredMap(TileStore* store, size_t nTiles, size_t tileBytes, uint64_t base);
  uint8_t* Fetch(size_t i, bool write);

  struct Entry {
    uint8_t* mem = nullptr;
    size_t ring = 0;        // place in the store's ring while in memory
    uint64_t print = 0;     // fingerprint of an exposed clean tile
    uint32_t pins = 0;
    bool inFile = false;    // written to the scratch file at least once (else all zero)
    bool dirty = false;
    bool used = false;      // asked for since the clock hand last passed
    bool exposed = false;
  };
  TileStore* store_;
  size_t tileBytes_;
  uint64_t base_;  // byte offset of tile 0 in the scratch file
  std::vector<Entry> entries_;
  size_t lastIndex_ = SIZE_MAX;
  uint8_t* lastMem_ = nullptr;
  bool lastDirty_ = false;
};

class TileStore {
 public:
  TileStore();
  ~TileStore();
  TileStore(const TileStore&) = delete;
  TileStore& operator=(const TileStore&) = delete;

  // Bytes of tile memory kept in memory at most (locked tiles aside). A
  // tile counts as the memory it takes: whole pages for a tile of a page or
  // more, its bytes and the allocator's for a smaller one.
  void SetBudget(uint64_t bytes) { budget_ = bytes; }
  uint64_t Budget() const { return budget_; }
  uint64_t ResidentBytes() const { return resident_; }
  uint64_t PeakResidentBytes() const { return peak_; }
  // Bytes written to and read from the scratch file so far.
  uint64_t BytesWritten() const { return written_; }
  uint64_t BytesRead() const { return read_; }

  // A new map of nTiles tiles of tileBytes each, all zero, its extent
  // reserved in the scratch file (made on first use). Null with a one-line
  // reason when the scratch file cannot be made or the disk is short.
  std::unique_ptr<StoredMap> NewMap(size_t nTiles, size_t tileBytes, std::string* error);

  // The scratch directory: $TMPDIR, else /tmp (on Windows the temporary folder).
  static std::string ScratchDir();
  // Free bytes in the scratch directory, -1 when unknown.
  static int64_t FreeScratchBytes();
  // True when the scratch directory is a file system in memory (tmpfs).
  static bool ScratchInMemory();
  // Free bytes in any directory, -1 when unknown.
  static int64_t FreeBytesIn(const std::string& dir);

  // The n-th scratch read or write from now (1 = the next) fails; 0 never.
  void FailIoAt(uint64_t n) { failAt_ = n == 0 ? 0 : ioCount_ + n; }

  // Called with the memory of a tile about to be let go (freed, or handed
  // to the tile read in next), before anything else touches it: whoever
  // kept the address of a pixel in it forgets it there.
  using LetGoHook = void (*)(void* context, const uint8_t* mem);
  void SetLetGoHook(LetGoHook hook, void* context) {
    letGo_ = hook;
    letGoContext_ = context;
  }

 private:
  friend class StoredMap;
  struct Ring {
    StoredMap* map;
    size_t index;
  };
  bool Open(std::string* error);
  bool Reserve(uint64_t offset, uint64_t bytes, std::string* error);
  void Release(StoredMap& m);
  bool MakeRoom(size_t bytes, size_t charged, uint8_t** reuse);
  bool Evict(size_t ringPos, uint8_t** reuse, size_t wantBytes);
  void RemoveFromRing(size_t pos);
  bool ReadAt(uint8_t* dst, size_t n, uint64_t offset);
  bool WriteAt(const uint8_t* src, size_t n, uint64_t offset);
  bool IoFault() { return failAt_ != 0 && ++ioCount_ == failAt_ ? (failAt_ = 0, true) : false; }

  int fd_ = -1;
  std::string path_;
  uint64_t end_ = 0;  // end of the reserved extents
  struct Extent {
    uint64_t offset, bytes;
  };
  std::vector<Extent> freeExtents_;  // extents of maps since freed
  std::vector<Ring> ring_;
  size_t hand_ = 0;
  uint64_t budget_ = 0;
  uint64_t resident_ = 0;
  uint64_t peak_ = 0;
  uint64_t written_ = 0, read_ = 0;
  uint64_t ioCount_ = 0, failAt_ = 0;
  LetGoHook letGo_ = nullptr;
  void* letGoContext_ = nullptr;
  void LettingGo(const uint8_t* mem) {
    if (letGo_ != nullptr) letGo_(letGoContext_, mem);
  }
};

}  // namespace qhost
