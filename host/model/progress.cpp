// Progress windows. A report is counted and, only now and then, shown.
#include <algorithm>

#include "host/model/impl.h"

namespace qhost {

bool Host::Impl::Progress(QHANDLE box, Var& v, int64_t done, int64_t total) {
  ProgressState& p = *v.prog;
  if (p.cancelled) return false;
  if (cancelAtProgress != 0 && fnCalls[QF_progbox_SetProgress] == cancelAtProgress) {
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
  if (--p.untilUpdate > 0) return true;
  p.untilUpdate = p.stride;
  if (ui->ProgressUpdate(box, done, total)) return true;
  if (Var* again = GetVarOf(box, QT_PROGBOX)) again->prog->cancelled = true;
  return false;
}

void Host::Impl::CloseProgress(QHANDLE box, Var& v) {
  v.prog->shown = false;
  if (ui) ui->ProgressClosed(box);
}

}  // namespace qhost
