// The host functions: what the lookup callback hands to a module, one C
// function per name, each with the plugin ID first.
//
// Every function runs through Run(): find the live Host of the plugin ID,
// count the call, log it when the call log is on, apply an injected fault,
// and keep exceptions from crossing into the module. A failing call answers
// the result type's zero: false, 0, null, 0.0f, or nothing.
#include <algorithm>
#include <utility>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unordered_map>

#include "host_internal.h"

namespace qhost {

const char* const kHostFnName[QF_COUNT] = {
#define QH_NAME(g, op) #g "." #op,
    QOR_HOST_FUNCTIONS(QH_NAME)
#undef QH_NAME
};

int HostFnIndex(const std::string& name) {
  static const std::unordered_map<std::string, int>* const index = [] {
    auto* m = new std::unordered_map<std::string, int>();
    for (int i = 0; i < QF_COUNT; ++i) (*m)[kHostFnName[i]] = i;
    return m;
  }();
  auto it = index->find(name);
  return it == index->end() ? -1 : it->second;
}

namespace {

using Impl = Host::Impl;

// Out of line: the log entry builds strings, and keeping it apart leaves the
// entry step of every call (some run once per pixel) small enough to inline.
template <class... A>
__attribute__((noinline, cold)) void LogCall(Impl* H, int fn, const A&... a) {
  try {
    H->Log(fn, a...);
  } catch (...) {
  }
}

template <class... A>
inline Impl* Enter(QPLUGINID pid, int fn, const A&... a) {
  Impl* H = FindHostFast(pid);
  if (H == nullptr) return nullptr;
  ++H->fnCalls[fn];
  if (__builtin_expect(H->instrumented, 0)) {
    ++H->seq;
    if (H->logOn) LogCall(H, fn, a...);
    if (H->faultsArmed && H->ShouldFail(fn)) return nullptr;
  }
  return H;
}

template <class R, class Body, class... A>
inline R Run(QPLUGINID pid, int fn, Body&& body, const A&... a) {
  Impl* H = Enter(pid, fn, a...);
  if (H == nullptr) return R();
  try {
    return body(*H);
  } catch (...) {
    return R();
  }
}

// The body of a host function: B(type) { ... } with the host as H.
#define B(R) [&]([[maybe_unused]] Impl & H) -> R
// A host function that this host does not provide: it is counted, logged
// and answers its failure value.
#define UNSUPPORTED(R) [&](Impl&) -> R { return R(); }

// One pixel's bytes; the RGB and cluster-mask sizes are copied inline,
// since the per-pixel fallback of the routines calls this for every pixel.
inline void CopyPixel(void* dst, const void* src, int32_t size) {
  switch (size) {
    case 2: std::memcpy(dst, src, 2); break;
    case 3: std::memcpy(dst, src, 3); break;
    case 4: std::memcpy(dst, src, 4); break;
    default: std::memcpy(dst, src, static_cast<size_t>(size)); break;
  }
}

// The same for the pixel sizes a window is aimed at (2 or 3): no call.
inline void CopyShortPixel(void* dst, const void* src, int32_t size) {
  if (__builtin_expect(size == 3, 1)) std::memcpy(dst, src, 3);
  else std::memcpy(dst, src, 2);
}

bool SetStr(Impl& H, QHANDLE str, const std::string& text) {
  Var* s = H.GetVarOf(str, QT_STRING);
  if (!s) return false;
  s->text = text;
  return true;
}

const char* TypeName(int32_t id) {
  switch (id) {
    case QT_CMDRESULT: return "result";
    case QT_BOOL: return "bool";
    case QT_INT: return "int";
    case QT_FLOAT: return "float";
    case QT_STRING: return "string";
    case QT_BUFFER: return "buffer";
    case QT_PLUGINID: return "pluginid";
    case QT_VARHANDLE: return "varhandle";
    case QT_LIST: return "list";
    case QT_MAP: return "map";
    case QT_FLAGS: return "flags";
    case QT_FILESEL: return "filesel";
    case QT_FUNCTION: return "function";
    case QT_PROGBOX: return "progbox";
    default: return nullptr;
  }
}

// ===========================================================================
// app

void QOR_CALL hf_app_ReportError(QPLUGINID pid, const char* text) {
  Run<void>(pid, QF_app_ReportError, B(void) {
    const std::string t = text ? text : "";
    H.reports.push_back(t);
    if (H.reportSink) H.reportSink(t);
  }, text);
}

void QOR_CALL hf_app_WriteToLog(QPLUGINID pid, const char* text) {
  Run<void>(pid, QF_app_WriteToLog, B(void) {
    const std::string t = text ? text : "";
    H.logs.push_back(t);
    if (H.logSink) H.logSink(t);
  }, text);
}

// ===========================================================================
// var

QHANDLE QOR_CALL hf_var_CreateShared(QPLUGINID pid, const char* name, int32_t typeID) {
  return Run<QHANDLE>(pid, QF_var_CreateShared, UNSUPPORTED(QHANDLE), name, typeID);
}

QHANDLE QOR_CALL hf_var_Create(QPLUGINID pid, int32_t typeID) {
  return Run<QHANDLE>(pid, QF_var_Create, B(QHANDLE) { return H.CreateVar(typeID); }, typeID);
}

bool QOR_CALL hf_var_Delete(QPLUGINID pid, QHANDLE var) {
  return Run<bool>(pid, QF_var_Delete, B(bool) {
    // The host's own variables (function handles) outlive every module call:
    // refused, and recorded, since a host that took the request would lose them.
    if (const Var* v = H.GetVar(var); v != nullptr && v->hostOwned) {
      const char* type = TypeName(v->type);
      std::string what = "\"var.Delete\" of the host's own " + std::string(type ? type : "variable");
      if (v->func >= 0) what += " '" + H.funcs[static_cast<size_t>(v->func)].name + "'";
      H.contractErrors.push_back(what + " (refused)");
      return false;
    }
    return H.DeleteVar(var);
  }, var);
}

// Back to the value of a new variable of its type.
bool QOR_CALL hf_var_ReInit(QPLUGINID pid, QHANDLE var) {
  return Run<bool>(pid, QF_var_ReInit, B(bool) {
    Var* v = H.GetVar(var);
    if (!v || v->type == QT_FUNCTION || v->type == QT_PROGBOX) return false;
    v->b = 0;
    v->i = 0;
    v->f = 0.0f;
    v->h = 0;
    v->flags = 0;
    v->pid = nullptr;
    v->text.clear();
    v->chosen = false;
    if (v->type == QT_LIST) H.DelAll(*v);
    if (v->type == QT_BUFFER) H.FreeBuffer(*v);
    if (v->type == QT_MAP) H.FreeMap(*v);
    return true;
  }, var);
}

bool QOR_CALL hf_var_Rename(QPLUGINID pid, QHANDLE var, const char* name) {
  return Run<bool>(pid, QF_var_Rename, B(bool) {
    Var* v = H.GetVar(var);
    if (!v || !name || v->hostOwned) return false;
    v->name = name;
    return true;
  }, var, name);
}

QHANDLE QOR_CALL hf_var_GetSharedVar(QPLUGINID pid, const char* name) {
  return Run<QHANDLE>(pid, QF_var_GetSharedVar, UNSUPPORTED(QHANDLE), name);
}

const char* QOR_CALL hf_var_GetName(QPLUGINID pid, QHANDLE var) {
  return Run<const char*>(pid, QF_var_GetName, B(const char*) {
    Var* v = H.GetVar(var);
    return v ? v->name.c_str() : nullptr;
  }, var);
}

int32_t QOR_CALL hf_var_GetTypeID(QPLUGINID pid, QHANDLE var) {
  return Run<int32_t>(pid, QF_var_GetTypeID, B(int32_t) {
    Var* v = H.GetVar(var);
    return v ? v->type : 0;
  }, var);
}

bool QOR_CALL hf_var_IsType(QPLUGINID pid, QHANDLE var, int32_t typeID) {
  return Run<bool>(pid, QF_var_IsType, B(bool) { return H.GetVarOf(var, typeID) != nullptr; }, var, typeID);
}

// The value as its own type.
bool QOR_CALL hf_var_GetValue(QPLUGINID pid, QHANDLE var, void* value) {
  return Run<bool>(pid, QF_var_GetValue, B(bool) {
    Var* v = H.GetVar(var);
    return v && H.GetValue(*v, v->type, value);
  }, var, value);
}

bool QOR_CALL hf_var_SetValue(QPLUGINID pid, QHANDLE var, const void* value) {
  return Run<bool>(pid, QF_var_SetValue, B(bool) {
    Var* v = H.GetVar(var);
    return v && H.SetValue(*v, v->type, value);
  }, var, value);
}

bool QOR_CALL hf_var_GetValueEx(QPLUGINID pid, QHANDLE var, int32_t typeID, void* value) {
  return Run<bool>(pid, QF_var_GetValueEx, B(bool) {
    Var* v = H.GetVar(var);
    return v && H.GetValue(*v, typeID, value);
  }, var, typeID, value);
}

bool QOR_CALL hf_var_SetValueEx(QPLUGINID pid, QHANDLE var, int32_t typeID, const void* value) {
  return Run<bool>(pid, QF_var_SetValueEx, B(bool) {
    Var* v = H.GetVar(var);
    return v && H.SetValue(*v, typeID, value);
  }, var, typeID, value);
}

// The value as text, into a string variable.
bool QOR_CALL hf_var_GetValueText(QPLUGINID pid, QHANDLE var, QHANDLE str) {
  return Run<bool>(pid, QF_var_GetValueText, B(bool) {
    Var* v = H.GetVar(var);
    if (!v) return false;
    std::string t;
    switch (v->type) {
      case QT_BOOL: t = v->b ? "1" : "0"; break;
      case QT_CMDRESULT:
      case QT_INT: t = std::to_string(v->i); break;
      case QT_FLOAT: t = ArgText(v->f); break;
      case QT_VARHANDLE: t = std::to_string(v->h); break;
      case QT_FLAGS: t = std::to_string(v->flags); break;
      case QT_STRING:
      case QT_FILESEL: t = v->text; break;
      default: return false;
    }
    return SetStr(H, str, t);
  }, var, str);
}

bool QOR_CALL hf_var_SetValueText(QPLUGINID pid, QHANDLE var, const char* text) {
  return Run<bool>(pid, QF_var_SetValueText, B(bool) {
    Var* v = H.GetVar(var);
    if (!v || !text) return false;
    char* end = nullptr;
    switch (v->type) {
      case QT_STRING: v->text = text; return true;
      case QT_BOOL: {
        const long n = std::strtol(text, &end, 10);
        if (end == text || *end != '\0') return false;
        v->b = n != 0 ? 1 : 0;
        return true;
      }
      case QT_CMDRESULT:
      case QT_INT: {
        const long n = std::strtol(text, &end, 10);
        if (end == text || *end != '\0') return false;
        v->i = static_cast<int32_t>(n);
        return true;
      }
      case QT_FLAGS: {
        const unsigned long n = std::strtoul(text, &end, 0);
        if (end == text || *end != '\0') return false;
        v->flags = static_cast<uint32_t>(n);
        return true;
      }
      case QT_FLOAT: {
        const float x = std::strtof(text, &end);
        if (end == text || *end != '\0') return false;
        v->f = x;
        return true;
      }
      default:
        return false;
    }
  }, var, text);
}

bool QOR_CALL hf_var_CopyValue(QPLUGINID pid, QHANDLE dest, QHANDLE src) {
  return Run<bool>(pid, QF_var_CopyValue, B(bool) { return H.CopyValue(dest, src); }, dest, src);
}

// A variable-handle variable made to refer to another variable.
bool QOR_CALL hf_var_SetVarRef(QPLUGINID pid, QHANDLE var, QHANDLE target) {
  return Run<bool>(pid, QF_var_SetVarRef, B(bool) {
    Var* v = H.GetVarOf(var, QT_VARHANDLE);
    if (!v || !H.GetVar(target)) return false;
    v->h = target;
    return true;
  }, var, target);
}

bool QOR_CALL hf_var_EditUI(QPLUGINID pid, QHANDLE var, const char* caption, int32_t a, int32_t b) {
  return Run<bool>(pid, QF_var_EditUI, B(bool) {
    Var* v = H.GetVar(var);
    if (!v) return false;
    const std::string cap = caption ? caption : "";
    if (v->type == QT_FILESEL) {
      if (!H.ui) return false;  // nobody to choose a file: cancelled
      const std::string filter = v->filter;
      std::string path;
      if (!H.ui->ChooseFile(cap, filter, &path)) return false;
      v = H.GetVarOf(var, QT_FILESEL);
      if (!v) return false;
      v->text = path;
      v->chosen = true;
      return true;
    }
    if (v->type == QT_LIST) return H.ui ? H.ui->EditList(cap, *H.host, var) : true;
    if (v->type == QT_FUNCTION || v->type == QT_PROGBOX) return false;
    return H.ui ? H.ui->EditValue(cap, *H.host, var) : true;
  }, var, caption, a, b);
}

// Where the variable keeps its value.
void* QOR_CALL hf_var_GetDataPtr(QPLUGINID pid, QHANDLE var) {
  return Run<void*>(pid, QF_var_GetDataPtr, B(void*) {
    Var* v = H.GetVar(var);
    if (!v) return nullptr;
    switch (v->type) {
      case QT_BOOL: return &v->b;
      case QT_CMDRESULT:
      case QT_INT: return &v->i;
      case QT_FLOAT: return &v->f;
      case QT_VARHANDLE: return &v->h;
      case QT_FLAGS: return &v->flags;
      case QT_PLUGINID: return &v->pid;
      case QT_BUFFER: return v->nItems > 0 ? v->data.data() : nullptr;
      default: return nullptr;
    }
  }, var);
}

// ===========================================================================
// type

int32_t QOR_CALL hf_type_GetID(QPLUGINID pid, const char* name) {
  return Run<int32_t>(pid, QF_type_GetID, B(int32_t) {
    if (!name) return 0;
    for (int32_t id : {1, 3, 7, 9, 11, 15, 20, 25, 31, 60, 106, 300, 510, 600}) {
      if (std::strcmp(TypeName(id), name) == 0) return id;
    }
    return 0;
  }, name);
}

const char* QOR_CALL hf_type_GetName(QPLUGINID pid, int32_t typeID) {
  return Run<const char*>(pid, QF_type_GetName, B(const char*) { return TypeName(typeID); }, typeID);
}

// ===========================================================================
// str

const char* QOR_CALL hf_str_GetText(QPLUGINID pid, QHANDLE str) {
  return Run<const char*>(pid, QF_str_GetText, B(const char*) {
    Var* v = H.GetVarOf(str, QT_STRING);
    if (v == nullptr) return nullptr;
    return H.invalidateTexts ? H.HandOutText(v->text) : v->text.c_str();
  }, str);
}

bool QOR_CALL hf_str_SetText(QPLUGINID pid, QHANDLE str, const char* text) {
  return Run<bool>(pid, QF_str_SetText, B(bool) { return text != nullptr && SetStr(H, str, text); }, str, text);
}

// ===========================================================================
// list

int32_t QOR_CALL hf_list_nItems(QPLUGINID pid, QHANDLE list) {
  return Run<int32_t>(pid, QF_list_nItems, B(int32_t) {
    Var* l = H.GetVarOf(list, QT_LIST);
    return l ? static_cast<int32_t>(l->items.size()) : 0;
  }, list);
}

QHANDLE QOR_CALL hf_list_CreateItem(QPLUGINID pid, QHANDLE list, int32_t typeID, const char* name) {
  return Run<QHANDLE>(pid, QF_list_CreateItem, B(QHANDLE) { return H.CreateItem(list, typeID, name); }, list,
                      typeID, name);
}

QHANDLE QOR_CALL hf_list_GetItemI(QPLUGINID pid, QHANDLE list, int32_t index) {
  return Run<QHANDLE>(pid, QF_list_GetItemI, B(QHANDLE) {
    Var* l = H.GetVarOf(list, QT_LIST);
    if (!l || index < 0 || static_cast<size_t>(index) >= l->items.size()) return 0;
    return l->items[static_cast<size_t>(index)];
  }, list, index);
}

QHANDLE QOR_CALL hf_list_GetItemA(QPLUGINID pid, QHANDLE list, const char* name) {
  return Run<QHANDLE>(pid, QF_list_GetItemA, B(QHANDLE) {
    Var* l = H.GetVarOf(list, QT_LIST);
    if (!l || !name) return 0;
    for (QHANDLE item : l->items) {
      Var* v = H.GetVar(item);
      if (v && v->name == name) return item;
    }
    return 0;
  }, list, name);
}

bool QOR_CALL hf_list_DelItemI(QPLUGINID pid, QHANDLE list, int32_t index) {
  return Run<bool>(pid, QF_list_DelItemI, B(bool) {
    Var* l = H.GetVarOf(list, QT_LIST);
    if (!l || index < 0 || static_cast<size_t>(index) >= l->items.size()) return false;
    return H.DeleteVar(l->items[static_cast<size_t>(index)], true);
  }, list, index);
}

bool QOR_CALL hf_list_DelItemA(QPLUGINID pid, QHANDLE list, const char* name) {
  return Run<bool>(pid, QF_list_DelItemA, B(bool) {
    Var* l = H.GetVarOf(list, QT_LIST);
    if (!l || !name) return false;
    for (QHANDLE item : l->items) {
      Var* v = H.GetVar(item);
      if (v && v->name == name) return H.DeleteVar(item, true);
    }
    return false;
  }, list, name);
}

void QOR_CALL hf_list_DelAll(QPLUGINID pid, QHANDLE list) {
  Run<void>(pid, QF_list_DelAll, B(void) {
    if (Var* l = H.GetVarOf(list, QT_LIST)) H.DelAll(*l);
  }, list);
}

bool QOR_CALL hf_list_SortI(QPLUGINID pid, QHANDLE list, int32_t order) {
  return Run<bool>(pid, QF_list_SortI, UNSUPPORTED(bool), list, order);
}

// Items in order of their names (stable).
bool QOR_CALL hf_list_SortA(QPLUGINID pid, QHANDLE list) {
  return Run<bool>(pid, QF_list_SortA, B(bool) {
    Var* l = H.GetVarOf(list, QT_LIST);
    if (!l) return false;
    std::stable_sort(l->items.begin(), l->items.end(), [&H](QHANDLE a, QHANDLE b) {
      return H.GetVar(a)->name < H.GetVar(b)->name;
    });
    return true;
  }, list);
}

// Copies of the items of another list, added at the end.
bool QOR_CALL hf_list_Append(QPLUGINID pid, QHANDLE list, QHANDLE other) {
  return Run<bool>(pid, QF_list_Append, B(bool) {
    Var* l = H.GetVarOf(list, QT_LIST);
    Var* o = H.GetVarOf(other, QT_LIST);
    if (!l || !o || l == o) return false;
    const std::vector<QHANDLE> items = o->items;
    for (QHANDLE item : items) {
      const Var* src = H.GetVar(item);
      const std::string name = src->name;
      const QHANDLE copy = H.CreateItem(list, src->type, name.c_str());
      if (copy == 0 || !H.CopyValue(copy, item)) return false;
    }
    return true;
  }, list, other);
}

// ===========================================================================
// map

bool QOR_CALL hf_map_Init(QPLUGINID pid, QHANDLE map, int32_t width, int32_t height, int32_t mapType,
                          float horizScale, bool wrap) {
  return Run<bool>(pid, QF_map_Init, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
    return v && H.InitMap(*v, width, height, mapType, 0, horizScale, wrap);
  }, map, width, height, mapType, horizScale, wrap);
}

bool QOR_CALL hf_map_Init2(QPLUGINID pid, QHANDLE map, int32_t width, int32_t height, int32_t mapType,
                           float horizScale, bool wrap, int32_t reserved, int32_t tileSize) {
  return Run<bool>(pid, QF_map_Init2, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
    return v && tileSize > 0 && H.InitMap(*v, width, height, mapType, tileSize, horizScale, wrap);
  }, map, width, height, mapType, horizScale, wrap, reserved, tileSize);
}

bool QOR_CALL hf_map_Free(QPLUGINID pid, QHANDLE map) {
  return Run<bool>(pid, QF_map_Free, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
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
    m->wrap = wrap;
    return true;
  }, map, wrap);
}

// A try-lock: setting a busy map fails; clearing always succeeds.
bool QOR_CALL hf_map_SetBusyFlag(QPLUGINID pid, QHANDLE map, bool busy) {
  return Run<bool>(pid, QF_map_SetBusyFlag, B(bool) {
    MapState* m = H.GetMap(map);
    if (!m) return false;
    if (busy && m->busy) return false;
    m->busy = busy;
    return true;
  }, map, busy);
}

// The per-pixel reads and writes. The map used last is answered at once
// when nothing is instrumented and the pixel is inside its window; anything
// else (another map, a pixel outside, a null buffer, a call to log or fail)
// takes the full path, which counts the call itself. The full path is a function
// of its own, so that the shortcut keeps its arguments in registers.
bool QOR_CALL Full_map_GetPixel(QPLUGINID pid, QHANDLE map, int32_t x, int32_t y, void* pixel)
    VQ_SHORTCUT_NAME("vq_full_get_pixel");
bool QOR_CALL Full_map_SetPixel(QPLUGINID pid, QHANDLE map, int32_t x, int32_t y, const void* pixel)
    VQ_SHORTCUT_NAME("vq_full_set_pixel");

__attribute__((noinline, used)) bool QOR_CALL Full_map_GetPixel(QPLUGINID pid, QHANDLE map, int32_t x, int32_t y,
                                                                void* pixel) {
  return Run<bool>(pid, QF_map_GetPixel, B(bool) {
    MapState* m = H.lastGetState;
    if (map == 0 || map != H.lastGetMap) {
      if (map != 0 && map == H.prevGetMap) {
        // The other of the two maps read last: the two change places.
        std::swap(H.lastGetMap, H.prevGetMap);
        std::swap(H.lastGetState, H.prevGetState);
        std::swap(H.getWindow, H.prevGetWindow);
        m = H.lastGetState;
      } else {
        m = H.GetMap(map);
        if (!m) return false;
        // The map read last becomes the second.
        H.prevGetMap = H.lastGetMap;
        H.prevGetState = H.lastGetState;
        H.prevGetWindow = H.getWindow;
        H.lastGetMap = map;
        H.lastGetState = m;
        H.getWindow = Impl::PixelWindow();
      }
      H.UpdateHotMaps();
    }
    if (!pixel) return false;
    const uint8_t* p = m->PixelAt(x, y);
    if (!p) return false;
    CopyPixel(pixel, p, m->pixelSize);
    if (Impl::AimWindow(&H.getWindow, *m, x, y, false)) H.SyncHotGetWindow();
    H.PublishHotGet();
    return true;
  }, map, x, y, pixel);
}

// The shortcut reads the published pair, found with one load: its owner is
// compared with pid before anything else in it is used, and a map of 0 is
// answered by no pair (its window is then empty).
bool QOR_CALL hf_map_GetPixel(QPLUGINID pid, QHANDLE map, int32_t x, int32_t y, void* pixel) {
  const Impl::HotPixels& hot = *g_hotGet.load(std::memory_order_relaxed);
  // One branch a test, each taken the same way on every call (or, for two
  // maps read by turns, in the same pattern).
  if (__builtin_expect(hot.owner.load(std::memory_order_relaxed) != pid, 0)) return Full_map_GetPixel(pid, map, x, y, pixel);
  if (__builtin_expect(map != hot.map, 0)) {
    // The second map read last; a map of 0 finds no window here either.
    if (map == hot.map2 && pixel != nullptr && hot.win2.Contains(x, y)) {
      ++*hot.calls;
      CopyShortPixel(pixel, hot.win2.At(x, y), hot.win2.pixelSize);
      return true;
    }
    return Full_map_GetPixel(pid, map, x, y, pixel);
  }
  if (__builtin_expect(pixel == nullptr, 0)) return Full_map_GetPixel(pid, map, x, y, pixel);
  if (__builtin_expect(!hot.win.Contains(x, y), 0)) return Full_map_GetPixel(pid, map, x, y, pixel);
  ++*hot.calls;
  CopyShortPixel(pixel, hot.win.At(x, y), hot.win.pixelSize);
  return true;
}

__attribute__((noinline, used)) bool QOR_CALL Full_map_SetPixel(QPLUGINID pid, QHANDLE map, int32_t x, int32_t y,
                                                                const void* pixel) {
  return Run<bool>(pid, QF_map_SetPixel, B(bool) {
    MapState* m = H.lastSetState;
    if (map == 0 || map != H.lastSetMap) {
      m = H.GetMap(map);
      if (!m) return false;
      H.lastSetMap = map;
      H.lastSetState = m;
      H.setWindow = Impl::PixelWindow();
      H.UpdateHotMaps();
    }
    if (!pixel) return false;
    uint8_t* p = m->PixelAt(x, y, true);
    if (!p) return false;
    CopyPixel(p, pixel, m->pixelSize);
    if (Impl::AimWindow(&H.setWindow, *m, x, y, true)) H.SyncHotSetWindow();
    H.PublishHotSet();
    return true;
  }, map, x, y, pixel);
}

bool QOR_CALL hf_map_SetPixel(QPLUGINID pid, QHANDLE map, int32_t x, int32_t y, const void* pixel) {
  const Impl::HotPixels& hot = *g_hotSet.load(std::memory_order_relaxed);
  // One branch a test, each taken the same way on every call.
  if (__builtin_expect(hot.owner.load(std::memory_order_relaxed) != pid, 0)) return Full_map_SetPixel(pid, map, x, y, pixel);
  if (__builtin_expect(map != hot.map, 0)) return Full_map_SetPixel(pid, map, x, y, pixel);
  if (__builtin_expect(pixel == nullptr, 0)) return Full_map_SetPixel(pid, map, x, y, pixel);
  if (__builtin_expect(!hot.win.Contains(x, y), 0)) return Full_map_SetPixel(pid, map, x, y, pixel);
  ++*hot.calls;
  CopyShortPixel(hot.win.At(x, y), pixel, hot.win.pixelSize);
  return true;
}

bool QOR_CALL hf_map_GetMinMaxAlt(QPLUGINID pid, QHANDLE map, float* minAlt, float* maxAlt) {
  return Run<bool>(pid, QF_map_GetMinMaxAlt, B(bool) {
    MapState* m = H.GetMap(map);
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
    m->minAlt = minAlt;
    m->maxAlt = maxAlt;
    return true;
  }, map, minAlt, maxAlt);
}

bool QOR_CALL hf_map_SetHorizScale(QPLUGINID pid, QHANDLE map, float scale) {
  return Run<bool>(pid, QF_map_SetHorizScale, B(bool) {
    MapState* m = H.GetMap(map);
    if (!m) return false;
    m->horizScale = scale;
    return true;
  }, map, scale);
}

int32_t QOR_CALL hf_map_GetFlag(QPLUGINID pid, QHANDLE map, int32_t flagID) {
  return Run<int32_t>(pid, QF_map_GetFlag, B(int32_t) {
    MapState* m = H.GetMap(map);
    if (!m) return 0;
    auto it = m->flags.find(flagID);
    return it == m->flags.end() ? 0 : it->second;
  }, map, flagID);
}

bool QOR_CALL hf_map_SetFlag(QPLUGINID pid, QHANDLE map, int32_t flagID, int32_t value) {
  return Run<bool>(pid, QF_map_SetFlag, B(bool) {
    MapState* m = H.GetMap(map);
    if (!m) return false;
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
    if (!f) {
      H.lastFileError = std::string(fileName) + ": no file format";
      return false;
    }
    const std::string ext = f->ext;
    return H.SaveFile(*v, fileName, ext);
  }, map, fileName, format, a, b);
}

bool QOR_CALL hf_map_LoadFile(QPLUGINID pid, QHANDLE map, const char* fileName, int32_t mapType, int32_t a,
                              int32_t b, int32_t c) {
  return Run<bool>(pid, QF_map_LoadFile, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
    if (!v || !fileName) return false;
    if (mapType != QM_RGB && mapType != QM_CLUSTER) {
      H.lastFileError = std::string(fileName) + ": cannot load as map type " + std::to_string(mapType);
      return false;
    }
    return H.LoadFile(*v, fileName, mapType, H.loadTileSize);
  }, map, fileName, mapType, a, b, c);
}

void QOR_CALL hf_map_GetNameInProject(QPLUGINID pid, QHANDLE map, QHANDLE str) {
  Run<void>(pid, QF_map_GetNameInProject, B(void) {
    if (MapState* m = H.GetMap(map)) {
      const std::string name = m->name;
      SetStr(H, str, name);
    }
  }, map, str);
}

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
    if (!v || v->map->allocMode == 0) return false;
    const MapState& m = *v->map;
    const std::vector<uint8_t> px = H.ReadPixels(m);
    return H.InitMap(*v, m.width, m.height, m.mapType, 0, m.horizScale, m.wrap) &&
           H.WritePixels(*v->map, px.data(), px.size());
  }, map);
}
bool QOR_CALL hf_map_SplitToMosaic(QPLUGINID pid, QHANDLE map, int32_t tileSize) {
  return Run<bool>(pid, QF_map_SplitToMosaic, B(bool) {
    Var* v = H.GetVarOf(map, QT_MAP);
    if (!v || v->map->allocMode == 0 || tileSize <= 0) return false;
    const MapState& m = *v->map;
    const std::vector<uint8_t> px = H.ReadPixels(m);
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
    if (!m || m->allocMode != 1 || m->refuseDirect) return nullptr;
    return m->block.data();
  }, map);
}

bool QOR_CALL hf_map_LinInterp(QPLUGINID pid, QHANDLE map, float x, float y, void* value) {
  return Run<bool>(pid, QF_map_LinInterp, UNSUPPORTED(bool), map, x, y, value);
}

QHANDLE QOR_CALL hf_map_GetMosaicTile(QPLUGINID pid, QHANDLE map, int32_t tileX, int32_t tileY) {
  return Run<QHANDLE>(pid, QF_map_GetMosaicTile, B(QHANDLE) {
    Var* v = H.GetVarOf(map, QT_MAP);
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

// ===========================================================================
// tile

namespace {
// Pixel (lx, ly) of a tile: inside the tile and inside the map, else null
// (also when a file-backed tile cannot be read in). write: the caller changes it.
uint8_t* TilePixel(TileRef* t, int32_t lx, int32_t ly, bool write) {
  if (!t) return nullptr;
  MapState& m = *t->map->map;
  const int32_t T = m.tileSize;
  if (lx < 0 || ly < 0 || lx >= T || ly >= T) return nullptr;
  if (t->tx * T + lx >= m.width || t->ty * T + ly >= m.height) return nullptr;
  uint8_t* tile = m.TileData(static_cast<size_t>(t->index), write);
  if (!tile) return nullptr;
  return tile +
         (static_cast<size_t>(ly) * static_cast<size_t>(T) + static_cast<size_t>(lx)) *
             static_cast<size_t>(m.pixelSize);
}
TileMem* TileOf(TileRef* t) { return t ? &t->map->map->tiles[static_cast<size_t>(t->index)] : nullptr; }
}  // namespace

bool QOR_CALL hf_tile_GetMinMaxAlt(QPLUGINID pid, QHANDLE tile, float* minAlt, float* maxAlt) {
  return Run<bool>(pid, QF_tile_GetMinMaxAlt, UNSUPPORTED(bool), tile, minAlt, maxAlt);
}

bool QOR_CALL hf_tile_GetPixel(QPLUGINID pid, QHANDLE tile, int32_t lx, int32_t ly, void* pixel) {
  return Run<bool>(pid, QF_tile_GetPixel, B(bool) {
    TileRef* t = H.GetTile(tile);
    const uint8_t* p = TilePixel(t, lx, ly, false);
    if (!p || !pixel) return false;
    std::memcpy(pixel, p, static_cast<size_t>(t->map->map->pixelSize));
    return true;
  }, tile, lx, ly, pixel);
}

bool QOR_CALL hf_tile_SetPixel(QPLUGINID pid, QHANDLE tile, int32_t lx, int32_t ly, const void* pixel) {
  return Run<bool>(pid, QF_tile_SetPixel, B(bool) {
    TileRef* t = H.GetTile(tile);
    uint8_t* p = TilePixel(t, lx, ly, true);
    if (!p || !pixel) return false;
    std::memcpy(p, pixel, static_cast<size_t>(t->map->map->pixelSize));
    return true;
  }, tile, lx, ly, pixel);
}

bool QOR_CALL hf_tile_GetTileCoords(QPLUGINID pid, QHANDLE tile, int32_t* tileX, int32_t* tileY) {
  return Run<bool>(pid, QF_tile_GetTileCoords, B(bool) {
    TileRef* t = H.GetTile(tile);
    if (!t || !tileX || !tileY) return false;
    *tileX = t->tx;
    *tileY = t->ty;
    return true;
  }, tile, tileX, tileY);
}

// A try-lock: locking a locked tile fails; unlocking always succeeds. A
// file-backed tile is read in when locked (a failed read fails the lock) and
// stays in memory until unlocked.
bool QOR_CALL hf_tile_SetLock(QPLUGINID pid, QHANDLE tile, bool lock) {
  return Run<bool>(pid, QF_tile_SetLock, B(bool) {
    TileRef* ref = H.GetTile(tile);
    TileMem* t = TileOf(ref);
    if (!t || (lock && t->locked)) return false;
    if (StoredMap* stored = ref->map->map->stored.get()) {
      const size_t i = static_cast<size_t>(ref->index);
      if (lock && !stored->Pin(i)) return false;
      if (!lock && t->locked) stored->Unpin(i);
    }
    t->locked = lock;
    return true;
  }, tile, lock);
}

void* QOR_CALL hf_tile_GetDataPtr(QPLUGINID pid, QHANDLE tile) {
  return Run<void*>(pid, QF_tile_GetDataPtr, B(void*) {
    TileRef* ref = H.GetTile(tile);
    TileMem* t = TileOf(ref);
    if (!t || !t->locked) return nullptr;
    if (StoredMap* stored = ref->map->map->stored.get()) return stored->Expose(static_cast<size_t>(ref->index));
    return t->mem.data();
  }, tile);
}

bool QOR_CALL hf_tile_MarkChanged(QPLUGINID pid, QHANDLE tile) {
  return Run<bool>(pid, QF_tile_MarkChanged, B(bool) {
    TileRef* ref = H.GetTile(tile);
    TileMem* t = TileOf(ref);
    if (!t) return false;
    StoredMap* stored = ref->map->map->stored.get();
    if (stored && t->locked && !stored->Tile(static_cast<size_t>(ref->index), true)) return false;
    ++t->marks;
    return true;
  }, tile);
}

// ===========================================================================
// format

QHANDLE QOR_CALL hf_format_Create(QPLUGINID pid, const char* name, const char* ext) {
  return Run<QHANDLE>(pid, QF_format_Create, UNSUPPORTED(QHANDLE), name, ext);
}
QHANDLE QOR_CALL hf_format_CreateGeneric(QPLUGINID pid, const char* name, const char* ext) {
  return Run<QHANDLE>(pid, QF_format_CreateGeneric, UNSUPPORTED(QHANDLE), name, ext);
}
bool QOR_CALL hf_format_SetFlags(QPLUGINID pid, QHANDLE format, uint32_t flags) {
  return Run<bool>(pid, QF_format_SetFlags, UNSUPPORTED(bool), format, flags);
}
uint32_t QOR_CALL hf_format_GetFlags(QPLUGINID pid, QHANDLE format) {
  return Run<uint32_t>(pid, QF_format_GetFlags, UNSUPPORTED(uint32_t), format);
}
bool QOR_CALL hf_format_SetInfoStr(QPLUGINID pid, QHANDLE format, const char* info) {
  return Run<bool>(pid, QF_format_SetInfoStr, UNSUPPORTED(bool), format, info);
}

const char* QOR_CALL hf_format_GetExt(QPLUGINID pid, QHANDLE format) {
  return Run<const char*>(pid, QF_format_GetExt, B(const char*) {
    Format* f = H.GetFormat(format);
    return f ? f->ext.c_str() : nullptr;
  }, format);
}

QHANDLE QOR_CALL hf_format_GetOptionList(QPLUGINID pid, QHANDLE format) {
  return Run<QHANDLE>(pid, QF_format_GetOptionList, UNSUPPORTED(QHANDLE), format);
}
bool QOR_CALL hf_format_GetOptionValue(QPLUGINID pid, QHANDLE format, const char* option, void* value) {
  return Run<bool>(pid, QF_format_GetOptionValue, UNSUPPORTED(bool), format, option, value);
}
bool QOR_CALL hf_format_SetOptionValue(QPLUGINID pid, QHANDLE format, const char* option, const void* value) {
  return Run<bool>(pid, QF_format_SetOptionValue, UNSUPPORTED(bool), format, option, value);
}

QHANDLE QOR_CALL hf_format_GetFormatByExt(QPLUGINID pid, const char* projectName, int32_t mapType,
                                          const char* ext) {
  return Run<QHANDLE>(pid, QF_format_GetFormatByExt, B(QHANDLE) {
    return ext ? H.FormatByExt(ext, mapType) : 0;
  }, projectName, mapType, ext);
}

QHANDLE QOR_CALL hf_format_GetActiveFormat(QPLUGINID pid, int32_t mapType) {
  return Run<QHANDLE>(pid, QF_format_GetActiveFormat, UNSUPPORTED(QHANDLE), mapType);
}
// The bitmap format, when the host can write this map type as one.
QHANDLE QOR_CALL hf_format_GetDefaultFormat(QPLUGINID pid, int32_t mapType) {
  return Run<QHANDLE>(pid, QF_format_GetDefaultFormat, B(QHANDLE) { return H.FormatByExt("bmp", mapType); },
                      mapType);
}
QHANDLE QOR_CALL hf_format_GetFormatList(QPLUGINID pid, int32_t mapType) {
  return Run<QHANDLE>(pid, QF_format_GetFormatList, UNSUPPORTED(QHANDLE), mapType);
}

// ===========================================================================
// progbox

bool QOR_CALL hf_progbox_ShowWnd(QPLUGINID pid, QHANDLE box, int32_t mode) {
  return Run<bool>(pid, QF_progbox_ShowWnd, B(bool) {
    Var* v = H.GetVarOf(box, QT_PROGBOX);
    if (!v) return false;
    if (!v->prog->shown) {
      v->prog->shown = true;
      const std::string title = v->prog->title;
      if (H.ui) H.ui->ProgressShown(box, title);
    }
    return true;
  }, box, mode);
}

bool QOR_CALL hf_progbox_HideWnd(QPLUGINID pid, QHANDLE box) {
  return Run<bool>(pid, QF_progbox_HideWnd, B(bool) {
    Var* v = H.GetVarOf(box, QT_PROGBOX);
    if (!v) return false;
    if (v->prog->shown) H.CloseProgress(box, *v);
    return true;
  }, box);
}

bool QOR_CALL hf_progbox_SetTitle(QPLUGINID pid, QHANDLE box, const char* title) {
  return Run<bool>(pid, QF_progbox_SetTitle, B(bool) {
    Var* v = H.GetVarOf(box, QT_PROGBOX);
    if (!v || !title) return false;
    v->prog->title = title;
    if (v->prog->shown && H.ui) H.ui->ProgressTitle(box, std::string(title));
    return true;
  }, box, title);
}

// Called once per pixel: no allocation, clock or system call on this path.
// The window reported to last, with nothing instrumented, no cancel
// pending and no Ui update due, is answered at once; the full path first
// handles everything else the same way, and counts the call itself.
__attribute__((noinline)) bool Full_progbox_SetProgress(QPLUGINID pid, QHANDLE box, int64_t done, int64_t total) {
  return Run<bool>(pid, QF_progbox_SetProgress, B(bool) {
    // The countdown lent to the shortcut comes back first: the calls it
    // answered are those counted since, less this one.
    H.ReturnCountdown(H.fnCalls[QF_progbox_SetProgress] - 1);
    Var* v = H.lastProgVar;
    if (box == 0 || box != H.lastProgBox) {
      v = H.GetVarOf(box, QT_PROGBOX);
      if (!v) {
        H.SyncHotProgress();
        return false;
      }
      H.lastProgBox = box;
      H.lastProgVar = v;
      H.lastProgState = v->prog.get();
      H.hotProgBox = 0;  // worked out again at the end
    }
    // Another host's pair may have been published since.
    H.PublishHotProgress();
    // The common case answered here, as Impl::Progress would: no cancel
    // pending, and no Ui update due on this report.
    ProgressState& p = *v->prog;
    bool going = true;
    if (!p.cancelled && H.cancelAtProgress == 0 &&
        (H.ui == nullptr || (p.stride != 0 && p.untilUpdate > 1))) {
      if (H.ui != nullptr) --p.untilUpdate;
    } else {
      going = H.Progress(box, *v, done, total);
    }
    // A cancel, the instruments or the window may have changed; the
    // countdown is lent again.
    H.UpdateHotBox();
    return going;
  }, box, done, total);
}

// The shortcut itself: true when the report is answered (and counted).
// With a Ui, the reports up to its next update are those below the pair's
// limit (the first report, which sets the stride, and the update itself
// take the full path). It reads the published pair, found with one load,
// whose owner is compared with pid before anything else in it is used.
// On 32-bit x86 the count's low half alone: a 64-bit compare there takes
// four registers, which the shortcut would save and restore on every call;
// the limit stays below the next 2^32 boundary, so the low half is all
// that the compare needs and the increment never carries.
__attribute__((always_inline)) inline bool ProgressAnswered(QPLUGINID pid, QHANDLE box) {
  const Impl::HotProgress& hot = *g_hotProgress.load(std::memory_order_relaxed);
  if (__builtin_expect(hot.owner.load(std::memory_order_relaxed) != pid, 0)) return false;
  if (__builtin_expect(box != hot.box, 0)) return false;
#if defined(__i386__)
  uint32_t calls, limit;
  std::memcpy(&calls, hot.calls, sizeof calls);
  std::memcpy(&limit, &hot.limit, sizeof limit);
  if (__builtin_expect(calls >= limit, 0)) return false;
  ++calls;
  std::memcpy(hot.calls, &calls, sizeof calls);
#else
  const uint64_t calls = *hot.calls;
  if (__builtin_expect(calls >= hot.limit, 0)) return false;
  *hot.calls = calls + 1;
#endif
  return true;
}

#if defined(__i386__)
// On 32-bit x86 each 64-bit argument comes as two stack words, the low one
// first, and the callee takes them off the stack: declared as such words
// (the same arguments, the same 24 bytes), they are left where they are.
// Declared as 64-bit values, the compiler copies both into a frame of
// saved registers on every call before the shortcut looks at anything.
// The full path gets them whole, through an ordinary call: as a tail call
// it would have the compiler copy them on entry all the same.
bool QOR_CALL Full_progbox_SetProgressWords(QPLUGINID pid, QHANDLE box, uint32_t doneLow, uint32_t doneHigh,
                                            uint32_t totalLow, uint32_t totalHigh)
    VQ_SHORTCUT_NAME("vq_full_progress_words");
__attribute__((noinline, used)) bool QOR_CALL Full_progbox_SetProgressWords(QPLUGINID pid, QHANDLE box,
                                                                           uint32_t doneLow, uint32_t doneHigh,
                                                                           uint32_t totalLow, uint32_t totalHigh) {
  const auto whole = [](uint32_t low, uint32_t high) {
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  };
  return Full_progbox_SetProgress(pid, box, whole(doneLow, doneHigh), whole(totalLow, totalHigh));
}

__attribute__((optimize("no-optimize-sibling-calls"))) bool QOR_CALL
hf_progbox_SetProgressWords(QPLUGINID pid, QHANDLE box, uint32_t doneLow, uint32_t doneHigh, uint32_t totalLow,
                            uint32_t totalHigh) {
  if (ProgressAnswered(pid, box)) return true;
  return Full_progbox_SetProgressWords(pid, box, doneLow, doneHigh, totalLow, totalHigh);
}
#endif

bool QOR_CALL hf_progbox_SetProgress(QPLUGINID pid, QHANDLE box, int64_t done, int64_t total) {
  if (ProgressAnswered(pid, box)) return true;
  return Full_progbox_SetProgress(pid, box, done, total);
}

// ===========================================================================
// filesel, dirsel

bool QOR_CALL hf_filesel_InitFS(QPLUGINID pid, QHANDLE sel, int32_t a, int32_t b, const char* filter, int32_t c,
                                int32_t d) {
  return Run<bool>(pid, QF_filesel_InitFS, B(bool) {
    Var* v = H.GetVarOf(sel, QT_FILESEL);
    if (!v) return false;
    v->filter = filter ? filter : "";
    return true;
  }, sel, a, b, filter, c, d);
}

bool QOR_CALL hf_filesel_GetCurSelA(QPLUGINID pid, QHANDLE sel, QHANDLE str) {
  return Run<bool>(pid, QF_filesel_GetCurSelA, B(bool) {
    Var* v = H.GetVarOf(sel, QT_FILESEL);
    if (!v || !v->chosen) return false;
    const std::string path = v->text;
    return SetStr(H, str, path);
  }, sel, str);
}

bool QOR_CALL hf_dirsel_InitDS(QPLUGINID pid, QHANDLE sel, const char* caption) {
  return Run<bool>(pid, QF_dirsel_InitDS, UNSUPPORTED(bool), sel, caption);
}
bool QOR_CALL hf_dirsel_GetCurSelA(QPLUGINID pid, QHANDLE sel, QHANDLE str) {
  return Run<bool>(pid, QF_dirsel_GetCurSelA, UNSUPPORTED(bool), sel, str);
}

// ===========================================================================
// combosel: this host has no combo boxes.

#define QH_COMBO_TEXT(op) \
  bool QOR_CALL hf_combosel_##op(QPLUGINID pid, QHANDLE sel, const char* text) { \
    return Run<bool>(pid, QF_combosel_##op, UNSUPPORTED(bool), sel, text);      \
  }
#define QH_COMBO_STR(op) \
  bool QOR_CALL hf_combosel_##op(QPLUGINID pid, QHANDLE sel, QHANDLE str) { \
    return Run<bool>(pid, QF_combosel_##op, UNSUPPORTED(bool), sel, str);   \
  }
#define QH_COMBO_INDEX(op) \
  bool QOR_CALL hf_combosel_##op(QPLUGINID pid, QHANDLE sel, int32_t index) { \
    return Run<bool>(pid, QF_combosel_##op, UNSUPPORTED(bool), sel, index);   \
  }
#define QH_COMBO_GET(op) \
  int32_t QOR_CALL hf_combosel_##op(QPLUGINID pid, QHANDLE sel) {          \
    return Run<int32_t>(pid, QF_combosel_##op, UNSUPPORTED(int32_t), sel); \
  }
QH_COMBO_TEXT(InitCS2)
QH_COMBO_GET(nOptions)
QH_COMBO_TEXT(SetOptionsA)
QH_COMBO_STR(GetOptionsA)
bool QOR_CALL hf_combosel_GetOption(QPLUGINID pid, QHANDLE sel, int32_t index, QHANDLE str) {
  return Run<bool>(pid, QF_combosel_GetOption, UNSUPPORTED(bool), sel, index, str);
}
QH_COMBO_TEXT(AddOptionA)
int32_t QOR_CALL hf_combosel_FindOptionA(QPLUGINID pid, QHANDLE sel, const char* text) {
  return Run<int32_t>(pid, QF_combosel_FindOptionA, UNSUPPORTED(int32_t), sel, text);
}
QH_COMBO_TEXT(SetCurSelA)
QH_COMBO_STR(GetCurSelA)
QH_COMBO_INDEX(SetCurSelI)
QH_COMBO_GET(GetCurSelI)
QH_COMBO_INDEX(SetSelI)
QH_COMBO_TEXT(SetSelA)
QH_COMBO_GET(GetSelI)
QH_COMBO_STR(GetSelA)
uint32_t QOR_CALL hf_combosel_GetFlags(QPLUGINID pid, QHANDLE sel) {
  return Run<uint32_t>(pid, QF_combosel_GetFlags, UNSUPPORTED(uint32_t), sel);
}
#undef QH_COMBO_TEXT
#undef QH_COMBO_STR
#undef QH_COMBO_INDEX
#undef QH_COMBO_GET

// ===========================================================================
// buffer

// Untyped items of a given size.
bool QOR_CALL hf_buffer_Init(QPLUGINID pid, QHANDLE buf, int32_t nItems, int32_t itemSize) {
  return Run<bool>(pid, QF_buffer_Init, B(bool) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    return v && H.InitBuffer(*v, nItems, QB_NONE, itemSize);
  }, buf, nItems, itemSize);
}

bool QOR_CALL hf_buffer_InitByType(QPLUGINID pid, QHANDLE buf, int32_t nItems, int32_t itemType) {
  return Run<bool>(pid, QF_buffer_InitByType, B(bool) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    const int32_t size = itemType == QB_INT64 ? 8 : itemType == QB_RGBF ? 12 : 0;
    return v && size != 0 && H.InitBuffer(*v, nItems, itemType, size);
  }, buf, nItems, itemType);
}

bool QOR_CALL hf_buffer_Free(QPLUGINID pid, QHANDLE buf) {
  return Run<bool>(pid, QF_buffer_Free, B(bool) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    if (!v) return false;
    H.FreeBuffer(*v);
    return true;
  }, buf);
}

#define QH_BUF_GETTER(op, expr)                                 \
  int32_t QOR_CALL hf_buffer_##op(QPLUGINID pid, QHANDLE buf) { \
    return Run<int32_t>(pid, QF_buffer_##op, B(int32_t) {       \
      const Var* v = H.GetVarOf(buf, QT_BUFFER);                \
      return v ? static_cast<int32_t>(expr) : 0;                \
    }, buf);                                                    \
  }
QH_BUF_GETTER(nItems, v->nItems)
QH_BUF_GETTER(MemSize, v->data.size())
QH_BUF_GETTER(ItemSize, v->itemSize)
QH_BUF_GETTER(ItemType, v->itemType)
#undef QH_BUF_GETTER

void* QOR_CALL hf_buffer_GetPtr(QPLUGINID pid, QHANDLE buf) {
  return Run<void*>(pid, QF_buffer_GetPtr, B(void*) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    return v && v->nItems > 0 ? v->data.data() : nullptr;
  }, buf);
}

bool QOR_CALL hf_buffer_GetValue(QPLUGINID pid, QHANDLE buf, int32_t index, void* value) {
  return Run<bool>(pid, QF_buffer_GetValue, B(bool) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    if (!v || !value || index < 0 || index >= v->nItems) return false;
    std::memcpy(value, v->data.data() + static_cast<size_t>(index) * static_cast<size_t>(v->itemSize),
                static_cast<size_t>(v->itemSize));
    return true;
  }, buf, index, value);
}

bool QOR_CALL hf_buffer_SetValue(QPLUGINID pid, QHANDLE buf, int32_t index, const void* value) {
  return Run<bool>(pid, QF_buffer_SetValue, B(bool) {
    Var* v = H.GetVarOf(buf, QT_BUFFER);
    if (!v || !value || index < 0 || index >= v->nItems) return false;
    std::memcpy(v->data.data() + static_cast<size_t>(index) * static_cast<size_t>(v->itemSize), value,
                static_cast<size_t>(v->itemSize));
    return true;
  }, buf, index, value);
}

// ===========================================================================
// func, script

void QOR_CALL hf_func_Load(QPLUGINID pid, const char* name, const char* exportName, int32_t returnType,
                           QHANDLE prototype) {
  Run<void>(pid, QF_func_Load, B(void) { H.LoadFunction(name, exportName, returnType, prototype); }, name,
            exportName, returnType, prototype);
}

QHANDLE QOR_CALL hf_func_GetFunc(QPLUGINID pid, const char* name) {
  return Run<QHANDLE>(pid, QF_func_GetFunc, B(QHANDLE) {
    if (!name || H.removedFuncs.count(name) != 0) return 0;
    const int index = H.FindFunc(name);
    return index < 0 ? 0 : H.funcs[static_cast<size_t>(index)].handle;
  }, name);
}

int32_t QOR_CALL hf_func_GetReturnTypeID(QPLUGINID pid, QHANDLE func) {
  return Run<int32_t>(pid, QF_func_GetReturnTypeID, B(int32_t) {
    Var* v = H.GetVarOf(func, QT_FUNCTION);
    return v && v->func >= 0 ? H.funcs[static_cast<size_t>(v->func)].returnType : 0;
  }, func);
}

bool QOR_CALL hf_func_GetArgListPrototype(QPLUGINID pid, QHANDLE func, QHANDLE list) {
  return Run<bool>(pid, QF_func_GetArgListPrototype, B(bool) {
    Var* v = H.GetVarOf(func, QT_FUNCTION);
    if (!v || v->func < 0) return false;
    const FuncEntry f = H.funcs[static_cast<size_t>(v->func)];
    return H.FillPrototype(f, list);
  }, func, list);
}

bool QOR_CALL hf_func_Execute(QPLUGINID pid, QHANDLE func, QHANDLE args, QHANDLE* rval) {
  return Run<bool>(pid, QF_func_Execute, B(bool) {
    Var* v = H.GetVarOf(func, QT_FUNCTION);
    return v && v->func >= 0 && H.ExecuteFunc(v->func, args, rval);
  }, func, args, rval);
}

bool QOR_CALL hf_script_Execute(QPLUGINID pid, const char* script) {
  return Run<bool>(pid, QF_script_Execute, UNSUPPORTED(bool), script);
}

#undef B
#undef UNSUPPORTED

// ===========================================================================
// The table the lookup callback serves.

void* const kHostFnAddr[QF_COUNT] = {
#define QH_ADDR(g, op) reinterpret_cast<void*>(&hf_##g##_##op),
    QOR_HOST_FUNCTIONS(QH_ADDR)
#undef QH_ADDR
};

#if VQ_SHORTCUTS_ASM
// The shortcuts above as the 32-bit Windows build hands them out: the same
// tests in the same order, on the arguments where they lie on the stack,
// in the three registers a call may change; anything else jumps to the
// full path with the arguments untouched. The offsets are checked here.
static_assert(offsetof(Impl::HotPixels, owner) == 0 && offsetof(Impl::HotPixels, map) == 4 &&
                  offsetof(Impl::HotPixels, win) + offsetof(Impl::PixelWindow, base) == 12 &&
                  offsetof(Impl::HotPixels, win) + offsetof(Impl::PixelWindow, x0) == 16 &&
                  offsetof(Impl::HotPixels, win) + offsetof(Impl::PixelWindow, y0) == 20 &&
                  offsetof(Impl::HotPixels, win) + offsetof(Impl::PixelWindow, w) == 24 &&
                  offsetof(Impl::HotPixels, win) + offsetof(Impl::PixelWindow, h) == 28 &&
                  offsetof(Impl::HotPixels, win) + offsetof(Impl::PixelWindow, pitch) == 32 &&
                  offsetof(Impl::HotPixels, win) + offsetof(Impl::PixelWindow, pixelSize) == 36 &&
                  offsetof(Impl::HotPixels, calls) == 40,
              "the pixel shortcuts' offsets");
static_assert(offsetof(Impl::HotPixels, map2) == offsetof(Impl::HotPixels, map) + 40 &&
                  offsetof(Impl::HotPixels, win2) == offsetof(Impl::HotPixels, win) + 40 &&
                  offsetof(Impl::HotPixels, calls2) == offsetof(Impl::HotPixels, calls) + 40,
              "the second map's fields 40 bytes after the first's");
static_assert(offsetof(Impl::HotProgress, owner) == 0 && offsetof(Impl::HotProgress, box) == 4 &&
                  offsetof(Impl::HotProgress, limit) == 8 && offsetof(Impl::HotProgress, calls) == 16,
              "the progress shortcut's offsets");
static_assert(sizeof(QHANDLE) == 4 && sizeof(size_t) == 4, "32-bit handles and sizes");

// pid 4(%esp), map 8, x 12, y 16, pixel 20. The window's pixel is
// base + (y - y0) * pitch + (x - x0) * pixelSize; 2 or 3 bytes are copied.
// Another map than the pair's goes to otherMap; from 8 on, %eax may point
// 40 bytes into the pair, at the reads' second map.
#define VQ_PIXEL_SHORTCUT_HEAD(pairs, otherMap)                           \
  "  movl " pairs ", %eax\n"                                              \
  "  movl 4(%esp), %ecx\n"                                                \
  "  cmpl %ecx, 0(%eax)\n"   /* owner */                                  \
  "  jne 1f\n"                                                            \
  "  movl 8(%esp), %ecx\n"                                                \
  "  cmpl %ecx, 4(%eax)\n"   /* map */                                    \
  "  jne " otherMap "\n"                                                  \
  "8:\n"                                                                  \
  "  cmpl $0, 20(%esp)\n"    /* pixel */                                  \
  "  je 1f\n"                                                             \
  "  movl 16(%esp), %ecx\n"                                               \
  "  subl 20(%eax), %ecx\n"                                               \
  "  cmpl 28(%eax), %ecx\n"  /* y - y0 < h */                             \
  "  jae 1f\n"                                                            \
  "  movl 12(%esp), %edx\n"                                               \
  "  subl 16(%eax), %edx\n"                                               \
  "  cmpl 24(%eax), %edx\n"  /* x - x0 < w */                             \
  "  jae 1f\n"                                                            \
  "  imull 32(%eax), %ecx\n"                                              \
  "  imull 36(%eax), %edx\n"                                              \
  "  addl %ecx, %edx\n"                                                   \
  "  addl 12(%eax), %edx\n"  /* the window's pixel */                     \
  "  movl 40(%eax), %ecx\n"                                               \
  "  addl $1, (%ecx)\n"      /* counted; the high half on a carry */      \
  "  jc 5f\n"                                                             \
  "6:\n"                                                                  \
  "  movl 20(%esp), %ecx\n"  /* the caller's pixel */                     \
  "  cmpl $3, 36(%eax)\n"

__asm__(".text\n"
        ".p2align 4\n"
        "vq_get_pixel_shortcut:\n"
        VQ_PIXEL_SHORTCUT_HEAD("vq_hot_get", "7f")
        "  movzwl (%edx), %eax\n"
        "  movw %ax, (%ecx)\n"
        "  jne 2f\n"
        "  movzbl 2(%edx), %eax\n"
        "  movb %al, 2(%ecx)\n"
        "2:\n"
        "  movl $1, %eax\n"
        "  ret $20\n"
        "5:\n"
        "  addl $1, 4(%ecx)\n"
        "  jmp 6b\n"
        "7:\n"
        "  cmpl %ecx, 44(%eax)\n"  // the second map read last
        "  jne 1f\n"
        "  addl $40, %eax\n"  // its window and count where the first's are
        "  jmp 8b\n"
        "1:\n"
        "  jmp vq_full_get_pixel\n"
        ".p2align 4\n"
        "vq_set_pixel_shortcut:\n"
        VQ_PIXEL_SHORTCUT_HEAD("vq_hot_set", "1f")
        "  movzwl (%ecx), %eax\n"
        "  movw %ax, (%edx)\n"
        "  jne 2f\n"
        "  movzbl 2(%ecx), %eax\n"
        "  movb %al, 2(%edx)\n"
        "2:\n"
        "  movl $1, %eax\n"
        "  ret $20\n"
        "5:\n"
        "  addl $1, 4(%ecx)\n"
        "  jmp 6b\n"
        "1:\n"
        "  jmp vq_full_set_pixel\n"
        // pid 4(%esp), box 8, done 12 and 16, total 20 and 24. The report
        // is answered, with a Ui or without, while the count's low half is
        // below the limit's (the limit is 0 for box 0, and stays below the
        // next 2^32 boundary, so the increment never carries). With a Ui,
        // this took the place of a countdown of the box's own: that was a
        // second store and a taken branch a report, which cost about a
        // fifth of the call under wine.
        ".p2align 4\n"
        "vq_progress_shortcut:\n"
        "  movl vq_hot_progress, %eax\n"
        "  movl 4(%esp), %ecx\n"
        "  cmpl %ecx, 0(%eax)\n"
        "  jne 1f\n"
        "  movl 8(%esp), %ecx\n"
        "  cmpl %ecx, 4(%eax)\n"
        "  jne 1f\n"
        "  movl 16(%eax), %ecx\n"
        "  movl (%ecx), %edx\n"
        "  cmpl 8(%eax), %edx\n"
        "  jae 1f\n"
        "  addl $1, %edx\n"
        "  movl %edx, (%ecx)\n"
        "  movl $1, %eax\n"
        "  ret $24\n"
        "1:\n"
        "  jmp vq_full_progress_words\n");
#undef VQ_PIXEL_SHORTCUT_HEAD

extern "C" bool QOR_CALL vq_get_pixel_shortcut(QPLUGINID, QHANDLE, int32_t, int32_t, void*)
    VQ_SHORTCUT_NAME("vq_get_pixel_shortcut");
extern "C" bool QOR_CALL vq_set_pixel_shortcut(QPLUGINID, QHANDLE, int32_t, int32_t, const void*)
    VQ_SHORTCUT_NAME("vq_set_pixel_shortcut");
extern "C" bool QOR_CALL vq_progress_shortcut(QPLUGINID, QHANDLE, uint32_t, uint32_t, uint32_t, uint32_t)
    VQ_SHORTCUT_NAME("vq_progress_shortcut");
#endif

// What the lookup hands out: the functions above, "progbox.SetProgress" in
// its form of stack words on 32-bit x86, and on 32-bit Windows the three
// per-pixel calls as the shortcuts written out below.
void* HostFnAddress(int fn) {
#if VQ_SHORTCUTS_ASM
  if (fn == QF_progbox_SetProgress) return reinterpret_cast<void*>(&vq_progress_shortcut);
  if (fn == QF_map_GetPixel) return reinterpret_cast<void*>(&vq_get_pixel_shortcut);
  if (fn == QF_map_SetPixel) return reinterpret_cast<void*>(&vq_set_pixel_shortcut);
#endif
#if defined(__i386__)
  if (fn == QF_progbox_SetProgress) return reinterpret_cast<void*>(&hf_progbox_SetProgressWords);
#endif
  return kHostFnAddr[fn];
}

// The functions a module calls have exactly the module's signatures.
#define QH_SIG(g, op) \
  static_assert(std::is_same<decltype(&hf_##g##_##op), PFN_##g##_##op>::value, #g "." #op " signature");
QH_SIG(app, ReportError)
QH_SIG(app, WriteToLog)
QH_SIG(var, Create)
QH_SIG(var, Delete)
QH_SIG(var, GetTypeID)
QH_SIG(var, IsType)
QH_SIG(var, GetValueEx)
QH_SIG(var, SetValueEx)
QH_SIG(var, CopyValue)
QH_SIG(var, EditUI)
QH_SIG(str, GetText)
QH_SIG(str, SetText)
QH_SIG(list, CreateItem)
QH_SIG(list, GetItemI)
QH_SIG(list, GetItemA)
QH_SIG(list, DelAll)
QH_SIG(map, Init)
QH_SIG(map, Init2)
QH_SIG(map, Free)
QH_SIG(map, GetMapType)
QH_SIG(map, GetPixelSize)
QH_SIG(map, GetWrapFlag)
QH_SIG(map, SetBusyFlag)
QH_SIG(map, GetWidth)
QH_SIG(map, GetHeight)
QH_SIG(map, GetPixel)
QH_SIG(map, SetPixel)
QH_SIG(map, GetHorizScale)
QH_SIG(map, GetMosaicFlag)
QH_SIG(map, GetMosaicTileSize)
QH_SIG(map, GetMosaicTilesX)
QH_SIG(map, GetMosaicTilesY)
QH_SIG(map, SetFlag)
QH_SIG(map, GetAllocMode)
QH_SIG(map, SaveFile)
QH_SIG(map, LoadFile)
QH_SIG(map, GetNameInProject)
QH_SIG(map, GetDataPtr)
QH_SIG(map, GetMosaicTile)
QH_SIG(tile, GetPixel)
QH_SIG(tile, SetPixel)
QH_SIG(tile, SetLock)
QH_SIG(tile, GetDataPtr)
QH_SIG(tile, MarkChanged)
QH_SIG(format, GetFormatByExt)
QH_SIG(progbox, ShowWnd)
QH_SIG(progbox, SetTitle)
QH_SIG(progbox, SetProgress)
QH_SIG(filesel, InitFS)
QH_SIG(filesel, GetCurSelA)
QH_SIG(buffer, InitByType)
QH_SIG(buffer, Free)
QH_SIG(buffer, nItems)
QH_SIG(buffer, ItemSize)
QH_SIG(buffer, ItemType)
QH_SIG(buffer, GetPtr)
QH_SIG(func, Load)
QH_SIG(func, GetFunc)
QH_SIG(func, GetReturnTypeID)
QH_SIG(func, GetArgListPrototype)
QH_SIG(func, Execute)
#undef QH_SIG

void* QOR_CALL HostLookup(QPLUGINID pid, const char* name) {
  Impl* H = FindHostFast(pid);
  if (H == nullptr || name == nullptr) return nullptr;
  int fn;
  try {
    fn = HostFnIndex(name);
  } catch (...) {
    return nullptr;
  }
  if (fn < 0 || H->removed[fn]) return nullptr;
  return HostFnAddress(fn);
}

}  // namespace

QorLookupFn Host::Lookup() const { return &HostLookup; }

}  // namespace qhost
