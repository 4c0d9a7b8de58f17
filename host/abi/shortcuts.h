// The shortcuts of the three calls made once per pixel ("map.GetPixel",
// "map.SetPixel", "progbox.SetProgress"): records of what a host's calls
// used last, and the pairs published from them, which the shortcuts read
// to answer a call in a few instructions without finding the host.
//
// The records change in two ways only: the full path of one of the three
// calls moves them on, then republishes (Republish); the objects tell of a
// change that may leave them stale (Invalidate: a handle freed, a map's
// memory or a tile's let go, the instruments or the Ui changed), which
// forgets what is stale and republishes the rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/model/impl.h"

namespace qhost {

// The memory that the last pixel call of a map reached: the whole block of
// a one-block map, or the tile of a mosaic. A pixel of the same map inside
// it is found with one subtraction and one comparison per axis; an empty
// window (w = h = 0) takes in nothing.
struct PixelWindow {
  MapState* state = nullptr;
  uint8_t* base = nullptr;  // the window's first pixel
  int32_t x0 = 0, y0 = 0;
  uint32_t w = 0, h = 0;
  size_t pitch = 0;  // bytes from one row of the window to the next
  int32_t pixelSize = 0;
  // Whether the window takes in pixel (x, y); *at its address then.
  bool Find(int32_t x, int32_t y, uint8_t** at) const {
    const uint32_t dy = static_cast<uint32_t>(y) - static_cast<uint32_t>(y0);
    if (__builtin_expect(dy >= h, 0)) return false;
    const uint32_t dx = static_cast<uint32_t>(x) - static_cast<uint32_t>(x0);
    if (__builtin_expect(dx >= w, 0)) return false;
    *at = base + dy * pitch + static_cast<size_t>(dx) * static_cast<size_t>(pixelSize);
    return true;
  }
};

// What the GetPixel and SetPixel shortcuts read: the map that may be
// answered and its window, where one load of a global finds them. The pairs
// live in static storage, one for each of the first kHotHosts hosts whose
// shortcuts are in use, so a shortcut may look at whichever pair was
// published last, another host's or one whose host has gone, without ever
// reading freed memory: owner is the only field it reads before it knows
// the pair is its own.
struct HotPixels {
  std::atomic<Host*> owner{nullptr};
  QHANDLE map = 0;  // while 0, win is empty
  PixelWindow win;
  uint64_t* calls = nullptr;  // the call's counter in fnCalls
  // The reads' second map and its window (a routine that reads two maps a
  // pixel alternates between them); 0 and empty in the writes' pair.
  QHANDLE map2 = 0;
  PixelWindow win2;
};

// What the progress shortcut reads. It answers a report to box, and counts
// it, while the call count is below limit: one compare and one store a
// report, the same with a Ui as without. limit is 0 while nothing may be
// answered, so box 0 needs no test of its own.
struct HotProgress {
  std::atomic<Host*> owner{nullptr};
  QHANDLE box = 0;
  uint64_t limit = 0;         // see above; below the next 2^32 boundary
  uint64_t* calls = nullptr;  // the call's counter in fnCalls
};

// The pairs the shortcuts look at: a live host's, or one that matches no
// host and has an empty window (for the progress pair: a limit of 0).
// Never null.
extern std::atomic<HotPixels*> g_hotGet, g_hotSet;
extern std::atomic<HotProgress*> g_hotProgress;

// What a host's full paths used last.
struct ShortcutRecords {
  // The maps read and written last through "map.GetPixel" and
  // "map.SetPixel", with their states and windows. prevGetMap is the map
  // read before lastGetMap: a routine that reads two maps a pixel
  // (IntegrateCentroidsRGB's input and mask) alternates between them, and
  // each would otherwise take the full path on every call.
  QHANDLE lastGetMap = 0, prevGetMap = 0, lastSetMap = 0;
  MapState* lastGetState = nullptr;
  MapState* prevGetState = nullptr;
  MapState* lastSetState = nullptr;
  PixelWindow getWindow, prevGetWindow, setWindow;
  // The progress window reported to last: a routine reports once per
  // pixel to one window, which is then found without resolving its handle.
  QHANDLE lastProgBox = 0;
  Var* lastProgVar = nullptr;
  ProgressState* lastProgState = nullptr;  // lastProgVar's, one load nearer
};

class Shortcuts final : public RecordWatch {
 public:
  // The pairs that Republish writes.
  enum Parts : unsigned { kGetPair = 1, kSetPair = 2, kProgressPair = 4, kAllPairs = 7 };
  static constexpr int kHotHosts = 64;

  explicit Shortcuts(Host::Impl& host);
  ~Shortcuts() override;  // the pairs are let go, empty and matching no host
  Shortcuts(const Shortcuts&) = delete;
  Shortcuts& operator=(const Shortcuts&) = delete;

  // The host's shortcuts, made on the first full path that needs them.
  static Shortcuts& Of(Host::Impl& host);

  ShortcutRecords& records() { return records_; }

  // Forgets what `what` makes stale, then republishes every pair.
  void Invalidate(const Invalidation& what) override;
  // The pairs as the records, the instruments and the Ui now stand: a map
  // or a window is answered by the shortcut only while nothing is
  // instrumented; a progress window only then, and while it is not
  // cancelled. With a Ui, the window's countdown to its next update is lent
  // to the progress shortcut as its limit.
  void Republish(unsigned parts = kAllPairs);
  // Makes this host's pair the one the shortcuts look at.
  void PublishGet();
  void PublishSet();
  void PublishProgress();
  // The countdown lent to the progress shortcut back into its window: the
  // reports it answered are the calls counted since it was lent. callsNow
  // is the calls counted so far, less one inside a report's full path (its
  // own call is no shortcut's). Everything that reads or writes a window's
  // untilUpdate takes the countdown back first, so that only one of the
  // two counts down at a time.
  void ReturnCountdown(uint64_t callsNow);

  // Points *win at the block or tile of pixel (x, y), which is inside m and
  // which the call in hand has just read (write: written); false, with *win
  // left empty, for a map that the shortcut never serves.
  static bool AimWindow(PixelWindow* win, MapState& m, int32_t x, int32_t y, bool write);

 private:
  Host::Impl& host_;
  ShortcutRecords records_;
  int place_ = -1;  // of the pairs below; -1 past kHotHosts
  HotPixels* hotGet_ = nullptr;
  HotPixels* hotSet_ = nullptr;
  HotProgress* hotProgress_ = nullptr;
  // The countdown lent: from lentState_'s untilUpdate, lentLeft_ reports
  // when the call count was lentAt_.
  ProgressState* lentState_ = nullptr;
  uint64_t lentAt_ = 0;
  int64_t lentLeft_ = 0;
};

}  // namespace qhost
