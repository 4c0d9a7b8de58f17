// Live hosts. A plugin ID is a Host's address; a host function trusts it
// only when a live Host has that address.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/model/impl.h"

namespace qhost {

// Registers a new host; the serial number of its registration.
uint32_t RegisterHost(Host* h);
// From here on no call finds h (a second call does nothing).
void UnregisterHost(Host* h);

// The Impl of a live Host whose address is this plugin ID, else null.
Host::Impl* FindHost(QPLUGINID pid);

// The Host that FindHost found last, while it lives (cleared when it is
// destroyed). Per-pixel calls all come from one host: checking it first
// spares them the scan.
extern std::atomic<Host*> g_lastFoundHost;
__attribute__((always_inline)) inline Host::Impl* FindHostFast(QPLUGINID pid) {
  Host* last = g_lastFoundHost.load(std::memory_order_relaxed);
  if (last != nullptr && last == pid) return last->impl();
  return FindHost(pid);
}

}  // namespace qhost
