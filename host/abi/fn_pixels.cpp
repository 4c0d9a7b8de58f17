// "map.GetPixel" and "map.SetPixel", which the routines' per-pixel paths
// call for every pixel. The map used last is answered at once when nothing
// is instrumented and the pixel is inside its window; anything else
// (another map, a pixel outside, a null buffer, a call to log or fail)
// takes the full path, which counts the call itself. The full path is a
// function of its own, so that the shortcut stays a few instructions.
#include <cstring>
#include <utility>

#include "host/abi/call.h"
#include "host/abi/shortcuts.h"

namespace qhost {

namespace {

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

__attribute__((noinline)) bool QOR_CALL Full_map_GetPixel(QPLUGINID pid, QHANDLE map, int32_t x, int32_t y,
                                                          void* pixel) {
  return Run<bool>(pid, QF_map_GetPixel, B(bool) {
    Shortcuts& S = Shortcuts::Of(H);
    ShortcutRecords& r = S.records();
    MapState* m = r.lastGetState;
    if (map == 0 || map != r.lastGetMap) {
      if (map != 0 && map == r.prevGetMap) {
        // The other of the two maps read last: the two change places.
        std::swap(r.lastGetMap, r.prevGetMap);
        std::swap(r.lastGetState, r.prevGetState);
        std::swap(r.getWindow, r.prevGetWindow);
        m = r.lastGetState;
      } else {
        m = H.GetMap(map);
        if (!m) return false;
        // The map read last becomes the second.
        r.prevGetMap = r.lastGetMap;
        r.prevGetState = r.lastGetState;
        r.prevGetWindow = r.getWindow;
        r.lastGetMap = map;
        r.lastGetState = m;
        r.getWindow = PixelWindow();
      }
      S.Republish(Shortcuts::kGetPair);
    }
    if (!pixel) return false;
    const uint8_t* p = m->PixelAt(x, y);
    if (!p) return false;
    CopyPixel(pixel, p, m->pixelSize);
    if (Shortcuts::AimWindow(&r.getWindow, *m, x, y, false)) S.Republish(Shortcuts::kGetPair);
    S.PublishGet();
    return true;
  }, map, x, y, pixel);
}

// The shortcut reads the published pair, found with one load: its owner is
// compared with pid before anything else in it is used, and a map of 0 is
// answered by no pair (its window is then empty).
bool QOR_CALL hf_map_GetPixel(QH_STACK_ARG QPLUGINID pid, QH_STACK_ARG QHANDLE map, QH_STACK_ARG int32_t x,
                                          QH_STACK_ARG int32_t y, void* QH_STACK_ARG pixel) {
  const HotPixels& hot = *g_hotGet.load(std::memory_order_relaxed);
  // One branch a test, each taken the same way on every call (or, for two
  // maps read by turns, in the same pattern).
  if (__builtin_expect(hot.owner.load(std::memory_order_relaxed) != pid, 0) || __builtin_expect(pixel == nullptr, 0)) {
    return Full_map_GetPixel(pid, map, x, y, pixel);
  }
  // The second map read last; a map of 0 finds no window in either.
  const QHANDLE m = map;
  const PixelWindow* win = &hot.win;
  if (__builtin_expect(m != hot.map, 0)) {
    if (m != hot.map2) return Full_map_GetPixel(pid, map, x, y, pixel);
    win = &hot.win2;
  }
  uint8_t* p;
  if (__builtin_expect(!win->Find(x, y, &p), 0)) return Full_map_GetPixel(pid, map, x, y, pixel);
  ++*hot.calls;
  CopyShortPixel(pixel, p, win->pixelSize);
  return true;
}

__attribute__((noinline)) bool QOR_CALL Full_map_SetPixel(QPLUGINID pid, QHANDLE map, int32_t x, int32_t y,
                                                          const void* pixel) {
  return Run<bool>(pid, QF_map_SetPixel, B(bool) {
    Shortcuts& S = Shortcuts::Of(H);
    ShortcutRecords& r = S.records();
    MapState* m = r.lastSetState;
    if (map == 0 || map != r.lastSetMap) {
      m = H.GetMap(map);
      if (!m) return false;
      r.lastSetMap = map;
      r.lastSetState = m;
      r.setWindow = PixelWindow();
      S.Republish(Shortcuts::kSetPair);
    }
    if (!pixel) return false;
    uint8_t* p = m->PixelAt(x, y, true);
    if (!p) return false;
    CopyPixel(p, pixel, m->pixelSize);
    if (Shortcuts::AimWindow(&r.setWindow, *m, x, y, true)) S.Republish(Shortcuts::kSetPair);
    S.PublishSet();
    return true;
  }, map, x, y, pixel);
}

bool QOR_CALL hf_map_SetPixel(QH_STACK_ARG QPLUGINID pid, QH_STACK_ARG QHANDLE map, QH_STACK_ARG int32_t x,
                                          QH_STACK_ARG int32_t y, const void* QH_STACK_ARG pixel) {
  const HotPixels& hot = *g_hotSet.load(std::memory_order_relaxed);
  // One branch a test, each taken the same way on every call.
  if (__builtin_expect(hot.owner.load(std::memory_order_relaxed) != pid, 0) || __builtin_expect(map != hot.map, 0) ||
      __builtin_expect(pixel == nullptr, 0)) {
    return Full_map_SetPixel(pid, map, x, y, pixel);
  }
  uint8_t* p;
  if (__builtin_expect(!hot.win.Find(x, y, &p), 0)) return Full_map_SetPixel(pid, map, x, y, pixel);
  ++*hot.calls;
  CopyShortPixel(p, pixel, hot.win.pixelSize);
  return true;
}

}  // namespace

QH_SIG(map, GetPixel);
QH_SIG(map, SetPixel);

void AddPixelFunctions(FnTable& table) {
  QH_SLOT(table, map, GetPixel);
  QH_SLOT(table, map, SetPixel);
}

}  // namespace qhost
