// The fast rows of IntegrateCentroidsRGB: the sums pass and the painting
// pass over pixel memory, a row at a time, with the host calls of the plain
// walk in its order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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
// The fast form of centroid integration over pixel memory, one row at a
// time, in the plain order (per pixel the progress report, then the
// pixel's work): the sums gathered in the banked 32-bit counters of
// pixel_sums.h, added to the routine's 64-bit sums and counts before one
// could overflow, and by Fold.
class IntegrateSums {
 public:
  // False when memory is short.
  bool Allocate(int32_t K);
  // The n pixels of one row of in and mask: their channels into the
  // counters, sums and counts taking what a fold moves.
  RowStop Row(JobProgress& progress, const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t maskSize,
              int32_t n, int64_t* sums, int64_t* counts);
  // Adds the counters to sums (R, G, B per cluster) and counts, and clears them.
  void Fold(int64_t* sums, int64_t* counts);
  size_t WorkingBytes() const;
  // Tests: fold after at most this many pixels instead of 2^24.
  void SetFoldLimit(int64_t pixels) { m_foldLimit = pixels; }

 private:
  std::unique_ptr<uint32_t[]> m_acc;
  uint32_t m_K = 0;
  int32_t m_banks = 1;
  int64_t m_unfolded = 0;
  int64_t m_foldLimit = int64_t{1} << 24;
};

// Paints the n pixels with their cluster's colour: colours holds four bytes
// per cluster (R, G, B, 0), of which outSize are written.
RowStop IntegratePaintRow(JobProgress& progress, const uint8_t* mask, int32_t maskSize, uint8_t* out,
                          int32_t outSize, int32_t n, uint32_t K, const uint8_t* colours);

}  // namespace vantrel
