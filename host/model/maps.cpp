// Maps: one block or a mosaic of tiles, in memory or in the tile store,
// and their pixels row by row.
#include <algorithm>
#include <cstring>

#include "host/model/impl.h"

namespace qhost {

namespace {

uint64_t TilesOf(int32_t w, int32_t h, int32_t T) {
  return static_cast<uint64_t>(w / T + (w % T != 0 ? 1 : 0)) * static_cast<uint64_t>(h / T + (h % T != 0 ? 1 : 0));
}

std::string MiB(uint64_t bytes) { return std::to_string((bytes + (uint64_t(1) << 20) - 1) >> 20) + " MiB"; }

}  // namespace

uint64_t Host::Impl::TileRecordBytes() {
  // Two heap blocks (the tile's memory in an in-memory mosaic, the handle's
  // object) of some 16 bytes of the allocator's each.
  return sizeof(TileMem) + StoredMap::kEntryBytes + sizeof(TileRef) + sizeof(Slot) + 32;
}

std::string Host::Impl::TileRecordRefusal(int32_t w, int32_t h, int32_t T) const {
  // A quarter of the limit at most, and a mebibyte at least (a gibibyte
  // without a limit): the rest is for the pixels.
  const uint64_t allowed = memoryLimit != 0 ? std::max(memoryLimit / 4, uint64_t(1) << 20) : uint64_t(1) << 30;
  const uint64_t records = TilesOf(w, h, T) * TileRecordBytes();
  if (records <= allowed) return std::string();
  int32_t least = T;
  while (least < std::max(w, h) && TilesOf(w, h, least) * TileRecordBytes() > allowed) least *= 2;
  return "a map of " + std::to_string(w) + " x " + std::to_string(h) + " in tiles of " + std::to_string(T) +
         " has " + std::to_string(TilesOf(w, h, T)) + " tiles, whose records take " + MiB(records) + ", past the " +
         MiB(allowed) + (memoryLimit != 0 ? " (a quarter of the memory limit)" : "") +
         " the host gives them: give a tile edge of at least " + std::to_string(least) + " (--tile-size " +
         std::to_string(least) + ")";
}

bool Host::Impl::InitMap(Var& v, int32_t w, int32_t h, int32_t mapType, int32_t tileSize, float scale,
                         bool wrap, std::vector<uint8_t>* pixels, bool forceFileBacked) {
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
  // Past the pixels a whole image holds (its readers' and writers' limit), a
  // map is kept on disk too: written tile by tile or row by row.
  const bool fileBacked =
      forceFileBacked || int64_t{w} * h > inMemoryPixelMax || PastMemory(othersInMemory, blockBytes);
  if (fileBacked && tileSize == 0) tileSize = storeTileSize;
  if (tileSize > 0) {
    // The tile records are held in memory however the pixels are.
    lastStoreError = TileRecordRefusal(w, h, tileSize);
    if (!lastStoreError.empty()) return false;
  }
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
      memBytes += nTiles * TileRecordBytes();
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

void Host::Impl::UpdateStoreBudget() { store.SetBudget(StoreBudgetWith(inMemoryBytes)); }

uint64_t Host::Impl::StoreBudgetWith(uint64_t inMemory) const {
  // Without a limit, maps reach the store only past what one map may hold
  // in memory: a fixed share then.
  if (memoryLimit == 0) return uint64_t(256) << 20;
  // What the maps in memory leave of the limit, and never less than an
  // eighth of it: a store of one tile at a time would read and write tiles
  // over and over for every row.
  const uint64_t left = memoryLimit > inMemory ? memoryLimit - inMemory : 0;
  return std::max(left, memoryLimit / 8);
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
  return CopyWindow(m, 0, y0, m.width, n, rows, intoMap);
}

bool Host::Impl::CopyWindow(MapState& m, int32_t x0, int32_t y0, int32_t w, int32_t n, uint8_t* rows,
                            bool intoMap) {
  if (m.allocMode == 0 || y0 < 0 || n < 0 || y0 > m.height - n || x0 < 0 || w < 0 || x0 > m.width - w) return false;
  const size_t ps = static_cast<size_t>(m.pixelSize);
  const size_t rowBytes = static_cast<size_t>(w) * ps;
  if (m.allocMode == 1) {
    const size_t mapRow = static_cast<size_t>(m.width) * ps;
    uint8_t* at = m.block.data() + static_cast<size_t>(y0) * mapRow + static_cast<size_t>(x0) * ps;
    if (w == m.width) {
      const size_t bytes = static_cast<size_t>(n) * rowBytes;
      if (bytes != 0) intoMap ? std::memcpy(at, rows, bytes) : std::memcpy(rows, at, bytes);
      return true;
    }
    for (int32_t k = 0; k < n && rowBytes != 0; ++k, at += mapRow, rows += rowBytes) {
      intoMap ? std::memcpy(at, rows, rowBytes) : std::memcpy(rows, at, rowBytes);
    }
    return true;
  }
  // A band of rows within one row of tiles at a time, tile by tile; a single
  // row is a piece of every tile across, which then stay in memory together.
  const int32_t T = m.tileSize;
  if (w == 0) return true;
  for (int32_t y = y0; y < y0 + n;) {
    const int32_t ty = y / T;
    const int32_t bandEnd = std::min(y0 + n, (ty + 1) * T);
    for (int32_t tx = x0 / T; tx <= (x0 + w - 1) / T; ++tx) {
      uint8_t* tile = m.TileData(static_cast<size_t>(ty) * static_cast<size_t>(m.tilesX) + static_cast<size_t>(tx),
                                 intoMap);
      if (tile == nullptr) return false;
      const int32_t from = std::max(x0, tx * T), to = std::min(x0 + w, (tx + 1) * T);
      const size_t bytes = static_cast<size_t>(to - from) * ps;
      for (int32_t yy = y; yy < bandEnd; ++yy) {
        uint8_t* row = rows + static_cast<size_t>(yy - y0) * rowBytes + static_cast<size_t>(from - x0) * ps;
        uint8_t* at = tile + (static_cast<size_t>(yy - ty * T) * static_cast<size_t>(T) +
                              static_cast<size_t>(from - tx * T)) * ps;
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
