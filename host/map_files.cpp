// The load and save policy of the host's maps: which reader takes a file
// (decoded whole, read row by row, or block by block into the tile store),
// which writer a map goes out through, and the handles of the formats.
#include <algorithm>
#include <cstring>

#include "host/model/impl.h"
#include "host/files/file_paths.h"
#include "host/files/image_files.h"
#include "host/files/internal.h"
#include "host/files/rows.h"
#if defined(QHOST_WITH_GDAL)
#include <gdal.h>

#include "host/files/gdal_raster.h"
#endif

namespace qhost {

namespace {
// Where a map just loaded lies, kept for the maps of its size that a run
// saves without a georeference of their own (the first of each size).
void RememberGeoref(std::vector<Host::Impl::LoadedGeoref>* loaded, MapState* m, const Georef& georef) {
  if (!georef.valid) return;
  m->georef = georef;
  for (const Host::Impl::LoadedGeoref& g : *loaded)
    if (g.width == m->width && g.height == m->height) return;
  loaded->push_back({m->width, m->height, georef});
}
}  // namespace

bool Host::Impl::WouldBeFileBacked(const MapState& m, int32_t w, int32_t h, int32_t pixelSize) const {
  const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(pixelSize);
  return PastMemory(inMemoryBytes - m.memBytes, bytes);
}

bool Host::Impl::LoadFile(Var& v, const std::string& path, int32_t mapType, int32_t tileSize) {
  // An image that goes to the tile store is read row by row where its
  // format allows, never decoded whole into memory.
  // (So is one the run asked to keep on disk, loadsOnDisk.)
  RowImageHeader rows;
  if (mapType == QM_RGB && ProbeRowImage(path, &rows) &&
      (loadsOnDisk || WouldBeFileBacked(*v.map, rows.width, rows.height, 3))) {
    if (!InitMap(v, rows.width, rows.height, QM_RGB, tileSize, 1.0f, false, nullptr, loadsOnDisk)) {
      lastFileError = AllocationError(path, rows.width, rows.height);
      return false;
    }
    MapState& m = *v.map;
    std::string err;
    if (!ReadImageRows(path, rows, [&](int32_t y, const uint8_t* rgb) {
          return CopyRows(m, y, 1, const_cast<uint8_t*>(rgb), true);
        }, &err)) {
      FreeMap(v);
      lastFileError = err;
      return false;
    }
    m.name = BaseNameNoExt(path);
    lastFileError.clear();
    return true;
  }
  // So is a file whose format decodes it row by row (a PNG), from its bytes
  // mapped: the memory of a few rows, not of the image.
  if (!loadOptions.stb && !loadOptions.generalPng) {
    RowStream stream;
    const int32_t ps = MapPixelSize(mapType);
    const auto keptOnDisk = [&](int32_t w, int32_t h) {
      return loadsOnDisk || int64_t{w} * h > inMemoryPixelMax || WouldBeFileBacked(*v.map, w, h, ps);
    };
    if (stream.Open(path, mapType, keptOnDisk)) {
      lastFileError = stream.PastLimit(memoryLimit);
      if (!lastFileError.empty()) return false;
      if (!InitMap(v, stream.Width(), stream.Height(), mapType, tileSize, 1.0f, false, nullptr, loadsOnDisk)) {
        lastFileError = AllocationError(path, stream.Width(), stream.Height());
        return false;
      }
      MapState& m = *v.map;
      std::string err;
      if (!stream.Read([&](int32_t y, const uint8_t* row) { return CopyRows(m, y, 1, const_cast<uint8_t*>(row), true); },
                       &err)) {
        FreeMap(v);
        lastFileError = err;
        return false;
      }
      m.name = BaseNameNoExt(path);
#if defined(QHOST_WITH_GDAL)
      Georef georef;
      imagefiles::ReadSidecarGeoref(path, &georef);
      RememberGeoref(&loadedGeorefs, &m, georef);
#endif
      lastFileError.clear();
      return true;
    }
    // A file of that format that is decoded whole instead, past the limit
    // (and so kept on disk): refused where its whole decode would be more
    // than the limit lets the run hold.
    lastFileError = stream.PastLimit(memoryLimit);
    if (!lastFileError.empty()) return false;
  }
#if defined(QHOST_WITH_GDAL)
  std::string why;
  if (mapType == QM_RGB && !loadOptions.stb && CheckInputFile(path, INT64_MAX, &why) &&
      GdalRaster::Identify(path)) {
    GdalRaster raster;
    if (raster.OpenAnySize(path, &why)) {
      // Past what is decoded whole, a raster goes to the tile store whatever
      // the limit: a larger limit must not refuse what a smaller one takes.
      const bool pastDecode = int64_t{raster.Width()} * raster.Height() > inMemoryPixelMax ||
                              raster.Width() > kMaxImageEdge || raster.Height() > kMaxImageEdge;
      if (pastDecode || loadsOnDisk || WouldBeFileBacked(*v.map, raster.Width(), raster.Height(), 3)) {
        return LoadRasterBlocks(v, path, raster, tileSize, pastDecode || loadsOnDisk);
      }
    }
  }
#endif
  Image img;
  std::string err;
  if (!ReadImageFile(path, mapType, loadOptions, &img, &err)) {
    lastFileError = err.empty() ? path + ": cannot read the image" : err;
    return false;
  }
  const size_t expect = static_cast<size_t>(img.width) * static_cast<size_t>(img.height) *
                        static_cast<size_t>(MapPixelSize(img.mapType));
  if (img.mapType != mapType || img.pixels.size() != expect || expect == 0) {
    lastFileError = path + ": the image reader gave no usable pixels";
    return false;
  }
  // Tiles are allocated whole: an edge beyond the image's larger side would
  // only allocate pixels outside the map, so the mosaic is one tile of that
  // side then.
  if (tileSize > 0) tileSize = std::min(tileSize, std::max(img.width, img.height));
  // A map of one block takes the decoded pixels as they are, without a copy.
  if (!InitMap(v, img.width, img.height, img.mapType, tileSize, 1.0f, false, &img.pixels, loadsOnDisk)) {
    lastFileError = AllocationError(path, img.width, img.height);
    return false;
  }
  if (!img.pixels.empty() && !WritePixels(*v.map, img.pixels.data(), img.pixels.size())) {
    FreeMap(v);
    lastFileError = path + ": the map cannot take its pixels (the tile store failed)";
    return false;
  }
  v.map->name = BaseNameNoExt(path);
  v.map->alpha = std::move(img.alpha);
  v.map->validity = std::move(img.validity);
  RememberGeoref(&loadedGeorefs, v.map.get(), img.georef);
  if (!img.scaling.empty() && ui != nullptr) ui->FileNote(path, img.scaling);
  if (v.map->validity.invalid > 0 && ui != nullptr) ui->FileNoData(path, v.map->validity);
  lastFileError.clear();
  return true;
}

#if defined(QHOST_WITH_GDAL)
bool Host::Impl::LoadRasterBlocks(Var& v, const std::string& path, GdalRaster& raster, int32_t tileSize,
                                  bool forceFileBacked) {
  const std::string prefix = CannotReadImage(path);
  std::string why;
  if (!raster.PlanRgb(loadOptions, 0, &why)) {
    lastFileError = prefix + why;
    return false;
  }
  const int32_t W = raster.Width(), H = raster.Height();
  if (!InitMap(v, W, H, QM_RGB, tileSize, 1.0f, false, nullptr, forceFileBacked)) {
    lastFileError = AllocationError(path, W, H);
    return false;
  }
  // Windows of a row of the file's blocks (at least 16 rows, at most 256)
  // into the map's tiles, as wide as a sixteenth of the limit holds (1024
  // columns at least): a raster a million pixels wide reads a
  // piece of the row at a time, not the row. GDAL's block cache holds that
  // window's blocks meanwhile, and no more.
  MapState& m = *v.map;
  const uint64_t cap = std::max<uint64_t>(uint64_t(1) << 20, (memoryLimit != 0 ? memoryLimit : uint64_t(1) << 30) / 16);
  int32_t rows = std::min(H, std::max(16, std::min(256, raster.BlockHeight())));
  rows = static_cast<int32_t>(std::max<uint64_t>(1, std::min<uint64_t>(uint64_t(rows), cap / 3)));
  // Whole kibipixels across, which take the common block widths (up to 1024) whole.
  const uint64_t across = std::max<uint64_t>(1, cap / (uint64_t(1024) * 3 * uint64_t(rows)));
  const int32_t cols = static_cast<int32_t>(std::min<uint64_t>(uint64_t(W), across * 1024));
  std::vector<uint8_t> band(static_cast<size_t>(cols) * 3 * static_cast<size_t>(rows));
  // The pixels without data are counted, not kept pixel by pixel: a mask of
  // a map kept on disk would be as large as the memory it saves.
  Validity validity;
  std::vector<uint8_t> valid(raster.HasValidity() ? static_cast<size_t>(cols) * static_cast<size_t>(rows) : 0);
  const GIntBig oldCache = GDALGetCacheMax64();
  GDALSetCacheMax64(std::max<GIntBig>(GIntBig(8) << 20, GIntBig(cols) * 3 * rows + (GIntBig(2) << 20)));
  bool ok = true;
  for (int32_t y0 = 0; ok && y0 < H; y0 += rows) {
    const int32_t n = std::min(rows, H - y0);
    for (int32_t x0 = 0; ok && x0 < W; x0 += cols) {
      const int32_t w = std::min(cols, W - x0);
      ok = raster.ReadRgb(x0, y0, w, n, band.data(), static_cast<size_t>(w) * 3, nullptr, 0, &why);
      if (ok && !valid.empty()) {
        ok = raster.ReadValidity(x0, y0, w, n, valid.data(), static_cast<size_t>(w), &why);
        if (ok) TallyInvalid(band.data(), valid.data(), static_cast<size_t>(w) * static_cast<size_t>(n), &validity);
      }
      if (!ok) {
        lastFileError = prefix + why;
      } else if (!CopyWindow(m, x0, y0, w, n, band.data(), true)) {
        ok = false;
        lastFileError = prefix + "the map cannot take its pixels (the tile store failed)";
      }
    }
  }
  GDALSetCacheMax64(oldCache);
  if (!ok) {
    FreeMap(v);
    return false;
  }
  m.name = BaseNameNoExt(path);
  RememberGeoref(&loadedGeorefs, &m, raster.GetGeoref());
  if (!raster.ScalingNote().empty() && ui != nullptr) ui->FileNote(path, raster.ScalingNote());
  if (validity.invalid > 0) {
    validity.source = raster.ValiditySource();
    m.validity = validity;
    if (ui != nullptr) ui->FileNoData(path, m.validity);
  }
  lastFileError.clear();
  return true;
}
#endif

bool Host::Impl::SaveFile(Var& v, const std::string& path, const std::string& ext) {
  MapState& m = *v.map;
  if (m.allocMode == 0) {
    lastFileError = path + ": the map holds no pixels";
    return false;
  }
  if (!CanWriteFormat(ext, m.mapType)) {
    lastFileError = path + ": cannot write this map as " + (ext.empty() ? std::string("(no extension)") : ext);
    return false;
  }
  // Refused before anything is written: a format that cannot hold the map.
  const std::string limit = RowFormatLimit(ext, m.mapType, m.width, m.height);
  if (!limit.empty()) {
    lastFileError = "cannot write image file '" + path + "': " + limit;
    return false;
  }
  std::string err;
  // Its own georeference, else that of the first map of its size loaded.
  Georef georef = m.georef;
  for (const LoadedGeoref& g : loadedGeorefs) {
    if (georef.valid) break;
    if (g.width == m.width && g.height == m.height) georef = g.georef;
  }
  if (m.stored) {
    // A file-backed map goes out tile by tile (GeoTIFF) or row by row, never gathered.
    if (CanWriteTiles(ext, m.mapType)) {
      const size_t tilesX = static_cast<size_t>(m.tilesX);
      if (!WriteImageTiles(path, ext, m.mapType, m.width, m.height, m.tileSize, georef,
                           [&](int32_t tx, int32_t ty) -> const uint8_t* {
                             return m.TileData(static_cast<size_t>(ty) * tilesX + static_cast<size_t>(tx), false);
                           },
                           &err)) {
        lastFileError = err;
        return false;
      }
      lastFileError.clear();
      return true;
    }
    if (!CanWriteRows(ext, m.mapType)) {
      lastFileError = StoredWriteRefusal(path, ext, m.mapType, m.width, m.height);
      return false;
    }
    if (!WriteImageRows(path, ext, m.mapType, m.width, m.height,
                        [&](int32_t y, uint8_t* row) { return CopyRows(m, y, 1, row, false); }, &err)) {
      lastFileError = err;
      return false;
    }
    // Where it lies on the ground, beside it, as for maps in memory.
    if (WritesGeorefBeside(ext) && !imagefiles::WriteGeorefSidecars(path, georef, &err)) {
      lastFileError = "cannot write image file '" + path + "': " + err;
      return false;
    }
    lastFileError.clear();
    return true;
  }
  Image img;
  img.mapType = m.mapType;
  img.width = m.width;
  img.height = m.height;
  img.georef = georef;
  bool written = false;
  if (m.allocMode == 1) {
    // A map of one block lends its pixels to the writer, which only reads
    // them, and gets them back: no copy of the whole map.
    struct Lent {
      std::vector<uint8_t>& block;
      std::vector<uint8_t>& pixels;
      ~Lent() { block.swap(pixels); }
    } lent{m.block, img.pixels};
    m.block.swap(img.pixels);
    written = WriteImageFile(path, ext, img, &err);
  } else {
    img.pixels = ReadPixels(m);
    written = WriteImageFile(path, ext, img, &err);
  }
  if (!written) {
    lastFileError = err.empty() ? path + ": cannot write the image" : err;
    return false;
  }
  lastFileError.clear();
  return true;
}

std::string StoredWriteRefusal(const std::string& path, const std::string& ext, int32_t mapType, int32_t w,
                               int32_t h) {
  if (CanWriteTiles(ext, mapType) || CanWriteRows(ext, mapType)) return std::string();
  return "cannot write image file '" + path + "': a map of " + std::to_string(w) + " x " + std::to_string(h) +
         " kept on disk is written row by row, which " + ext + " files cannot be here: save it as " +
         StoredMapFormats(mapType);
}

// ---------------------------------------------------------------------------
// Formats: one persistent handle per extension the host can write.

QHANDLE Host::Impl::FormatByExt(const std::string& rawExt, int32_t mapType) {
  const std::string ext = Lower(rawExt);
  if (ext.empty() || !CanWriteFormat(ext, mapType)) return 0;
  auto it = formats.find(ext);
  if (it != formats.end()) return it->second;
  auto f = std::make_unique<Format>();
  f->ext = ext;
  const QHANDLE h = NewHandle(std::move(f));
  if (h != 0) formats[ext] = h;
  return h;
}

}  // namespace qhost
