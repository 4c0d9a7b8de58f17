// Batch k-means of an RGB map in RGB space: every pass assigns each pixel to
// its nearest centroid (writing the index into the cluster mask), gathers the
// sums of the new centroids on the way and moves the centroids once at its
// end. Empty clusters are moved onto the farthest pixel of the most spread
// cluster, or re-seeded at random when no cluster has any spread.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "../binding/host_table.h"
#include "algorithms.h"
#include "cpu_dispatch.h"
#include "kmeans/kmeans_option_run.h"
#include "kmeans/kmeans_options.h"
#include "kmeans_fast.h"
#include "kmeans_pixels.h"
#include "map_job.h"
#include "random15.h"

namespace {

constexpr const char* kName = "KmeansRGB";
// The largest index a 16-bit mask pixel holds, plus one.
constexpr int32_t kMaxClusters = 65535;

void Error(const char* text) { vantrel::RoutineError(kName, text); }

// The shared check, with this routine's name in its messages.
bool CheckPixelSize(CqMap& map, int32_t minBytes, const char* tooSmall, const char* tooLarge, int32_t* out) {
  return vantrel::CheckPixelSize(map, minBytes, kName, tooSmall, tooLarge, out);
}
void Warning(const char* text) { vantrel::RoutineWarning(kName, text); }

// The mask pixel: the index, low byte first, of which the map keeps as many
// bytes as its pixel size.
inline void EncodeIndex(uint32_t k, unsigned char v[vantrel::kPixelValueBytes]) {
  v[0] = static_cast<unsigned char>(k & 0xFFu);
  v[1] = static_cast<unsigned char>((k >> 8) & 0xFFu);
  v[2] = static_cast<unsigned char>((k >> 16) & 0xFFu);
  v[3] = static_cast<unsigned char>((k >> 24) & 0xFFu);
}

// Per-cluster figures of one pass, allocated once per run.
struct PassArrays {
  // Channel sums kept exact: a float sum stops counting whole values past 2^24.
  std::unique_ptr<int64_t[]> sums;  // R, G, B per cluster
  std::unique_ptr<int64_t[]> counts;
  std::unique_ptr<float[]> maxDist;   // largest squared distance seen
  std::unique_ptr<float[]> farthest;  // R, G, B of the first pixel at that distance
  std::unique_ptr<int32_t[]> donors;  // clusters with spread, in the order they donate
  int32_t K = 0;

  bool Allocate(int32_t k) {
    K = k;
    const size_t n = static_cast<size_t>(k);
    sums.reset(new (std::nothrow) int64_t[3 * n]);
    counts.reset(new (std::nothrow) int64_t[n]);
    maxDist.reset(new (std::nothrow) float[n]);
    farthest.reset(new (std::nothrow) float[3 * n]);
    donors.reset(new (std::nothrow) int32_t[n]);
    return sums && counts && maxDist && farthest && donors;
  }
  void Clear() {
    const size_t n = static_cast<size_t>(K);
    std::fill(sums.get(), sums.get() + 3 * n, int64_t{0});
    std::fill(counts.get(), counts.get() + n, int64_t{0});
    std::fill(maxDist.get(), maxDist.get() + n, 0.0f);
    std::fill(farthest.get(), farthest.get() + 3 * n, 0.0f);
  }
  void Free() {
    sums.reset();
    counts.reset();
    maxDist.reset();
    farthest.reset();
    donors.reset();
  }
};

// One run: the maps, the centroids and the pass state.
class KmeansRun {
 public:
  // fast: the vector form of the assignment, or null for the plain form.
  KmeansRun(CqMap& img, CqMap& mask, QorRGBf* centroids, PassArrays& arrays, vantrel::JobProgress& progress,
            vantrel::KmeansAssigner* fast)
      : m_img(img), m_mask(mask), m_cent(centroids), m_a(arrays), m_progress(progress), m_fast(fast) {}

  bool error = false;

  void Pass(const vantrel::BlockGrid& g, int32_t p, int32_t nIterations) {
    char text[96];
    std::snprintf(text, sizeof text, "Clustering map (%d/%d)", p + 1, nIterations);
    m_progress.box.SetTitle(text);
    std::snprintf(text, sizeof text, "\r\n\r\nClustering iteration %d/%d", p + 1, nIterations);
    qorWriteToLog(text);

    m_a.Clear();
    if (m_fast != nullptr) m_fast->BeginPass(m_cent);
    // Odd passes walk the tiles backwards, starting on the tile where the
    // previous pass ended.
    const bool reverse = (p % 2) != 0;
    for (int32_t ty = 0; ty < g.nBY && !error; ++ty) {
      for (int32_t tx = 0; tx < g.nBX && !error; ++tx) {
        const int32_t col = reverse ? g.nBX - 1 - tx : tx;
        const int32_t row = reverse ? g.nBY - 1 - ty : ty;
        const int32_t x0 = col * g.B, y0 = row * g.B;
        const int32_t x1 = std::min(x0 + g.B, g.W), y1 = std::min(y0 + g.B, g.H);
        if (g.tiled) {
          MosaicTile(col, row, x0, x1, y0, y1);
        } else if (m_fast != nullptr && m_img.IsDirect() && m_mask.IsDirect()) {
          FastRows(m_img.Data(), m_img.WidthField(), m_img.PixelSizeField(), m_mask.Data(), m_mask.WidthField(),
                   m_mask.PixelSizeField(), x0, y0, x1 - x0, y1 - y0);
        } else {
          Visit(
              x0, x1, y0, y1, [this](int32_t x, int32_t y, void* px) { return m_img.GetPixel(x, y, px); },
              [this](int32_t x, int32_t y, const void* v) { return m_mask.SetPixel(x, y, v); });
        }
      }
    }
    if (m_fast != nullptr) m_fast->EndPass(Figures());
    if (!error) Update();
  }

 private:
  // One locked tile of each map at a time.
  void MosaicTile(int32_t col, int32_t row, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
    const bool gotImg = m_imgTile.GetMapTile(m_img.GetHandle(), col, row);
    if (!gotImg) {
      Fail("call to CqMapTile::GetMapTile failed for img");
    } else if (!m_imgTile.OpenDirectInterface()) {
      Fail("call to CqMapTile::OpenDirectInterface failed for img");
    }
    const bool gotMask = m_maskTile.GetMapTile(m_mask.GetHandle(), col, row);
    if (!gotMask) {
      Fail("call to CqMapTile::GetMapTile failed for mask");
    } else if (!m_maskTile.OpenDirectInterface()) {
      Fail("call to CqMapTile::OpenDirectInterface failed for mask");
    }
    if (!error && m_fast != nullptr && FastTileFits(x1 - x0, y1 - y0)) {
      FastRows(m_imgTile.Data(), m_imgTile.TileSizeField(), m_imgTile.PixelSizeField(), m_maskTile.Data(),
               m_maskTile.TileSizeField(), m_maskTile.PixelSizeField(), 0, 0, x1 - x0, y1 - y0);
    } else if (!error) {
      Visit(
          x0, x1, y0, y1,
          [this, x0, y0](int32_t x, int32_t y, void* px) { return m_imgTile.GetPixel(x - x0, y - y0, px); },
          [this, x0, y0](int32_t x, int32_t y, const void* v) { return m_maskTile.SetPixel(x - x0, y - y0, v); });
    }
    if (gotMask) {
      if (!m_maskTile.MarkChanged()) Fail("call to CqMapTile::MarkChanged failed for mask");
      m_maskTile.Release();
    }
    if (gotImg) m_imgTile.Release();
  }

  vantrel::KmeansFigures Figures() const {
    return vantrel::KmeansFigures{m_a.sums.get(), m_a.counts.get(), m_a.maxDist.get(), m_a.farthest.get()};
  }

  // Whether the fast rows can address both locked tiles: whole rows of the
  // pixel sizes they handle.
  bool FastTileFits(int32_t w, int32_t h) const {
    const int32_t ip = m_imgTile.PixelSizeField(), mp = m_maskTile.PixelSizeField();
    return ip >= 3 && ip <= vantrel::kPixelValueBytes && mp >= 2 && mp <= vantrel::kPixelValueBytes &&
           m_imgTile.TileSizeField() >= w && m_imgTile.TileSizeField() >= h && m_maskTile.TileSizeField() >= w &&
           m_maskTile.TileSizeField() >= h;
  }

  // The fast form over pixel memory: w x h pixels from (ox, oy) of rows of
  // stride pixels, in the input and the mask alike. Each row is one batch of
  // assignments, then pixel by pixel the progress step, the mask pixel and
  // the figures.
  void FastRows(const unsigned char* img, int32_t imgStride, int32_t imgPixel, unsigned char* mask,
                int32_t maskStride, int32_t maskPixel, int32_t ox, int32_t oy, int32_t w, int32_t h) {
    const vantrel::KmeansFigures f = Figures();
    for (int32_t j = 0; j < h && !error; ++j) {
      const ptrdiff_t y = static_cast<ptrdiff_t>(oy) + j;
      const unsigned char* in = img + static_cast<ptrdiff_t>(imgPixel) * (y * imgStride + ox);
      unsigned char* out = mask + static_cast<ptrdiff_t>(maskPixel) * (y * maskStride + ox);
      bool cancelled = false;
      m_fast->Row(m_progress, in, imgPixel, out, maskPixel, w, f, &cancelled);
      if (cancelled) Fail("aborted by user");
    }
  }

  // The pixels of one tile, rows from the top, columns from the left.
  template <class Read, class Write>
  void Visit(int32_t x0, int32_t x1, int32_t y0, int32_t y1, Read&& read, Write&& write) {
    const QorRGBf* const cent = m_cent;
    const int32_t K = m_a.K;
    int64_t* const sums = m_a.sums.get();
    int64_t* const counts = m_a.counts.get();
    float* const maxDist = m_a.maxDist.get();
    float* const farthest = m_a.farthest.get();
    for (int32_t y = y0; y < y1 && !error; ++y) {
      for (int32_t x = x0; x < x1 && !error; ++x) {
        // A cancel still finishes the pixel in hand.
        if (!m_progress.Step()) Fail("aborted by user");

        unsigned char px[vantrel::kPixelValueBytes] = {0, 0, 0, 0};
        if (!read(x, y, px)) {
          Fail("call to CqMap::GetPixel failed for img");
          break;
        }
        const float R = px[0], G = px[1], B = px[2];

        // Nearest centroid; on equal distances the lower index stays.
        int32_t best = 0;
        float bestD;
        if (m_fast != nullptr) {
          best = m_fast->AssignPixel(px, &bestD);
        } else {
          const float dr = cent[0].r - R, dg = cent[0].g - G, db = cent[0].b - B;
          bestD = dr * dr + dg * dg;
          bestD = bestD + db * db;
          for (int32_t c = 1; c < K; ++c) {
            const float dr = cent[c].r - R, dg = cent[c].g - G, db = cent[c].b - B;
            float d = dr * dr + dg * dg;
            d = d + db * db;
            if (d < bestD) {
              bestD = d;
              best = c;
            }
          }
        }

        unsigned char v[vantrel::kPixelValueBytes];
        EncodeIndex(static_cast<uint32_t>(best), v);
        if (!write(x, y, v)) {
          Fail("call to CqMap::SetPixel failed for mask");
          break;
        }

        sums[3 * best] += px[0];
        sums[3 * best + 1] += px[1];
        sums[3 * best + 2] += px[2];
        ++counts[best];
        if (bestD > maxDist[best]) {
          maxDist[best] = bestD;
          farthest[3 * best] = R;
          farthest[3 * best + 1] = G;
          farthest[3 * best + 2] = B;
        }
      }
    }
  }

  // Moves every centroid at the end of a pass, in index order.
  void Update() {
    char line[256];
    int32_t nDonors = -1;  // donor order not built yet
    int32_t nextDonor = 0;
    for (int32_t i = 0; i < m_a.K; ++i) {
      QorRGBf& c = m_cent[i];
      const int64_t count = m_a.counts[i];
      if (count > 0) {
        const float inv = static_cast<float>(1.0 / static_cast<double>(count));
        const QorRGBf next = {static_cast<float>(m_a.sums[3 * i]) * inv,
                              static_cast<float>(m_a.sums[3 * i + 1]) * inv,
                              static_cast<float>(m_a.sums[3 * i + 2]) * inv};
        std::snprintf(line, sizeof line, "k%d(%" PRId64 ") is moving by {%f,%f,%f} to {%f,%f,%f}", i, count,
                      static_cast<double>(next.r - c.r), static_cast<double>(next.g - c.g),
                      static_cast<double>(next.b - c.b), static_cast<double>(next.r),
                      static_cast<double>(next.g), static_cast<double>(next.b));
        qorWriteToLog(line);
        c = next;
        continue;
      }
      // An empty cluster. Its donor is the cluster of greatest spread (the
      // lower index on equal spreads); a donor gives once per update. An
      // empty cluster has no spread itself, and spreads change only when a
      // donor gives, so the donors are taken in one sorted order.
      if (nDonors < 0) nDonors = SortDonors();
      if (nextDonor < nDonors) {
        const int32_t j = m_a.donors[nextDonor++];
        const float* f = &m_a.farthest[3 * j];
        c = QorRGBf{f[0], f[1], f[2]};
        std::snprintf(line, sizeof line,
                      "qorClusterUI: moving cluster %d to {%f,%f,%f} to reduce variance of cluster %d (maxnorm = %f)",
                      i, static_cast<double>(c.r), static_cast<double>(c.g), static_cast<double>(c.b), j,
                      static_cast<double>(m_a.maxDist[j]));
        qorWriteToLog(line);
        m_a.maxDist[j] = 0.0f;
      } else {
        const float u1 = vantrel::RandomUnit();
        const float u2 = vantrel::RandomUnit();
        const float u3 = vantrel::RandomUnit();
        c = QorRGBf{255.0f * u3, 255.0f * u2, 255.0f * u1};
        std::snprintf(line, sizeof line, "qorClusterUI: random re-seeding cluster %d at {%f,%f,%f}", i,
                      static_cast<double>(c.r), static_cast<double>(c.g), static_cast<double>(c.b));
        qorWriteToLog(line);
      }
    }
  }

  // The clusters with a positive spread, greatest first, lower index first
  // on equal spreads.
  int32_t SortDonors() {
    int32_t n = 0;
    for (int32_t j = 0; j < m_a.K; ++j) {
      if (m_a.maxDist[j] > 0.0f) m_a.donors[n++] = j;
    }
    const float* spread = m_a.maxDist.get();
    std::sort(m_a.donors.get(), m_a.donors.get() + n, [spread](int32_t a, int32_t b) {
      return spread[a] > spread[b] || (spread[a] == spread[b] && a < b);
    });
    return n;
  }

  void Fail(const char* text) {
    Error(text);
    error = true;
  }

  CqMap& m_img;
  CqMap& m_mask;
  QorRGBf* m_cent;
  PassArrays& m_a;
  vantrel::JobProgress& m_progress;
  vantrel::KmeansAssigner* const m_fast;
  CqMapTile m_imgTile;
  CqMapTile m_maskTile;
};

// Frees a mask that does not fit the input (with its warning) and allocates
// an unallocated one after the input. False (reported) when no fitting mask
// can be had.
bool PrepareMask(CqMap& img, CqMap& mask, const vantrel::BlockGrid& g) {
  bool misfit = false;
  int32_t type = mask.GetMapType();
  if (type != QM_NONE) {
    const char* warning = nullptr;
    if (mask.GetWidth() != g.W || mask.GetHeight() != g.H || type != QM_CLUSTER) {
      warning = "mask was incorrect size or type; re-allocating mask";
    } else {
      const bool maskMosaic = mask.GetMosaicFlag();
      const bool imgMosaic = img.GetMosaicFlag();
      if (maskMosaic != imgMosaic) {
        warning = "mis-match between img and mask tile flag; re-allocating mask";
      } else if (imgMosaic && mask.GetTileSize() != img.GetTileSize()) {
        warning = "mis-match between img and mask tile size; re-allocating mask";
      }
    }
    if (warning != nullptr) {
      Warning(warning);
      mask.Free();
      misfit = true;
      type = mask.GetMapType();
    }
  }
  if (type == QM_NONE) {
    const bool wrap = img.GetWrapFlag();
    const float scale = img.GetHorizScale();
    const bool ok = g.tiled ? mask.Init2(g.W, g.H, QM_CLUSTER, scale, wrap, g.B)
                            : mask.Init(g.W, g.H, QM_CLUSTER, scale, wrap);
    if (!ok) {
      Error("cannot initialise mask");
      return false;
    }
  } else if (misfit) {
    // The host kept a mask that does not fit: writing into it would miss.
    Error("cannot initialise mask");
    return false;
  }
  return true;
}

// Makes the buffer hold exactly K centroids; null (reported) when it cannot.
QorRGBf* PrepareCentroids(CqBuffer& buf, int32_t K) {
  const int32_t n = buf.nItems();
  int32_t type = buf.ItemType();
  bool misfit = false;
  // A typed buffer without items is as unusable as one of the wrong length.
  if ((n != 0 || type != QB_NONE) && !(type == QB_RGBF && n == K)) {
    Warning("centroid array was wrong type or length; re-allocating array");
    buf.Free();
    misfit = true;
    type = buf.ItemType();
  }
  if (type == QB_NONE) {
    if (!buf.InitByType(K, QB_RGBF)) {
      Error("cannot initialise centroid array");
      return nullptr;
    }
  } else if (misfit) {
    Error("cannot initialise centroid array");
    return nullptr;
  }
  QorRGBf* items = static_cast<QorRGBf*>(buf.GetPtr());
  if (items == nullptr) Error("cannot initialise centroid array");
  return items;
}

}  // namespace

bool KmeansRGB(QHANDLE hMap, QHANDLE hMask, int32_t nClusters, int32_t nIterations, QHANDLE hCentroids) {
  return KmeansRGB(hMap, hMask, nClusters, nIterations, hCentroids, nullptr);
}

bool KmeansRGB(QHANDLE hMap, QHANDLE hMask, int32_t nClusters, int32_t nIterations, QHANDLE hCentroids,
               const vantrel::KmeansOptions* options) {
  // A call given options runs their passes once the maps are set up; the
  // set-up and the finish are every call's.
  const bool optionRun = options != nullptr && options->given;
  CqMap img;
  if (!img.Attach(hMap)) {
    Error("cannot attach input map");
    return false;
  }
  const int32_t W = img.GetWidth();
  const int32_t H = img.GetHeight();
  if (img.GetMapType() != QM_RGB) {
    Error("input map must be RGB");
    return false;
  }
  if (nClusters < 1 || nClusters > kMaxClusters) {
    Error("invalid number of clusters");
    return false;
  }
  if (W <= 0 || H <= 0) {
    Error("input map has no pixels");
    return false;
  }
  int32_t imgPixel = 0;
  if (!CheckPixelSize(img, 3, "input pixel size too small for RGB", "input pixel size too large", &imgPixel)) {
    return false;
  }
  vantrel::BlockGrid g;
  if (!vantrel::ComputeBlockGrid(img, W, H, &g)) {
    Error("invalid tile size");
    return false;
  }
  if (hMask == hMap) {
    Error("mask must be another map than the input");
    return false;
  }

  CqMap mask;
  if (!mask.Attach(hMask)) {
    Error("cannot attach mask map");
    return false;
  }
  if (!PrepareMask(img, mask, g)) return false;
  int32_t maskPixel = 0;
  if (!CheckPixelSize(mask, 2, "mask pixel size too small for a cluster mask", "mask pixel size too large",
                      &maskPixel)) {
    return false;
  }

  CqBuffer buf;
  if (!buf.Attach(hCentroids)) {
    Error("cannot attach centroid array");
    return false;
  }
  QorRGBf* const cent = PrepareCentroids(buf, nClusters);
  if (cent == nullptr) return false;

  CqMap* const maps[] = {&img, &mask};
  const char* const busyTexts[] = {"map is busy", "mask is busy"};
  if (!vantrel::SetBusyFlags(maps, busyTexts, 2, kName)) return false;

  PassArrays arrays;
  if (!arrays.Allocate(nClusters)) {
    Error("cannot allocate working memory");
    vantrel::ClearBusyFlags(maps, 2);
    return false;
  }

  // Every run starts from random colours, the first draw of each going to R.
  for (int32_t i = 0; i < nClusters && !optionRun; ++i) {
    const float u1 = vantrel::RandomUnit();
    const float u2 = vantrel::RandomUnit();
    const float u3 = vantrel::RandomUnit();
    cent[i] = QorRGBf{255.0f * u1, 255.0f * u2, 255.0f * u3};
  }

  // W·H·nIterations; a total past what 64 bits count is given as the most
  // they can. Without passes it is never reported.
  const int64_t pixels = static_cast<int64_t>(W) * H;
  const int64_t total = nIterations <= 0 ? 0
                        : pixels > std::numeric_limits<int64_t>::max() / nIterations
                            ? std::numeric_limits<int64_t>::max()
                            : pixels * nIterations;
  vantrel::JobProgress progress("Clustering image", total);

  // A single block is reached through its memory when the host allows it,
  // else pixel by pixel; a mosaic tile by tile.
  // The level is chosen once per call; the plain form when the processor
  // has no faster one, or is made to use the plain form.
  const vantrel::SimdLevel level = vantrel::ActiveSimdLevel();
  vantrel::KmeansAssigner assigner;
  vantrel::KmeansAssigner* const fast =
      !optionRun && level != vantrel::SimdLevel::kScalar && assigner.Allocate(nClusters, level, static_cast<int64_t>(W) * H)
          ? &assigner
          : nullptr;
  KmeansRun run(img, mask, cent, arrays, progress, fast);
  if (!g.tiled) {
    if (!img.OpenDirectInterface()) {
      Warning("cannot open direct interface for img");
    } else if (!vantrel::DirectFits(img, W, H, imgPixel)) {
      Error("direct interface for img does not match the map");
      run.error = true;
    } else if (!mask.OpenDirectInterface()) {
      Warning("cannot open direct interface for mask");
    } else if (!vantrel::DirectFits(mask, W, H, maskPixel)) {
      Error("direct interface for mask does not match the map");
      run.error = true;
    }
  }

  if (optionRun) {
    if (!run.error && !vantrel::KmeansOptionPasses(img, mask, g, cent, nClusters, nIterations, *options, progress)) {
      run.error = true;
    }
  } else {
    for (int32_t p = 0; p < nIterations && !run.error; ++p) run.Pass(g, p, nIterations);
  }

  arrays.Free();
  vantrel::SetWrittenFlags(mask);
  vantrel::ClearBusyFlags(maps, 2);
  if (run.error) {
    vantrel::RoutineAbortLog(kName);
    return false;
  }
  return true;
}
