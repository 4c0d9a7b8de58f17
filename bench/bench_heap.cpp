// Heap accounting for the benchmarks: every operator new and delete of the
// program is counted, so a benchmark can state the peak working memory of a
// routine call. Kept apart from the code that allocates, so that no inlined
// delete is seen to free what an inlined new allocated.
#include <malloc.h>
#ifdef _WIN32
// The C runtime's size of a block from malloc.
#define malloc_usable_size _msize
#endif

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/bench_common.h"

// ---- heap accounting: every operator new and delete of the program ----

namespace {
std::atomic<int64_t> g_inUse{0};
std::atomic<int64_t> g_peak{0};

void* CountedAlloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  const int64_t now = g_inUse.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void CountedFree(void* p) {
  if (p == nullptr) return;
  g_inUse.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  void* p = CountedAlloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  void* p = CountedAlloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace vbench {

int64_t HeapInUse() { return g_inUse.load(); }
void ResetHeapPeak() { g_peak.store(g_inUse.load()); }
int64_t HeapPeak() { return g_peak.load(); }

}  // namespace vbench
