// The reference host: a host application of our own that serves every host
// function the module looks up, so that the module can be loaded, bound and
// driven headless, by the command line and by the tests.
//
// All host objects live in one Host. Its address is the plugin ID, so every
// host function finds its Host from its first argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/host_functions.h"
#include "host/files/image_files.h"

namespace qhost {

class Host;

// One entry of the call log (InstrumentedHost, host/instruments/).
struct HostCall {
  std::string name;               // "map.GetPixel"
  std::vector<std::string> args;  // after the plugin ID: integers and booleans in decimal, floats as %g,
                                  // handles as their decimal value, texts as they are, pointers as "ptr"
};

// A function registered with "func.Load".
struct Registration {
  std::string name;        // "calc.RGB.SmoothEx"
  std::string exportName;  // "qorSmoothRGB"
  int32_t returnType = 0;
  bool hasPrototype = false;                               // false for a null prototype handle
  std::vector<std::pair<std::string, int32_t>> prototype;  // item names and type IDs, a copy taken at load
};

// A menu item requested through "menu.InsertItem".
struct MenuItem {
  std::string command;  // the registered name to run
  std::string text;     // the menu text
  uint32_t flags1 = 0;
  QPLUGINID plugin = nullptr;
  uint32_t flags2 = 0;
};

// The dialogs and windows that a front end or a test fills in.
class Ui {
 public:
  virtual ~Ui() = default;
  // "var.EditUI" on a file selector: false cancels; otherwise *path is the choice.
  virtual bool ChooseFile(const std::string& caption, const std::string& filter, std::string* path);
  // "var.EditUI" on a list: the items may be changed through the Host; false cancels.
  virtual bool EditList(const std::string& caption, Host& host, QHANDLE list);
  // "var.EditUI" on any other variable.
  virtual bool EditValue(const std::string& caption, Host& host, QHANDLE var);
  // Progress windows. ProgressUpdate is not called per report: only for the
  // first report, then every ProgressStride() reports; false cancels (the host
  // then answers false to every later report of that window).
  virtual void ProgressShown(QHANDLE box, const std::string& title);
  virtual void ProgressTitle(QHANDLE box, const std::string& title);
  virtual bool ProgressUpdate(QHANDLE box, int64_t done, int64_t total);
  virtual void ProgressClosed(QHANDLE box);
  virtual int64_t ProgressStride() const { return 1 << 16; }
  // A line about an image file just loaded: how its deep bands were scaled.
  virtual void FileNote(const std::string& path, const std::string& note);
  // An image file just loaded has pixels it marks as holding no data.
  virtual void FileNoData(const std::string& /*path*/, const Validity& /*validity*/) {}
};

struct MapInfo {
  int32_t mapType = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t pixelSize = 0;
  int32_t allocMode = 0;  // 1 one block, 2 a mosaic, 0 unallocated
  int32_t tileSize = 0;   // mosaic tile edge; 0 for a single block
  int32_t tilesX = 0;
  int32_t tilesY = 0;
  bool mosaic = false;
  bool fileBacked = false;  // a mosaic whose tiles are kept in the tile store
  bool busy = false;
  bool wrap = false;
  float horizScale = 1.0f;
  int lockedTiles = 0;
  int changedTiles = 0;           // tiles marked with "tile.MarkChanged" since the map was allocated
  std::vector<int32_t> flagsSet;  // map flag IDs set with "map.SetFlag" to a non-zero value
  std::string name;               // the name in the project
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- binding a module ----
  QorLookupFn Lookup() const;  // the callback handed to qorInitAPI
  QPLUGINID PluginID();        // this host
  // Loads a built module (dlopen; LoadLibrary on Windows, exports found by
  // their decorated names). False with a one-line message on failure.
  bool LoadModule(const std::string& path, std::string* error);
  // Uses exports of a module linked into this process instead.
  void UseExports(std::function<void*(const char* name)> resolver);
  // An export by its plain name ("qorKmeansRGB"), null when missing.
  void* Export(const char* name) const;
  // qorInitAPI(Lookup(), PluginID()), then qorInitPlugin(); false when either fails or is missing.
  bool BindModule(std::string* error);

  // ---- variables ----
  QHANDLE CreateVar(int32_t typeID);  // 0 for an unknown type
  bool DeleteVar(QHANDLE var);
  bool IsLive(QHANDLE var) const;
  int32_t TypeOf(QHANDLE var) const;  // 0 when not a live variable

  bool SetBool(QHANDLE var, bool v);
  bool SetInt(QHANDLE var, int32_t v);
  bool SetFloat(QHANDLE var, float v);
  bool SetHandle(QHANDLE var, QHANDLE v);
  bool SetFlags(QHANDLE var, uint32_t v);
  bool GetBool(QHANDLE var, bool* v) const;
  bool GetInt(QHANDLE var, int32_t* v) const;
  bool GetFloat(QHANDLE var, float* v) const;
  bool GetHandle(QHANDLE var, QHANDLE* v) const;
  std::string GetText(QHANDLE str) const;
  bool SetText(QHANDLE str, const std::string& text);

  // ---- lists ----
  QHANDLE AddItem(QHANDLE list, int32_t typeID, const std::string& name);
  size_t ListSize(QHANDLE list) const;
  QHANDLE ListItem(QHANDLE list, size_t index) const;  // 0 when absent
  QHANDLE ListItemByName(QHANDLE list, const std::string& name) const;
  std::string ItemName(QHANDLE item) const;

  // ---- buffers ----
  bool InitBuffer(QHANDLE buf, int32_t nItems, int32_t itemType);
  int32_t BufferItems(QHANDLE buf) const;
  int32_t BufferItemType(QHANDLE buf) const;
  void* BufferData(QHANDLE buf);

  // ---- maps ----
  // tileSize 0: one block (allocation mode 1); otherwise a mosaic of that tile edge.
  bool InitMap(QHANDLE map, int32_t width, int32_t height, int32_t mapType, int32_t tileSize = 0,
               float horizScale = 1.0f, bool wrap = false);
  bool FreeMap(QHANDLE map);
  bool GetMapInfo(QHANDLE map, MapInfo* info) const;
  // All pixels, row after row, pixelSize bytes each, whatever the allocation.
  std::vector<uint8_t> ReadMap(QHANDLE map) const;
  bool WriteMap(QHANDLE map, const std::vector<uint8_t>& pixels);
  // Rows y0 .. y0+n-1 (pixelSize bytes a pixel, no padding), without
  // gathering the map: false outside the map or when the tile store fails.
  bool ReadRows(QHANDLE map, int32_t y0, int32_t n, uint8_t* rows) const;
  bool WriteRows(QHANDLE map, int32_t y0, int32_t n, const uint8_t* rows);
  // Image files: an RGB map (type 3) or a cluster mask (type 2), a mosaic of
  // tileSize when tileSize > 0. A map saved in the size of a georeferenced
  // map loaded before (or itself loaded so) carries that georeference.
  bool LoadImage(QHANDLE map, const std::string& path, int32_t tileSize, std::string* error, int32_t mapType = 3);
  bool SaveImage(QHANDLE map, const std::string& path, std::string* error);
  // "map.LoadFile" loads a mosaic of this tile edge; 0 (the default) one block.
  void SetLoadTileSize(int32_t tileSize);
  // How the loads from now scale bands deeper than 8 bits.
  void SetLoadScaling(const ReadOptions& options);
  // Whether the loads from now keep their maps in the tile store whatever
  // the limit (a file-backed mosaic, as a map past it is); false, the
  // default: as the limit decides.
  void SetLoadsKeptOnDisk(bool onDisk);
  // The georeference of a map loaded from a file (false when it has none).
  bool GetMapGeoref(QHANDLE map, Georef* georef) const;
  // The alpha band of a map loaded from a file that has one, else empty.
  std::vector<uint8_t> MapAlpha(QHANDLE map) const;
  // The pixels without data of a map loaded from a file that marks them
  // (its NoData value, alpha band or mask); invalid == 0 otherwise.
  Validity MapValidity(QHANDLE map) const;
  // The one-line reason of the last failed image load or save ("map.LoadFile",
  // "map.SaveFile", LoadImage, SaveImage); empty after a success.
  const std::string& LastFileError() const;

  // ---- maps larger than memory ----
  // Pixel memory held in memory at most, in bytes; 0 (the default) no limit.
  // A map that would pass it, together with the maps already in memory, is
  // made a file-backed mosaic: its tiles live in a scratch file in $TMPDIR
  // and, up to what the limit leaves, in memory. Such a map asked for as one
  // block ("map.Init", an image file loaded without a tile size) becomes a
  // mosaic of tileSize.
  void SetMemoryLimit(uint64_t bytes, int32_t tileSize = 512);
  uint64_t MemoryLimit() const;
  struct TileStoreStats {
    uint64_t budget = 0;        // bytes of tiles the store keeps in memory at most
    uint64_t resident = 0;      // bytes of tiles in memory now
    uint64_t peakResident = 0;  // the most at any time
    uint64_t bytesWritten = 0;  // to the scratch file
    uint64_t bytesRead = 0;     // from the scratch file
  };
  TileStoreStats StoreStats() const;
  // The reason the last file-backed map could not be made (the scratch file,
  // the disk space, its tile records); empty when none failed.
  const std::string& LastStoreError() const;
  // The most pixels of a map held in memory (the image files' limit for a
  // file decoded or written whole, by default). A map past it is file-backed
  // whatever the memory limit, and a raster past it that can be read block
  // by block (GeoTIFF, JPEG 2000, ERDAS Imagine) is loaded so; a smaller
  // value shows that decision on small files.
  void SetInMemoryPixelMax(int64_t pixels);

  // ---- a run planned before it starts ----
  struct PlannedMap {
    int32_t width = 0, height = 0, mapType = 0;
    std::string outPath;      // the file it is written to; empty when it is not
    bool keepOnDisk = false;  // given: kept in the tile store whatever the limit (SetLoadsKeptOnDisk)
    bool fileBacked = false;  // filled in: the host will keep it in the tile store
  };
  // The maps a run makes, in the order it makes them (its inputs loaded,
  // then what the routines allocate), and the half-width in pixels of the
  // widest window a routine reads around each pixel (0: none; such a
  // routine holds a tile of each map at a time). Tells which maps go to the
  // tile store and checks, before any work: that each output can be written
  // as it will be held (a map kept on disk only row by row or tile by tile);
  // that the scratch folder and each output's folder have the space; and
  // that the tiles a routine reads at a time fit in what the limit leaves
  // for them, else, with pickTileSize, a smaller tile edge that fits is
  // taken. False with the reason, which says what would work.
  bool PlanRun(std::vector<PlannedMap>* maps, int32_t windowRadius, bool pickTileSize, std::string* why);
  // The size of an image file from its header, without decoding it; false
  // when the host cannot tell it so.
  static bool ProbeImageSize(const std::string& path, int32_t* width, int32_t* height);

  // ---- functions and the menu ----
  const std::vector<Registration>& Registrations() const;
  const std::vector<MenuItem>& MenuItems() const;
  // A new argument list after a registered function's prototype (items of the prototype's names and types).
  QHANDLE NewArgList(const std::string& functionName);
  // Runs a registered function as a script call would ("func.Execute"): a
  // return-value variable of its return type is created in *rval when 0.
  bool Execute(const std::string& functionName, QHANDLE args, QHANDLE* rval);

  // ---- the user interface ----
  void SetUi(Ui* ui);  // null: dialogs confirm what they show, files are not chosen

  // ---- the error report and the log ----
  const std::vector<std::string>& Reports() const;  // "app.ReportError" texts
  const std::vector<std::string>& Logs() const;     // "app.WriteToLog" texts
  void ClearMessages();
  // Also passed on as they arrive (standard error, a log file...).
  void SetReportSink(std::function<void(const std::string&)> sink);
  void SetLogSink(std::function<void(const std::string&)> sink);

  struct Impl;
  Impl* impl() { return impl_.get(); }
  const Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qhost
