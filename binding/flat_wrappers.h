// One flat wrapper per host function that the module calls. Each reads its
// table entry; a missing entry is reported as "<flat name> error - function
// not found" and answered with the failure value of the result type.
// Arguments are passed through unchecked.
#pragma once

#include "binding/host_functions.h"
#include "binding/host_table.h"

// false can mean that the host refused or that the table entry is missing; only the latter is
// reported from here.
bool qvar_Delete(QHANDLE var);
QHANDLE qvar_Create(int32_t typeID);
int32_t qvar_GetTypeID(QHANDLE var);
bool qvar_IsType(QHANDLE var, int32_t typeID);
// value is untyped, so typeID has to describe the storage it points to; CqVar::GetValueEx passes
// QT_INT and expects a 32-bit integer.
bool qvar_GetValueEx(QHANDLE var, int32_t typeID, void* value);
bool qvar_SetValueEx(QHANDLE var, int32_t typeID, const void* value);
bool qvar_CopyValue(QHANDLE dest, QHANDLE src);
bool qvar_EditUI(QHANDLE var, const char* caption);

const char* qstr_GetText(QHANDLE str);
bool qstr_SetText(QHANDLE str, const char* text);

QHANDLE qlist_CreateItem(QHANDLE list, int32_t typeID, const char* name);
QHANDLE qlist_GetItemI(QHANDLE list, int32_t index);
QHANDLE qlist_GetItemA(QHANDLE list, const char* name);
void qlist_DelAll(QHANDLE list);

bool qbuffer_InitByType(QHANDLE buf, int32_t nItems, int32_t itemType);
bool qbuffer_Free(QHANDLE buf);
int32_t qbuffer_nItems(QHANDLE buf);
int32_t qbuffer_ItemSize(QHANDLE buf);
int32_t qbuffer_ItemType(QHANDLE buf);
void* qbuffer_GetPtr(QHANDLE buf);

void qfunc_Load(const char* name, const char* exportName, int32_t returnType, QHANDLE prototype);
QHANDLE qfunc_GetFunc(const char* name);
int32_t qfunc_GetReturnTypeID(QHANDLE func);
bool qfunc_GetArgListPrototype(QHANDLE func, QHANDLE list);
// rval is the address of a handle, not the handle itself, so the caller needs a variable to hold
// it.
bool qfunc_Execute(QHANDLE func, QHANDLE args, QHANDLE* rval);

bool qprogbox_ShowWnd(QHANDLE box);
bool qprogbox_SetTitle(QHANDLE box, const char* title);
// Called once per pixel: inline, so a report costs the table read and the
// host's own call, nothing more.
inline bool qprogbox_SetProgress(QHANDLE box, int64_t done, int64_t total) {
  // Outside the macros the PFN_ type, the QF_ index and the reported name are written out by hand
  // and must be kept in step.
  auto f = reinterpret_cast<PFN_progbox_SetProgress>(qor::g_hostFn[QF_progbox_SetProgress]);
  if (f == nullptr) {
    qor::ReportFunctionNotFound("qprogbox_SetProgress");
    return false;
  }
  // The 64-bit counts leave room for large maps: 65536 by 65536 pixels make 4294967296, one more
  // than an unsigned 32-bit integer can hold.
  return f(qor::g_pluginID, box, done, total);
}

bool qfilesel_Init(QHANDLE sel);
bool qfilesel_GetPathA(QHANDLE sel, QHANDLE str);

QHANDLE qformat_GetFormatByExt(const char* projectName, int32_t mapType, const char* ext);

bool qmap_Init(QHANDLE map, int32_t width, int32_t height, int32_t mapType, float horizScale, bool wrap);
// tileSize is not the host's next parameter after wrap: the wrapper puts a reserved 0 between
// them.
bool qmap_Init2(QHANDLE map, int32_t width, int32_t height, int32_t mapType, float horizScale, bool wrap,
                int32_t tileSize);
bool qmap_Free(QHANDLE map);
int32_t qmap_GetMapType(QHANDLE map);
int32_t qmap_GetPixelSize(QHANDLE map);
bool qmap_GetWrapFlag(QHANDLE map);
bool qmap_SetBusyFlag(QHANDLE map, bool busy);
int32_t qmap_GetWidth(QHANDLE map);
int32_t qmap_GetHeight(QHANDLE map);
// The per-pixel reads and writes: inline for the same reason.
inline bool qmap_GetPixel(QHANDLE map, int32_t x, int32_t y, void* pixel) {
  auto f = reinterpret_cast<PFN_map_GetPixel>(qor::g_hostFn[QF_map_GetPixel]);
  if (f == nullptr) {
    qor::ReportFunctionNotFound("qmap_GetPixel");
    return false;
  }
  // No size is passed with pixel, so the caller's buffer has to fit the map's own pixel format.
  return f(qor::g_pluginID, map, x, y, pixel);
}
inline bool qmap_SetPixel(QHANDLE map, int32_t x, int32_t y, const void* pixel) {
  auto f = reinterpret_cast<PFN_map_SetPixel>(qor::g_hostFn[QF_map_SetPixel]);
  if (f == nullptr) {
    qor::ReportFunctionNotFound("qmap_SetPixel");
    return false;
  }
  return f(qor::g_pluginID, map, x, y, pixel);
}
// A missing entry gives 0.0f, so a caller that divides by the scale has to rule out zero first.
float qmap_GetHorizScale(QHANDLE map);
bool qmap_GetMosaicFlag(QHANDLE map);
int32_t qmap_GetTileSize(QHANDLE map);
int32_t qmap_GetMosaicTilesX(QHANDLE map);
int32_t qmap_GetMosaicTilesY(QHANDLE map);
// The host also takes a value, which the wrapper fixes at 1.
bool qmap_SetFlag(QHANDLE map, int32_t flagID);
int32_t qmap_GetAllocMode(QHANDLE map);
bool qmap_SaveFile(QHANDLE map, const char* fileName, QHANDLE format);
// Passes QM_RGB as the map type; the caller has no say in it.
bool qmap_LoadFile(QHANDLE map, const char* fileName);
// str must be an existing string variable, which receives the name. There is no result to test
// afterwards.
void qmap_GetNameInProject(QHANDLE map, QHANDLE str);
void* qmap_GetDataPtr(QHANDLE map);
QHANDLE qmap_GetMosaicTile(QHANDLE map, int32_t tileX, int32_t tileY);

// lx and ly go with a tile handle, such as qmap_GetMosaicTile returns, where qmap_GetPixel takes x
// and y with the map's handle.
bool qmap_tile_GetPixel(QHANDLE tile, int32_t lx, int32_t ly, void* pixel);
bool qmap_tile_SetPixel(QHANDLE tile, int32_t lx, int32_t ly, const void* pixel);
bool qmap_tile_SetLock(QHANDLE tile, bool lock);
void* qmap_tile_GetDataPtr(QHANDLE tile);
bool qmap_tile_MarkChanged(QHANDLE tile);
