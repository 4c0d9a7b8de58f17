// Maps: one block or a mosaic of tiles, in memory or in the tile store,
// and their pixels row by row.
#include <algorithm>
#include <cstring>

#include "host/model/impl.h"

namespace qhost {

namespace {
// Largest pixel memory of one map (mosaic padding included), in bytes.
constexpr uint64_t kMaxMapBytes = uint64_t(1) << 31;
}  // namespace

bool Host::Impl::InitMap(Var& v, int32_t w, int32_t h, int32_t mapType, int32_t tileSize, float scale,
                         bool wrap, std::vector<uint8_t>* pixels) {
  if (v.type != QT_MAP) return false;
  const int32_t ps = MapPixelSize(mapType);
  if (ps == 0 || w <= 0 || h <= 0 || tileSize < 0) return false;
  MapState& m = *v.map;
  lastStoreError.clear();
  // Past the memory limit (with the maps already in memory, this one's old
  // pixels aside, as they go), the map is a mosaic in the tile store; a
  // one-block request then gets the host's tile edge.
  const uint64_t blockBytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(ps);
  const uint64_t othersInMemory = inMemoryBytes - m.memBytes;
  const bool fileBacked = memoryLimit != 0 && othersInMemory + blockBytes > memoryLimit;
  if (fileBacked && tileSize == 0) tileSize = storeTileSize;
  std::vector<uint8_t> block;
  std::vector<TileMem> tiles;
  std::unique_ptr<StoredMap> stored;
  int32_t tilesX = 0, tilesY = 0;
  uint64_t memBytes = 0;
  try {
    if (tileSize == 0) {
      if (blockBytes > kMaxMapBytes) return false;
      if (pixels != nullptr && pixels->size() == blockBytes) {
        block.swap(*pixels);
      } else {
        block.assign(static_cast<size_t>(blockBytes), 0);
      }
      memBytes = blockBytes;
    } else {
      tilesX = w / tileSize + (w % tileSize != 0 ? 1 : 0);
      tilesY = h / tileSize + (h % tileSize != 0 ? 1 : 0);
      const uint64_t tileBytes =
          static_cast<uint64_t>(tileSize) * static_cast<uint64_t>(tileSize) * static_cast<uint64_t>(ps);
      const uint64_t nTiles = static_cast<uint64_t>(tilesX) * static_cast<uint64_t>(tilesY);
      // A tile is always one block of memory; the whole map only when it is held in memory.
      if (tileBytes > kMaxMapBytes || nTiles > kSlotMask / 2) return false;
      if (!fileBacked && tileBytes * nTiles > kMaxMapBytes) return false;
      if (fileBacked && tileBytes > SIZE_MAX / 2) return false;
      tiles.resize(static_cast<size_t>(nTiles));
      if (fileBacked) {
        stored = store.NewMap(static_cast<size_t>(nTiles), static_cast<size_t>(tileBytes), &lastStoreError);
        if (!stored) return false;
      } else {
        for (TileMem& t : tiles) t.mem.assign(static_cast<size_t>(tileBytes), 0);
        memBytes = tileBytes * nTiles;
      }
    }
  } catch (...) {
    return false;
  }
  FreeMap(v);
  m.mapType = mapType;
  m.width = w;
  m.height = h;
  m.pixelSize = ps;
  m.allocMode = tileSize == 0 ? 1 : 2;
  m.tileSize = tileSize;
  m.tilesX = tilesX;
  m.tilesY = tilesY;
  m.block.swap(block);
  m.tiles.swap(tiles);
  m.stored = std::move(stored);
  m.memBytes = memBytes;
  inMemoryBytes += memBytes;
  UpdateStoreBudget();
  m.horizScale = scale;
  m.wrap = wrap;
  return true;
}

void Host::Impl::FreeMap(Var& v) {
  MapState& m = *v.map;
  Invalidation what;
  what.storage = &m;
  Invalidate(what);
  for (TileMem& t : m.tiles) {
    if (t.handle != 0) FreeHandle(t.handle);
  }
  std::vector<TileMem>().swap(m.tiles);
  std::vector<uint8_t>().swap(m.block);
  m.stored.reset();
  inMemoryBytes -= m.memBytes;
  m.memBytes = 0;
  UpdateStoreBudget();
  std::vector<uint8_t>().swap(m.alpha);
  m.validity = Validity();
  m.georef = Georef();
  m.mapType = 0;
  m.width = 0;
  m.height = 0;
  m.pixelSize = 0;
  m.allocMode = 0;
  m.tileSize = 0;
  m.tilesX = 0;
  m.tilesY = 0;
}

void Host::Impl::UpdateStoreBudget() {
  // What the maps in memory leave of the limit, and never less than an
  // eighth of it: a store of one tile at a time would read and write tiles
  // over and over for every row.
  const uint64_t left = memoryLimit > inMemoryBytes ? memoryLimit - inMemoryBytes : 0;
  store.SetBudget(std::max(left, memoryLimit / 8));
}

QHANDLE Host::Impl::TileHandle(Var& v, int32_t tx, int32_t ty) {
  MapState& m = *v.map;
  if (m.allocMode != 2 || tx < 0 || ty < 0 || tx >= m.tilesX || ty >= m.tilesY) return 0;
  const int32_t index = ty * m.tilesX + tx;
  TileMem& t = m.tiles[static_cast<size_t>(index)];
  if (t.handle == 0) {
    auto ref = std::make_unique<TileRef>();
    ref->map = &v;
    ref->index = index;
    ref->tx = tx;
    ref->ty = ty;
    t.handle = NewHandle(std::move(ref));
  }
  return t.handle;
}

bool Host::Impl::CopyRows(MapState& m, int32_t y0, int32_t n, uint8_t* rows, bool intoMap) {
  if (m.allocMode == 0 || y0 < 0 || n < 0 || y0 > m.height - n) return false;
  const size_t ps = static_cast<size_t>(m.pixelSize);
  const size_t rowBytes = static_cast<size_t>(m.width) * ps;
  if (m.allocMode == 1) {
    uint8_t* at = m.block.data() + static_cast<size_t>(y0) * rowBytes;
    const size_t bytes = static_cast<size_t>(n) * rowBytes;
    if (bytes != 0) intoMap ? std::memcpy(at, rows, bytes) : std::memcpy(rows, at, bytes);
    return true;
  }
  // A band of rows within one row of tiles at a time, tile by tile; a single
  // row is a piece of every tile across, which then stay in memory together.
  const int32_t T = m.tileSize;
  for (int32_t y = y0; y < y0 + n;) {
    const int32_t ty = y / T;
    const int32_t bandEnd = std::min(y0 + n, (ty + 1) * T);
    for (int32_t tx = 0; tx < m.tilesX; ++tx) {
      uint8_t* tile = m.TileData(static_cast<size_t>(ty) * static_cast<size_t>(m.tilesX) + static_cast<size_t>(tx),
                                 intoMap);
      if (tile == nullptr) return false;
      const int32_t x0 = tx * T;
      const size_t bytes = static_cast<size_t>(std::min(T, m.width - x0)) * ps;
      for (int32_t yy = y; yy < bandEnd; ++yy) {
        uint8_t* row = rows + static_cast<size_t>(yy - y0) * rowBytes + static_cast<size_t>(x0) * ps;
        uint8_t* at = tile + static_cast<size_t>(yy - ty * T) * static_cast<size_t>(T) * ps;
        intoMap ? std::memcpy(at, row, bytes) : std::memcpy(row, at, bytes);
      }
    }
    y = bandEnd;
  }
  return true;
}

std::vector<uint8_t> Host::Impl::ReadPixels(const MapState& cm) const {
  MapState& m = const_cast<MapState&>(cm);
  std::vector<uint8_t> out;
  if (m.allocMode == 0) return out;
  if (m.allocMode == 1) return m.block;
  out.resize(static_cast<size_t>(m.width) * static_cast<size_t>(m.height) * static_cast<size_t>(m.pixelSize));
  if (!const_cast<Impl*>(this)->CopyRows(m, 0, m.height, out.data(), false)) out.clear();
  return out;
}

bool Host::Impl::WritePixels(MapState& m, const uint8_t* px, size_t n) {
  const size_t ps = static_cast<size_t>(m.pixelSize);
  if (m.allocMode == 0 || n != static_cast<size_t>(m.width) * static_cast<size_t>(m.height) * ps) return false;
  return CopyRows(m, 0, m.height, const_cast<uint8_t*>(px), true);
}

std::string Host::Impl::AllocationError(const std::string& path, int32_t w, int32_t h) const {
  return path + ": cannot allocate a map of " + std::to_string(w) + " x " + std::to_string(h) + " pixels" +
         (lastStoreError.empty() ? std::string() : ": " + lastStoreError);
}

}  // namespace qhost
