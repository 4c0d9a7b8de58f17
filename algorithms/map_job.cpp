#include "algorithms/map_job.h"

#include <string>

#include "binding/host_table.h"

namespace vantrel {
namespace {
void Report(const char* routine, const char* kind, const char* text) {
  std::string m = "Vantrel::";
  m += routine;
  m += kind;
  m += ":\r\n - ";
  m += text;
  qorReportError(m.c_str());
}
}  // namespace

void RoutineError(const char* routine, const char* text) { Report(routine, " error", text); }
void RoutineWarning(const char* routine, const char* text) { Report(routine, " warning", text); }

void RoutineAbortLog(const char* routine) {
  std::string m = "Vantrel::";
  m += routine;
  m += " - aborted following errors";
  qorWriteToLog(m.c_str());
}

bool CheckPixelSize(CqMap& map, int32_t minBytes, const char* routine, const char* tooSmall, const char* tooLarge,
                    int32_t* size) {
  const int32_t bytes = map.GetPixelSize();
  if (size != nullptr) *size = bytes;
  if (bytes < minBytes) {
    RoutineError(routine, tooSmall);
    return false;
  }
  if (bytes > kPixelValueBytes) {
    RoutineError(routine, tooLarge);
    return false;
  }
  return true;
}

bool AttachRgbInput(CqMap& input, QHANDLE hInput, const char* routine, BlockGrid* grid, const char* argRefusal,
                    int32_t* pixelSize) {
  if (!input.Attach(hInput)) {
    RoutineError(routine, "cannot attach input map");
    return false;
  }
  const int32_t W = input.GetWidth();
  const int32_t H = input.GetHeight();
  if (input.GetMapType() != QM_RGB) {
    RoutineError(routine, "input map must be RGB");
    return false;
  }
  if (argRefusal != nullptr) {
    RoutineError(routine, argRefusal);
    return false;
  }
  if (W <= 0 || H <= 0) {
    RoutineError(routine, "input map has no pixels");
    return false;
  }
  if (!CheckPixelSize(input, 3, routine, "input pixel size too small for RGB", "input pixel size too large",
                      pixelSize)) {
    return false;
  }
  // The block edge: a mosaic that reports no tile size cannot be walked.
  if (!ComputeBlockGrid(input, W, H, grid)) {
    RoutineError(routine, "invalid tile size");
    return false;
  }
  return true;
}

bool AttachRgbOutput(CqMap& output, QHANDLE hOutput, const BlockGrid& grid, const char* routine,
                     int32_t* pixelSize) {
  if (!output.Attach(hOutput)) {
    RoutineError(routine, "cannot attach output map");
    return false;
  }
  return PrepareOutput(output, grid, QM_RGB, routine) &&
         CheckPixelSize(output, 3, routine, "output pixel size too small for RGB", "output pixel size too large",
                        pixelSize);
}

bool CheckMaskPixelSize(CqMap& mask, const char* routine, int32_t* pixelSize) {
  return CheckPixelSize(mask, 2, routine, "mask pixel size too small for a cluster mask", "mask pixel size too large",
                        pixelSize);
}

bool ComputeBlockGrid(CqMap& input, int32_t W, int32_t H, BlockGrid* g) {
  g->W = W;
  g->H = H;
  g->tiled = input.GetAllocMode() != 1;
  g->B = g->tiled ? input.GetTileSize() : (W > H ? W : H);
  if (W <= 0 || H <= 0 || g->B <= 0) return false;
  g->nBX = CeilDiv(W, g->B);
  g->nBY = CeilDiv(H, g->B);
  return true;
}

bool InitAfterGrid(CqMap& map, const BlockGrid& g, int32_t mapType, float horizScale, bool wrap) {
  return g.tiled ? map.Init2(g.W, g.H, mapType, horizScale, wrap, g.B) : map.Init(g.W, g.H, mapType, horizScale, wrap);
}

bool PrepareOutput(CqMap& out, const BlockGrid& g, int32_t mapType, const char* routine) {
  const int32_t first = out.GetMapType();
  const bool misfit = first != QM_NONE && (out.GetWidth() != g.W || out.GetHeight() != g.H || first != mapType);
  if (misfit) {
    RoutineWarning(routine, "output was incorrect size or type; re-allocating output");
    out.Free();
  }
  const int32_t type = out.GetMapType();
  // A misfit that the host would not free, or one that the first read of the
  // type missed, is never written into as if it fitted.
  if (type != QM_NONE &&
      (misfit || (first == QM_NONE && (type != mapType || out.GetWidth() != g.W || out.GetHeight() != g.H)))) {
    RoutineError(routine, "cannot initialise output");
    return false;
  }
  if (type == QM_NONE) {
    const bool wrap = out.GetWrapFlag();
    const float scale = out.GetHorizScale();
    if (!InitAfterGrid(out, g, mapType, scale, wrap)) {
      RoutineError(routine, "cannot initialise output");
      return false;
    }
  }
  return true;
}

bool SetBusyFlags(CqMap* const maps[], const char* const busyTexts[], int n, const char* routine) {
  for (int i = 0; i < n; ++i) {
    if (!maps[i]->SetBusyFlag(true)) {
      RoutineError(routine, busyTexts[i]);
      ClearBusyFlags(maps, i);
      return false;
    }
  }
  return true;
}

void ClearBusyFlags(CqMap* const maps[], int n) {
  for (int i = 0; i < n; ++i) maps[i]->SetBusyFlag(false);
}

JobProgress::JobProgress(const char* title, int64_t reports) : total(reports) {
  box.SetTitle(title);
  box.ShowWnd();
}

#if defined(_WIN32) && defined(__i386__)
// The 32-bit Windows build's report loop. Every report passes its six
// argument words on the stack, and the host's function (stdcall) takes
// them off: GCC there stores them into a reserved area, moves the stack
// pointer back after every call, and reloads four of them from its frame.
// Pushed, a run of reports measured about a tenth faster under wine in a
// standalone test, and the routines 1-5 % faster.
// The same calls, arguments and order as the loop below: reports n
// pixels from *counter on, stops after the one that answers false (then
// sets *cancelled), leaves the next counter value in *counter and returns
// the pixels in hand.
extern "C" int32_t vq_report_run(PFN_progbox_SetProgress f, QPLUGINID pid, QHANDLE h, int64_t* counter,
                                 const int64_t* total, int32_t n, bool* cancelled) __asm__("vq_report_run");
__asm__(".text\n"
        ".p2align 4\n"
        "vq_report_run:\n"
        "  pushl %ebp\n"
        "  pushl %edi\n"
        "  pushl %esi\n"
        "  pushl %ebx\n"
        // f 20(%esp), pid 24, h 28, counter 32, total 36, n 40, cancelled 44
        "  movl 32(%esp), %eax\n"
        "  movl (%eax), %esi\n"  // the counter: esi low, edi high
        "  movl 4(%eax), %edi\n"
        "  movl 40(%esp), %ebx\n"  // reports left
        "  movl 20(%esp), %ebp\n"
        "  testl %ebx, %ebx\n"
        "  jle 2f\n"
        ".p2align 4\n"
        "1:\n"
        "  movl 36(%esp), %eax\n"
        "  pushl 4(%eax)\n"  // total, high word first
        "  pushl (%eax)\n"
        "  pushl %edi\n"  // done
        "  pushl %esi\n"
        "  pushl 44(%esp)\n"  // h, 16 bytes pushed
        "  pushl 44(%esp)\n"  // pid, 20 bytes pushed
        "  call *%ebp\n"
        "  addl $1, %esi\n"
        "  adcl $0, %edi\n"
        "  testb %al, %al\n"
        "  je 3f\n"
        "  subl $1, %ebx\n"
        "  jne 1b\n"
        "2:\n"
        "  movl 32(%esp), %eax\n"
        "  movl %esi, (%eax)\n"
        "  movl %edi, 4(%eax)\n"
        "  movl 40(%esp), %eax\n"  // n
        "  popl %ebx\n"
        "  popl %esi\n"
        "  popl %edi\n"
        "  popl %ebp\n"
        "  ret\n"
        "3:\n"
        "  movl 32(%esp), %eax\n"
        "  movl %esi, (%eax)\n"
        "  movl %edi, 4(%eax)\n"
        "  movl 44(%esp), %eax\n"
        "  movb $1, (%eax)\n"
        "  movl 40(%esp), %eax\n"  // n - left + 1
        "  subl %ebx, %eax\n"
        "  addl $1, %eax\n"
        "  popl %ebx\n"
        "  popl %esi\n"
        "  popl %edi\n"
        "  popl %ebp\n"
        "  ret\n");
#endif

int32_t JobProgress::Steps(int32_t n, bool* cancelled) {
  // The counter in a register for the run: only this window's reports read it.
  int64_t c = counter;
  const int64_t t = total;
  // The host's function, this module's id and the window read once for the
  // run: the reports cannot change them (they live in the module), so each
  // report is the call alone. Without the function or the window each
  // report goes through the wrapper, which tells of the missing function.
  const auto f = reinterpret_cast<PFN_progbox_SetProgress>(qor::g_hostFn[QF_progbox_SetProgress]);
  const QHANDLE h = box.GetHandle();
  if (f != nullptr && h != 0) {
    const QPLUGINID pid = qor::g_pluginID;
#if defined(_WIN32) && defined(__i386__)
    counter = c;
    return vq_report_run(f, pid, h, &counter, &total, n, cancelled);
#else
    int32_t i = 0;
#if defined(__x86_64__)
    // Two reports an iteration: with one, the loop's own branch is a third
    // taken branch beside the call and its return, and on the cores we
    // measured (AMD Zen) each report cost about 8 % more (1.48 against
    // 1.37 ns, side by side).
    for (; i + 2 <= n; i += 2) {
      if (!f(pid, h, c, t)) {
        counter = c + 1;
        *cancelled = true;
        return i + 1;
      }
      if (!f(pid, h, c + 1, t)) {
        counter = c + 2;
        *cancelled = true;
        return i + 2;
      }
      c += 2;
    }
#endif
    for (; i < n; ++i) {
      const bool go = f(pid, h, c, t);
      ++c;
      if (!go) {
        counter = c;
        *cancelled = true;
        return i + 1;
      }
    }
    counter = c;
    return n;
#endif
  }
  for (int32_t i = 0; i < n; ++i) {
    const bool go = box.SetProgress(c, t);
    ++c;
    if (!go) {
      counter = c;
      *cancelled = true;
      return i + 1;
    }
  }
  counter = c;
  return n;
}

bool MapJob::SetBusy(CqMap* const maps[], const char* const busyTexts[], int n) {
  if (!SetBusyFlags(maps, busyTexts, n, routine_)) return false;
  for (int i = 0; i < n; ++i) busy_[i] = maps[i];
  nBusy_ = n;
  return true;
}

bool MapJob::StartInOut(CqMap& input, CqMap& output, const BlockGrid& grid, const char* title, bool* inDirect,
                        bool* outDirect) {
  CqMap* const maps[2] = {&input, &output};
  const char* const busyTexts[2] = {"input is busy", "output is busy"};
  if (!SetBusy(maps, busyTexts, 2)) return false;
  ShowProgress(title, int64_t{grid.W} * grid.H);
  *inDirect = OpenDirect(input, "cannot open direct interface for input");
  *outDirect = OpenDirect(output, "cannot open direct interface for output");
  return true;
}

void MapJob::ClearBusy() {
  ClearBusyFlags(busy_, nBusy_);
  nBusy_ = 0;
}

bool MapJob::OpenDirect(CqMap& map, const char* warningText) {
  if (map.GetMosaicFlag()) return false;
  if (map.OpenDirectInterface()) return true;
  Warn(warningText);
  return false;
}

bool MapJob::LockTile(const TiledMap& m, int i, int32_t col, int32_t row) {
  CqMapTile& t = tiles_[i];
  if (!t.GetMapTile(m.map->GetHandle(), col, row)) {
    Fail((std::string("call to CqMapTile::GetMapTile failed for ") + m.name).c_str());
    return false;
  }
  if (!t.OpenDirectInterface()) {
    Fail((std::string("call to CqMapTile::OpenDirectInterface failed for ") + m.name).c_str());
  }
  return true;
}

void MapJob::ReleaseTile(const TiledMap& m, int i) {
  CqMapTile& t = tiles_[i];
  if (m.written && !t.MarkChanged()) {
    Fail((std::string("call to CqMapTile::MarkChanged failed for ") + m.name).c_str());
  }
  t.Release();
}

bool MapJob::Finish(CqMap* written) {
  if (written != nullptr) {
    written->SetFlag(1);
    written->SetFlag(5);
  }
  ClearBusy();
  if (error_) RoutineAbortLog(routine_);
  // The progress window goes with the run, before the routine's own
  // temporaries.
  progress_.reset();
  return !error_;
}

}  // namespace vantrel
