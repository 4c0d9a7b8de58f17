// operator new and delete of this test program, counting what they hold
// (in a file of their own, so that no caller sees through them).
#include "tests/filebacked/heap_count.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_heap{0}, g_peak{0};
constexpr size_t kHeader = 16;  // the size, kept before the block (and its alignment)

}  // namespace

// Every form that plain delete frees: the throwing ones and those that
// answer null (the module's).
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) return nullptr;
  *static_cast<size_t*>(p) = n;
  const int64_t now = g_heap += int64_t(n);
  for (int64_t peak = g_peak; now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
  return static_cast<char*>(p) + kHeader;
}

void* operator new(size_t n) {
  void* p = operator new(n, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new[](size_t n) { return operator new(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_heap -= int64_t(*static_cast<size_t*>(block));
  std::free(block);
}

void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace vtest {

int64_t HeapNow() { return g_heap; }
int64_t HeapPeak() { return g_peak; }
void ResetHeapPeak() { g_peak = int64_t(g_heap); }

}  // namespace vtest
