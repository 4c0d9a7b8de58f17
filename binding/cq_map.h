// Host maps and mosaic tiles, with direct access to their pixel memory where
// the host allows it and one host call per pixel otherwise.
#pragma once

#include <cstddef>
#include <cstring>

#include "binding/cq_var.h"
#include "binding/pixel_view.h"

class CqMap : public CqVar {
 public:
  CqMap();

  bool Init(int32_t width, int32_t height, int32_t mapTypeID, float horizScale, bool wrap);
  bool Init2(int32_t width, int32_t height, int32_t mapTypeID, float horizScale, bool wrap, int32_t tileSize);
  bool Free();

  int32_t GetMapType();
  int32_t GetPixelSize();
  int32_t GetWidth();
  int32_t GetHeight();
  int32_t GetTileSize();
  int32_t GetMosaicTilesX();
  int32_t GetMosaicTilesY();
  int32_t GetAllocMode();
  bool GetWrapFlag();
  bool GetMosaicFlag();
  void* GetDataPtr();
  float GetHorizScale();  // 1.0 without a map
  int64_t nPixels();
  bool SetBusyFlag(bool flag);
  bool SetFlag(int32_t flagID);

  // Opens the block's pixel memory for View(): false (reported) for a
  // mosaic, a null data pointer or a geometry the host failed to give.
  bool OpenDirectInterface();

  // Unchecked coordinates: the caller keeps 0 <= x < width, 0 <= y < height
  // and a buffer of at least the pixel size.
  bool GetPixel(int32_t x, int32_t y, void* buffer) {
    if (direct_) {
      std::memcpy(buffer, view_.At(x, y), static_cast<size_t>(view_.pixelSize));
      return true;
    }
    return handle_ != 0 && qmap_GetPixel(handle_, x, y, buffer);
  }
  bool SetPixel(int32_t x, int32_t y, const void* value) {
    if (direct_) {
      std::memcpy(view_.At(x, y), value, static_cast<size_t>(view_.pixelSize));
      return true;
    }
    return handle_ != 0 && qmap_SetPixel(handle_, x, y, value);
  }

  bool SaveFile(const char* fileName, QHANDLE format);
  bool LoadFile(const char* fileName);

  // Whether the direct interface is open, and the pixel memory it opened
  // (the block's width, height and pixel size as read while opening).
  bool IsDirect() const { return direct_; }
  const PixelView& View() const { return view_; }

 private:
  bool direct_ = false;
  PixelView view_;
};

// One locked tile of a mosaic map.
class CqMapTile {
 public:
  CqMapTile() = default;
  ~CqMapTile() { Release(); }
  CqMapTile(const CqMapTile&) = delete;
  CqMapTile& operator=(const CqMapTile&) = delete;

  bool GetMapTile(QHANDLE map, int32_t tileX, int32_t tileY);
  bool Attach(QHANDLE tile, QHANDLE map);
  bool OpenDirectInterface();
  bool GetPixel(int32_t lx, int32_t ly, void* buffer) {
    if (direct_) {
      std::memcpy(buffer, view_.At(lx, ly), static_cast<size_t>(view_.pixelSize));
      return true;
    }
    return qmap_tile_GetPixel(tile_, lx, ly, buffer);
  }
  bool SetPixel(int32_t lx, int32_t ly, const void* value) {
    if (direct_) {
      std::memcpy(view_.At(lx, ly), value, static_cast<size_t>(view_.pixelSize));
      return true;
    }
    return qmap_tile_SetPixel(tile_, lx, ly, value);
  }
  bool MarkChanged();
  bool SetLock(bool flag);
  void Release();

  QHANDLE GetTile() const { return tile_; }
  bool IsDirect() const { return direct_; }
  // The tile's pixel memory: tile size by tile size pixels (the last tiles
  // of a row or column are used only in part).
  const PixelView& View() const { return view_; }

 private:
  QHANDLE tile_ = 0;
  QHANDLE map_ = 0;
  bool direct_ = false;
  PixelView view_;
};
