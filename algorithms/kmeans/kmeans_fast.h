// The fast form of the k-means assignment: the nearest centroid of many
// pixels at once, with the same float arithmetic as the plain scan, so the
// winners, their distances and everything built on them stay bit for bit
// what the plain form gives.
//
// Per pass the centroids are copied into one array per channel, padded with
// a colour that can never be nearest. The vector kernels compare in the
// plain order ((cR - R)^2 + (cG - G)^2, then + (cB - B)^2, no fused
// multiply-add) and keep the lowest index on equal distances. From 24
// clusters on (on maps large enough to pay for it):
// - a colour cache remembers the winner and distance of every colour met in
//   the pass: within a pass they are a function of the colour alone;
// - a grid of colour cells lists, per cell, the centroids that a distance
//   bound cannot rule out for any colour of the cell (with room for the
//   rounding of the float distances); a block of pixels scans only the
//   centroids listed for its cells, in index order. A centroid left out is
//   strictly farther than the winner, so it could neither win nor tie.
// Centroids that are not moderate finite values (which the routine never
// makes) are left to the plain scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "binding/qor_types.h"
#include "algorithms/cpu_dispatch.h"
#include "algorithms/kmeans/kmeans_kernels.h"
#include "algorithms/map_job.h"

namespace vantrel {

// The per-cluster figures of one pass that the routine keeps, by cluster.
struct KmeansFigures {
  int64_t* sums = nullptr;     // R, G, B per cluster
  int64_t* counts = nullptr;   // pixels per cluster
  float* maxDist = nullptr;    // largest distance of an assigned pixel
  float* farthest = nullptr;   // R, G, B of the first pixel at that distance
};

class KmeansAssigner {
 public:
  // Pixels assigned in one batch; rows are taken in runs of at most this.
  // Each run's progress reports and its kernels take turns: runs of 512
  // pixels (about 20 KiB of buffers, in the first-level cache) change
  // between them a quarter as often as runs of 128, which cost 5-10 % more
  // at every K; runs of 1024 were slower again.
  static constexpr int32_t kRun = 512;

  KmeansAssigner() = default;
  KmeansAssigner(const KmeansAssigner&) = delete;
  KmeansAssigner& operator=(const KmeansAssigner&) = delete;

  // Working memory for K centroids at this level, with the colour cache
  // and the candidate grid where they pay for K and the pixels of one pass.
  // Where the level's grid kernel may do without the cache, each pass tries
  // the cache on its first pixels and keeps it only if it answers nearly
  // all of them. False when memory is short.
  bool Allocate(int32_t K, SimdLevel level, int64_t pixelsPerPass);
  // As Allocate, with the colour cache and the candidate grid (cells of
  // 2^gridBits per channel, 0 for none) chosen by the caller (tests).
  bool AllocateWith(int32_t K, SimdLevel level, bool cache, int gridBits);

  // The centroids as they stand at the start of a pass; forgets the colours
  // of the previous pass.
  void BeginPass(const QorRGBf* centroids);

  // The nearest centroid of n (at most kRun) pixels of pixelSize bytes at
  // px, px + pixelSize, ...: its index and its squared distance.
  void AssignRun(const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx, float* dist);
  // One pixel.
  int32_t AssignOne(float R, float G, float B, float* dist) const;
  // One pixel of bytes R, G, B at px, through the colour cache when there
  // is one.
  int32_t AssignPixel(const uint8_t* px, float* dist);

  // The pixels [0, n) of one row, read at in (inSize bytes each), their
  // indices written at mask (maskSize bytes each, low byte first), each
  // pixel in turn: a progress step, the mask pixel, the figures. Returns the
  // pixels finished; *cancelled is set when the last one's progress step
  // answered false (that pixel is still finished, no later one started).
  // The largest distances and farthest colours go to f at once; the sums
  // and counts are gathered apart, until EndPass.
  int64_t Row(JobProgress& progress, const uint8_t* in, int32_t inSize, uint8_t* mask, int32_t maskSize,
              int32_t n, const KmeansFigures& f, bool* cancelled);
  // Adds the sums and counts that Row gathered since BeginPass to f.
  void EndPass(const KmeansFigures& f);

  // Tests: fold Row's sums into the figures after at most this many pixels
  // instead of 2^24 (a smaller figure only folds sooner).
  void SetFoldLimit(int64_t pixels) { m_foldLimit = pixels; }

  SimdLevel Level() const { return m_level; }
  bool HasCache() const { return m_cacheSlots != 0; }
  // Whether this pass still looks colours up in the cache (a pass may give
  // it up after its first pixels, see Allocate).
  bool CacheInUse() const { return m_useCache; }
  int GridBits() const { return m_gridBits; }
  // Bytes of working memory beyond the caller's arrays.
  size_t WorkingBytes() const { return m_bytes; }
  // Colour-cache hits and lookups since Allocate; centroids scanned per
  // pixel block against the blocks scanned (benchmarks, tests).
  uint64_t CacheHits() const { return m_hits; }
  uint64_t CacheLookups() const { return m_lookups; }
  uint64_t ScannedCentroids() const { return m_scanned; }
  uint64_t ScannedBlocks() const { return m_blocks; }

 private:
  bool AllocateArrays(int32_t K, SimdLevel level, int cacheBits, int gridBits);
  // Per pass: which centroids can be nearest to some colour of each cell.
  void BuildGrid();
  // The centroids to scan for pixels of these cells, ascending.
  int32_t Candidates(const uint16_t* cells, int32_t n, const int32_t** list);
  uint16_t CellOf(uint32_t r, uint32_t g, uint32_t b) const {
    const int s = 8 - m_gridBits;
    return static_cast<uint16_t>((r >> s) | ((g >> s) << m_gridBits) | ((b >> s) << (2 * m_gridBits)));
  }
  // The level's kernel for the planar pixels m_R, m_G, m_B [0, n) whose
  // cells are m_cell [0, n).
  void NearestPlanar(int32_t n, int32_t* idx, float* dist);
  // Assigns a run; the results' addresses (n valid entries each).
  void AssignInternal(const uint8_t* px, int32_t pixelSize, int32_t n, const int32_t** idx, const float** dist);

  SimdLevel m_level = SimdLevel::kScalar;
  // The level's kernels, and those of the pass (the plain ones for a pass
  // whose centroids the vector forms do not take).
  const kmeans_kernels::Kernels* m_levelKernels = &kmeans_kernels::KernelsFor(SimdLevel::kScalar);
  const kmeans_kernels::Kernels* m_kernels = &kmeans_kernels::KernelsFor(SimdLevel::kScalar);
  int32_t m_K = 0;
  int32_t m_Kpad = 0;
  // False for a pass whose centroids are not all moderate finite values:
  // the bounds and the vector start value assume them, the plain scan not.
  bool m_safe = true;
  // The centroids by channel and their indices as floats (Kpad each).
  std::unique_ptr<float[]> m_cent;
  float* m_cr = nullptr;
  float* m_cg = nullptr;
  float* m_cb = nullptr;
  float* m_ci = nullptr;
  // 0 .. K-1, the list of a scan without bounds; and a block's candidates.
  std::unique_ptr<int32_t[]> m_all;
  std::unique_ptr<int32_t[]> m_list;
  // One run (kRun each): its planar pixels, their cells, the kernel's
  // results, the run's results when the cache answered some of them, and
  // the misses.
  std::unique_ptr<float[]> m_runF;
  std::unique_ptr<int32_t[]> m_runI;
  std::unique_ptr<uint32_t[]> m_runU;
  std::unique_ptr<uint16_t[]> m_cell;
  // Row's sums per cluster as four 32-bit counters, R, G, B and the count,
  // in m_banks banks taken by turns (pixels of one cluster in a row do not
  // wait on each other's additions). Folded into the figures before one
  // could overflow, and at EndPass.
  std::unique_ptr<uint32_t[]> m_acc;
  int32_t m_banks = 1;
  int64_t m_unfolded = 0;  // pixels added since the last fold
  int64_t m_foldLimit = int64_t{1} << 24;
  void Fold(const KmeansFigures& f);
  float* m_R = nullptr;
  float* m_G = nullptr;
  float* m_B = nullptr;
  float* m_kdist = nullptr;
  float* m_rdist = nullptr;
  int32_t* m_kidx = nullptr;
  int32_t* m_ridx = nullptr;
  int32_t* m_missAt = nullptr;
  uint32_t* m_missColour = nullptr;
  // Colour cache: one 64-bit entry per slot, 0 when empty.
  std::unique_ptr<uint64_t[]> m_cache;
  uint32_t m_cacheSlots = 0;
  int m_cacheShift = 0;
  // Candidate grid: 2^(3 gridBits) cells of m_words 64-bit masks, and the
  // per-channel squared distance bounds it is built from.
  int m_gridBits = 0;
  int32_t m_words = 0;
  std::unique_ptr<uint64_t[]> m_grid;
  std::unique_ptr<float[]> m_bounds;
  // Whether this pass looks colours up in the cache; whether Allocate left
  // that to the pass's first pixels, and their hits so far.
  bool m_useCache = false;
  bool m_probing = false;
  bool m_probeCache = false;
  uint64_t m_probeLookups = 0;
  uint64_t m_probeHits = 0;
  uint64_t m_hits = 0;
  uint64_t m_lookups = 0;
  uint64_t m_scanned = 0;
  uint64_t m_blocks = 0;
  size_t m_bytes = 0;
};

}  // namespace vantrel
