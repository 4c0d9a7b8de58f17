// Variables and lists: their values, their copies, and list items.
#include <algorithm>
#include <cstring>

#include "host/model/impl.h"

namespace qhost {

namespace {

// Gate for CreateVar: a type ID not listed here never gets a handle, so a type added to the host
// must be added here as well.
bool KnownType(int32_t t) {
  switch (t) {
    case QT_CMDRESULT:
    case QT_BOOL:
    case QT_INT:
    case QT_FLOAT:
    case QT_STRING:
    case QT_BUFFER:
    case QT_PLUGINID:
    case QT_VARHANDLE:
    case QT_LIST:
    case QT_MAP:
    case QT_FLAGS:
    case QT_FILESEL:
    case QT_FUNCTION:
    case QT_PROGBOX:
      return true;
    default:
      return false;
  }
}
}  // namespace

// Gives 0 for an unknown type. A map gets its MapState and a progress window its ProgressState
// here, before the handle exists; DeleteVar and CopyValue dereference these after checking the
// type alone.
QHANDLE Host::Impl::CreateVar(int32_t type, bool hostOwned) {
  if (!KnownType(type)) return 0;
  auto v = std::make_unique<Var>();
  v->type = type;
  v->hostOwned = hostOwned;
  if (type == QT_MAP) {
    v->map = std::make_unique<MapState>();
    v->map->name = "map" + std::to_string(++mapSerial);
  } else if (type == QT_PROGBOX) {
    v->prog = std::make_unique<ProgressState>();
  }
  return NewHandle(std::move(v));
}

// Refuses a dead handle, and a host-owned variable unless force is set. The handle is freed last,
// after the variable has left its list and released what it holds.
bool Host::Impl::DeleteVar(QHANDLE h, bool force) {
  Var* v = GetVar(h);
  if (!v || (v->hostOwned && !force)) return false;
  // Take the handle out of the parent's items first, or the list would go on naming a freed
  // variable.
  if (v->parent != 0) {
    if (Var* list = GetVarOf(v->parent, QT_LIST)) {
      auto& it = list->items;
      it.erase(std::remove(it.begin(), it.end(), h), it.end());
    }
    v->parent = 0;
  }
  if (v->type == QT_LIST) DelAll(*v);
  if (v->type == QT_MAP) FreeMap(*v);
  if (v->type == QT_PROGBOX && v->prog->shown) {
    CloseProgress(h, *v);
    // CloseProgress clears shown before it calls the Ui, so a nested delete of this window does
    // not close it twice. If such a delete has happened, v dangles and the work is already done.
    v = GetVar(h);  // the Ui may have acted on the host
    if (!v) return true;
  }
  FreeHandle(h);
  return true;
}

// An unknown type gives 0 and leaves the list as it was; a null name is stored as an empty one.
QHANDLE Host::Impl::CreateItem(QHANDLE list, int32_t type, const char* name) {
  Var* l = GetVarOf(list, QT_LIST);
  if (!l) return 0;
  const QHANDLE item = CreateVar(type);
  if (item == 0) return 0;
  Var* v = GetVar(item);
  v->name = name ? name : "";
  v->parent = list;
  l = GetVarOf(list, QT_LIST);
  l->items.push_back(item);
  return item;
}

void Host::Impl::DelAll(Var& list) {
  std::vector<QHANDLE> items;
  // The list is empty before the first item goes, so nothing reached during the deletions finds a
  // half-deleted item in it.
  items.swap(list.items);
  for (QHANDLE item : items) {
    // With no parent, DeleteVar skips its search of the list; force lets host-owned items go too.
    if (Var* v = GetVar(item)) v->parent = 0;
    DeleteVar(item, true);
  }
}

// The type must match exactly, with no conversion, and out must have room for that type: one byte
// for a boolean. Strings, lists, maps and other non-scalars give false.
bool Host::Impl::GetValue(const Var& v, int32_t type, void* out) const {
  if (out == nullptr || v.type != type) return false;
  switch (type) {
    case QT_BOOL:
      std::memcpy(out, &v.b, 1);
      return true;
    case QT_CMDRESULT:
    case QT_INT:
      std::memcpy(out, &v.i, sizeof v.i);
      return true;
    case QT_FLOAT:
      std::memcpy(out, &v.f, sizeof v.f);
      return true;
    case QT_VARHANDLE:
      std::memcpy(out, &v.h, sizeof v.h);
      return true;
    case QT_FLAGS:
      std::memcpy(out, &v.flags, sizeof v.flags);
      return true;
    case QT_PLUGINID:
      std::memcpy(out, &v.pid, sizeof v.pid);
      return true;
    default:
      return false;
  }
}

bool Host::Impl::SetValue(Var& v, int32_t type, const void* in) {
  if (in == nullptr || v.type != type) return false;
  switch (type) {
    case QT_BOOL: {
      uint8_t b;
      std::memcpy(&b, in, 1);
      // Any non-zero byte is stored as 1: 0x02 reads back as 1.
      v.b = b != 0 ? 1 : 0;
      return true;
    }
    case QT_CMDRESULT:
    case QT_INT:
      std::memcpy(&v.i, in, sizeof v.i);
      return true;
    case QT_FLOAT:
      std::memcpy(&v.f, in, sizeof v.f);
      return true;
    case QT_VARHANDLE:
      std::memcpy(&v.h, in, sizeof v.h);
      return true;
    case QT_FLAGS:
      std::memcpy(&v.flags, in, sizeof v.flags);
      return true;
    case QT_PLUGINID:
      std::memcpy(&v.pid, in, sizeof v.pid);
      return true;
    default:
      return false;
  }
}

bool Host::Impl::CopyValue(QHANDLE dest, QHANDLE src) {
  Var* d = GetVar(dest);
  Var* s = GetVar(src);
  if (!d || !s || d->type != s->type) return false;
  // Without this, copying a list onto itself would empty it before its items were read.
  if (d == s) return true;
  switch (s->type) {
    case QT_CMDRESULT:
    case QT_BOOL:
    case QT_INT:
    case QT_FLOAT:
    case QT_VARHANDLE:
    case QT_FLAGS:
    case QT_PLUGINID:
      // All scalar fields are copied together, which spares a case for each type.
      d->b = s->b;
      d->i = s->i;
      d->f = s->f;
      d->h = s->h;
      d->flags = s->flags;
      d->pid = s->pid;
      return true;
    case QT_STRING:
      d->text = s->text;
      return true;
    case QT_FILESEL:
      d->text = s->text;
      d->filter = s->filter;
      d->chosen = s->chosen;
      return true;
    case QT_BUFFER:
      d->itemType = s->itemType;
      d->itemSize = s->itemSize;
      d->nItems = s->nItems;
      d->data = s->data;
      return true;
    case QT_LIST: {
      DelAll(*d);
      const std::vector<QHANDLE> items = s->items;
      for (QHANDLE item : items) {
        Var* si = GetVar(item);
        if (!si) continue;
        const int32_t type = si->type;
        const std::string name = si->name;
        const QHANDLE copy = CreateItem(dest, type, name.c_str());
        // Nested lists recurse here. A failure keeps what was already added: an integer followed
        // by a progress window leaves both items in the destination, and the result is false.
        if (copy == 0 || !CopyValue(copy, item)) return false;
      }
      return true;
    }
    case QT_MAP: {
      const MapState& sm = *s->map;
      if (sm.allocMode == 0) {
        FreeMap(*d);
        return true;
      }
      // Tile size 0 asks for a single block. Flags, georeference and alpha band are not handed on
      // here.
      if (!InitMap(*d, sm.width, sm.height, sm.mapType, sm.allocMode == 2 ? sm.tileSize : 0, sm.horizScale,
                   sm.wrap)) {
        return false;
      }
      // Row by row: either map may be file-backed.
      std::vector<uint8_t> row(static_cast<size_t>(sm.width) * static_cast<size_t>(sm.pixelSize));
      MapState& from = *s->map;
      for (int32_t y = 0; y < sm.height; ++y) {
        // One row passes through the buffer at a time, 3000 bytes for 1000 RGB pixels; a failure
        // midway leaves the earlier rows written.
        if (!CopyRows(from, y, 1, row.data(), false) || !CopyRows(*d->map, y, 1, row.data(), true)) return false;
      }
      return true;
    }
    default:
      return false;  // functions and progress windows are not values
  }
}

}  // namespace qhost
