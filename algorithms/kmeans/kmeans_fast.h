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
#include <cstring>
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

// The mask pixel of index k: low byte first, as many bytes as the mask has.
inline void PutMaskIndex(uint8_t* q, int32_t maskSize, int32_t k) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (maskSize == 2) {
    const uint16_t v16 = static_cast<uint16_t>(k);
    std::memcpy(q, &v16, 2);
    return;
  }
#endif
  const uint32_t v = static_cast<uint32_t>(k);
  q[0] = static_cast<uint8_t>(v & 0xFFu);
  q[1] = static_cast<uint8_t>((v >> 8) & 0xFFu);
  if (maskSize > 2) {
    q[2] = 0;
    if (maskSize > 3) q[3] = 0;
  }
}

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
  void SetFoldLimit(int64_t pixels) { foldLimit_ = pixels; }

  // For the rest of the pass, no colour cache: the caller hands over
  // colours that do not repeat.
  void DropCache() {
    useCache_ = false;
    probeCache_ = false;
  }

  SimdLevel Level() const { return level_; }
  bool HasCache() const { return cacheSlots_ != 0; }
  // Whether this pass still looks colours up in the cache (a pass may give
  // it up after its first pixels, see Allocate).
  bool CacheInUse() const { return useCache_; }
  int GridBits() const { return gridBits_; }
  // Bytes of working memory beyond the caller's arrays.
  size_t WorkingBytes() const { return bytes_; }
  // Colour-cache hits and lookups since Allocate; centroids scanned per
  // pixel block against the blocks scanned (benchmarks, tests).
  uint64_t CacheHits() const { return hits_; }
  uint64_t CacheLookups() const { return lookups_; }
  uint64_t ScannedCentroids() const { return scanned_; }
  uint64_t ScannedBlocks() const { return blocks_; }

 private:
  bool AllocateArrays(int32_t K, SimdLevel level, int cacheBits, int gridBits);
  // Per pass: which centroids can be nearest to some colour of each cell.
  void BuildGrid();
  // The centroids to scan for pixels of these cells, ascending.
  int32_t Candidates(const uint16_t* cells, int32_t n, const int32_t** list);
  uint16_t CellOf(uint32_t r, uint32_t g, uint32_t b) const {
    const int s = 8 - gridBits_;
    return static_cast<uint16_t>((r >> s) | ((g >> s) << gridBits_) | ((b >> s) << (2 * gridBits_)));
  }
  // The level's kernel for the planar pixels R_, G_, B_ [0, n) whose
  // cells are cell_ [0, n).
  void NearestPlanar(int32_t n, int32_t* idx, float* dist);
  // Assigns a run; the results' addresses (n valid entries each).
  void AssignInternal(const uint8_t* px, int32_t pixelSize, int32_t n, const int32_t** idx, const float** dist);

  SimdLevel level_ = SimdLevel::kScalar;
  // The level's kernels, and those of the pass (the plain ones for a pass
  // whose centroids the vector forms do not take).
  const kmeans_kernels::Kernels* levelKernels_ = &kmeans_kernels::KernelsFor(SimdLevel::kScalar);
  const kmeans_kernels::Kernels* kernels_ = &kmeans_kernels::KernelsFor(SimdLevel::kScalar);
  int32_t K_ = 0;
  int32_t Kpad_ = 0;
  // False for a pass whose centroids are not all moderate finite values:
  // the bounds and the vector start value assume them, the plain scan not.
  bool safe_ = true;
  // The centroids by channel and their indices as floats (Kpad each).
  std::unique_ptr<float[]> cent_;
  float* cr_ = nullptr;
  float* cg_ = nullptr;
  float* cb_ = nullptr;
  float* ci_ = nullptr;
  // 0 .. K-1, the list of a scan without bounds; and a block's candidates.
  std::unique_ptr<int32_t[]> all_;
  std::unique_ptr<int32_t[]> list_;
  // One run (kRun each): its planar pixels, their cells, the kernel's
  // results, the run's results when the cache answered some of them, and
  // the misses.
  std::unique_ptr<float[]> runF_;
  std::unique_ptr<int32_t[]> runI_;
  std::unique_ptr<uint32_t[]> runU_;
  std::unique_ptr<uint16_t[]> cell_;
  // Row's sums per cluster as four 32-bit counters, R, G, B and the count,
  // in banks_ banks taken by turns (pixels of one cluster in a row do not
  // wait on each other's additions). Folded into the figures before one
  // could overflow, and at EndPass.
  std::unique_ptr<uint32_t[]> acc_;
  int32_t banks_ = 1;
  int64_t unfolded_ = 0;  // pixels added since the last fold
  int64_t foldLimit_ = int64_t{1} << 24;
  void Fold(const KmeansFigures& f);
  float* R_ = nullptr;
  float* G_ = nullptr;
  float* B_ = nullptr;
  float* kdist_ = nullptr;
  float* rdist_ = nullptr;
  int32_t* kidx_ = nullptr;
  int32_t* ridx_ = nullptr;
  int32_t* missAt_ = nullptr;
  uint32_t* missColour_ = nullptr;
  // Colour cache: one 64-bit entry per slot, 0 when empty.
  std::unique_ptr<uint64_t[]> cache_;
  uint32_t cacheSlots_ = 0;
  int cacheShift_ = 0;
  // Candidate grid: 2^(3 gridBits) cells of words_ 64-bit masks, and the
  // per-channel squared distance bounds it is built from.
  int gridBits_ = 0;
  int32_t words_ = 0;
  std::unique_ptr<uint64_t[]> grid_;
  std::unique_ptr<float[]> bounds_;
  // Whether this pass looks colours up in the cache; whether Allocate left
  // that to the pass's first pixels, and their hits so far.
  bool useCache_ = false;
  bool probing_ = false;
  bool probeCache_ = false;
  uint64_t probeLookups_ = 0;
  uint64_t probeHits_ = 0;
  uint64_t hits_ = 0;
  uint64_t lookups_ = 0;
  uint64_t scanned_ = 0;
  uint64_t blocks_ = 0;
  size_t bytes_ = 0;
};

}  // namespace vantrel
