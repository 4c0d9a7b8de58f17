// Rasters read through GDAL (native builds): opening with the host's
// allow-list of drivers and size limits, the mapping of a raster's bands to
// RGB (or to one band of 16-bit cluster indices), the scaling of bands deeper
// than 8 bits, and reading any window of the raster in that form, so that a
// large raster can be read block by block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/files/types.h"

namespace qhost {

// The drivers the host opens files with, by GDAL's short names; a hostile
// file cannot reach any other of GDAL's decoders.
const std::vector<std::string>& AllowedGdalDrivers();

class GdalRaster {
 public:
  GdalRaster();
  ~GdalRaster();
  GdalRaster(const GdalRaster&) = delete;
  GdalRaster& operator=(const GdalRaster&) = delete;

  // True when GDAL would open this file with one of the allowed drivers
  // (only its first bytes are looked at).
  static bool Identify(const std::string& path);

  // Opens a file (a path, or a "/vsimem/" name) with the allowed drivers, or
  // with the drivers named. Refuses a raster without bands or over the
  // host's size limits, from the header alone. False with a one-line reason,
  // which calls the file a `kind` file ("PNG"; empty: just a file).
  bool Open(const std::string& path, const std::vector<std::string>& drivers, const std::string& kind,
            std::string* why);
  // The same for a raster read block by block into a file-backed map
  // (GeoTIFF, JPEG 2000, ERDAS Imagine only): no limit but the host's 32-bit
  // width and height.
  bool OpenAnySize(const std::string& path, std::string* why);

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  // The height of the file's blocks (its strips or tiles), from band 1.
  int32_t BlockHeight() const;
  const std::string& DriverName() const { return driver_; }
  // The raster's geotransform and coordinate system, when it has them.
  const Georef& GetGeoref() const { return georef_; }

  // Decides which bands give R, G and B (by colour interpretation where the
  // file says, else the first three; one band gives grey; a palette is
  // expanded) and how deep bands are scaled; `pnmMaxval` is the maximum
  // sample value of a PNM file (0 for other files). The scaling from a
  // band's minimum and maximum reads the whole band once here.
  bool PlanRgb(const ReadOptions& options, uint32_t pnmMaxval, std::string* why);
  // How deep bands are scaled, one line; empty when no band is.
  const std::string& ScalingNote() const { return note_; }
  bool HasAlpha() const;
  // True when the file marks pixels of the bands read as holding no data
  // (a NoData value, an alpha band, a mask), after PlanRgb; what marks them.
  bool HasValidity() const;
  const std::string& ValiditySource() const;
  // The window's validity, a byte a pixel (0 no data, 255 data), rows of
  // `rowBytes`: a pixel holds data when one of the bands read says it does.
  bool ReadValidity(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* out, size_t rowBytes, std::string* why);

  // Reads the window [x, x + w) x [y, y + h) as RGB, 3 bytes a pixel, rows of
  // `rowBytes`; `alpha` (w bytes a row, `alphaRowBytes` apart) may be null.
  bool ReadRgb(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* rgb, size_t rowBytes, uint8_t* alpha,
               size_t alphaRowBytes, std::string* why);

  // A cluster mask: one band of 8 or 16 bits, read without scaling, as
  // little-endian 16-bit values (2 bytes a pixel, rows of `rowBytes`).
  bool PlanMask(std::string* why);
  bool ReadMask(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* out, size_t rowBytes, std::string* why);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  void PlanValidity(const int src[3]);
  bool BandMinMax(int b, bool leaveOutNoData, double mm[2]);
  int32_t width_ = 0, height_ = 0, bands_ = 0;
  bool anySize_ = false;
  std::string driver_;
  Georef georef_;
  std::string note_;
};

// Writes a map tile by tile as a tiled, DEFLATE-compressed GeoTIFF (BigTIFF
// where it could pass 4 GiB) at `path`, a new file: tile(tx, ty) gives the
// memory of tile (tx, ty), T x T pixels of the map's bytes (null fails the
// write). GDAL's block cache is kept small meanwhile, so that no more than
// a row of tiles is held.
bool WriteGeoTiffTiles(const std::string& path, int32_t mapType, int32_t width, int32_t height, int32_t tileSize,
                       const Georef& georef, const std::function<const uint8_t*(int32_t tx, int32_t ty)>& tile,
                       std::string* why);

// Encodes an image as a tiled, DEFLATE-compressed GeoTIFF with its
// georeference (RGB: three bands of bytes; masks: one band of UInt16).
bool EncodeGeoTiff(const Image& image, std::vector<uint8_t>* out, std::string* why);

}  // namespace qhost
