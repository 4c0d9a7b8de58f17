// GeoTIFF files, through GDAL in native builds (the Windows build has no
// GDAL, and neither reads nor writes them): read by GDAL by their path with
// the other rasters of its allowed drivers (no signature of theirs is told
// here), written whole as tiled, DEFLATE-compressed GeoTIFF with their
// georeference, and from a map kept on disk tile by tile (BigTIFF past
// 4 GiB), into a temporary beside the target that GDAL writes by its name.
#include "host/files/formats/format.h"

#ifdef QHOST_WITH_GDAL
#include "host/files/gdal_raster.h"
#include "platform/replace_file.h"
#endif

namespace qhost {
namespace imagefiles {

namespace {

const char* const kExtensions[] = {"tif", "tiff", nullptr};

#ifdef QHOST_WITH_GDAL
bool WriteGeoTiff(const std::string& path, const Image& image, std::string* why) {
  return WriteEncoded(path, EncodeGeoTiff, image, why);
}

bool WriteGeoTiffFromTiles(const std::string& path, int32_t mapType, int32_t width, int32_t height, int32_t tileSize,
                           const Georef& georef, const TileSource& tile, std::string* why) {
  return vantrel::ReplaceFileByName(
      path,
      [&](const std::string& temporary, std::string* reason) {
        return WriteGeoTiffTiles(temporary, mapType, width, height, tileSize, georef, tile, reason);
      },
      why);
}

constexpr unsigned kWrites = kRgbMaps | kMaskMaps;
#else
constexpr unsigned kWrites = 0;
constexpr auto WriteGeoTiff = nullptr;
constexpr auto WriteGeoTiffFromTiles = nullptr;
#endif

}  // namespace

const FileFormat kTiffFormat = {
    Format::kTiff, "TIFF", "GeoTIFF", kExtensions,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // read by GDAL, by its path
    kWrites, kMaxImageEdge, false, WriteGeoTiff,           // the georeference inside
    0, nullptr, nullptr, WriteGeoTiffFromTiles, "as BigTIFF (.tif)"};

}  // namespace imagefiles
}  // namespace qhost
