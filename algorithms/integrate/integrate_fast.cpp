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
  // The vector checks take 65535 as no data; with 65535 clusters it is the
  // count itself, refused, which the one-by-one check below knows.
  if (maskSize == 2 && K < kNodataIndex) {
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
  K_ = static_cast<uint32_t>(K);
  level_ = level;
  // Eight banks while they stay small beside the caches, four (as k-means
  // has them) up to kBankedMaxClusters, one above.
  banks_ = K <= 1024 ? static_cast<int32_t>(ik::kMaxBanks) : K <= kBankedMaxClusters ? kBanks : 1;
  const size_t n = 4 * static_cast<size_t>(banks_) * (static_cast<size_t>(K) + 1);
  acc_.reset(new (std::nothrow) uint32_t[n]);
  if (!acc_) return false;
  std::fill(acc_.get(), acc_.get() + n, 0u);
  unfolded_ = 0;
  return true;
}

size_t IntegrateSums::WorkingBytes() const {
  return sizeof(uint32_t) * 4 * static_cast<size_t>(banks_) * (static_cast<size_t>(K_) + 1);
}

void IntegrateSums::AddRun(const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t maskSize, int32_t n) {
  const ik::Banks banks{acc_.get(), 4 * (static_cast<size_t>(K_) + 1), static_cast<unsigned>(banks_ - 1), K_};
  if (maskSize == 2 && (inSize == 3 || inSize == 4)) {
    if (level_ >= SimdLevel::kAvx2) {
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
    const uint32_t cell = idx < K_ ? idx : K_;  // no data: the cell never read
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
  const int64_t limit = std::max<int64_t>(1, std::min(foldLimit_, kFoldPixels));
  const int32_t part = static_cast<int32_t>(std::min<int64_t>(limit, int64_t{1} << 20));
  for (int32_t off = 0; off < n && !stop.Any(); off += part) {
    const int32_t len = std::min(part, n - off);
    const uint8_t* m0 = mask + static_cast<size_t>(off) * maskStep;
    const uint8_t* p = in + static_cast<size_t>(off) * inStep;
    const int32_t valid = TakenIndexRun(m0, maskSize, len, K_, level_);
    if (kPrefetchRowPixels) Prefetch(p, inStep * static_cast<size_t>(valid));
    if (off + len >= n) Prefetch(nextMask, maskStep * static_cast<size_t>(n));
    const int32_t go = progress.Steps(valid < len ? valid + 1 : len, &stop.cancelled);
    const int32_t add = std::min(go, valid);
    stop.invalid = valid < len && go == valid + 1;
    if (unfolded_ + add > limit) Fold(sums, counts);
    unfolded_ += add;
    AddRun(p, inSize, m0, maskSize, add);
  }
  return stop;
}

void IntegrateSums::Fold(int64_t* sums, int64_t* counts) {
  const size_t K = static_cast<size_t>(K_);
  for (int32_t b = 0; b < banks_; ++b) {
    uint32_t* a = acc_.get() + static_cast<size_t>(b) * 4 * (K + 1);
    for (size_t k = 0; k < K; ++k, a += 4) {
      sums[3 * k] += a[0];
      sums[3 * k + 1] += a[1];
      sums[3 * k + 2] += a[2];
      counts[k] += a[3];
      a[0] = a[1] = a[2] = a[3] = 0;
    }
    a[0] = a[1] = a[2] = a[3] = 0;  // the no-data cell
  }
  unfolded_ = 0;
}

bool IntegratePainter::Prepare(uint32_t K, const uint8_t* colours, int32_t outSize, SimdLevel level) {
  K_ = K;
  outSize_ = outSize;
  level_ = level;
  const size_t n = 4 * (static_cast<size_t>(K) + 1);
  cells_.reset(new (std::nothrow) uint8_t[n]);
  if (!cells_) return false;
  std::memcpy(cells_.get(), colours, n - 4);
  std::memset(cells_.get() + n - 4, 0, 4);  // no data: black
  planes_.reset();
  if (level >= SimdLevel::kAvx512 && K <= 127 && (outSize == 3 || outSize == 4) && ik::HasVbmi()) {
    planes_.reset(new (std::nothrow) ik::PlaneTable);
    if (planes_) ik::FillPlaneTable(planes_.get(), colours, K, outSize);
  }
  return true;
}

size_t IntegratePainter::WorkingBytes() const {
  return 4 * (static_cast<size_t>(K_) + 1) + (planes_ ? sizeof(ik::PlaneTable) : 0);
}

void IntegratePainter::PaintRun(const uint8_t* mask, int32_t maskSize, uint8_t* out, int32_t n) const {
  const uint8_t* const cells = cells_.get();
  if (maskSize == 2) {
    if (planes_) {
      ik::PaintPlanesVbmi(*planes_, mask, out, outSize_, n);
    } else if (level_ >= SimdLevel::kAvx512) {
      ik::PaintCellsAvx512(cells, K_, mask, out, outSize_, n);
    } else if (level_ >= SimdLevel::kAvx2) {
      ik::PaintCellsAvx2(cells, K_, mask, out, outSize_, n);
    } else {
      ik::PaintCellsSse2(cells, K_, mask, out, outSize_, n);
    }
    return;
  }
  const size_t maskStep = static_cast<size_t>(maskSize);
  const size_t outStep = static_cast<size_t>(outSize_);
  for (int32_t i = 0; i < n; ++i, mask += maskStep, out += outStep) {
    const uint32_t idx = MaskIndexAt(mask);
    const uint8_t* c = cells + 4 * static_cast<size_t>(idx < K_ ? idx : K_);
    std::memcpy(out, c, outSize_ >= 4 ? 4 : 3);
  }
}

RowStop IntegratePainter::Row(JobProgress& progress, const uint8_t* mask, int32_t maskSize, uint8_t* out,
                              int32_t n, const uint8_t* nextMask) const {
  RowStop stop;
  const int32_t valid = TakenIndexRun(mask, maskSize, n, K_, level_);
  if (kPrefetchRowPixels) Prefetch(out, static_cast<size_t>(outSize_) * static_cast<size_t>(valid));
  Prefetch(nextMask, static_cast<size_t>(maskSize) * static_cast<size_t>(n));
  const int32_t go = progress.Steps(valid < n ? valid + 1 : n, &stop.cancelled);
  const int32_t paint = std::min(go, valid);
  stop.invalid = paint == valid && valid < n && go == valid + 1;
  PaintRun(mask, maskSize, out, paint);
  return stop;
}

}  // namespace vantrel
