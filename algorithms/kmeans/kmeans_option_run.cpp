#include "algorithms/kmeans/kmeans_option_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <limits>
#include <memory>
#include <new>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/kmeans/kmeans_draws.h"
#include "algorithms/kmeans/kmeans_fast.h"
#include "algorithms/kmeans/kmeans_nodata.h"
#include "algorithms/kmeans/kmeans_train.h"
#include "binding/cq_var.h"
#include "binding/host_table.h"

namespace vantrel {
namespace {

// The training's steps as the routine shows them: the progress bar, the
// pass title and heading, the log lines.
class RoutineSteps : public KmeansTrainSteps {
 public:
  explicit RoutineSteps(JobProgress& progress) : progress_(progress) {}
  bool Step() override { return progress_.Step(); }
  int32_t Steps(int32_t n, bool* cancelled) override { return progress_.Steps(n, cancelled); }
  void PassBegins(int32_t p, int32_t n) override {
    char text[96];
    std::snprintf(text, sizeof text, "Clustering map (%d/%d)", p + 1, n);
    progress_.box.SetTitle(text);
    std::snprintf(text, sizeof text, "\r\n\r\nClustering iteration %d/%d", p + 1, n);
    qorWriteToLog(text);
  }
  void Log(const char* line) override { qorWriteToLog(line); }

 private:
  JobProgress& progress_;
};

// The nearest trained centroid of each colour met in the labelling walk: in
// RGB at a vector level through the fast assignment (the same arithmetic as
// the plain scan), else through the trainer, remembered per colour in a
// table of about one slot for every four pixels of the map (2^16 to 2^20).
class Labeller {
 public:
  Labeller(const KmeansTrainer& trainer, const QorRGBf* centroids, int32_t K, KmeansSpace space, int64_t pixels)
      : trainer_(trainer) {
    const SimdLevel level = ActiveSimdLevel();
    if (space == KmeansSpace::kRgb && level != SimdLevel::kScalar && fast_.Allocate(K, level, pixels)) {
      fast_.BeginPass(centroids);
      useFast_ = true;
      return;
    }
    while (bits_ < kMaxBits && (int64_t{1} << (bits_ + 2)) <= pixels) ++bits_;
    const size_t slots = size_t{1} << bits_;
    cache_.reset(new (std::nothrow) uint64_t[slots]);
    if (cache_) std::fill(cache_.get(), cache_.get() + slots, uint64_t{0});
  }
  uint32_t operator()(const uint8_t* px) {
    if (useFast_) {
      float d;
      return static_cast<uint32_t>(fast_.AssignPixel(px, &d));
    }
    const uint32_t colour = PackColour(px);
    if (!cache_) return static_cast<uint32_t>(trainer_.Nearest(px));
    uint64_t& slot = cache_[(colour * 2654435761u) >> (32 - bits_)];
    if ((slot >> 32) == colour + 1u) return static_cast<uint32_t>(slot & 0xFFFFFFFFu);
    const uint32_t k = static_cast<uint32_t>(trainer_.Nearest(px));
    slot = (static_cast<uint64_t>(colour + 1u) << 32) | k;
    return k;
  }
  // n (at most KmeansAssigner::kRun) pixels of pixelSize bytes at px.
  void Run(const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx) {
    if (useFast_) {
      float dist[KmeansAssigner::kRun];
      fast_.AssignRun(px, pixelSize, n, idx, dist);
      return;
    }
    for (int32_t i = 0; i < n; ++i, px += pixelSize) idx[i] = static_cast<int32_t>((*this)(px));
  }

 private:
  static constexpr int kMaxBits = 20;
  int bits_ = 16;
  const KmeansTrainer& trainer_;
  KmeansAssigner fast_;
  bool useFast_ = false;
  std::unique_ptr<uint64_t[]> cache_;
};

// Needs b >= 0, or the subtraction in the test could itself overflow.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// The mask pixel of index k: low byte first, as many bytes as the mask has.
inline void PutIndex(uint8_t* q, int32_t maskSize, uint32_t k) {
  q[0] = static_cast<uint8_t>(k & 0xFFu);
  q[1] = static_cast<uint8_t>((k >> 8) & 0xFFu);
  for (int32_t b = 2; b < maskSize; ++b) q[b] = 0;
}

// Whether both maps are one block read and written in place, so that the
// walks go row by row through their memory.
bool InPlace(const BlockGrid& g, CqMap& img, CqMap& mask) {
  return !g.tiled && img.IsDirect() && mask.IsDirect() && img.View().pixelSize >= 3 &&
         img.View().pixelSize <= kPixelValueBytes && mask.View().pixelSize >= 2 &&
         mask.View().pixelSize <= kPixelValueBytes;
}

// The training colours of the map: its pixels (or the sample's), less the
// no-data colour, counted in the table. *anyData: whether any pixel is not
// of the no-data colour.
void Gather(MapJob& job, CqMap& img, CqMap& mask, const BlockGrid& g, const KmeansOptions& o,
            const EvenSample& sample, ColourTable& table, bool* anyData) {
  bool data = false;
  // A pixel of the colour just counted counts at the same place (no search
  // since, so the table has not moved).
  uint32_t lastColour = 0xFFFFFFFFu;
  int64_t* lastCount = nullptr;
  auto take = [&](const uint8_t* px, int64_t i) {
    if (o.hasNodata && IsNodataColour(px, o.nodata)) return true;
    data = true;
    if (!sample.Takes(i)) return true;
    const uint32_t colour = PackColour(px);
    if (colour != lastColour) {
      lastCount = table.Find(colour);
      if (lastCount == nullptr) {
        job.Fail("cannot allocate working memory");
        return false;
      }
      lastColour = colour;
    }
    ++*lastCount;
    return true;
  };
  if (InPlace(g, img, mask)) {
    const PixelView& v = img.View();
    const size_t step = static_cast<size_t>(v.pixelSize);
    JobProgress& progress = job.Progress();
    job.WalkRows(g.H, [&](int32_t y) {
      for (int32_t x0 = 0; x0 < g.W && !job.Failed(); x0 += KmeansAssigner::kRun) {
        bool cancelled = false;
        const int32_t go = progress.Steps(std::min(KmeansAssigner::kRun, g.W - x0), &cancelled);
        const uint8_t* p = v.Row(y) + static_cast<size_t>(x0) * step;
        for (int32_t i = 0; i < go; ++i) table.Prefetch(PackColour(p + static_cast<size_t>(i) * step));
        for (int32_t i = 0; i < go; ++i, p += step) {
          if (!take(p, static_cast<int64_t>(y) * g.W + x0 + i)) return;
        }
        if (cancelled) job.Fail("aborted by user");
      }
    });
  } else {
    job.WalkPixels(g, [&](int32_t x, int32_t y) {
      uint8_t px[kPixelValueBytes] = {0, 0, 0, 0};
      if (!img.GetPixel(x, y, px)) {
        job.Fail("call to CqMap::GetPixel failed for img");
        return;
      }
      take(px, static_cast<int64_t>(y) * g.W + x);
    });
  }
  *anyData = data;
}

// Every pixel labelled with its nearest centroid (the no-data colour with
// kNodataIndex): in place row by row where both maps allow it, else pixel by
// pixel.
void Label(MapJob& job, CqMap& img, CqMap& mask, const BlockGrid& g, KmeansTrainer& trainer,
           const QorRGBf* centroids, int32_t K, const KmeansOptions& o) {
  trainer.FinalCentroids();
  Labeller label(trainer, centroids, K, o.space, static_cast<int64_t>(g.W) * g.H);
  if (InPlace(g, img, mask)) {
    const PixelView& in = img.View();
    const PixelView& out = mask.View();
    const size_t inStep = static_cast<size_t>(in.pixelSize), outStep = static_cast<size_t>(out.pixelSize);
    JobProgress& progress = job.Progress();
    int32_t idx[KmeansAssigner::kRun];
    job.WalkRows(g.H, [&](int32_t y) {
      for (int32_t x0 = 0; x0 < g.W && !job.Failed(); x0 += KmeansAssigner::kRun) {
        bool cancelled = false;
        const int32_t go = progress.Steps(std::min(KmeansAssigner::kRun, g.W - x0), &cancelled);
        const uint8_t* p = in.Row(y) + static_cast<size_t>(x0) * inStep;
        uint8_t* q = out.Row(y) + static_cast<size_t>(x0) * outStep;
        label.Run(p, in.pixelSize, go, idx);
        for (int32_t i = 0; i < go; ++i, p += inStep, q += outStep) {
          const bool nodata = o.hasNodata && IsNodataColour(p, o.nodata);
          PutIndex(q, out.pixelSize, nodata ? kNodataIndex : static_cast<uint32_t>(idx[i]));
        }
        if (cancelled) job.Fail("aborted by user");
      }
    });
    return;
  }
  job.WalkPixels(g, [&](int32_t x, int32_t y) {
    uint8_t px[kPixelValueBytes] = {0, 0, 0, 0};
    if (!img.GetPixel(x, y, px)) {
      job.Fail("call to CqMap::GetPixel failed for img");
      return;
    }
    const uint32_t k = o.hasNodata && IsNodataColour(px, o.nodata) ? kNodataIndex : label(px);
    const uint8_t v[kPixelValueBytes] = {static_cast<uint8_t>(k & 0xFF), static_cast<uint8_t>(k >> 8), 0, 0};
    if (!mask.SetPixel(x, y, v)) job.Fail("call to CqMap::SetPixel failed for mask");
  });
}

}  // namespace

std::string GivenCentroidsRefusal(QHANDLE hCentroids, int32_t K) {
  CqBuffer buf;
  if (!buf.Attach(hCentroids) || buf.ItemType() != QB_RGBF || buf.nItems() != K) {
    return "init=given needs hCentroids to hold nClusters RGB float centroids";
  }
  const QorRGBf* c = static_cast<const QorRGBf*>(buf.GetPtr());
  if (c == nullptr) return "init=given needs hCentroids to hold nClusters RGB float centroids";
  for (int32_t i = 0; i < K; ++i) {
    if (!std::isfinite(c[i].r) || !std::isfinite(c[i].g) || !std::isfinite(c[i].b)) {
      char text[96];
      std::snprintf(text, sizeof text, "init=given: centroid %d of hCentroids is not finite", i);
      return text;
    }
  }
  return std::string();
}

void KmeansOptionPasses(MapJob& job, CqMap& img, CqMap& mask, const BlockGrid& g, QorRGBf* centroids, int32_t K,
                        int32_t nIterations, const KmeansOptions& o) {
  JobProgress& progress = job.Progress();
  const int64_t N = static_cast<int64_t>(g.W) * g.H;
  KmeansTrainer trainer(K, o.space, centroids);
  if (!o.train) {
    // Given centroids, no passes: only the labelling walk.
    progress.total = N;
    if (!trainer.SetColours(ColourTable())) {
      job.Fail("cannot allocate working memory");
      return;
    }
    trainer.SeedGiven();
    qorWriteToLog("\r\n\r\nCentroids given: no passes, every pixel labelled with its nearest centroid");
    Label(job, img, mask, g, trainer, centroids, K, o);
    return;
  }

  const EvenSample sample(N, SampleSize(o, N));
  KmeansDraws draws = o.hasSeed ? KmeansDraws(o.seed) : KmeansDraws();
  progress.total = SaturatingAdd(N, N);

  {
    // The table goes once the trainer has its colours.
    ColourTable table;
    bool anyData = false;
    Gather(job, img, mask, g, o, sample, table, &anyData);
    if (job.Failed()) return;
    if (!anyData) {
      job.Fail("no pixel is left to cluster: every pixel has the no-data colour");
      return;
    }
    if (!trainer.SetColours(table)) {
      job.Fail("cannot allocate working memory");
      return;
    }
  }
  if (o.init == KmeansInit::kPlusPlus && !trainer.SeedPlusPlus(draws)) {
    job.Fail("cannot allocate working memory");
    return;
  }
  if (o.init == KmeansInit::kGiven) {
    trainer.SeedGiven();
    qorWriteToLog("\r\n\r\nCentroids given: the passes start from them");
  } else if (o.init != KmeansInit::kPlusPlus) {
    trainer.SeedRandom(draws);
  }
  if (nIterations > 0) {
    const int64_t perPass = trainer.Colours();
    const int64_t passes = perPass == 0 || static_cast<int64_t>(nIterations) <= std::numeric_limits<int64_t>::max() / perPass
                               ? perPass * nIterations
                               : std::numeric_limits<int64_t>::max();
    progress.total = SaturatingAdd(SaturatingAdd(N, passes), N);
  }
  RoutineSteps steps(progress);
  int32_t passes = 0;
  if (!trainer.Train(nIterations, o, draws, steps, &passes)) {
    job.Fail("aborted by user");
    return;
  }
  Label(job, img, mask, g, trainer, centroids, K, o);
}

}  // namespace vantrel
