// The host functions of mosaic tiles ("tile.*").
#include <cstring>

#include "host/abi/call.h"

namespace qhost {

namespace {

// Pixel (lx, ly) of a tile: inside the tile and inside the map, else null
// (also when a file-backed tile cannot be read in). write: the caller changes it.
uint8_t* TilePixel(TileRef* t, int32_t lx, int32_t ly, bool write) {
  // Callers pass the result of GetTile straight in, so a handle that names no tile ends here.
  if (!t) return nullptr;
  MapState& m = *t->map->map;
  const int32_t T = m.tileSize;
  if (lx < 0 || ly < 0 || lx >= T || ly >= T) return nullptr;
  // A tile at the right or bottom edge may reach past the map. With tileSize 64 and width 100, the
  // tile at tx = 1 starts at 64: lx = 35 is column 99 and passes, lx = 36 is column 100 and is
  // refused.
  if (t->tx * T + lx >= m.width || t->ty * T + ly >= m.height) return nullptr;
  uint8_t* tile = m.TileData(static_cast<size_t>(t->index), write);
  if (!tile) return nullptr;
  // Rows are a full tileSize long even in an edge tile. With tileSize 64 and pixelSize 3, pixel
  // (2, 1) lies (1 * 64 + 2) * 3 = 198 bytes in.
  return tile +
         (static_cast<size_t>(ly) * static_cast<size_t>(T) + static_cast<size_t>(lx)) *
             static_cast<size_t>(m.pixelSize);
}
// The tile's own record (lock, memory, marks), where TileRef only says which map and which
// position. index must be valid for the map's tiles.
TileMem* TileOf(TileRef* t) { return t ? &t->map->map->tiles[static_cast<size_t>(t->index)] : nullptr; }

bool QOR_CALL hf_tile_GetMinMaxAlt(QPLUGINID pid, QHANDLE tile, float* minAlt, float* maxAlt) {
  return Run<bool>(pid, QF_tile_GetMinMaxAlt, UNSUPPORTED(bool), tile, minAlt, maxAlt);
}

bool QOR_CALL hf_tile_GetPixel(QPLUGINID pid, QHANDLE tile, int32_t lx, int32_t ly, void* pixel) {
  return Run<bool>(pid, QF_tile_GetPixel, B(bool) {
    TileRef* t = H.GetTile(tile);
    const uint8_t* p = TilePixel(t, lx, ly, false);
    // p is tested before t is used again: TilePixel gives null for a null t, so a pixel found also
    // proves the tile.
    if (!p || !pixel) return false;
    // Copies pixelSize bytes, so the caller's buffer must hold a whole pixel of this map.
    std::memcpy(pixel, p, static_cast<size_t>(t->map->map->pixelSize));
    return true;
  }, tile, lx, ly, pixel);
}

bool QOR_CALL hf_tile_SetPixel(QPLUGINID pid, QHANDLE tile, int32_t lx, int32_t ly, const void* pixel) {
  return Run<bool>(pid, QF_tile_SetPixel, B(bool) {
    TileRef* t = H.GetTile(tile);
    // Needs no lock and does not count in marks; the write flag is what tells the map that the
    // tile changes.
    uint8_t* p = TilePixel(t, lx, ly, true);
    if (!p || !pixel) return false;
    std::memcpy(p, pixel, static_cast<size_t>(t->map->map->pixelSize));
    return true;
  }, tile, lx, ly, pixel);
}

bool QOR_CALL hf_tile_GetTileCoords(QPLUGINID pid, QHANDLE tile, int32_t* tileX, int32_t* tileY) {
  return Run<bool>(pid, QF_tile_GetTileCoords, B(bool) {
    TileRef* t = H.GetTile(tile);
    // Both outputs are required, and neither is written when the call fails.
    if (!t || !tileX || !tileY) return false;
    *tileX = t->tx;
    *tileY = t->ty;
    return true;
  }, tile, tileX, tileY);
}

// A try-lock: locking a locked tile fails; unlocking always succeeds. A
// file-backed tile is read in when locked (a failed read fails the lock) and
// stays in memory until unlocked.
bool QOR_CALL hf_tile_SetLock(QPLUGINID pid, QHANDLE tile, bool lock) {
  return Run<bool>(pid, QF_tile_SetLock, B(bool) {
    TileRef* ref = H.GetTile(tile);
    TileMem* t = TileOf(ref);
    if (!t || (lock && t->locked)) return false;
    if (StoredMap* stored = ref->map->map->stored.get()) {
      const size_t i = static_cast<size_t>(ref->index);
      // Pinned before locked is set, so a failed read leaves the tile unlocked.
      if (lock && !stored->Pin(i)) return false;
      // Only a locked tile holds a pin. Unlocking twice succeeds both times but unpins once, which
      // keeps Pin and Unpin paired.
      if (!lock && t->locked) stored->Unpin(i);
    }
    t->locked = lock;
    return true;
  }, tile, lock);
}

void* QOR_CALL hf_tile_GetDataPtr(QPLUGINID pid, QHANDLE tile) {
  return Run<void*>(pid, QF_tile_GetDataPtr, B(void*) {
    TileRef* ref = H.GetTile(tile);
    TileMem* t = TileOf(ref);
    // The address is given out only under the lock, since the lock is what keeps a file-backed
    // tile in memory.
    if (!t || !t->locked) return nullptr;
    // The bytes of a file-backed tile belong to the store, not to t->mem.
    if (StoredMap* stored = ref->map->map->stored.get()) return stored->Expose(static_cast<size_t>(ref->index));
    return t->mem.data();
  }, tile);
}

bool QOR_CALL hf_tile_MarkChanged(QPLUGINID pid, QHANDLE tile) {
  return Run<bool>(pid, QF_tile_MarkChanged, B(bool) {
    TileRef* ref = H.GetTile(tile);
    TileMem* t = TileOf(ref);
    if (!t) return false;
    StoredMap* stored = ref->map->map->stored.get();
    // Asking the store for the tile with write set marks it as changed, so that what the module
    // wrote through its data pointer is written out. If that fails, the mark is not counted.
    if (stored && t->locked && !stored->Tile(static_cast<size_t>(ref->index), true)) return false;
    ++t->marks;
    return true;
  }, tile);
}

}  // namespace

QH_SIG(tile, GetPixel);
QH_SIG(tile, SetPixel);
QH_SIG(tile, SetLock);
QH_SIG(tile, GetDataPtr);
QH_SIG(tile, MarkChanged);

void AddTileFunctions(FnTable& table) {
  QH_SLOT(table, tile, GetMinMaxAlt);
  QH_SLOT(table, tile, GetPixel);
  QH_SLOT(table, tile, SetPixel);
  QH_SLOT(table, tile, GetTileCoords);
  QH_SLOT(table, tile, SetLock);
  QH_SLOT(table, tile, GetDataPtr);
  QH_SLOT(table, tile, MarkChanged);
}

}  // namespace qhost
