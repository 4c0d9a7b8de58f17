#include "algorithms/kmeans/kmeans_colour_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace vantrel {

namespace {

// Below this many clusters a pixel's scan costs about what its table
// lookup does; a run of two passes does not win back the count of the
// colours; a small map is done before the table would pay.
constexpr int32_t kTableMinClusters = 24;
constexpr int32_t kTableMinPasses = 3;
constexpr int64_t kTableMinPixels = int64_t{1} << 16;
// The 32-bit build keeps its address space for the host: up to 64 Mi pixels
// (256 MiB of colour numbers).
constexpr int64_t kTableMaxPixels32 = int64_t{1} << 26;
// A map with more colours than this share of its pixels keeps the
// per-pixel form: each colour would cost nearly a pixel's work.
constexpr int64_t kMaxColoursPerPixelDen = 2;
constexpr size_t kColourSpace = size_t{1} << 24;

// The margins of the limits (see Neighbours).
constexpr double kSettleRelative = 1.0e-4;
constexpr double kSettleAbsolute = 1.0e-3;

struct FreeDeleter {
  void operator()(uint32_t* p) const { std::free(p); }
};

inline uint32_t ColourOf(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

}  // namespace

bool KmeansColourTable::Pays(int32_t K, int32_t passes, int64_t pixels) {
  if (K < kTableMinClusters || passes < kTableMinPasses || pixels < kTableMinPixels) return false;
  if (pixels >= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
  if (sizeof(void*) < 8 && pixels > kTableMaxPixels32) return false;
  return true;
}

bool KmeansColourTable::Build(const PixelView& img, int32_t w, int32_t h, int32_t K) {
  n_ = 0;
  labelled_ = false;
  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t step = static_cast<size_t>(img.pixelSize);
  // More colours than this and the table does not pay (see Pays).
  const size_t most = pixels / kMaxColoursPerPixelDen + 1;
  ids_.reset(new (std::nothrow) uint32_t[pixels]);
  colour_.reset(new (std::nothrow) uint32_t[most]);
  // Colour to its number plus one, 0 for a colour not met yet, in zeroed
  // pages as the system hands them out. Indexed by the channels' bits
  // interleaved: the near colours of neighbouring pixels share pages and
  // often cache lines.
  std::unique_ptr<uint32_t, FreeDeleter> seen(static_cast<uint32_t*>(std::calloc(kColourSpace, sizeof(uint32_t))));
  uint32_t spread[256];
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t s = 0;
    for (int b = 0; b < 8; ++b) s |= ((v >> b) & 1u) << (3 * b);
    spread[v] = s;
  }
  bool ok = ids_ && colour_ && seen;
  uint32_t n = 0;
  uint32_t* id = ids_.get();
  for (int32_t y = 0; y < h && ok; ++y) {
    const uint8_t* p = img.Row(y);
    uint32_t last = 0xFFFFFFFFu, lastId = 0;
    for (int32_t x = 0; x < w; ++x, p += step) {
      const uint32_t c = ColourOf(p);
      if (c != last) {
        uint32_t& v = seen.get()[spread[p[0]] | (spread[p[1]] << 1) | (spread[p[2]] << 2)];
        if (v == 0) {
          if (n == most) {
            ok = false;
            break;
          }
          colour_[n] = c;
          v = ++n;
        }
        last = c;
        lastId = v - 1;
      }
      *id++ = lastId;
    }
  }
  seen.reset();
  const size_t colours = n;
  if (ok) {
    count_.reset(new (std::nothrow) uint32_t[colours]());
    labels_.reset(new (std::nothrow) uint16_t[colours]);
    dist_.reset(new (std::nothrow) float[colours]);
    near_.reset(new (std::nothrow) int32_t[static_cast<size_t>(K) * kNeighbours]);
    limit_.reset(new (std::nothrow) double[static_cast<size_t>(K) * (kNeighbours + 1)]);
    ok = count_ && labels_ && dist_ && near_ && limit_;
  }
  if (!ok) {
    ids_.reset();
    colour_.reset();
    count_.reset();
    labels_.reset();
    dist_.reset();
    near_.reset();
    limit_.reset();
    return false;
  }
  const uint32_t* const ids = ids_.get();
  uint32_t* const count = count_.get();
  for (size_t i = 0; i < pixels; ++i) ++count[ids[i]];
  W_ = w;
  H_ = h;
  K_ = K;
  n_ = static_cast<int64_t>(colours);
  bytes_ = pixels * sizeof(uint32_t) + most * sizeof(uint32_t) +
           colours * (sizeof(uint32_t) + sizeof(uint16_t) + sizeof(float)) +
           static_cast<size_t>(K) * (kNeighbours * sizeof(int32_t) + (kNeighbours + 1) * sizeof(double));
  peak_ = std::max(bytes_, pixels * sizeof(uint32_t) + most * sizeof(uint32_t) + kColourSpace * sizeof(uint32_t));
  return true;
}

// Per centroid a, its kNeighbours nearest others in order and, for each
// m, the limit below which a colour of a is farther from the m-th and all
// later ones than from a: a quarter of the squared distance from a to the
// m-th (the triangle inequality), less room for the rounding of the float
// distances (a few units of 2^-24, relative) and an absolute part that
// keeps centroids so close that their distances underflow out.
void KmeansColourTable::Neighbours(const QorRGBf* c) {
  const int32_t K = K_;
  struct Near {
    double d;
    int32_t k;
  };
  for (int32_t a = 0; a < K; ++a) {
    Near best[kNeighbours + 1];
    int32_t n = 0;
    const double ar = static_cast<double>(c[a].r), ag = static_cast<double>(c[a].g),
                 ab = static_cast<double>(c[a].b);
    for (int32_t b = 0; b < K; ++b) {
      if (b == a) continue;
      const double dr = ar - static_cast<double>(c[b].r), dg = ag - static_cast<double>(c[b].g),
                   db = ab - static_cast<double>(c[b].b);
      const double d = dr * dr + dg * dg + db * db;
      if (n == kNeighbours + 1 && !(d < best[kNeighbours].d)) continue;
      int32_t at = n < kNeighbours + 1 ? n++ : kNeighbours;
      for (; at > 0 && d < best[at - 1].d; --at) best[at] = best[at - 1];
      best[at] = Near{d, b};
    }
    int32_t* const nearA = near_.get() + static_cast<size_t>(a) * kNeighbours;
    double* const limitA = limit_.get() + static_cast<size_t>(a) * (kNeighbours + 1);
    for (int32_t m = 0; m <= kNeighbours; ++m) {
      if (m < kNeighbours) nearA[m] = m < n ? best[m].k : -1;
      limitA[m] = m < n ? 0.25 * best[m].d * (1.0 - kSettleRelative) - kSettleAbsolute
                        : std::numeric_limits<double>::infinity();
    }
  }
}

// Whether the colour col keeps cluster a under the centroids c, as the
// plain scan would find (a nearer one wins, an equal one of lower index);
// *dist its distance when it does.
bool KmeansColourTable::Keeps(const QorRGBf* c, int32_t a, uint32_t col, float* dist) const {
  const float R = static_cast<float>(col & 0xFFu), G = static_cast<float>((col >> 8) & 0xFFu),
              B = static_cast<float>(col >> 16);
  auto distance = [&](const QorRGBf& q) {
    const float dr = q.r - R, dg = q.g - G, db = q.b - B;
    float d = dr * dr + dg * dg;
    return d + db * db;
  };
  const float d = distance(c[a]);
  const double dd = static_cast<double>(d);
  const int32_t* const nearA = near_.get() + static_cast<size_t>(a) * kNeighbours;
  const double* const limitA = limit_.get() + static_cast<size_t>(a) * (kNeighbours + 1);
  int32_t m = 0;
  for (; m < kNeighbours; ++m) {
    if (dd < limitA[m]) break;
    const int32_t j = nearA[m];
    if (j < 0) break;
    const float dj = distance(c[j]);
    if (dj < d || (dj == d && j < a)) return false;
  }
  if (!(dd < limitA[m])) return false;
  *dist = d;
  return true;
}

void KmeansColourTable::Assign(KmeansAssigner& fast, const QorRGBf* c, const KmeansFigures& f) {
  fast.DropCache();
  const bool settle = labelled_ && fast.Safe();
  if (settle) Neighbours(c);
  constexpr int32_t kRun = KmeansAssigner::kRun;
  alignas(64) uint8_t batch[4 * kRun];
  uint32_t at[kRun];
  int32_t idx[kRun];
  float dist[kRun];
  int32_t m = 0;
  auto flush = [&] {
    fast.AssignRun(batch, 4, m, idx, dist);
    for (int32_t j = 0; j < m; ++j) {
      labels_[at[j]] = static_cast<uint16_t>(idx[j]);
      dist_[at[j]] = dist[j];
    }
    m = 0;
  };
  int64_t settled = 0;
  const size_t n = static_cast<size_t>(n_);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t col = colour_[i];
    if (settle && Keeps(c, labels_[i], col, &dist_[i])) {
      ++settled;
      continue;
    }
    uint8_t* q = batch + 4 * static_cast<size_t>(m);
    q[0] = static_cast<uint8_t>(col & 0xFFu);
    q[1] = static_cast<uint8_t>((col >> 8) & 0xFFu);
    q[2] = static_cast<uint8_t>(col >> 16);
    q[3] = 0;
    at[m++] = static_cast<uint32_t>(i);
    if (m == kRun) flush();
  }
  if (m > 0) flush();
  labelled_ = true;
  settled_ = settled;

  // The figures, colour by colour in the order the walk first meets them.
  for (size_t i = 0; i < n; ++i) {
    const size_t k = labels_[i];
    const uint32_t col = colour_[i];
    const int64_t cnt = count_[i];
    f.sums[3 * k] += cnt * static_cast<int64_t>(col & 0xFFu);
    f.sums[3 * k + 1] += cnt * static_cast<int64_t>((col >> 8) & 0xFFu);
    f.sums[3 * k + 2] += cnt * static_cast<int64_t>(col >> 16);
    f.counts[k] += cnt;
    const float d = dist_[i];
    if (d > f.maxDist[k]) {
      f.maxDist[k] = d;
      f.farthest[3 * k] = static_cast<float>(col & 0xFFu);
      f.farthest[3 * k + 1] = static_cast<float>((col >> 8) & 0xFFu);
      f.farthest[3 * k + 2] = static_cast<float>(col >> 16);
    }
  }
}

void KmeansColourTable::Row(JobProgress& progress, int32_t y, uint8_t* mask, int32_t maskSize,
                            bool* cancelled) const {
  *cancelled = false;
  // The row's reports first: no other host call falls between them, and
  // the mask is the module's until the call returns.
  const int32_t go = progress.Steps(W_, cancelled);
  const uint32_t* id = ids_.get() + static_cast<size_t>(y) * static_cast<size_t>(W_);
  const uint16_t* labels = labels_.get();
  const size_t step = static_cast<size_t>(maskSize);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (maskSize == 2) {
    for (int32_t x = 0; x < go; ++x) {
      const uint16_t v = labels[id[x]];
      std::memcpy(mask + 2 * static_cast<size_t>(x), &v, 2);
    }
    return;
  }
#endif
  for (int32_t x = 0; x < go; ++x) PutMaskIndex(mask + static_cast<size_t>(x) * step, maskSize, labels[id[x]]);
}

}  // namespace vantrel
