/*
 * Finds the nearest centroid for runs of pixels and turns the answers into the mask, sums and
 * counts of a clustering pass. An allocation has to succeed first, then BeginPass loads the
 * centroids, and Row or AssignRun may follow as often as the pass needs. Both go through
 * AssignInternal, which hands a run straight to the kernel of the chosen instruction level or,
 * with the cache on, looks each colour up and hands over the misses. The two Integrate functions
 * work apart from the assigner: they read the two-byte indices of a mask, one to add up channel
 * sums, the other to paint colours.
 */
#include "kmeans_fast.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kmeans_fast_kernels.h"

namespace vantrel {

namespace kmeans_kernels {

// The plain scan: cluster 0 first, a later cluster only when strictly nearer.
int32_t NearestOneScalar(const Centroids& c, float R, float G, float B, float* dist) {
  // Cluster 0 is read without a check, so K must be at least 1; AllocateArrays refuses less.
  int32_t best = 0;
  float bestD;
  {
    const float dr = c.cr[0] - R, dg = c.cg[0] - G, db = c.cb[0] - B;
    bestD = dr * dr + dg * dg;
    bestD = bestD + db * db;
  }
  for (int32_t k = 1; k < c.K; ++k) {
    const float dr = c.cr[k] - R, dg = c.cg[k] - G, db = c.cb[k] - B;
    // The sum is built in two steps so that it rounds in the same order as the vector kernels;
    // another order could change the last bits and with them the winner of a near tie.
    float d = dr * dr + dg * dg;
    d = d + db * db;
    // With reds of 10 and 20 and a pixel red of 15, the other channels equal, both distances are
    // 25 and the lower index stays.
    if (d < bestD) {
      bestD = d;
      best = k;
    }
  }
  *dist = bestD;
  return best;
}

void NearestManyScalar(const Centroids& c, const float* R, const float* G, const float* B, int32_t n,
                       int32_t* idx, float* dist) {
  for (int32_t i = 0; i < n; ++i) idx[i] = NearestOneScalar(c, R[i], G[i], B[i], &dist[i]);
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

// Colours are hashed by a multiplication modulo 2^24, a bijection: the slot
// (the top bits) and the tag (the rest) together name the colour.
constexpr uint32_t kHashFactor = 0x9E3779B1u;

inline uint32_t Colour(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

// The bits are copied rather than converted, so a cached distance comes back exactly as the kernel
// gave it.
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
  // Zero bits means no cache. 2^14 pixels get the minimum of 12 bits, as 16 << 13 is already more;
  // 1,000,000 pixels get 15, since 16 << 15 is 524,288 but 16 << 16 is 1,048,576.
  int bits = 0;
  if (K >= kCacheMinClusters && pixelsPerPass >= kCacheMinPixels) {
    // About one slot for every 16 pixels of a pass.
    bits = kCacheMinBits;
    while (bits < kCacheMaxBits && (int64_t{16} << (bits + 1)) <= pixelsPerPass) ++bits;
  }
  return AllocateArrays(K, level, bits);
}

// Passes over both size thresholds: with cache true even a small K gets the largest table.
bool KmeansAssigner::AllocateWithCache(int32_t K, SimdLevel level, bool cache) {
  return AllocateArrays(K, level, cache ? kCacheMaxBits : 0);
}

bool KmeansAssigner::AllocateArrays(int32_t K, SimdLevel level, int cacheBits) {
  if (K < 1) return false;
  m_level = level;
  m_K = K;
  // Rounded up to whole groups of 8 for the vector kernels: K = 25 gives 32 entries, 7 of them
  // padding.
  m_Kpad = (K + 7) / 8 * 8;
  const size_t kp = static_cast<size_t>(m_Kpad);
  const size_t run = static_cast<size_t>(kRun);
  m_cent.reset(new (std::nothrow) float[4 * kp]);
  m_runF.reset(new (std::nothrow) float[5 * run]);
  m_runI.reset(new (std::nothrow) int32_t[3 * run]);
  m_runU.reset(new (std::nothrow) uint32_t[run]);
  m_cacheSlots = 0;
  m_cacheShift = 0;
  m_cache.reset();
  if (cacheBits > 0) {
    // The cache is optional: if this allocation fails, the slot count stays 0 and AssignInternal
    // takes the uncached path with the same results. The entries are uninitialised until BeginPass
    // clears them.
    m_cache.reset(new (std::nothrow) uint64_t[size_t{1} << cacheBits]);
    if (m_cache) {
      m_cacheSlots = uint32_t{1} << cacheBits;
      m_cacheShift = 24 - cacheBits;
    }
  }
  if (!m_cent || !m_runF || !m_runI || !m_runU) return false;
  m_cr = m_cent.get();
  m_cg = m_cr + kp;
  m_cb = m_cg + kp;
  m_ci = m_cb + kp;
  for (size_t k = 0; k < kp; ++k) {
    // Padding lies so far away that its distance is infinite.
    m_cr[k] = m_cg[k] = m_cb[k] = kmeans_kernels::kNeverNearest;
    m_ci[k] = static_cast<float>(k);
  }
  // Kernels may read lanes past n, up to the next multiple of 16, so the scratch lanes need
  // defined values from the start.
  std::fill(m_runF.get(), m_runF.get() + 5 * run, 0.0f);
  std::fill(m_runI.get(), m_runI.get() + 3 * run, 0);
  std::fill(m_runU.get(), m_runU.get() + run, 0u);
  m_R = m_runF.get();
  m_G = m_R + run;
  m_B = m_G + run;
  m_kdist = m_B + run;
  m_rdist = m_kdist + run;
  m_kidx = m_runI.get();
  m_ridx = m_kidx + run;
  m_missAt = m_ridx + run;
  m_missColour = m_runU.get();
  m_hits = m_lookups = 0;
  m_bytes = sizeof(float) * 4 * kp + sizeof(float) * 5 * run + sizeof(int32_t) * 3 * run + sizeof(uint32_t) * run +
            sizeof(uint64_t) * m_cacheSlots;
  return true;
}

// Must run before the first assignment and again whenever the centroids change, because they are
// copied here. Entries from K on keep their padding value.
void KmeansAssigner::BeginPass(const QorRGBf* centroids) {
  for (int32_t k = 0; k < m_K; ++k) {
    m_cr[k] = centroids[k].r;
    m_cg[k] = centroids[k].g;
    m_cb[k] = centroids[k].b;
  }
  // The winners of the last pass belong to its centroids.
  if (m_cacheSlots != 0) std::memset(m_cache.get(), 0, sizeof(uint64_t) * m_cacheSlots);
}

// Works on the first n pixels staged in m_R, m_G and m_B. idx and dist must have room for the
// lanes a kernel writes past n, which is why the member buffers are passed rather than a caller's.
void KmeansAssigner::Nearest(int32_t n, int32_t* idx, float* dist) const {
  const Centroids c{m_cr, m_cg, m_cb, m_ci, m_K, m_Kpad};
  switch (m_level) {
#if defined(__i386__) || defined(__x86_64__)
    case SimdLevel::kAvx2:
      kmeans_kernels::NearestManyAvx2(c, m_R, m_G, m_B, n, idx, dist);
      return;
    case SimdLevel::kSse2:
      kmeans_kernels::NearestManySse2(c, m_R, m_G, m_B, n, idx, dist);
      return;
#endif
    default:
      kmeans_kernels::NearestManyScalar(c, m_R, m_G, m_B, n, idx, dist);
      return;
  }
}

int32_t KmeansAssigner::AssignOne(float R, float G, float B, float* dist) const {
  const Centroids c{m_cr, m_cg, m_cb, m_ci, m_K, m_Kpad};
  switch (m_level) {
#if defined(__i386__) || defined(__x86_64__)
    case SimdLevel::kAvx2:
      return kmeans_kernels::NearestOneAvx2(c, R, G, B, dist);
    case SimdLevel::kSse2:
      return kmeans_kernels::NearestOneSse2(c, R, G, B, dist);
#endif
    default:
      return kmeans_kernels::NearestOneScalar(c, R, G, B, dist);
  }
}

// n must not exceed kRun, the size of the scratch buffers. The pointers handed back lead into
// those buffers, so the next call overwrites what they show.
void KmeansAssigner::AssignInternal(const uint8_t* px, int32_t pixelSize, int32_t n, const int32_t** idx,
                                    const float** dist) {
  const size_t step = static_cast<size_t>(pixelSize);
  if (m_cacheSlots == 0) {
#if defined(__i386__) || defined(__x86_64__)
    if (m_level == SimdLevel::kAvx2 && (pixelSize == 3 || pixelSize == 4)) {
      const Centroids c{m_cr, m_cg, m_cb, m_ci, m_K, m_Kpad};
      kmeans_kernels::NearestBytesAvx2(c, px, pixelSize, n, m_kidx, m_kdist);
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
    Nearest(n, m_kidx, m_kdist);
    *idx = m_kidx;
    *dist = m_kdist;
    return;
  }

  // Colours met before in this pass take their winner from the cache; the
  // others go through the kernel together and are remembered.
  const uint32_t tagMask = (uint32_t{1} << m_cacheShift) - 1;
  int32_t nMiss = 0;
  const uint8_t* p = px;
  for (int32_t i = 0; i < n; ++i, p += step) {
    const uint32_t colour = Colour(p);
    // With 12 cache bits, colour 1 hashes to 0x3779B1: slot 0x377, tag 0x9B1. Equal slot and tag
    // therefore mean the same colour, and a hit needs no further comparison.
    const uint32_t h = (colour * kHashFactor) & 0xFFFFFFu;
    const uint64_t e = m_cache[h >> m_cacheShift];
    // The tag is stored plus one so that a cleared entry, whose top bits are 0, matches no colour,
    // not even one with tag 0.
    if ((e >> 48) == (h & tagMask) + 1) {
      m_ridx[i] = static_cast<int32_t>((e >> 32) & 0xFFFFu);
      m_rdist[i] = BitsFloat(static_cast<uint32_t>(e));
    } else {
      // Misses are packed to the front of the planar buffers, and m_missAt keeps the place in the
      // run each came from. Nothing is stored during this loop, so a new colour occurring twice in
      // one run misses twice.
      m_missAt[nMiss] = i;
      m_missColour[nMiss] = h;
      m_R[nMiss] = p[0];
      m_G[nMiss] = p[1];
      m_B[nMiss] = p[2];
      ++nMiss;
    }
  }
  m_lookups += static_cast<uint64_t>(n);
  m_hits += static_cast<uint64_t>(n - nMiss);
  if (nMiss > 0) {
    Nearest(nMiss, m_kidx, m_kdist);
    for (int32_t j = 0; j < nMiss; ++j) {
      const int32_t i = m_missAt[j];
      const uint32_t h = m_missColour[j];
      m_ridx[i] = m_kidx[j];
      m_rdist[i] = m_kdist[j];
      // An entry holds the distance in bits 0 to 31, the index in 32 to 47 and the tag plus one
      // from 48. The index must fit 16 bits or it would spill into the tag. A colour sharing the
      // slot is simply replaced, which costs a later miss but not a wrong answer.
      m_cache[h >> m_cacheShift] = static_cast<uint64_t>(FloatBits(m_kdist[j])) |
                                   (static_cast<uint64_t>(static_cast<uint32_t>(m_kidx[j])) << 32) |
                                   (static_cast<uint64_t>((h & tagMask) + 1) << 48);
    }
  }
  *idx = m_ridx;
  *dist = m_rdist;
}

// Copies exactly n results, so the caller's arrays need no spare lanes.
void KmeansAssigner::AssignRun(const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx, float* dist) {
  const int32_t* i0;
  const float* d0;
  AssignInternal(px, pixelSize, n, &i0, &d0);
  std::copy(i0, i0 + n, idx);
  std::copy(d0, d0 + n, dist);
}

// Adds to the sums and counts it is given without clearing them, so rows accumulate over a pass.
// Returns how many pixels were fully handled.
int64_t KmeansAssigner::Row(JobProgress& progress, const uint8_t* in, int32_t inSize, uint8_t* mask,
                            int32_t maskSize, int32_t n, const KmeansFigures& f, bool* cancelled) {
  const size_t inStep = static_cast<size_t>(inSize);
  const size_t maskStep = static_cast<size_t>(maskSize);
  int64_t done = 0;
  for (int32_t off = 0; off < n; off += kRun) {
    const int32_t m = std::min(kRun, n - off);
    const uint8_t* p = in + static_cast<size_t>(off) * inStep;
    uint8_t* q = mask + static_cast<size_t>(off) * maskStep;
    // The assignment is a pure function of the colours and the pass's
    // centroids; each pixel's step, mask write and figures follow in order.
    const int32_t* idx;
    const float* dist;
    AssignInternal(p, inSize, m, &idx, &dist);
    for (int32_t i = 0; i < m; ++i, p += inStep, q += maskStep) {
      const bool go = progress.Step();
      const int32_t k = idx[i];
      const uint32_t v = static_cast<uint32_t>(k);
      // Low byte first: cluster 300 is written as 44, 1, which MaskIndexAt reads back as 44 + 256.
      q[0] = static_cast<uint8_t>(v & 0xFFu);
      q[1] = static_cast<uint8_t>((v >> 8) & 0xFFu);
      if (maskSize > 2) {
        q[2] = 0;
        if (maskSize > 3) q[3] = 0;
      }
      int64_t* s = f.sums + 3 * static_cast<size_t>(k);
      s[0] += p[0];
      s[1] += p[1];
      s[2] += p[2];
      ++f.counts[k];
      const float d = dist[i];
      // The strict test keeps the first of equally far pixels. If maxDist starts at 0, a cluster
      // whose pixels all lie on its centroid leaves farthest unwritten.
      if (d > f.maxDist[k]) {
        f.maxDist[k] = d;
        float* far = f.farthest + 3 * static_cast<size_t>(k);
        far[0] = p[0];
        far[1] = p[1];
        far[2] = p[2];
      }
      // Tested after the pixel's writes, so the pixel whose step asked to cancel is complete and
      // counted, hence the + 1.
      if (!go) {
        *cancelled = true;
        return done + i + 1;
      }
    }
    done += m;
  }
  *cancelled = false;
  return done;
}

namespace {
inline uint32_t MaskIndexAt(const uint8_t* m) { return static_cast<uint32_t>(m[0]) | (static_cast<uint32_t>(m[1]) << 8); }
}  // namespace

RowStop IntegrateSumRow(JobProgress& progress, const uint8_t* in, int32_t inSize, const uint8_t* mask,
                        int32_t maskSize, int32_t n, uint32_t K, int64_t* sums, int64_t* counts) {
  RowStop stop;
  const size_t inStep = static_cast<size_t>(inSize);
  const size_t maskStep = static_cast<size_t>(maskSize);
  for (int32_t i = 0; i < n; ++i, in += inStep, mask += maskStep) {
    if (!progress.Step()) stop.cancelled = true;
    const uint32_t idx = MaskIndexAt(mask);
    // The index comes from the mask, so it is checked before it addresses sums or counts. A bad
    // one ends the row with the earlier pixels still added, and cancelled may be set as well.
    if (idx >= K) {
      stop.invalid = true;
      return stop;
    }
    int64_t* s = sums + 3 * static_cast<size_t>(idx);
    s[0] += in[0];
    s[1] += in[1];
    s[2] += in[2];
    ++counts[idx];
    // Cancelling takes effect after the current pixel has been added, as in Row.
    if (stop.cancelled) return stop;
  }
  return stop;
}

RowStop IntegratePaintRow(JobProgress& progress, const uint8_t* mask, int32_t maskSize, uint8_t* out,
                          int32_t outSize, int32_t n, uint32_t K, const uint8_t* colours) {
  RowStop stop;
  const size_t maskStep = static_cast<size_t>(maskSize);
  const size_t outStep = static_cast<size_t>(outSize);
  for (int32_t i = 0; i < n; ++i, mask += maskStep, out += outStep) {
    if (!progress.Step()) stop.cancelled = true;
    const uint32_t idx = MaskIndexAt(mask);
    if (idx >= K) {
      stop.invalid = true;
      return stop;
    }
    // Each cluster has four bytes in colours, of which the first three are used; a fourth output
    // byte is set to 0 instead of copied.
    const uint8_t* c = colours + 4 * static_cast<size_t>(idx);
    out[0] = c[0];
    out[1] = c[1];
    out[2] = c[2];
    if (outSize > 3) out[3] = 0;
    if (stop.cancelled) return stop;
  }
  return stop;
}

}  // namespace vantrel
