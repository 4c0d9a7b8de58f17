#include "binding/export_table.h"

#include <cstring>

#include "binding/exports.h"

namespace qor {

void* FindExport(const char* name) {
  struct Entry {
    const char* name;
    void* fn;
  };
#define VANTREL_INTERFACE_ENTRY(fn, bytes) {#fn, reinterpret_cast<void*>(&fn)},
#define VANTREL_ENTRY_ENTRY(fn, function) {#fn, reinterpret_cast<void*>(&fn)},
  static const Entry kTable[] = {VANTREL_INTERFACE_EXPORTS(VANTREL_INTERFACE_ENTRY)
                                     VANTREL_ENTRY_EXPORTS(VANTREL_ENTRY_ENTRY)};
#undef VANTREL_INTERFACE_ENTRY
#undef VANTREL_ENTRY_ENTRY
  if (name == nullptr) return nullptr;
  for (const Entry& e : kTable) {
    if (std::strcmp(e.name, name) == 0) return e.fn;
  }
  return nullptr;
}

}  // namespace qor

// The description gives every registered function 8 bytes of arguments, two
// handles, and the host interface its own; the 32-bit build says whether they
// are what the compiler passes.
#if defined(_WIN32) && !defined(_WIN64)
static_assert(2 * sizeof(QHANDLE) == 8, "a registered function takes two handles, 8 bytes");
static_assert(sizeof(QorLookupFn) + sizeof(QPLUGINID) == vantrel::ExportNamed("qorInitAPI").argBytes,
              "qorInitAPI's arguments");
#endif
