#include "algorithms/kmeans/kmeans_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "algorithms/kmeans/kmeans_plain.h"

namespace vantrel {

namespace {

// Units of the bounds: 1/128 of a colour unit, 16 bits (up to 511.99; the
// diagonal of the colour cube is 441.7).
constexpr double kUnits = 128.0;
constexpr uint32_t kMaxUnits = 0xFFFFu;
// Centroid values beyond this are scanned plainly and the bounds are
// dropped: the margins below assume moderate distances.
constexpr float kModerate = 1.0e6f;
// The candidate lists are built with the candidate grid's room for the
// rounding of the float distances and of the box bounds.
constexpr float kBoxRelative = 1.0e-5f;
constexpr float kBoxAbsolute = 1.0e-3f;
// Entries of the cell lists' pool beyond the list of all centroids.
constexpr int64_t kPoolEntries = int64_t{1} << 20;

// The plain form's squared distance.
inline float Dist(float cr, float cg, float cb, float R, float G, float B) {
  const float dr = cr - R, dg = cg - G, db = cb - B;
  const float d = dr * dr + dg * dg;
  return d + db * db;
}

// A lower bound, in units, on the distance whose plain float square is d.
// The float square lies within a few units of 2^-24 of the exact one, far
// inside the room taken here.
inline uint32_t FloorUnits(float d) {
  if (!(d < std::numeric_limits<float>::infinity())) return kMaxUnits;
  const double q = std::floor(std::sqrt(static_cast<double>(d)) * kUnits * (1.0 - 1.0e-6)) - 1.0;
  if (q <= 0.0) return 0;
  return q >= kMaxUnits ? kMaxUnits : static_cast<uint32_t>(q);
}

// Whether every centroid at least lb units away is strictly farther, in
// the plain float distances, than one at float distance d. The bound is
// taken 3 units short and its square 4e-5 short: the float distance of a
// centroid at real distance r is at least r^2 (1 - 4e-7).
inline bool Beyond(uint32_t lb, float d) {
  if (lb <= 3) return false;
  const float lo = static_cast<float>(lb - 3) * static_cast<float>(1.0 / kUnits);
  return lo * lo * (1.0f - 4.0e-5f) > d;
}

size_t FixedBytes(int32_t K) {
  const size_t k = static_cast<size_t>(K);
  const size_t pool = k + std::min(static_cast<size_t>(1) << (3 * 4), static_cast<size_t>(kPoolEntries) / k) * k;
  return sizeof(float) * 6 * k + sizeof(uint32_t) * k + sizeof(int32_t) * k + sizeof(float) * 2 * 3 * 16 * k +
         2 * sizeof(int32_t) * (size_t{1} << 12) + (3 * sizeof(float) + sizeof(int32_t)) * pool;
}

}  // namespace

bool KmeansBounds::Pays(int32_t K, int64_t pixels) {
  if (K < kMinClusters || K > kMaxClusters || pixels <= 0) return false;
  const int64_t perPixelCap = static_cast<int64_t>((kMaxBytes - FixedBytes(K)) / sizeof(uint32_t));
  return pixels <= perPixelCap;
}

bool KmeansBounds::Allocate(int32_t K, int64_t pixels) {
  m_bytes = 0;
  if (!Pays(K, pixels)) return false;
  const size_t k = static_cast<size_t>(K);
  const size_t pool = k + std::min(static_cast<size_t>(kCells), static_cast<size_t>(kPoolEntries) / k) * k;
  m_state.reset(new (std::nothrow) uint32_t[static_cast<size_t>(pixels)]);
  m_cent.reset(new (std::nothrow) float[6 * k]);
  m_drift.reset(new (std::nothrow) uint32_t[k]);
  m_order.reset(new (std::nothrow) int32_t[k]);
  m_axis.reset(new (std::nothrow) float[2 * 3 * 16 * k]);
  m_cellStart.reset(new (std::nothrow) int32_t[kCells]);
  m_cellCount.reset(new (std::nothrow) int32_t[kCells]);
  m_pool.reset(new (std::nothrow) float[3 * pool]);
  m_poolIdx.reset(new (std::nothrow) int32_t[pool]);
  if (!m_state || !m_cent || !m_drift || !m_order || !m_axis || !m_cellStart || !m_cellCount || !m_pool ||
      !m_poolIdx) {
    return false;
  }
  m_K = K;
  m_pixelsPerPass = pixels;
  m_poolSize = static_cast<int64_t>(pool);
  m_cr = m_cent.get();
  m_cg = m_cr + k;
  m_cb = m_cg + k;
  m_pr = m_cb + k;
  m_pg = m_pr + k;
  m_pb = m_pg + k;
  std::fill(m_cent.get(), m_cent.get() + 6 * k, 0.0f);
  m_valid = m_usable = false;
  m_cursor = 0;
  m_nMovers = 0;
  m_drop = 0;
  std::fill(m_slack, m_slack + kSlackBins, uint64_t{0});
  m_slackSamples = m_passScans = m_passScanned = 0;
  m_pixels = m_settled = m_scanned = 0;
  m_bytes = sizeof(uint32_t) * static_cast<size_t>(pixels) + FixedBytes(K);
  return true;
}

void KmeansBounds::BeginPass(const QorRGBf* centroids) {
  const size_t K = static_cast<size_t>(m_K);
  std::copy(m_cr, m_cr + 3 * K, m_pr);
  bool usable = true;
  for (size_t k = 0; k < K; ++k) {
    m_cr[k] = centroids[k].r;
    m_cg[k] = centroids[k].g;
    m_cb[k] = centroids[k].b;
    for (float v : {m_cr[k], m_cg[k], m_cb[k]}) {
      if (!(v >= -kModerate && v <= kModerate)) usable = false;
    }
  }
  // The state holds after a whole pass with usable centroids.
  m_valid = m_usable && usable && m_cursor == m_pixelsPerPass;
  m_usable = usable;
  m_cursor = 0;
  m_nMovers = 0;
  m_drop = 0;
  if (!usable) return;
  if (m_valid) {
    for (size_t k = 0; k < K; ++k) {
      const double dr = static_cast<double>(m_cr[k]) - static_cast<double>(m_pr[k]);
      const double dg = static_cast<double>(m_cg[k]) - static_cast<double>(m_pg[k]);
      const double db = static_cast<double>(m_cb[k]) - static_cast<double>(m_pb[k]);
      const double units = std::ceil(std::sqrt(dr * dr + dg * dg + db * db) * kUnits * (1.0 + 1.0e-9)) + 1.0;
      m_drift[k] = units >= kMaxUnits ? kMaxUnits : static_cast<uint32_t>(units);
    }
    ChooseMovers();
  }
  std::fill(m_slack, m_slack + kSlackBins, uint64_t{0});
  m_slackSamples = m_passScans = m_passScanned = 0;

  // The box bounds of the cells along each channel, and the list of all
  // centroids at the start of the pool (for a cell the pool has no room
  // for).
  const float* const chan[3] = {m_cr, m_cg, m_cb};
  for (int ch = 0; ch < 3; ++ch) {
    for (int32_t i = 0; i < 16; ++i) {
      const float lo = static_cast<float>(i * 16), hi = static_cast<float>(i * 16 + 15);
      float* mn = m_axis.get() + ((static_cast<size_t>(ch) * 16 + i) * 2) * K;
      float* mx = mn + K;
      for (size_t k = 0; k < K; ++k) {
        const float v = chan[ch][k];
        const float dmin = v < lo ? lo - v : (v > hi ? v - hi : 0.0f);
        const float dmax = std::max(std::fabs(v - lo), std::fabs(v - hi));
        mn[k] = dmin * dmin;
        mx[k] = dmax * dmax;
      }
    }
  }
  for (size_t k = 0; k < K; ++k) {
    m_pool[3 * k] = m_cr[k];
    m_pool[3 * k + 1] = m_cg[k];
    m_pool[3 * k + 2] = m_cb[k];
    m_poolIdx[k] = static_cast<int32_t>(k);
  }
  m_poolUsed = static_cast<int64_t>(K);
  std::fill(m_cellStart.get(), m_cellStart.get() + kCells, -1);
}

// The far movers are measured for every pixel; every other bound drops by
// the largest move among the rest. More movers cost every pixel a distance
// each; a larger drop sends more pixels to a scan of their cell. The last
// pass's slack (bound less distance) tells how many: a pixel whose slack
// was at least twice the drop keeps its cluster, since its own centroid
// moved by no more than the drop.
void KmeansBounds::ChooseMovers() {
  const int32_t top = std::min(m_K - 1, kMaxMovers);
  int32_t* const order = m_order.get();
  for (int32_t k = 0; k < m_K; ++k) order[k] = k;
  const uint32_t* const drift = m_drift.get();
  std::partial_sort(order, order + top + 1, order + m_K, [drift](int32_t a, int32_t b) {
    return drift[a] > drift[b] || (drift[a] == drift[b] && a < b);
  });
  const double scan = (m_passScans > 0 ? static_cast<double>(m_passScanned) / static_cast<double>(m_passScans)
                                       : static_cast<double>(m_K) / 4.0) +
                      8.0;
  int32_t bestM = 0;
  double bestCost = std::numeric_limits<double>::infinity();
  for (int32_t m : {0, 1, 2, 3, 4, 6, 8, 12, 16}) {
    if (m > top) break;
    const uint32_t drop = drift[order[m]];
    // Bins of 32 units.
    const uint64_t reach = (2 * static_cast<uint64_t>(drop) + 31) / 32;
    uint64_t failing = 0;
    for (uint64_t b = 0; b < static_cast<uint64_t>(kSlackBins) && b <= reach; ++b) failing += m_slack[b];
    const double share = m_slackSamples > 0 ? static_cast<double>(failing) / static_cast<double>(m_slackSamples)
                                            : 1.0;
    const double cost = m + share * scan;
    if (cost < bestCost) {
      bestCost = cost;
      bestM = m;
    }
  }
  m_nMovers = bestM;
  std::copy(order, order + bestM, m_movers);
  m_drop = drift[order[bestM]];
}

// The centroids that can be the nearest or the second nearest to some
// colour of the cell: with U the second smallest over the centroids of the
// largest squared distance to a colour of the cell, every colour there has
// two centroids within U, and a centroid whose smallest squared distance
// to the cell is beyond U (with room for rounding) is neither. Listed in
// index order.
void KmeansBounds::BuildCell(int32_t cell) {
  const size_t K = static_cast<size_t>(m_K);
  auto axis = [&](int ch, int32_t i) { return m_axis.get() + ((static_cast<size_t>(ch) * 16 + i) * 2) * K; };
  const float* mnR = axis(0, cell & 15);
  const float* mnG = axis(1, (cell >> 4) & 15);
  const float* mnB = axis(2, cell >> 8);
  const float* mxR = mnR + K;
  const float* mxG = mnG + K;
  const float* mxB = mnB + K;
  float u1 = std::numeric_limits<float>::infinity(), u2 = u1;
  for (size_t k = 0; k < K; ++k) {
    const float U = mxR[k] + mxG[k] + mxB[k];
    if (U < u1) {
      u2 = u1;
      u1 = U;
    } else if (U < u2) {
      u2 = U;
    }
  }
  if (m_poolUsed + static_cast<int64_t>(K) > m_poolSize) {
    m_cellStart[cell] = 0;
    m_cellCount[cell] = m_K;
    return;
  }
  const float limit = u2 * (1.0f + kBoxRelative) + kBoxAbsolute;
  const int64_t start = m_poolUsed;
  float* const pool = m_pool.get();
  int32_t* const poolIdx = m_poolIdx.get();
  int64_t at = start;
  for (size_t k = 0; k < K; ++k) {
    const float L = mnR[k] + mnG[k] + mnB[k];
    if (L * (1.0f - kBoxRelative) - kBoxAbsolute <= limit) {
      pool[3 * at] = m_cr[k];
      pool[3 * at + 1] = m_cg[k];
      pool[3 * at + 2] = m_cb[k];
      poolIdx[at] = static_cast<int32_t>(k);
      ++at;
    }
  }
  m_cellStart[cell] = static_cast<int32_t>(start);
  m_cellCount[cell] = static_cast<int32_t>(at - start);
  m_poolUsed = at;
}

int32_t KmeansBounds::ScanCell(float R, float G, float B, float* bestD, uint32_t* bound) {
  const int32_t cell = (static_cast<int32_t>(R) >> 4) | ((static_cast<int32_t>(G) >> 4) << 4) |
                       ((static_cast<int32_t>(B) >> 4) << 8);
  if (m_cellStart[cell] < 0) BuildCell(cell);
  const int32_t start = m_cellStart[cell];
  const int32_t count = m_cellCount[cell];
  const float* p = m_pool.get() + 3 * static_cast<size_t>(start);
  const int32_t* ids = m_poolIdx.get() + start;
  // In index order: a later centroid wins only when strictly nearer; the
  // second smallest counts an equal distance again.
  int32_t best = ids[0];
  float d1 = Dist(p[0], p[1], p[2], R, G, B);
  float d2 = std::numeric_limits<float>::infinity();
  for (int32_t t = 1; t < count; ++t) {
    const float d = Dist(p[3 * t], p[3 * t + 1], p[3 * t + 2], R, G, B);
    if (d < d1) {
      d2 = d1;
      d1 = d;
      best = ids[t];
    } else if (d < d2) {
      d2 = d;
    }
  }
  m_passScanned += static_cast<uint64_t>(count);
  ++m_passScans;
  m_scanned += static_cast<uint64_t>(count);
  *bestD = d1;
  *bound = FloorUnits(d2);
  return best;
}

void KmeansBounds::AssignRun(const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx, float* dist) {
  const size_t step = static_cast<size_t>(pixelSize);
  m_pixels += static_cast<uint64_t>(n);
  if (!m_usable || m_cursor + n > m_pixelsPerPass) {
    // Centroids the margins do not cover, or more pixels than a pass has:
    // the plain scan, and the bounds start afresh.
    for (int32_t i = 0; i < n; ++i, px += step) {
      idx[i] = NearestCentroid(m_cr, m_cg, m_cb, 1, m_K, px[0], px[1], px[2], &dist[i]);
    }
    m_usable = false;
    return;
  }
  uint32_t* const state = m_state.get() + m_cursor;
  m_cursor += n;
  const float* const cr = m_cr;
  const float* const cg = m_cg;
  const float* const cb = m_cb;
  for (int32_t i = 0; i < n; ++i, px += step) {
    const float R = px[0], G = px[1], B = px[2];
    int32_t best;
    float bestD;
    uint32_t bound;
    if (!m_valid) {
      best = ScanCell(R, G, B, &bestD, &bound);
    } else {
      const uint32_t s = state[i];
      const int32_t a = static_cast<int32_t>(s & 0xFFFFu);
      const uint32_t lb = s >> 16;
      const uint32_t lbn = lb > m_drop ? lb - m_drop : 0;
      best = a;
      bestD = Dist(cr[a], cg[a], cb[a], R, G, B);
      float second = std::numeric_limits<float>::infinity();
      for (int32_t t = 0; t < m_nMovers; ++t) {
        const int32_t j = m_movers[t];
        if (j == a) continue;
        const float d = Dist(cr[j], cg[j], cb[j], R, G, B);
        if (d < bestD || (d == bestD && j < best)) {
          second = bestD;
          bestD = d;
          best = j;
        } else if (d < second) {
          second = d;
        }
      }
      if (Beyond(lbn, bestD)) {
        // Every centroid but those measured is beyond the bound.
        bound = second < std::numeric_limits<float>::infinity() ? std::min(lbn, FloorUnits(second)) : lbn;
        ++m_settled;
      } else {
        best = ScanCell(R, G, B, &bestD, &bound);
      }
    }
    state[i] = static_cast<uint32_t>(best) | (bound << 16);
    idx[i] = best;
    dist[i] = bestD;
    if ((i & 7) == 0) {
      // The slack, sampled: how far the bound may drop before this pixel
      // needs a scan.
      const double u = std::sqrt(static_cast<double>(bestD)) * kUnits;
      const double slack = static_cast<double>(bound) - u;
      const int bin = slack <= 0.0 ? 0 : slack >= 32.0 * kSlackBins ? kSlackBins - 1 : static_cast<int>(slack / 32.0);
      ++m_slack[bin];
      ++m_slackSamples;
    }
  }
}

}  // namespace vantrel
