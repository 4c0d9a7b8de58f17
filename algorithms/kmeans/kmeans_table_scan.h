// The vector form of the option run's work on its table of training colours:
// the nearest centroid of every colour for a pass, and greedy k-means++ over
// the colours, with the arithmetic of the plain forms in kmeans_train.cpp, so
// that every winner, distance and choice stays bit for bit theirs.
//
// The colours (points of 3 floats in the distance space, RGB or CIELAB) are
// laid out once, grouped by the cell of a grid over their bounding box, each
// cell's run padded to whole blocks of the level's kernel. A pass scans the
// blocks of a cell against the centroids that a distance bound cannot rule
// out for any point of the cell (the plain path's pruning, with the same
// room for the rounding of float distances), through the plain path's block
// kernels (kmeans_kernels.h).
//
// k-means++ in RGB works in exact integers: the points and the chosen
// centroids are whole colours, every squared distance a whole number below
// 2^18 and every weighted sum below 2^53, so the plain form's double sums
// are exact and do not depend on their order. A candidate's sum is then the
// current one less what the points it draws nearer give up, and only cells
// whose bound lets a point come nearer are looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/kmeans/kmeans_draws.h"
#include "algorithms/kmeans/kmeans_kernels.h"

namespace vantrel {

// Greedy k-means++ exactly as vantrel::KmeansPlusPlus chooses, for any
// points (CIELAB too): every sum is still formed in point order, but a
// candidate's starts where its first point comes nearer (the sums before it
// are those of the last step), and blocks of points that a distance bound
// keeps where they are add their last terms without a distance. False when
// memory is short.
bool KmeansPlusPlusInOrder(const float* points, const int64_t* weights, int64_t n, int32_t K, KmeansDraws& draws,
                           int64_t* chosen);

class TableScan {
 public:
  TableScan() = default;
  TableScan(const TableScan&) = delete;
  TableScan& operator=(const TableScan&) = delete;

  // n points (3 floats each) for K centroids at a vector level (not the
  // plain one), on a grid of 2^gridBits cells per axis (-1: as many as pay
  // for n points). False when memory is short.
  bool Prepare(const float* points, int64_t n, int32_t K, SimdLevel level, int gridBits = -1);

  // The nearest of the K centroids (3 floats each, in the distance space)
  // to every point: idx[e] and dist[e] by point index, as the plain scan
  // gives them. False, with nothing written, for centroids the vector forms
  // do not take (not moderate finite values): the plain scan is then the
  // caller's.
  bool Nearest(const float* cpos, int32_t* idx, float* dist);
  // The centroids of the one-point form below (as Nearest takes them);
  // false for centroids the vector forms do not take.
  bool Load(const float* cpos);
  // The nearest loaded centroid of one point, as the plain scan gives it.
  int32_t NearestOne(const float* p, float* dist) const;

  // Whether KmeansPlusPlus below may be used for these weights: whole
  // colours (RGB) whose weighted sums stay exact.
  static bool PlusPlusExact(const int64_t* weights, int64_t n);
  // Greedy k-means++ exactly as vantrel::KmeansPlusPlus chooses, for the
  // RGB points given to Prepare (whole colours) and their weights (see
  // PlusPlusExact). False when memory is short.
  bool KmeansPlusPlus(const int64_t* weights, int32_t K, KmeansDraws& draws, int64_t* chosen);

  // Bytes of working memory held.
  size_t WorkingBytes() const { return bytes_; }
  // Centroids scanned per block against the blocks scanned (benchmarks).
  uint64_t ScannedCentroids() const { return scanned_; }
  uint64_t ScannedBlocks() const { return blocks_; }

 private:
  // The cells' lists of centroids that may be nearest to some point of the
  // cell, one cell at a time: the per-axis bounds of a pass.
  void PassBounds();
  int32_t CellCandidates(int64_t cell, int32_t* list) const;
  // The smallest squared distance from q to cell c's box (exact for whole
  // colours).
  float CellMinDist(int64_t c, const float* q) const;

  SimdLevel level_ = SimdLevel::kScalar;
  const kmeans_kernels::Kernels* kernels_ = nullptr;
  int32_t clusters_ = 0;
  int32_t paddedClusters_ = 0;
  int64_t points_ = 0;
  int bits_ = 0;  // 2^bits cells per axis; 0: one cell, every centroid scanned
  int32_t block_ = 1;  // points per kernel call
  // The points in cell order, by channel, each cell's run padded to whole
  // blocks (padding repeats the run's first point); the point index of each
  // slot (-1 for padding); each non-empty cell's first slot and slot count.
  int64_t slots_ = 0;
  std::unique_ptr<float[]> px_;
  float* py_ = nullptr;
  float* pz_ = nullptr;
  std::unique_ptr<int32_t[]> entry_;
  std::unique_ptr<int64_t[]> cellStart_;  // cells_ + 1
  std::unique_ptr<int32_t[]> cellCoord_;  // 3 per cell: its slab on each axis
  int64_t cells_ = 0;
  // Each axis's slabs: the smallest and largest coordinate of their points.
  std::unique_ptr<float[]> slabLo_;  // 3 * 2^bits
  std::unique_ptr<float[]> slabHi_;
  // Per pass: the centroids by channel (Kpad each, padding never nearest)
  // and their indices as floats; the per-axis squared distance bounds.
  std::unique_ptr<float[]> cent_;
  std::unique_ptr<float[]> bounds_;  // (axis, slab, min|max, centroid)
  std::unique_ptr<int32_t[]> list_;
  std::unique_ptr<int32_t[]> all_;
  std::unique_ptr<int32_t[]> runIdx_;
  std::unique_ptr<float[]> runDist_;
  uint64_t scanned_ = 0;
  uint64_t blocks_ = 0;
  size_t bytes_ = 0;
};

}  // namespace vantrel
