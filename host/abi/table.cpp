// The lookup callback: the address of each host function by its name.
#include "host/abi/call.h"

namespace qhost {

namespace {

// Every place filled by the files of the host functions, one group each.
struct Table {
  FnTable fn = {};
  Table() {
    AddAppVarFunctions(fn);
    AddListFunctions(fn);
    AddMapFunctions(fn);
    AddPixelFunctions(fn);
    AddTileFunctions(fn);
    AddFormatFunctions(fn);
    AddProgressFunctions(fn);
    AddSelectorFunctions(fn);
    AddBufferFunctions(fn);
    AddFuncFunctions(fn);
  }
};

void* QOR_CALL HostLookup(QPLUGINID pid, const char* name) {
  Host::Impl* H = FindHostFast(pid);
  if (H == nullptr || name == nullptr) return nullptr;
  int fn;
  try {
    fn = HostFnIndex(name);
  } catch (...) {
    return nullptr;
  }
  if (fn < 0 || H->removed[fn]) return nullptr;
  static const Table table;
  return table.fn[fn];
}

}  // namespace

QorLookupFn Host::Lookup() const { return &HostLookup; }

}  // namespace qhost
