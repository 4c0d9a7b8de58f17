// GIS rasters through the host's GDAL path, where the code is ours: the
// input describes a GeoTIFF (size, bands, sample type, colour
// interpretations, palette, georeference, samples, scaling asked for), GDAL
// writes it in memory, and the host reads it. GDAL's own decoders are fuzzed
// by GDAL; this fuzzes the band mapping, the scaling, the georeference and
// the size checks around them.
//
// A raster that loads must give a sound map; any window of it read on its
// own must equal that part of the whole (big rasters are read block by
// block); written as GeoTIFF and read back it must give the same pixels and
// georeference.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cpl_vsi.h>
#include <gdal.h>

#include "host/files/gdal_raster.h"
#include "host/files/image_files.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_raster_bands: %s\n", what);
    std::abort();
  }
}

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  double Double() {
    uint8_t b[8];
    for (uint8_t& x : b) x = Byte();
    double d;
    std::memcpy(&d, b, 8);
    return d;
  }
};

const GDALDataType kTypes[] = {GDT_Byte,    GDT_UInt16,  GDT_Int16,   GDT_UInt32, GDT_Int32,
                               GDT_Float32, GDT_Float64, GDT_CInt16, GDT_Byte};
const GDALColorInterp kInterps[] = {GCI_Undefined, GCI_GrayIndex, GCI_PaletteIndex, GCI_RedBand,
                                    GCI_GreenBand, GCI_BlueBand,  GCI_AlphaBand,    GCI_Undefined};

std::vector<uint8_t> MemFileBytes(const std::string& name) {
  vsi_l_offset size = 0;
  GByte* data = VSIGetMemFileBuffer(name.c_str(), &size, FALSE);
  return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  Reader in{data, size};
  const int w = 1 + in.Byte() % 48, h = 1 + in.Byte() % 48;
  const int bands = 1 + in.Byte() % 5;
  const GDALDataType type = kTypes[in.Byte() % (sizeof kTypes / sizeof kTypes[0])];
  const uint8_t flags = in.Byte();
  const bool tiled = flags & 1, georef = flags & 2, palette = flags & 4, mask = flags & 8;
  qhost::ReadOptions options;
  options.scale = static_cast<qhost::ReadOptions::Scale>((flags >> 4) % 3);
  if (options.scale == qhost::ReadOptions::Scale::kRange) {
    options.min = in.Double();
    options.max = in.Double();
    if (!(options.min < options.max) || !std::isfinite(options.min) || !std::isfinite(options.max)) {
      options.min = 0.0;
      options.max = 1.0;
    }
  }

  GDALAllRegister();
  static unsigned serial = 0;
  const std::string name = "/vsimem/fuzz_raster_" + std::to_string(serial++) + ".tif";
  const char* tiledOpts[] = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", nullptr};
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), name.c_str(), w, h, bands, type,
                               tiled ? const_cast<char**>(tiledOpts) : nullptr);
  if (ds == nullptr) return 0;
  double t[6] = {0, 1, 0, 0, 0, 1};
  if (georef) {
    for (double& v : t) v = in.Double();
    for (double& v : t)
      if (!std::isfinite(v)) v = 1.0;
    GDALSetGeoTransform(ds, t);
  }
  for (int b = 1; b <= bands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    GDALSetRasterColorInterpretation(band, kInterps[in.Byte() % 8]);
    const int bytes = GDALGetDataTypeSizeBytes(type);
    std::vector<uint8_t> samples(size_t(w) * size_t(h) * size_t(bytes));
    for (uint8_t& s : samples) s = in.Byte();
    if (GDALRasterIO(band, GF_Write, 0, 0, w, h, samples.data(), w, h, type, 0, 0) != CE_None) {
      GDALClose(ds);
      VSIUnlink(name.c_str());
      return 0;
    }
  }
  if (palette && (type == GDT_Byte || type == GDT_UInt16)) {
    GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
    const int entries = 1 + in.Byte() % 16;
    for (int i = 0; i < entries; ++i) {
      const GDALColorEntry e = {short(in.Byte()), short(in.Byte()), short(in.Byte()), 255};
      GDALSetColorEntry(table, i, &e);
    }
    GDALSetRasterColorTable(GDALGetRasterBand(ds, 1), table);
    GDALDestroyColorTable(table);
  }
  GDALClose(ds);
  const std::vector<uint8_t> file = MemFileBytes(name);
  // The georeference as GDAL reads it from the file (it states no default
  // transform): what the host must carry.
  bool placed = false;
  {
    GDALDatasetH check = GDALOpen(name.c_str(), GA_ReadOnly);
    if (check == nullptr) {
      VSIUnlink(name.c_str());
      return 0;
    }
    placed = GDALGetGeoTransform(check, t) == CE_None;
    GDALClose(check);
  }

  const int32_t mapType = mask ? 2 : 3;
  qhost::Image img;
  std::string error;
  const bool loaded = qhost::ReadImageBytes(file.data(), file.size(), mapType, options, &img, &error);
  if (!loaded) {
    Check(!error.empty() && error.find('\n') == std::string::npos, "a refusal without a one-line reason");
    VSIUnlink(name.c_str());
    return 0;
  }
  const size_t pixelSize = mask ? 2 : 3;
  Check(img.mapType == mapType && img.width == w && img.height == h, "a loaded map of the wrong size or type");
  Check(img.pixels.size() == size_t(w) * size_t(h) * pixelSize, "pixels that do not match the size");
  Check(img.alpha.empty() || img.alpha.size() == size_t(w) * size_t(h), "an alpha band of the wrong size");
  Check(img.georef.valid == placed, "a georeference lost or made up");
  if (placed) Check(std::memcmp(img.georef.transform, t, sizeof t) == 0, "a geotransform changed");
  Check(img.scaling.find('\n') == std::string::npos, "a scaling note of more than one line");

  // A window, read on its own, is that part of the whole.
  if (!mask) {
    // The host opens files by their names only (never GDAL's virtual
    // ones): the raster is read from a real file of those bytes.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vantrel_fuzz_raster_" + std::to_string(getpid()) + ".tif")).string();
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    struct Removed {
      const std::string& p;
      ~Removed() { std::remove(p.c_str()); }
    } removed{path};
    qhost::GdalRaster raster;
    std::string why;
    Check(raster.Open(path, {}, "", &why), "a raster that loaded does not open");
    Check(raster.PlanRgb(options, 0, &why), "a raster that loaded cannot be planned");
    const int x0 = in.Byte() % w, y0 = in.Byte() % h;
    const int ww = 1 + in.Byte() % (w - x0), wh = 1 + in.Byte() % (h - y0);
    std::vector<uint8_t> part(size_t(ww) * size_t(wh) * 3);
    Check(raster.ReadRgb(x0, y0, ww, wh, part.data(), size_t(ww) * 3, nullptr, 0, &why), "a window cannot be read");
    for (int y = 0; y < wh; ++y) {
      Check(std::memcmp(part.data() + size_t(y) * size_t(ww) * 3,
                        img.pixels.data() + (size_t(y0 + y) * size_t(w) + size_t(x0)) * 3, size_t(ww) * 3) == 0,
            "a window differs from the whole");
    }
  }
  VSIUnlink(name.c_str());

  // Written as GeoTIFF and read back: the same pixels, the same place.
  std::vector<uint8_t> out;
  std::string why;
  Check(qhost::EncodeGeoTiff(img, &out, &why), "a loaded map cannot be written as GeoTIFF");
  qhost::Image back;
  Check(qhost::ReadImageBytes(out.data(), out.size(), mapType, &back, &error), "a written GeoTIFF cannot be read");
  Check(back.pixels == img.pixels, "a GeoTIFF round trip changed pixels");
  Check(back.georef.valid == img.georef.valid, "a GeoTIFF round trip lost the georeference");
  if (placed) Check(std::memcmp(back.georef.transform, t, sizeof t) == 0, "a GeoTIFF round trip moved the map");
  return 0;
}
