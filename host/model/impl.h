// Inside the reference host: the handle table, the host objects and the
// state behind a Host. Shared by the Host methods, the host functions
// (host/abi/) and the load and save policy of maps.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/files/image_files.h"
#include "host/model/objects.h"
#include "host/model/record_watch.h"
#include "host/qhost.h"
#include "host/store/tile_store.h"

namespace qhost {

constexpr int kSlotBits = 22;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1u;
constexpr uint32_t kGenMask = (1u << (32 - kSlotBits)) - 1u;

struct Host::Impl {
  explicit Impl(Host* h);
  ~Impl();

  Host* host;
  uint32_t key = 0;  // scrambles the generation bits, so another host's handles do not resolve here

  // ---- file-backed mosaics ----
  // Before the handles: the maps' tiles are given back to it as they go.
  TileStore store;
  uint64_t memoryLimit = 0;     // bytes of pixel memory kept in memory at most; 0 no limit
  int32_t storeTileSize = 512;  // tile edge of a map made file-backed from a one-block request
  uint64_t inMemoryBytes = 0;   // pixel memory of the maps held in memory, and every mosaic's tile records
  int64_t inMemoryPixelMax = kMaxImagePixels;  // a raster past it is read block by block into the tile store
  std::string lastStoreError;
  void UpdateStoreBudget();
  // What the store may keep in memory while this much is held outside it.
  uint64_t StoreBudgetWith(uint64_t inMemory) const;
  // Whether a map of `bytes` (its tiles and their records), beside `others`
  // bytes in memory, goes to the tile store: past the limit, or past what
  // one map may hold in memory whatever the limit.
  bool PastMemory(uint64_t others, uint64_t bytes) const {
    return (memoryLimit != 0 && others + bytes > memoryLimit) || bytes > kMaxMapBytes;
  }
  // Largest pixel memory of one map held in memory (mosaic padding included).
  static constexpr uint64_t kMaxMapBytes = uint64_t(1) << 31;
  // What the host holds for each tile of a mosaic besides its pixels (its
  // record, the store's entry, a handle once asked for), and the least tile
  // edge at which a map's records stay within what the limit allows them;
  // empty, or the reason a map of w x h in tiles of edge T is refused.
  static uint64_t TileRecordBytes();
  std::string TileRecordRefusal(int32_t w, int32_t h, int32_t T) const;

  // ---- handles ----
  struct Slot {
    uint32_t gen = 0;
    std::unique_ptr<Obj> obj;
  };
  std::vector<Slot> slots;
  std::deque<uint32_t> freeSlots;  // oldest first, so a freed slot is reused as late as possible
  size_t liveVars = 0;

  QHANDLE NewHandle(std::unique_ptr<Obj> obj);  // 0 when the table is full
  void FreeHandle(QHANDLE h);
  Obj* Resolve(QHANDLE h) const {
    if (sizeof(QHANDLE) > 4 && (static_cast<uint64_t>(h) >> 32) != 0) return nullptr;
    const uint32_t v = static_cast<uint32_t>(h);
    const uint32_t s = v & kSlotMask;
    if (s == 0 || s > slots.size()) return nullptr;
    const Slot& slot = slots[s - 1];
    if (!slot.obj || slot.gen != (((v >> kSlotBits) ^ key) & kGenMask)) return nullptr;
    return slot.obj.get();
  }
  Var* GetVar(QHANDLE h) const {
    Obj* o = Resolve(h);
    return o && o->kind == Kind::kVar ? static_cast<Var*>(o) : nullptr;
  }
  Var* GetVarOf(QHANDLE h, int32_t type) const {
    Var* v = GetVar(h);
    return v && v->type == type ? v : nullptr;
  }
  MapState* GetMap(QHANDLE h) const {
    Var* v = GetVarOf(h, QT_MAP);
    return v ? v->map.get() : nullptr;
  }
  TileRef* GetTile(QHANDLE h) const {
    Obj* o = Resolve(h);
    return o && o->kind == Kind::kTile ? static_cast<TileRef*>(o) : nullptr;
  }
  Format* GetFormat(QHANDLE h) const {
    Obj* o = Resolve(h);
    return o && o->kind == Kind::kFormat ? static_cast<Format*>(o) : nullptr;
  }

  // ---- the host functions' shortcut records ----
  // Made by the host functions on their first use; every change that may
  // leave one of their records stale goes through Invalidate.
  std::unique_ptr<RecordWatch> watch;
  void Invalidate(const Invalidation& what = Invalidation()) {
    if (watch != nullptr) watch->Invalidate(what);
  }
  // The tile store's hook: the records into a tile whose memory goes are
  // forgotten.
  static void LetGoTile(void* context, const uint8_t* mem);

  // ---- variables ----
  QHANDLE CreateVar(int32_t type, bool hostOwned = false);
  bool DeleteVar(QHANDLE h, bool force = false);
  QHANDLE CreateItem(QHANDLE list, int32_t type, const char* name);
  void DelAll(Var& list);
  bool GetValue(const Var& v, int32_t type, void* out) const;
  bool SetValue(Var& v, int32_t type, const void* in);
  bool CopyValue(QHANDLE dest, QHANDLE src);

  // ---- buffers ----
  bool InitBuffer(Var& v, int32_t n, int32_t itemType, int32_t itemSize);
  void FreeBuffer(Var& v);

  // ---- maps ----
  // `pixels`, when given and of the map's size, become the pixels of a map
  // held as one block in memory (the vector is left empty); the map is
  // all zeros otherwise.
  // forceFileBacked: in the tile store whatever the limit.
  bool InitMap(Var& v, int32_t w, int32_t h, int32_t mapType, int32_t tileSize, float scale, bool wrap,
               std::vector<uint8_t>* pixels = nullptr, bool forceFileBacked = false);
  void FreeMap(Var& v);  // keeps the map's settings (name, flags, wrap, scale)
  // The one-line reason why InitMap refused a map of w x h pixels read from path.
  std::string AllocationError(const std::string& path, int32_t w, int32_t h) const;
  QHANDLE TileHandle(Var& v, int32_t tx, int32_t ty);
  std::vector<uint8_t> ReadPixels(const MapState& m) const;  // empty when the tile store fails
  // Rows y0 .. y0+n-1 of the map to (intoMap) or from a buffer of rows
  // without padding; false when the tile store fails.
  bool CopyRows(MapState& m, int32_t y0, int32_t n, uint8_t* rows, bool intoMap);
  // The same for the window of w columns from x0 (rows of w pixels).
  bool CopyWindow(MapState& m, int32_t x0, int32_t y0, int32_t w, int32_t n, uint8_t* rows, bool intoMap);
  bool WritePixels(MapState& m, const uint8_t* px, size_t n);
  bool LoadFile(Var& v, const std::string& path, int32_t mapType, int32_t tileSize);
#if defined(QHOST_WITH_GDAL)
  // A raster opened for a file-backed map, read into it block by block.
  bool LoadRasterBlocks(Var& v, const std::string& path, class GdalRaster& raster, int32_t tileSize,
                        bool forceFileBacked);
#endif
  // Whether InitMap would put a map of this size (in place of m's pixels) in the tile store.
  bool WouldBeFileBacked(const MapState& m, int32_t w, int32_t h, int32_t pixelSize) const;
  bool SaveFile(Var& v, const std::string& path, const std::string& ext);

  // ---- progress ----
  bool Progress(QHANDLE box, Var& v, int64_t done, int64_t total);
  void CloseProgress(QHANDLE box, Var& v);

  // ---- functions ----
  std::vector<FuncEntry> funcs;
  std::vector<Registration> regs;
  std::vector<MenuItem> menu;
  std::set<std::string> removedFuncs;                      // names "func.GetFunc" does not find
  std::map<std::string, uint64_t> funcRuns, funcFailFrom;  // runs of script/registered functions, faults
  int FindFunc(const std::string& name) const;
  void AddScriptFunction(FuncEntry::Which which, const char* name, int32_t returnType,
                         std::vector<std::pair<std::string, int32_t>> prototype);
  void LoadFunction(const char* name, const char* exportName, int32_t returnType, QHANDLE prototype);
  bool FillPrototype(const FuncEntry& f, QHANDLE list);
  bool ExecuteFunc(int index, QHANDLE args, QHANDLE* rval);

  // ---- formats ----
  std::map<std::string, QHANDLE> formats;
  QHANDLE FormatByExt(const std::string& ext, int32_t mapType);

  // ---- messages and the user interface ----
  std::vector<std::string> reports, logs;
  std::function<void(const std::string&)> reportSink, logSink;
  Ui* ui = nullptr;
  int32_t loadTileSize = 0;
  bool loadsOnDisk = false;  // SetLoadsKeptOnDisk
  std::string lastFileError;
  ReadOptions loadOptions;  // how deep bands become bytes
  // Every georeference loaded so far, with the size of its map: a map the
  // host writes later in the same size carries it.
  struct LoadedGeoref {
    int32_t width, height;
    Georef georef;
  };
  std::vector<LoadedGeoref> loadedGeorefs;
  uint32_t mapSerial = 0;

  // ---- what every host call is counted and judged by ----
  // The per-pixel calls ("progbox.SetProgress", "map.GetPixel",
  // "map.SetPixel") answer in a few instructions: one count, and one
  // predictable test of `instrumented`, which stands for everything else a
  // call may have to do (log it, fail it, cancel at it). Only fnCalls is
  // counted on every call; the running total and the call count are worked
  // out from it when asked for, and seq is kept only while instrumented.
  // The instruments (host/instruments/) arm what is below.
  uint64_t fnCalls[QF_COUNT] = {};
  uint64_t callBase = 0;          // TotalCalls() at the last ResetCallCount
  uint64_t seq = 0;               // TotalCalls() while instrumented: the base of fault positions
  bool instrumented = false;      // logOn || faultsArmed || cancelAtProgress != 0
  uint64_t cancelAtProgress = 0;  // value of fnCalls[progbox.SetProgress] that cancels; 0 never
  uint64_t TotalCalls() const {
    uint64_t n = 0;
    for (int i = 0; i < QF_COUNT; ++i) n += fnCalls[i];
    return n;
  }
  // After any change to the instruments below.
  void UpdateInstruments() {
    instrumented = logOn || faultsArmed || cancelAtProgress != 0;
    seq = TotalCalls();
    Invalidate();
  }
  uint64_t failFrom[QF_COUNT] = {};  // 0 none
  uint64_t failAtSeq = 0;            // 0 none
  bool faultsArmed = false;
  bool removed[QF_COUNT] = {};
  bool logOn = false;
  std::vector<HostCall> callLog;
  // faultsArmed: a fault is pending or texts are being invalidated.
  void UpdateArmed() {
    faultsArmed = failAtSeq != 0 || invalidateTexts;
    for (int i = 0; i < QF_COUNT && !faultsArmed; ++i) faultsArmed = failFrom[i] != 0;
    UpdateInstruments();
  }

  // Texts that "str.GetText" handed out while InvalidateTexts is on, oldest
  // first: each is overwritten once the host call after it has run, and freed
  // at the call after that (AgeTexts, at the start of every call).
  struct HandedText {
    std::unique_ptr<char[]> text;
    size_t size = 0;   // bytes before the terminating zero
    uint64_t seq = 0;  // the "str.GetText" call that handed it out
    bool overwritten = false;
  };
  bool invalidateTexts = false;
  std::deque<HandedText> handedTexts;

  // Calls that broke the host contract (InstrumentedHost::ContractErrors).
  std::vector<std::string> contractErrors;

  // ---- the module ----
  std::function<void*(const char*)> resolver;
  void* module = nullptr;  // dlopen / LoadLibrary handle
  bool bound = false;
  void* Export(const char* name) const { return resolver ? resolver(name) : nullptr; }
  void CloseModule();  // qorUnloadAPI when bound, then the library is let go
};

// Why a map of w x h kept in the tile store cannot be saved as ext (it is
// written tile by tile or row by row only); empty when it can.
std::string StoredWriteRefusal(const std::string& path, const std::string& ext, int32_t mapType, int32_t w,
                               int32_t h);

}  // namespace qhost
