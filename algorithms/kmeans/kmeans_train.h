// The training of an option run of k-means. The training pixels (all of the
// map's, or an evenly spread sample, less the no-data colour) are gathered
// once into a table of their distinct colours with their pixel counts; the
// passes then work on that table, which gives the same sums and counts as a
// walk over the pixels at a fraction of the cost, and one final walk labels
// every pixel with its nearest trained centroid.
//
// The arithmetic follows the plain routine: squared distances in floats in
// the order (c0 - p0)^2 + (c1 - p1)^2, then + (c2 - p2)^2, the lower index
// on equal distances, exact integer channel sums, a new centroid as each sum
// times the reciprocal of the count rounded to a float, empty clusters moved
// onto the farthest colour of the most spread cluster or re-seeded at random
// with the same draws and log lines. In CIELAB the distances and the moves
// use each colour's Lab value and the Lab means of the clusters, while the
// centroids reported stay the means of the clusters' RGB pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "binding/qor_types.h"
#include "algorithms/kmeans/kmeans_draws.h"
#include "algorithms/kmeans/kmeans_options.h"
#include "algorithms/kmeans/kmeans_table_scan.h"
#include "algorithms/kmeans/lab_colour.h"

namespace vantrel {

// Colours (0x00BBGGRR) with a 64-bit value each, by open addressing.
class ColourTable {
 public:
  // False when memory is short.
  bool Reserve(size_t slots);
  // The value of a colour, created as 0 when it is new; null when the table
  // cannot grow.
  int64_t* Find(uint32_t colour);
  // Null when absent.
  const int64_t* Get(uint32_t colour) const;
  // Asks the processor for the slot where a search for colour starts (a
  // walk looks colours up a run ahead, so that the misses overlap).
  void Prefetch(uint32_t colour) const {
    if (slots_ != 0) __builtin_prefetch(&table_[Slot0(colour, slots_)]);
  }
  size_t Size() const { return size_; }
  // Every colour and its value, in increasing colour order; false when
  // memory is short. colours and values hold Size() entries.
  bool Sorted(uint32_t* colours, int64_t* values) const;

 private:
  bool Grow();
  static size_t Slot0(uint32_t colour, size_t slots) {
    return static_cast<size_t>((colour * 2654435761u) ^ (colour >> 15)) & (slots - 1);
  }
  // A colour's key and value side by side: one probe, one cache line.
  struct Slot {
    uint32_t key;  // colour + 1, 0 when empty
    int64_t value;
  };
  std::unique_ptr<Slot[]> table_;
  size_t slots_ = 0;
  size_t size_ = 0;
};

inline uint32_t PackColour(const uint8_t* px) {
  return static_cast<uint32_t>(px[0]) | (static_cast<uint32_t>(px[1]) << 8) | (static_cast<uint32_t>(px[2]) << 16);
}

// The deterministic, evenly spread sample of n of N pixels by raster index
// i = y * W + x: pixel i is taken when floor((i + 1) n / N) passes
// floor(i n / N), so exactly n pixels, one in each run of N / n. Exact in
// integers up to N = 2^32, in double beyond.
class EvenSample {
 public:
  EvenSample(int64_t N, int64_t n);
  bool Takes(int64_t i) const {
    if (all_) return true;
    if (exact_) {
      return (static_cast<uint64_t>(i) * n_) % N_ >= N_ - n_;
    }
    return static_cast<int64_t>(static_cast<double>(i + 1) * f_) > static_cast<int64_t>(static_cast<double>(i) * f_);
  }

 private:
  bool all_ = true;
  bool exact_ = true;
  uint64_t N_ = 0;
  uint64_t n_ = 0;
  double f_ = 1.0;
};

// The candidates per k-means++ step: 2 + floor(ln K).
int32_t PlusPlusTrials(int32_t K);

// The squared distance of two points of 3 floats, in the plain order:
// (a0 - b0)^2 + (a1 - b1)^2, then + (a2 - b2)^2.
inline float SquaredDistance(const float* a, const float* b) {
  const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  const float d = d0 * d0 + d1 * d1;
  return d + d2 * d2;
}

// The k-means++ draw over running sums cum[0..n) of non-negative weights:
// the first point whose running sum passes u times their total; a draw that
// lands past the last positive stretch takes that one.
int64_t PickByRunningSums(const double* cum, int64_t n, double u);

// Greedy k-means++ over n weighted points (3 floats each, in the distance
// space): the first centroid is a point drawn with probability by weight;
// each later one the best of PlusPlusTrials(K) points drawn with probability
// by weight times squared distance to the nearest centroid so far, the best
// being the one that leaves the smallest sum of weighted squared distances
// (the first drawn on equal sums). Each draw is KmeansDraws::Uniform. The
// chosen point indices go to chosen[0..K). False when memory is short.
bool KmeansPlusPlus(const float* points, const int64_t* weights, int64_t n, int32_t K, KmeansDraws& draws,
                    int64_t* chosen);

// The convergence test after a pass: with tol 0, that no pixel changed its
// cluster; otherwise that no centroid moved by more than tol.
inline bool Settled(float tol, bool anyChanged, double largestMove) {
  return tol == 0.0f ? !anyChanged : largestMove <= static_cast<double>(tol);
}

// What the training tells its caller and asks of it.
class KmeansTrainSteps {
 public:
  virtual ~KmeansTrainSteps() = default;
  // One progress step (per distinct colour per pass); false means cancel.
  virtual bool Step() = 0;
  // The steps of the next n colours, stopping at a cancel: n, or up to and
  // including the one that answered cancel (*cancelled is then set).
  virtual int32_t Steps(int32_t n, bool* cancelled) {
    *cancelled = false;
    for (int32_t i = 0; i < n; ++i) {
      if (!Step()) {
        *cancelled = true;
        return i + 1;
      }
    }
    return n;
  }
  // Pass p (from 0) of n begins.
  virtual void PassBegins(int32_t p, int32_t n) = 0;
  virtual void Log(const char* line) = 0;
};

class KmeansTrainer {
 public:
  // K centroids written at rgb (the caller's buffer), in the given space.
  KmeansTrainer(int32_t K, KmeansSpace space, QorRGBf* rgb) : K_(K), space_(space), rgb_(rgb) {}
  KmeansTrainer(const KmeansTrainer&) = delete;
  KmeansTrainer& operator=(const KmeansTrainer&) = delete;

  // The training colours and their pixel counts, taken from the table.
  // At a vector level the passes and k-means++ go through the vector forms
  // (kmeans_table_scan.h), bit for bit the plain ones. False when memory is
  // short.
  bool SetColours(const ColourTable& table);
  int64_t Colours() const { return n_; }

  // Today's start: random colours, three unit draws each, the first to R.
  void SeedRandom(KmeansDraws& draws);
  // k-means++ over the training colours; false when memory is short.
  bool SeedPlusPlus(KmeansDraws& draws);
  // The centroids the caller's buffer holds.
  void SeedGiven();

  // Up to nIterations passes; with a tolerance, stops after the pass that
  // settles (writing "Clustering converged at pass %d/%d"). False when a
  // step answered cancel (that colour is still finished, no centroid moves).
  // *passes: the passes that ran to their end.
  bool Train(int32_t nIterations, const KmeansOptions& o, KmeansDraws& draws, KmeansTrainSteps& steps,
             int32_t* passes);

  // The nearest centroid of a colour as the training left the centroids
  // (through the vector form once FinalCentroids has taken them).
  int32_t Nearest(const uint8_t* px) const;
  // Hands the centroids as the training left them to the vector form of
  // Nearest, where there is one and it takes them.
  void FinalCentroids();
  // The sum of squared distances of the training colours (by weight) to
  // their nearest centroids, in the distance space (benchmarks, tests).
  double Inertia() const;

 private:
  void Point(const uint8_t* px, float* out) const;
  void PointOf(const QorRGBf& c, float* out) const;
  int32_t NearestPoint(const float* p, float* dist) const;
  bool Pass(int32_t p, int32_t nIterations, KmeansDraws& draws, KmeansTrainSteps& steps, bool* anyChanged,
            double* largestMove);

  int32_t K_;
  KmeansSpace space_;
  QorRGBf* rgb_;
  LabConverter lab_;
  int64_t n_ = 0;
  std::unique_ptr<uint32_t[]> colour_;
  std::unique_ptr<int64_t[]> weight_;
  std::unique_ptr<float[]> point_;   // 3 per colour
  std::unique_ptr<int32_t[]> label_;  // the last pass's, -1 before
  std::unique_ptr<float[]> cpos_;     // 3 per centroid, in the distance space
  // Per pass.
  std::unique_ptr<int64_t[]> sums_;  // R, G, B per cluster
  std::unique_ptr<double[]> pointSums_;  // Lab sums per cluster
  std::unique_ptr<int64_t[]> counts_;
  std::unique_ptr<float[]> maxDist_;
  std::unique_ptr<int64_t[]> farthest_;  // colour index, -1 before
  std::unique_ptr<int32_t[]> donors_;
  // The vector forms, where the level has them: the pass's winners and
  // distances by colour.
  std::unique_ptr<TableScan> scan_;
  bool scanFinal_ = false;  // Nearest goes through scan_
  std::unique_ptr<int32_t[]> next_;
  std::unique_ptr<float[]> dist_;
};

}  // namespace vantrel
