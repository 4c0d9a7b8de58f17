/*
 * Defines the out-of-line wrappers through two macros, so that they follow one path: read the
 * entry of qor::g_hostFn, report and give up if it is null, otherwise call it with qor::g_pluginID
 * in front of the other arguments. The entry is read anew on each call, so the table and the
 * plugin ID have to be filled in before a wrapper is of use. The failure values are zero, false or
 * null, which a host function may also return itself; only the report tells the two cases apart.
 */
#include "binding/flat_wrappers.h"

#include <string>

#include "binding/host_table.h"

namespace qor {

// Builds the text from the wrapper's own name, so "qvar_Create" gives "qvar_Create error -
// function not found". Nothing remembers an earlier report, so each call through a missing entry
// reports again. It is visible outside this source file because the inline wrappers in the header
// call it too.
void ReportFunctionNotFound(const char* flatName) {
  std::string text = flatName;
  text += " error - function not found";
  // c_str() points into text, which is destroyed when this function returns, so the pointer is
  // good only for the length of the call.
  qorReportError(text.c_str());
}

}  // namespace qor

namespace {

inline void NotFound(const char* flatName) { qor::ReportFunctionNotFound(flatName); }

// Casts the table entry to the signature the caller names. The cast is unchecked: a PFN_ type that
// does not belong to the index would still compile and call the host with the wrong arguments. The
// macros rule out such a mismatch by pasting the same fn token into both PFN_##fn and QF_##fn.
template <class PFN>
inline PFN Fn(QorFn index) {
  // There is no range check, so index has to be one of the QF_ values below QF_COUNT.
  return reinterpret_cast<PFN>(qor::g_hostFn[index]);
}

}  // namespace

// Each wrapper: the table entry, the report and failure value when it is
// missing, otherwise the host's own result.
#define QOR_FLAT(ret, fail, flat, fn, params, ...)                \
  ret flat params {                                              \
    auto f = Fn<PFN_##fn>(QF_##fn);                              \
    if (f == nullptr) {                                          \
      NotFound(#flat);                                           \
      return fail;                                               \
    }                                                            \
    return f(qor::g_pluginID, __VA_ARGS__);                      \
  }

// The same steps for host functions without a result. The caller gets no failure value, so a
// missing entry shows only in the report. As in QOR_FLAT, params is one macro argument because its
// commas sit inside parentheses, and __VA_ARGS__ must hold at least one argument, since a comma
// stands before it.
#define QOR_FLAT_VOID(flat, fn, params, ...)                     \
  void flat params {                                             \
    auto f = Fn<PFN_##fn>(QF_##fn);                              \
    if (f == nullptr) {                                          \
      NotFound(#flat);                                           \
      return;                                                    \
    }                                                            \
    f(qor::g_pluginID, __VA_ARGS__);                             \
  }

// This line becomes QHANDLE qvar_Create(int32_t typeID), which reads g_hostFn[QF_var_Create] as a
// PFN_var_Create and returns 0 when it is null. Flat name and host name are given separately as
// they can differ: qmap_GetTileSize calls map_GetMosaicTileSize. Arguments that the flat signature
// leaves out are fixed in the list: qvar_EditUI adds 0, 0, qprogbox_ShowWnd adds 5, qmap_SetFlag
// adds 1, and qmap_Init2 puts a 0 before tileSize. The values must follow the order of the PFN_
// type, as neighbouring int32_t arguments can be swapped without a compile error.
QOR_FLAT(QHANDLE, 0, qvar_Create, var_Create, (int32_t typeID), typeID)
QOR_FLAT(bool, false, qvar_Delete, var_Delete, (QHANDLE var), var)
QOR_FLAT(int32_t, 0, qvar_GetTypeID, var_GetTypeID, (QHANDLE var), var)
QOR_FLAT(bool, false, qvar_IsType, var_IsType, (QHANDLE var, int32_t typeID), var, typeID)
QOR_FLAT(bool, false, qvar_GetValueEx, var_GetValueEx, (QHANDLE var, int32_t typeID, void* value), var, typeID,
         value)
QOR_FLAT(bool, false, qvar_SetValueEx, var_SetValueEx, (QHANDLE var, int32_t typeID, const void* value), var,
         typeID, value)
QOR_FLAT(bool, false, qvar_CopyValue, var_CopyValue, (QHANDLE dest, QHANDLE src), dest, src)
QOR_FLAT(bool, false, qvar_EditUI, var_EditUI, (QHANDLE var, const char* caption), var, caption, 0, 0)

QOR_FLAT(const char*, nullptr, qstr_GetText, str_GetText, (QHANDLE str), str)
QOR_FLAT(bool, false, qstr_SetText, str_SetText, (QHANDLE str, const char* text), str, text)

QOR_FLAT(QHANDLE, 0, qlist_CreateItem, list_CreateItem, (QHANDLE list, int32_t typeID, const char* name), list,
         typeID, name)
QOR_FLAT(QHANDLE, 0, qlist_GetItemI, list_GetItemI, (QHANDLE list, int32_t index), list, index)
QOR_FLAT(QHANDLE, 0, qlist_GetItemA, list_GetItemA, (QHANDLE list, const char* name), list, name)
QOR_FLAT_VOID(qlist_DelAll, list_DelAll, (QHANDLE list), list)

QOR_FLAT(bool, false, qbuffer_InitByType, buffer_InitByType, (QHANDLE buf, int32_t nItems, int32_t itemType), buf,
         nItems, itemType)
QOR_FLAT(bool, false, qbuffer_Free, buffer_Free, (QHANDLE buf), buf)
QOR_FLAT(int32_t, 0, qbuffer_nItems, buffer_nItems, (QHANDLE buf), buf)
QOR_FLAT(int32_t, 0, qbuffer_ItemSize, buffer_ItemSize, (QHANDLE buf), buf)
QOR_FLAT(int32_t, 0, qbuffer_ItemType, buffer_ItemType, (QHANDLE buf), buf)
QOR_FLAT(void*, nullptr, qbuffer_GetPtr, buffer_GetPtr, (QHANDLE buf), buf)

QOR_FLAT_VOID(qfunc_Load, func_Load,
              (const char* name, const char* exportName, int32_t returnType, QHANDLE prototype), name, exportName,
              returnType, prototype)
QOR_FLAT(QHANDLE, 0, qfunc_GetFunc, func_GetFunc, (const char* name), name)
QOR_FLAT(int32_t, 0, qfunc_GetReturnTypeID, func_GetReturnTypeID, (QHANDLE func), func)
QOR_FLAT(bool, false, qfunc_GetArgListPrototype, func_GetArgListPrototype, (QHANDLE func, QHANDLE list), func, list)
QOR_FLAT(bool, false, qfunc_Execute, func_Execute, (QHANDLE func, QHANDLE args, QHANDLE* rval), func, args, rval)

QOR_FLAT(bool, false, qprogbox_ShowWnd, progbox_ShowWnd, (QHANDLE box), box, 5)
QOR_FLAT(bool, false, qprogbox_SetTitle, progbox_SetTitle, (QHANDLE box, const char* title), box, title)

QOR_FLAT(bool, false, qfilesel_Init, filesel_InitFS, (QHANDLE sel), sel, 1, 0, "All files (*.*)|*.*|", 0, 0)
QOR_FLAT(bool, false, qfilesel_GetPathA, filesel_GetCurSelA, (QHANDLE sel, QHANDLE str), sel, str)

QOR_FLAT(QHANDLE, 0, qformat_GetFormatByExt, format_GetFormatByExt,
         (const char* projectName, int32_t mapType, const char* ext), projectName, mapType, ext)

QOR_FLAT(bool, false, qmap_Init, map_Init,
         (QHANDLE map, int32_t width, int32_t height, int32_t mapType, float horizScale, bool wrap), map, width,
         height, mapType, horizScale, wrap)
QOR_FLAT(bool, false, qmap_Init2, map_Init2,
         (QHANDLE map, int32_t width, int32_t height, int32_t mapType, float horizScale, bool wrap,
          int32_t tileSize),
         map, width, height, mapType, horizScale, wrap, 0, tileSize)
QOR_FLAT(bool, false, qmap_Free, map_Free, (QHANDLE map), map)
QOR_FLAT(int32_t, 0, qmap_GetMapType, map_GetMapType, (QHANDLE map), map)
QOR_FLAT(int32_t, 0, qmap_GetPixelSize, map_GetPixelSize, (QHANDLE map), map)
QOR_FLAT(bool, false, qmap_GetWrapFlag, map_GetWrapFlag, (QHANDLE map), map)
QOR_FLAT(bool, false, qmap_SetBusyFlag, map_SetBusyFlag, (QHANDLE map, bool busy), map, busy)
QOR_FLAT(int32_t, 0, qmap_GetWidth, map_GetWidth, (QHANDLE map), map)
QOR_FLAT(int32_t, 0, qmap_GetHeight, map_GetHeight, (QHANDLE map), map)
QOR_FLAT(float, 0.0f, qmap_GetHorizScale, map_GetHorizScale, (QHANDLE map), map)
QOR_FLAT(bool, false, qmap_GetMosaicFlag, map_GetMosaicFlag, (QHANDLE map), map)
QOR_FLAT(int32_t, 0, qmap_GetTileSize, map_GetMosaicTileSize, (QHANDLE map), map)
QOR_FLAT(int32_t, 0, qmap_GetMosaicTilesX, map_GetMosaicTilesX, (QHANDLE map), map)
QOR_FLAT(int32_t, 0, qmap_GetMosaicTilesY, map_GetMosaicTilesY, (QHANDLE map), map)
QOR_FLAT(bool, false, qmap_SetFlag, map_SetFlag, (QHANDLE map, int32_t flagID), map, flagID, 1)
QOR_FLAT(int32_t, 0, qmap_GetAllocMode, map_GetAllocMode, (QHANDLE map), map)
QOR_FLAT(bool, false, qmap_SaveFile, map_SaveFile, (QHANDLE map, const char* fileName, QHANDLE format), map,
         fileName, format, 0, 1)
QOR_FLAT(bool, false, qmap_LoadFile, map_LoadFile, (QHANDLE map, const char* fileName), map, fileName, QM_RGB, 0,
         0, 1)
QOR_FLAT_VOID(qmap_GetNameInProject, map_GetNameInProject, (QHANDLE map, QHANDLE str), map, str)
QOR_FLAT(void*, nullptr, qmap_GetDataPtr, map_GetDataPtr, (QHANDLE map), map)
QOR_FLAT(QHANDLE, 0, qmap_GetMosaicTile, map_GetMosaicTile, (QHANDLE map, int32_t tileX, int32_t tileY), map,
         tileX, tileY)

QOR_FLAT(bool, false, qmap_tile_GetPixel, tile_GetPixel, (QHANDLE tile, int32_t lx, int32_t ly, void* pixel), tile,
         lx, ly, pixel)
QOR_FLAT(bool, false, qmap_tile_SetPixel, tile_SetPixel,
         (QHANDLE tile, int32_t lx, int32_t ly, const void* pixel), tile, lx, ly, pixel)
QOR_FLAT(bool, false, qmap_tile_SetLock, tile_SetLock, (QHANDLE tile, bool lock), tile, lock)
QOR_FLAT(void*, nullptr, qmap_tile_GetDataPtr, tile_GetDataPtr, (QHANDLE tile), tile)
QOR_FLAT(bool, false, qmap_tile_MarkChanged, tile_MarkChanged, (QHANDLE tile), tile)
