// The pixel memory of a map block or a locked mosaic tile, as its direct
// interface gives it: where pixel (x, y) lies.
#pragma once

#include <cstddef>
#include <cstdint>

struct PixelView {
  unsigned char* data = nullptr;
  int32_t width = 0;      // pixels of a row
  int32_t height = 0;     // rows
  int32_t pixelSize = 0;  // bytes of a pixel
  ptrdiff_t rowBytes = 0;

  // Offsets formed in the pointer's width: a block of more than 2 GiB is
  // still addressed right. Unchecked: 0 <= x < width, 0 <= y < height.
  unsigned char* At(int32_t x, int32_t y) const {
    return data + static_cast<ptrdiff_t>(y) * rowBytes + static_cast<ptrdiff_t>(x) * pixelSize;
  }
  unsigned char* Row(int32_t y) const { return data + static_cast<ptrdiff_t>(y) * rowBytes; }
  // w x h pixels of size bytes each at data, row after row with no padding.
  static PixelView Packed(unsigned char* data, int32_t w, int32_t h, int32_t size) {
    PixelView v;
    v.data = data;
    v.width = w;
    v.height = h;
    v.pixelSize = size;
    v.rowBytes = static_cast<ptrdiff_t>(size) * w;
    return v;
  }
  // Exactly w x h pixels of this size: the geometry a routine checked
  // before it opened the direct interface, which reads it again.
  bool Matches(int32_t w, int32_t h, int32_t size) const { return width == w && height == h && pixelSize == size; }
};
