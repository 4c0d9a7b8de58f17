// Pixel helpers of the clustering routines.
#pragma once

#include "binding/cq_map.h"

namespace vantrel {

// The direct interface reads the map's geometry again while opening, and
// addresses pixels with what it read. Only when that agrees with the size
// and pixel size the routine checked are the pixels where it looks.
inline bool DirectFits(const CqMap& map, int32_t W, int32_t H, int32_t pixelSize) {
  return map.WidthField() == W && map.HeightField() == H && map.PixelSizeField() == pixelSize;
}

}  // namespace vantrel
