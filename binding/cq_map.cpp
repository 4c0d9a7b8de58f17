/*
 * Forwards map and tile operations to the host's functions by handle, and opens pixel memory for
 * direct use. For both classes, OpenDirectInterface fills view_ and then sets direct_; from then
 * on GetPixel and SetPixel copy memory instead of calling the host. A tile has to be locked
 * through GetMapTile or Attach before it is opened, and Release, which the destructor also calls,
 * undoes that lock.
 */
#include "binding/cq_map.h"

#include "binding/host_table.h"


// A constructor cannot return failure: if Create fails, handle_ stays 0 and the methods below
// answer false, 0 or null, or 1.0 for the scale.
CqMap::CqMap() { Create(QT_MAP); }

bool CqMap::Init(int32_t width, int32_t height, int32_t mapTypeID, float horizScale, bool wrap) {
  return handle_ != 0 && qmap_Init(handle_, width, height, mapTypeID, horizScale, wrap);
}

bool CqMap::Init2(int32_t width, int32_t height, int32_t mapTypeID, float horizScale, bool wrap,
                  int32_t tileSize) {
  return handle_ != 0 && qmap_Init2(handle_, width, height, mapTypeID, horizScale, wrap, tileSize);
}

// The direct path is closed before the host frees the map, so GetPixel and SetPixel no longer use
// the pointer in view_.
bool CqMap::Free() {
  direct_ = false;
  return handle_ != 0 && qmap_Free(handle_);
}

int32_t CqMap::GetMapType() { return handle_ != 0 ? qmap_GetMapType(handle_) : 0; }
int32_t CqMap::GetPixelSize() { return handle_ != 0 ? qmap_GetPixelSize(handle_) : 0; }
int32_t CqMap::GetWidth() { return handle_ != 0 ? qmap_GetWidth(handle_) : 0; }
int32_t CqMap::GetHeight() { return handle_ != 0 ? qmap_GetHeight(handle_) : 0; }
int32_t CqMap::GetTileSize() { return handle_ != 0 ? qmap_GetTileSize(handle_) : 0; }
int32_t CqMap::GetMosaicTilesX() { return handle_ != 0 ? qmap_GetMosaicTilesX(handle_) : 0; }
int32_t CqMap::GetMosaicTilesY() { return handle_ != 0 ? qmap_GetMosaicTilesY(handle_) : 0; }
int32_t CqMap::GetAllocMode() { return handle_ != 0 ? qmap_GetAllocMode(handle_) : 0; }
bool CqMap::GetWrapFlag() { return handle_ != 0 && qmap_GetWrapFlag(handle_); }
bool CqMap::GetMosaicFlag() { return handle_ != 0 && qmap_GetMosaicFlag(handle_); }
void* CqMap::GetDataPtr() { return handle_ != 0 ? qmap_GetDataPtr(handle_) : nullptr; }
float CqMap::GetHorizScale() { return handle_ != 0 ? qmap_GetHorizScale(handle_) : 1.0f; }

// The width is widened first, so the product is 64-bit: 65536 x 65536 gives 4294967296, which 32
// bits cannot hold.
int64_t CqMap::nPixels() {
  if (handle_ == 0) return 0;
  const int64_t w = GetWidth();
  return w * GetHeight();
}

bool CqMap::SetBusyFlag(bool flag) { return handle_ != 0 && qmap_SetBusyFlag(handle_, flag); }
bool CqMap::SetFlag(int32_t flagID) { return handle_ != 0 && qmap_SetFlag(handle_, flagID); }

bool CqMap::OpenDirectInterface() {
  if (handle_ == 0) {
    qorReportError("CqMap::OpenDirectInterface error:\r\n - invalid var handle");
    return false;
  }
  // This refusal reports nothing, unlike the others here; pixel access can still go through the
  // host.
  if (GetAllocMode() != 1) return false;
  unsigned char* const data = static_cast<unsigned char*>(GetDataPtr());
  if (data == nullptr) {
    qorReportError("CqMap::OpenDirectInterface error:\r\n - cannot get mem handle");
    return false;
  }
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
  v.rowBytes = static_cast<ptrdiff_t>(v.pixelSize) * v.width;
  // A block addressed with a width or pixel size the host failed to give
  // would be read and written at the wrong places: the map then goes through
  // the host pixel by pixel instead.
  if (v.width <= 0 || v.height <= 0 || v.pixelSize <= 0) {
    qorReportError("CqMap::OpenDirectInterface error:\r\n - invalid map geometry");
    return false;
  }
  // The members are set only after every check has passed, so a failed opening never stores a
  // half-filled view.
  view_ = v;
  direct_ = true;
  return true;
}

bool CqMap::SaveFile(const char* fileName, QHANDLE format) {
  return handle_ != 0 && qmap_SaveFile(handle_, fileName, format);
}

bool CqMap::LoadFile(const char* fileName) { return handle_ != 0 && qmap_LoadFile(handle_, fileName); }


// A tile still held is released first, since Attach overwrites tile_ without unlocking the old
// one.
bool CqMapTile::GetMapTile(QHANDLE map, int32_t tileX, int32_t tileY) {
  if (tile_ != 0) Release();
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

// The members are set only once the lock is held, so after a failed lock Release has nothing new
// to unlock.
bool CqMapTile::Attach(QHANDLE tile, QHANDLE map) {
  if (!qmap_tile_SetLock(tile, true)) {
    qorReportError("CqMapTile::Attach error:\r\n - cannot lock tile");
    return false;
  }
  tile_ = tile;
  map_ = map;
  direct_ = false;
  return true;
}

bool CqMapTile::OpenDirectInterface() {
  // Closed first, so that a failure below leaves pixel access on the host calls rather than on an
  // older view.
  direct_ = false;
  PixelView v;
  v.data = static_cast<unsigned char*>(qmap_tile_GetDataPtr(tile_));
  if (v.data == nullptr) {
    qorReportError("CqMapTile::OpenDirectInterface error:\r\n - cannot get tile data handle");
    return false;
  }
  const int32_t tileSize = qmap_GetTileSize(map_);
  if (tileSize == 0) {
    qorReportError("CqMapTile::OpenDirectInterface error:\r\n - invalid tile size");
    return false;
  }
  v.pixelSize = qmap_GetPixelSize(map_);
  if (v.pixelSize == 0) {
    qorReportError("CqMapTile::OpenDirectInterface error:\r\n - invalid pixel mem size");
    return false;
  }
  v.width = v.height = tileSize;
  // Rows are a full tile long, even in edge tiles: size 256 with 4-byte pixels gives 1024 bytes
  // per row.
  v.rowBytes = static_cast<ptrdiff_t>(v.pixelSize) * tileSize;
  view_ = v;
  direct_ = true;
  return true;
}

// Release does not mark the tile, so a caller that changed pixels calls this before it; afterwards
// tile_ is 0 and this returns false.
bool CqMapTile::MarkChanged() { return tile_ != 0 && qmap_tile_MarkChanged(tile_); }
bool CqMapTile::SetLock(bool flag) { return tile_ != 0 && qmap_tile_SetLock(tile_, flag); }

// Clearing tile_ makes a second call do nothing, so the destructor may follow an explicit Release.
void CqMapTile::Release() {
  if (tile_ == 0) return;
  direct_ = false;
  qmap_tile_SetLock(tile_, false);
  tile_ = 0;
  map_ = 0;
}
