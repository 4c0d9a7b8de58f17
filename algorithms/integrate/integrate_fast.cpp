#include "algorithms/integrate/integrate_fast.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "algorithms/integrate/integrate_kernels.h"
#include "algorithms/kmeans/kmeans_nodata.h"
#include "algorithms/pixel_sums.h"

namespace vantrel {

namespace ik = integrate_kernels;

namespace {

// Asks for the cache lines of [p, p + bytes) ahead of their use. A row's
// pixels are read (or painted) after its progress reports, and the next
// row's mask is checked right after: fetched while the reports run, neither
// waits on memory then. Always inlined: out of line, the compiler finds the
// function without effect and drops the call.
__attribute__((always_inline)) inline void Prefetch(const uint8_t* p, size_t bytes) {
  if (p == nullptr || bytes == 0) return;
  for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(p + o);
  __builtin_prefetch(p + bytes - 1);
}

// The 32-bit build asks only for the next row's mask: there the requests
// for the row's own pixels made every progress report slower (under wine),
// and those pixels, read or painted in order, come in time by the
// processor's own prefetching.
constexpr bool kPrefetchRowPixels = sizeof(void*) >= 8;

}  // namespace

int32_t TakenIndexRun(const uint8_t* mask, int32_t maskSize, int32_t n, uint32_t K, SimdLevel level) {
  if (K > 65535u) return n;  // every 16-bit index is a cluster
  if (maskSize == 2) {
    if (level >= SimdLevel::kAvx512) return ik::TakenRunAvx512(mask, n, K);
    if (level >= SimdLevel::kAvx2) return ik::TakenRunAvx2(mask, n, K);
    return ik::TakenRunSse2(mask, n, K);
  }
  const size_t step = static_cast<size_t>(maskSize);
  int32_t i = 0;
  while (i < n && IsClusterOrNodata(MaskIndexAt(mask + step * static_cast<size_t>(i)), K)) ++i;
  return i;
}

bool IntegrateSums::Allocate(int32_t K, SimdLevel level) {
  if (K < 1) return false;
  m_K = static_cast<uint32_t>(K);
  m_level = level;
  // Eight banks while they stay small beside the caches, four (as k-means
  // has them) up to kBankedMaxClusters, one above.
  m_banks = K <= 1024 ? static_cast<int32_t>(ik::kMaxBanks) : K <= kBankedMaxClusters ? kBanks : 1;
  const size_t n = 4 * static_cast<size_t>(m_banks) * (static_cast<size_t>(K) + 1);
  m_acc.reset(new (std::nothrow) uint32_t[n]);
  if (!m_acc) return false;
  std::fill(m_acc.get(), m_acc.get() + n, 0u);
  m_unfolded = 0;
  return true;
}

size_t IntegrateSums::WorkingBytes() const {
  return sizeof(uint32_t) * 4 * static_cast<size_t>(m_banks) * (static_cast<size_t>(m_K) + 1);
}

void IntegrateSums::AddRun(const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t maskSize, int32_t n) {
  const ik::Banks banks{m_acc.get(), 4 * (static_cast<size_t>(m_K) + 1), static_cast<unsigned>(m_banks - 1), m_K};
  if (maskSize == 2 && (inSize == 3 || inSize == 4)) {
    if (m_level >= SimdLevel::kAvx2) {
      ik::AddRunAvx2(banks, in, inSize, mask, n);
    } else {
      ik::AddRunSse2(banks, in, inSize, mask, n);
    }
    return;
  }
  const size_t inStep = static_cast<size_t>(inSize);
  const size_t maskStep = static_cast<size_t>(maskSize);
  for (int32_t i = 0; i < n; ++i, in += inStep, mask += maskStep) {
    const uint32_t idx = MaskIndexAt(mask);
    const uint32_t cell = idx < m_K ? idx : m_K;  // no data: the cell never read
    AddToCounters(in, banks.acc + (static_cast<unsigned>(i) & banks.bankMask) * banks.stride + 4 * size_t{cell});
  }
}

RowStop IntegrateSums::Row(JobProgress& progress, const uint8_t* in, int32_t inSize, const uint8_t* mask,
                           int32_t maskSize, int32_t n, int64_t* sums, int64_t* counts,
                           const uint8_t* nextMask) {
  RowStop stop;
  const size_t inStep = static_cast<size_t>(inSize);
  const size_t maskStep = static_cast<size_t>(maskSize);
  // A row longer than a fold's worth is taken in parts.
  const int64_t limit = std::max<int64_t>(1, std::min(m_foldLimit, kFoldPixels));
  const int32_t part = static_cast<int32_t>(std::min<int64_t>(limit, int64_t{1} << 20));
  for (int32_t off = 0; off < n && !stop.Any(); off += part) {
    const int32_t len = std::min(part, n - off);
    const uint8_t* m0 = mask + static_cast<size_t>(off) * maskStep;
    const uint8_t* p = in + static_cast<size_t>(off) * inStep;
    const int32_t valid = TakenIndexRun(m0, maskSize, len, m_K, m_level);
    if (kPrefetchRowPixels) Prefetch(p, inStep * static_cast<size_t>(valid));
    if (off + len >= n) Prefetch(nextMask, maskStep * static_cast<size_t>(n));
    const int32_t go = progress.Steps(valid < len ? valid + 1 : len, &stop.cancelled);
    const int32_t add = std::min(go, valid);
    stop.invalid = valid < len && go == valid + 1;
    if (m_unfolded + add > limit) Fold(sums, counts);
    m_unfolded += add;
    AddRun(p, inSize, m0, maskSize, add);
  }
  return stop;
}

void IntegrateSums::Fold(int64_t* sums, int64_t* counts) {
  const size_t K = static_cast<size_t>(m_K);
  for (int32_t b = 0; b < m_banks; ++b) {
    uint32_t* a = m_acc.get() + static_cast<size_t>(b) * 4 * (K + 1);
    for (size_t k = 0; k < K; ++k, a += 4) {
      sums[3 * k] += a[0];
      sums[3 * k + 1] += a[1];
      sums[3 * k + 2] += a[2];
      counts[k] += a[3];
      a[0] = a[1] = a[2] = a[3] = 0;
    }
    a[0] = a[1] = a[2] = a[3] = 0;  // the no-data cell
  }
  m_unfolded = 0;
}

bool IntegratePainter::Prepare(uint32_t K, const uint8_t* colours, int32_t outSize, SimdLevel level) {
  m_K = K;
  m_outSize = outSize;
  m_level = level;
  const size_t n = 4 * (static_cast<size_t>(K) + 1);
  m_cells.reset(new (std::nothrow) uint8_t[n]);
  if (!m_cells) return false;
  std::memcpy(m_cells.get(), colours, n - 4);
  std::memset(m_cells.get() + n - 4, 0, 4);  // no data: black
  m_planes.reset();
  if (level >= SimdLevel::kAvx512 && K <= 127 && (outSize == 3 || outSize == 4) && ik::HasVbmi()) {
    m_planes.reset(new (std::nothrow) ik::PlaneTable);
    if (m_planes) ik::FillPlaneTable(m_planes.get(), colours, K, outSize);
  }
  return true;
}

size_t IntegratePainter::WorkingBytes() const {
  return 4 * (static_cast<size_t>(m_K) + 1) + (m_planes ? sizeof(ik::PlaneTable) : 0);
}

void IntegratePainter::PaintRun(const uint8_t* mask, int32_t maskSize, uint8_t* out, int32_t n) const {
  const uint8_t* const cells = m_cells.get();
  if (maskSize == 2) {
    if (m_planes) {
      ik::PaintPlanesVbmi(*m_planes, mask, out, m_outSize, n);
    } else if (m_level >= SimdLevel::kAvx512) {
      ik::PaintCellsAvx512(cells, m_K, mask, out, m_outSize, n);
    } else if (m_level >= SimdLevel::kAvx2) {
      ik::PaintCellsAvx2(cells, m_K, mask, out, m_outSize, n);
    } else {
      ik::PaintCellsSse2(cells, m_K, mask, out, m_outSize, n);
    }
    return;
  }
  const size_t maskStep = static_cast<size_t>(maskSize);
  const size_t outStep = static_cast<size_t>(m_outSize);
  for (int32_t i = 0; i < n; ++i, mask += maskStep, out += outStep) {
    const uint32_t idx = MaskIndexAt(mask);
    const uint8_t* c = cells + 4 * static_cast<size_t>(idx < m_K ? idx : m_K);
    std::memcpy(out, c, m_outSize >= 4 ? 4 : 3);
  }
}

RowStop IntegratePainter::Row(JobProgress& progress, const uint8_t* mask, int32_t maskSize, uint8_t* out,
                              int32_t n, const uint8_t* nextMask) const {
  RowStop stop;
  const int32_t valid = TakenIndexRun(mask, maskSize, n, m_K, m_level);
  if (kPrefetchRowPixels) Prefetch(out, static_cast<size_t>(m_outSize) * static_cast<size_t>(valid));
  Prefetch(nextMask, static_cast<size_t>(maskSize) * static_cast<size_t>(n));
  const int32_t go = progress.Steps(valid < n ? valid + 1 : n, &stop.cancelled);
  const int32_t paint = std::min(go, valid);
  stop.invalid = paint == valid && valid < n && go == valid + 1;
  PaintRun(mask, maskSize, out, paint);
  return stop;
}

}  // namespace vantrel
