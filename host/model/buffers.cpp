// Buffers: items of one size, untyped or of a buffer item type.
#include "host/model/impl.h"

namespace qhost {

namespace {
// Largest buffer, in bytes.
constexpr uint64_t kMaxBufferBytes = uint64_t(1) << 30;
}  // namespace

bool Host::Impl::InitBuffer(Var& v, int32_t n, int32_t itemType, int32_t itemSize) {
  if (v.type != QT_BUFFER || n <= 0 || itemSize <= 0) return false;
  const uint64_t bytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(itemSize);
  if (bytes > kMaxBufferBytes) return false;
  std::vector<uint8_t> data;
  try {
    // Fresh items are not cleared: a pattern shows a reader that forgets to.
    data.assign(static_cast<size_t>(bytes), 0xA5);
  } catch (...) {
    return false;
  }
  v.data.swap(data);
  v.itemType = itemType;
  v.itemSize = itemSize;
  v.nItems = n;
  return true;
}

void Host::Impl::FreeBuffer(Var& v) {
  std::vector<uint8_t>().swap(v.data);
  v.itemType = 0;
  v.itemSize = 0;
  v.nItems = 0;
}

}  // namespace qhost
