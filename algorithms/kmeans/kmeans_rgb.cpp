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

#include "algorithms/cpu_dispatch.h"
#include "algorithms/kmeans/kmeans_colour_table.h"
#include "algorithms/kmeans/kmeans_donors.h"
#include "algorithms/kmeans/kmeans_fast.h"
#include "algorithms/kmeans/kmeans_option_run.h"
#include "algorithms/kmeans/kmeans_options.h"
#include "algorithms/kmeans/kmeans_plain.h"
#include "algorithms/map_job.h"
#include "algorithms/random15.h"
#include "algorithms/routines.h"
#include "binding/host_table.h"

namespace {

constexpr const char* kName = "KmeansRGB";
// The largest index a 16-bit mask pixel holds, plus one.
constexpr int32_t kMaxClusters = 65535;

void Error(const char* text) { vantrel::RoutineError(kName, text); }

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
  // fast: the vector form of the assignment, or null for the plain form;
  // table: the map's colours for fast to assign, or null.
  KmeansRun(vantrel::MapJob& job, CqMap& img, CqMap& mask, QorRGBf* centroids, PassArrays& arrays,
            vantrel::KmeansAssigner* fast, vantrel::KmeansColourTable* table)
      : job_(job), img_(img), mask_(mask), cent_(centroids), a_(arrays), fast_(fast), table_(table) {}

  // The walk of a pass: a mosaic tile by tile, locked, in the alternating
  // order; a single block through its memory by rows when both maps are
  // read in place and the vector form is on, otherwise pixel by pixel.
  void Pass(const vantrel::BlockGrid& g, int32_t p, int32_t nIterations) {
    char text[96];
    std::snprintf(text, sizeof text, "Clustering map (%d/%d)", p + 1, nIterations);
    job_.Progress().box.SetTitle(text);
    std::snprintf(text, sizeof text, "\r\n\r\nClustering iteration %d/%d", p + 1, nIterations);
    qorWriteToLog(text);

    a_.Clear();
    if (fast_ != nullptr) fast_->BeginPass(cent_);
    if (table_ != nullptr) {
      table_->Assign(*fast_, Figures());
      TableRows(mask_.View(), g.H);
    } else if (g.tiled) {
      const vantrel::TiledMap tiled[2] = {{&img_, "img", false}, {&mask_, "mask", true}};
      job_.WalkLockedTiles(g, p, tiled, [this](int32_t x0, int32_t y0, int32_t w, int32_t h) { Tile(x0, y0, w, h); });
    } else if (fast_ != nullptr && img_.IsDirect() && mask_.IsDirect()) {
      FastRows(img_.View(), mask_.View(), g.W, g.H);
    } else {
      job_.WalkPixels(g, [this](int32_t x, int32_t y) {
        Pixel(x, y, [this](int32_t px, int32_t py, void* v) { return img_.GetPixel(px, py, v); },
              [this](int32_t px, int32_t py, const void* v) { return mask_.SetPixel(px, py, v); });
      });
    }
    if (fast_ != nullptr) fast_->EndPass(Figures());
    if (!job_.Failed()) Update();
  }

 private:
  // The w x h pixels from (x0, y0) of one locked tile of each map.
  void Tile(int32_t x0, int32_t y0, int32_t w, int32_t h) {
    CqMapTile& imgTile = job_.Tile(0);
    CqMapTile& maskTile = job_.Tile(1);
    if (fast_ != nullptr && FastTileFits(imgTile.View(), maskTile.View(), w, h)) {
      FastRows(imgTile.View(), maskTile.View(), w, h);
      return;
    }
    job_.WalkRect(x0, y0, w, h, [&](int32_t x, int32_t y) {
      Pixel(x, y, [&](int32_t px, int32_t py, void* v) { return imgTile.GetPixel(px - x0, py - y0, v); },
            [&](int32_t px, int32_t py, const void* v) { return maskTile.SetPixel(px - x0, py - y0, v); });
    });
  }

  vantrel::KmeansFigures Figures() const {
    return vantrel::KmeansFigures{a_.sums.get(), a_.counts.get(), a_.maxDist.get(), a_.farthest.get()};
  }

  // Whether the fast rows can address both locked tiles: whole rows of the
  // pixel sizes they handle.
  static bool FastTileFits(const PixelView& img, const PixelView& mask, int32_t w, int32_t h) {
    return img.pixelSize >= 3 && img.pixelSize <= vantrel::kPixelValueBytes && mask.pixelSize >= 2 &&
           mask.pixelSize <= vantrel::kPixelValueBytes && img.width >= w && img.width >= h && mask.width >= w &&
           mask.width >= h;
  }

  // The fast form over pixel memory: the w x h pixels from the views'
  // origins. Each row is one batch of assignments, then pixel by pixel the
  // progress report, the mask pixel and the figures.
  void FastRows(const PixelView& img, const PixelView& mask, int32_t w, int32_t h) {
    const vantrel::KmeansFigures f = Figures();
    job_.WalkRows(h, [&](int32_t y) {
      bool cancelled = false;
      fast_->Row(job_.Progress(), img.Row(y), img.pixelSize, mask.Row(y), mask.pixelSize, w, f, &cancelled);
      if (cancelled) job_.Fail("aborted by user");
    });
  }

  // The table's labels into the mask, row by row.
  void TableRows(const PixelView& mask, int32_t h) {
    job_.WalkRows(h, [&](int32_t y) {
      bool cancelled = false;
      table_->Row(job_.Progress(), y, mask.Row(y), mask.pixelSize, &cancelled);
      if (cancelled) job_.Fail("aborted by user");
    });
  }

  // One pixel of the plain form, after its progress report: read, the
  // nearest centroid, the mask pixel written, the figures.
  template <class Read, class Write>
  void Pixel(int32_t x, int32_t y, Read&& read, Write&& write) {
    unsigned char px[vantrel::kPixelValueBytes] = {0, 0, 0, 0};
    if (!read(x, y, px)) {
      job_.Fail("call to CqMap::GetPixel failed for img");
      return;
    }
    const float R = px[0], G = px[1], B = px[2];
    // Nearest centroid; on equal distances the lower index stays.
    float bestD;
    const int32_t best = fast_ != nullptr ? fast_->AssignPixel(px, &bestD)
                                           : vantrel::NearestCentroid(&cent_[0].r, &cent_[0].g, &cent_[0].b, 3,
                                                                      a_.K, R, G, B, &bestD);
    unsigned char v[vantrel::kPixelValueBytes];
    EncodeIndex(static_cast<uint32_t>(best), v);
    if (!write(x, y, v)) {
      job_.Fail("call to CqMap::SetPixel failed for mask");
      return;
    }
    a_.sums[3 * best] += px[0];
    a_.sums[3 * best + 1] += px[1];
    a_.sums[3 * best + 2] += px[2];
    ++a_.counts[best];
    if (bestD > a_.maxDist[best]) {
      a_.maxDist[best] = bestD;
      a_.farthest[3 * best] = R;
      a_.farthest[3 * best + 1] = G;
      a_.farthest[3 * best + 2] = B;
    }
  }

  // Moves every centroid at the end of a pass, in index order.
  void Update() {
    char line[256];
    int32_t nDonors = -1;  // donor order not built yet
    int32_t nextDonor = 0;
    for (int32_t i = 0; i < a_.K; ++i) {
      QorRGBf& c = cent_[i];
      const int64_t count = a_.counts[i];
      if (count > 0) {
        const float inv = static_cast<float>(1.0 / static_cast<double>(count));
        const QorRGBf next = {static_cast<float>(a_.sums[3 * i]) * inv,
                              static_cast<float>(a_.sums[3 * i + 1]) * inv,
                              static_cast<float>(a_.sums[3 * i + 2]) * inv};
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
      if (nDonors < 0) nDonors = vantrel::DonorOrder(a_.maxDist.get(), a_.K, a_.donors.get());
      if (nextDonor < nDonors) {
        const int32_t j = a_.donors[nextDonor++];
        const float* f = &a_.farthest[3 * j];
        c = QorRGBf{f[0], f[1], f[2]};
        // These two lines begin "qorClusterUI:" (the command they were first
        // written for) whoever calls KmeansRGB: log readers match the prefix.
        std::snprintf(line, sizeof line,
                      "qorClusterUI: moving cluster %d to {%f,%f,%f} to reduce variance of cluster %d (maxnorm = %f)",
                      i, static_cast<double>(c.r), static_cast<double>(c.g), static_cast<double>(c.b), j,
                      static_cast<double>(a_.maxDist[j]));
        qorWriteToLog(line);
        a_.maxDist[j] = 0.0f;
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


  vantrel::MapJob& job_;
  CqMap& img_;
  CqMap& mask_;
  QorRGBf* cent_;
  PassArrays& a_;
  vantrel::KmeansAssigner* const fast_;
  vantrel::KmeansColourTable* table_;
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
    if (!vantrel::InitAfterGrid(mask, g, QM_CLUSTER, scale, wrap)) {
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
  vantrel::BlockGrid g;
  int32_t imgPixel = 0;
  const bool countOk = nClusters >= 1 && nClusters <= kMaxClusters;
  if (!vantrel::AttachRgbInput(img, hMap, kName, &g, countOk ? nullptr : "invalid number of clusters", &imgPixel)) {
    return false;
  }
  const int32_t W = g.W;
  const int32_t H = g.H;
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
  if (!vantrel::CheckMaskPixelSize(mask, kName, &maskPixel)) return false;

  CqBuffer buf;
  if (!buf.Attach(hCentroids)) {
    Error("cannot attach centroid array");
    return false;
  }
  QorRGBf* const cent = PrepareCentroids(buf, nClusters);
  if (cent == nullptr) return false;

  vantrel::MapJob job(kName);
  CqMap* const maps[] = {&img, &mask};
  const char* const busyTexts[] = {"map is busy", "mask is busy"};
  if (!job.SetBusy(maps, busyTexts, 2)) return false;

  PassArrays arrays;
  if (!arrays.Allocate(nClusters)) {
    Error("cannot allocate working memory");
    job.ClearBusy();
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
  job.ShowProgress("Clustering image", total);

  // The level is chosen once per call; the plain form when the processor
  // has no faster one, or is made to use the plain form.
  const vantrel::SimdLevel level = vantrel::ActiveSimdLevel();
  vantrel::KmeansAssigner assigner;
  vantrel::KmeansAssigner* const fast =
      !optionRun && level != vantrel::SimdLevel::kScalar && assigner.Allocate(nClusters, level, static_cast<int64_t>(W) * H)
          ? &assigner
          : nullptr;
  // A single block is reached through its memory when the host allows it,
  // else pixel by pixel; a mosaic tile by tile.
  if (!g.tiled) {
    if (!img.OpenDirectInterface()) {
      Warning("cannot open direct interface for img");
    } else if (!img.View().Matches(W, H, imgPixel)) {
      job.Fail("direct interface for img does not match the map");
    } else if (!mask.OpenDirectInterface()) {
      Warning("cannot open direct interface for mask");
    } else if (!mask.View().Matches(W, H, maskPixel)) {
      job.Fail("direct interface for mask does not match the map");
    }
  }

  // A long run on a single block in memory assigns the map's colours
  // rather than its pixels, where it has few enough of them.
  vantrel::KmeansColourTable table;
  const bool useTable = fast != nullptr && !g.tiled && !job.Failed() && img.IsDirect() && mask.IsDirect() &&
                        vantrel::KmeansColourTable::Pays(nClusters, nIterations, pixels) &&
                        table.Build(img.View(), W, H);
  KmeansRun run(job, img, mask, cent, arrays, fast, useTable ? &table : nullptr);
  if (optionRun) {
    if (!job.Failed()) vantrel::KmeansOptionPasses(job, img, mask, g, cent, nClusters, nIterations, *options);
  } else {
    for (int32_t p = 0; p < nIterations && !job.Failed(); ++p) run.Pass(g, p, nIterations);
  }

  arrays.Free();
  return job.Finish(&mask);
}
