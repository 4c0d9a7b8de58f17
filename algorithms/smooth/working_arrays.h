// The working arrays of the smoothing rows: zeroed, allocated without
// throwing (a failure is a null array, which Init reports), and counted
// into the call's working memory.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace vantrel {
namespace smooth_detail {

template <class T>
std::unique_ptr<T[]> NewArray(size_t n, size_t* bytes) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[n == 0 ? 1 : n]());
  if (p) *bytes += n * sizeof(T);
  return p;
}

}  // namespace smooth_detail
}  // namespace vantrel
