// The types of the host's image files, shared by the readers and writers
// (image_files.h) and by GDAL's rasters (gdal_raster.h): an image's pixels
// and georeference, how deep bands are read, and the host's size limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qhost {

// Where a raster lies on the ground: the affine geotransform of GIS rasters
// (x = t[0] + column * t[1] + row * t[2], y = t[3] + column * t[4] + row * t[5],
// at the pixel's top left corner) and its coordinate system.
struct Georef {
  bool valid = false;  // a geotransform is known
  double transform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  std::string wkt;      // the coordinate system as OGC WKT; empty when unknown
  std::string esriWkt;  // the same as .prj files hold it; empty when unknown
};

// The pixels a file marks as holding no data (a NoData value, an alpha band,
// a mask: GDAL's mask band; an alpha of 0 in the formats the host decodes
// itself), as they were read into a map.
struct Validity {
  int64_t invalid = 0;  // pixels without data; 0: every pixel holds data
  std::string source;   // what marks them: "NoData value 0", "alpha band", "mask band"
  // After the read, every pixel without data has this one colour (false:
  // they have more than one).
  bool oneColour = true;
  uint8_t colour[3] = {0, 0, 0};
  // Pixels that hold data and have that colour too; -1 when not counted.
  int64_t validOfColour = -1;
  // A byte a pixel, 0 no data, 255 data; empty when every pixel holds data
  // (and for a map kept on disk, which keeps the counts alone).
  std::vector<uint8_t> mask;
};

// Pixels of one map: RGB (map type 3, 3 bytes a pixel: R, G, B) or a cluster
// mask (map type 2, 2 bytes a pixel: a little-endian unsigned 16-bit index).
struct Image {
  int32_t mapType = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // row after row, no padding
  // Read: the file's georeference, if it has one. Written: a world file and
  // a .prj beside PNG, JPEG and BMP files, inside GeoTIFF files.
  Georef georef;
  // Read: the file's alpha band, one byte a pixel, when it has one (kept,
  // not used by the module); empty otherwise.
  std::vector<uint8_t> alpha;
  // Read: how bands deeper than 8 bits were brought to 0..255 (one line,
  // e.g. "band 1 scaled from 12 .. 4000 to 0 .. 255"); empty when none was.
  std::string scaling;
  // Read: which pixels hold no data (RGB maps).
  Validity validity;
};

// How bands deeper than 8 bits become bytes when an RGB map is read.
struct ReadOptions {
  enum class Scale {
    kDefault,  // 16-bit PNG: the high byte; PNM: by its maximum value; other
               // deep bands as kAuto
    kAuto,     // the deep bands together, from their joint minimum and maximum
               // (one range keeps the balance of the colours)
    kPerBand,  // every deep band from its own minimum and maximum
    kRange,    // every deep band from [min, max]
  };
  Scale scale = Scale::kDefault;
  double min = 0.0, max = 0.0;  // kRange: min < max
  // Decode with stb even where GDAL is the decoder (for comparisons).
  bool stb = false;
  // Every PNG through the general decoder (GDAL's driver, or stb where
  // GDAL is not the decoder), also the common ones the host decodes itself
  // (for comparisons).
  bool generalPng = false;
};

// The largest image the host accepts, in pixels (checked from the file's
// header, before decoding).
constexpr int64_t kMaxImagePixels = int64_t(1) << 28;  // 268 megapixels
constexpr int32_t kMaxImageEdge = 1 << 16;
// The largest file the host reads into memory to decode it.
constexpr int64_t kMaxImageFileBytes = int64_t(1) << 30;  // 1 GiB

}  // namespace qhost
