/*
 * Wraps host map and mosaic tile handles, passing calls on to the host's qmap functions. Opening
 * the direct interface copies the pixel pointer and geometry into a PixelView, after which
 * GetPixel and SetPixel in the header copy memory instead of calling the host. The view is a
 * snapshot, so it must not be used once the host has freed or moved that memory. A tile is locked
 * when attached, opened after that, and unlocked by Release, which the destructor also calls.
 */
#include "binding/cq_map.h"

#include "binding/host_table.h"


CqMap::CqMap() { Create(QT_MAP); }

bool CqMap::Init(int32_t width, int32_t height, int32_t mapTypeID, float horizScale, bool wrap) {
  return m_handle != 0 && qmap_Init(m_handle, width, height, mapTypeID, horizScale, wrap);
}

bool CqMap::Init2(int32_t width, int32_t height, int32_t mapTypeID, float horizScale, bool wrap,
                  int32_t tileSize) {
  return m_handle != 0 && qmap_Init2(m_handle, width, height, mapTypeID, horizScale, wrap, tileSize);
}

bool CqMap::Free() {
  // Dropped before the host frees the block, so that no later pixel access goes through a pointer
  // to freed memory.
  m_direct = false;
  return m_handle != 0 && qmap_Free(m_handle);
}

// Without a handle these give 0, false or null; OpenDirectInterface also treats a zero size as a
// failure.
int32_t CqMap::GetMapType() { return m_handle != 0 ? qmap_GetMapType(m_handle) : 0; }
int32_t CqMap::GetPixelSize() { return m_handle != 0 ? qmap_GetPixelSize(m_handle) : 0; }
int32_t CqMap::GetWidth() { return m_handle != 0 ? qmap_GetWidth(m_handle) : 0; }
int32_t CqMap::GetHeight() { return m_handle != 0 ? qmap_GetHeight(m_handle) : 0; }
int32_t CqMap::GetTileSize() { return m_handle != 0 ? qmap_GetTileSize(m_handle) : 0; }
int32_t CqMap::GetMosaicTilesX() { return m_handle != 0 ? qmap_GetMosaicTilesX(m_handle) : 0; }
int32_t CqMap::GetMosaicTilesY() { return m_handle != 0 ? qmap_GetMosaicTilesY(m_handle) : 0; }
int32_t CqMap::GetAllocMode() { return m_handle != 0 ? qmap_GetAllocMode(m_handle) : 0; }
bool CqMap::GetWrapFlag() { return m_handle != 0 && qmap_GetWrapFlag(m_handle); }
bool CqMap::GetMosaicFlag() { return m_handle != 0 && qmap_GetMosaicFlag(m_handle); }
void* CqMap::GetDataPtr() { return m_handle != 0 ? qmap_GetDataPtr(m_handle) : nullptr; }
float CqMap::GetHorizScale() { return m_handle != 0 ? qmap_GetHorizScale(m_handle) : 1.0f; }

int64_t CqMap::nPixels() {
  if (m_handle == 0) return 0;
  const int64_t w = GetWidth();
  // w is 64 bits wide, so the product is too: 65536 x 65536 gives 4294967296, which 32 bits cannot
  // hold.
  return w * GetHeight();
}

bool CqMap::SetBusyFlag(bool flag) { return m_handle != 0 && qmap_SetBusyFlag(m_handle, flag); }
bool CqMap::SetFlag(int32_t flagID) { return m_handle != 0 && qmap_SetFlag(m_handle, flagID); }

bool CqMap::OpenDirectInterface() {
  if (m_handle == 0) {
    qorReportError("CqMap::OpenDirectInterface error:\r\n - invalid var handle");
    return false;
  }
  // Returns without a report, unlike the other failures here: callers can try to open a map and
  // fall back to one host call per pixel.
  if (GetAllocMode() != 1) return false;
  unsigned char* const data = static_cast<unsigned char*>(GetDataPtr());
  if (data == nullptr) {
    qorReportError("CqMap::OpenDirectInterface error:\r\n - cannot get mem handle");
    return false;
  }
  // Filled locally and stored once the geometry has passed, so a failed opening leaves m_view and
  // m_direct as they were.
  PixelView v;
  v.data = data;
  v.width = GetWidth();
  v.height = GetHeight();
  // The tile size, the tile counts and the pixel count are not needed for a
  // single block, but their host calls belong to the opening as hosts see it.
  GetTileSize();
  GetMosaicTilesX();
  GetMosaicTilesY();
  nPixels();
  v.pixelSize = GetPixelSize();
  // Rows follow each other without padding: 1000 pixels of 3 bytes give 3000. The cast comes first
  // so that the product is formed in ptrdiff_t.
  v.rowBytes = static_cast<ptrdiff_t>(v.pixelSize) * v.width;
  // A block addressed with a width or pixel size the host failed to give
  // would be read and written at the wrong places: the map then goes through
  // the host pixel by pixel instead.
  if (v.width <= 0 || v.height <= 0 || v.pixelSize <= 0) {
    qorReportError("CqMap::OpenDirectInterface error:\r\n - invalid map geometry");
    return false;
  }
  m_view = v;
  m_direct = true;
  return true;
}

bool CqMap::SaveFile(const char* fileName, QHANDLE format) {
  return m_handle != 0 && qmap_SaveFile(m_handle, fileName, format);
}

bool CqMap::LoadFile(const char* fileName) { return m_handle != 0 && qmap_LoadFile(m_handle, fileName); }


bool CqMapTile::GetMapTile(QHANDLE map, int32_t tileX, int32_t tileY) {
  // The old tile must be unlocked before its handle is overwritten. If a later step fails, the
  // object then holds no tile.
  if (m_tile != 0) Release();
  const QHANDLE tile = qmap_GetMosaicTile(map, tileX, tileY);
  if (tile == 0) {
    qorReportError("CqMapTile::GetMapTile error:\r\n - cannot get mosaic tile");
    return false;
  }
  if (!Attach(tile, map)) {
    qorReportError("CqMapTile::GetMapTile error:\r\n - cannot attach mosaic tile");
    return false;
  }
  return true;
}

// Locks the tile and then records it, so that Release unlocks just what was locked here. It does
// not let go of a tile already held; GetMapTile does that first. The map is kept because the tile
// size and pixel size are asked of it.
bool CqMapTile::Attach(QHANDLE tile, QHANDLE map) {
  if (!qmap_tile_SetLock(tile, true)) {
    qorReportError("CqMapTile::Attach error:\r\n - cannot lock tile");
    return false;
  }
  m_tile = tile;
  m_map = map;
  m_direct = false;
  return true;
}

bool CqMapTile::OpenDirectInterface() {
  // Cleared first, so after a failure GetPixel and SetPixel go through the host. A tile must be
  // attached before this call.
  m_direct = false;
  PixelView v;
  v.data = static_cast<unsigned char*>(qmap_tile_GetDataPtr(m_tile));
  if (v.data == nullptr) {
    qorReportError("CqMapTile::OpenDirectInterface error:\r\n - cannot get tile data handle");
    return false;
  }
  const int32_t tileSize = qmap_GetTileSize(m_map);
  if (tileSize == 0) {
    qorReportError("CqMapTile::OpenDirectInterface error:\r\n - invalid tile size");
    return false;
  }
  v.pixelSize = qmap_GetPixelSize(m_map);
  if (v.pixelSize == 0) {
    qorReportError("CqMapTile::OpenDirectInterface error:\r\n - invalid pixel mem size");
    return false;
  }
  // The block is square even for a tile at the map's edge: with tile size 256 and 4-byte pixels
  // each row takes 1024 bytes.
  v.width = v.height = tileSize;
  v.rowBytes = static_cast<ptrdiff_t>(v.pixelSize) * tileSize;
  m_view = v;
  m_direct = true;
  return true;
}

// A direct SetPixel is a bare memory copy that makes no host call, so the change has to be
// announced separately through this.
bool CqMapTile::MarkChanged() { return m_tile != 0 && qmap_tile_MarkChanged(m_tile); }
// Changes the host's lock but not m_tile, so Release still sends its own unlock afterwards.
bool CqMapTile::SetLock(bool flag) { return m_tile != 0 && qmap_tile_SetLock(m_tile, flag); }

// Can be called repeatedly: the handle is zeroed after the unlock, so the destructor does nothing
// for a tile already released.
void CqMapTile::Release() {
  if (m_tile == 0) return;
  m_direct = false;
  qmap_tile_SetLock(m_tile, false);
  m_tile = 0;
  m_map = 0;
}
