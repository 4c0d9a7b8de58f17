/*
 * Finds the nearest centroid of every point and chooses greedy k-means++ seeds, using distance
 * bounds to leave out work that cannot change the result. Prepare has to succeed first: it groups
 * the points by grid cell, pads each cell's run to whole blocks and allocates the buffers that the
 * other members share. Nearest loads the centroids, bounds them against the grid's slabs, scans
 * each cell against those left and writes results by point index. KmeansPlusPlus walks the same
 * cells with integer sums, while KmeansPlusPlusInOrder needs no table and keeps its double sums in
 * point order.
 */
#include "algorithms/kmeans/kmeans_table_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "algorithms/kmeans/kmeans_table_kernels.h"
#include "algorithms/kmeans/kmeans_train.h"

namespace vantrel {
namespace {

using kmeans_kernels::Centroids;

// The plain path's room for the rounding of float distances and bounds.
constexpr float kBoundRelative = 1.0e-5f;
// The absolute part matters for distances near 0, where a relative margin shrinks to nothing.
constexpr float kBoundAbsolute = 1.0e-3f;
// Centroid values beyond this are left to the plain scan.
constexpr float kModerate = 1.0e15f;
// A cell is worth its bounds from about this many points on; the finest
// grid has 2^kMaxBits cells per axis.
constexpr int64_t kPointsPerCell = 32;
// At 4 bits the grid has 16 slabs per axis and 4096 cells.
constexpr int kMaxBits = 4;
// Above this many clusters the per-axis bounds outgrow what they save.
constexpr int32_t kGridMaxClusters = 4096;
// k-means++ sums its weighted distances over blocks of 2^kSumShift points
// in point order.
constexpr int kSumShift = 8;
// The largest squared distance of two whole colours.
constexpr int64_t kMaxColourDist = 3 * 255 * 255;

// Gives null instead of throwing when memory is short. A length of 0 still allocates one element,
// so null can only mean failure. The numbers are left uninitialised, so callers fill what they
// read.
template <class T>
std::unique_ptr<T[]> NewArray(size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n == 0 ? 1 : n]);
}

}  // namespace

bool TableScan::Prepare(const float* points, int64_t n, int32_t K, SimdLevel level, int gridBits) {
  level_ = level;
  kernels_ = &kmeans_kernels::KernelsFor(level);
  if (kernels_->blockPlanar == nullptr || K < 1 || n < 0) return false;
  clusters_ = K;
  // Rounded up to a multiple of 8, so 10 clusters take 16 places per channel.
  paddedClusters_ = (K + 7) / 8 * 8;
  points_ = n;
  block_ = kernels_->block;
  int bits = gridBits;
  // Each further bit makes eight times the cells and so needs eight times the points: 1 bit from
  // 256 points, 2 from 2048, 3 from 16384, 4 from 131072. 5000 points get 2 bits, which is 64
  // cells.
  if (bits < 0) {
    bits = 0;
    while (bits < kMaxBits && n >= kPointsPerCell << (3 * (bits + 1))) ++bits;
  }
  // This overrides an explicit gridBits as well. With 0 bits there is a single cell and PassBounds
  // does nothing.
  if (K > kGridMaxClusters) bits = 0;
  bits_ = bits;
  const int64_t G = int64_t{1} << bits;
  const size_t N = static_cast<size_t>(n);

  // Each axis cut into G slabs between its smallest and largest value.
  float lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::numeric_limits<float>::infinity();
    hi[a] = -std::numeric_limits<float>::infinity();
  }
  for (size_t e = 0; e < N; ++e) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], points[3 * e + a]);
      hi[a] = std::max(hi[a], points[3 * e + a]);
    }
  }
  double scale[3];
  for (int a = 0; a < 3; ++a) {
    const double span = static_cast<double>(hi[a]) - static_cast<double>(lo[a]);
    // An axis on which all points agree gets scale 0, which puts them all in slab 0 instead of
    // dividing by zero. With no points the span is negative infinity and ends up here too.
    scale[a] = span > 0.0 ? static_cast<double>(G) / span : 0.0;
  }
  std::unique_ptr<int32_t[]> cellOf = NewArray<int32_t>(N);
  const size_t cellsAll = static_cast<size_t>(G * G * G);
  std::unique_ptr<int64_t[]> count = NewArray<int64_t>(cellsAll);
  slabLo_ = NewArray<float>(3 * static_cast<size_t>(G));
  slabHi_ = NewArray<float>(3 * static_cast<size_t>(G));
  if (!cellOf || !count || !slabLo_ || !slabHi_) return false;
  std::fill(count.get(), count.get() + cellsAll, int64_t{0});
  for (size_t i = 0; i < 3 * static_cast<size_t>(G); ++i) {
    slabLo_[i] = std::numeric_limits<float>::infinity();
    slabHi_[i] = -std::numeric_limits<float>::infinity();
  }
  for (size_t e = 0; e < N; ++e) {
    int64_t s[3];
    for (int a = 0; a < 3; ++a) {
      const float v = points[3 * e + a];
      const double t = (static_cast<double>(v) - static_cast<double>(lo[a])) * scale[a];
      // The largest value lands on G itself and is pulled back into the last slab. For values 0 to
      // 255 and G = 4, 100 gives 1.57 and slab 1, while 255 gives 4 and slab 3.
      s[a] = std::min<int64_t>(G - 1, std::max<int64_t>(0, static_cast<int64_t>(t)));
      // The slabs' bounds are those of their points, whatever the rounding
      // of the cut.
      float& l = slabLo_[static_cast<size_t>(a * G + s[a])];
      float& h = slabHi_[static_cast<size_t>(a * G + s[a])];
      l = std::min(l, v);
      h = std::max(h, v);
    }
    // The first axis varies fastest: slabs (1, 2, 3) with G = 4 make cell 1 + 4 * (2 + 4 * 3) =
    // 57. The divisions that fill cellCoord_ undo this and must change with it.
    const int64_t c = s[0] + G * (s[1] + G * s[2]);
    cellOf[e] = static_cast<int32_t>(c);
    ++count[static_cast<size_t>(c)];
  }

  // The non-empty cells, each run padded to whole blocks.
  cells_ = 0;
  int64_t slots = 0;
  for (size_t c = 0; c < cellsAll; ++c) {
    if (count[c] == 0) continue;
    ++cells_;
    // Rounds the run up to whole blocks: with blocks of 8, 10 points take 16 slots.
    slots += (count[c] + block_ - 1) / block_ * block_;
  }
  slots_ = slots;
  const size_t S = static_cast<size_t>(slots);
  const size_t C = static_cast<size_t>(cells_);
  px_ = NewArray<float>(3 * S);
  entry_ = NewArray<int32_t>(S);
  cellStart_ = NewArray<int64_t>(C + 1);
  cellCoord_ = NewArray<int32_t>(3 * C);
  std::unique_ptr<int64_t[]> at = NewArray<int64_t>(cellsAll);
  const size_t kp = static_cast<size_t>(paddedClusters_);
  const size_t bounds = bits_ > 0 ? 2 * 3 * static_cast<size_t>(G) * static_cast<size_t>(K) : 0;
  cent_ = NewArray<float>(4 * kp);
  bounds_ = NewArray<float>(bounds);
  list_ = NewArray<int32_t>(kp);
  all_ = NewArray<int32_t>(kp);
  runIdx_ = NewArray<int32_t>(static_cast<size_t>(block_));
  runDist_ = NewArray<float>(static_cast<size_t>(block_));
  if (!px_ || !entry_ || !cellStart_ || !cellCoord_ || !at || !cent_ || !bounds_ || !list_ || !all_ ||
      !runIdx_ || !runDist_) {
    return false;
  }
  // py_ and pz_ point into the one allocation owned by px_, so they have to be set again whenever
  // px_ is replaced.
  py_ = px_.get() + S;
  pz_ = py_ + S;
  int64_t next = 0, cell = 0;
  for (size_t c = 0; c < cellsAll; ++c) {
    at[c] = -1;
    if (count[c] == 0) continue;
    // at[c] starts as the first slot of the cell's run and serves as its write cursor when the
    // points are placed below.
    at[c] = next;
    cellStart_[static_cast<size_t>(cell)] = next;
    const int64_t ci = static_cast<int64_t>(c);
    cellCoord_[3 * static_cast<size_t>(cell)] = static_cast<int32_t>(ci % G);
    cellCoord_[3 * static_cast<size_t>(cell) + 1] = static_cast<int32_t>((ci / G) % G);
    cellCoord_[3 * static_cast<size_t>(cell) + 2] = static_cast<int32_t>(ci / (G * G));
    next += (count[c] + block_ - 1) / block_ * block_;
    ++cell;
  }
  cellStart_[C] = next;
  // Slots that no point overwrites keep -1, which is how padding is told apart from here on.
  std::fill(entry_.get(), entry_.get() + S, -1);
  // Points in point order within each cell.
  for (size_t e = 0; e < N; ++e) {
    const size_t s = static_cast<size_t>(at[static_cast<size_t>(cellOf[e])]++);
    px_[s] = points[3 * e];
    py_[s] = points[3 * e + 1];
    pz_[s] = points[3 * e + 2];
    entry_[s] = static_cast<int32_t>(e);
  }
  // Padding copies a real point of its own cell, so the block kernels read defined coordinates
  // that lie inside the cell's box. A listed cell has at least one point, so its first slot is
  // always filled.
  for (size_t c = 0; c < C; ++c) {
    const size_t first = static_cast<size_t>(cellStart_[c]);
    for (size_t s = first; s < static_cast<size_t>(cellStart_[c + 1]); ++s) {
      if (entry_[s] >= 0) continue;
      px_[s] = px_[first];
      py_[s] = py_[first];
      pz_[s] = pz_[first];
    }
  }
  // Load overwrites only the first clusters_ places of each channel, so the padding centroids set
  // here last for every later pass.
  for (size_t k = 0; k < kp; ++k) {
    cent_[k] = cent_[kp + k] = cent_[2 * kp + k] = kmeans_kernels::kNeverNearest;
    cent_[3 * kp + k] = static_cast<float>(k);
    all_[k] = static_cast<int32_t>(k);
  }
  // Counts the buffers the object keeps, not the temporary arrays of Prepare or those
  // KmeansPlusPlus allocates for itself.
  bytes_ = sizeof(float) * 3 * S + sizeof(int32_t) * S + sizeof(int64_t) * (C + 1) + sizeof(int32_t) * 3 * C +
            sizeof(float) * 6 * static_cast<size_t>(G) + sizeof(float) * 4 * kp + sizeof(float) * bounds +
            2 * sizeof(int32_t) * kp + (sizeof(int32_t) + sizeof(float)) * static_cast<size_t>(block_);
  scanned_ = blocks_ = 0;
  return true;
}

// Fills, for each slab and centroid, the smallest and largest squared distance along that axis
// alone. CellCandidates adds three of them to bound a whole box, so the distance work is per slab
// and not per cell. It reads cent_, so Load has to come first.
void TableScan::PassBounds() {
  if (bits_ == 0) return;
  const int64_t G = int64_t{1} << bits_;
  const size_t K = static_cast<size_t>(clusters_);
  const size_t kp = static_cast<size_t>(paddedClusters_);
  for (int a = 0; a < 3; ++a) {
    const float* chan = cent_.get() + static_cast<size_t>(a) * kp;
    for (int64_t i = 0; i < G; ++i) {
      const float lo = slabLo_[static_cast<size_t>(a * G + i)], hi = slabHi_[static_cast<size_t>(a * G + i)];
      // Each slab holds K minimums followed by K maximums; CellCandidates computes the same
      // offsets.
      float* mn = bounds_.get() + ((static_cast<size_t>(a) * static_cast<size_t>(G) + static_cast<size_t>(i)) * 2) * K;
      float* mx = mn + K;
      if (!(lo <= hi)) continue;  // an empty slab: no cell uses it
      for (size_t k = 0; k < K; ++k) {
        const float v = chan[k];
        // A centroid at 200 against a slab from 64 to 127 is 73 from the near edge and 136 from
        // the far one, giving bounds 5329 and 18496. Inside the slab the minimum is 0.
        const float dmin = v < lo ? lo - v : (v > hi ? v - hi : 0.0f);
        const float dmax = std::max(std::fabs(v - lo), std::fabs(v - hi));
        mn[k] = dmin * dmin;
        mx[k] = dmax * dmax;
      }
    }
  }
}

// U = the least over the centroids of the largest squared distance from the
// centroid to the cell's box, so the winner of every point of the cell is
// at most U away; a centroid whose smallest squared distance to the box is
// beyond U (with room for rounding) is strictly farther than the winner of
// each of them.
int32_t TableScan::CellCandidates(int64_t cell, int32_t* list) const {
  const size_t K = static_cast<size_t>(clusters_);
  const size_t G = size_t{1} << bits_;
  const int32_t* coord = &cellCoord_[3 * static_cast<size_t>(cell)];
  const float* mn[3];
  const float* mx[3];
  for (int a = 0; a < 3; ++a) {
    mn[a] = bounds_.get() + ((static_cast<size_t>(a) * G + static_cast<size_t>(coord[a])) * 2) * K;
    mx[a] = mn[a] + K;
  }
  float U = std::numeric_limits<float>::infinity();
  for (size_t k = 0; k < K; ++k) U = std::min(U, mx[0][k] + mx[1][k] + mx[2][k]);
  // Both sides get the margin, so rounding can keep a centroid too many but not drop a possible
  // winner. With U = 900 the limit is about 900.01, and a centroid with L = 1600 is left out.
  const float limit = U * (1.0f + kBoundRelative) + kBoundAbsolute;
  int32_t count = 0;
  for (size_t k = 0; k < K; ++k) {
    const float L = mn[0][k] + mn[1][k] + mn[2][k];
    // The centroid that set U passes this test, so the list is never empty for loaded centroids.
    // Indices come out in ascending order, and the list needs room for K of them.
    if (L * (1.0f - kBoundRelative) - kBoundAbsolute <= limit) list[count++] = static_cast<int32_t>(k);
  }
  return count;
}

// Copies the centroids into channel order. A false return can leave cent_ partly overwritten, so a
// later NearestOne needs a successful Load first.
bool TableScan::Load(const float* cpos) {
  const size_t kp = static_cast<size_t>(paddedClusters_);
  float* cr = cent_.get();
  float* cg = cr + kp;
  float* cb = cg + kp;
  for (size_t k = 0; k < static_cast<size_t>(clusters_); ++k) {
    cr[k] = cpos[3 * k];
    cg[k] = cpos[3 * k + 1];
    cb[k] = cpos[3 * k + 2];
    for (float v : {cr[k], cg[k], cb[k]}) {
      // The test is negated so that NaN, which fails every comparison, is refused along with
      // infinities. Squares of values within the limit stay around 1e30, well inside the range of
      // a float.
      if (!(v >= -kModerate && v <= kModerate)) return false;
    }
  }
  return true;
}

// Tries all loaded centroids without the grid, so it needs Load or Nearest to have succeeded, but
// no bounds.
int32_t TableScan::NearestOne(const float* p, float* dist) const {
  const size_t kp = static_cast<size_t>(paddedClusters_);
  const float* cr = cent_.get();
  const Centroids c{cr, cr + kp, cr + 2 * kp, cr + 3 * kp, clusters_, paddedClusters_};
  return kernels_->nearestOne(c, p[0], p[1], p[2], dist);
}

// Uses the object's own list, bounds and run buffers, so two calls on one object must not overlap.
bool TableScan::Nearest(const float* cpos, int32_t* idx, float* dist) {
  // Refused before idx or dist is touched, so the caller's arrays are unchanged on false.
  if (!Load(cpos)) return false;
  const size_t kp = static_cast<size_t>(paddedClusters_);
  float* cr = cent_.get();
  float* cg = cr + kp;
  float* cb = cg + kp;
  PassBounds();
  const Centroids c{cr, cg, cb, cb + kp, clusters_, paddedClusters_};
  int32_t* const runIdx = runIdx_.get();
  float* const runDist = runDist_.get();
  for (int64_t cell = 0; cell < cells_; ++cell) {
    const int32_t* list = all_.get();
    int32_t count = clusters_;
    if (bits_ > 0) {
      count = CellCandidates(cell, list_.get());
      list = list_.get();
    }
    const int64_t end = cellStart_[static_cast<size_t>(cell + 1)];
    // Runs are whole blocks long, so the steps land exactly on end and no block mixes two cells.
    for (int64_t s = cellStart_[static_cast<size_t>(cell)]; s < end; s += block_) {
      kernels_->blockPlanar(c, list, count, px_.get() + s, py_ + s, pz_ + s, runIdx, runDist);
      for (int32_t j = 0; j < block_; ++j) {
        const int32_t e = entry_[static_cast<size_t>(s + j)];
        // Results for padding are dropped; each point has one slot, so idx and dist are written
        // once per point.
        if (e < 0) continue;
        idx[e] = runIdx[j];
        dist[e] = runDist[j];
      }
      scanned_ += static_cast<uint64_t>(count);
      ++blocks_;
    }
  }
  return true;
}

// Looks at the weights only; that the points are whole colours is for the caller to ensure.
bool TableScan::PlusPlusExact(const int64_t* weights, int64_t n) {
  // Every partial sum of weight times squared distance below 2^53.
  const int64_t limit = (int64_t{1} << 53) / kMaxColourDist;
  int64_t total = 0;
  for (int64_t e = 0; e < n; ++e) {
    // total never exceeds limit, so the subtraction cannot go negative and the sum cannot
    // overflow. The limit is 2^53 / 195075, about 46 billion in total weight.
    if (weights[e] < 0 || weights[e] > limit - total) return false;
    total += weights[e];
  }
  return true;
}

// Clamps q to the box on each axis. The slab bounds are filled for a grid of 0 bits too, so this
// works with a single cell.
float TableScan::CellMinDist(int64_t c, const float* q) const {
  const size_t G = size_t{1} << bits_;
  const int32_t* coord = &cellCoord_[3 * static_cast<size_t>(c)];
  float d = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const size_t at = static_cast<size_t>(a) * G + static_cast<size_t>(coord[a]);
    const float lo = slabLo_[at], hi = slabHi_[at];
    const float v = q[a];
    const float t = v < lo ? lo - v : (v > hi ? v - hi : 0.0f);
    d += t * t;
  }
  return d;
}

// Keeps three things in step: closest per slot, cellMax as the largest closest of each cell, and
// bsum as the weighted sums per block of point indices. chosen receives K point indices, not
// slots.
bool TableScan::KmeansPlusPlus(const int64_t* weights, int32_t K, KmeansDraws& draws, int64_t* chosen) {
  const table_kernels::PlusPlusKernels* kern = table_kernels::PlusPlusKernelsFor(level_);
  if (points_ <= 0 || K <= 0 || kern == nullptr) return false;
  const int64_t n = points_;
  const size_t S = static_cast<size_t>(slots_);
  const size_t C = static_cast<size_t>(cells_);
  // A point count that is a multiple of 256 gets one spare block, whose sum stays 0.
  const size_t nb = (static_cast<size_t>(n) >> kSumShift) + 1;
  std::unique_ptr<float[]> closest = NewArray<float>(S);
  std::unique_ptr<int64_t[]> w = NewArray<int64_t>(S);
  std::unique_ptr<int64_t[]> slotOf = NewArray<int64_t>(static_cast<size_t>(n));
  std::unique_ptr<float[]> cellMax = NewArray<float>(C);
  std::unique_ptr<int64_t[]> bsum = NewArray<int64_t>(nb);
  std::unique_ptr<int64_t[]> wsum = NewArray<int64_t>(nb);
  if (!closest || !w || !slotOf || !cellMax || !bsum || !wsum) return false;
  // slotOf inverts entry_: the draws run over point indices, while coordinates and distances are
  // stored by slot.
  for (size_t s = 0; s < S; ++s) {
    const int32_t e = entry_[s];
    w[s] = e >= 0 ? weights[e] : 0;
    if (e >= 0) slotOf[static_cast<size_t>(e)] = static_cast<int64_t>(s);
  }
  std::fill(wsum.get(), wsum.get() + nb, int64_t{0});
  for (int64_t e = 0; e < n; ++e) wsum[static_cast<size_t>(e) >> kSumShift] += weights[e];

  // The first point whose running sum of terms passes u times their total
  // (the plain form's upper bound over its running sums), block by block; a
  // draw past the last positive term takes that one.
  auto pick = [&](const int64_t* blocks, auto term) -> int64_t {
    int64_t total = 0;
    for (size_t b = 0; b < nb; ++b) total += blocks[b];
    // One random number is used per pick, so adding or leaving out a pick shifts all later
    // choices.
    const double r = draws.Uniform() * static_cast<double>(total);
    int64_t s = 0;
    for (size_t b = 0; b < nb; ++b) {
      // With block sums 100 and 50 and a draw of 0.8, r is 120: the first block is passed over and
      // the second is walked from 100 on. The block sums must equal the sums of their terms, or
      // the walk could end without a point.
      if (static_cast<double>(s + blocks[b]) > r) {
        const int64_t first = static_cast<int64_t>(b << kSumShift);
        const int64_t last = std::min(n, first + (int64_t{1} << kSumShift));
        for (int64_t e = first; e < last; ++e) {
          s += term(e);
          if (static_cast<double>(s) > r) return e;
        }
      }
      s += blocks[b];
    }
    int64_t last = n - 1;
    while (last > 0 && term(last) == 0) --last;
    return last;
  };
  auto byWeight = [&](int64_t e) { return weights[e]; };
  auto byDistance = [&](int64_t e) {
    return weights[e] * static_cast<int64_t>(closest[static_cast<size_t>(slotOf[static_cast<size_t>(e)])]);
  };

  chosen[0] = pick(wsum.get(), byWeight);
  {
    // The distances to the first centroid, from nothing nearer.
    const int64_t s0 = slotOf[static_cast<size_t>(chosen[0])];
    const float q[3] = {px_[static_cast<size_t>(s0)], py_[static_cast<size_t>(s0)], pz_[static_cast<size_t>(s0)]};
    std::fill(closest.get(), closest.get() + S, std::numeric_limits<float>::infinity());
    std::fill(bsum.get(), bsum.get() + nb, int64_t{0});
    for (size_t c = 0; c < C; ++c) {
      const size_t a = static_cast<size_t>(cellStart_[c]), b = static_cast<size_t>(cellStart_[c + 1]);
      for (size_t s = a; s < b; ++s) {
        const float d0 = px_[s] - q[0], d1 = py_[s] - q[1], d2 = pz_[s] - q[2];
        const float d = d0 * d0 + d1 * d1;
        // Padding gets 0 so that no centroid can come nearer to it. The real slots hold finite
        // values from here on, which the kernels need to turn differences into integers.
        closest[s] = entry_[s] >= 0 ? d + d2 * d2 : 0.0f;
      }
      float top = 0.0f;
      for (size_t s = a; s < b; ++s) {
        top = std::max(top, closest[s]);
        if (entry_[s] >= 0) bsum[static_cast<size_t>(entry_[s]) >> kSumShift] += w[s] * static_cast<int64_t>(closest[s]);
      }
      cellMax[c] = top;
    }
  }
  int64_t pot = 0;
  for (size_t b = 0; b < nb; ++b) pot += bsum[b];

  const int32_t trials = PlusPlusTrials(K);
  for (int32_t c = 1; c < K; ++c) {
    if (pot <= 0) {
      // Every point sits on a centroid: any point will do.
      chosen[c] = pick(wsum.get(), byWeight);
      // The distances are all 0 already, so nothing needs updating, and the same point may be
      // chosen again.
      continue;
    }
    int64_t best = -1;
    int64_t bestPot = 0;
    for (int32_t t = 0; t < trials; ++t) {
      // closest and bsum stay unchanged during the trials, so every candidate is drawn from the
      // same distribution.
      const int64_t cand = pick(bsum.get(), byDistance);
      const size_t sq = static_cast<size_t>(slotOf[static_cast<size_t>(cand)]);
      const float q[3] = {px_[sq], py_[sq], pz_[sq]};
      int64_t gain = 0;
      for (size_t cell = 0; cell < C; ++cell) {
        // Each point of a skipped cell is at least as far from q as the cell's largest closest, so
        // it would gain nothing.
        if (!(CellMinDist(static_cast<int64_t>(cell), q) < cellMax[cell])) continue;
        const size_t a = static_cast<size_t>(cellStart_[cell]);
        gain += kern->gain(px_.get() + a, py_ + a, pz_ + a, closest.get() + a, w.get() + a,
                           cellStart_[cell + 1] - cellStart_[cell], q);
      }
      const int64_t candPot = pot - gain;
      // The lowest remaining sum wins, and a tie keeps the earlier draw. From a sum of 1000, gains
      // of 300 and 450 leave 700 and 550, so the second is taken.
      if (best < 0 || candPot < bestPot) {
        best = cand;
        bestPot = candPot;
      }
    }
    chosen[c] = best;
    const size_t sq = static_cast<size_t>(slotOf[static_cast<size_t>(best)]);
    const float q[3] = {px_[sq], py_[sq], pz_[sq]};
    for (size_t cell = 0; cell < C; ++cell) {
      if (!(CellMinDist(static_cast<int64_t>(cell), q) < cellMax[cell])) continue;
      const size_t a = static_cast<size_t>(cellStart_[cell]);
      cellMax[cell] = kern->update(px_.get() + a, py_ + a, pz_ + a, closest.get() + a, w.get() + a,
                                   entry_.get() + a, cellStart_[cell + 1] - cellStart_[cell], q, bsum.get(),
                                   kSumShift);
    }
    // update took the winner's gain off bsum, so bestPot is again the total of the blocks.
    pot = bestPot;
  }
  return true;
}

namespace {

// Points a block of the in-order form.
constexpr size_t kOrderBlock = 64;

}  // namespace

bool KmeansPlusPlusInOrder(const float* points, const int64_t* weights, int64_t n, int32_t K, KmeansDraws& draws,
                           int64_t* chosen) {
  if (n <= 0 || K <= 0) return false;
  const size_t N = static_cast<size_t>(n);
  const size_t nb = (N + kOrderBlock - 1) / kOrderBlock;
  std::unique_ptr<float[]> closest = NewArray<float>(N);
  std::unique_ptr<double[]> term = NewArray<double>(N);
  std::unique_ptr<double[]> cum = NewArray<double>(N);
  std::unique_ptr<double[]> wcum = NewArray<double>(N);
  // Six floats per block of 64 consecutive points: the three lower corners, then the three upper
  // ones.
  std::unique_ptr<float[]> box = NewArray<float>(6 * nb);
  std::unique_ptr<float[]> blockMax = NewArray<float>(nb);
  if (!closest || !term || !cum || !wcum || !box || !blockMax) return false;
  for (size_t b = 0; b < nb; ++b) {
    float* lo = &box[6 * b];
    float* hi = lo + 3;
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::numeric_limits<float>::infinity();
      hi[a] = -std::numeric_limits<float>::infinity();
    }
    for (size_t e = b * kOrderBlock; e < std::min(N, (b + 1) * kOrderBlock); ++e) {
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], points[3 * e + a]);
        hi[a] = std::max(hi[a], points[3 * e + a]);
      }
    }
  }
  // Whether no point of block b can come nearer to q than it is: its box
  // at least its largest distance away, with room for the rounding of the
  // float distances.
  auto stays = [&](size_t b, const float* q) {
    const float* lo = &box[6 * b];
    const float* hi = lo + 3;
    float d = 0.0f;
    for (int a = 0; a < 3; ++a) {
      const float t = q[a] < lo[a] ? lo[a] - q[a] : (q[a] > hi[a] ? q[a] - hi[a] : 0.0f);
      d += t * t;
    }
    // With a largest distance of 390, a box 400 away gives about 399.995 and the block stays,
    // while one exactly 390 away falls just short and is scanned.
    return d * (1.0f - kBoundRelative) - kBoundAbsolute >= blockMax[b];
  };
  auto setMax = [&](size_t b) {
    float m = 0.0f;
    for (size_t e = b * kOrderBlock; e < std::min(N, (b + 1) * kOrderBlock); ++e) m = std::max(m, closest[e]);
    blockMax[b] = m;
  };
  // The running sums of the terms from point `from` on, as the plain form
  // forms them.
  auto sums = [&](size_t from) {
    double s = from > 0 ? cum[from - 1] : 0.0;
    for (size_t e = from; e < N; ++e) cum[e] = s = s + term[e];
  };
  auto pick = [&](const double* c) { return PickByRunningSums(c, n, draws.Uniform()); };

  {
    double s = 0.0;
    for (size_t e = 0; e < N; ++e) wcum[e] = s = s + static_cast<double>(weights[e]);
  }
  chosen[0] = pick(wcum.get());
  const float* c0 = &points[3 * static_cast<size_t>(chosen[0])];
  for (size_t e = 0; e < N; ++e) {
    closest[e] = SquaredDistance(&points[3 * e], c0);
    // term has to follow each change of closest, and cum each change of term; the candidate sums
    // below draw on all three.
    term[e] = static_cast<double>(weights[e]) * static_cast<double>(closest[e]);
  }
  for (size_t b = 0; b < nb; ++b) setMax(b);
  sums(0);
  double pot = cum[N - 1];
  const int32_t trials = PlusPlusTrials(K);
  for (int32_t c = 1; c < K; ++c) {
    if (!(pot > 0.0)) {
      // Every point sits on a centroid: any point will do.
      chosen[c] = pick(wcum.get());
      continue;
    }
    int64_t best = -1;
    double bestPot = 0.0;
    for (int32_t t = 0; t < trials; ++t) {
      const int64_t cand = pick(cum.get());
      const float* q = &points[3 * static_cast<size_t>(cand)];
      // Until the first point that comes nearer the sum is the last step's.
      double s = 0.0;
      bool moved = false;
      for (size_t b = 0; b < nb; ++b) {
        const size_t end = std::min(N, (b + 1) * kOrderBlock);
        if (stays(b, q)) {
          if (moved) {
            // The terms are added one at a time, since adding a block's subtotal could round
            // differently from the sum in point order.
            for (size_t e = b * kOrderBlock; e < end; ++e) s += term[e];
          }
          continue;
        }
        for (size_t e = b * kOrderBlock; e < end; ++e) {
          const float d = SquaredDistance(&points[3 * e], q);
          if (!moved) {
            if (!(d < closest[e])) continue;
            moved = true;
            // No earlier point changed, so the sum up to here is the stored one; from this point
            // on it has to be formed anew.
            s = e > 0 ? cum[e - 1] : 0.0;
          }
          s += static_cast<double>(weights[e]) * static_cast<double>(std::min(closest[e], d));
        }
      }
      const double candPot = moved ? s : cum[N - 1];
      if (best < 0 || candPot < bestPot) {
        best = cand;
        bestPot = candPot;
      }
    }
    chosen[c] = best;
    const float* q = &points[3 * static_cast<size_t>(best)];
    size_t first = N;
    for (size_t b = 0; b < nb; ++b) {
      if (stays(b, q)) continue;
      bool any = false;
      for (size_t e = b * kOrderBlock; e < std::min(N, (b + 1) * kOrderBlock); ++e) {
        const float d = SquaredDistance(&points[3 * e], q);
        if (!(d < closest[e])) continue;
        closest[e] = d;
        term[e] = static_cast<double>(weights[e]) * static_cast<double>(d);
        // The smallest index whose term changed; the running sums are formed again from there
        // only.
        first = std::min(first, e);
        any = true;
      }
      // A block's maximum can only shrink when one of its points moved, so the others keep theirs.
      if (any) setMax(b);
    }
    if (first < N) sums(first);
    pot = cum[N - 1];
  }
  return true;
}

}  // namespace vantrel
