// The handle table: one handle space for variables, mosaic tiles and
// formats, handles made unlike those of another host and reused late.
#include "host/model/impl.h"
#include "host/model/live_hosts.h"

namespace qhost {

Host::Impl::Impl(Host* h) : host(h) {
  const uint32_t serial = RegisterHost(h);
  store.SetLetGoHook(&LetGoTile, this);
  key = (serial * 0x9E3779B1u >> 7) & kGenMask;
  AddScriptFunction(FuncEntry::kTrimExt, "file.TrimExt", QT_STRING, {{"FileName", QT_STRING}});
  AddScriptFunction(FuncEntry::kMenuInsert, "menu.InsertItem", QT_INT,
                    {{"Command", QT_STRING},
                     {"Text", QT_STRING},
                     {"Flags1", QT_FLAGS},
                     {"PluginID", QT_PLUGINID},
                     {"Flags2", QT_FLAGS}});
}

Host::Impl::~Impl() {
  // The maps' tiles go after this: nothing is left to forget their windows.
  store.SetLetGoHook(nullptr, nullptr);
  UnregisterHost(host);
  watch.reset();
}

void Host::Impl::LetGoTile(void* context, const uint8_t* mem) {
  Invalidation what;
  what.tileMemory = mem;
  static_cast<Impl*>(context)->Invalidate(what);
}

QHANDLE Host::Impl::NewHandle(std::unique_ptr<Obj> obj) {
  uint32_t index;
  if (!freeSlots.empty() && (freeSlots.size() > 64 || slots.size() >= kSlotMask)) {
    // Reuse the oldest freed slot; a short reserve of freed slots keeps a
    // just-deleted handle from naming a new object at once.
    index = freeSlots.front();
    freeSlots.pop_front();
  } else if (slots.size() < kSlotMask) {
    index = static_cast<uint32_t>(slots.size());
    slots.emplace_back();
  } else {
    return 0;
  }
  Slot& s = slots[index];
  const QHANDLE h = static_cast<QHANDLE>((((s.gen ^ key) & kGenMask) << kSlotBits) | (index + 1u));
  obj->self = h;
  if (obj->kind == Kind::kVar) ++liveVars;
  s.obj = std::move(obj);
  return h;
}

void Host::Impl::FreeHandle(QHANDLE h) {
  if (!Resolve(h)) return;
  Invalidation what;
  what.freed = h;
  Invalidate(what);
  const uint32_t index = (static_cast<uint32_t>(h) & kSlotMask) - 1u;
  Slot& s = slots[index];
  if (s.obj->kind == Kind::kVar) --liveVars;
  s.obj.reset();
  s.gen = (s.gen + 1u) & kGenMask;
  freeSlots.push_back(index);
}

}  // namespace qhost
