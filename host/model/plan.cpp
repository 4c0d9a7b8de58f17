// A run planned before it starts: which of its maps the host keeps in the
// tile store, and whether each of them can be held and written so, with the
// disk space and the tiles a routine reads at a time, so that a run that
// would fail on its way is refused before its work, with what would work.
#include <algorithm>
#include <map>

#include "host/files/file_paths.h"
#include "host/files/rows.h"
#include "host/model/impl.h"
#if defined(QHOST_WITH_GDAL)
#include "host/files/gdal_raster.h"
#endif

namespace qhost {

namespace {

std::string MiB(uint64_t bytes) { return std::to_string((bytes + (uint64_t(1) << 20) - 1) >> 20) + " MiB"; }

// The folder a file is written in, as the system names it.
std::string FolderOf(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return ".";
  return sep == 0 ? path.substr(0, 1) : path.substr(0, sep);
}

// The bytes of an output file where its format stores the pixels as they
// are (BMP rows padded to four bytes, 16-bit PGM); 0 where it compresses
// them, which no size before the writing can tell.
uint64_t UncompressedFileBytes(const std::string& ext, int32_t mapType, int32_t w, int32_t h) {
  if (ext == "bmp" && mapType == QM_RGB) return 54 + ((uint64_t(w) * 3 + 3) / 4 * 4) * uint64_t(h);
  if (ext == "pgm" && mapType == QM_CLUSTER) return 32 + uint64_t(w) * uint64_t(h) * 2;
  return 0;
}

// The tiles a routine reads at a time: the neighbourhood of tiles its
// window reaches from one tile of its input, and one of its output; or one
// tile of each of the (at most three) maps of a tile walk.
uint64_t TilesAtATime(int32_t windowRadius, int32_t T) {
  if (windowRadius <= 0) return 3;
  const uint64_t k = 1 + 2 * ((uint64_t(windowRadius) + uint64_t(T) - 1) / uint64_t(T));
  return k * k + 1;
}

}  // namespace

void Host::SetInMemoryPixelMax(int64_t pixels) { impl_->inMemoryPixelMax = pixels > 0 ? pixels : kMaxImagePixels; }

bool Host::ProbeImageSize(const std::string& path, int32_t* width, int32_t* height) {
  RowImageHeader rows;
  if (ProbeRowImage(path, &rows)) {
    *width = rows.width;
    *height = rows.height;
    return true;
  }
#if defined(QHOST_WITH_GDAL)
  std::string why;
  if (!CheckInputFile(path, INT64_MAX, &why) || !GdalRaster::Identify(path)) return false;
  GdalRaster raster;
  if (!raster.OpenAnySize(path, &why)) {
    GdalRaster other;
    if (!other.Open(path, {}, "", &why)) return false;
    *width = other.Width();
    *height = other.Height();
    return true;
  }
  *width = raster.Width();
  *height = raster.Height();
  return true;
#else
  return false;
#endif
}

bool Host::PlanRun(std::vector<PlannedMap>* maps, int32_t windowRadius, bool pickTileSize, std::string* why) {
  Impl& I = *impl_;
  why->clear();
  // Which maps go to the store, in the order the run makes them.
  uint64_t inMemory = I.inMemoryBytes;
  int32_t side = 0;
  bool anyStored = false;
  for (PlannedMap& m : *maps) {
    const uint64_t bytes = uint64_t(m.width) * uint64_t(m.height) * uint64_t(MapPixelSize(m.mapType));
    m.fileBacked = m.keepOnDisk || int64_t{m.width} * m.height > I.inMemoryPixelMax || I.PastMemory(inMemory, bytes);
    if (!m.fileBacked) inMemory += bytes;
    if (m.fileBacked) side = std::max(side, std::max(m.width, m.height));
    anyStored = anyStored || m.fileBacked;
  }
  // Each output as it will be held: a format that cannot hold its size, or
  // one that cannot take a map kept on disk.
  for (const PlannedMap& m : *maps) {
    if (m.outPath.empty()) continue;
    const std::string ext = FileExtension(m.outPath);
    const std::string limit = RowFormatLimit(ext, m.mapType, m.width, m.height);
    if (!limit.empty()) {
      *why = limit;
      return false;
    }
    if (m.fileBacked) {
      *why = StoredWriteRefusal(m.outPath, ext, m.mapType, m.width, m.height);
      if (!why->empty()) return false;
    }
  }
  // Scratch space (tiles padded to their edge), then the tiles a routine
  // reads at a time in what the limit leaves for them, the tile records,
  // and the outputs' folders.
  int32_t T = I.storeTileSize;
  uint64_t scratch = 0;
  for (const PlannedMap& m : *maps) {
    if (!m.fileBacked) continue;
    const uint64_t across = (uint64_t(m.width) + T - 1) / T, down = (uint64_t(m.height) + T - 1) / T;
    scratch += across * down * uint64_t(T) * uint64_t(T) * uint64_t(MapPixelSize(m.mapType));
  }
  const int64_t freeScratch = TileStore::FreeScratchBytes();
  if (scratch != 0 && freeScratch >= 0 && uint64_t(freeScratch) < scratch) {
    *why = "not enough disk space for scratch files in " + TileStore::ScratchDir() + ": the run needs about " +
           MiB(scratch) + ", " + MiB(uint64_t(freeScratch)) +
           " are free (set TMPDIR to a larger disk, or raise --memory-limit)";
    return false;
  }
  if (anyStored) {
    const uint64_t budget = I.StoreBudgetWith(inMemory);
    auto fits = [&](int32_t edge) {
      const int32_t e = std::min(edge, side);
      return TilesAtATime(windowRadius, e) * uint64_t(e) * uint64_t(e) * 3 <= budget;
    };
    if (!fits(T)) {
      int32_t smaller = T;
      while (smaller > 16 && !fits(smaller)) smaller /= 2;
      const int32_t e = std::min(T, side);
      const uint64_t tile = uint64_t(e) * uint64_t(e) * 3, need = TilesAtATime(windowRadius, e);
      if (pickTileSize && fits(smaller)) {
        I.storeTileSize = smaller;
        T = smaller;
      } else {
        *why = "tiles of " + std::to_string(e) + " x " + std::to_string(e) + " pixels (" + MiB(tile) + " each): the " +
               MiB(budget) + " the memory limit leaves for maps kept on disk hold " + std::to_string(budget / tile) +
               (windowRadius > 0 ? ", and a window of half-width " + std::to_string(windowRadius) + " reads " +
                                       std::to_string(need) + " at a time (its input's tiles around one, and one of "
                                       "its output's)"
                                 : ", and the routine holds " + std::to_string(need) + " at a time (one of each map)") +
               ": " +
               (fits(smaller) ? "give --tile-size " + std::to_string(smaller) + " or less, or " : std::string()) +
               "raise --memory-limit so that " + MiB(need * tile) + " are left for them";
        return false;
      }
    }
  }
  // An output kept on disk and written row by row reads a row of its tiles
  // at a time: past the budget, every row would read them all again.
  for (const PlannedMap& m : *maps) {
    if (!m.fileBacked || m.outPath.empty() || CanWriteTiles(FileExtension(m.outPath), m.mapType)) continue;
    const uint64_t budget = I.StoreBudgetWith(inMemory);
    const uint64_t across = (uint64_t(m.width) + T - 1) / T;
    const uint64_t row = across * uint64_t(T) * uint64_t(T) * uint64_t(MapPixelSize(m.mapType));
    if (row > budget) {
      *why = "cannot write image file '" + m.outPath + "' within the memory limit: it is written row by row from " +
             std::to_string(across) + " tiles across (" + MiB(row) + "), past the " + MiB(budget) +
             " the limit leaves for maps kept on disk: raise --memory-limit so that " + MiB(row) +
             " are left for them";
      return false;
    }
  }
  for (const PlannedMap& m : *maps) {
    if (!m.fileBacked) continue;
    const std::string records = I.TileRecordRefusal(m.width, m.height, T);
    if (!records.empty()) {
      *why = records;
      return false;
    }
  }
  std::map<std::string, uint64_t> folders;
  for (const PlannedMap& m : *maps) {
    if (m.outPath.empty()) continue;
    const uint64_t bytes = UncompressedFileBytes(FileExtension(m.outPath), m.mapType, m.width, m.height);
    if (bytes == 0) continue;
    const std::string folder = FolderOf(m.outPath);
    const uint64_t need = folders[folder] += bytes;
    const int64_t free = TileStore::FreeBytesIn(folder);
    if (free >= 0 && uint64_t(free) < need) {
      *why = "not enough disk space in " + folder + " for " + m.outPath + ": the run writes about " + MiB(need) +
             " there, " + MiB(uint64_t(free)) + " are free";
      return false;
    }
  }
  return true;
}

}  // namespace qhost
