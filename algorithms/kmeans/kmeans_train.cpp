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

template <class T>
std::unique_ptr<T[]> NewArray(size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n == 0 ? 1 : n]);
}

}  // namespace

// ---- ColourTable ----

bool ColourTable::Reserve(size_t slots) {
  size_t s = 16;
  while (s < slots) s *= 2;
  std::unique_ptr<Slot[]> table = NewArray<Slot>(s);
  if (!table) return false;
  for (size_t j = 0; j < s; ++j) table[j] = Slot{0, 0};
  for (size_t i = 0; i < m_slots; ++i) {
    if (m_table[i].key == 0) continue;
    size_t j = Slot0(m_table[i].key - 1, s);
    while (table[j].key != 0) j = (j + 1) & (s - 1);
    table[j] = m_table[i];
  }
  m_table = std::move(table);
  m_slots = s;
  return true;
}

bool ColourTable::Grow() { return Reserve(m_slots == 0 ? 1024 : 2 * m_slots); }

int64_t* ColourTable::Find(uint32_t colour) {
  // At most half full, so a probe always ends on an empty slot.
  if (2 * (m_size + 1) > m_slots && !Grow()) return nullptr;
  const uint32_t key = colour + 1;
  size_t j = Slot0(colour, m_slots);
  while (m_table[j].key != 0) {
    if (m_table[j].key == key) return &m_table[j].value;
    j = (j + 1) & (m_slots - 1);
  }
  m_table[j] = Slot{key, 0};
  ++m_size;
  return &m_table[j].value;
}

const int64_t* ColourTable::Get(uint32_t colour) const {
  if (m_slots == 0) return nullptr;
  const uint32_t key = colour + 1;
  size_t j = Slot0(colour, m_slots);
  while (m_table[j].key != 0) {
    if (m_table[j].key == key) return &m_table[j].value;
    j = (j + 1) & (m_slots - 1);
  }
  return nullptr;
}

bool ColourTable::Sorted(uint32_t* colours, int64_t* values) const {
  // Colour and slot side by side, sorted by the colour's three bytes from
  // the lowest (a stable pass each).
  std::unique_ptr<uint64_t[]> items = NewArray<uint64_t>(m_size);
  std::unique_ptr<uint64_t[]> spare = NewArray<uint64_t>(m_size);
  if (!items || !spare) return false;
  size_t n = 0;
  for (size_t i = 0; i < m_slots; ++i) {
    if (m_table[i].key != 0) items[n++] = (static_cast<uint64_t>(m_table[i].key - 1) << 32) | i;
  }
  for (int shift = 32; shift < 56; shift += 8) {
    size_t start[257] = {};
    for (size_t i = 0; i < n; ++i) ++start[((items[i] >> shift) & 0xFF) + 1];
    for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (size_t i = 0; i < n; ++i) spare[start[(items[i] >> shift) & 0xFF]++] = items[i];
    items.swap(spare);
  }
  for (size_t i = 0; i < n; ++i) {
    colours[i] = static_cast<uint32_t>(items[i] >> 32);
    values[i] = m_table[static_cast<size_t>(items[i] & 0xFFFFFFFFu)].value;
  }
  return true;
}

// ---- EvenSample ----

EvenSample::EvenSample(int64_t N, int64_t n) {
  if (N <= 0 || n >= N) return;
  m_all = false;
  m_N = static_cast<uint64_t>(N);
  m_n = static_cast<uint64_t>(n < 1 ? 1 : n);
  // i * n stays below 2^64 while N is at most 2^32.
  m_exact = m_N <= (uint64_t{1} << 32);
  m_f = static_cast<double>(m_n) / static_cast<double>(m_N);
}

// ---- k-means++ ----

int32_t PlusPlusTrials(int32_t K) {
  // floor(ln K) >= m exactly when K >= ceil(e^m).
  static const int32_t kPowers[] = {3, 8, 21, 55, 149, 404, 1097, 2981, 8104, 22027, 59875};
  int32_t m = 0;
  for (int32_t p : kPowers) {
    if (K >= p) ++m;
  }
  return 2 + m;
}

int64_t PickByRunningSums(const double* cum, int64_t n, double u) {
  const double r = u * cum[n - 1];
  const int64_t at = std::upper_bound(cum, cum + n, r) - cum;
  if (at < n) return at;
  int64_t last = n - 1;
  while (last > 0 && cum[static_cast<size_t>(last)] == cum[static_cast<size_t>(last - 1)]) --last;
  return last;
}

bool KmeansPlusPlus(const float* points, const int64_t* weights, int64_t n, int32_t K, KmeansDraws& draws,
                    int64_t* chosen) {
  if (n <= 0 || K <= 0) return false;
  const size_t N = static_cast<size_t>(n);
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
  if (m_space == KmeansSpace::kLab) {
    const LabColour l = m_lab(px[0], px[1], px[2]);
    out[0] = l.L;
    out[1] = l.a;
    out[2] = l.b;
  } else {
    out[0] = px[0];
    out[1] = px[1];
    out[2] = px[2];
  }
}

void KmeansTrainer::PointOf(const QorRGBf& c, float* out) const {
  if (m_space == KmeansSpace::kLab) {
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
  const size_t K = static_cast<size_t>(m_K);
  m_n = static_cast<int64_t>(n);
  m_colour = NewArray<uint32_t>(n);
  m_weight = NewArray<int64_t>(n);
  m_point = NewArray<float>(3 * n);
  m_label = NewArray<int32_t>(n);
  m_cpos = NewArray<float>(3 * K);
  m_sums = NewArray<int64_t>(3 * K);
  m_pointSums = NewArray<double>(3 * K);
  m_counts = NewArray<int64_t>(K);
  m_maxDist = NewArray<float>(K);
  m_farthest = NewArray<int64_t>(K);
  m_donors = NewArray<int32_t>(K);
  if (!m_colour || !m_weight || !m_point || !m_label || !m_cpos || !m_sums || !m_pointSums || !m_counts ||
      !m_maxDist || !m_farthest || !m_donors) {
    return false;
  }
  if (!table.Sorted(m_colour.get(), m_weight.get())) return false;
  for (size_t e = 0; e < n; ++e) {
    const uint32_t c = m_colour[e];
    const uint8_t px[3] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
                           static_cast<uint8_t>((c >> 16) & 0xFF)};
    Point(px, &m_point[3 * e]);
    m_label[e] = -1;
  }
  const SimdLevel level = ActiveSimdLevel();
  if (level == SimdLevel::kScalar) return true;
  m_scan.reset(new (std::nothrow) TableScan);
  m_next = NewArray<int32_t>(n);
  m_dist = NewArray<float>(n);
  return m_scan && m_next && m_dist && m_scan->Prepare(m_point.get(), m_n, m_K, level);
}

void KmeansTrainer::SeedRandom(KmeansDraws& draws) {
  for (int32_t i = 0; i < m_K; ++i) {
    const float u1 = draws.Unit();
    const float u2 = draws.Unit();
    const float u3 = draws.Unit();
    m_rgb[i] = QorRGBf{255.0f * u1, 255.0f * u2, 255.0f * u3};
    PointOf(m_rgb[i], &m_cpos[3 * static_cast<size_t>(i)]);
  }
}

bool KmeansTrainer::SeedPlusPlus(KmeansDraws& draws) {
  // Without a training colour there is nothing to choose from.
  if (m_n == 0) {
    SeedRandom(draws);
    return true;
  }
  std::unique_ptr<int64_t[]> chosen = NewArray<int64_t>(static_cast<size_t>(m_K));
  if (!chosen) return false;
  // Whole colours in RGB: the exact form gives the plain one's choices;
  // else the plain one's sums in order, without its full rescans.
  bool ok;
  if (!m_scan) {
    ok = KmeansPlusPlus(m_point.get(), m_weight.get(), m_n, m_K, draws, chosen.get());
  } else if (m_space == KmeansSpace::kRgb && TableScan::PlusPlusExact(m_weight.get(), m_n)) {
    ok = m_scan->KmeansPlusPlus(m_weight.get(), m_K, draws, chosen.get());
  } else {
    ok = KmeansPlusPlusInOrder(m_point.get(), m_weight.get(), m_n, m_K, draws, chosen.get());
  }
  if (!ok) return false;
  for (int32_t i = 0; i < m_K; ++i) {
    const size_t e = static_cast<size_t>(chosen[i]);
    const uint32_t c = m_colour[e];
    m_rgb[i] = QorRGBf{static_cast<float>(c & 0xFF), static_cast<float>((c >> 8) & 0xFF),
                       static_cast<float>((c >> 16) & 0xFF)};
    for (int k = 0; k < 3; ++k) m_cpos[3 * static_cast<size_t>(i) + k] = m_point[3 * e + k];
  }
  return true;
}

void KmeansTrainer::SeedGiven() {
  for (int32_t i = 0; i < m_K; ++i) PointOf(m_rgb[i], &m_cpos[3 * static_cast<size_t>(i)]);
}

int32_t KmeansTrainer::NearestPoint(const float* p, float* dist) const {
  int32_t best = 0;
  float bestD = SquaredDistance(&m_cpos[0], p);
  for (int32_t c = 1; c < m_K; ++c) {
    const float d = SquaredDistance(&m_cpos[3 * static_cast<size_t>(c)], p);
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
  return m_scanFinal ? m_scan->NearestOne(p, &d) : NearestPoint(p, &d);
}

void KmeansTrainer::FinalCentroids() { m_scanFinal = m_scan && m_scan->Load(m_cpos.get()); }

double KmeansTrainer::Inertia() const {
  double s = 0.0;
  for (int64_t e = 0; e < m_n; ++e) {
    float d;
    NearestPoint(&m_point[3 * static_cast<size_t>(e)], &d);
    s += static_cast<double>(m_weight[e]) * static_cast<double>(d);
  }
  return s;
}

bool KmeansTrainer::Pass(int32_t p, int32_t nIterations, KmeansDraws& draws, KmeansTrainSteps& steps,
                         bool* anyChanged, double* largestMove) {
  steps.PassBegins(p, nIterations);
  const size_t K = static_cast<size_t>(m_K);
  std::fill(m_sums.get(), m_sums.get() + 3 * K, int64_t{0});
  std::fill(m_pointSums.get(), m_pointSums.get() + 3 * K, 0.0);
  std::fill(m_counts.get(), m_counts.get() + K, int64_t{0});
  std::fill(m_maxDist.get(), m_maxDist.get() + K, 0.0f);
  std::fill(m_farthest.get(), m_farthest.get() + K, int64_t{-1});

  const bool lab = m_space == KmeansSpace::kLab;
  // The winners of every colour at once where the vector form takes the
  // centroids; else colour by colour below.
  const bool ready = m_scan && m_scan->Nearest(m_cpos.get(), m_next.get(), m_dist.get());
  bool changed = false;
  for (int64_t e0 = 0; e0 < m_n; e0 += kStepRun) {
    // A cancel still finishes the colour in hand.
    bool cancelled = false;
    const int64_t go = e0 + steps.Steps(static_cast<int32_t>(std::min<int64_t>(kStepRun, m_n - e0)), &cancelled);
    for (int64_t e = e0; e < go; ++e) {
      const size_t ue = static_cast<size_t>(e);
      float d;
      int32_t best;
      if (ready) {
        best = m_next[ue];
        d = m_dist[ue];
      } else {
        best = NearestPoint(&m_point[3 * ue], &d);
      }
      if (best != m_label[ue]) changed = true;
      m_label[ue] = best;
      const int64_t w = m_weight[ue];
      const uint32_t c = m_colour[ue];
      const size_t b = static_cast<size_t>(best);
      m_sums[3 * b] += static_cast<int64_t>(c & 0xFF) * w;
      m_sums[3 * b + 1] += static_cast<int64_t>((c >> 8) & 0xFF) * w;
      m_sums[3 * b + 2] += static_cast<int64_t>((c >> 16) & 0xFF) * w;
      m_counts[b] += w;
      if (lab) {
        for (int k = 0; k < 3; ++k) {
          m_pointSums[3 * b + k] += static_cast<double>(m_point[3 * ue + k]) * static_cast<double>(w);
        }
      }
      if (d > m_maxDist[b]) {
        m_maxDist[b] = d;
        m_farthest[b] = e;
      }
    }
    if (cancelled) return false;
  }

  char line[256];
  int32_t nDonors = -1;
  int32_t nextDonor = 0;
  double largest = 0.0;
  for (int32_t i = 0; i < m_K; ++i) {
    const size_t ui = static_cast<size_t>(i);
    QorRGBf& c = m_rgb[i];
    float* pos = &m_cpos[3 * ui];
    const float old[3] = {pos[0], pos[1], pos[2]};
    const int64_t count = m_counts[ui];
    if (count > 0) {
      const float inv = static_cast<float>(1.0 / static_cast<double>(count));
      const QorRGBf next = {static_cast<float>(m_sums[3 * ui]) * inv, static_cast<float>(m_sums[3 * ui + 1]) * inv,
                            static_cast<float>(m_sums[3 * ui + 2]) * inv};
      std::snprintf(line, sizeof line, "k%d(%" PRId64 ") is moving by {%f,%f,%f} to {%f,%f,%f}", i, count,
                    static_cast<double>(next.r - c.r), static_cast<double>(next.g - c.g),
                    static_cast<double>(next.b - c.b), static_cast<double>(next.r), static_cast<double>(next.g),
                    static_cast<double>(next.b));
      steps.Log(line);
      c = next;
      if (lab) {
        for (int k = 0; k < 3; ++k) {
          pos[k] = static_cast<float>(m_pointSums[3 * ui + k] / static_cast<double>(count));
        }
      } else {
        PointOf(c, pos);
      }
    } else {
      if (nDonors < 0) {
        // The clusters with spread, greatest first, the lower index on equal spreads.
        nDonors = 0;
        for (int32_t j = 0; j < m_K; ++j) {
          if (m_maxDist[static_cast<size_t>(j)] > 0.0f) m_donors[static_cast<size_t>(nDonors++)] = j;
        }
        const float* spread = m_maxDist.get();
        std::sort(m_donors.get(), m_donors.get() + nDonors, [spread](int32_t a, int32_t b) {
          return spread[a] > spread[b] || (spread[a] == spread[b] && a < b);
        });
      }
      if (nextDonor < nDonors) {
        const int32_t j = m_donors[static_cast<size_t>(nextDonor++)];
        const size_t e = static_cast<size_t>(m_farthest[static_cast<size_t>(j)]);
        const uint32_t f = m_colour[e];
        c = QorRGBf{static_cast<float>(f & 0xFF), static_cast<float>((f >> 8) & 0xFF),
                    static_cast<float>((f >> 16) & 0xFF)};
        for (int k = 0; k < 3; ++k) pos[k] = m_point[3 * e + k];
        std::snprintf(line, sizeof line,
                      "qorClusterUI: moving cluster %d to {%f,%f,%f} to reduce variance of cluster %d (maxnorm = %f)",
                      i, static_cast<double>(c.r), static_cast<double>(c.g), static_cast<double>(c.b), j,
                      static_cast<double>(m_maxDist[static_cast<size_t>(j)]));
        steps.Log(line);
        m_maxDist[static_cast<size_t>(j)] = 0.0f;
      } else {
        const float u1 = draws.Unit();
        const float u2 = draws.Unit();
        const float u3 = draws.Unit();
        c = QorRGBf{255.0f * u3, 255.0f * u2, 255.0f * u1};
        PointOf(c, pos);
        std::snprintf(line, sizeof line, "qorClusterUI: random re-seeding cluster %d at {%f,%f,%f}", i,
                      static_cast<double>(c.r), static_cast<double>(c.g), static_cast<double>(c.b));
        steps.Log(line);
      }
    }
    double m2 = 0.0;
    for (int k = 0; k < 3; ++k) {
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
