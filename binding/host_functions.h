// The host function table: every name the module looks up, in lookup order,
// and the signatures of the host functions the module calls.
//
// Both sides of the interface use this header: the module to call through
// the table, the reference host to serve the same signatures.
#pragma once

#include "binding/qor_types.h"

// X(group, operation) for all 145 names, in the order qorInitAPI looks them up.
#define QOR_HOST_FUNCTIONS(X)                                                 \
  X(app, ReportError) X(app, WriteToLog)                                      \
  X(var, CreateShared) X(var, Create) X(var, Delete) X(var, ReInit)           \
  X(var, Rename) X(var, GetSharedVar) X(var, GetName) X(var, GetTypeID)       \
  X(var, IsType) X(var, GetValue) X(var, SetValue) X(var, GetValueEx)         \
  X(var, SetValueEx) X(var, GetValueText) X(var, SetValueText)                \
  X(var, CopyValue) X(var, SetVarRef) X(var, EditUI) X(var, GetDataPtr)       \
  X(type, GetID) X(type, GetName)                                             \
  X(str, GetText) X(str, SetText)                                             \
  X(list, nItems) X(list, CreateItem) X(list, GetItemI) X(list, GetItemA)     \
  X(list, DelItemI) X(list, DelItemA) X(list, DelAll) X(list, SortI)          \
  X(list, SortA) X(list, Append)                                              \
  X(map, Init) X(map, Init2) X(map, Free) X(map, GetMapType)                  \
  X(map, GetPixelSize) X(map, GetWrapFlag) X(map, SetWrapFlag)                \
  X(map, GetBusyFlag) X(map, SetBusyFlag) X(map, GetWidth) X(map, GetHeight)  \
  X(map, GetPixel) X(map, SetPixel) X(map, GetMinMaxAlt) X(map, SetMinMaxAlt) \
  X(map, GetHorizScale) X(map, SetHorizScale) X(map, GetMosaicFlag)           \
  X(map, GetMosaicTileSize) X(map, GetMosaicTilesX) X(map, GetMosaicTilesY)   \
  X(map, GetFlag) X(map, SetFlag) X(map, GetAllocMode)                        \
  X(map, GetSettingsList) X(map, SaveFile) X(map, LoadFile)                   \
  X(map, GetNameInProject) X(map, InitMosaic) X(map, LoadMosaic)              \
  X(map, SaveMosaic) X(map, GetFormat) X(map, SetFormat) X(map, GetFilename)  \
  X(map, CombineMosaic) X(map, SplitToMosaic) X(map, SaveMosaicAs)            \
  X(map, ExportMap) X(map, ExportMosaic) X(map, GetDataPtr) X(map, LinInterp) \
  X(map, GetMosaicTile) X(map, GenMipmaps) X(map, ClearMipmaps)               \
  X(map, GetMipmapLevel) X(map, GetMipmapResStep) X(map, GetMipmapMaxLevel)   \
  X(map, nMipmaps) X(map, AllocMipmaps) X(map, GetMipmapLevel2)               \
  X(tile, GetMinMaxAlt) X(tile, GetPixel) X(tile, SetPixel)                   \
  X(tile, GetTileCoords) X(tile, SetLock) X(tile, GetDataPtr)                 \
  X(tile, MarkChanged)                                                        \
  X(format, Create) X(format, CreateGeneric) X(format, SetFlags)              \
  X(format, GetFlags) X(format, SetInfoStr) X(format, GetExt)                 \
  X(format, GetOptionList) X(format, GetOptionValue)                          \
  X(format, SetOptionValue) X(format, GetFormatByExt)                         \
  X(format, GetActiveFormat) X(format, GetDefaultFormat)                      \
  X(format, GetFormatList)                                                    \
  X(progbox, ShowWnd) X(progbox, HideWnd) X(progbox, SetTitle)                \
  X(progbox, SetProgress)                                                     \
  X(filesel, InitFS) X(filesel, GetCurSelA)                                   \
  X(dirsel, InitDS) X(dirsel, GetCurSelA)                                     \
  X(combosel, InitCS2) X(combosel, nOptions) X(combosel, SetOptionsA)         \
  X(combosel, GetOptionsA) X(combosel, GetOption) X(combosel, AddOptionA)     \
  X(combosel, FindOptionA) X(combosel, SetCurSelA) X(combosel, GetCurSelA)    \
  X(combosel, SetCurSelI) X(combosel, GetCurSelI) X(combosel, SetSelI)        \
  X(combosel, SetSelA) X(combosel, GetSelI) X(combosel, GetSelA)              \
  X(combosel, GetFlags)                                                       \
  X(buffer, Init) X(buffer, InitByType) X(buffer, Free) X(buffer, nItems)     \
  X(buffer, MemSize) X(buffer, ItemSize) X(buffer, ItemType)                  \
  X(buffer, GetPtr) X(buffer, GetValue) X(buffer, SetValue)                   \
  X(func, Load) X(func, GetFunc) X(func, GetReturnTypeID)                     \
  X(func, GetArgListPrototype) X(func, Execute)                               \
  X(script, Execute)

// Index of each name in the table: QF_map_GetPixel and the like.
enum QorFn : int {
// Pastes group and operation together, so X(map, GetPixel) becomes QF_map_GetPixel. Numbering
// starts at 0 and follows the list: QF_app_ReportError is 0, QF_app_WriteToLog is 1 and
// QF_var_Create, fourth in the list, is 3.
#define QOR_FN_ENUM(g, op) QF_##g##_##op,
  // A name added in the middle of the list moves every later index up by one, so code built
  // against the old order would read the wrong entries. QF_COUNT stands last and so equals the
  // number of names.
  QOR_HOST_FUNCTIONS(QOR_FN_ENUM)
#undef QOR_FN_ENUM
  QF_COUNT
};
// Stops the build when a name is added or dropped without updating the count. It does not notice
// two names that changed places or a misspelt one.
static_assert(QF_COUNT == 145, "the host function table has 145 names");

// "group.operation" for each index, in lookup order.
extern const char* const kQorFnNames[QF_COUNT];

// Signatures of the host functions the module calls. Every one takes the
// plugin ID first. Handles and 32-bit values follow in the documented order.
extern "C" {
// A typedef's name has to be PFN_ plus the group and operation of its list entry, because the
// QOR_FLAT macros paste it together from them. Table entries are cast to these types without a
// check, so a signature that differs from the host's function still compiles and goes wrong only
// at run time.
typedef void(QOR_CALL* PFN_app_ReportError)(QPLUGINID, const char* text);
typedef void(QOR_CALL* PFN_app_WriteToLog)(QPLUGINID, const char* text);

// A result of 0 means that no variable was made; CqVar::Create tests for it.
typedef QHANDLE(QOR_CALL* PFN_var_Create)(QPLUGINID, int32_t typeID);
typedef bool(QOR_CALL* PFN_var_Delete)(QPLUGINID, QHANDLE var);
typedef int32_t(QOR_CALL* PFN_var_GetTypeID)(QPLUGINID, QHANDLE var);
typedef bool(QOR_CALL* PFN_var_IsType)(QPLUGINID, QHANDLE var, int32_t typeID);
// The host writes through value and typeID says what it points to, so the two must agree or the
// write may run past the caller's storage.
typedef bool(QOR_CALL* PFN_var_GetValueEx)(QPLUGINID, QHANDLE var, int32_t typeID, void* value);
typedef bool(QOR_CALL* PFN_var_SetValueEx)(QPLUGINID, QHANDLE var, int32_t typeID, const void* value);
// The destination comes first; both are QHANDLE, so swapped arguments would compile and copy the
// wrong way.
typedef bool(QOR_CALL* PFN_var_CopyValue)(QPLUGINID, QHANDLE dest, QHANDLE src);
typedef bool(QOR_CALL* PFN_var_EditUI)(QPLUGINID, QHANDLE var, const char* caption, int32_t a, int32_t b);

// Returns a pointer rather than filling a buffer; qformat_GetFormatList2 uses the text before it
// deletes the string variable.
typedef const char*(QOR_CALL* PFN_str_GetText)(QPLUGINID, QHANDLE str);
typedef bool(QOR_CALL* PFN_str_SetText)(QPLUGINID, QHANDLE str, const char* text);

// The new item's handle is returned, so CqList::SetValueA can set its value without looking it up
// again.
typedef QHANDLE(QOR_CALL* PFN_list_CreateItem)(QPLUGINID, QHANDLE list, int32_t typeID, const char* name);
// The CqList methods take 0 to mean that there is no such item and then fail without passing a
// value on.
typedef QHANDLE(QOR_CALL* PFN_list_GetItemI)(QPLUGINID, QHANDLE list, int32_t index);
typedef QHANDLE(QOR_CALL* PFN_list_GetItemA)(QPLUGINID, QHANDLE list, const char* name);
typedef void(QOR_CALL* PFN_list_DelAll)(QPLUGINID, QHANDLE list);

typedef bool(QOR_CALL* PFN_map_Init)(QPLUGINID, QHANDLE map, int32_t width, int32_t height, int32_t mapType,
                                     float horizScale, bool wrap);
// Adds two int32_t parameters to those of PFN_map_Init. reserved comes first and gets 0 from
// qmap_Init2; a swap would compile but send the tile size to the wrong one.
typedef bool(QOR_CALL* PFN_map_Init2)(QPLUGINID, QHANDLE map, int32_t width, int32_t height, int32_t mapType,
                                      float horizScale, bool wrap, int32_t reserved, int32_t tileSize);
typedef bool(QOR_CALL* PFN_map_Free)(QPLUGINID, QHANDLE map);
typedef int32_t(QOR_CALL* PFN_map_GetMapType)(QPLUGINID, QHANDLE map);
typedef int32_t(QOR_CALL* PFN_map_GetPixelSize)(QPLUGINID, QHANDLE map);
typedef bool(QOR_CALL* PFN_map_GetWrapFlag)(QPLUGINID, QHANDLE map);
typedef bool(QOR_CALL* PFN_map_SetBusyFlag)(QPLUGINID, QHANDLE map, bool busy);
typedef int32_t(QOR_CALL* PFN_map_GetWidth)(QPLUGINID, QHANDLE map);
typedef int32_t(QOR_CALL* PFN_map_GetHeight)(QPLUGINID, QHANDLE map);
typedef bool(QOR_CALL* PFN_map_GetPixel)(QPLUGINID, QHANDLE map, int32_t x, int32_t y, void* pixel);
typedef bool(QOR_CALL* PFN_map_SetPixel)(QPLUGINID, QHANDLE map, int32_t x, int32_t y, const void* pixel);
typedef float(QOR_CALL* PFN_map_GetHorizScale)(QPLUGINID, QHANDLE map);
typedef bool(QOR_CALL* PFN_map_GetMosaicFlag)(QPLUGINID, QHANDLE map);
typedef int32_t(QOR_CALL* PFN_map_GetMosaicTileSize)(QPLUGINID, QHANDLE map);
typedef int32_t(QOR_CALL* PFN_map_GetMosaicTilesX)(QPLUGINID, QHANDLE map);
typedef int32_t(QOR_CALL* PFN_map_GetMosaicTilesY)(QPLUGINID, QHANDLE map);
typedef bool(QOR_CALL* PFN_map_SetFlag)(QPLUGINID, QHANDLE map, int32_t flagID, int32_t value);
typedef int32_t(QOR_CALL* PFN_map_GetAllocMode)(QPLUGINID, QHANDLE map);
// qmap_SaveFile passes 0 for a and 1 for b.
typedef bool(QOR_CALL* PFN_map_SaveFile)(QPLUGINID, QHANDLE map, const char* fileName, QHANDLE format, int32_t a,
                                         int32_t b);
// qmap_LoadFile passes QM_RGB as mapType, then 0, 0 and 1 for a, b and c.
typedef bool(QOR_CALL* PFN_map_LoadFile)(QPLUGINID, QHANDLE map, const char* fileName, int32_t mapType, int32_t a,
                                         int32_t b, int32_t c);
// The name goes into the string variable str, so the caller creates one beforehand and deletes it
// afterwards, as qformat_GetFormatList2 does.
typedef void(QOR_CALL* PFN_map_GetNameInProject)(QPLUGINID, QHANDLE map, QHANDLE str);
typedef void*(QOR_CALL* PFN_map_GetDataPtr)(QPLUGINID, QHANDLE map);
// The handle returned here is the tile argument of the PFN_tile_ functions below, which take no
// map handle.
typedef QHANDLE(QOR_CALL* PFN_map_GetMosaicTile)(QPLUGINID, QHANDLE map, int32_t tileX, int32_t tileY);

typedef bool(QOR_CALL* PFN_tile_GetPixel)(QPLUGINID, QHANDLE tile, int32_t lx, int32_t ly, void* pixel);
typedef bool(QOR_CALL* PFN_tile_SetPixel)(QPLUGINID, QHANDLE tile, int32_t lx, int32_t ly, const void* pixel);
typedef bool(QOR_CALL* PFN_tile_SetLock)(QPLUGINID, QHANDLE tile, bool lock);
typedef void*(QOR_CALL* PFN_tile_GetDataPtr)(QPLUGINID, QHANDLE tile);
typedef bool(QOR_CALL* PFN_tile_MarkChanged)(QPLUGINID, QHANDLE tile);

// Takes the project name as text, not as a string variable, so the caller has to keep that text
// alive during the call.
typedef QHANDLE(QOR_CALL* PFN_format_GetFormatByExt)(QPLUGINID, const char* projectName, int32_t mapType,
                                                     const char* ext);

typedef bool(QOR_CALL* PFN_progbox_ShowWnd)(QPLUGINID, QHANDLE box, int32_t mode);
typedef bool(QOR_CALL* PFN_progbox_SetTitle)(QPLUGINID, QHANDLE box, const char* title);
typedef bool(QOR_CALL* PFN_progbox_SetProgress)(QPLUGINID, QHANDLE box, int64_t done, int64_t total);

// filter pairs a label with a pattern, each ended by a bar: qfilesel_Init passes "All files
// (*.*)|*.*|", with 1, 0, 0 and 0 for a, b, c and d.
typedef bool(QOR_CALL* PFN_filesel_InitFS)(QPLUGINID, QHANDLE sel, int32_t a, int32_t b, const char* filter,
                                           int32_t c, int32_t d);
// The selection is written into a string variable, whose handle comes second.
typedef bool(QOR_CALL* PFN_filesel_GetCurSelA)(QPLUGINID, QHANDLE sel, QHANDLE str);

// The count comes before the type; both are int32_t, so the compiler does not catch a swap.
typedef bool(QOR_CALL* PFN_buffer_InitByType)(QPLUGINID, QHANDLE buf, int32_t nItems, int32_t itemType);
typedef bool(QOR_CALL* PFN_buffer_Free)(QPLUGINID, QHANDLE buf);
typedef int32_t(QOR_CALL* PFN_buffer_nItems)(QPLUGINID, QHANDLE buf);
typedef int32_t(QOR_CALL* PFN_buffer_ItemSize)(QPLUGINID, QHANDLE buf);
typedef int32_t(QOR_CALL* PFN_buffer_ItemType)(QPLUGINID, QHANDLE buf);
// CqBuffer::GetPtr calls this only when the item count is above 0.
typedef void*(QOR_CALL* PFN_buffer_GetPtr)(QPLUGINID, QHANDLE buf);

typedef void(QOR_CALL* PFN_func_Load)(QPLUGINID, const char* name, const char* exportName, int32_t returnType,
                                      QHANDLE prototype);
typedef QHANDLE(QOR_CALL* PFN_func_GetFunc)(QPLUGINID, const char* name);
// CqFunc::Attach creates the return variable with this type, so the result has somewhere to go
// before func_Execute is called.
typedef int32_t(QOR_CALL* PFN_func_GetReturnTypeID)(QPLUGINID, QHANDLE func);
// Fills a list that the caller already holds instead of returning a new one.
typedef bool(QOR_CALL* PFN_func_GetArgListPrototype)(QPLUGINID, QHANDLE func, QHANDLE list);
// args is passed as a handle but rval as the address of one, so the host can write a handle back.
typedef bool(QOR_CALL* PFN_func_Execute)(QPLUGINID, QHANDLE func, QHANDLE args, QHANDLE* rval);
}

// The module's exports, as a host sees them.
extern "C" {
// Unlike the host functions, the exports take no plugin ID. These types repeat the declarations in
// binding/exports.h, and a looked-up address is cast to them unchecked, so a change to one has to
// be made in the other as well.
typedef const char*(QOR_CALL* PFN_qorGetApiVersion)(void);
typedef QORBOOL(QOR_CALL* PFN_qorInitAPI)(QorLookupFn lookup, QPLUGINID pluginID);
typedef int32_t(QOR_CALL* PFN_qorUnloadAPI)(void);
typedef QORBOOL(QOR_CALL* PFN_qorInitPlugin)(void);
// The registered functions and the menu command: return value, argument list.
typedef QORBOOL(QOR_CALL* PFN_qorEntry)(QHANDLE hRval, QHANDLE hArgs);
}
