// The step every host function runs through (Run): find the live Host of
// the plugin ID, count the call, log it when the call log is on, apply an
// injected fault, and keep exceptions from crossing into the module. A
// failing call answers the result type's zero: false, 0, null, 0.0f, or
// nothing.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "host/model/impl.h"
#include "host/model/live_hosts.h"

namespace qhost {

// The names "group.operation", in table order.
extern const char* const kHostFnName[QF_COUNT];
// Index of a host function name, -1 when unknown.
int HostFnIndex(const std::string& name);

// The text of one call-log argument.
std::string ArgText(bool v);
std::string ArgText(float v);
std::string ArgText(const char* v);
std::string ArgText(char* v);
template <class T>
std::string ArgText(T* /*pointer*/) {
  return "ptr";
}
std::string ArgText(int32_t v);
std::string ArgText(uint32_t v);
std::string ArgText(long long v);
std::string ArgText(unsigned long long v);
std::string ArgText(long v);
std::string ArgText(unsigned long v);

// A text that "str.GetText" hands out while texts are being invalidated.
const char* HandOutText(Host::Impl& H, const std::string& text);
// Overwrites and frees the texts handed out whose time is up.
void AgeTexts(Host::Impl& H);

// Whether the call in hand (of host function fn) fails by an injected fault.
inline bool ShouldFail(Host::Impl& H, int fn) {
  if (!H.handedTexts.empty()) AgeTexts(H);
  if (H.failAtSeq != 0 && H.seq == H.failAtSeq) {
    H.failAtSeq = 0;
    H.UpdateArmed();
    return true;
  }
  return H.failFrom[fn] != 0 && H.fnCalls[fn] >= H.failFrom[fn];
}

// Out of line: the log entry builds strings, and keeping it apart leaves the
// entry step of every call (some run once per pixel) small enough to inline.
template <class... A>
__attribute__((noinline, cold)) void LogCall(Host::Impl* H, int fn, const A&... a) {
  try {
    HostCall c;
    c.name = kHostFnName[fn];
    c.args.reserve(sizeof...(A));
    (c.args.push_back(ArgText(a)), ...);
    H->callLog.push_back(std::move(c));
  } catch (...) {
  }
}

template <class... A>
inline Host::Impl* Enter(QPLUGINID pid, int fn, const A&... a) {
  Host::Impl* H = FindHostFast(pid);
  if (H == nullptr) return nullptr;
  ++H->fnCalls[fn];
  if (__builtin_expect(H->instrumented, 0)) {
    ++H->seq;
    if (H->logOn) LogCall(H, fn, a...);
    if (H->faultsArmed && ShouldFail(*H, fn)) return nullptr;
  }
  return H;
}

template <class R, class Body, class... A>
inline R Run(QPLUGINID pid, int fn, Body&& body, const A&... a) {
  Host::Impl* H = Enter(pid, fn, a...);
  if (H == nullptr) return R();
  try {
    return body(*H);
  } catch (...) {
    return R();
  }
}

// A string variable set to text; false when str is none.
bool SetStr(Host::Impl& H, QHANDLE str, const std::string& text);

// The table the lookup callback serves, filled group by group: each file of
// host functions puts the addresses of its own in their places.
using FnTable = void* [QF_COUNT];
void AddAppVarFunctions(FnTable& table);    // app, var, type, str
void AddListFunctions(FnTable& table);      // list
void AddMapFunctions(FnTable& table);       // map, but its per-pixel calls
void AddPixelFunctions(FnTable& table);     // map.GetPixel, map.SetPixel
void AddTileFunctions(FnTable& table);      // tile
void AddFormatFunctions(FnTable& table);    // format
void AddProgressFunctions(FnTable& table);  // progbox
void AddSelectorFunctions(FnTable& table);  // filesel, dirsel, combosel
void AddBufferFunctions(FnTable& table);    // buffer
void AddFuncFunctions(FnTable& table);      // func, script

}  // namespace qhost

// The body of a host function: B(type) { ... } with the host as H.
#define B(R) [&]([[maybe_unused]] ::qhost::Host::Impl & H) -> R
// A host function that this host does not provide: it is counted, logged
// and answers its failure value.
#define UNSUPPORTED(R) [&](::qhost::Host::Impl&) -> R { return R(); }
// The arguments of the per-pixel shortcuts on 32-bit x86, where they come
// on the stack: read where they lie, once each. As plain arguments the
// compiler loads them all into registers on entry, for the full path, and
// saves and restores four registers on every call (read so, one or two).
// Top-level qualifiers of parameters are not part of a function's type.
#if defined(__i386__)
#define QH_STACK_ARG volatile
#else
#define QH_STACK_ARG
#endif
// Puts hf_group_op in its place of the table.
#define QH_SLOT(table, g, op) (table)[QF_##g##_##op] = reinterpret_cast<void*>(&hf_##g##_##op)
// The functions a module calls have exactly the module's signatures.
#define QH_SIG(g, op) \
  static_assert(std::is_same<decltype(&hf_##g##_##op), PFN_##g##_##op>::value, #g "." #op " signature")
