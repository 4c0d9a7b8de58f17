// The host's objects: what a handle names (variables, list items, mosaic
// tiles, file formats), the state of a map and of a progress window, and
// the functions reachable through "func.GetFunc".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/files/image_files.h"
#include "host/qhost.h"
#include "host/store/tile_store.h"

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

// Names of files and maps, shared by the objects and the load and save policy.
std::string Lower(std::string s);
std::string BaseNameNoExt(const std::string& path);
int32_t MapPixelSize(int32_t mapType);
// "dir/lake.png" -> "dir/lake": the path without the extension of its last name part.
std::string TrimExtension(const std::string& path);

}  // namespace qhost
