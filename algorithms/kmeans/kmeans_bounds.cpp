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

// A lower bound, in units, on the distance whose plain float square is d:
// the float square lies within a few units of 2^-24 of the exact one, the
// float root within one more, far inside the 1/128 and the unit taken off.
inline uint32_t FloorUnits(float d) {
  const float q = std::sqrt(d) * 127.99f;
  if (!(q < 65535.0f)) return kMaxUnits;
  const uint32_t u = static_cast<uint32_t>(q);
  return u > 0 ? u - 1 : 0;
}

// Whether every centroid at least lb units away is strictly farther, in
// the plain float distances, than one at float distance d. The bound is
// taken 3 units short and its square 4e-5 short: the float distance of a
// centroid at real distance r is at least r^2 (1 - 4e-7).
inline bool Beyond(uint32_t lb, float d) {
  const float lo = std::max(static_cast<float>(lb) - 3.0f, 0.0f) * static_cast<float>(1.0 / kUnits);
  return lo * lo * (1.0f - 4.0e-5f) > d;
}

constexpr int32_t kCellCount = 1 << 12;

size_t FixedBytes(int32_t K) {
  const size_t k = static_cast<size_t>(K);
  const size_t words = (k + 63) / 64;
  const size_t run = static_cast<size_t>(KmeansBounds::kRun) + 16;
  return sizeof(int32_t) * static_cast<size_t>(KmeansBounds::kRun) + sizeof(float) * 7 * k + sizeof(uint32_t) * k + 2 * sizeof(int32_t) * k + sizeof(float) * 2 * 3 * 16 * k +
         (sizeof(uint64_t) * words + sizeof(uint32_t) + sizeof(uint64_t) + 2 * sizeof(uint32_t)) * kCellCount +
         (5 * sizeof(float) + 4 * sizeof(int32_t)) * run;
}

}  // namespace

namespace {
bool g_inUse = false;
}  // namespace

bool KmeansBounds::InUse() { return g_inUse; }
void KmeansBounds::SetInUse(bool on) { g_inUse = on; }

bool KmeansBounds::Pays(int32_t K, int64_t pixels) {
  if (K < kMinClusters || K > kMaxClusters || pixels <= 0) return false;
  const int64_t perPixelCap = static_cast<int64_t>((kMaxBytes - FixedBytes(K)) / sizeof(uint32_t));
  return pixels <= perPixelCap;
}

bool KmeansBounds::Allocate(int32_t K, int64_t pixels, SimdLevel level) {
  m_bytes = 0;
  m_two = kmeans_kernels::TwoKernelFor(level);
#if defined(__i386__) || defined(__x86_64__)
  m_settleAvx512 = level >= SimdLevel::kAvx512;
  m_gridAvx512 = level >= SimdLevel::kAvx512;
#endif
  if (!Pays(K, pixels) || m_two.blockPlanar == nullptr || m_two.block > kMaxBlock) return false;
  const size_t k = static_cast<size_t>(K);
  const size_t words = (k + 63) / 64;
  const size_t run = static_cast<size_t>(kRun + kMaxBlock);
  m_state.reset(new (std::nothrow) uint32_t[static_cast<size_t>(pixels)]);
  m_cent.reset(new (std::nothrow) float[7 * k]);
  m_drift.reset(new (std::nothrow) uint32_t[k]);
  m_order.reset(new (std::nothrow) int32_t[k]);
  m_list.reset(new (std::nothrow) int32_t[k]);
  m_axis.reset(new (std::nothrow) float[2 * 3 * 16 * k]);
  m_cellMask.reset(new (std::nothrow) uint64_t[kCells * words]);
  m_cellPass.reset(new (std::nothrow) uint32_t[kCells]);
  m_openF.reset(new (std::nothrow) float[5 * run]);
  m_openI.reset(new (std::nothrow) int32_t[2 * run]);
  m_openCell.reset(new (std::nothrow) int32_t[run]);
  m_cellMovers.reset(new (std::nothrow) uint64_t[kCells]);
  m_cellLb.reset(new (std::nothrow) uint32_t[kCells]);
  m_moverPass.reset(new (std::nothrow) uint32_t[kCells]);
  m_runCell.reset(new (std::nothrow) int32_t[kRun]);
  m_oPx.reset(new (std::nothrow) uint32_t[run]);
  if (!m_cellMovers || !m_cellLb || !m_moverPass || !m_runCell || !m_oPx) return false;
  std::fill(m_oPx.get(), m_oPx.get() + run, 0u);
  if (!m_state || !m_cent || !m_drift || !m_order || !m_list || !m_axis || !m_cellMask || !m_cellPass || !m_openF ||
      !m_openI || !m_openCell) {
    return false;
  }
  m_K = K;
  m_words = static_cast<int32_t>(words);
  m_pixelsPerPass = pixels;
  m_cr = m_cent.get();
  m_cg = m_cr + k;
  m_cb = m_cg + k;
  m_pr = m_cb + k;
  m_pg = m_pr + k;
  m_pb = m_pg + k;
  m_ci = m_pb + k;
  std::fill(m_cent.get(), m_cent.get() + 6 * k, 0.0f);
  for (size_t i = 0; i < k; ++i) m_ci[i] = static_cast<float>(i);
  std::fill(m_openF.get(), m_openF.get() + 5 * run, 0.0f);
  std::fill(m_openI.get(), m_openI.get() + 2 * run, 0);
  std::fill(m_openCell.get(), m_openCell.get() + run, 0);
  m_oR = m_openF.get();
  m_oG = m_oR + run;
  m_oB = m_oG + run;
  m_oDist = m_oB + run;
  m_oSecond = m_oDist + run;
  m_oAt = m_openI.get();
  m_oIdx = m_oAt + run;
  std::fill(m_cellPass.get(), m_cellPass.get() + kCells, 0u);
  std::fill(m_moverPass.get(), m_moverPass.get() + kCells, 0u);
  std::fill(m_cellMovers.get(), m_cellMovers.get() + kCells, uint64_t{0});
  std::fill(m_cellLb.get(), m_cellLb.get() + kCells, 0u);
  std::fill(m_runCell.get(), m_runCell.get() + kRun, 0);
  m_pass = 0;
  m_valid = m_usable = false;
  m_cursor = 0;
  m_nMovers = 0;
  m_drop = 0;
  m_passScans = m_passScanned = 0;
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
  m_passScans = m_passScanned = 0;

  // The box bounds of the cells along each channel; every cell's
  // candidates are built afresh on its first pixel.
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
  if (++m_pass == 0) {
    std::fill(m_cellPass.get(), m_cellPass.get() + kCells, 0u);
    std::fill(m_moverPass.get(), m_moverPass.get() + kCells, 0u);
    m_pass = 1;
  }
}

// The centroids that moved farthest, up to a quarter of them, are left out
// of the drop of the bounds: each cell measures those near it, and bounds
// the others by their distance to the cell.
void KmeansBounds::ChooseMovers() {
  const int32_t m = std::min(kMaxMovers, m_K / 4);
  int32_t* const order = m_order.get();
  for (int32_t k = 0; k < m_K; ++k) order[k] = k;
  const uint32_t* const drift = m_drift.get();
  std::partial_sort(order, order + m + 1, order + m_K, [drift](int32_t a, int32_t b) {
    return drift[a] > drift[b] || (drift[a] == drift[b] && a < b);
  });
  m_nMovers = m;
  std::copy(order, order + m, m_movers);
  m_drop = drift[order[m]];
}

// A mover is measured for the colours of a cell where its smallest squared
// distance to the cell is within four times U (the least over the centroids
// of the largest squared distance to a colour of the cell, so every
// colour's winner is within U): a mover beyond is more than twice as far
// as the winner, and its distance to the cell bounds it.
void KmeansBounds::BuildMovers(int32_t cell) {
  const size_t K = static_cast<size_t>(m_K);
  auto axis = [&](int ch, int32_t i) { return m_axis.get() + ((static_cast<size_t>(ch) * 16 + i) * 2) * K; };
  const float* mnR = axis(0, cell & 15);
  const float* mnG = axis(1, (cell >> 4) & 15);
  const float* mnB = axis(2, cell >> 8);
  uint64_t measured = 0;
  uint32_t lb = kMaxUnits;
  if (m_nMovers > 0) {
    const float* mxR = mnR + K;
    const float* mxG = mnG + K;
    const float* mxB = mnB + K;
    float U = std::numeric_limits<float>::infinity();
    for (size_t k = 0; k < K; ++k) U = std::min(U, mxR[k] + mxG[k] + mxB[k]);
    const float limit = 4.0f * U * (1.0f + kBoxRelative) + kBoxAbsolute;
    for (int32_t t = 0; t < m_nMovers; ++t) {
      const size_t j = static_cast<size_t>(m_movers[t]);
      const float L = (mnR[j] + mnG[j] + mnB[j]) * (1.0f - kBoxRelative) - kBoxAbsolute;
      if (L <= limit) {
        measured |= uint64_t{1} << t;
      } else {
        lb = std::min(lb, FloorUnits(L));
      }
    }
  }
  m_cellMovers[cell] = measured;
  m_cellLb[cell] = lb;
  m_moverPass[cell] = m_pass;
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
  const float limit = u2 * (1.0f + kBoxRelative) + kBoxAbsolute;
  uint64_t* const mask = m_cellMask.get() + static_cast<size_t>(cell) * static_cast<size_t>(m_words);
  std::fill(mask, mask + m_words, uint64_t{0});
  for (size_t k = 0; k < K; ++k) {
    const float L = mnR[k] + mnG[k] + mnB[k];
    if (L * (1.0f - kBoxRelative) - kBoxAbsolute <= limit) mask[k / 64] |= uint64_t{1} << (k % 64);
  }
  m_cellPass[cell] = m_pass;
}

void KmeansBounds::ScanOpen(uint32_t* state, int32_t* idx, float* dist) {
  const int32_t block = m_two.block;
  const int32_t n = m_nOpen;
  // The last block is filled up with copies of the last open pixel.
  for (int32_t i = n; i % block != 0; ++i) {
    m_oR[i] = m_oR[n - 1];
    m_oG[i] = m_oG[n - 1];
    m_oB[i] = m_oB[n - 1];
    m_openCell[i] = m_openCell[n - 1];
  }
  const kmeans_kernels::Centroids c{m_cr, m_cg, m_cb, m_ci, m_K, m_K};
  const size_t words = static_cast<size_t>(m_words);
  const uint64_t* const masks = m_cellMask.get();
  int32_t* const list = m_list.get();
  const int32_t* const cells = m_openCell.get();
  const int32_t padded = (n + block - 1) / block * block;
  for (int32_t i = 0; i < padded; ++i) {
    if (m_cellPass[cells[i]] != m_pass) BuildCell(cells[i]);
  }
  for (int32_t i0 = 0; i0 < n; i0 += block) {
    // The union of the block's candidates, word by word in a register,
    // over its distinct cells (neighbours often share one).
    const uint64_t* distinct[kMaxBlock];
    int32_t nDistinct = 0;
    for (int32_t i = i0, last = -1; i < i0 + block; ++i) {
      if (cells[i] == last) continue;
      last = cells[i];
      distinct[nDistinct++] = masks + static_cast<size_t>(last) * words;
    }
    int32_t count = 0;
    for (size_t w = 0; w < words; ++w) {
      uint64_t bits = 0;
      for (int32_t j = 0; j < nDistinct; ++j) bits |= distinct[j][w];
      while (bits != 0) {
        list[count++] = static_cast<int32_t>(w * 64) + __builtin_ctzll(bits);
        bits &= bits - 1;
      }
    }
    m_two.blockPlanar(c, list, count, m_oR + i0, m_oG + i0, m_oB + i0, m_oIdx + i0, m_oDist + i0, m_oSecond + i0);
    m_passScanned += static_cast<uint64_t>(count);
    m_scanned += static_cast<uint64_t>(count) * static_cast<uint64_t>(block);
    ++m_passScans;
  }
  PlaceOpen(state, idx, dist);
}

void KmeansBounds::PlaceOpen(uint32_t* state, int32_t* idx, float* dist) {
  for (int32_t j = 0; j < m_nOpen; ++j) {
    const int32_t at = m_oAt[j];
    const int32_t best = m_oIdx[j];
    idx[at] = best;
    dist[at] = m_oDist[j];
    state[at] = static_cast<uint32_t>(best) | (FloorUnits(m_oSecond[j]) << 16);
  }
  m_nOpen = 0;
}

void KmeansBounds::AssignRun(const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx, float* dist) {
  const size_t step = static_cast<size_t>(pixelSize);
  m_pixels += static_cast<uint64_t>(n);
  if (!m_usable || n > kRun || m_cursor + n > m_pixelsPerPass) {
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
  int32_t* const cells = m_runCell.get();
  {
    // Each cell met is made ready on its first pixel of the pass (its
    // movers, and its candidates where the grid kernel reads the open
    // pixels, which needs those of all).
    const uint8_t* p = px;
    for (int32_t i = 0; i < n; ++i, p += step) cells[i] = (p[0] >> 4) | ((p[1] >> 4) << 4) | ((p[2] >> 4) << 8);
    uint32_t* const ready = m_moverPass.get();
    for (int32_t i = 0; i < n; ++i) {
      const int32_t cell = cells[i];
      if (ready[cell] == m_pass) continue;
      BuildMovers(cell);
      if (m_gridAvx512) BuildCell(cell);
    }
  }
#if defined(__i386__) || defined(__x86_64__)
  if (m_gridAvx512) {
    const kmeans_kernels::Centroids c{m_cr, m_cg, m_cb, m_ci, m_K, m_K};
    uint32_t* const bound = reinterpret_cast<uint32_t*>(m_oSecond);
    uint64_t scanned = 0;
    if (!m_valid) {
      // Every pixel open: the run read in place, the results in place.
      kmeans_kernels::RunGridTwoAvx512(c, m_cellMask.get(), m_words, px, pixelSize, n, idx, dist, bound, &scanned);
      for (int32_t i = 0; i < n; ++i) state[i] = static_cast<uint32_t>(idx[i]) | (bound[i] << 16);
      m_nOpen = n;
    } else {
      const kmeans_kernels::SettleArgs args{m_cr,     m_cg,   m_cb,    m_movers,           m_nMovers,
                                            m_drop,   px,     pixelSize, m_cellMovers.get(), m_cellLb.get(),
                                            state,    idx,    dist,    m_oR,               m_oG,
                                            m_oB,     m_openCell.get(), m_oAt, m_oPx.get()};
      m_nOpen = kmeans_kernels::SettleAvx512(args, n);
      m_settled += static_cast<uint64_t>(n - m_nOpen);
      kmeans_kernels::RunGridTwoAvx512(c, m_cellMask.get(), m_words, reinterpret_cast<const uint8_t*>(m_oPx.get()),
                                       4, m_nOpen, m_oIdx, m_oDist, bound, &scanned);
      for (int32_t j = 0; j < m_nOpen; ++j) {
        const int32_t at = m_oAt[j];
        idx[at] = m_oIdx[j];
        dist[at] = m_oDist[j];
        state[at] = static_cast<uint32_t>(m_oIdx[j]) | (bound[j] << 16);
      }
    }
    m_passScanned += scanned / 16;
    m_passScans += static_cast<uint64_t>((m_nOpen + 15) / 16);
    m_scanned += scanned;
    m_nOpen = 0;
    return;
  }
  if (m_valid && m_settleAvx512) {
    const kmeans_kernels::SettleArgs args{m_cr,    m_cg,  m_cb,          m_movers,     m_nMovers, m_drop,
                                          px,      pixelSize, m_cellMovers.get(), m_cellLb.get(),
                                          state,   idx,   dist,          m_oR,         m_oG,      m_oB,
                                          m_openCell.get(), m_oAt, nullptr};
    m_nOpen = kmeans_kernels::SettleAvx512(args, n);
    m_settled += static_cast<uint64_t>(n - m_nOpen);
  } else
#endif
  {
    m_nOpen = SettleRun(px, pixelSize, n, state, idx, dist);
  }
  if (m_nOpen > 0) ScanOpen(state, idx, dist);
}

int32_t KmeansBounds::SettleRun(const uint8_t* px, int32_t pixelSize, int32_t n, uint32_t* state, int32_t* idx,
                                float* dist) {
  const size_t step = static_cast<size_t>(pixelSize);
  const float* const cr = m_cr;
  const float* const cg = m_cg;
  const float* const cb = m_cb;
  float* const oR = m_oR;
  float* const oG = m_oG;
  float* const oB = m_oB;
  int32_t* const oCell = m_openCell.get();
  int32_t* const oAt = m_oAt;
  const uint32_t drop = m_drop;
  const int32_t* const cells = m_runCell.get();
  int32_t nOpen = 0;
  uint64_t settled = 0;
  // Every pixel is written as settled and listed as open; the list's count
  // moves on only for those the bound does not settle (their results come
  // from the scan).
  const uint8_t* p = px;
  for (int32_t i = 0; i < n; ++i, p += step) {
    const float R = p[0], G = p[1], B = p[2];
    oR[nOpen] = R;
    oG[nOpen] = G;
    oB[nOpen] = B;
    const int32_t cell = cells[i];
    oCell[nOpen] = cell;
    oAt[nOpen] = i;
    if (!m_valid) {
      ++nOpen;
      continue;
    }
    const uint32_t s = state[i];
    const int32_t a = static_cast<int32_t>(s & 0xFFFFu);
    const uint32_t lb = s >> 16;
    const uint32_t lbn = std::min(lb > drop ? lb - drop : 0, m_cellLb[cell]);
    int32_t best = a;
    float bestD = Dist(cr[a], cg[a], cb[a], R, G, B);
    float second = std::numeric_limits<float>::infinity();
    for (uint64_t bits = m_cellMovers[cell]; bits != 0; bits &= bits - 1) {
      const int32_t j = m_movers[__builtin_ctzll(bits)];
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
    // Settled: every centroid but those measured is beyond the bound.
    const bool ok = Beyond(lbn, bestD);
    state[i] = static_cast<uint32_t>(best) | (std::min(lbn, FloorUnits(second)) << 16);
    idx[i] = best;
    dist[i] = bestD;
    settled += ok ? 1 : 0;
    nOpen += ok ? 0 : 1;
  }
  m_settled += settled;
  return nOpen;
}

}  // namespace vantrel
