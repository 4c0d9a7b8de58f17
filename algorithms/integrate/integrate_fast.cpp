#include "algorithms/integrate/integrate_fast.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "algorithms/kmeans/kmeans_nodata.h"
#include "algorithms/pixel_sums.h"

namespace vantrel {

bool IntegrateSums::Allocate(int32_t K) {
  if (K < 1) return false;
  m_K = static_cast<uint32_t>(K);
  m_banks = K <= kBankedMaxClusters ? kBanks : 1;
  const size_t n = 4 * static_cast<size_t>(m_banks) * static_cast<size_t>(K);
  m_acc.reset(new (std::nothrow) uint32_t[n]);
  if (!m_acc) return false;
  std::fill(m_acc.get(), m_acc.get() + n, 0u);
  m_unfolded = 0;
  return true;
}

size_t IntegrateSums::WorkingBytes() const {
  return sizeof(uint32_t) * 4 * static_cast<size_t>(m_banks) * static_cast<size_t>(m_K);
}

RowStop IntegrateSums::Row(JobProgress& progress, const uint8_t* in, int32_t inSize, const uint8_t* mask,
                           int32_t maskSize, int32_t n, int64_t* sums, int64_t* counts) {
  RowStop stop;
  const size_t inStep = static_cast<size_t>(inSize);
  const size_t maskStep = static_cast<size_t>(maskSize);
  const size_t bankStride = 4 * static_cast<size_t>(m_K);
  const unsigned bankMask = static_cast<unsigned>(m_banks - 1);
  // A row longer than a fold's worth is taken in parts.
  const int64_t limit = std::max<int64_t>(1, std::min(m_foldLimit, kFoldPixels));
  const int32_t part = static_cast<int32_t>(std::min<int64_t>(limit, int64_t{1} << 20));
  for (int32_t off = 0; off < n && !stop.Any(); off += part) {
    const int32_t len = std::min(part, n - off);
    const uint8_t* m0 = mask + static_cast<size_t>(off) * maskStep;
    const uint8_t* p = in + static_cast<size_t>(off) * inStep;
    int32_t valid = 0;
    for (const uint8_t* m = m0; valid < len && IsClusterOrNodata(MaskIndexAt(m), m_K); m += maskStep) ++valid;
    const int32_t go = progress.Steps(valid < len ? valid + 1 : len, &stop.cancelled);
    const int32_t add = std::min(go, valid);
    stop.invalid = valid < len && go == valid + 1;
    if (m_unfolded + add > limit) Fold(sums, counts);
    m_unfolded += add;
    const uint8_t* m = m0;
    for (int32_t i = 0; i < add; ++i, p += inStep, m += maskStep) {
      const uint32_t idx = MaskIndexAt(m);
      if (idx >= m_K) continue;  // no data: counted nowhere
      AddToCounters(p, m_acc.get() + (static_cast<unsigned>(i) & bankMask) * bankStride + 4 * static_cast<size_t>(idx));
    }
  }
  return stop;
}

void IntegrateSums::Fold(int64_t* sums, int64_t* counts) {
  const size_t K = static_cast<size_t>(m_K);
  for (int32_t b = 0; b < m_banks; ++b) {
    uint32_t* a = m_acc.get() + static_cast<size_t>(b) * 4 * K;
    for (size_t k = 0; k < K; ++k, a += 4) {
      sums[3 * k] += a[0];
      sums[3 * k + 1] += a[1];
      sums[3 * k + 2] += a[2];
      counts[k] += a[3];
      a[0] = a[1] = a[2] = a[3] = 0;
    }
  }
  m_unfolded = 0;
}

RowStop IntegratePaintRow(JobProgress& progress, const uint8_t* mask, int32_t maskSize, uint8_t* out,
                          int32_t outSize, int32_t n, uint32_t K, const uint8_t* colours) {
  RowStop stop;
  const size_t maskStep = static_cast<size_t>(maskSize);
  const size_t outStep = static_cast<size_t>(outSize);
  int32_t valid = 0;
  for (const uint8_t* m = mask; valid < n && IsClusterOrNodata(MaskIndexAt(m), K); m += maskStep) ++valid;
  const int32_t go = progress.Steps(valid < n ? valid + 1 : n, &stop.cancelled);
  const int32_t paint = std::min(go, valid);
  stop.invalid = paint == valid && valid < n && go == valid + 1;
  static const uint8_t kBlack[4] = {0, 0, 0, 0};  // no data
  // A colour's four bytes (R, G, B, 0) in one store. A three-byte pixel
  // that has a painted pixel after it takes the 0 into that pixel's R,
  // which its own store then sets; the last one gets three bytes.
  const int32_t wide = outSize >= 4 ? paint : paint - 1;
  int32_t i = 0;
  for (; i < wide; ++i, mask += maskStep, out += outStep) {
    const uint32_t idx = MaskIndexAt(mask);
    const uint8_t* c = idx < K ? colours + 4 * static_cast<size_t>(idx) : kBlack;
    std::memcpy(out, c, 4);
  }
  for (; i < paint; ++i, mask += maskStep, out += outStep) {
    const uint32_t idx = MaskIndexAt(mask);
    const uint8_t* c = idx < K ? colours + 4 * static_cast<size_t>(idx) : kBlack;
    out[0] = c[0];
    out[1] = c[1];
    out[2] = c[2];
    if (outSize > 3) out[3] = 0;
  }
  return stop;
}

}  // namespace vantrel
