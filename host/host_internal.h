// Inside the reference host: the handle table, the host objects and the
// state behind a Host. Shared by the Host methods and the host functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/files/image_files.h"
#include "qhost.h"
#include "tile_store.h"

namespace qhost {

// What a handle names. Variables (list items included), mosaic tiles and
// file formats share one handle space.
enum class Kind : uint8_t { kVar, kTile, kFormat };

struct Obj {
  explicit Obj(Kind k) : kind(k) {}
  virtual ~Obj() = default;
  Kind kind;
  QHANDLE self = 0;
};

// One tile of a mosaic: T x T pixels of memory, also at the right and bottom
// edges. A file-backed mosaic keeps the memory in the tile store instead.
struct TileMem {
  std::vector<uint8_t> mem;  // empty for a file-backed mosaic
  bool locked = false;
  uint32_t marks = 0;  // "tile.MarkChanged" calls
  QHANDLE handle = 0;  // made on the first "map.GetMosaicTile" for this tile
};

struct MapState {
  int32_t mapType = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t pixelSize = 0;
  int32_t allocMode = 0;  // 0 none, 1 one block, 2 mosaic
  int32_t tileSize = 0;
  int32_t tilesX = 0;
  int32_t tilesY = 0;
  std::vector<uint8_t> block;
  std::vector<TileMem> tiles;  // row after row of tiles
  std::unique_ptr<StoredMap> stored;  // a file-backed mosaic: its tiles' memory
  uint64_t memBytes = 0;              // pixel memory held in memory (0 for a file-backed mosaic)
  bool busy = false;
  bool wrap = false;
  bool refuseDirect = false;
  float horizScale = 1.0f;
  float minAlt = 0.0f;
  float maxAlt = 0.0f;
  std::map<int32_t, int32_t> flags;
  std::string name;
  // Of a map loaded from a file: where it lies on the ground, and the
  // file's alpha band (kept for later use, one byte a pixel).
  Georef georef;
  std::vector<uint8_t> alpha;
  Validity validity;  // the pixels the file marks as holding no data

  // Memory of tile i; null when a file-backed tile cannot be read in.
  // write: the caller changes it.
  uint8_t* TileData(size_t i, bool write) {
    if (__builtin_expect(stored != nullptr, 0)) return stored->Tile(i, write);
    return tiles[i].mem.data();
  }

  // Address of pixel (x, y) or null when outside the map, unallocated, or
  // when the tile store fails. write: the caller changes the pixel.
  uint8_t* PixelAt(int32_t x, int32_t y, bool write = false) {
    if (allocMode == 0 || x < 0 || y < 0 || x >= width || y >= height) return nullptr;
    if (allocMode == 1) {
      return block.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                                static_cast<size_t>(pixelSize);
    }
    // Tile edges are mostly powers of two: shifts then, no divisions, on
    // this path of one call per pixel.
    int32_t tx, ty;
    if ((tileSize & (tileSize - 1)) == 0) {
      const int shift = __builtin_ctz(static_cast<unsigned>(tileSize));
      tx = x >> shift;
      ty = y >> shift;
    } else {
      tx = x / tileSize;
      ty = y / tileSize;
    }
    uint8_t* t = TileData(static_cast<size_t>(ty) * static_cast<size_t>(tilesX) + static_cast<size_t>(tx), write);
    if (t == nullptr) return nullptr;
    const int32_t lx = x - tx * tileSize, ly = y - ty * tileSize;
    return t + (static_cast<size_t>(ly) * static_cast<size_t>(tileSize) + static_cast<size_t>(lx)) *
                   static_cast<size_t>(pixelSize);
  }
};

struct ProgressState {
  std::string title;
  bool shown = false;
  bool cancelled = false;
  int64_t untilUpdate = 0;  // reports left before the next Ui update
  int64_t stride = 0;       // 0 until the first report
};

struct Var : Obj {
  Var() : Obj(Kind::kVar) {}
  int32_t type = 0;
  std::string name;    // list items
  QHANDLE parent = 0;  // the list that holds this item, 0 for a free variable
  bool hostOwned = false;

  // Scalar values (see the layouts in qor_types.h).
  uint8_t b = 0;
  int32_t i = 0;
  float f = 0.0f;
  QHANDLE h = 0;
  uint32_t flags = 0;
  QPLUGINID pid = nullptr;

  std::string text;    // string; a file selector's chosen path
  std::string filter;  // file selector
  bool chosen = false; // file selector: a path has been chosen

  std::vector<QHANDLE> items;  // list

  // buffer
  int32_t itemType = 0;
  int32_t itemSize = 0;
  int32_t nItems = 0;
  std::vector<uint8_t> data;

  std::unique_ptr<MapState> map;
  std::unique_ptr<ProgressState> prog;
  int func = -1;  // function: index into Impl::funcs, -1 for none
};

struct TileRef : Obj {
  TileRef() : Obj(Kind::kTile) {}
  Var* map = nullptr;
  int32_t index = 0;
  int32_t tx = 0;
  int32_t ty = 0;
};

struct Format : Obj {
  Format() : Obj(Kind::kFormat) {}
  std::string ext;  // lower case
};

// A function reachable through "func.GetFunc".
struct FuncEntry {
  enum Which { kRegistered, kTrimExt, kMenuInsert } which = kRegistered;
  std::string name;
  int reg = -1;  // index into Impl::regs for a registered function
  QHANDLE handle = 0;
  int32_t returnType = 0;
  bool hasPrototype = false;
  std::vector<std::pair<std::string, int32_t>> prototype;
};

// The text of one call-log argument.
// Names of files and maps, shared by the objects and the load and save policy.
std::string Lower(std::string s);
std::string BaseNameNoExt(const std::string& path);
int32_t MapPixelSize(int32_t mapType);

std::string ArgText(bool v);
std::string ArgText(float v);
std::string ArgText(const char* v);
std::string ArgText(char* v);
template <class T>
std::string ArgText(T* /*pointer*/) {
  return "ptr";
}
std::string ArgText(int32_t v);
std::string ArgText(uint32_t v);
std::string ArgText(long long v);
std::string ArgText(unsigned long long v);
std::string ArgText(long v);
std::string ArgText(unsigned long v);

// The names "group.operation", in table order.
extern const char* const kHostFnName[QF_COUNT];
// Index of a host function name, -1 when unknown.
int HostFnIndex(const std::string& name);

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
  uint64_t inMemoryBytes = 0;   // pixel memory of the maps held in memory
  std::string lastStoreError;
  void UpdateStoreBudget();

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
  bool InitMap(Var& v, int32_t w, int32_t h, int32_t mapType, int32_t tileSize, float scale, bool wrap,
               std::vector<uint8_t>* pixels = nullptr);
  void FreeMap(Var& v);  // keeps the map's settings (name, flags, wrap, scale)
  QHANDLE TileHandle(Var& v, int32_t tx, int32_t ty);
  std::vector<uint8_t> ReadPixels(const MapState& m) const;  // empty when the tile store fails
  // Rows y0 .. y0+n-1 of the map to (intoMap) or from a buffer of rows
  // without padding; false when the tile store fails.
  bool CopyRows(MapState& m, int32_t y0, int32_t n, uint8_t* rows, bool intoMap);
  bool WritePixels(MapState& m, const uint8_t* px, size_t n);
  bool LoadFile(Var& v, const std::string& path, int32_t mapType, int32_t tileSize);
#if defined(QHOST_WITH_GDAL)
  // A raster opened for a file-backed map, read into it block by block.
  bool LoadRasterBlocks(Var& v, const std::string& path, class GdalRaster& raster, int32_t tileSize);
#endif
  // Whether InitMap would put a map of this size (in place of m's pixels) in the tile store.
  bool WouldBeFileBacked(const MapState& m, int32_t w, int32_t h, int32_t pixelSize) const;
  bool SaveFile(Var& v, const std::string& path, const std::string& ext);

  // ---- progress ----
  bool Progress(QHANDLE box, Var& v, int64_t done, int64_t total);
  void CloseProgress(QHANDLE box, Var& v);
  // The progress window reported to last: a routine reports once per pixel
  // to one window, which is then found without resolving its handle.
  // Forgotten when that handle is freed (FreeHandle).
  QHANDLE lastProgBox = 0;
  Var* lastProgVar = nullptr;
  ProgressState* lastProgState = nullptr;  // lastProgVar's, one load nearer
  // lastProgBox while its reports can be answered by the shortcut (nothing
  // instrumented, the window not cancelled), else 0. Worked out again by
  // UpdateHotBox whenever one of those may have changed.
  QHANDLE hotProgBox = 0;
  void UpdateHotBox() {
    hotProgBox = !instrumented && lastProgState != nullptr && !lastProgState->cancelled ? lastProgBox : 0;
    SyncHotProgress();
  }
  // What the progress shortcut reads, kept like the pixel pairs below. The
  // shortcut answers a report to box, and counts it, while the call count
  // is below limit: one compare and one store a report, the same with a
  // Ui as without. limit is 0 while nothing may be answered, so box 0
  // needs no test of its own.
  struct HotProgress {
    std::atomic<Host*> owner{nullptr};
    QHANDLE box = 0;            // hotProgBox
    uint64_t limit = 0;         // see above; below the next 2^32 boundary
    uint64_t* calls = nullptr;  // the call's counter in fnCalls
  };
  HotProgress* hotProgress = nullptr;  // null past kHotHosts
  // With a Ui, the hot box's countdown to its next update is lent to the
  // shortcut as that limit: the reports it answers are the calls counted
  // since lentAt. Everything that reads or writes a box's untilUpdate
  // first takes the countdown back (ReturnCountdown), so that only one of
  // the two counts down at a time. Lent from lentState's untilUpdate.
  ProgressState* lentState = nullptr;
  uint64_t lentAt = 0;
  int64_t lentLeft = 0;
  // callsNow: the calls counted so far, less one inside a report's full
  // path that has not taken it back yet (its own call is no shortcut's).
  void ReturnCountdown(uint64_t callsNow) {
    if (lentState != nullptr) {
      lentState->untilUpdate = lentLeft - static_cast<int64_t>(callsNow - lentAt);
      lentState = nullptr;
    }
    if (hotProgress != nullptr) hotProgress->limit = 0;
  }
  // After any change to hotProgBox, lastProgState or the Ui, and after
  // every report that took the full path: the countdown back, then the
  // pair and its limit as they now stand.
  void SyncHotProgress();
  void PublishHotProgress();
  // Likewise lastGetMap, prevGetMap and lastSetMap while nothing is
  // instrumented.
  QHANDLE hotGetMap = 0, hotGetMap2 = 0, hotSetMap = 0;
  void UpdateHotMaps() {
    hotGetMap = instrumented ? 0 : lastGetMap;
    hotGetMap2 = instrumented ? 0 : prevGetMap;
    hotSetMap = instrumented ? 0 : lastSetMap;
    SyncHotPixels();
  }
  // Likewise the maps read and written last through "map.GetPixel" and
  // "map.SetPixel", which the per-pixel paths call for every pixel.
  QHANDLE lastGetMap = 0, lastSetMap = 0;
  MapState* lastGetState = nullptr;
  MapState* lastSetState = nullptr;
  // The map read before lastGetMap, with its state and window: a routine
  // that reads two maps a pixel (IntegrateCentroidsRGB's input and mask)
  // alternates between them, and each would otherwise take the full path
  // on every call. Forgotten like lastGetMap.
  QHANDLE prevGetMap = 0;
  MapState* prevGetState = nullptr;
  // The memory that the last of those calls reached: the whole block of a
  // one-block map, or the tile of a mosaic. A pixel of the same map inside
  // it is found with one subtraction and one comparison per axis; an empty
  // window (w = h = 0) takes in nothing. Forgotten when the map's storage is
  // let go (FreeMap) or its handle is freed.
  struct PixelWindow {
    MapState* state = nullptr;
    uint8_t* base = nullptr;  // the window's first pixel
    int32_t x0 = 0, y0 = 0;
    uint32_t w = 0, h = 0;
    size_t pitch = 0;  // bytes from one row of the window to the next
    int32_t pixelSize = 0;
    bool Contains(int32_t x, int32_t y) const {
      return static_cast<uint32_t>(x) - static_cast<uint32_t>(x0) < w &&
             static_cast<uint32_t>(y) - static_cast<uint32_t>(y0) < h;
    }
    // Pixel (x, y), which Contains.
    uint8_t* At(int32_t x, int32_t y) const {
      const uint32_t dx = static_cast<uint32_t>(x) - static_cast<uint32_t>(x0);
      const uint32_t dy = static_cast<uint32_t>(y) - static_cast<uint32_t>(y0);
      return base + dy * pitch + static_cast<size_t>(dx) * static_cast<size_t>(pixelSize);
    }
  };
  PixelWindow getWindow, setWindow, prevGetWindow;
  // Points *win at the block or tile of pixel (x, y), which is inside m and
  // which the call in hand has just read (write: written); false, with *win
  // left empty, for a map that the shortcut never serves.
  static bool AimWindow(PixelWindow* win, MapState& m, int32_t x, int32_t y, bool write);
  // The tile store's hook: the windows into a tile whose memory goes are
  // forgotten.
  static void LetGoTile(void* context, const uint8_t* mem);

  // What the GetPixel and SetPixel shortcuts read: the hot map and its
  // window, copied where one load of a global finds them. The copies live
  // in static storage, a pair for each of the first kHotHosts live hosts,
  // so a shortcut may look at whichever pair was published last, another
  // host's or one whose host has gone, without ever reading freed memory:
  // owner is the only field it reads before it knows the pair is its own.
  struct HotPixels {
    std::atomic<Host*> owner{nullptr};
    QHANDLE map = 0;  // hotGetMap (hotSetMap); while 0, win is empty
    PixelWindow win;
    uint64_t* calls = nullptr;  // the call's counter in fnCalls
    // The reads' second map (hotGetMap2) and its window; 0 and empty in
    // the writes' pair. Laid out as map, win and calls are, one place on,
    // so that the 32-bit shortcut reads them with the same offsets from
    // there; calls2 is calls.
    QHANDLE map2 = 0;
    PixelWindow win2;
    uint64_t* calls2 = nullptr;
  };
  static constexpr int kHotHosts = 64;
  HotPixels* hotGet = nullptr;  // this host's pair; null past kHotHosts
  HotPixels* hotSet = nullptr;
  // Copies hotGetMap and getWindow (hotSetMap and setWindow) into the
  // pair, after any change to them.
  void SyncHotPixels() {
    if (hotGet == nullptr) return;
    hotGet->map = hotGetMap;
    SyncHotGetWindow();
    hotGet->map2 = hotGetMap2;
    hotGet->win2 = hotGetMap2 != 0 ? prevGetWindow : PixelWindow();
    hotSet->map = hotSetMap;
    SyncHotSetWindow();
  }
  // The same for getWindow (setWindow) alone, after the full path has aimed
  // it.
  void SyncHotGetWindow() {
    if (hotGet != nullptr) hotGet->win = hotGetMap != 0 ? getWindow : PixelWindow();
  }
  void SyncHotSetWindow() {
    if (hotSet != nullptr) hotSet->win = hotSetMap != 0 ? setWindow : PixelWindow();
  }
  // Makes this host's pair the one the shortcuts look at.
  void PublishHotGet();
  void PublishHotSet();

  // ---- functions ----
  std::vector<FuncEntry> funcs;
  std::vector<Registration> regs;
  std::vector<MenuItem> menu;
  std::set<std::string> removedFuncs;                   // names "func.GetFunc" does not find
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
  uint64_t cancelAtProgress = 0;  // value of fnCalls[progbox.SetProgress] that cancels; 0 never
  int32_t loadTileSize = 0;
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

  // ---- instruments ----
  // The per-pixel calls ("progbox.SetProgress", "map.GetPixel",
  // "map.SetPixel") answer in a few instructions: one count, and one
  // predictable test of `instrumented`, which stands for everything else a
  // call may have to do (log it, fail it, cancel at it). Only fnCalls is
  // counted on every call; the running total and the call count are worked
  // out from it when asked for, and seq is kept only while instrumented.
  uint64_t fnCalls[QF_COUNT] = {};
  uint64_t callBase = 0;        // TotalCalls() at the last ResetCallCount
  uint64_t seq = 0;             // TotalCalls() while instrumented: the base of fault positions
  bool instrumented = false;    // logOn || faultsArmed || cancelAtProgress != 0
  uint64_t TotalCalls() const {
    uint64_t n = 0;
    for (int i = 0; i < QF_COUNT; ++i) n += fnCalls[i];
    return n;
  }
  // After any change to the instruments below.
  void UpdateInstruments() {
    instrumented = logOn || faultsArmed || cancelAtProgress != 0;
    seq = TotalCalls();
    UpdateHotBox();
    UpdateHotMaps();
  }
  uint64_t failFrom[QF_COUNT] = {};  // 0 none
  uint64_t failAtSeq = 0;            // 0 none
  bool faultsArmed = false;
  bool removed[QF_COUNT] = {};
  bool logOn = false;
  std::vector<HostCall> callLog;

  bool ShouldFail(int fn) {
    if (!handedTexts.empty()) AgeTexts();
    if (failAtSeq != 0 && seq == failAtSeq) {
      failAtSeq = 0;
      UpdateArmed();
      return true;
    }
    return failFrom[fn] != 0 && fnCalls[fn] >= failFrom[fn];
  }
  void UpdateArmed();  // faultsArmed: a fault is pending or texts are being invalidated

  // Texts that "str.GetText" handed out while InvalidateTexts is on, oldest
  // first: each is overwritten once the host call after it has run, and freed
  // at the call after that (AgeTexts, at the start of every call).
  struct HandedText {
    std::unique_ptr<char[]> text;
    size_t size = 0;      // bytes before the terminating zero
    uint64_t seq = 0;     // the "str.GetText" call that handed it out
    bool overwritten = false;
  };
  bool invalidateTexts = false;
  std::deque<HandedText> handedTexts;
  const char* HandOutText(const std::string& text);
  void AgeTexts();

  // Calls that broke the host contract (Host::ContractErrors).
  std::vector<std::string> contractErrors;

  template <class... A>
  void Log(int fn, const A&... a) {
    HostCall c;
    c.name = kHostFnName[fn];
    c.args.reserve(sizeof...(A));
    (c.args.push_back(ArgText(a)), ...);
    callLog.push_back(std::move(c));
  }

  // ---- the module ----
  std::function<void*(const char*)> resolver;
  void* module = nullptr;  // dlopen / LoadLibrary handle
  bool bound = false;
  void* Export(const char* name) const { return resolver ? resolver(name) : nullptr; }
  void CloseModule();  // qorUnloadAPI when bound, then the library is let go
};

// The Impl of a live Host whose address is this plugin ID, else null.
Host::Impl* FindHost(QPLUGINID pid);

// On 32-bit Windows the shortcuts of the three per-pixel calls are written
// in assembly (host_functions.cpp): there every argument comes on the
// stack, and the compiler's forms saved and restored four registers on
// every call. What they read and where they jump have these names.
#if defined(_WIN32) && defined(__i386__)
#define VQ_SHORTCUTS_ASM 1
#define VQ_SHORTCUT_NAME(name) __asm__(name)
#else
#define VQ_SHORTCUTS_ASM 0
#define VQ_SHORTCUT_NAME(name)
#endif

// The pairs the GetPixel and SetPixel shortcuts look at: a live host's, or
// one that matches no host and has an empty window. Never null.
extern std::atomic<Host::Impl::HotPixels*> g_hotGet VQ_SHORTCUT_NAME("vq_hot_get"),
    g_hotSet VQ_SHORTCUT_NAME("vq_hot_set");
// Likewise for the progress shortcut: its pair matches no box while 0.
extern std::atomic<Host::Impl::HotProgress*> g_hotProgress VQ_SHORTCUT_NAME("vq_hot_progress");

// The Host that FindHost found last, while it lives (cleared when it is
// destroyed). Per-pixel calls all come from one host: checking it first
// spares them the scan.
extern std::atomic<Host*> g_lastFoundHost;
__attribute__((always_inline)) inline Host::Impl* FindHostFast(QPLUGINID pid) {
  Host* last = g_lastFoundHost.load(std::memory_order_relaxed);
  if (last != nullptr && last == pid) return last->impl();
  return FindHost(pid);
}

// "dir/lake.png" -> "dir/lake": the path without the extension of its last name part.
std::string TrimExtension(const std::string& path);

}  // namespace qhost
