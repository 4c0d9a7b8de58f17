/*
 * Runs an option call in three stages: the first walk counts the training pixels by colour, the
 * trainer seeds and moves the centroids on that colour table, and the second walk writes each
 * pixel's cluster index to the mask. Seeding needs the filled table and labelling needs the
 * trained centroids, so the order is fixed. A failure in any stage fails the job, and the stages
 * after it are not entered.
 */
#include "algorithms/kmeans/kmeans_option_run.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/kmeans/kmeans_draws.h"
#include "algorithms/kmeans/kmeans_fast.h"
#include "algorithms/kmeans/kmeans_nodata.h"
#include "algorithms/kmeans/kmeans_train.h"
#include "binding/host_table.h"

namespace vantrel {
namespace {

// The training's steps as the routine shows them: the progress bar, the
// pass title and heading, the log lines.
class RoutineSteps : public KmeansTrainSteps {
 public:
  explicit RoutineSteps(JobProgress& progress) : m_progress(progress) {}
  bool Step() override { return m_progress.Step(); }
  void PassBegins(int32_t p, int32_t n) override {
    char text[96];
    std::snprintf(text, sizeof text, "Clustering map (%d/%d)", p + 1, n);
    m_progress.box.SetTitle(text);
    std::snprintf(text, sizeof text, "\r\n\r\nClustering iteration %d/%d", p + 1, n);
    qorWriteToLog(text);
  }
  void Log(const char* line) override { qorWriteToLog(line); }

 private:
  JobProgress& m_progress;
};

// The nearest trained centroid of each colour met in the labelling walk: in
// RGB through the fast assignment (the same arithmetic as the plain scan),
// else the plain scan, remembered per colour in a small table.
class Labeller {
 public:
  // Build it only after training, since BeginPass is given the centroids here. Lab, the plain
  // level and a failed Allocate all leave m_useFast false, and the trainer's own search then
  // answers.
  Labeller(const KmeansTrainer& trainer, const QorRGBf* centroids, int32_t K, KmeansSpace space, int64_t pixels)
      : m_trainer(trainer) {
    const SimdLevel level = ActiveSimdLevel();
    if (space == KmeansSpace::kRgb && level != SimdLevel::kScalar && m_fast.Allocate(K, level, pixels)) {
      m_fast.BeginPass(centroids);
      m_useFast = true;
    }
    // The table only saves repeated searches: when it cannot be allocated, each pixel is searched
    // for afresh with the same result.
    m_cache.reset(new (std::nothrow) uint64_t[kSlots]);
    if (m_cache) {
      for (size_t i = 0; i < kSlots; ++i) m_cache[i] = 0;
    }
  }
  uint32_t operator()(const uint8_t* px) {
    if (m_useFast) {
      float d;
      return static_cast<uint32_t>(m_fast.AssignPixel(px, &d));
    }
    const uint32_t colour = PackColour(px);
    if (!m_cache) return static_cast<uint32_t>(m_trainer.Nearest(px));
    // The product wraps at 32 bits and its top 16 bits pick one of 65536 slots. Colours that share
    // a slot overwrite each other, which costs a new search but never a wrong label, as the colour
    // is compared first.
    uint64_t& slot = m_cache[(colour * 2654435761u) >> (32 - kBits)];
    if ((slot >> 32) == colour + 1u) return static_cast<uint32_t>(slot & 0xFFFFFFFFu);
    const uint32_t k = static_cast<uint32_t>(m_trainer.Nearest(px));
    // The colour is stored plus one so that a zeroed slot matches nothing; without it a colour
    // packed as 0 would hit an empty slot and get cluster 0.
    slot = (static_cast<uint64_t>(colour + 1u) << 32) | k;
    return k;
  }

 private:
  static constexpr int kBits = 16;
  static constexpr size_t kSlots = size_t{1} << kBits;
  const KmeansTrainer& m_trainer;
  KmeansAssigner m_fast;
  bool m_useFast = false;
  std::unique_ptr<uint64_t[]> m_cache;
};

// Needs b >= 0, or the subtraction in the test could itself overflow.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace

void KmeansOptionPasses(MapJob& job, CqMap& img, CqMap& mask, const BlockGrid& g, QorRGBf* centroids, int32_t K,
                        int32_t nIterations, const KmeansOptions& o) {
  JobProgress& progress = job.Progress();
  const int64_t N = static_cast<int64_t>(g.W) * g.H;
  const EvenSample sample(N, SampleSize(o, N));
  KmeansDraws draws = o.hasSeed ? KmeansDraws(o.seed) : KmeansDraws();
  // Provisional: the number of distinct colours is known only after the first walk. Without
  // iterations this total stands.
  progress.total = SaturatingAdd(N, N);

  // The training colours.
  ColourTable table;
  job.WalkPixels(g, [&](int32_t x, int32_t y) {
    uint8_t px[kPixelValueBytes] = {0, 0, 0, 0};
    if (!img.GetPixel(x, y, px)) {
      job.Fail("call to CqMap::GetPixel failed for img");
      return;
    }
    if (o.hasNodata && IsNodataColour(px, o.nodata)) return;
    // The sample goes by row-major position, not by the order of the walk. A chosen position of
    // the no-data colour is dropped, not replaced, so fewer pixels than the sample size may train.
    if (!sample.Takes(static_cast<int64_t>(y) * g.W + x)) return;
    int64_t* count = table.Find(PackColour(px));
    if (count == nullptr) {
      job.Fail("cannot allocate working memory");
      return;
    }
    ++*count;
  });
  if (job.Failed()) return;

  KmeansTrainer trainer(K, o.space, centroids);
  if (!trainer.SetColours(table) || (o.init == KmeansInit::kPlusPlus && !trainer.SeedPlusPlus(draws))) {
    job.Fail("cannot allocate working memory");
    return;
  }
  if (o.init != KmeansInit::kPlusPlus) trainer.SeedRandom(draws);
  if (nIterations > 0) {
    const int64_t perPass = trainer.Colours();
    // The division tests for overflow before multiplying, and the zero check guards it when no
    // colour was gathered. With 1000 colours and 10 iterations, passes is 10000 and the total 2N +
    // 10000.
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

  // Every pixel labelled with its nearest trained centroid.
  Labeller label(trainer, centroids, K, o.space, N);
  job.WalkPixels(g, [&](int32_t x, int32_t y) {
    uint8_t px[kPixelValueBytes] = {0, 0, 0, 0};
    if (!img.GetPixel(x, y, px)) {
      job.Fail("call to CqMap::GetPixel failed for img");
      return;
    }
    const uint32_t k = o.hasNodata && IsNodataColour(px, o.nodata) ? kNodataIndex : label(px);
    // Low byte first: cluster 300 is written as 44, 1 and the no-data value as 255, 255.
    const uint8_t v[kPixelValueBytes] = {static_cast<uint8_t>(k & 0xFF), static_cast<uint8_t>(k >> 8), 0, 0};
    if (!mask.SetPixel(x, y, v)) job.Fail("call to CqMap::SetPixel failed for mask");
  });
}

}  // namespace vantrel
