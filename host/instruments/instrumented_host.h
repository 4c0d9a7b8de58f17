// The reference host with its instruments, for the tests, the benchmarks
// and the cross-check: the call log, call counts, fault injection and the
// contract checks. A program that only runs the module (qorvane) uses the
// plain Host, which carries none of this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/qhost.h"

namespace qhost {

class InstrumentedHost : public Host {
 public:
  // ---- the call log and the counts ----
  void EnableCallLog(bool on);
  const std::vector<HostCall>& CallLog() const;
  void ClearCallLog();
  // Host calls made since construction or ResetCallCount.
  uint64_t CallCount() const;
  void ResetCallCount();
  // Calls of one host function ("map.GetPixel") since construction; 0 for
  // a name the host does not know.
  uint64_t FunctionCalls(const std::string& name) const;

  // ---- faults ----
  // The lookup answers null for this name.
  void RemoveName(const std::string& name);
  // From its nth call on (counted from now, 1 = the next call) the host
  // function returns its failure value.
  void FailFunction(const std::string& name, uint64_t fromNth = 1);
  // The k-th host call from now (over all host functions, 1 = the next) returns its failure value.
  void FailNthCall(uint64_t k);
  void ClearFaults();  // removed names, failing functions and the failing call
  // The n-th "progbox.SetProgress" call from now (1 = the next) answers false,
  // as if the user pressed cancel then; 0 never.
  void CancelProgressAt(int64_t n);
  // "map.GetDataPtr" answers null for this map, so its direct interface cannot be opened.
  void RefuseDirect(QHANDLE map, bool refuse);
  // The map is busy (as if another user held it): "map.SetBusyFlag" cannot take it.
  bool SetBusy(QHANDLE map, bool busy);
  // The n-th read or write of the scratch file from now (1 = the next) fails; 0 never.
  void FailScratchIo(uint64_t n);
  // A text that "str.GetText" hands out is the module's to read at once, as
  // a host may move or reuse it: while on, each such text is a copy that is
  // overwritten once the host call after it has run and freed at the call
  // after that, so a pointer kept longer reads garbage (or trips the address
  // sanitizer). Off (the default) frees the copies still held.
  void InvalidateTexts(bool on);

  // ---- the contract ----
  // Every live variable, list items included (and the host's own function
  // handles, made at construction and at "func.Load"): what a module
  // leaves behind.
  size_t LiveVariables() const;
  // Host functions asked to do what the module may never ask of them, one
  // line each: "var.Delete" of a variable that the host owns (a function
  // handle), which the host refuses. Empty in a module that keeps the contract.
  const std::vector<std::string>& ContractErrors() const;
  void ClearContractErrors();
};

}  // namespace qhost
