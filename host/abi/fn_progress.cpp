// The host functions of progress windows ("progbox.*"), one of them
// called once per pixel.
#include <cstring>

#include "host/abi/call.h"
#include "host/abi/shortcuts.h"

namespace qhost {

namespace {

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
    Shortcuts& S = Shortcuts::Of(H);
    ShortcutRecords& r = S.records();
    // The countdown lent to the shortcut comes back first: the calls it
    // answered are those counted since, less this one.
    S.ReturnCountdown(H.fnCalls[QF_progbox_SetProgress] - 1);
    Var* v = r.lastProgVar;
    if (box == 0 || box != r.lastProgBox) {
      v = H.GetVarOf(box, QT_PROGBOX);
      if (!v) {
        S.Republish(Shortcuts::kProgressPair);
        return false;
      }
      r.lastProgBox = box;
      r.lastProgVar = v;
      r.lastProgState = v->prog.get();
    }
    // Another host's pair may have been published since.
    S.PublishProgress();
    // The common case answered here, as Host::Impl::Progress would: no cancel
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
    S.Republish(Shortcuts::kProgressPair);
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
// (The arguments by reference: on 32-bit x86 each is read where it lies,
// and only once it is needed.)
template <class Pid, class Box>
__attribute__((always_inline)) inline bool ProgressAnswered(const Pid& pid, const Box& box) {
  const HotProgress& hot = *g_hotProgress.load(std::memory_order_relaxed);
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

bool QOR_CALL hf_progbox_SetProgress(QPLUGINID pid, QHANDLE box, int64_t done, int64_t total) {
  if (ProgressAnswered(pid, box)) return true;
  return Full_progbox_SetProgress(pid, box, done, total);
}

#if defined(__i386__)
// On 32-bit x86 each 64-bit argument comes as two stack words, the low one
// first, and the callee takes them off the stack: declared as such words
// (the same arguments, the same 24 bytes), they are left where they are.
// Declared as 64-bit values, the compiler copies both into a frame of
// saved registers on every call before the shortcut looks at anything.
__attribute__((noinline)) bool QOR_CALL Full_progbox_SetProgressWords(QPLUGINID pid, QHANDLE box, uint32_t doneLow,
                                                                      uint32_t doneHigh, uint32_t totalLow,
                                                                      uint32_t totalHigh) {
  const auto whole = [](uint32_t low, uint32_t high) {
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  };
  return Full_progbox_SetProgress(pid, box, whole(doneLow, doneHigh), whole(totalLow, totalHigh));
}

bool QOR_CALL hf_progbox_SetProgressWords(QH_STACK_ARG QPLUGINID pid, QH_STACK_ARG QHANDLE box,
                                          QH_STACK_ARG uint32_t doneLow, QH_STACK_ARG uint32_t doneHigh,
                                          QH_STACK_ARG uint32_t totalLow, QH_STACK_ARG uint32_t totalHigh) {
  if (ProgressAnswered(pid, box)) return true;
  return Full_progbox_SetProgressWords(pid, box, doneLow, doneHigh, totalLow, totalHigh);
}
#endif

}  // namespace

QH_SIG(progbox, ShowWnd);
QH_SIG(progbox, SetTitle);
QH_SIG(progbox, SetProgress);

void AddProgressFunctions(FnTable& table) {
  QH_SLOT(table, progbox, ShowWnd);
  QH_SLOT(table, progbox, HideWnd);
  QH_SLOT(table, progbox, SetTitle);
#if defined(__i386__)
  // In its form of stack words (see above): the same arguments, the same signature.
  table[QF_progbox_SetProgress] = reinterpret_cast<void*>(&hf_progbox_SetProgressWords);
#else
  QH_SLOT(table, progbox, SetProgress);
#endif
}

}  // namespace qhost
