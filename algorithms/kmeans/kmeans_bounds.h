// Bounds carried from one k-means pass to the next, for many clusters.
//
// After the first passes most pixels keep their cluster, and a pixel's
// distances to the centroids change by no more than the centroids move. So
// each pixel keeps its cluster (the reference) and a lower bound on its
// distance to every other centroid; at the start of a pass every bound
// drops by how far the centroids moved (the triangle inequality). Where the
// bound still lies beyond the pixel's distance to its reference, no other
// centroid can win nor tie, and the pixel keeps its cluster after one
// distance. The centroids that moved farthest (re-seeded empty clusters,
// say) are left out of the drop, so that they do not spoil every bound:
// each colour cell measures those of them that lie near it and bounds the
// others by their distance to the cell. A pixel whose bound does not suffice is
// scanned against the centroids that its colour cell cannot rule out as its
// nearest or second nearest, which also gives its new bound.
//
// The results are those of the plain scan bit for bit: the distances are
// the plain form's float distances, ties go to the lower index, and a bound
// rules a centroid out only when it is farther by a margin that covers the
// rounding of the float distances. Bounds are kept in 1/128 of a colour unit
// as 16-bit integers, rounded down (a lower bound stays one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/kmeans/kmeans_kernels.h"
#include "binding/qor_types.h"

namespace vantrel {

class KmeansBounds {
 public:
  // Bounds are kept from this many clusters on (below, the candidate
  // grid's vector scan of a pixel costs no more than checking a bound);
  // above kMaxClusters the cells' candidate masks grow long and the grid's
  // pruning is kept.
  static constexpr int32_t kMinClusters = 64;
  static constexpr int32_t kMaxClusters = 1024;
  // The most memory the bounds take: 4 bytes a pixel and the cells' masks.
  // 256 MiB carries an 8192 x 8192 map, whose own pixels take as much; a
  // larger map (which may not even fit in memory) keeps today's pruning.
  // The 32-bit host's 2 GiB of address space also hold its maps: 64 MiB
  // there, a 4096 x 4096 map.
  static constexpr size_t kMaxBytes = sizeof(void*) >= 8 ? size_t{256} << 20 : size_t{64} << 20;

  // Whether KmeansRGB carries the bounds across its passes: off. Measured
  // on the benchmark's photograph (2048 x 2048, one core, AVX-512, runs of
  // ten passes from the random start), a pass took 9.5 ns a pixel at K = 256
  // and 13.9 at K = 1024 with the bounds, against 5.9 and 9.5 with the
  // candidate grid alone: checking a bound costs about what the grid's scan
  // of a pixel's few candidates does, and only half to three quarters of
  // the pixels are settled by the tenth pass. Tests and benchmarks turn
  // them on (for the rest of the program's run) to compare them.
  static bool InUse();
  static void SetInUse(bool on);

  KmeansBounds() = default;
  KmeansBounds(const KmeansBounds&) = delete;
  KmeansBounds& operator=(const KmeansBounds&) = delete;

  // Whether the bounds are worth keeping for K clusters over passes of
  // pixels pixels within the memory cap (before any allocation).
  static bool Pays(int32_t K, int64_t pixels);
  // Memory for K clusters and passes of pixels pixels, the scans at this
  // level; false when the bounds do not pay, pass the cap, the level has no
  // vector form, or memory is short.
  bool Allocate(int32_t K, int64_t pixels, SimdLevel level);
  size_t WorkingBytes() const { return m_bytes; }

  // The centroids of the coming pass, in which every pixel is visited once
  // in the same order as in the pass before.
  void BeginPass(const QorRGBf* centroids);
  // The next n (at most kRun) pixels of the pass, of pixelSize (at least 3)
  // bytes each: the winners and their float distances, as the plain scan
  // gives them.
  static constexpr int32_t kRun = 512;
  void AssignRun(const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx, float* dist);

  // Statistics since Allocate (benchmarks, tests): pixels assigned, those a
  // bound settled, and the centroids measured for the others.
  uint64_t Pixels() const { return m_pixels; }
  uint64_t Settled() const { return m_settled; }
  uint64_t Scanned() const { return m_scanned; }
  // The centroids left out of this pass's drop (the far movers).
  int32_t Movers() const { return m_nMovers; }

 private:
  static constexpr int kCellBits = 4;  // cells of 16 values a channel
  static constexpr int32_t kCells = 1 << (3 * kCellBits);
  static constexpr int32_t kMaxBlock = 16;

  // Marks the cell's candidates in its mask, on its first pixel of a pass
  // (its first open one where the open pixels are scanned by ScanOpen).
  void BuildCell(int32_t cell);
  // The movers the cell measures and the bound on the others, on its first
  // pixel of a pass.
  void BuildMovers(int32_t cell);
  // The pixels that no bound settled (m_nOpen of them, gathered in m_open*)
  // scanned by blocks against their cells' candidates: winners, distances
  // and new bounds.
  void ScanOpen(uint32_t* state, int32_t* idx, float* dist);
  // The open pixels' results (m_oIdx, m_oDist, m_oSecond) to their places.
  void PlaceOpen(uint32_t* state, int32_t* idx, float* dist);
  // The bounds' check of a run (the plain form of SettleAvx512): returns the
  // pixels left open.
  int32_t SettleRun(const uint8_t* px, int32_t pixelSize, int32_t n, uint32_t* state, int32_t* idx, float* dist);
  // Picks the far movers and the drop of the other bounds for this pass.
  void ChooseMovers();

  int32_t m_K = 0;
  int32_t m_words = 0;
  int64_t m_pixelsPerPass = 0;
  size_t m_bytes = 0;
  kmeans_kernels::TwoKernel m_two{1, nullptr};
  bool m_settleAvx512 = false;  // the check 16 pixels at a time
  bool m_gridAvx512 = false;    // the open pixels read in place by the grid kernel
  // Per pixel: the reference cluster (low 16 bits), the bound (high 16).
  std::unique_ptr<uint32_t[]> m_state;
  bool m_valid = false;   // the state belongs to the previous pass
  bool m_usable = false;  // this pass's centroids are finite and moderate
  int64_t m_cursor = 0;
  // The pass's centroids and the previous pass's, by channel, and the
  // indices as floats.
  std::unique_ptr<float[]> m_cent;
  float* m_cr = nullptr;
  float* m_cg = nullptr;
  float* m_cb = nullptr;
  float* m_pr = nullptr;
  float* m_pg = nullptr;
  float* m_pb = nullptr;
  float* m_ci = nullptr;
  // How far each centroid moved (units, rounded up), its index sorted by
  // that, and the movers measured for every pixel.
  std::unique_ptr<uint32_t[]> m_drift;
  std::unique_ptr<int32_t[]> m_order;
  static constexpr int32_t kMaxMovers = 64;
  int32_t m_movers[kMaxMovers] = {};
  int32_t m_nMovers = 0;
  uint32_t m_drop = 0;  // the largest move of the others
  // Per channel and cell coordinate, the smallest and largest squared
  // distance along the channel to each centroid (2 * 3 * 16 * K).
  std::unique_ptr<float[]> m_axis;
  // The cells' candidates as masks of m_words words, built this pass where
  // m_cellPass is the pass's number.
  std::unique_ptr<uint64_t[]> m_cellMask;
  std::unique_ptr<uint32_t[]> m_cellPass;
  uint32_t m_pass = 0;
  // Per cell, built where m_moverPass is the pass's number: the movers it
  // measures (bit t for m_movers[t]) and the bound on the others (units).
  std::unique_ptr<uint64_t[]> m_cellMovers;
  std::unique_ptr<uint32_t[]> m_cellLb;
  std::unique_ptr<uint32_t[]> m_moverPass;
  std::unique_ptr<int32_t[]> m_runCell;  // the cells of a run's pixels
  // A block's candidates; the open pixels of a run by channel, their cells
  // and places, and the kernel's results (kRun + kMaxBlock each).
  std::unique_ptr<int32_t[]> m_list;
  std::unique_ptr<float[]> m_openF;
  std::unique_ptr<int32_t[]> m_openI;
  std::unique_ptr<int32_t[]> m_openCell;
  float* m_oR = nullptr;
  float* m_oG = nullptr;
  float* m_oB = nullptr;
  float* m_oDist = nullptr;
  float* m_oSecond = nullptr;
  int32_t* m_oAt = nullptr;
  int32_t* m_oIdx = nullptr;
  std::unique_ptr<uint32_t[]> m_oPx;  // the open pixels as 4 bytes each
  int32_t m_nOpen = 0;
  // The blocks scanned this pass and their candidates.
  uint64_t m_passScans = 0;
  uint64_t m_passScanned = 0;
  uint64_t m_pixels = 0;
  uint64_t m_settled = 0;
  uint64_t m_scanned = 0;
};

}  // namespace vantrel
