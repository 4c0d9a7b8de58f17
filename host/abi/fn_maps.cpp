// The host functions of maps ("map.*"), but for the per-pixel reads and
// writes (fn_pixels.cpp).
#include "host/abi/call.h"

namespace qhost {

namespace {

bool QOR_CALL hf_map_Init(QPLUGINID pid, QHANDLE map, int32_t width, int32_t height, int32_t mapType,
                          float horizScale, bool wrap) {
  return Run<bool>(pid, QF_map_Init, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
    // The 0 is the tile size and asks InitMap for one block; CombineMosaic relies on the same
    // value. The Var is passed rather than its MapState, because InitMap works on the variable
    // that owns the state.
    return v && H.InitMap(*v, width, height, mapType, 0, horizScale, wrap);
  }, map, width, height, mapType, horizScale, wrap);
}

bool QOR_CALL hf_map_Init2(QPLUGINID pid, QHANDLE map, int32_t width, int32_t height, int32_t mapType,
                           float horizScale, bool wrap, int32_t reserved, int32_t tileSize) {
  return Run<bool>(pid, QF_map_Init2, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
    // A tile size of 0 would mean one block, as in Init, so only positive sizes are accepted and a
    // refused call leaves the map as it was. The value of reserved goes to Run with the other
    // arguments but has no effect on the map.
    return v && tileSize > 0 && H.InitMap(*v, width, height, mapType, tileSize, horizScale, wrap);
  }, map, width, height, mapType, horizScale, wrap, reserved, tileSize);
}

bool QOR_CALL hf_map_Free(QPLUGINID pid, QHANDLE map) {
  return Run<bool>(pid, QF_map_Free, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
    // False means that the handle is no map; once the variable is found, the answer is true
    // whatever the map held before.
    if (!v) return false;
    H.FreeMap(*v);
    return true;
  }, map);
}

// The plain getters of a map: the field of a live map, else 0.
#define QH_MAP_GETTER(R, op, expr)                                         \
  R QOR_CALL hf_map_##op(QPLUGINID pid, QHANDLE map) {                     \
    return Run<R>(pid, QF_map_##op, B(R) {                                 \
      const MapState* m = H.GetMap(map);                                   \
      return m ? static_cast<R>(expr) : R();                               \
    }, map);                                                               \
  }
// Each line below makes one host function. The expression is evaluated only when GetMap finds the
// map; otherwise the answer is R(), that is 0, 0.0 or false, which a live map can give as well.
// The mosaic flag is not a field of its own but derived from allocMode: 2 answers true, while 0
// and 1 answer false. A getter added here also needs its slot in AddMapFunctions.
QH_MAP_GETTER(int32_t, GetMapType, m->mapType)
QH_MAP_GETTER(int32_t, GetPixelSize, m->pixelSize)
QH_MAP_GETTER(bool, GetWrapFlag, m->wrap)
QH_MAP_GETTER(bool, GetBusyFlag, m->busy)
QH_MAP_GETTER(int32_t, GetWidth, m->width)
QH_MAP_GETTER(int32_t, GetHeight, m->height)
QH_MAP_GETTER(float, GetHorizScale, m->horizScale)
QH_MAP_GETTER(bool, GetMosaicFlag, m->allocMode == 2)
QH_MAP_GETTER(int32_t, GetMosaicTileSize, m->tileSize)
QH_MAP_GETTER(int32_t, GetMosaicTilesX, m->tilesX)
QH_MAP_GETTER(int32_t, GetMosaicTilesY, m->tilesY)
QH_MAP_GETTER(int32_t, GetAllocMode, m->allocMode)
#undef QH_MAP_GETTER

bool QOR_CALL hf_map_SetWrapFlag(QPLUGINID pid, QHANDLE map, bool wrap) {
  return Run<bool>(pid, QF_map_SetWrapFlag, B(bool) {
    MapState* m = H.GetMap(map);
    if (!m) return false;
    // Only the flag changes; the pixels and the size stay as they are.
    m->wrap = wrap;
    return true;
  }, map, wrap);
}

// A try-lock: setting a busy map fails; clearing always succeeds.
bool QOR_CALL hf_map_SetBusyFlag(QPLUGINID pid, QHANDLE map, bool busy) {
  return Run<bool>(pid, QF_map_SetBusyFlag, B(bool) {
    MapState* m = H.GetMap(map);
    if (!m) return false;
    // The test and the set must stay in one call, or two callers could both believe they got the
    // map. Of two calls with true in a row, the first answers true and the second false, with the
    // flag still set. No owner is recorded, so a clear is accepted whoever set it.
    if (busy && m->busy) return false;
    m->busy = busy;
    return true;
  }, map, busy);
}

bool QOR_CALL hf_map_GetMinMaxAlt(QPLUGINID pid, QHANDLE map, float* minAlt, float* maxAlt) {
  return Run<bool>(pid, QF_map_GetMinMaxAlt, B(bool) {
    MapState* m = H.GetMap(map);
    // Both pointers are required and tested before either is written, so a caller gets both values
    // or neither.
    if (!m || !minAlt || !maxAlt) return false;
    *minAlt = m->minAlt;
    *maxAlt = m->maxAlt;
    return true;
  }, map, minAlt, maxAlt);
}

bool QOR_CALL hf_map_SetMinMaxAlt(QPLUGINID pid, QHANDLE map, float minAlt, float maxAlt) {
  return Run<bool>(pid, QF_map_SetMinMaxAlt, B(bool) {
    MapState* m = H.GetMap(map);
    if (!m) return false;
    // The two values are stored as given, without a look at the pixels or at their order;
    // GetMinMaxAlt hands back just these fields.
    m->minAlt = minAlt;
    m->maxAlt = maxAlt;
    return true;
  }, map, minAlt, maxAlt);
}

bool QOR_CALL hf_map_SetHorizScale(QPLUGINID pid, QHANDLE map, float scale) {
  return Run<bool>(pid, QF_map_SetHorizScale, B(bool) {
    MapState* m = H.GetMap(map);
    if (!m) return false;
    // Changes the same field that Init fills from its horizScale argument, without setting up the
    // map again. CombineMosaic and SplitToMosaic carry the current value over.
    m->horizScale = scale;
    return true;
  }, map, scale);
}

int32_t QOR_CALL hf_map_GetFlag(QPLUGINID pid, QHANDLE map, int32_t flagID) {
  return Run<int32_t>(pid, QF_map_GetFlag, B(int32_t) {
    MapState* m = H.GetMap(map);
    if (!m) return 0;
    // Looked up with find rather than [], so that asking for a flag does not add an entry. A flag
    // that was never set reads as 0, the same as one set to 0.
    auto it = m->flags.find(flagID);
    return it == m->flags.end() ? 0 : it->second;
  }, map, flagID);
}

bool QOR_CALL hf_map_SetFlag(QPLUGINID pid, QHANDLE map, int32_t flagID, int32_t value) {
  return Run<bool>(pid, QF_map_SetFlag, B(bool) {
    MapState* m = H.GetMap(map);
    if (!m) return false;
    // Adds the flag or overwrites its old value; any flagID is accepted. Setting 0 keeps an entry,
    // which GetFlag answers just like a missing one.
    m->flags[flagID] = value;
    return true;
  }, map, flagID, value);
}

QHANDLE QOR_CALL hf_map_GetSettingsList(QPLUGINID pid, QHANDLE map) {
  return Run<QHANDLE>(pid, QF_map_GetSettingsList, UNSUPPORTED(QHANDLE), map);
}

bool QOR_CALL hf_map_SaveFile(QPLUGINID pid, QHANDLE map, const char* fileName, QHANDLE format, int32_t a,
                              int32_t b) {
  return Run<bool>(pid, QF_map_SaveFile, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
    if (!v || !fileName) return false;
    Format* f = H.GetFormat(format);
    // Tested after fileName, because the message is built from it. A null name or a handle that is
    // no map also fails, but leaves lastFileError as it was, so an older message may still stand
    // there.
    if (!f) {
      H.lastFileError = std::string(fileName) + ": no file format";
      return false;
    }
    // The extension comes from the format, not from the end of fileName. It is copied so that
    // SaveFile does not depend on the Format entry while it runs.
    const std::string ext = f->ext;
    return H.SaveFile(*v, fileName, ext);
  }, map, fileName, format, a, b);
}

bool QOR_CALL hf_map_LoadFile(QPLUGINID pid, QHANDLE map, const char* fileName, int32_t mapType, int32_t a,
                              int32_t b, int32_t c) {
  return Run<bool>(pid, QF_map_LoadFile, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
    if (!v || !fileName) return false;
    // Only these two map types can be loaded; any other is refused before the file or the map is
    // touched, and its number is put into the message.
    if (mapType != QM_RGB && mapType != QM_CLUSTER) {
      H.lastFileError = std::string(fileName) + ": cannot load as map type " + std::to_string(mapType);
      return false;
    }
    // The caller has no say in the tile size: it is the host's own loadTileSize, the same for each
    // load until the host changes it. The arguments a, b and c are not used for the load.
    return H.LoadFile(*v, fileName, mapType, H.loadTileSize);
  }, map, fileName, mapType, a, b, c);
}

void QOR_CALL hf_map_GetNameInProject(QPLUGINID pid, QHANDLE map, QHANDLE str) {
  Run<void>(pid, QF_map_GetNameInProject, B(void) {
    if (MapState* m = H.GetMap(map)) {
      // The name is copied before SetStr changes another variable of the same host. If map is no
      // map, str keeps its old text, and with no result the caller is not told.
      const std::string name = m->name;
      SetStr(H, str, name);
    }
  }, map, str);
}

// In the functions whose body is UNSUPPORTED, the map handle is not looked up here; the arguments
// are only handed to Run. They still get their slots in AddMapFunctions.
bool QOR_CALL hf_map_InitMosaic(QPLUGINID pid, QHANDLE map, const char* project) {
  return Run<bool>(pid, QF_map_InitMosaic, UNSUPPORTED(bool), map, project);
}
bool QOR_CALL hf_map_LoadMosaic(QPLUGINID pid, QHANDLE map, const char* fileName) {
  return Run<bool>(pid, QF_map_LoadMosaic, UNSUPPORTED(bool), map, fileName);
}
bool QOR_CALL hf_map_SaveMosaic(QPLUGINID pid, QHANDLE map) {
  return Run<bool>(pid, QF_map_SaveMosaic, UNSUPPORTED(bool), map);
}
QHANDLE QOR_CALL hf_map_GetFormat(QPLUGINID pid, QHANDLE map) {
  return Run<QHANDLE>(pid, QF_map_GetFormat, UNSUPPORTED(QHANDLE), map);
}
bool QOR_CALL hf_map_SetFormat(QPLUGINID pid, QHANDLE map, QHANDLE format) {
  return Run<bool>(pid, QF_map_SetFormat, UNSUPPORTED(bool), map, format);
}
bool QOR_CALL hf_map_GetFilename(QPLUGINID pid, QHANDLE map, QHANDLE str) {
  return Run<bool>(pid, QF_map_GetFilename, UNSUPPORTED(bool), map, str);
}

// A mosaic made one block again, and a block cut into tiles.
bool QOR_CALL hf_map_CombineMosaic(QPLUGINID pid, QHANDLE map) {
  return Run<bool>(pid, QF_map_CombineMosaic, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
    // Mode 0 is refused, as there are no pixels to carry over. A map that is one block already
    // passes and is simply built again.
    if (!v || v->map->allocMode == 0) return false;
    const MapState& m = *v->map;
    // The pixels must be taken out before InitMap, which sets up the storage anew; read
    // afterwards, the old picture would be gone.
    const std::vector<uint8_t> px = H.ReadPixels(m);
    // Size, type, scale and wrap are passed on unchanged; only the tile size, 0, differs. The
    // state is then reached through v->map again, so nothing relies on m after InitMap. If InitMap
    // fails, the && skips the write.
    return H.InitMap(*v, m.width, m.height, m.mapType, 0, m.horizScale, m.wrap) &&
           H.WritePixels(*v->map, px.data(), px.size());
  }, map);
}
bool QOR_CALL hf_map_SplitToMosaic(QPLUGINID pid, QHANDLE map, int32_t tileSize) {
  return Run<bool>(pid, QF_map_SplitToMosaic, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
    // A tile size of 0 would make one block, so it is refused here. A map that is a mosaic already
    // is accepted and can be cut again with another tile size.
    if (!v || v->map->allocMode == 0 || tileSize <= 0) return false;
    const MapState& m = *v->map;
    const std::vector<uint8_t> px = H.ReadPixels(m);
    // The same steps as in CombineMosaic, but with the tile size given: copy out, set up, write
    // back, in this order.
    return H.InitMap(*v, m.width, m.height, m.mapType, tileSize, m.horizScale, m.wrap) &&
           H.WritePixels(*v->map, px.data(), px.size());
  }, map, tileSize);
}

bool QOR_CALL hf_map_SaveMosaicAs(QPLUGINID pid, QHANDLE map, const char* fileName) {
  return Run<bool>(pid, QF_map_SaveMosaicAs, UNSUPPORTED(bool), map, fileName);
}
bool QOR_CALL hf_map_ExportMap(QPLUGINID pid, QHANDLE map, const char* fileName, QHANDLE format) {
  return Run<bool>(pid, QF_map_ExportMap, UNSUPPORTED(bool), map, fileName, format);
}
bool QOR_CALL hf_map_ExportMosaic(QPLUGINID pid, QHANDLE map, const char* fileName, QHANDLE format) {
  return Run<bool>(pid, QF_map_ExportMosaic, UNSUPPORTED(bool), map, fileName, format);
}

void* QOR_CALL hf_map_GetDataPtr(QPLUGINID pid, QHANDLE map) {
  return Run<void*>(pid, QF_map_GetDataPtr, B(void*) {
    MapState* m = H.GetMap(map);
    // Only a map in one block has a single run of bytes to point at; a mosaic answers null, and so
    // does a map with refuseDirect set. Callers must be ready for null and go through GetPixel and
    // SetPixel or the tiles instead.
    if (!m || m->allocMode != 1 || m->refuseDirect) return nullptr;
    // This is the map's own storage, not a copy: writes through it change the map at once. The
    // pointer must not be kept across a call that sets up or frees the map.
    return m->block.data();
  }, map);
}

bool QOR_CALL hf_map_LinInterp(QPLUGINID pid, QHANDLE map, float x, float y, void* value) {
  return Run<bool>(pid, QF_map_LinInterp, UNSUPPORTED(bool), map, x, y, value);
}

QHANDLE QOR_CALL hf_map_GetMosaicTile(QPLUGINID pid, QHANDLE map, int32_t tileX, int32_t tileY) {
  return Run<QHANDLE>(pid, QF_map_GetMosaicTile, B(QHANDLE) {
    Var* v = H.GetVarOf(map, QT_MAP);
    // The tile numbers are passed on as they come; the only 0 decided here is that for a handle
    // that is no map.
    return v ? H.TileHandle(*v, tileX, tileY) : 0;
  }, map, tileX, tileY);
}

bool QOR_CALL hf_map_GenMipmaps(QPLUGINID pid, QHANDLE map) {
  return Run<bool>(pid, QF_map_GenMipmaps, UNSUPPORTED(bool), map);
}
bool QOR_CALL hf_map_ClearMipmaps(QPLUGINID pid, QHANDLE map) {
  return Run<bool>(pid, QF_map_ClearMipmaps, UNSUPPORTED(bool), map);
}
QHANDLE QOR_CALL hf_map_GetMipmapLevel(QPLUGINID pid, QHANDLE map, int32_t level) {
  return Run<QHANDLE>(pid, QF_map_GetMipmapLevel, UNSUPPORTED(QHANDLE), map, level);
}
int32_t QOR_CALL hf_map_GetMipmapResStep(QPLUGINID pid, QHANDLE map) {
  return Run<int32_t>(pid, QF_map_GetMipmapResStep, UNSUPPORTED(int32_t), map);
}
int32_t QOR_CALL hf_map_GetMipmapMaxLevel(QPLUGINID pid, QHANDLE map) {
  return Run<int32_t>(pid, QF_map_GetMipmapMaxLevel, UNSUPPORTED(int32_t), map);
}
int32_t QOR_CALL hf_map_nMipmaps(QPLUGINID pid, QHANDLE map) {
  return Run<int32_t>(pid, QF_map_nMipmaps, UNSUPPORTED(int32_t), map);
}
bool QOR_CALL hf_map_AllocMipmaps(QPLUGINID pid, QHANDLE map, int32_t levels) {
  return Run<bool>(pid, QF_map_AllocMipmaps, UNSUPPORTED(bool), map, levels);
}
QHANDLE QOR_CALL hf_map_GetMipmapLevel2(QPLUGINID pid, QHANDLE map, int32_t level, int32_t step) {
  return Run<QHANDLE>(pid, QF_map_GetMipmapLevel2, UNSUPPORTED(QHANDLE), map, level, step);
}

}  // namespace

QH_SIG(map, Init);
QH_SIG(map, Init2);
QH_SIG(map, Free);
QH_SIG(map, SetBusyFlag);
QH_SIG(map, SetFlag);
QH_SIG(map, SaveFile);
QH_SIG(map, LoadFile);
QH_SIG(map, GetNameInProject);
QH_SIG(map, GetDataPtr);
QH_SIG(map, GetMosaicTile);
QH_SIG(map, GetMapType);
QH_SIG(map, GetPixelSize);
QH_SIG(map, GetWrapFlag);
QH_SIG(map, GetWidth);
QH_SIG(map, GetHeight);
QH_SIG(map, GetHorizScale);
QH_SIG(map, GetMosaicFlag);
QH_SIG(map, GetMosaicTileSize);
QH_SIG(map, GetMosaicTilesX);
QH_SIG(map, GetMosaicTilesY);
QH_SIG(map, GetAllocMode);

void AddMapFunctions(FnTable& table) {
  // The functions above are local to this source, so the table is the only way to reach them: one
  // without a slot line cannot be called by a plugin. GetPixel and SetPixel get their slots from
  // AddPixelFunctions.
  QH_SLOT(table, map, Init);
  QH_SLOT(table, map, Init2);
  QH_SLOT(table, map, Free);
  QH_SLOT(table, map, SetWrapFlag);
  QH_SLOT(table, map, SetBusyFlag);
  QH_SLOT(table, map, GetMinMaxAlt);
  QH_SLOT(table, map, SetMinMaxAlt);
  QH_SLOT(table, map, SetHorizScale);
  QH_SLOT(table, map, GetFlag);
  QH_SLOT(table, map, SetFlag);
  QH_SLOT(table, map, GetSettingsList);
  QH_SLOT(table, map, SaveFile);
  QH_SLOT(table, map, LoadFile);
  QH_SLOT(table, map, GetNameInProject);
  QH_SLOT(table, map, InitMosaic);
  QH_SLOT(table, map, LoadMosaic);
  QH_SLOT(table, map, SaveMosaic);
  QH_SLOT(table, map, GetFormat);
  QH_SLOT(table, map, SetFormat);
  QH_SLOT(table, map, GetFilename);
  QH_SLOT(table, map, CombineMosaic);
  QH_SLOT(table, map, SplitToMosaic);
  QH_SLOT(table, map, SaveMosaicAs);
  QH_SLOT(table, map, ExportMap);
  QH_SLOT(table, map, ExportMosaic);
  QH_SLOT(table, map, GetDataPtr);
  QH_SLOT(table, map, LinInterp);
  QH_SLOT(table, map, GetMosaicTile);
  QH_SLOT(table, map, GenMipmaps);
  QH_SLOT(table, map, ClearMipmaps);
  QH_SLOT(table, map, GetMipmapLevel);
  QH_SLOT(table, map, GetMipmapResStep);
  QH_SLOT(table, map, GetMipmapMaxLevel);
  QH_SLOT(table, map, nMipmaps);
  QH_SLOT(table, map, AllocMipmaps);
  QH_SLOT(table, map, GetMipmapLevel2);
  // From here on come the getters made by QH_MAP_GETTER, whose names do not appear as written-out
  // functions above.
  QH_SLOT(table, map, GetMapType);
  QH_SLOT(table, map, GetPixelSize);
  QH_SLOT(table, map, GetWrapFlag);
  QH_SLOT(table, map, GetBusyFlag);
  QH_SLOT(table, map, GetWidth);
  QH_SLOT(table, map, GetHeight);
  QH_SLOT(table, map, GetHorizScale);
  QH_SLOT(table, map, GetMosaicFlag);
  QH_SLOT(table, map, GetMosaicTileSize);
  QH_SLOT(table, map, GetMosaicTilesX);
  QH_SLOT(table, map, GetMosaicTilesY);
  QH_SLOT(table, map, GetAllocMode);
}

}  // namespace qhost
