#include "host/abi/shortcuts.h"

#include <algorithm>

#include "host/model/spin_lock.h"

namespace qhost {

namespace {
// The pairs of the hosts whose shortcuts are in use, and the pairs that
// match none. A pair whose host has gone keeps a window that takes in
// nothing, and an owner that is no host's address.
HotPixels g_hotPairs[Shortcuts::kHotHosts][2];
HotProgress g_hotProgresses[Shortcuts::kHotHosts];
bool g_placeTaken[Shortcuts::kHotHosts] = {};
std::atomic_flag g_placeLock = ATOMIC_FLAG_INIT;
HotPixels g_noHotPixels;
// The count of the progress pairs that belong to no host: the shortcut
// reads it before it compares it with their limit, 0, and never counts.
uint64_t g_noProgressCalls = 0;
HotProgress g_noHotProgress{{nullptr}, 0, 0, &g_noProgressCalls};
Host* const kGoneOwner = reinterpret_cast<Host*>(&g_noHotPixels);
}  // namespace

std::atomic<HotPixels*> g_hotGet{&g_noHotPixels}, g_hotSet{&g_noHotPixels};
std::atomic<HotProgress*> g_hotProgress{&g_noHotProgress};

Shortcuts::Shortcuts(Host::Impl& host) : host_(host) {
  {
    SpinLock lock(g_placeLock);
    for (int i = 0; i < kHotHosts && place_ < 0; ++i) {
      if (!g_placeTaken[i]) {
        g_placeTaken[i] = true;
        place_ = i;
      }
    }
  }
  if (place_ < 0) return;  // no shortcuts for this host: every call takes the full path
  hotGet_ = &g_hotPairs[place_][0];
  hotSet_ = &g_hotPairs[place_][1];
  hotProgress_ = &g_hotProgresses[place_];
  hotGet_->calls = &host_.fnCalls[QF_map_GetPixel];
  hotSet_->calls = &host_.fnCalls[QF_map_SetPixel];
  hotProgress_->calls = &host_.fnCalls[QF_progbox_SetProgress];
  Republish();
  hotGet_->owner.store(host_.host, std::memory_order_relaxed);
  hotSet_->owner.store(host_.host, std::memory_order_relaxed);
  hotProgress_->owner.store(host_.host, std::memory_order_relaxed);
}

Shortcuts::~Shortcuts() {
  if (place_ < 0) return;
  for (HotPixels* hot : {hotGet_, hotSet_}) {
    hot->owner.store(kGoneOwner, std::memory_order_relaxed);
    hot->map = 0;
    hot->win = PixelWindow();
    hot->map2 = 0;
    hot->win2 = PixelWindow();
    hot->calls = nullptr;
    HotPixels* published = hot;
    g_hotGet.compare_exchange_strong(published, &g_noHotPixels);
    published = hot;
    g_hotSet.compare_exchange_strong(published, &g_noHotPixels);
  }
  hotProgress_->owner.store(kGoneOwner, std::memory_order_relaxed);
  hotProgress_->box = 0;
  hotProgress_->limit = 0;
  hotProgress_->calls = &g_noProgressCalls;
  HotProgress* published = hotProgress_;
  g_hotProgress.compare_exchange_strong(published, &g_noHotProgress);
  // The place can be taken by the next host at once: this one no longer
  // writes its pairs.
  SpinLock lock(g_placeLock);
  g_placeTaken[place_] = false;
}

Shortcuts& Shortcuts::Of(Host::Impl& host) {
  if (host.watch == nullptr) host.watch = std::make_unique<Shortcuts>(host);
  return static_cast<Shortcuts&>(*host.watch);
}

void Shortcuts::Invalidate(const Invalidation& what) {
  ShortcutRecords& r = records_;
  if (what.freed != 0) {
    if (what.freed == r.lastProgBox) {
      r.lastProgBox = 0;
      r.lastProgVar = nullptr;
      r.lastProgState = nullptr;
    }
    if (what.freed == r.lastGetMap) {
      r.lastGetMap = 0;
      r.lastGetState = nullptr;
      r.getWindow = PixelWindow();
    }
    if (what.freed == r.prevGetMap) {
      r.prevGetMap = 0;
      r.prevGetState = nullptr;
      r.prevGetWindow = PixelWindow();
    }
    if (what.freed == r.lastSetMap) {
      r.lastSetMap = 0;
      r.lastSetState = nullptr;
      r.setWindow = PixelWindow();
    }
  }
  for (PixelWindow* w : {&r.getWindow, &r.prevGetWindow, &r.setWindow}) {
    // An empty window has no state and no base.
    if ((what.storage != nullptr && w->state == what.storage) ||
        (what.tileMemory != nullptr && w->base == what.tileMemory)) {
      *w = PixelWindow();
    }
  }
  Republish();
}

void Shortcuts::Republish(unsigned parts) {
  const ShortcutRecords& r = records_;
  const bool answering = !host_.instrumented;
  if ((parts & kGetPair) != 0 && hotGet_ != nullptr) {
    hotGet_->map = answering ? r.lastGetMap : 0;
    hotGet_->win = hotGet_->map != 0 ? r.getWindow : PixelWindow();
    hotGet_->map2 = answering ? r.prevGetMap : 0;
    hotGet_->win2 = hotGet_->map2 != 0 ? r.prevGetWindow : PixelWindow();
  }
  if ((parts & kSetPair) != 0 && hotSet_ != nullptr) {
    hotSet_->map = answering ? r.lastSetMap : 0;
    hotSet_->win = hotSet_->map != 0 ? r.setWindow : PixelWindow();
  }
  if ((parts & kProgressPair) == 0) return;
  const uint64_t calls = host_.fnCalls[QF_progbox_SetProgress];
  ReturnCountdown(calls);
  if (hotProgress_ == nullptr) return;
  const QHANDLE box =
      answering && r.lastProgState != nullptr && !r.lastProgState->cancelled ? r.lastProgBox : 0;
  hotProgress_->box = box;
  // The 32-bit shortcut compares the low halves alone: the limit stays
  // below the next multiple of 2^32, and the call there takes the full
  // path, which carries into the high half and sets the limit again.
  const uint64_t epochEnd = calls | 0xFFFFFFFFu;
  if (box == 0) return;  // limit 0
  if (host_.ui == nullptr) {
    hotProgress_->limit = epochEnd;
    return;
  }
  // The first report, which sets the stride, and the one that brings the
  // countdown to the update take the full path: the shortcut answers the
  // untilUpdate - 1 reports before that.
  const ProgressState& p = *r.lastProgState;
  if (p.stride == 0 || p.untilUpdate <= 1) return;
  lentState_ = r.lastProgState;
  lentAt_ = calls;
  lentLeft_ = p.untilUpdate;
  const uint64_t answered = static_cast<uint64_t>(p.untilUpdate - 1);
  hotProgress_->limit = answered < epochEnd - calls ? calls + answered : epochEnd;
}

void Shortcuts::ReturnCountdown(uint64_t callsNow) {
  if (lentState_ != nullptr) {
    lentState_->untilUpdate = lentLeft_ - static_cast<int64_t>(callsNow - lentAt_);
    lentState_ = nullptr;
  }
  if (hotProgress_ != nullptr) hotProgress_->limit = 0;
}

void Shortcuts::PublishGet() {
  if (hotGet_ != nullptr) g_hotGet.store(hotGet_, std::memory_order_relaxed);
}
void Shortcuts::PublishSet() {
  if (hotSet_ != nullptr) g_hotSet.store(hotSet_, std::memory_order_relaxed);
}
void Shortcuts::PublishProgress() {
  if (hotProgress_ != nullptr) g_hotProgress.store(hotProgress_, std::memory_order_relaxed);
}

bool Shortcuts::AimWindow(PixelWindow* win, MapState& m, int32_t x, int32_t y, bool write) {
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
    // (Host::Impl::LetGoTile) forgets the window then.
    w.base = m.stored != nullptr ? m.stored->Tile(i, write) : m.tiles[i].mem.data();
    if (w.base == nullptr) return false;
    w.x0 = tx * T;
    w.y0 = ty * T;
    w.w = static_cast<uint32_t>(std::min(T, m.width - w.x0));
    w.h = static_cast<uint32_t>(std::min(T, m.height - w.y0));
    w.pitch = static_cast<size_t>(T) * static_cast<size_t>(m.pixelSize);
  }
  *win = w;
  return true;
}

}  // namespace qhost
