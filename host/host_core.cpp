// The objects of the reference host: handles, variables, lists, buffers,
// maps, progress windows, functions and formats.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "host_internal.h"
#include "host/files/file_paths.h"
#include "host/files/image_files.h"
#include "host/files/rows.h"
#include "host/files/internal.h"
#if defined(QHOST_WITH_GDAL)
#include <gdal.h>

#include "host/files/gdal_raster.h"
#endif

namespace qhost {

// ---------------------------------------------------------------------------
// Live hosts. A plugin ID is a Host's address; a host function trusts it only
// when a live Host has that address. Few hosts live at once, so a short scan
// is the cheapest check.

namespace {
constexpr int kMaxHosts = 4096;
std::atomic<Host*> g_hosts[kMaxHosts];
// One past the highest place ever taken in g_hosts; it never goes down. Places freed below it are
// reused first, so scans stay as short as the largest number of hosts that lived at once.
std::atomic<int> g_hostHigh{0};
// Registration is rare; a spin lock serves (and builds where std::mutex does not).
std::atomic_flag g_hostLock = ATOMIC_FLAG_INIT;
// Guarded by g_hostLock. It counts every registration, also one that finds the table full, so two
// hosts get different serials until the counter wraps.
uint32_t g_hostSerial = 0;

// Holds g_hostLock for a scope. The lock is not recursive: taking it again on the same thread
// would spin forever, so nothing called under it may register, unregister or look up a host by
// FindHost.
struct HostLock {
  HostLock() {
    while (g_hostLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~HostLock() { g_hostLock.clear(std::memory_order_release); }
};

// The pixel shortcuts' pairs of the hosts in the first kHotHosts places,
// and the pair that matches none. A pair whose host has gone keeps a
// window that takes in nothing, and an owner that is no host's address.
Host::Impl::HotPixels g_hotPairs[Host::Impl::kHotHosts][2];
Host::Impl::HotPixels g_noHotPixels;
Host::Impl::HotProgress g_hotProgresses[Host::Impl::kHotHosts];
// The count of the progress pairs that belong to no host: the shortcut
// reads it before it compares it with their limit, 0, and never counts.
uint64_t g_noProgressCalls = 0;
Host::Impl::HotProgress g_noHotProgress{{nullptr}, 0, 0, &g_noProgressCalls};
// Used as a mark to compare with, not as a pointer to follow. It differs from nullptr too, so a
// null plugin ID does not match a pair whose host has gone.
Host* const kGoneOwner = reinterpret_cast<Host*>(&g_noHotPixels);

// Registers h; *place is its place in the table, or -1 when it is full.
uint32_t RegisterHost(Host* h, int* place) {
  HostLock lock;
  const int high = g_hostHigh.load();
  int i = 0;
  while (i < high && g_hosts[i].load() != nullptr) ++i;
  *place = -1;
  if (i < kMaxHosts) {
    // The pointer goes in before the high mark is raised: a FindHost that reads the new mark then
    // also sees the host in the place it covers.
    g_hosts[i].store(h);
    if (i == high) g_hostHigh.store(high + 1);
    *place = i;
  }
  // A host that found the table full still gets a serial and works through its own methods, but
  // FindHost cannot find it, so its plugin ID resolves to nothing.
  return ++g_hostSerial;
}

// Runs twice in a host's life, from ~Host and again from ~Impl. The first run empties the place,
// so the second finds no match and changes nothing; h->impl() is therefore only reached while the
// Impl is whole.
void UnregisterHost(Host* h) {
  HostLock lock;
  // Forgotten first, so that no call finds this host by the shortcut once
  // it is going.
  Host* expected = h;
  // Cleared only if it still names this host; when another host was found since, that one stays
  // remembered.
  g_lastFoundHost.compare_exchange_strong(expected, nullptr);
  const int high = g_hostHigh.load();
  for (int i = 0; i < high; ++i) {
    if (g_hosts[i].load() != h) continue;
    g_hosts[i].store(nullptr);
    // The place can be taken by the next host at once: this one no longer
    // writes its pairs.
    Host::Impl& impl = *h->impl();
    impl.hotGet = nullptr;
    impl.hotSet = nullptr;
    impl.hotProgress = nullptr;
    if (i < Host::Impl::kHotHosts) {
      for (Host::Impl::HotPixels& hot : g_hotPairs[i]) {
        hot.owner.store(kGoneOwner, std::memory_order_relaxed);
        hot.map = 0;
        hot.win = Host::Impl::PixelWindow();
        hot.map2 = 0;
        hot.win2 = Host::Impl::PixelWindow();
        // These pointers lead into the fnCalls array of the Impl that is going, so they must not
        // outlive it in this static table.
        hot.calls = nullptr;
        hot.calls2 = nullptr;
        // compare_exchange writes the current value into its first argument when it fails, so
        // published is set afresh before each use. A shortcut that already points at another
        // host's pair is left alone.
        Host::Impl::HotPixels* published = &hot;
        g_hotGet.compare_exchange_strong(published, &g_noHotPixels);
        published = &hot;
        g_hotSet.compare_exchange_strong(published, &g_noHotPixels);
      }
      Host::Impl::HotProgress& hot = g_hotProgresses[i];
      hot.owner.store(kGoneOwner, std::memory_order_relaxed);
      hot.box = 0;
      hot.limit = 0;
      hot.calls = &g_noProgressCalls;
      Host::Impl::HotProgress* published = &hot;
      g_hotProgress.compare_exchange_strong(published, &g_noHotProgress);
    }
  }
}
}  // namespace

std::atomic<Host*> g_lastFoundHost{nullptr};
// These pointers are never null: they start at the pairs that match no host and go back to them
// when the host they were published for unregisters. A reader can follow them without a null test.
std::atomic<Host::Impl::HotPixels*> g_hotGet{&g_noHotPixels}, g_hotSet{&g_noHotPixels};
std::atomic<Host::Impl::HotProgress*> g_hotProgress{&g_noHotProgress};

// Makes this host's pair the one the shortcut looks at. A host past the first kHotHosts places has
// no pair; it leaves the published one as it is, and its own calls take the full path.
void Host::Impl::PublishHotGet() {
  if (hotGet != nullptr) g_hotGet.store(hotGet, std::memory_order_relaxed);
}
void Host::Impl::PublishHotSet() {
  if (hotSet != nullptr) g_hotSet.store(hotSet, std::memory_order_relaxed);
}
void Host::Impl::PublishHotProgress() {
  if (hotProgress != nullptr) g_hotProgress.store(hotProgress, std::memory_order_relaxed);
}

// Works out up to which call count the shortcut may answer progress reports by itself. Both ui and
// hotProgBox decide that limit, so it has to run again after either changes, as SetUi and
// FreeHandle do.
void Host::Impl::SyncHotProgress() {
  const uint64_t calls = fnCalls[QF_progbox_SetProgress];
  // Comes before untilUpdate is read below, since the countdown may still be lent out from an
  // earlier run (lentState, lentAt, lentLeft). It also runs for a host without a pair.
  ReturnCountdown(calls);
  if (hotProgress == nullptr) return;
  hotProgress->box = hotProgBox;
  // The 32-bit shortcut compares the low halves alone: the limit stays
  // below the next multiple of 2^32, and the call there takes the full
  // path, which carries into the high half and sets the limit again.
  const uint64_t epochEnd = calls | 0xFFFFFFFFu;
  if (hotProgBox == 0) return;  // limit 0
  // Without a Ui there is no update to reach, so only the end of the 32-bit range bounds the
  // shortcut.
  if (ui == nullptr) {
    hotProgress->limit = epochEnd;
    return;
  }
  // The first report, which sets the stride, and the one that brings the
  // countdown to the update take the full path: the shortcut answers the
  // untilUpdate - 1 reports before that.
  const ProgressState& p = *lastProgState;
  if (p.stride == 0 || p.untilUpdate <= 1) return;
  lentState = lastProgState;
  lentAt = calls;
  lentLeft = p.untilUpdate;
  const uint64_t answered = static_cast<uint64_t>(p.untilUpdate - 1);
  // With calls at 100 and untilUpdate at 10, answered is 9 and the limit 109; the tenth report
  // takes the full path and is the one shown. Comparing with the distance to epochEnd, not with a
  // sum, keeps the limit within the current 32-bit range.
  hotProgress->limit = answered < epochEnd - calls ? calls + answered : epochEnd;
}

// Compares addresses and never follows pid, so a stale or made-up plugin ID gives nullptr instead
// of a read through it. The scan itself takes no lock; only a hit does, to remember the host.
Host::Impl* FindHost(QPLUGINID pid) {
  if (pid == nullptr) return nullptr;
  const int high = g_hostHigh.load(std::memory_order_acquire);
  for (int i = 0; i < high; ++i) {
    Host* h = g_hosts[i].load(std::memory_order_relaxed);
    if (h == pid) {
      // Remembered under the lock, and only while still registered, so a
      // host going away at the same time is never left behind in it.
      HostLock lock;
      if (g_hosts[i].load() == h) g_lastFoundHost.store(h, std::memory_order_relaxed);
      return h->impl();
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Call-log argument texts.

std::string ArgText(bool v) { return v ? "1" : "0"; }
// Six significant digits: 0.1f is logged as 0.1 and 1234567 as 1.23457e+06. The longest such text
// fits well within 32 bytes.
std::string ArgText(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}
// A null pointer needs its own text, since building a std::string from one is undefined.
std::string ArgText(const char* v) { return v ? std::string(v) : std::string("(null)"); }
std::string ArgText(char* v) { return ArgText(static_cast<const char*>(v)); }
std::string ArgText(int32_t v) { return std::to_string(v); }
std::string ArgText(uint32_t v) { return std::to_string(v); }
// A 64-bit integer type is long on some platforms and long long on others. With overloads for
// both, signed and unsigned, a call with either is never ambiguous.
std::string ArgText(long long v) { return std::to_string(v); }
std::string ArgText(unsigned long long v) { return std::to_string(v); }
std::string ArgText(long v) { return std::to_string(v); }
std::string ArgText(unsigned long v) { return std::to_string(v); }

// One reading of extensions for the host and qorvane alike (file_paths.h).
std::string TrimExtension(const std::string& path) { return TrimFileExtension(path); }

// The extension goes first, then everything up to the last separator of either kind:
// dir/relief.png becomes dir/relief and then relief. A path that still ends in a separator gives
// an empty name.
std::string BaseNameNoExt(const std::string& path) {
  const std::string trimmed = TrimExtension(path);
  const size_t sep = trimmed.find_last_of("/\\");
  return sep == std::string::npos ? trimmed : trimmed.substr(sep + 1);
}

// Bytes a pixel, or 0 for a type that cannot be allocated; InitMap takes the 0 as its refusal. A
// new map type needs its size here first.
int32_t MapPixelSize(int32_t mapType) {
  switch (mapType) {
    case QM_CLUSTER:
      return 2;
    case QM_RGB:
      return 3;
    default:
      return 0;
  }
}

namespace {

std::string ExtensionOf(const std::string& path) { return FileExtension(path); }

// The gate of CreateVar: a type that is not listed here cannot be created, neither as a variable
// nor as a list item, and a prototype that names it cannot be filled.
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

// Largest pixel memory of one map (mosaic padding included), in bytes.
constexpr uint64_t kMaxMapBytes = uint64_t(1) << 31;
// Largest buffer, in bytes.
constexpr uint64_t kMaxBufferBytes = uint64_t(1) << 30;
}  // namespace

// ---------------------------------------------------------------------------
// Impl: construction and handles.

Host::Impl::Impl(Host* h) : host(h) {
  int place = -1;
  const uint32_t serial = RegisterHost(h, &place);
  // Only the first kHotHosts places have pairs. For other hosts the three hot pointers stay null,
  // and the publishing methods do nothing.
  if (place >= 0 && place < kHotHosts) {
    hotGet = &g_hotPairs[place][0];
    hotSet = &g_hotPairs[place][1];
    // The pairs point straight at this host's counters, so a call the shortcut answers can be
    // counted in the same place as one that takes the full path.
    hotGet->calls = hotGet->calls2 = &fnCalls[QF_map_GetPixel];
    hotSet->calls = hotSet->calls2 = &fnCalls[QF_map_SetPixel];
    SyncHotPixels();
    // The owner is what makes a pair match a host, so it is stored last, after the counters and
    // windows have become this host's own.
    hotGet->owner.store(h, std::memory_order_relaxed);
    hotSet->owner.store(h, std::memory_order_relaxed);
    hotProgress = &g_hotProgresses[place];
    hotProgress->calls = &fnCalls[QF_progbox_SetProgress];
    SyncHotProgress();
    hotProgress->owner.store(h, std::memory_order_relaxed);
  }
  store.SetLetGoHook(&LetGoTile, this);
  // NewHandle mixes the key into the generation bits. Hosts with different keys give different
  // handles for the same slot and generation, so a handle carried from one host to another is
  // unlikely to fit there.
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
  // ~Host has already done this when a host is destroyed in the usual way; it then finds no place
  // to clear.
  UnregisterHost(host);
}

// The tile store calls this with the Impl as its context when a tile's memory goes. A window on a
// stored tile has that memory's start as its base, so comparing the base is enough to find the
// windows that would dangle.
void Host::Impl::LetGoTile(void* context, const uint8_t* mem) {
  Impl& impl = *static_cast<Impl*>(context);
  bool forgot = false;
  for (PixelWindow* w : {&impl.getWindow, &impl.prevGetWindow, &impl.setWindow}) {
    if (w->base == mem) {  // an empty window has no base
      *w = PixelWindow();
      forgot = true;
    }
  }
  if (forgot) impl.SyncHotPixels();
}

// Takes ownership of obj and returns its handle, or 0 when every slot is in use; obj is then
// destroyed. The generation is not touched here: FreeHandle has already moved it on for a reused
// slot.
QHANDLE Host::Impl::NewHandle(std::unique_ptr<Obj> obj) {
  uint32_t index;
  // With 64 or fewer freed slots the table grows instead; the 65th makes the oldest one reusable.
  // Once the table has reached kSlotMask slots, any freed slot is taken, however recent.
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
  // The low kSlotBits hold the index plus one and the bits above them the generation mixed with
  // the key. Slot 0 thus has 1 in its low bits, and since an index stays below kSlotMask the low
  // bits are never 0: no valid handle equals the failure value 0.
  const QHANDLE h = static_cast<QHANDLE>((((s.gen ^ key) & kGenMask) << kSlotBits) | (index + 1u));
  obj->self = h;
  // Only variables are counted for LiveVariables; handles of map tiles use slots as well but are
  // left out.
  if (obj->kind == Kind::kVar) ++liveVars;
  s.obj = std::move(obj);
  return h;
}

// The host keeps raw pointers to the objects of recent calls. They are dropped first, while the
// object still exists, and only then is it destroyed. A handle that no longer resolves is ignored,
// so freeing twice does no harm.
void Host::Impl::FreeHandle(QHANDLE h) {
  if (!Resolve(h)) return;
  if (h == lastProgBox) {
    lastProgBox = 0;
    lastProgVar = nullptr;
    lastProgState = nullptr;
    hotProgBox = 0;
    SyncHotProgress();
  }
  if (h == lastGetMap) {
    lastGetMap = 0;
    lastGetState = nullptr;
    getWindow = PixelWindow();
  }
  if (h == prevGetMap) {
    prevGetMap = 0;
    prevGetState = nullptr;
    prevGetWindow = PixelWindow();
  }
  if (h == lastSetMap) {
    lastSetMap = 0;
    lastSetState = nullptr;
    setWindow = PixelWindow();
  }
  UpdateHotMaps();
  const uint32_t index = (static_cast<uint32_t>(h) & kSlotMask) - 1u;
  Slot& s = slots[index];
  if (s.obj->kind == Kind::kVar) --liveVars;
  s.obj.reset();
  // The new generation makes every copy of the old handle stop matching this slot. It wraps at
  // kGenMask, which is one more reason to reuse slots late: the slot goes to the back of the queue
  // that NewHandle takes from the front.
  s.gen = (s.gen + 1u) & kGenMask;
  freeSlots.push_back(index);
}

// Folds the faults into one flag, so that a call with none armed need not look at each of them. It
// must run after any change to failAtSeq, failFrom or invalidateTexts.
void Host::Impl::UpdateArmed() {
  faultsArmed = failAtSeq != 0 || invalidateTexts;
  for (int i = 0; i < QF_COUNT && !faultsArmed; ++i) faultsArmed = failFrom[i] != 0;
  UpdateInstruments();
}

// Gives out a private copy with its terminator. The characters sit in a heap block of their own,
// so the pointer stays valid when the queue's entries move; AgeTexts later overwrites the copy and
// not the variable's own text.
const char* Host::Impl::HandOutText(const std::string& text) {
  HandedText t;
  t.size = text.size();
  t.text.reset(new char[t.size + 1]);
  std::memcpy(t.text.get(), text.c_str(), t.size + 1);
  t.seq = seq;
  handedTexts.push_back(std::move(t));
  return handedTexts.back().text.get();
}

// Works in two stages: a text is overwritten in one call and its memory freed only in a later one.
// A caller that kept the pointer too long therefore first meets changed bytes in memory that still
// exists.
void Host::Impl::AgeTexts() {
  while (!handedTexts.empty() && handedTexts.front().overwritten) handedTexts.pop_front();
  for (HandedText& t : handedTexts) {
    // A text handed out at seq 10 is left alone while seq is 10 or 11 and overwritten from 12 on.
    // The queue is in order of seq, so the first text that is young enough ends the loop.
    if (seq < t.seq + 2) break;  // the call right after "str.GetText" may still read it
    // Not a text any more, and not one that could pass for a path.
    std::memset(t.text.get(), 0x7F, t.size);
    t.overwritten = true;
  }
}

// ---------------------------------------------------------------------------
// Variables.

QHANDLE Host::Impl::CreateVar(int32_t type, bool hostOwned) {
  if (!KnownType(type)) return 0;
  auto v = std::make_unique<Var>();
  v->type = type;
  v->hostOwned = hostOwned;
  // Only maps and progress windows carry a separate state object, and it lives as long as the
  // variable. Code that has checked the type can use v->map or v->prog without a null test.
  if (type == QT_MAP) {
    v->map = std::make_unique<MapState>();
    v->map->name = "map" + std::to_string(++mapSerial);
  } else if (type == QT_PROGBOX) {
    v->prog = std::make_unique<ProgressState>();
  }
  return NewHandle(std::move(v));
}

// Undoes the ties in order: out of the parent list, then the items or pixels it owns, then the
// progress window, and the handle last. A host-owned variable, such as a function, is refused
// unless force is set.
bool Host::Impl::DeleteVar(QHANDLE h, bool force) {
  Var* v = GetVar(h);
  if (!v || (v->hostOwned && !force)) return false;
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
    // Looked up again because the Ui's callback may have deleted this very variable. In that case
    // the work is done, and the answer is still true.
    v = GetVar(h);  // the Ui may have acted on the host
    if (!v) return true;
  }
  FreeHandle(h);
  return true;
}

// Makes an ordinary variable that belongs to the list: it goes when the list is emptied or
// deleted. A null name becomes an empty one, and a name that is already in the list is accepted.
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
  // The list is emptied before the items go. With their parent also set to 0, DeleteVar does not
  // search the list for each one, and nothing changes the vector that this loop walks.
  items.swap(list.items);
  for (QHANDLE item : items) {
    if (Var* v = GetVar(item)) v->parent = 0;
    DeleteVar(item, true);
  }
}

// The asked type must be the variable's own; nothing is converted. Strings, lists, buffers and
// maps have no plain value and answer false. The copy by memcpy puts no alignment demand on out,
// which is left untouched on failure.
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
      // The flag is read as a plain byte and stored as 0 or 1: an incoming 7 becomes 1, and a
      // later read never hands out a byte that is no valid bool.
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
  // Needed for lists and maps: copying one onto itself would otherwise empty it before reading it.
  if (d == s) return true;
  switch (s->type) {
    case QT_CMDRESULT:
    case QT_BOOL:
    case QT_INT:
    case QT_FLOAT:
    case QT_VARHANDLE:
    case QT_FLAGS:
    case QT_PLUGINID:
      // One branch serves all plain types by copying every value field; the type decides which of
      // them is ever read.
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
      // A snapshot of the handles, since creating variables and copying nested lists goes on while
      // the loop runs. An item that no longer resolves is skipped; one that cannot be copied, such
      // as a function, ends the copy with the items made so far left in dest.
      const std::vector<QHANDLE> items = s->items;
      for (QHANDLE item : items) {
        Var* si = GetVar(item);
        if (!si) continue;
        const int32_t type = si->type;
        const std::string name = si->name;
        const QHANDLE copy = CreateItem(dest, type, name.c_str());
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
      // The copy keeps the tile layout of a mosaic; a single block asks for tile size 0 and may
      // still become a mosaic if the memory limit demands it. Georeference, alpha and validity are
      // not carried over.
      if (!InitMap(*d, sm.width, sm.height, sm.mapType, sm.allocMode == 2 ? sm.tileSize : 0, sm.horizScale,
                   sm.wrap)) {
        return false;
      }
      // Row by row: either map may be file-backed.
      std::vector<uint8_t> row(static_cast<size_t>(sm.width) * static_cast<size_t>(sm.pixelSize));
      MapState& from = *s->map;
      for (int32_t y = 0; y < sm.height; ++y) {
        if (!CopyRows(from, y, 1, row.data(), false) || !CopyRows(*d->map, y, 1, row.data(), true)) return false;
      }
      return true;
    }
    default:
      return false;  // functions and progress windows are not values
  }
}

// ---------------------------------------------------------------------------
// Buffers.

bool Host::Impl::InitBuffer(Var& v, int32_t n, int32_t itemType, int32_t itemSize) {
  if (v.type != QT_BUFFER || n <= 0 || itemSize <= 0) return false;
  // Both factors are positive 32-bit numbers, so the 64-bit product cannot overflow and the size
  // check after it can be relied on.
  const uint64_t bytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(itemSize);
  if (bytes > kMaxBufferBytes) return false;
  std::vector<uint8_t> data;
  try {
    // Fresh items are not cleared: a pattern shows a reader that forgets to.
    data.assign(static_cast<size_t>(bytes), 0xA5);
  } catch (...) {
    return false;
  }
  // The new bytes are built aside and swapped in last: when the size is refused or memory runs
  // out, the buffer keeps its old items.
  v.data.swap(data);
  v.itemType = itemType;
  v.itemSize = itemSize;
  v.nItems = n;
  return true;
}

void Host::Impl::FreeBuffer(Var& v) {
  // Swapping with an empty vector gives the memory back; clear() would keep it reserved.
  std::vector<uint8_t>().swap(v.data);
  v.itemType = 0;
  v.itemSize = 0;
  v.nItems = 0;
}

// ---------------------------------------------------------------------------
// Maps.

bool Host::Impl::InitMap(Var& v, int32_t w, int32_t h, int32_t mapType, int32_t tileSize, float scale,
                         bool wrap, std::vector<uint8_t>* pixels) {
  // All new storage is built in locals first, and the old pixels go only when nothing can fail any
  // more. A false answer therefore leaves the map as it was, at the price of old and new pixels
  // existing side by side for a moment.
  if (v.type != QT_MAP) return false;
  const int32_t ps = MapPixelSize(mapType);
  if (ps == 0 || w <= 0 || h <= 0 || tileSize < 0) return false;
  MapState& m = *v.map;
  lastStoreError.clear();
  // Past the memory limit (with the maps already in memory, this one's old
  // pixels aside, as they go), the map is a mosaic in the tile store; a
  // one-block request then gets the host's tile edge.
  const uint64_t blockBytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(ps);
  // With a limit of 100 MB, 90 MB in use and 40 of them this map's, a new size of 45 MB is counted
  // as 50 + 45 = 95 and stays in memory.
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
      // Pixels of exactly the right size are taken over without a copy, and the caller's vector is
      // left empty. With another size, or for a mosaic, they are not used: the map starts at zero
      // and the caller's vector stays as it was.
      if (pixels != nullptr && pixels->size() == blockBytes) {
        block.swap(*pixels);
      } else {
        block.assign(static_cast<size_t>(blockBytes), 0);
      }
      memBytes = blockBytes;
    } else {
      // Rounds up without the sum w + tileSize - 1, which could overflow for a large tile size. A
      // width of 1000 with tiles of 512 gives 1 + 1 = 2 tiles across.
      tilesX = w / tileSize + (w % tileSize != 0 ? 1 : 0);
      tilesY = h / tileSize + (h % tileSize != 0 ? 1 : 0);
      const uint64_t tileBytes =
          static_cast<uint64_t>(tileSize) * static_cast<uint64_t>(tileSize) * static_cast<uint64_t>(ps);
      const uint64_t nTiles = static_cast<uint64_t>(tilesX) * static_cast<uint64_t>(tilesY);
      // A tile is always one block of memory; the whole map only when it is held in memory.
      if (tileBytes > kMaxMapBytes || nTiles > kSlotMask / 2) return false;
      // The check before this one has bounded both factors, so their product fits in 64 bits.
      if (!fileBacked && tileBytes * nTiles > kMaxMapBytes) return false;
      if (fileBacked && tileBytes > SIZE_MAX / 2) return false;
      tiles.resize(static_cast<size_t>(nTiles));
      if (fileBacked) {
        stored = store.NewMap(static_cast<size_t>(nTiles), static_cast<size_t>(tileBytes), &lastStoreError);
        if (!stored) return false;
      } else {
        // Tiles at the right and bottom edge are full size as well, so every tile has the same
        // pitch; the part beyond the map is padding.
        for (TileMem& t : tiles) t.mem.assign(static_cast<size_t>(tileBytes), 0);
        memBytes = tileBytes * nTiles;
      }
    }
  } catch (...) {
    return false;
  }
  // FreeMap sets every layout field to 0 and takes the old size off inMemoryBytes, so it has to
  // come before the new values are stored.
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
  // This is 0 for a map in the tile store: its resident tiles are counted by the store against the
  // budget set next.
  inMemoryBytes += memBytes;
  UpdateStoreBudget();
  m.horizScale = scale;
  m.wrap = wrap;
  return true;
}

// Describes the block or tile that holds pixel (x, y) as a rectangle with a base and a pitch, so
// that later calls inside it need no lookup. The pixel must lie in the map: this is not checked
// here. The window is only replaced on success.
bool Host::Impl::AimWindow(PixelWindow* win, MapState& m, int32_t x, int32_t y, bool write) {
  // The shortcut copies two or three bytes; other sizes keep the full path.
  if (m.pixelSize != 2 && m.pixelSize != 3) return false;
  PixelWindow w;
  w.state = &m;
  w.pixelSize = m.pixelSize;
  if (m.allocMode == 1) {
    w.base = m.block.data();
    w.w = static_cast<uint32_t>(m.width);
    w.h = static_cast<uint32_t>(m.height);
    w.pitch = static_cast<size_t>(m.width) * static_cast<size_t>(m.pixelSize);
  } else if (m.allocMode == 2) {
    const int32_t T = m.tileSize;
    const int32_t tx = x / T, ty = y / T;
    const size_t i = static_cast<size_t>(ty) * static_cast<size_t>(m.tilesX) + static_cast<size_t>(tx);
    // A tile of the tile store is the one the call in hand has just reached
    // (found again without a search), and already marked changed for a
    // write: the writes through the window are then written out with it.
    // Its memory may go with the next tile read in: the store's hook
    // (LetGoTile) forgets the window then.
    w.base = m.stored != nullptr ? m.stored->Tile(i, write) : m.tiles[i].mem.data();
    if (w.base == nullptr) return false;
    w.x0 = tx * T;
    w.y0 = ty * T;
    // Clipped to the map: at x = 600 in a map 1000 wide with tiles of 512, the window starts at
    // 512 and is min(512, 488) = 488 wide. The padding stays outside it, while the pitch remains
    // that of the full tile.
    w.w = static_cast<uint32_t>(std::min(T, m.width - w.x0));
    w.h = static_cast<uint32_t>(std::min(T, m.height - w.y0));
    w.pitch = static_cast<size_t>(T) * static_cast<size_t>(m.pixelSize);
  }
  *win = w;
  return true;
}

// Releases the pixels and what was read with them, but not the variable: its handle, name and
// flags stay, and it can be initialised again. The windows go first, because they point into the
// memory released below.
void Host::Impl::FreeMap(Var& v) {
  MapState& m = *v.map;
  if (getWindow.state == &m) getWindow = PixelWindow();
  if (prevGetWindow.state == &m) prevGetWindow = PixelWindow();
  if (setWindow.state == &m) setWindow = PixelWindow();
  SyncHotPixels();
  // A tile handle's object points back at this variable and names a tile of the old layout, so it
  // must not outlive either.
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
  // With a limit of 800 MB and 600 held by maps in memory, the store gets 200. With 750 held, 50
  // would be left, and the floor of 100 applies.
  store.SetBudget(std::max(left, memoryLimit / 8));
}

// Tile handles are made on first demand and kept, so asking again for a tile gives the same handle
// until the map is freed or initialised anew. The answer is 0 outside the mosaic and when no slot
// is free.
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

// Copies whole rows between the map and a packed array, which must hold n times width times pixel
// size bytes; intoMap gives the direction. When a tile cannot be reached the answer is false, and
// the tiles before it have already been copied.
bool Host::Impl::CopyRows(MapState& m, int32_t y0, int32_t n, uint8_t* rows, bool intoMap) {
  // Written as height - n because y0 + n could overflow. Zero rows are allowed and copy nothing.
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
    // Each pass ends at a tile edge: 30 rows from row 500 with tiles of 512 are copied as rows 500
    // to 511 and then 512 to 529.
    const int32_t bandEnd = std::min(y0 + n, (ty + 1) * T);
    for (int32_t tx = 0; tx < m.tilesX; ++tx) {
      uint8_t* tile = m.TileData(static_cast<size_t>(ty) * static_cast<size_t>(m.tilesX) + static_cast<size_t>(tx),
                                 intoMap);
      if (tile == nullptr) return false;
      const int32_t x0 = tx * T;
      const size_t bytes = static_cast<size_t>(std::min(T, m.width - x0)) * ps;
      for (int32_t yy = y; yy < bandEnd; ++yy) {
        uint8_t* row = rows + static_cast<size_t>(yy - y0) * rowBytes + static_cast<size_t>(x0) * ps;
        // Inside a tile, rows lie a full tile width apart, padding included; in the caller's array
        // they lie a map width apart.
        uint8_t* at = tile + static_cast<size_t>(yy - ty * T) * static_cast<size_t>(T) * ps;
        intoMap ? std::memcpy(at, row, bytes) : std::memcpy(row, at, bytes);
      }
    }
    y = bandEnd;
  }
  return true;
}

std::vector<uint8_t> Host::Impl::ReadPixels(const MapState& cm) const {
  // Reading is not constant inside: a mosaic in the tile store may have to bring tiles into
  // memory. An empty result stands both for a map without pixels and for a read that failed.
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
  // The const_cast is only there to share CopyRows between both directions; with intoMap true it
  // just reads from the array.
  return CopyRows(m, 0, m.height, const_cast<uint8_t*>(px), true);
}

// ---------------------------------------------------------------------------
// Progress windows. A report is counted and, only now and then, shown.

bool Host::Impl::Progress(QHANDLE box, Var& v, int64_t done, int64_t total) {
  ProgressState& p = *v.prog;
  // Cancelling is final for a progress window: every later report to it is answered with false,
  // without asking the Ui again.
  if (p.cancelled) return false;
  if (cancelAtProgress != 0 && fnCalls[QF_progbox_SetProgress] == cancelAtProgress) {
    // The target is an absolute call count, set by CancelProgressAt. It is cleared on the hit, so
    // it cancels one window only.
    cancelAtProgress = 0;
    UpdateInstruments();
    p.cancelled = true;
    return false;
  }
  if (ui == nullptr) return true;
  if (p.stride == 0) {
    p.stride = std::max<int64_t>(1, ui->ProgressStride());
    p.untilUpdate = 1;  // the first report is shown
  }
  // With a stride of 4, the first report is shown, the next three only count down, and the fifth
  // is shown again.
  if (--p.untilUpdate > 0) return true;
  p.untilUpdate = p.stride;
  if (ui->ProgressUpdate(box, done, total)) return true;
  // The Ui may have deleted the window during its update, so p is no longer used here and the
  // handle is resolved afresh.
  if (Var* again = GetVarOf(box, QT_PROGBOX)) again->prog->cancelled = true;
  return false;
}

void Host::Impl::CloseProgress(QHANDLE box, Var& v) {
  // Set before the Ui is told: if its callback deletes this variable, DeleteVar sees a closed
  // window and does not announce it a second time.
  v.prog->shown = false;
  if (ui) ui->ProgressClosed(box);
}

// ---------------------------------------------------------------------------
// Functions.

int Host::Impl::FindFunc(const std::string& name) const {
  for (size_t i = 0; i < funcs.size(); ++i) {
    if (funcs[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

void Host::Impl::AddScriptFunction(FuncEntry::Which which, const char* name, int32_t returnType,
                                   std::vector<std::pair<std::string, int32_t>> prototype) {
  FuncEntry f;
  f.which = which;
  f.name = name;
  f.returnType = returnType;
  f.hasPrototype = true;
  f.prototype = std::move(prototype);
  f.handle = CreateVar(QT_FUNCTION, true);
  // The function variable holds a position in funcs. Entries are only ever appended, so a position
  // stays valid for the host's whole life.
  GetVar(f.handle)->func = static_cast<int>(funcs.size());
  funcs.push_back(std::move(f));
}

void Host::Impl::LoadFunction(const char* name, const char* exportName, int32_t returnType, QHANDLE prototype) {
  if (name == nullptr || *name == '\0') return;
  Registration r;
  r.name = name;
  r.exportName = exportName ? exportName : "";
  r.returnType = returnType;
  if (prototype != 0) {
    if (Var* list = GetVarOf(prototype, QT_LIST)) {
      r.hasPrototype = true;
      // Names and types are copied out and no handles are kept, so the caller may delete its
      // prototype list afterwards.
      for (QHANDLE item : list->items) {
        if (Var* v = GetVar(item)) r.prototype.emplace_back(v->name, v->type);
      }
    }
  }
  int index = FindFunc(r.name);
  if (index >= 0 && funcs[static_cast<size_t>(index)].which != FuncEntry::kRegistered) return;  // host's own
  // A name seen for the first time gets an entry, a variable and a blank place in regs, filled in
  // below. Registering it again overwrites the details only, so handles the plugin already holds
  // now lead to the new export.
  if (index < 0) {
    FuncEntry f;
    f.name = r.name;
    f.handle = CreateVar(QT_FUNCTION, true);
    if (f.handle == 0) return;
    f.reg = static_cast<int>(regs.size());
    regs.push_back(Registration());
    index = static_cast<int>(funcs.size());
    GetVar(f.handle)->func = index;
    funcs.push_back(std::move(f));
  }
  FuncEntry& f = funcs[static_cast<size_t>(index)];
  f.returnType = r.returnType;
  f.hasPrototype = r.hasPrototype;
  f.prototype = r.prototype;
  // Moved last, since the lines above still read from r.
  regs[static_cast<size_t>(f.reg)] = std::move(r);
}

bool Host::Impl::FillPrototype(const FuncEntry& f, QHANDLE list) {
  Var* l = GetVarOf(list, QT_LIST);
  if (!l) return false;
  DelAll(*l);
  const auto prototype = f.prototype;  // the entry may move while items are made
  for (const auto& item : prototype) {
    if (CreateItem(list, item.second, item.first.c_str()) == 0) return false;
  }
  return true;
}

namespace {
// A return value of the function's type: the caller's, or a new one written back.
struct ReturnValue {
  Host::Impl& H;
  QHANDLE* rval;
  // Tells a variable made here from one the caller passed in: Drop deletes only the former and
  // sets the caller's handle back to 0, so no dead handle is left in it.
  bool created = false;
  ReturnValue(Host::Impl& h, QHANDLE* r) : H(h), rval(r) {}
  Var* Get(int32_t type) {
    if (*rval == 0) {
      *rval = H.CreateVar(type);
      created = *rval != 0;
    }
    return H.GetVarOf(*rval, type);
  }
  void Drop() {
    if (created) {
      H.DeleteVar(*rval);
      *rval = 0;
      created = false;
    }
  }
};
}  // namespace

bool Host::Impl::ExecuteFunc(int index, QHANDLE args, QHANDLE* rval) {
  if (rval == nullptr || index < 0 || index >= static_cast<int>(funcs.size())) return false;
  // A copy, not a reference: a registered export may call back into the host and register more
  // functions, which can move the entries of funcs.
  const FuncEntry f = funcs[static_cast<size_t>(index)];
  // Counted before the fault check, so runs that are made to fail count too. Once the count
  // reaches the fault's start, every later run fails as well, until ClearFaults.
  const uint64_t run = ++funcRuns[f.name];
  auto fault = funcFailFrom.find(f.name);
  if (fault != funcFailFrom.end() && run >= fault->second) return false;

  ReturnValue rv(*this, rval);
  switch (f.which) {
    case FuncEntry::kRegistered: {
      void* fn = Export(regs[static_cast<size_t>(f.reg)].exportName.c_str());
      if (fn == nullptr) return false;
      // A caller's return value is passed on as it is: the export checks its type.
      if (*rval == 0 && !rv.Get(f.returnType)) {
        rv.Drop();
        return false;
      }
      const QHANDLE r = *rval;
      return reinterpret_cast<PFN_qorEntry>(fn)(r, args) != 0;
    }
    case FuncEntry::kTrimExt: {
      Var* list = GetVarOf(args, QT_LIST);
      if (!list || list->items.empty()) return false;
      Var* name = GetVarOf(list->items[0], QT_STRING);
      if (!name) return false;
      // Worked out before the result variable is written, which may be the very string passed as
      // the argument.
      const std::string result = TrimExtension(name->text);
      Var* out = rv.Get(QT_STRING);
      if (!out) {
        rv.Drop();
        return false;
      }
      out->text = result;
      return true;
    }
    case FuncEntry::kMenuInsert: {
      Var* list = GetVarOf(args, QT_LIST);
      // Takes its arguments by position, in the order of the prototype given in the constructor;
      // items after the fifth are ignored.
      if (!list || list->items.size() < 5) return false;
      Var* cmd = GetVarOf(list->items[0], QT_STRING);
      Var* text = GetVarOf(list->items[1], QT_STRING);
      Var* f1 = GetVarOf(list->items[2], QT_FLAGS);
      Var* pid = GetVarOf(list->items[3], QT_PLUGINID);
      Var* f2 = GetVarOf(list->items[4], QT_FLAGS);
      if (!cmd || !text || !f1 || !pid || !f2) return false;
      MenuItem item;
      item.command = cmd->text;
      item.text = text->text;
      item.flags1 = f1->flags;
      item.plugin = pid->pid;
      item.flags2 = f2->flags;
      Var* out = rv.Get(QT_INT);
      if (!out) {
        rv.Drop();
        return false;
      }
      // The result is the new item's position in the menu, counted from 0, so it is read before
      // the item is added.
      out->i = static_cast<int32_t>(menu.size());
      menu.push_back(std::move(item));
      return true;
    }
  }
  return false;
}

// ===========================================================================
// Host

bool Ui::ChooseFile(const std::string&, const std::string&, std::string*) { return false; }
void Ui::FileNote(const std::string&, const std::string&) {}
// The defaults let work go on without a user: edits are accepted as they stand and progress is
// never cancelled, while ChooseFile reports that no file was chosen.
bool Ui::EditList(const std::string&, Host&, QHANDLE) { return true; }
bool Ui::EditValue(const std::string&, Host&, QHANDLE) { return true; }
void Ui::ProgressShown(QHANDLE, const std::string&) {}
void Ui::ProgressTitle(QHANDLE, const std::string&) {}
bool Ui::ProgressUpdate(QHANDLE, int64_t, int64_t) { return true; }
void Ui::ProgressClosed(QHANDLE) {}

Host::Host() : impl_(std::make_unique<Impl>(this)) {}

Host::~Host() {
  // Stray calls from the module fail from here on.
  UnregisterHost(this);
  // Cleared before the module closes, so that nothing its shutdown sets off reaches a Ui. The host
  // does not own the Ui.
  impl_->ui = nullptr;
  // UnregisterHost has already taken the progress pair away, so here this does no more than call
  // ReturnCountdown.
  impl_->SyncHotProgress();
  impl_->CloseModule();
}

QPLUGINID Host::PluginID() { return static_cast<QPLUGINID>(this); }

// ---- variables ----

QHANDLE Host::CreateVar(int32_t typeID) { return impl_->CreateVar(typeID); }
bool Host::DeleteVar(QHANDLE var) { return impl_->DeleteVar(var); }
bool Host::IsLive(QHANDLE var) const { return impl_->GetVar(var) != nullptr; }
int32_t Host::TypeOf(QHANDLE var) const {
  const Var* v = impl_->GetVar(var);
  return v ? v->type : 0;
}
size_t Host::LiveVariables() const { return impl_->liveVars; }

bool Host::SetBool(QHANDLE var, bool v) {
  Var* x = impl_->GetVar(var);
  const uint8_t b = v ? 1 : 0;
  return x && impl_->SetValue(*x, QT_BOOL, &b);
}
bool Host::SetInt(QHANDLE var, int32_t v) {
  Var* x = impl_->GetVar(var);
  return x && impl_->SetValue(*x, QT_INT, &v);
}
bool Host::SetFloat(QHANDLE var, float v) {
  Var* x = impl_->GetVar(var);
  return x && impl_->SetValue(*x, QT_FLOAT, &v);
}
bool Host::SetHandle(QHANDLE var, QHANDLE v) {
  Var* x = impl_->GetVar(var);
  return x && impl_->SetValue(*x, QT_VARHANDLE, &v);
}
bool Host::SetFlags(QHANDLE var, uint32_t v) {
  Var* x = impl_->GetVar(var);
  return x && impl_->SetValue(*x, QT_FLAGS, &v);
}
bool Host::GetBool(QHANDLE var, bool* v) const {
  const Var* x = impl_->GetVar(var);
  uint8_t b = 0;
  if (!v || !x || !impl_->GetValue(*x, QT_BOOL, &b)) return false;
  *v = b != 0;
  return true;
}
bool Host::GetInt(QHANDLE var, int32_t* v) const {
  const Var* x = impl_->GetVar(var);
  return x && impl_->GetValue(*x, QT_INT, v);
}
bool Host::GetFloat(QHANDLE var, float* v) const {
  const Var* x = impl_->GetVar(var);
  return x && impl_->GetValue(*x, QT_FLOAT, v);
}
bool Host::GetHandle(QHANDLE var, QHANDLE* v) const {
  const Var* x = impl_->GetVar(var);
  return x && impl_->GetValue(*x, QT_VARHANDLE, v);
}
// Reads the path of a file selection as well as a string; SetText writes strings only. An empty
// text stands for an empty string and for a handle of another type alike.
std::string Host::GetText(QHANDLE str) const {
  const Var* v = impl_->GetVar(str);
  return v && (v->type == QT_STRING || v->type == QT_FILESEL) ? v->text : std::string();
}
bool Host::SetText(QHANDLE str, const std::string& text) {
  Var* v = impl_->GetVarOf(str, QT_STRING);
  if (!v) return false;
  v->text = text;
  return true;
}

// ---- lists ----

QHANDLE Host::AddItem(QHANDLE list, int32_t typeID, const std::string& name) {
  return impl_->CreateItem(list, typeID, name.c_str());
}
size_t Host::ListSize(QHANDLE list) const {
  const Var* l = impl_->GetVarOf(list, QT_LIST);
  return l ? l->items.size() : 0;
}
QHANDLE Host::ListItem(QHANDLE list, size_t index) const {
  const Var* l = impl_->GetVarOf(list, QT_LIST);
  return l && index < l->items.size() ? l->items[index] : 0;
}
// Names need not be unique in a list: the first item with the name is returned, and 0 when there
// is none.
QHANDLE Host::ListItemByName(QHANDLE list, const std::string& name) const {
  const Var* l = impl_->GetVarOf(list, QT_LIST);
  if (!l) return 0;
  for (QHANDLE item : l->items) {
    const Var* v = impl_->GetVar(item);
    if (v && v->name == name) return item;
  }
  return 0;
}
std::string Host::ItemName(QHANDLE item) const {
  const Var* v = impl_->GetVar(item);
  return v ? v->name : std::string();
}

// ---- buffers ----

bool Host::InitBuffer(QHANDLE buf, int32_t nItems, int32_t itemType) {
  Var* v = impl_->GetVarOf(buf, QT_BUFFER);
  // The two item types that can be made here, with their sizes in bytes; any other type gives 0
  // and is refused.
  const int32_t size = itemType == QB_INT64 ? 8 : itemType == QB_RGBF ? 12 : 0;
  return v && size != 0 && impl_->InitBuffer(*v, nItems, itemType, size);
}
int32_t Host::BufferItems(QHANDLE buf) const {
  const Var* v = impl_->GetVarOf(buf, QT_BUFFER);
  return v ? v->nItems : 0;
}
int32_t Host::BufferItemType(QHANDLE buf) const {
  const Var* v = impl_->GetVarOf(buf, QT_BUFFER);
  return v ? v->itemType : 0;
}
// The pointer leads into the buffer's own memory, so it holds only until the buffer is initialised
// again, freed or deleted.
void* Host::BufferData(QHANDLE buf) {
  Var* v = impl_->GetVarOf(buf, QT_BUFFER);
  return v && v->nItems > 0 ? v->data.data() : nullptr;
}

// ---- maps ----

bool Host::InitMap(QHANDLE map, int32_t width, int32_t height, int32_t mapType, int32_t tileSize, float horizScale,
                   bool wrap) {
  Var* v = impl_->GetVarOf(map, QT_MAP);
  return v && tileSize >= 0 && impl_->InitMap(*v, width, height, mapType, tileSize, horizScale, wrap);
}
bool Host::FreeMap(QHANDLE map) {
  Var* v = impl_->GetVarOf(map, QT_MAP);
  if (!v) return false;
  impl_->FreeMap(*v);
  return true;
}
// A map variable without pixels is answered too, with true and sizes of 0; only a handle that is
// no map, or a null info, gives false.
bool Host::GetMapInfo(QHANDLE map, MapInfo* info) const {
  const MapState* m = impl_->GetMap(map);
  if (!m || !info) return false;
  MapInfo r;
  r.mapType = m->mapType;
  r.width = m->width;
  r.height = m->height;
  r.pixelSize = m->pixelSize;
  r.allocMode = m->allocMode;
  r.tileSize = m->tileSize;
  r.tilesX = m->tilesX;
  r.tilesY = m->tilesY;
  r.mosaic = m->allocMode == 2;
  r.fileBacked = m->stored != nullptr;
  r.busy = m->busy;
  r.wrap = m->wrap;
  r.horizScale = m->horizScale;
  for (const TileMem& t : m->tiles) {
    if (t.locked) ++r.lockedTiles;
    if (t.marks != 0) ++r.changedTiles;
  }
  for (const auto& f : m->flags) {
    if (f.second != 0) r.flagsSet.push_back(f.first);
  }
  r.name = m->name;
  *info = std::move(r);
  return true;
}
std::vector<uint8_t> Host::ReadMap(QHANDLE map) const {
  const MapState* m = impl_->GetMap(map);
  return m ? impl_->ReadPixels(*m) : std::vector<uint8_t>();
}
bool Host::WriteMap(QHANDLE map, const std::vector<uint8_t>& pixels) {
  MapState* m = impl_->GetMap(map);
  return m && impl_->WritePixels(*m, pixels.data(), pixels.size());
}
bool Host::ReadRows(QHANDLE map, int32_t y0, int32_t n, uint8_t* rows) const {
  MapState* m = impl_->GetMap(map);
  return m && rows && impl_->CopyRows(*m, y0, n, rows, false);
}
bool Host::WriteRows(QHANDLE map, int32_t y0, int32_t n, const uint8_t* rows) {
  MapState* m = impl_->GetMap(map);
  return m && rows && impl_->CopyRows(*m, y0, n, const_cast<uint8_t*>(rows), true);
}
void Host::RefuseDirect(QHANDLE map, bool refuse) {
  if (MapState* m = impl_->GetMap(map)) m->refuseDirect = refuse;
}
bool Host::SetBusy(QHANDLE map, bool busy) {
  MapState* m = impl_->GetMap(map);
  if (!m) return false;
  m->busy = busy;
  return true;
}
bool Host::LoadImage(QHANDLE map, const std::string& path, int32_t tileSize, std::string* error, int32_t mapType) {
  Var* v = impl_->GetVarOf(map, QT_MAP);
  bool ok = false;
  if (!v) {
    impl_->lastFileError = path + ": not a map variable";
  } else if (tileSize < 0) {
    impl_->lastFileError = path + ": invalid tile size " + std::to_string(tileSize);
  } else if (mapType != QM_RGB && mapType != QM_CLUSTER) {
    impl_->lastFileError = path + ": cannot load as map type " + std::to_string(mapType);
  } else {
    ok = impl_->LoadFile(*v, path, mapType, tileSize);
  }
  // The reason is kept in lastFileError whether or not the caller passed a string; error is left
  // as it was on success.
  if (!ok && error) *error = impl_->lastFileError;
  return ok;
}
bool Host::SaveImage(QHANDLE map, const std::string& path, std::string* error) {
  Var* v = impl_->GetVarOf(map, QT_MAP);
  bool ok = false;
  if (!v) {
    impl_->lastFileError = path + ": not a map variable";
  } else {
    ok = impl_->SaveFile(*v, path, ExtensionOf(path));
  }
  if (!ok && error) *error = impl_->lastFileError;
  return ok;
}
void Host::SetLoadTileSize(int32_t tileSize) { impl_->loadTileSize = tileSize > 0 ? tileSize : 0; }
void Host::SetLoadScaling(const ReadOptions& options) { impl_->loadOptions = options; }
// The georeference is copied out even when it is not valid. The result tells whether it can be
// used, so false does not mean that georef was left untouched.
bool Host::GetMapGeoref(QHANDLE map, Georef* georef) const {
  const MapState* m = impl_->GetMap(map);
  if (!m || !georef) return false;
  *georef = m->georef;
  return m->georef.valid;
}
std::vector<uint8_t> Host::MapAlpha(QHANDLE map) const {
  const MapState* m = impl_->GetMap(map);
  return m ? m->alpha : std::vector<uint8_t>();
}
Validity Host::MapValidity(QHANDLE map) const {
  const MapState* m = impl_->GetMap(map);
  return m ? m->validity : Validity();
}
const std::string& Host::LastFileError() const { return impl_->lastFileError; }

// ---- maps larger than memory ----

void Host::SetMemoryLimit(uint64_t bytes, int32_t tileSize) {
  // A limit of 0 means none. The new limit decides where later InitMap calls put their pixels;
  // maps that already exist stay where they are, in memory or in the store.
  impl_->memoryLimit = bytes;
  impl_->storeTileSize = tileSize > 0 ? tileSize : 512;
  impl_->UpdateStoreBudget();
}
uint64_t Host::MemoryLimit() const { return impl_->memoryLimit; }
Host::TileStoreStats Host::StoreStats() const {
  TileStoreStats s;
  s.budget = impl_->store.Budget();
  s.resident = impl_->store.ResidentBytes();
  s.peakResident = impl_->store.PeakResidentBytes();
  s.bytesWritten = impl_->store.BytesWritten();
  s.bytesRead = impl_->store.BytesRead();
  return s;
}
const std::string& Host::LastStoreError() const { return impl_->lastStoreError; }
void Host::FailScratchIo(uint64_t n) { impl_->store.FailIoAt(n); }

// ---- functions and the menu ----

const std::vector<Registration>& Host::Registrations() const { return impl_->regs; }
const std::vector<MenuItem>& Host::MenuItems() const { return impl_->menu; }

// Makes a list with one fresh item for each prototype entry, in order; the caller fills the values
// and deletes the list. An unknown function gives 0, and a list that could not be filled
// completely is deleted again.
QHANDLE Host::NewArgList(const std::string& functionName) {
  const int index = impl_->FindFunc(functionName);
  if (index < 0) return 0;
  const QHANDLE list = impl_->CreateVar(QT_LIST);
  if (list == 0) return 0;
  if (!impl_->FillPrototype(impl_->funcs[static_cast<size_t>(index)], list)) {
    impl_->DeleteVar(list);
    return 0;
  }
  return list;
}

bool Host::Execute(const std::string& functionName, QHANDLE args, QHANDLE* rval) {
  return impl_->ExecuteFunc(impl_->FindFunc(functionName), args, rval);
}

// ---- the user interface ----

void Host::SetUi(Ui* ui) {
  impl_->ui = ui;
  // The limit depends on whether there is a Ui: without this call, a Ui set in the middle of a run
  // could be passed over by reports the shortcut still answers.
  impl_->SyncHotProgress();
}
void Host::CancelProgressAt(int64_t n) {
  // Turned into an absolute count: after 20 reports, n = 3 gives 23. Zero or a negative n calls
  // the cancellation off.
  impl_->cancelAtProgress = n > 0 ? impl_->fnCalls[QF_progbox_SetProgress] + static_cast<uint64_t>(n) : 0;
  impl_->UpdateInstruments();
}

// ---- messages ----

const std::vector<std::string>& Host::Reports() const { return impl_->reports; }
const std::vector<std::string>& Host::Logs() const { return impl_->logs; }
void Host::ClearMessages() {
  impl_->reports.clear();
  impl_->logs.clear();
}
const std::vector<std::string>& Host::ContractErrors() const { return impl_->contractErrors; }
void Host::ClearContractErrors() { impl_->contractErrors.clear(); }
void Host::SetReportSink(std::function<void(const std::string&)> sink) { impl_->reportSink = std::move(sink); }
void Host::SetLogSink(std::function<void(const std::string&)> sink) { impl_->logSink = std::move(sink); }

// ---- instruments ----

void Host::EnableCallLog(bool on) {
  impl_->logOn = on;
  impl_->UpdateInstruments();
}
const std::vector<HostCall>& Host::CallLog() const { return impl_->callLog; }
void Host::ClearCallLog() { impl_->callLog.clear(); }

void Host::RemoveName(const std::string& name) {
  const int fn = HostFnIndex(name);
  if (fn >= 0) {
    impl_->removed[fn] = true;
  } else {
    impl_->removedFuncs.insert(name);  // a script or registered function: "func.GetFunc" answers 0
  }
}

void Host::FailFunction(const std::string& name, uint64_t fromNth) {
  if (fromNth == 0) fromNth = 1;
  const int fn = HostFnIndex(name);
  if (fn >= 0) {
    // Counted from now: after 10 calls, fromNth = 2 gives 12. The fault stays armed for that call
    // and all after it, whereas FailNthCall picks out a single call of any function.
    impl_->failFrom[fn] = impl_->fnCalls[fn] + fromNth;
    impl_->UpdateArmed();
  } else {
    impl_->funcFailFrom[name] = impl_->funcRuns[name] + fromNth;  // "func.Execute" of it fails
  }
}

void Host::FailNthCall(uint64_t k) {
  impl_->failAtSeq = k == 0 ? 0 : impl_->TotalCalls() + k;
  impl_->UpdateArmed();
}

uint64_t Host::CallCount() const { return impl_->TotalCalls() - impl_->callBase; }
// Only the base moves. The counters themselves must keep running, because armed faults are stored
// as absolute counts; FunctionCalls is therefore not reset by this.
void Host::ResetCallCount() { impl_->callBase = impl_->TotalCalls(); }
uint64_t Host::FunctionCalls(const std::string& name) const {
  const int fn = HostFnIndex(name);
  return fn >= 0 ? impl_->fnCalls[fn] : 0;
}

// Covers removed names and failing calls. Text invalidation and a cancellation set by
// CancelProgressAt have switches of their own and stay as they are.
void Host::ClearFaults() {
  for (int i = 0; i < QF_COUNT; ++i) {
    impl_->removed[i] = false;
    impl_->failFrom[i] = 0;
  }
  impl_->failAtSeq = 0;
  impl_->removedFuncs.clear();
  impl_->funcFailFrom.clear();
  impl_->UpdateArmed();
}

void Host::InvalidateTexts(bool on) {
  impl_->invalidateTexts = on;
  // Frees the copies at once, also those handed out by the latest call, so no pointer from
  // HandOutText may be used after this.
  if (!on) impl_->handedTexts.clear();
  impl_->UpdateArmed();
}

}  // namespace qhost
