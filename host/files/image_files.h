// Image files for the reference host: reading with a real image library,
// writing through a temporary beside the target, renamed into place.
#pragma once

#include <cstddef>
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
};

// How bands deeper than 8 bits become bytes when an RGB map is read.
struct ReadOptions {
  enum class Scale {
    kDefault,  // 16-bit PNG: the high byte; PNM: by its maximum value; other
               // deep bands: from each band's own minimum and maximum
    kAuto,     // every deep band from its own minimum and maximum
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

// Reads a file as the map type asked for: 3 converts grey, grey-alpha,
// paletted and RGBA (8 or 16 bits; deeper bands scaled as `options` says) to
// RGB; 2 reads a mask saved by WriteImageFile. On failure, false and a
// one-line message naming the file and the reason.
// Read: PNG, JPEG, BMP, TGA, GIF (its first frame) and binary PNM (P5, P6),
// told apart by their first bytes, not by the name, and checked before they
// are decoded; in native builds also every raster of the GDAL drivers
// allowed (AllowedGdalDrivers: GeoTIFF, JPEG 2000, ERDAS Imagine), with its
// georeference. Masks: one band of 8 or 16 bits (grey PGM, PNG, GeoTIFF). A
// failed read leaves *image as it was.
bool ReadImageFile(const std::string& path, int32_t mapType, Image* image, std::string* error);
bool ReadImageFile(const std::string& path, int32_t mapType, const ReadOptions& options, Image* image,
                   std::string* error);
// The same for a file's bytes already in memory (the message names no file).
bool ReadImageBytes(const uint8_t* data, size_t size, int32_t mapType, Image* image, std::string* error);
bool ReadImageBytes(const uint8_t* data, size_t size, int32_t mapType, const ReadOptions& options, Image* image,
                    std::string* error);
// Writes in the format of the extension ("bmp", "png", "tga", "jpg", "pgm" ...),
// to a temporary beside the file, renamed over it, so a failed write leaves
// an existing file whole.
// RGB: "bmp" (24-bit), "png", "tga" (run-length encoded), "jpg" or "jpeg"
// (quality 95). Masks: "pgm" (16-bit, big-endian) and "png" (16-bit grey).
// Both, in native builds: "tif" or "tiff" (GeoTIFF, tiled, DEFLATE). A size
// the format's header cannot hold is refused before anything is written. A
// georeferenced image gets a world file and a .prj beside a PNG, JPEG or BMP
// file, each written the same way.
bool WriteImageFile(const std::string& path, const std::string& ext, const Image& image, std::string* error);
// True when the host can write files of this extension (case-insensitive) for that map type.
bool CanWriteFormat(const std::string& ext, int32_t mapType);
// True where GDAL reads the image files (native builds); false where stb
// does (the 32-bit Windows build).
bool ImageFilesThroughGdal();

}  // namespace qhost
