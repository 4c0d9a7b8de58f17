/*
 * Trains k-means centroids over weighted distinct colours. A caller fills a ColourTable,
 * SetColours turns it into sorted flat arrays, one of the Seed methods sets the starting
 * centroids, and Train runs Pass until the limit, a cancel or convergence. Each centroid is held
 * twice: as RGB in rgb_, the caller's buffer, and in the distance space in cpos_, which the
 * nearest searches read. SetColours has to come first because it allocates the arrays the other
 * steps use, and FinalCentroids comes after training because it loads cpos_ as it then stands.
 */
#include "algorithms/kmeans/kmeans_train.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <new>

#include "algorithms/cpu_dispatch.h"

namespace vantrel {
namespace {

// Colours whose progress steps are asked for at once.
constexpr int64_t kStepRun = 4096;

// Gives null instead of throwing when memory is short, which lets callers return false. A count of
// 0 still allocates one element, so null means failure and nothing else. Elements of plain types
// start uninitialised.
template <class T>
std::unique_ptr<T[]> NewArray(size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n == 0 ? 1 : n]);
}

}  // namespace

// ---- ColourTable ----

bool ColourTable::Reserve(size_t slots) {
  // The slot count stays a power of two because Slot0 and the probes wrap with the mask s - 1; a
  // request for 1000 gives 1024.
  size_t s = 16;
  while (s < slots) s *= 2;
  std::unique_ptr<Slot[]> table = NewArray<Slot>(s);
  if (!table) return false;
  for (size_t j = 0; j < s; ++j) table[j] = Slot{0, 0};
  for (size_t i = 0; i < slots_; ++i) {
    if (table_[i].key == 0) continue;
    // The start slot depends on the table size, so each entry is placed anew. Keys need no
    // comparison, since the old table holds a colour only once.
    size_t j = Slot0(table_[i].key - 1, s);
    while (table[j].key != 0) j = (j + 1) & (s - 1);
    table[j] = table_[i];
  }
  // Until this point the old table is untouched, so a failed allocation loses nothing. Pointers
  // handed out earlier by Find or Get end with the old array.
  table_ = std::move(table);
  slots_ = s;
  return true;
}

bool ColourTable::Grow() { return Reserve(slots_ == 0 ? 1024 : 2 * slots_); }

// The returned pointer holds only until the table next grows. The room check comes before the
// search, so even a lookup of a colour already present can grow the table: with 512 colours in
// 1024 slots, the next call doubles it to 2048.
int64_t* ColourTable::Find(uint32_t colour) {
  // At most half full, so a probe always ends on an empty slot.
  if (2 * (size_ + 1) > slots_ && !Grow()) return nullptr;
  // Black, colour 0, becomes key 1 and so differs from an empty slot.
  const uint32_t key = colour + 1;
  size_t j = Slot0(colour, slots_);
  while (table_[j].key != 0) {
    if (table_[j].key == key) return &table_[j].value;
    j = (j + 1) & (slots_ - 1);
  }
  table_[j] = Slot{key, 0};
  ++size_;
  return &table_[j].value;
}

const int64_t* ColourTable::Get(uint32_t colour) const {
  // Before the first Reserve there is no array to probe, and slots_ - 1 would wrap to a mask of
  // all ones.
  if (slots_ == 0) return nullptr;
  const uint32_t key = colour + 1;
  size_t j = Slot0(colour, slots_);
  while (table_[j].key != 0) {
    if (table_[j].key == key) return &table_[j].value;
    j = (j + 1) & (slots_ - 1);
  }
  return nullptr;
}

bool ColourTable::Sorted(uint32_t* colours, int64_t* values) const {
  // Colour and slot side by side, sorted by the colour's three bytes from
  // the lowest (a stable pass each).
  std::unique_ptr<uint64_t[]> items = NewArray<uint64_t>(size_);
  std::unique_ptr<uint64_t[]> spare = NewArray<uint64_t>(size_);
  if (!items || !spare) return false;
  size_t n = 0;
  for (size_t i = 0; i < slots_; ++i) {
    // The colour sits in the high 32 bits and the slot index in the low 32, so the sort moves
    // single words and the value is fetched from its slot at the end.
    if (table_[i].key != 0) items[n++] = (static_cast<uint64_t>(table_[i].key - 1) << 32) | i;
  }
  for (int shift = 32; shift < 56; shift += 8) {
    size_t start[257] = {};
    // Counts go one place up, so after the running sum start[b] is the first output position for
    // byte b. Bytes 5, 2, 5 give start[2] = 0 and start[5] = 1: the 2 lands at 0 and the fives at
    // 1 and 2, in their old order.
    for (size_t i = 0; i < n; ++i) ++start[((items[i] >> shift) & 0xFF) + 1];
    for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (size_t i = 0; i < n; ++i) spare[start[(items[i] >> shift) & 0xFF]++] = items[i];
    items.swap(spare);
  }
  for (size_t i = 0; i < n; ++i) {
    colours[i] = static_cast<uint32_t>(items[i] >> 32);
    values[i] = table_[static_cast<size_t>(items[i] & 0xFFFFFFFFu)].value;
  }
  return true;
}

// ---- EvenSample ----

EvenSample::EvenSample(int64_t N, int64_t n) {
  // For an empty map or a sample no smaller than the map, all_ keeps its default of true and Takes
  // accepts every index.
  if (N <= 0 || n >= N) return;
  all_ = false;
  N_ = static_cast<uint64_t>(N);
  // With N = 10 and n = 3, Takes accepts i = 3, 6 and 9, where 3i mod 10 is 9, 8 and 7, not below
  // N - n = 7.
  n_ = static_cast<uint64_t>(n < 1 ? 1 : n);
  // i * n stays below 2^64 while N is at most 2^32.
  exact_ = N_ <= (uint64_t{1} << 32);
  f_ = static_cast<double>(n_) / static_cast<double>(N_);
}

// ---- k-means++ ----

int32_t PlusPlusTrials(int32_t K) {
  // floor(ln K) >= m exactly when K >= ceil(e^m).
  static const int32_t kPowers[] = {3, 8, 21, 55, 149, 404, 1097, 2981, 8104, 22027, 59875};
  // For K = 256 the thresholds 3, 8, 21, 55 and 149 are reached, so m is 5 and the result 7.
  int32_t m = 0;
  for (int32_t p : kPowers) {
    if (K >= p) ++m;
  }
  return 2 + m;
}

// The search wants a sum strictly above r, so a point of weight 0, whose sum equals the one before
// it, is passed over. With cum = {2, 2, 5} and u = 0.4, r is 2 and index 2 is taken. n must be at
// least 1.
int64_t PickByRunningSums(const double* cum, int64_t n, double u) {
  const double r = u * cum[n - 1];
  const int64_t at = std::upper_bound(cum, cum + n, r) - cum;
  if (at < n) return at;
  // Reached when r is not below the total, as when all weights are 0. Stepping back over equal
  // sums finds the last point that added something: {2, 5, 5} gives 1.
  int64_t last = n - 1;
  while (last > 0 && cum[static_cast<size_t>(last)] == cum[static_cast<size_t>(last - 1)]) --last;
  return last;
}

bool KmeansPlusPlus(const float* points, const int64_t* weights, int64_t n, int32_t K, KmeansDraws& draws,
                    int64_t* chosen) {
  if (n <= 0 || K <= 0) return false;
  const size_t N = static_cast<size_t>(n);
  // closest holds each point's squared distance to the nearest centroid chosen so far, and pot is
  // the weighted sum of these.
  std::unique_ptr<float[]> closest = NewArray<float>(N);
  std::unique_ptr<double[]> cum = NewArray<double>(N);
  if (!closest || !cum) return false;

  auto pick = [&]() { return PickByRunningSums(cum.get(), n, draws.Uniform()); };
  auto byWeight = [&]() {
    double s = 0.0;
    for (size_t e = 0; e < N; ++e) cum[e] = s = s + static_cast<double>(weights[e]);
  };

  byWeight();
  chosen[0] = pick();
  const float* c0 = &points[3 * static_cast<size_t>(chosen[0])];
  double pot = 0.0;
  for (size_t e = 0; e < N; ++e) {
    closest[e] = SquaredDistance(&points[3 * e], c0);
    pot += static_cast<double>(weights[e]) * static_cast<double>(closest[e]);
  }
  const int32_t trials = PlusPlusTrials(K);
  for (int32_t c = 1; c < K; ++c) {
    // This branch uses one draw where the other uses one per trial, and it may choose a point a
    // second time.
    if (!(pot > 0.0)) {
      // Every point sits on a centroid: any point will do.
      byWeight();
      chosen[c] = pick();
      continue;
    }
    double s = 0.0;
    for (size_t e = 0; e < N; ++e) {
      cum[e] = s = s + static_cast<double>(weights[e]) * static_cast<double>(closest[e]);
    }
    int64_t best = -1;
    double bestPot = 0.0;
    // The trials share one set of running sums, and closest stays as it is until the winner is
    // known, so the candidates are all measured against the same centroids.
    for (int32_t t = 0; t < trials; ++t) {
      const int64_t cand = pick();
      const float* q = &points[3 * static_cast<size_t>(cand)];
      double candPot = 0.0;
      for (size_t e = 0; e < N; ++e) {
        const float d = std::min(closest[e], SquaredDistance(&points[3 * e], q));
        candPot += static_cast<double>(weights[e]) * static_cast<double>(d);
      }
      if (best < 0 || candPot < bestPot) {
        best = cand;
        bestPot = candPot;
      }
    }
    chosen[c] = best;
    const float* q = &points[3 * static_cast<size_t>(best)];
    pot = 0.0;
    for (size_t e = 0; e < N; ++e) {
      closest[e] = std::min(closest[e], SquaredDistance(&points[3 * e], q));
      pot += static_cast<double>(weights[e]) * static_cast<double>(closest[e]);
    }
  }
  return true;
}

// ---- KmeansTrainer ----

void KmeansTrainer::Point(const uint8_t* px, float* out) const {
  if (space_ == KmeansSpace::kLab) {
    const LabColour l = lab_(px[0], px[1], px[2]);
    out[0] = l.L;
    out[1] = l.a;
    out[2] = l.b;
  } else {
    out[0] = px[0];
    out[1] = px[1];
    out[2] = px[2];
  }
}

// Centroids have fractional channels, so they go through RgbToLab, while Point hands whole bytes
// to lab_.
void KmeansTrainer::PointOf(const QorRGBf& c, float* out) const {
  if (space_ == KmeansSpace::kLab) {
    const LabColour l = RgbToLab(static_cast<double>(c.r), static_cast<double>(c.g), static_cast<double>(c.b));
    out[0] = l.L;
    out[1] = l.a;
    out[2] = l.b;
  } else {
    out[0] = c.r;
    out[1] = c.g;
    out[2] = c.b;
  }
}

bool KmeansTrainer::SetColours(const ColourTable& table) {
  const size_t n = table.Size();
  const size_t K = static_cast<size_t>(K_);
  n_ = static_cast<int64_t>(n);
  colour_ = NewArray<uint32_t>(n);
  weight_ = NewArray<int64_t>(n);
  point_ = NewArray<float>(3 * n);
  label_ = NewArray<int32_t>(n);
  cpos_ = NewArray<float>(3 * K);
  sums_ = NewArray<int64_t>(3 * K);
  pointSums_ = NewArray<double>(3 * K);
  counts_ = NewArray<int64_t>(K);
  maxDist_ = NewArray<float>(K);
  farthest_ = NewArray<int64_t>(K);
  donors_ = NewArray<int32_t>(K);
  if (!colour_ || !weight_ || !point_ || !label_ || !cpos_ || !sums_ || !pointSums_ || !counts_ ||
      !maxDist_ || !farthest_ || !donors_) {
    return false;
  }
  // Sorting fixes each colour's index whatever order the table was filled in, so draws and ties
  // decided by index do not depend on the hash layout.
  if (!table.Sorted(colour_.get(), weight_.get())) return false;
  for (size_t e = 0; e < n; ++e) {
    const uint32_t c = colour_[e];
    const uint8_t px[3] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
                           static_cast<uint8_t>((c >> 16) & 0xFF)};
    Point(px, &point_[3 * e]);
    // No cluster has index -1, so the first pass reports a change whenever there is a colour, and
    // a tolerance of 0 cannot settle on it.
    label_[e] = -1;
  }
  const SimdLevel level = ActiveSimdLevel();
  // Without scan_, seeding, Pass and Nearest take the plain loops. At a vector level, a failed
  // allocation or Prepare fails the whole call instead of falling back to them.
  if (level == SimdLevel::kScalar) return true;
  scan_.reset(new (std::nothrow) TableScan);
  next_ = NewArray<int32_t>(n);
  dist_ = NewArray<float>(n);
  return scan_ && next_ && dist_ && scan_->Prepare(point_.get(), n_, K_, level);
}

void KmeansTrainer::SeedRandom(KmeansDraws& draws) {
  for (int32_t i = 0; i < K_; ++i) {
    const float u1 = draws.Unit();
    const float u2 = draws.Unit();
    const float u3 = draws.Unit();
    rgb_[i] = QorRGBf{255.0f * u1, 255.0f * u2, 255.0f * u3};
    PointOf(rgb_[i], &cpos_[3 * static_cast<size_t>(i)]);
  }
}

bool KmeansTrainer::SeedPlusPlus(KmeansDraws& draws) {
  // Without a training colour there is nothing to choose from.
  if (n_ == 0) {
    SeedRandom(draws);
    return true;
  }
  std::unique_ptr<int64_t[]> chosen = NewArray<int64_t>(static_cast<size_t>(K_));
  if (!chosen) return false;
  // Whole colours in RGB: the exact form gives the plain one's choices;
  // else the plain one's sums in order, without its full rescans.
  bool ok;
  if (!scan_) {
    ok = KmeansPlusPlus(point_.get(), weight_.get(), n_, K_, draws, chosen.get());
  } else if (space_ == KmeansSpace::kRgb && TableScan::PlusPlusExact(weight_.get(), n_)) {
    ok = scan_->KmeansPlusPlus(weight_.get(), K_, draws, chosen.get());
  } else {
    ok = KmeansPlusPlusInOrder(point_.get(), weight_.get(), n_, K_, draws, chosen.get());
  }
  if (!ok) return false;
  for (int32_t i = 0; i < K_; ++i) {
    const size_t e = static_cast<size_t>(chosen[i]);
    const uint32_t c = colour_[e];
    rgb_[i] = QorRGBf{static_cast<float>(c & 0xFF), static_cast<float>((c >> 8) & 0xFF),
                       static_cast<float>((c >> 16) & 0xFF)};
    // The chosen indices refer to the sorted colours, whose points are already in the distance
    // space, so nothing is converted again.
    for (int k = 0; k < 3; ++k) cpos_[3 * static_cast<size_t>(i) + k] = point_[3 * e + k];
  }
  return true;
}

void KmeansTrainer::SeedGiven() {
  for (int32_t i = 0; i < K_; ++i) PointOf(rgb_[i], &cpos_[3 * static_cast<size_t>(i)]);
}

// Centroid 0 is read before the loop, so K_ must be at least 1.
int32_t KmeansTrainer::NearestPoint(const float* p, float* dist) const {
  int32_t best = 0;
  float bestD = SquaredDistance(&cpos_[0], p);
  for (int32_t c = 1; c < K_; ++c) {
    const float d = SquaredDistance(&cpos_[3 * static_cast<size_t>(c)], p);
    if (d < bestD) {
      bestD = d;
      best = c;
    }
  }
  *dist = bestD;
  return best;
}

int32_t KmeansTrainer::Nearest(const uint8_t* px) const {
  float p[3];
  Point(px, p);
  float d;
  return scanFinal_ ? scan_->NearestOne(p, &d) : NearestPoint(p, &d);
}

// If Load refuses the centroids, the flag is false and Nearest keeps to the plain search. A later
// Pass moves cpos_ without clearing the flag, so this belongs after training.
void KmeansTrainer::FinalCentroids() { scanFinal_ = scan_ && scan_->Load(cpos_.get()); }

// Searches afresh because the distances a pass leaves behind were measured before its centroids
// moved.
double KmeansTrainer::Inertia() const {
  double s = 0.0;
  for (int64_t e = 0; e < n_; ++e) {
    float d;
    NearestPoint(&point_[3 * static_cast<size_t>(e)], &d);
    s += static_cast<double>(weight_[e]) * static_cast<double>(d);
  }
  return s;
}

// Works in two halves: colours are first assigned and added to their clusters' sums, then the
// centroids move. A cancel returns between the two, with the centroids unmoved and both out
// parameters unwritten, though some labels may already be new.
bool KmeansTrainer::Pass(int32_t p, int32_t nIterations, KmeansDraws& draws, KmeansTrainSteps& steps,
                         bool* anyChanged, double* largestMove) {
  steps.PassBegins(p, nIterations);
  const size_t K = static_cast<size_t>(K_);
  std::fill(sums_.get(), sums_.get() + 3 * K, int64_t{0});
  std::fill(pointSums_.get(), pointSums_.get() + 3 * K, 0.0);
  std::fill(counts_.get(), counts_.get() + K, int64_t{0});
  std::fill(maxDist_.get(), maxDist_.get() + K, 0.0f);
  std::fill(farthest_.get(), farthest_.get() + K, int64_t{-1});

  const bool lab = space_ == KmeansSpace::kLab;
  // The winners of every colour at once where the vector form takes the
  // centroids; else colour by colour below.
  const bool ready = scan_ && scan_->Nearest(cpos_.get(), next_.get(), dist_.get());
  bool changed = false;
  for (int64_t e0 = 0; e0 < n_; e0 += kStepRun) {
    // A cancel still finishes the colour in hand.
    bool cancelled = false;
    // If the third colour of a run answers cancel, go is e0 + 3, and those three are processed
    // before the return.
    const int64_t go = e0 + steps.Steps(static_cast<int32_t>(std::min<int64_t>(kStepRun, n_ - e0)), &cancelled);
    for (int64_t e = e0; e < go; ++e) {
      const size_t ue = static_cast<size_t>(e);
      float d;
      int32_t best;
      if (ready) {
        best = next_[ue];
        d = dist_[ue];
      } else {
        best = NearestPoint(&point_[3 * ue], &d);
      }
      if (best != label_[ue]) changed = true;
      label_[ue] = best;
      const int64_t w = weight_[ue];
      const uint32_t c = colour_[ue];
      const size_t b = static_cast<size_t>(best);
      // Weighting by pixel count stands in for repeated pixels: red 200 seen 5 times adds 1000.
      // These sums are needed in Lab too, as rgb_ takes its means from them.
      sums_[3 * b] += static_cast<int64_t>(c & 0xFF) * w;
      sums_[3 * b + 1] += static_cast<int64_t>((c >> 8) & 0xFF) * w;
      sums_[3 * b + 2] += static_cast<int64_t>((c >> 16) & 0xFF) * w;
      counts_[b] += w;
      if (lab) {
        for (int k = 0; k < 3; ++k) {
          pointSums_[3 * b + k] += static_cast<double>(point_[3 * ue + k]) * static_cast<double>(w);
        }
      }
      // A cluster whose colours all lie on its centroid keeps farthest_ at -1. The donor list
      // takes only spreads above 0, so that -1 is never used as an index.
      if (d > maxDist_[b]) {
        maxDist_[b] = d;
        farthest_[b] = e;
      }
    }
    if (cancelled) return false;
  }

  char line[256];
  // -1 means the donor list is not built yet; the first empty cluster builds it, so a pass without
  // one skips the sort.
  int32_t nDonors = -1;
  int32_t nextDonor = 0;
  double largest = 0.0;
  for (int32_t i = 0; i < K_; ++i) {
    const size_t ui = static_cast<size_t>(i);
    QorRGBf& c = rgb_[i];
    float* pos = &cpos_[3 * ui];
    const float old[3] = {pos[0], pos[1], pos[2]};
    const int64_t count = counts_[ui];
    if (count > 0) {
      const float inv = static_cast<float>(1.0 / static_cast<double>(count));
      const QorRGBf next = {static_cast<float>(sums_[3 * ui]) * inv, static_cast<float>(sums_[3 * ui + 1]) * inv,
                            static_cast<float>(sums_[3 * ui + 2]) * inv};
      std::snprintf(line, sizeof line, "k%d(%" PRId64 ") is moving by {%f,%f,%f} to {%f,%f,%f}", i, count,
                    static_cast<double>(next.r - c.r), static_cast<double>(next.g - c.g),
                    static_cast<double>(next.b - c.b), static_cast<double>(next.r), static_cast<double>(next.g),
                    static_cast<double>(next.b));
      steps.Log(line);
      c = next;
      // The mean of the Lab points is in general not the Lab value of the mean RGB colour, so
      // cpos_ must not be derived from rgb_ here.
      if (lab) {
        for (int k = 0; k < 3; ++k) {
          pos[k] = static_cast<float>(pointSums_[3 * ui + k] / static_cast<double>(count));
        }
      } else {
        PointOf(c, pos);
      }
    } else {
      if (nDonors < 0) {
        // The clusters with spread, greatest first, the lower index on equal spreads.
        nDonors = 0;
        for (int32_t j = 0; j < K_; ++j) {
          if (maxDist_[static_cast<size_t>(j)] > 0.0f) donors_[static_cast<size_t>(nDonors++)] = j;
        }
        const float* spread = maxDist_.get();
        std::sort(donors_.get(), donors_.get() + nDonors, [spread](int32_t a, int32_t b) {
          return spread[a] > spread[b] || (spread[a] == spread[b] && a < b);
        });
      }
      if (nextDonor < nDonors) {
        // Each empty cluster takes the next donor, so no two share one. With spreads {4, 0, 9, 0,
        // 0} and clusters 1, 3 and 4 empty, the list is {2, 0}: cluster 1 takes from 2, cluster 3
        // from 0, and cluster 4 is seeded at random.
        const int32_t j = donors_[static_cast<size_t>(nextDonor++)];
        const size_t e = static_cast<size_t>(farthest_[static_cast<size_t>(j)]);
        const uint32_t f = colour_[e];
        c = QorRGBf{static_cast<float>(f & 0xFF), static_cast<float>((f >> 8) & 0xFF),
                    static_cast<float>((f >> 16) & 0xFF)};
        for (int k = 0; k < 3; ++k) pos[k] = point_[3 * e + k];
        std::snprintf(line, sizeof line,
                      "qorClusterUI: moving cluster %d to {%f,%f,%f} to reduce variance of cluster %d (maxnorm = %f)",
                      i, static_cast<double>(c.r), static_cast<double>(c.g), static_cast<double>(c.b), j,
                      static_cast<double>(maxDist_[static_cast<size_t>(j)]));
        steps.Log(line);
        maxDist_[static_cast<size_t>(j)] = 0.0f;
      } else {
        const float u1 = draws.Unit();
        const float u2 = draws.Unit();
        const float u3 = draws.Unit();
        // The first draw goes to blue and the third to red, the reverse of SeedRandom; changing
        // the order would change the results for a given sequence of draws.
        c = QorRGBf{255.0f * u3, 255.0f * u2, 255.0f * u1};
        PointOf(c, pos);
        std::snprintf(line, sizeof line, "qorClusterUI: random re-seeding cluster %d at {%f,%f,%f}", i,
                      static_cast<double>(c.r), static_cast<double>(c.g), static_cast<double>(c.b));
        steps.Log(line);
      }
    }
    double m2 = 0.0;
    for (int k = 0; k < 3; ++k) {
      // The move is measured in the distance space, so a tolerance is in Lab units for Lab and in
      // channel units for RGB. Jumps of re-seeded clusters count as well.
      const double d = static_cast<double>(pos[k]) - static_cast<double>(old[k]);
      m2 += d * d;
    }
    largest = std::max(largest, std::sqrt(m2));
  }
  *anyChanged = changed;
  *largestMove = largest;
  return true;
}

bool KmeansTrainer::Train(int32_t nIterations, const KmeansOptions& o, KmeansDraws& draws, KmeansTrainSteps& steps,
                          int32_t* passes) {
  *passes = 0;
  for (int32_t p = 0; p < nIterations; ++p) {
    bool changed = false;
    double moved = 0.0;
    if (!Pass(p, nIterations, draws, steps, &changed, &moved)) return false;
    ++*passes;
    // The last allowed pass is not tested, since the loop ends there anyway, so the convergence
    // line appears only when passes are saved.
    if (o.hasTol && p + 1 < nIterations && Settled(o.tol, changed, moved)) {
      char line[96];
      std::snprintf(line, sizeof line, "\r\n\r\nClustering converged at pass %d/%d", p + 1, nIterations);
      steps.Log(line);
      break;
    }
  }
  return true;
}

}  // namespace vantrel
