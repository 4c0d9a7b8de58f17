#include "host/model/live_hosts.h"

#include "host/model/spin_lock.h"

namespace qhost {

// Few hosts live at once, so a short scan is the cheapest check.
namespace {
constexpr int kMaxHosts = 4096;
std::atomic<Host*> g_hosts[kMaxHosts];
std::atomic<int> g_hostHigh{0};
uint32_t g_hostSerial = 0;
std::atomic_flag g_hostLock = ATOMIC_FLAG_INIT;
}  // namespace

std::atomic<Host*> g_lastFoundHost{nullptr};

uint32_t RegisterHost(Host* h) {
  SpinLock lock(g_hostLock);
  const int high = g_hostHigh.load();
  int i = 0;
  while (i < high && g_hosts[i].load() != nullptr) ++i;
  if (i < kMaxHosts) {
    g_hosts[i].store(h);
    if (i == high) g_hostHigh.store(high + 1);
  }
  return ++g_hostSerial;
}

void UnregisterHost(Host* h) {
  SpinLock lock(g_hostLock);
  // Forgotten first, so that no call finds this host by the shortcut once
  // it is going.
  Host* expected = h;
  g_lastFoundHost.compare_exchange_strong(expected, nullptr);
  const int high = g_hostHigh.load();
  for (int i = 0; i < high; ++i) {
    if (g_hosts[i].load() == h) g_hosts[i].store(nullptr);
  }
}

Host::Impl* FindHost(QPLUGINID pid) {
  if (pid == nullptr) return nullptr;
  const int high = g_hostHigh.load(std::memory_order_acquire);
  for (int i = 0; i < high; ++i) {
    Host* h = g_hosts[i].load(std::memory_order_relaxed);
    if (h == pid) {
      // Remembered under the lock, and only while still registered, so a
      // host going away at the same time is never left behind in it.
      SpinLock lock(g_hostLock);
      if (g_hosts[i].load() == h) g_lastFoundHost.store(h, std::memory_order_relaxed);
      return h->impl();
    }
  }
  return nullptr;
}

}  // namespace qhost
