/*
 * Turns test requests into state on the shared Impl: flags, thresholds and name tables that the
 * host consults while it serves calls. Requests counted from now are stored as absolute counts,
 * the current counter plus n, so arming one resets no counter. A name that HostFnIndex knows is
 * handled by its index; another name goes into tables keyed by name, such as funcFailFrom, which
 * ExecuteFunc reads.
 */
#include "host/instruments/instrumented_host.h"

#include "host/abi/call.h"
#include "host/model/impl.h"

namespace qhost {

void InstrumentedHost::EnableCallLog(bool on) {
  impl()->logOn = on;
  impl()->UpdateInstruments();
}
const std::vector<HostCall>& InstrumentedHost::CallLog() const { return impl()->callLog; }
void InstrumentedHost::ClearCallLog() { impl()->callLog.clear(); }

uint64_t InstrumentedHost::CallCount() const { return impl()->TotalCalls() - impl()->callBase; }
// Moves the base instead of zeroing the total, so a threshold FailNthCall has stored stays right.
// A reset at 120 calls makes CallCount give 5 at 125.
void InstrumentedHost::ResetCallCount() { impl()->callBase = impl()->TotalCalls(); }
uint64_t InstrumentedHost::FunctionCalls(const std::string& name) const {
  const int fn = HostFnIndex(name);
  return fn >= 0 ? impl()->fnCalls[fn] : 0;
}

void InstrumentedHost::RemoveName(const std::string& name) {
  const int fn = HostFnIndex(name);
  if (fn >= 0) {
    impl()->removed[fn] = true;
  } else {
    impl()->removedFuncs.insert(name);  // a script or registered function: "func.GetFunc" answers 0
  }
}

void InstrumentedHost::FailFunction(const std::string& name, uint64_t fromNth) {
  Impl& H = *impl();
  if (fromNth == 0) fromNth = 1;
  const int fn = HostFnIndex(name);
  if (fn >= 0) {
    H.failFrom[fn] = H.fnCalls[fn] + fromNth;
    H.UpdateArmed();
  } else {
    // ExecuteFunc counts a run before comparing: after 3 runs, fromNth 2 stores 5, so run 4 passes
    // and run 5 onward fails.
    H.funcFailFrom[name] = H.funcRuns[name] + fromNth;  // "func.Execute" of it fails
  }
}

void InstrumentedHost::FailNthCall(uint64_t k) {
  impl()->failAtSeq = k == 0 ? 0 : impl()->TotalCalls() + k;
  impl()->UpdateArmed();
}

// Progress cancelling, refused or busy maps and the scratch fault stay set; each is undone by its
// own method with 0 or false.
void InstrumentedHost::ClearFaults() {
  Impl& H = *impl();
  for (int i = 0; i < QF_COUNT; ++i) {
    H.removed[i] = false;
    H.failFrom[i] = 0;
  }
  H.failAtSeq = 0;
  H.removedFuncs.clear();
  H.funcFailFrom.clear();
  H.UpdateArmed();
}

void InstrumentedHost::CancelProgressAt(int64_t n) {
  Impl& H = *impl();
  H.cancelAtProgress = n > 0 ? H.fnCalls[QF_progbox_SetProgress] + static_cast<uint64_t>(n) : 0;
  H.UpdateInstruments();
}

void InstrumentedHost::RefuseDirect(QHANDLE map, bool refuse) {
  if (MapState* m = impl()->GetMap(map)) m->refuseDirect = refuse;
}

bool InstrumentedHost::SetBusy(QHANDLE map, bool busy) {
  MapState* m = impl()->GetMap(map);
  if (!m) return false;
  m->busy = busy;
  return true;
}

void InstrumentedHost::FailScratchIo(uint64_t n) { impl()->store.FailIoAt(n); }

void InstrumentedHost::InvalidateTexts(bool on) {
  impl()->invalidateTexts = on;
  if (!on) impl()->handedTexts.clear();
  impl()->UpdateArmed();
}

size_t InstrumentedHost::LiveVariables() const { return impl()->liveVars; }

const std::vector<std::string>& InstrumentedHost::ContractErrors() const { return impl()->contractErrors; }
void InstrumentedHost::ClearContractErrors() { impl()->contractErrors.clear(); }

}  // namespace qhost
