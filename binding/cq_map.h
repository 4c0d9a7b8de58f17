// Host maps and mosaic tiles, with direct access to their pixel memory where
// the host allows it and one host call per pixel otherwise.
#pragma once

#include <cstddef>
#include <cstring>

#include "binding/cq_var.h"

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

  bool OpenDirectInterface();

  // Unchecked coordinates: the caller keeps 0 <= x < width, 0 <= y < height
  // and a buffer of at least the pixel size.
  bool GetPixel(int32_t x, int32_t y, void* buffer) {
    if (m_direct && m_allocMode == 1) {
      std::memcpy(buffer, PixelAddress(x, y), static_cast<size_t>(m_pixelSize));
      return true;
    }
    return m_handle != 0 && qmap_GetPixel(m_handle, x, y, buffer);
  }
  bool SetPixel(int32_t x, int32_t y, const void* value) {
    if (m_direct && m_allocMode == 1) {
      std::memcpy(PixelAddress(x, y), value, static_cast<size_t>(m_pixelSize));
      return true;
    }
    return m_handle != 0 && qmap_SetPixel(m_handle, x, y, value);
  }

  bool SaveFile(const char* fileName, QHANDLE format);
  bool LoadFile(const char* fileName);

  // Direct-interface state, valid after OpenDirectInterface.
  bool IsDirect() const { return m_direct; }
  unsigned char* Data() const { return m_data; }
  int32_t PixelSizeField() const { return m_pixelSize; }
  int32_t WidthField() const { return m_width; }
  int32_t HeightField() const { return m_height; }

 private:
  // Offsets formed in the pointer's width: a block of more than 2 GiB is
  // still addressed right.
  unsigned char* PixelAddress(int32_t x, int32_t y) const {
    return m_data + static_cast<ptrdiff_t>(m_pixelSize) *
                        (static_cast<ptrdiff_t>(y) * m_width + x);
  }

  bool m_direct = false;
  int32_t m_width = 0;
  int32_t m_height = 0;
  int32_t m_tilesX = 0;
  int32_t m_tilesY = 0;
  int64_t m_nPixels = 0;
  int32_t m_tileSize = 0;
  int32_t m_pixelSize = 0;
  int32_t m_allocMode = 0;
  unsigned char* m_data = nullptr;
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
    if (m_direct) {
      std::memcpy(buffer, PixelAddress(lx, ly), static_cast<size_t>(m_pixelSize));
      return true;
    }
    return qmap_tile_GetPixel(m_tile, lx, ly, buffer);
  }
  bool SetPixel(int32_t lx, int32_t ly, const void* value) {
    if (m_direct) {
      std::memcpy(PixelAddress(lx, ly), value, static_cast<size_t>(m_pixelSize));
      return true;
    }
    return qmap_tile_SetPixel(m_tile, lx, ly, value);
  }
  bool MarkChanged();
  bool SetLock(bool flag);
  void Release();

  QHANDLE GetTile() const { return m_tile; }
  bool IsDirect() const { return m_direct; }
  unsigned char* Data() const { return m_data; }
  int32_t TileSizeField() const { return m_tileSize; }
  int32_t PixelSizeField() const { return m_pixelSize; }

 private:
  unsigned char* PixelAddress(int32_t lx, int32_t ly) const {
    return m_data + static_cast<ptrdiff_t>(m_pixelSize) *
                        (static_cast<ptrdiff_t>(ly) * m_tileSize + lx);
  }

  QHANDLE m_tile = 0;
  QHANDLE m_map = 0;
  bool m_direct = false;
  int32_t m_tileSize = 0;
  int32_t m_pixelSize = 0;
  unsigned char* m_data = nullptr;
};
