#include "algorithms/kmeans/kmeans_fast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "algorithms/kmeans/kmeans_kernels.h"
#include "algorithms/kmeans/kmeans_plain.h"
#include "algorithms/pixel_sums.h"

namespace vantrel {

namespace kmeans_kernels {

int32_t NearestOneScalar(const Centroids& c, float R, float G, float B, float* dist) {
  return NearestCentroid(c.cr, c.cg, c.cb, 1, c.K, R, G, B, dist);
}

void NearestManyScalar(const Centroids& c, const float* R, const float* G, const float* B, int32_t n,
                       int32_t* idx, float* dist) {
  for (int32_t i = 0; i < n; ++i) idx[i] = NearestOneScalar(c, R[i], G[i], B[i], &dist[i]);
}

const Kernels& KernelsFor(SimdLevel level) {
  static const Kernels kPlain = {1, nullptr, &NearestOneScalar, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
#if defined(__i386__) || defined(__x86_64__)
  static const Kernels kSse2 = {kBlockSse2, &BlockPlanarSse2, &NearestOneSse2, nullptr, nullptr, nullptr, 0, 0,
                                nullptr,    0,                nullptr,         nullptr};
  static const Kernels kAvx2 = {kBlockAvx2,     &BlockPlanarAvx2, &NearestOneAvx2,    &BlockBytesAvx2,
                                &LookupAvx2,    &AccumulateAvx2,  kBanks,             0,
                                &AccumulateFewAvx2, kFewClusters, nullptr,            nullptr};
  // Sixteen banks up to 32 clusters: pixels of one cluster sixteen apart
  // (neighbours in a photograph often share one) do not wait on each
  // other's additions; 8 KiB of counters at most.
  static const Kernels kAvx512 = {kBlockAvx512,        &BlockPlanarAvx512, &NearestOneAvx2,  &BlockBytesAvx512,
                                  &LookupAvx2,         &AccumulateAvx512,  16,               32,
                                  &AccumulateFewAvx512, kFewClustersAvx512, &RunBytesAvx512, &RunGridAvx512};
  if (level >= SimdLevel::kAvx512) return kAvx512;
  if (level == SimdLevel::kAvx2) return kAvx2;
  if (level == SimdLevel::kSse2) return kSse2;
#else
  (void)level;
#endif
  return kPlain;
}

}  // namespace kmeans_kernels

namespace {

using kmeans_kernels::Centroids;

// Below this many clusters a cache lookup costs about what the kernel does.
constexpr int32_t kCacheMinClusters = 24;
// A pass of fewer pixels does not pay for clearing the cache.
constexpr int64_t kCacheMinPixels = int64_t{1} << 14;
constexpr int kCacheMinBits = 12;
constexpr int kCacheMaxBits = 16;

// The candidate grid: worth building from this many clusters on (below, a
// full scan costs about what finding the candidates does), for passes of at
// least kGridPixelsPerCell pixels per cell; its masks stay small up to
// kGridMaxClusters.
constexpr int32_t kGridMinClusters = 24;
constexpr int32_t kGridMaxClusters = 1024;
constexpr int64_t kGridPixelsPerCell = 16;
constexpr int32_t kMaxWords = kGridMaxClusters / 64;
constexpr int32_t kFineGridOnlyClusters = 64;
// There the first kProbePixels pixels of a pass go through the cache, which
// the pass keeps if it answered at least kProbeHitPercent of those after the
// first kProbeWarmPixels.
constexpr uint64_t kProbeWarmPixels = 16384;
constexpr uint64_t kProbePixels = 65536;
constexpr uint64_t kProbeHitPercent = 95;

// Bounds are taken with this much room for the rounding of the float
// distances (a few units of 2^-24, relative) and of the bounds themselves.
constexpr float kBoundRelative = 1.0e-5f;
constexpr float kBoundAbsolute = 1.0e-3f;
// Centroid values beyond this are left to the plain scan.
constexpr float kModerate = 1.0e15f;

using kmeans_kernels::kCacheHash;

inline uint32_t Colour(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

// The grid cells of n pixels, for a grid of 2^bits cells per channel.
template <int bits>
void CellsOf(const uint8_t* p, size_t step, int32_t n, uint16_t* cells) {
  constexpr int s = 8 - bits;
  for (int32_t i = 0; i < n; ++i, p += step) {
    cells[i] = static_cast<uint16_t>((p[0] >> s) | ((p[1] >> s) << bits) | ((p[2] >> s) << (2 * bits)));
  }
}

inline uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
inline float BitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace

bool KmeansAssigner::Allocate(int32_t K, SimdLevel level, int64_t pixelsPerPass) {
  // The AVX-512 grid kernel scans a block's candidates faster than the
  // cache answers a photograph's colours (which seldom repeat), up to
  // kFineGridOnlyClusters: there the grid, with its finer cells, and the
  // cache only for a pass whose first pixels it answers nearly all.
  const bool gridOnly = kmeans_kernels::KernelsFor(level).runGrid != nullptr && K <= kFineGridOnlyClusters;
  int cacheBits = 0;
  if (K >= kCacheMinClusters && pixelsPerPass >= kCacheMinPixels) {
    // About one slot for every 16 pixels of a pass.
    cacheBits = kCacheMinBits;
    while (cacheBits < kCacheMaxBits && (int64_t{16} << (cacheBits + 1)) <= pixelsPerPass) ++cacheBits;
  }
  int gridBits = 0;
  if (K >= kGridMinClusters && K <= kGridMaxClusters) {
    // 8 or 16 cells a channel, fewer on a small map: each cell worth its
    // share of the pass.
    gridBits = K > 64 || gridOnly ? 4 : 3;
    while (gridBits > 0 && (kGridPixelsPerCell << (3 * gridBits)) > pixelsPerPass) --gridBits;
  }
  if (!AllocateArrays(K, level, cacheBits, gridBits)) return false;
  m_probing = gridOnly && m_cacheSlots != 0;
  return true;
}

bool KmeansAssigner::AllocateWith(int32_t K, SimdLevel level, bool cache, int gridBits) {
  if (gridBits < 0 || gridBits > 4 || (gridBits > 0 && K > kGridMaxClusters)) return false;
  return AllocateArrays(K, level, cache ? kCacheMaxBits : 0, gridBits);
}

bool KmeansAssigner::AllocateArrays(int32_t K, SimdLevel level, int cacheBits, int gridBits) {
  if (K < 1) return false;
  m_probing = false;
  m_level = level;
  m_levelKernels = &kmeans_kernels::KernelsFor(level);
  m_K = K;
  m_Kpad = (K + 7) / 8 * 8;
  const size_t kp = static_cast<size_t>(m_Kpad);
  const size_t run = static_cast<size_t>(kRun);
  m_cent.reset(new (std::nothrow) float[4 * kp]);
  m_all.reset(new (std::nothrow) int32_t[kp]);
  m_list.reset(new (std::nothrow) int32_t[kp]);
  m_runF.reset(new (std::nothrow) float[5 * run]);
  m_runI.reset(new (std::nothrow) int32_t[3 * run]);
  m_runU.reset(new (std::nothrow) uint32_t[run]);
  m_cell.reset(new (std::nothrow) uint16_t[run]);
  m_banks = K <= kBankedMaxClusters ? kBanks : 1;
  if (K <= m_levelKernels->wideBanksUpTo && m_levelKernels->wideBanks > m_banks) m_banks = m_levelKernels->wideBanks;
  const size_t accItems = 4 * static_cast<size_t>(m_banks) * static_cast<size_t>(K);
  m_acc.reset(new (std::nothrow) uint32_t[accItems]);
  m_cacheSlots = 0;
  m_cacheShift = 0;
  m_cache.reset();
  // An entry keeps 16 bits of the winner.
  if (cacheBits > 0 && K <= 65536) {
    m_cache.reset(new (std::nothrow) uint64_t[size_t{1} << cacheBits]);
    if (!m_cache) return false;
    m_cacheSlots = uint32_t{1} << cacheBits;
    m_cacheShift = 24 - cacheBits;
  }
  m_gridBits = 0;
  m_words = 0;
  m_grid.reset();
  m_bounds.reset();
  size_t gridBytes = 0;
  if (gridBits > 0) {
    const size_t cells = size_t{1} << (3 * gridBits);
    const size_t words = (static_cast<size_t>(K) + 63) / 64;
    const size_t bounds = 2 * 3 * (size_t{1} << gridBits) * static_cast<size_t>(K);
    m_grid.reset(new (std::nothrow) uint64_t[cells * words]);
    m_bounds.reset(new (std::nothrow) float[bounds]);
    if (!m_grid || !m_bounds) return false;
    m_gridBits = gridBits;
    m_words = static_cast<int32_t>(words);
    gridBytes = sizeof(uint64_t) * cells * words + sizeof(float) * bounds;
  }
  if (!m_cent || !m_all || !m_list || !m_runF || !m_runI || !m_runU || !m_cell || !m_acc) return false;
  std::fill(m_acc.get(), m_acc.get() + accItems, 0u);
  m_unfolded = 0;
  m_cr = m_cent.get();
  m_cg = m_cr + kp;
  m_cb = m_cg + kp;
  m_ci = m_cb + kp;
  for (size_t k = 0; k < kp; ++k) {
    // Padding lies so far away that its distance is infinite.
    m_cr[k] = m_cg[k] = m_cb[k] = kmeans_kernels::kNeverNearest;
    m_ci[k] = static_cast<float>(k);
    m_all[k] = static_cast<int32_t>(k);
    m_list[k] = 0;
  }
  std::fill(m_runF.get(), m_runF.get() + 5 * run, 0.0f);
  std::fill(m_runI.get(), m_runI.get() + 3 * run, 0);
  std::fill(m_runU.get(), m_runU.get() + run, 0u);
  std::fill(m_cell.get(), m_cell.get() + run, uint16_t{0});
  m_R = m_runF.get();
  m_G = m_R + run;
  m_B = m_G + run;
  m_kdist = m_B + run;
  m_rdist = m_kdist + run;
  m_kidx = m_runI.get();
  m_ridx = m_kidx + run;
  m_missAt = m_ridx + run;
  m_missColour = m_runU.get();
  m_hits = m_lookups = m_scanned = m_blocks = 0;
  m_bytes = sizeof(float) * 4 * kp + 2 * sizeof(int32_t) * kp + sizeof(float) * 5 * run +
            sizeof(int32_t) * 3 * run + sizeof(uint32_t) * run + sizeof(uint16_t) * run +
            sizeof(uint64_t) * m_cacheSlots + gridBytes + sizeof(uint32_t) * accItems;
  return true;
}

void KmeansAssigner::BeginPass(const QorRGBf* centroids) {
  m_safe = true;
  for (int32_t k = 0; k < m_K; ++k) {
    m_cr[k] = centroids[k].r;
    m_cg[k] = centroids[k].g;
    m_cb[k] = centroids[k].b;
    for (float v : {m_cr[k], m_cg[k], m_cb[k]}) {
      if (!(v >= -kModerate && v <= kModerate)) m_safe = false;
    }
  }
  std::fill(m_acc.get(), m_acc.get() + 4 * static_cast<size_t>(m_banks) * static_cast<size_t>(m_K), 0u);
  m_unfolded = 0;
  // The winners of the last pass belong to its centroids.
  if (m_cacheSlots != 0) std::memset(m_cache.get(), 0, sizeof(uint64_t) * m_cacheSlots);
  m_useCache = m_cacheSlots != 0;
  m_probeCache = m_probing;
  m_probeLookups = m_probeHits = 0;
  if (m_gridBits != 0 && m_safe) BuildGrid();
  // The kernels of this pass: the level's, or the plain scan for centroids
  // the vector forms do not take.
  m_kernels = &kmeans_kernels::KernelsFor(m_safe ? m_level : SimdLevel::kScalar);
}

// For each cell of colours (a box of 2^(8 - gridBits) values per channel),
// U = the least over the centroids of the largest squared distance from the
// centroid to a colour of the cell, so the winner of every colour there is
// at most U away. A centroid whose smallest squared distance L to the cell
// is beyond U (with room for rounding) is farther than the winner from every
// colour of the cell: it is left out of the cell's mask.
void KmeansAssigner::BuildGrid() {
  const int gb = m_gridBits;
  const int32_t G = 1 << gb;
  const int32_t width = 256 >> gb;
  const size_t K = static_cast<size_t>(m_K);
  // bounds[((ch * G + i) * 2 + 0 or 1) * K + k]: the smallest and largest
  // squared distance along channel ch from centroid k to cell coordinate i.
  float* const bounds = m_bounds.get();
  const float* const chan[3] = {m_cr, m_cg, m_cb};
  for (int ch = 0; ch < 3; ++ch) {
    for (int32_t i = 0; i < G; ++i) {
      const float lo = static_cast<float>(i * width), hi = static_cast<float>(i * width + width - 1);
      float* mn = bounds + ((static_cast<size_t>(ch) * G + i) * 2) * K;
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
  auto lower = [&](int ch, int32_t i) { return bounds + ((static_cast<size_t>(ch) * G + i) * 2) * K; };
  const size_t words = static_cast<size_t>(m_words);
  for (int32_t b = 0; b < G; ++b) {
    for (int32_t g = 0; g < G; ++g) {
      for (int32_t r = 0; r < G; ++r) {
        const float* mnR = lower(0, r);
        const float* mnG = lower(1, g);
        const float* mnB = lower(2, b);
        const float* mxR = mnR + K;
        const float* mxG = mnG + K;
        const float* mxB = mnB + K;
        float U = std::numeric_limits<float>::infinity();
        for (size_t k = 0; k < K; ++k) U = std::min(U, mxR[k] + mxG[k] + mxB[k]);
        const float limit = U * (1.0f + kBoundRelative) + kBoundAbsolute;
        uint64_t* mask = m_grid.get() + static_cast<size_t>(CellOf(static_cast<uint32_t>(r * width),
                                                                    static_cast<uint32_t>(g * width),
                                                                    static_cast<uint32_t>(b * width))) *
                                            words;
        std::fill(mask, mask + words, uint64_t{0});
        for (size_t k = 0; k < K; ++k) {
          const float L = mnR[k] + mnG[k] + mnB[k];
          if (L * (1.0f - kBoundRelative) - kBoundAbsolute <= limit) mask[k / 64] |= uint64_t{1} << (k % 64);
        }
      }
    }
  }
}

int32_t KmeansAssigner::Candidates(const uint16_t* cells, int32_t n, const int32_t** list) {
  if (m_gridBits == 0 || !m_safe) {
    *list = m_all.get();
    m_scanned += static_cast<uint64_t>(m_K);
    ++m_blocks;
    return m_K;
  }
  int32_t count = 0;
  int32_t* out = m_list.get();
  const uint64_t* const grid = m_grid.get();
  if (m_words == 1) {
    // Branch-free: neighbouring pixels share cells only now and then.
    uint64_t u = 0;
    for (int32_t i = 0; i < n; ++i) u |= grid[cells[i]];
    while (u != 0) {
      out[count++] = __builtin_ctzll(u);
      u &= u - 1;
    }
  } else {
    const size_t words = static_cast<size_t>(m_words);
    uint64_t u[kMaxWords];
    for (size_t w = 0; w < words; ++w) u[w] = 0;
    for (int32_t i = 0; i < n; ++i) {
      const uint64_t* mask = grid + static_cast<size_t>(cells[i]) * words;
      for (size_t w = 0; w < words; ++w) u[w] |= mask[w];
    }
    for (size_t w = 0; w < words; ++w) {
      uint64_t bits = u[w];
      while (bits != 0) {
        out[count++] = static_cast<int32_t>(w * 64) + __builtin_ctzll(bits);
        bits &= bits - 1;
      }
    }
  }
  *list = out;
  m_scanned += static_cast<uint64_t>(count);
  ++m_blocks;
  return count;
}

void KmeansAssigner::NearestPlanar(int32_t n, int32_t* idx, float* dist) {
  const Centroids c{m_cr, m_cg, m_cb, m_ci, m_K, m_Kpad};
  const kmeans_kernels::Kernels& k = *m_kernels;
  if (k.blockPlanar == nullptr) {
    kmeans_kernels::NearestManyScalar(c, m_R, m_G, m_B, n, idx, dist);
    return;
  }
  for (int32_t i = 0; i < n; i += k.block) {
    const int32_t* list;
    const int32_t count = Candidates(m_cell.get() + i, std::min(k.block, n - i), &list);
    k.blockPlanar(c, list, count, m_R + i, m_G + i, m_B + i, idx + i, dist + i);
  }
}

int32_t KmeansAssigner::AssignOne(float R, float G, float B, float* dist) const {
  return m_kernels->nearestOne(Centroids{m_cr, m_cg, m_cb, m_ci, m_K, m_Kpad}, R, G, B, dist);
}

int32_t KmeansAssigner::AssignPixel(const uint8_t* px, float* dist) {
  if (m_cacheSlots == 0) return AssignOne(px[0], px[1], px[2], dist);
  const uint32_t h = (Colour(px) * kCacheHash) & 0xFFFFFFu;
  const uint32_t tag = (h & ((uint32_t{1} << m_cacheShift) - 1)) + 1;
  uint64_t& e = m_cache[h >> m_cacheShift];
  ++m_lookups;
  if ((e >> 48) == tag) {
    ++m_hits;
    *dist = BitsFloat(static_cast<uint32_t>(e));
    return static_cast<int32_t>((e >> 32) & 0xFFFFu);
  }
  const int32_t k = AssignOne(px[0], px[1], px[2], dist);
  e = static_cast<uint64_t>(FloatBits(*dist)) | (static_cast<uint64_t>(static_cast<uint32_t>(k)) << 32) |
      (static_cast<uint64_t>(tag) << 48);
  return k;
}

void KmeansAssigner::AssignInternal(const uint8_t* px, int32_t pixelSize, int32_t n, const int32_t** idx,
                                    const float** dist) {
  const size_t step = static_cast<size_t>(pixelSize);
  const bool grid = m_gridBits != 0 && m_safe;
  if (!m_useCache) {
#if defined(__i386__) || defined(__x86_64__)
    if (!grid && m_kernels->runBytes != nullptr && (pixelSize == 3 || pixelSize == 4)) {
      // Every centroid for every pixel: the whole run read in place.
      const Centroids c{m_cr, m_cg, m_cb, m_ci, m_K, m_Kpad};
      m_kernels->runBytes(c, px, pixelSize, n, m_kidx, m_kdist);
      const int32_t blocks = (n + m_kernels->block - 1) / m_kernels->block;
      m_scanned += static_cast<uint64_t>(m_K) * static_cast<uint64_t>(blocks);
      m_blocks += static_cast<uint64_t>(blocks);
      *idx = m_kidx;
      *dist = m_kdist;
      return;
    }
    if (grid && m_kernels->runGrid != nullptr && (pixelSize == 3 || pixelSize == 4)) {
      const Centroids c{m_cr, m_cg, m_cb, m_ci, m_K, m_Kpad};
      m_kernels->runGrid(c, m_grid.get(), m_gridBits, m_words, px, pixelSize, n, m_kidx, m_kdist, &m_scanned);
      m_blocks += static_cast<uint64_t>((n + m_kernels->block - 1) / m_kernels->block);
      *idx = m_kidx;
      *dist = m_kdist;
      return;
    }
#endif
    if (grid) {
      if (m_gridBits == 4) {
        CellsOf<4>(px, step, n, m_cell.get());
      } else if (m_gridBits == 3) {
        CellsOf<3>(px, step, n, m_cell.get());
      } else {
        const uint8_t* p = px;
        for (int32_t i = 0; i < n; ++i, p += step) m_cell[i] = CellOf(p[0], p[1], p[2]);
      }
    }
#if defined(__i386__) || defined(__x86_64__)
    if (m_kernels->blockBytes != nullptr && (pixelSize == 3 || pixelSize == 4)) {
      // Blocks read in place; the last, short one from a copy.
      const Centroids c{m_cr, m_cg, m_cb, m_ci, m_K, m_Kpad};
      const int32_t kB = m_kernels->block;
      alignas(64) uint8_t tail[kmeans_kernels::kBlockAvx512 * 4];
      for (int32_t i = 0; i < n; i += kB) {
        const int32_t m = std::min(kB, n - i);
        const uint8_t* p = px + static_cast<size_t>(i) * step;
        if (m < kB) {
          std::memset(tail, 0, sizeof tail);
          std::memcpy(tail, p, static_cast<size_t>(m) * step);
          p = tail;
        }
        const int32_t* list;
        const int32_t count = Candidates(m_cell.get() + i, m, &list);
        m_kernels->blockBytes(c, list, count, p, pixelSize, m_kidx + i, m_kdist + i);
      }
      *idx = m_kidx;
      *dist = m_kdist;
      return;
    }
#endif
    const uint8_t* p = px;
    for (int32_t i = 0; i < n; ++i, p += step) {
      m_R[i] = p[0];
      m_G[i] = p[1];
      m_B[i] = p[2];
    }
    NearestPlanar(n, m_kidx, m_kdist);
    *idx = m_kidx;
    *dist = m_kdist;
    return;
  }

  // Colours met before in this pass take their winner from the cache; the
  // others go through the kernel together and are remembered.
  const uint32_t tagMask = (uint32_t{1} << m_cacheShift) - 1;
  const int cacheShift = m_cacheShift;
  const uint64_t* const cache = m_cache.get();
  int32_t* const ridx = m_ridx;
  float* const rdist = m_rdist;
  int32_t nMiss = 0;
  const uint8_t* p = px;
  int32_t i = 0;
#if defined(__i386__) || defined(__x86_64__)
  if (m_levelKernels->lookup != nullptr && (pixelSize == 3 || pixelSize == 4)) {
    // Eight lookups at a time; the misses are listed in pixel order.
    constexpr int32_t kL = kmeans_kernels::kLookupAvx2;
    alignas(32) uint32_t hashed[kL];
    for (; i + kL <= n; i += kL, p += kL * step) {
      uint32_t miss = m_levelKernels->lookup(cache, cacheShift, p, pixelSize, ridx + i, rdist + i, hashed);
      while (miss != 0) {
        const int j = __builtin_ctz(miss);
        miss &= miss - 1;
        const uint8_t* q = p + static_cast<size_t>(j) * step;
        m_missAt[nMiss] = i + j;
        m_missColour[nMiss] = hashed[j];
        m_R[nMiss] = q[0];
        m_G[nMiss] = q[1];
        m_B[nMiss] = q[2];
        if (grid) m_cell[nMiss] = CellOf(q[0], q[1], q[2]);
        ++nMiss;
      }
    }
  }
#endif
  for (; i < n; ++i, p += step) {
    const uint32_t colour = Colour(p);
    const uint32_t h = (colour * kCacheHash) & 0xFFFFFFu;
    const uint64_t e = cache[h >> cacheShift];
    if ((e >> 48) == (h & tagMask) + 1) {
      ridx[i] = static_cast<int32_t>((e >> 32) & 0xFFFFu);
      rdist[i] = BitsFloat(static_cast<uint32_t>(e));
    } else {
      m_missAt[nMiss] = i;
      m_missColour[nMiss] = h;
      m_R[nMiss] = p[0];
      m_G[nMiss] = p[1];
      m_B[nMiss] = p[2];
      if (grid) m_cell[nMiss] = CellOf(p[0], p[1], p[2]);
      ++nMiss;
    }
  }
  m_lookups += static_cast<uint64_t>(n);
  m_hits += static_cast<uint64_t>(n - nMiss);
  if (m_probeCache) {
    // The pass keeps the cache only where it answers nearly every pixel
    // once it has filled.
    m_probeLookups += static_cast<uint64_t>(n);
    if (m_probeLookups > kProbeWarmPixels) m_probeHits += static_cast<uint64_t>(n - nMiss);
    if (m_probeLookups >= kProbePixels) {
      m_probeCache = false;
      if (m_probeHits * 100 < (m_probeLookups - kProbeWarmPixels) * kProbeHitPercent) m_useCache = false;
    }
  }
  if (nMiss > 0) {
    NearestPlanar(nMiss, m_kidx, m_kdist);
    for (int32_t j = 0; j < nMiss; ++j) {
      const int32_t at = m_missAt[j];
      const uint32_t h = m_missColour[j];
      m_ridx[at] = m_kidx[j];
      m_rdist[at] = m_kdist[j];
      m_cache[h >> m_cacheShift] = static_cast<uint64_t>(FloatBits(m_kdist[j])) |
                                   (static_cast<uint64_t>(static_cast<uint32_t>(m_kidx[j])) << 32) |
                                   (static_cast<uint64_t>((h & tagMask) + 1) << 48);
    }
  }
  *idx = m_ridx;
  *dist = m_rdist;
}

void KmeansAssigner::AssignRun(const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx, float* dist) {
  const int32_t* i0;
  const float* d0;
  AssignInternal(px, pixelSize, n, &i0, &d0);
  std::copy(i0, i0 + n, idx);
  std::copy(d0, d0 + n, dist);
}

namespace {

// The mask pixel of index k: low byte first, as many bytes as the mask has.
inline void PutIndex(uint8_t* q, int32_t maskSize, int32_t k) {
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

}  // namespace

int64_t KmeansAssigner::Row(JobProgress& progress, const uint8_t* in, int32_t inSize, uint8_t* mask,
                            int32_t maskSize, int32_t n, const KmeansFigures& f, bool* cancelled) {
  const size_t inStep = static_cast<size_t>(inSize);
  const size_t maskStep = static_cast<size_t>(maskSize);
  *cancelled = false;
  int64_t done = 0;
  for (int32_t off = 0; off < n; off += kRun) {
    const int32_t m = std::min(kRun, n - off);
    const uint8_t* p = in + static_cast<size_t>(off) * inStep;
    uint8_t* q = mask + static_cast<size_t>(off) * maskStep;
    // The assignment is a pure function of the colours and the pass's
    // centroids, and the figures live in the module: only the progress
    // calls are seen from outside, and they keep their order.
    const int32_t* idx;
    const float* dist;
    AssignInternal(p, inSize, m, &idx, &dist);
    const int32_t go = progress.Steps(m, cancelled);
    // Sums and counts by turns into the banks, without a branch on the
    // cluster; the largest distance and the farthest colour pixel by pixel:
    // the first pixel in visiting order to reach the largest.
    if (m_unfolded + go > std::min(m_foldLimit, kFoldPixels)) Fold(f);
    m_unfolded += go;
    float* const maxDist = f.maxDist;
    uint32_t* const acc = m_acc.get();
    const size_t bankStride = 4 * static_cast<size_t>(m_K);
    const unsigned bankMask = static_cast<unsigned>(m_banks - 1);
#if defined(__i386__) || defined(__x86_64__)
    if (m_levelKernels->accumulateFew != nullptr && m_K <= m_levelKernels->fewClusters) {
      m_levelKernels->accumulateFew(p, inSize, idx, dist, go, q, maskSize, acc, bankStride, bankMask, maxDist,
                                    f.farthest, m_K);
      done += go;
      if (*cancelled) return done;
      continue;
    }
    if (m_levelKernels->accumulate != nullptr) {
      m_levelKernels->accumulate(p, inSize, idx, dist, go, q, maskSize, acc, bankStride, bankMask, maxDist,
                                 f.farthest, m_K);
      done += go;
      if (*cancelled) return done;
      continue;
    }
#endif
    for (int32_t i = 0; i < go; ++i, p += inStep, q += maskStep) {
      const int32_t k = idx[i];
      PutIndex(q, maskSize, k);
      AddToCounters(p, acc + (static_cast<unsigned>(i) & bankMask) * bankStride + 4 * static_cast<size_t>(k));
      const float d = dist[i];
      if (d > maxDist[k]) {
        maxDist[k] = d;
        float* far = f.farthest + 3 * static_cast<size_t>(k);
        far[0] = p[0];
        far[1] = p[1];
        far[2] = p[2];
      }
    }
    done += go;
    if (*cancelled) return done;
  }
  return done;
}

void KmeansAssigner::EndPass(const KmeansFigures& f) { Fold(f); }

void KmeansAssigner::Fold(const KmeansFigures& f) {
  const size_t K = static_cast<size_t>(m_K);
  for (int32_t b = 0; b < m_banks; ++b) {
    uint32_t* a = m_acc.get() + static_cast<size_t>(b) * 4 * K;
    for (size_t k = 0; k < K; ++k, a += 4) {
      f.sums[3 * k] += a[0];
      f.sums[3 * k + 1] += a[1];
      f.sums[3 * k + 2] += a[2];
      f.counts[k] += a[3];
      a[0] = a[1] = a[2] = a[3] = 0;
    }
  }
  m_unfolded = 0;
}

}  // namespace vantrel
