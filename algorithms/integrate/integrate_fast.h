// The fast rows of IntegrateCentroidsRGB: the sums pass and the painting
// pass over pixel memory, a row at a time, with the host calls of the plain
// walk in its order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/integrate/integrate_kernels.h"
#include "algorithms/map_job.h"

namespace vantrel {

// Where a row stopped: after the first pixel whose progress report answered
// cancel, or at the first pixel whose mask index is not below K (that pixel
// adds nothing).
struct RowStop {
  bool cancelled = false;
  bool invalid = false;
  bool Any() const { return cancelled || invalid; }
};

// How many of the n mask pixels from mask on hold an index that centroid
// integration over K clusters takes (a cluster or the no-data value),
// counted up to the first that does not.
int32_t TakenIndexRun(const uint8_t* mask, int32_t maskSize, int32_t n, uint32_t K, SimdLevel level);

// The fast form of centroid integration over pixel memory, one row at a
// time, in the plain order (per pixel the progress report, then the
// pixel's work): the sums gathered in the banked 32-bit counters of
// pixel_sums.h, added to the routine's 64-bit sums and counts before one
// could overflow, and by Fold.
class IntegrateSums {
 public:
  // False when memory is short. level: the vector level of the rows (not
  // the plain one).
  bool Allocate(int32_t K, SimdLevel level);
  // The n pixels of one row of in and mask: their channels into the
  // counters, sums and counts taking what a fold moves. nextMask, when
  // given, is the next row's mask (n pixels), fetched ahead.
  RowStop Row(JobProgress& progress, const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t maskSize,
              int32_t n, int64_t* sums, int64_t* counts, const uint8_t* nextMask = nullptr);
  // Adds the counters to sums (R, G, B per cluster) and counts, and clears them.
  void Fold(int64_t* sums, int64_t* counts);
  size_t WorkingBytes() const;
  // Tests: fold after at most this many pixels instead of 2^24.
  void SetFoldLimit(int64_t pixels) { foldLimit_ = pixels; }
  // The work of Row alone (benchmarks): n pixels whose indices were
  // checked into the counters, without progress reports or folds.
  void AddRun(const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t maskSize, int32_t n);

 private:

  // Per bank K + 1 cells of four counters: the last takes the no-data
  // pixels, so that the rows add every pixel without a branch; it is never
  // read.
  std::unique_ptr<uint32_t[]> acc_;
  uint32_t K_ = 0;
  int32_t banks_ = 1;
  SimdLevel level_ = SimdLevel::kSse2;
  int64_t unfolded_ = 0;
  int64_t foldLimit_ = int64_t{1} << 24;
};

// The painting pass: each pixel of the output gets its cluster's colour,
// no data black.
class IntegratePainter {
 public:
  // colours holds four bytes per cluster (R, G, B, 0), K clusters; the
  // output's pixels are outSize bytes (3 or 4, a fourth byte set to 0).
  // False when memory is short.
  bool Prepare(uint32_t K, const uint8_t* colours, int32_t outSize, SimdLevel level);
  // Paints the n pixels of one row of mask into out. nextMask, when given,
  // is the next row's mask (n pixels), fetched ahead.
  RowStop Row(JobProgress& progress, const uint8_t* mask, int32_t maskSize, uint8_t* out, int32_t n,
              const uint8_t* nextMask = nullptr) const;
  size_t WorkingBytes() const;
  // The work of Row alone (benchmarks): n pixels whose indices were
  // checked painted, without progress reports.
  void PaintRun(const uint8_t* mask, int32_t maskSize, uint8_t* out, int32_t n) const;

 private:

  // K + 1 colours of four bytes, the last black: the colour of index i is
  // cell min(i, K).
  std::unique_ptr<uint8_t[]> cells_;
  uint32_t K_ = 0;
  int32_t outSize_ = 3;
  SimdLevel level_ = SimdLevel::kSse2;
  // Up to 127 clusters, on processors with byte permutes across a whole
  // vector: each channel's colours in 128 bytes, black at 127 (where the
  // low 7 bits of the no-data index land).
  std::unique_ptr<integrate_kernels::PlaneTable> planes_;
};

}  // namespace vantrel
