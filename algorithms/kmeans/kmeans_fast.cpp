#include "algorithms/kmeans/kmeans_fast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "algorithms/kmeans/kmeans_kernels.h"
#include "algorithms/kmeans/kmeans_plain.h"
#include "algorithms/pixel_sums.h"
#include "algorithms/vector_traits.h"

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
  probing_ = gridOnly && cacheSlots_ != 0;
  return true;
}

bool KmeansAssigner::AllocateWith(int32_t K, SimdLevel level, bool cache, int gridBits) {
  if (gridBits < 0 || gridBits > 4 || (gridBits > 0 && K > kGridMaxClusters)) return false;
  return AllocateArrays(K, level, cache ? kCacheMaxBits : 0, gridBits);
}

bool KmeansAssigner::AllocateArrays(int32_t K, SimdLevel level, int cacheBits, int gridBits) {
  if (K < 1) return false;
  probing_ = false;
  level_ = level;
  levelKernels_ = &kmeans_kernels::KernelsFor(level);
  K_ = K;
  Kpad_ = (K + 7) / 8 * 8;
  const size_t kp = static_cast<size_t>(Kpad_);
  const size_t run = static_cast<size_t>(kRun);
  cent_.reset(new (std::nothrow) float[4 * kp]);
  all_.reset(new (std::nothrow) int32_t[kp]);
  list_.reset(new (std::nothrow) int32_t[kp]);
  runF_.reset(new (std::nothrow) float[5 * run]);
  runI_.reset(new (std::nothrow) int32_t[3 * run]);
  runU_.reset(new (std::nothrow) uint32_t[run]);
  cell_.reset(new (std::nothrow) uint16_t[run]);
  banks_ = K <= kBankedMaxClusters ? kBanks : 1;
  if (K <= levelKernels_->wideBanksUpTo && levelKernels_->wideBanks > banks_) banks_ = levelKernels_->wideBanks;
  const size_t accItems = 4 * static_cast<size_t>(banks_) * static_cast<size_t>(K);
  acc_.reset(new (std::nothrow) uint32_t[accItems]);
  cacheSlots_ = 0;
  cacheShift_ = 0;
  cache_.reset();
  // An entry keeps 16 bits of the winner.
  if (cacheBits > 0 && K <= 65536) {
    cache_.reset(new (std::nothrow) uint64_t[size_t{1} << cacheBits]);
    if (!cache_) return false;
    cacheSlots_ = uint32_t{1} << cacheBits;
    cacheShift_ = 24 - cacheBits;
  }
  gridBits_ = 0;
  words_ = 0;
  grid_.reset();
  bounds_.reset();
  size_t gridBytes = 0;
  if (gridBits > 0) {
    const size_t cells = size_t{1} << (3 * gridBits);
    const size_t words = (static_cast<size_t>(K) + 63) / 64;
    const size_t bounds = 2 * 3 * (size_t{1} << gridBits) * static_cast<size_t>(K);
    grid_.reset(new (std::nothrow) uint64_t[cells * words]);
    bounds_.reset(new (std::nothrow) float[bounds]);
    if (!grid_ || !bounds_) return false;
    gridBits_ = gridBits;
    words_ = static_cast<int32_t>(words);
    gridBytes = sizeof(uint64_t) * cells * words + sizeof(float) * bounds;
  }
  if (!cent_ || !all_ || !list_ || !runF_ || !runI_ || !runU_ || !cell_ || !acc_) return false;
  std::fill(acc_.get(), acc_.get() + accItems, 0u);
  unfolded_ = 0;
  cr_ = cent_.get();
  cg_ = cr_ + kp;
  cb_ = cg_ + kp;
  ci_ = cb_ + kp;
  for (size_t k = 0; k < kp; ++k) {
    // Padding lies so far away that its distance is infinite.
    cr_[k] = cg_[k] = cb_[k] = kmeans_kernels::kNeverNearest;
    ci_[k] = static_cast<float>(k);
    all_[k] = static_cast<int32_t>(k);
    list_[k] = 0;
  }
  std::fill(runF_.get(), runF_.get() + 5 * run, 0.0f);
  std::fill(runI_.get(), runI_.get() + 3 * run, 0);
  std::fill(runU_.get(), runU_.get() + run, 0u);
  std::fill(cell_.get(), cell_.get() + run, uint16_t{0});
  R_ = runF_.get();
  G_ = R_ + run;
  B_ = G_ + run;
  kdist_ = B_ + run;
  rdist_ = kdist_ + run;
  kidx_ = runI_.get();
  ridx_ = kidx_ + run;
  missAt_ = ridx_ + run;
  missColour_ = runU_.get();
  hits_ = lookups_ = scanned_ = blocks_ = 0;
  bytes_ = sizeof(float) * 4 * kp + 2 * sizeof(int32_t) * kp + sizeof(float) * 5 * run +
            sizeof(int32_t) * 3 * run + sizeof(uint32_t) * run + sizeof(uint16_t) * run +
            sizeof(uint64_t) * cacheSlots_ + gridBytes + sizeof(uint32_t) * accItems;
  return true;
}

void KmeansAssigner::BeginPass(const QorRGBf* centroids) {
  safe_ = true;
  for (int32_t k = 0; k < K_; ++k) {
    cr_[k] = centroids[k].r;
    cg_[k] = centroids[k].g;
    cb_[k] = centroids[k].b;
    for (float v : {cr_[k], cg_[k], cb_[k]}) {
      if (!(v >= -kModerate && v <= kModerate)) safe_ = false;
    }
  }
  std::fill(acc_.get(), acc_.get() + 4 * static_cast<size_t>(banks_) * static_cast<size_t>(K_), 0u);
  unfolded_ = 0;
  // The winners of the last pass belong to its centroids.
  if (cacheSlots_ != 0) std::memset(cache_.get(), 0, sizeof(uint64_t) * cacheSlots_);
  useCache_ = cacheSlots_ != 0;
  probeCache_ = probing_;
  probeLookups_ = probeHits_ = 0;
  if (gridBits_ != 0 && safe_) BuildGrid();
  // The kernels of this pass: the level's, or the plain scan for centroids
  // the vector forms do not take.
  kernels_ = &kmeans_kernels::KernelsFor(safe_ ? level_ : SimdLevel::kScalar);
}

namespace {

// The grid's two loops over the centroids, four at a time where SSE2 is
// there: the least of a[k] + b[k] + c[k], and the bits of the k whose
// (a[k] + b[k]) + c[k], times shrink, less room, is at most limit. The same
// float operations in the same order per centroid, in either form: the
// masks come out the same.
#if defined(VANTREL_HAVE_X86_VECTORS)
VANTREL_BEGIN_TARGET_SSE2
float LeastSum(const float* a, const float* b, const float* c, size_t K) {
  using V = simd::Sse2;
  float U = std::numeric_limits<float>::infinity();
  size_t k = 0;
  if (K >= 4) {
    V::F u = V::Set(U);
    for (; k + 4 <= K; k += 4) u = V::Min(u, V::Add(V::Add(V::Load(a + k), V::Load(b + k)), V::Load(c + k)));
    alignas(16) float lanes[4];
    V::Store(lanes, u);
    for (float v : lanes) U = std::min(U, v);
  }
  for (; k < K; ++k) U = std::min(U, a[k] + b[k] + c[k]);
  return U;
}
void MaskWithin(const float* a, const float* b, const float* c, size_t K, float shrink, float room, float limit,
                uint64_t* mask) {
  using V = simd::Sse2;
  size_t k = 0;
  const V::F s = V::Set(shrink), r = V::Set(room), l = V::Set(limit);
  for (; k + 4 <= K; k += 4) {
    const V::F L = V::Add(V::Add(V::Load(a + k), V::Load(b + k)), V::Load(c + k));
    const unsigned far = static_cast<unsigned>(V::Bits(V::Gt(V::Sub(V::Mul(L, s), r), l)));
    mask[k / 64] |= static_cast<uint64_t>(~far & 0xFu) << (k % 64);
  }
  for (; k < K; ++k) {
    const float L = a[k] + b[k] + c[k];
    if (L * shrink - room <= limit) mask[k / 64] |= uint64_t{1} << (k % 64);
  }
}
VANTREL_END_TARGET
#else
float LeastSum(const float* a, const float* b, const float* c, size_t K) {
  float U = std::numeric_limits<float>::infinity();
  for (size_t k = 0; k < K; ++k) U = std::min(U, a[k] + b[k] + c[k]);
  return U;
}
void MaskWithin(const float* a, const float* b, const float* c, size_t K, float shrink, float room, float limit,
                uint64_t* mask) {
  for (size_t k = 0; k < K; ++k) {
    const float L = a[k] + b[k] + c[k];
    if (L * shrink - room <= limit) mask[k / 64] |= uint64_t{1} << (k % 64);
  }
}
#endif

}  // namespace

// For each cell of colours (a box of 2^(8 - gridBits) values per channel),
// U = the least over the centroids of the largest squared distance from the
// centroid to a colour of the cell, so the winner of every colour there is
// at most U away. A centroid whose smallest squared distance L to the cell
// is beyond U (with room for rounding) is farther than the winner from every
// colour of the cell: it is left out of the cell's mask.
void KmeansAssigner::BuildGrid() {
  const int gb = gridBits_;
  const int32_t G = 1 << gb;
  const int32_t width = 256 >> gb;
  const size_t K = static_cast<size_t>(K_);
  // bounds[((ch * G + i) * 2 + 0 or 1) * K + k]: the smallest and largest
  // squared distance along channel ch from centroid k to cell coordinate i.
  float* const bounds = bounds_.get();
  const float* const chan[3] = {cr_, cg_, cb_};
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
  const size_t words = static_cast<size_t>(words_);
  for (int32_t b = 0; b < G; ++b) {
    for (int32_t g = 0; g < G; ++g) {
      for (int32_t r = 0; r < G; ++r) {
        const float* mnR = lower(0, r);
        const float* mnG = lower(1, g);
        const float* mnB = lower(2, b);
        const float* mxR = mnR + K;
        const float* mxG = mnG + K;
        const float* mxB = mnB + K;
        const float U = LeastSum(mxR, mxG, mxB, K);
        const float limit = U * (1.0f + kBoundRelative) + kBoundAbsolute;
        uint64_t* mask = grid_.get() + static_cast<size_t>(CellOf(static_cast<uint32_t>(r * width),
                                                                    static_cast<uint32_t>(g * width),
                                                                    static_cast<uint32_t>(b * width))) *
                                            words;
        std::fill(mask, mask + words, uint64_t{0});
        MaskWithin(mnR, mnG, mnB, K, 1.0f - kBoundRelative, kBoundAbsolute, limit, mask);
      }
    }
  }
}

int32_t KmeansAssigner::Candidates(const uint16_t* cells, int32_t n, const int32_t** list) {
  if (gridBits_ == 0 || !safe_) {
    *list = all_.get();
    scanned_ += static_cast<uint64_t>(K_);
    ++blocks_;
    return K_;
  }
  int32_t count = 0;
  int32_t* out = list_.get();
  const uint64_t* const grid = grid_.get();
  if (words_ == 1) {
    // Branch-free: neighbouring pixels share cells only now and then.
    uint64_t u = 0;
    for (int32_t i = 0; i < n; ++i) u |= grid[cells[i]];
    while (u != 0) {
      out[count++] = __builtin_ctzll(u);
      u &= u - 1;
    }
  } else {
    const size_t words = static_cast<size_t>(words_);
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
  scanned_ += static_cast<uint64_t>(count);
  ++blocks_;
  return count;
}

void KmeansAssigner::NearestPlanar(int32_t n, int32_t* idx, float* dist) {
  const Centroids c{cr_, cg_, cb_, ci_, K_, Kpad_};
  const kmeans_kernels::Kernels& k = *kernels_;
  if (k.blockPlanar == nullptr) {
    kmeans_kernels::NearestManyScalar(c, R_, G_, B_, n, idx, dist);
    return;
  }
  for (int32_t i = 0; i < n; i += k.block) {
    const int32_t* list;
    const int32_t count = Candidates(cell_.get() + i, std::min(k.block, n - i), &list);
    k.blockPlanar(c, list, count, R_ + i, G_ + i, B_ + i, idx + i, dist + i);
  }
}

int32_t KmeansAssigner::AssignOne(float R, float G, float B, float* dist) const {
  return kernels_->nearestOne(Centroids{cr_, cg_, cb_, ci_, K_, Kpad_}, R, G, B, dist);
}

int32_t KmeansAssigner::AssignPixel(const uint8_t* px, float* dist) {
  if (cacheSlots_ == 0) return AssignOne(px[0], px[1], px[2], dist);
  const uint32_t h = (Colour(px) * kCacheHash) & 0xFFFFFFu;
  const uint32_t tag = (h & ((uint32_t{1} << cacheShift_) - 1)) + 1;
  uint64_t& e = cache_[h >> cacheShift_];
  ++lookups_;
  if ((e >> 48) == tag) {
    ++hits_;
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
  const bool grid = gridBits_ != 0 && safe_;
  if (!useCache_) {
#if defined(__i386__) || defined(__x86_64__)
    if (!grid && kernels_->runBytes != nullptr && (pixelSize == 3 || pixelSize == 4)) {
      // Every centroid for every pixel: the whole run read in place.
      const Centroids c{cr_, cg_, cb_, ci_, K_, Kpad_};
      kernels_->runBytes(c, px, pixelSize, n, kidx_, kdist_);
      const int32_t blocks = (n + kernels_->block - 1) / kernels_->block;
      scanned_ += static_cast<uint64_t>(K_) * static_cast<uint64_t>(blocks);
      blocks_ += static_cast<uint64_t>(blocks);
      *idx = kidx_;
      *dist = kdist_;
      return;
    }
    if (grid && kernels_->runGrid != nullptr && (pixelSize == 3 || pixelSize == 4)) {
      const Centroids c{cr_, cg_, cb_, ci_, K_, Kpad_};
      kernels_->runGrid(c, grid_.get(), gridBits_, words_, px, pixelSize, n, kidx_, kdist_, &scanned_);
      blocks_ += static_cast<uint64_t>((n + kernels_->block - 1) / kernels_->block);
      *idx = kidx_;
      *dist = kdist_;
      return;
    }
#endif
    if (grid) {
      if (gridBits_ == 4) {
        CellsOf<4>(px, step, n, cell_.get());
      } else if (gridBits_ == 3) {
        CellsOf<3>(px, step, n, cell_.get());
      } else {
        const uint8_t* p = px;
        for (int32_t i = 0; i < n; ++i, p += step) cell_[i] = CellOf(p[0], p[1], p[2]);
      }
    }
#if defined(__i386__) || defined(__x86_64__)
    if (kernels_->blockBytes != nullptr && (pixelSize == 3 || pixelSize == 4)) {
      // Blocks read in place; the last, short one from a copy.
      const Centroids c{cr_, cg_, cb_, ci_, K_, Kpad_};
      const int32_t kB = kernels_->block;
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
        const int32_t count = Candidates(cell_.get() + i, m, &list);
        kernels_->blockBytes(c, list, count, p, pixelSize, kidx_ + i, kdist_ + i);
      }
      *idx = kidx_;
      *dist = kdist_;
      return;
    }
#endif
    const uint8_t* p = px;
    for (int32_t i = 0; i < n; ++i, p += step) {
      R_[i] = p[0];
      G_[i] = p[1];
      B_[i] = p[2];
    }
    NearestPlanar(n, kidx_, kdist_);
    *idx = kidx_;
    *dist = kdist_;
    return;
  }

  // Colours met before in this pass take their winner from the cache; the
  // others go through the kernel together and are remembered.
  const uint32_t tagMask = (uint32_t{1} << cacheShift_) - 1;
  const int cacheShift = cacheShift_;
  const uint64_t* const cache = cache_.get();
  int32_t* const ridx = ridx_;
  float* const rdist = rdist_;
  int32_t nMiss = 0;
  const uint8_t* p = px;
  int32_t i = 0;
#if defined(__i386__) || defined(__x86_64__)
  if (levelKernels_->lookup != nullptr && (pixelSize == 3 || pixelSize == 4)) {
    // Eight lookups at a time; the misses are listed in pixel order.
    constexpr int32_t kL = kmeans_kernels::kLookupAvx2;
    alignas(32) uint32_t hashed[kL];
    for (; i + kL <= n; i += kL, p += kL * step) {
      uint32_t miss = levelKernels_->lookup(cache, cacheShift, p, pixelSize, ridx + i, rdist + i, hashed);
      while (miss != 0) {
        const int j = __builtin_ctz(miss);
        miss &= miss - 1;
        const uint8_t* q = p + static_cast<size_t>(j) * step;
        missAt_[nMiss] = i + j;
        missColour_[nMiss] = hashed[j];
        R_[nMiss] = q[0];
        G_[nMiss] = q[1];
        B_[nMiss] = q[2];
        if (grid) cell_[nMiss] = CellOf(q[0], q[1], q[2]);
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
      missAt_[nMiss] = i;
      missColour_[nMiss] = h;
      R_[nMiss] = p[0];
      G_[nMiss] = p[1];
      B_[nMiss] = p[2];
      if (grid) cell_[nMiss] = CellOf(p[0], p[1], p[2]);
      ++nMiss;
    }
  }
  lookups_ += static_cast<uint64_t>(n);
  hits_ += static_cast<uint64_t>(n - nMiss);
  if (probeCache_) {
    // The pass keeps the cache only where it answers nearly every pixel
    // once it has filled.
    probeLookups_ += static_cast<uint64_t>(n);
    if (probeLookups_ > kProbeWarmPixels) probeHits_ += static_cast<uint64_t>(n - nMiss);
    if (probeLookups_ >= kProbePixels) {
      probeCache_ = false;
      if (probeHits_ * 100 < (probeLookups_ - kProbeWarmPixels) * kProbeHitPercent) useCache_ = false;
    }
  }
  if (nMiss > 0) {
    NearestPlanar(nMiss, kidx_, kdist_);
    for (int32_t j = 0; j < nMiss; ++j) {
      const int32_t at = missAt_[j];
      const uint32_t h = missColour_[j];
      ridx_[at] = kidx_[j];
      rdist_[at] = kdist_[j];
      cache_[h >> cacheShift_] = static_cast<uint64_t>(FloatBits(kdist_[j])) |
                                   (static_cast<uint64_t>(static_cast<uint32_t>(kidx_[j])) << 32) |
                                   (static_cast<uint64_t>((h & tagMask) + 1) << 48);
    }
  }
  *idx = ridx_;
  *dist = rdist_;
}

void KmeansAssigner::AssignRun(const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx, float* dist) {
  const int32_t* i0;
  const float* d0;
  AssignInternal(px, pixelSize, n, &i0, &d0);
  std::copy(i0, i0 + n, idx);
  std::copy(d0, d0 + n, dist);
}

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
    if (unfolded_ + go > std::min(foldLimit_, kFoldPixels)) Fold(f);
    unfolded_ += go;
    float* const maxDist = f.maxDist;
    uint32_t* const acc = acc_.get();
    const size_t bankStride = 4 * static_cast<size_t>(K_);
    const unsigned bankMask = static_cast<unsigned>(banks_ - 1);
#if defined(__i386__) || defined(__x86_64__)
    if (levelKernels_->accumulateFew != nullptr && K_ <= levelKernels_->fewClusters) {
      levelKernels_->accumulateFew(p, inSize, idx, dist, go, q, maskSize, acc, bankStride, bankMask, maxDist,
                                    f.farthest, K_);
      done += go;
      if (*cancelled) return done;
      continue;
    }
    if (levelKernels_->accumulate != nullptr) {
      levelKernels_->accumulate(p, inSize, idx, dist, go, q, maskSize, acc, bankStride, bankMask, maxDist,
                                 f.farthest, K_);
      done += go;
      if (*cancelled) return done;
      continue;
    }
#endif
    for (int32_t i = 0; i < go; ++i, p += inStep, q += maskStep) {
      const int32_t k = idx[i];
      PutMaskIndex(q, maskSize, k);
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
  const size_t K = static_cast<size_t>(K_);
  for (int32_t b = 0; b < banks_; ++b) {
    uint32_t* a = acc_.get() + static_cast<size_t>(b) * 4 * K;
    for (size_t k = 0; k < K; ++k, a += 4) {
      f.sums[3 * k] += a[0];
      f.sums[3 * k + 1] += a[1];
      f.sums[3 * k + 2] += a[2];
      f.counts[k] += a[3];
      a[0] = a[1] = a[2] = a[3] = 0;
    }
  }
  unfolded_ = 0;
}

}  // namespace vantrel
