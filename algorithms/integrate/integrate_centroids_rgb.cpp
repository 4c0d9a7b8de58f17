// Averages an RGB map over the clusters of a cluster mask: per cluster the
// pixel count and the mean colour, and, when an output map is given, that map
// painted with each pixel's cluster mean.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/integrate/integrate_fast.h"
#include "algorithms/kmeans/kmeans_nodata.h"
#include "algorithms/map_job.h"
#include "algorithms/pixel_sums.h"
#include "algorithms/routines.h"
#include "binding/host_table.h"

namespace {

constexpr const char* kName = "IntegrateCentroidsRGB";
// Mask pixels hold 16-bit indices: 0 to 65535.
constexpr int32_t kMaxCentroids = 65536;

void Error(const char* text) { vantrel::RoutineError(kName, text); }


// The texts of one buffer's checks.
struct BufferTexts {
  const char* attach;
  const char* type;
  const char* count;
  const char* attachTyped;
  const char* init;
};

// The "(2)" texts are the attach after the type and count checks; they stand
// as hosts and scripts know them.
const BufferTexts kCountTexts = {
    "cannot attach centroid count buffer", "invalid type for centroid count buffer",
    "invalid item count for centroid count buffer", "cannot attach centroid count buffer (2)",
    "cannot initialise centroid count buffer"};
const BufferTexts kCentroidTexts = {"cannot attach centroid buffer", "invalid type for centroid buffer",
                                    "invalid item count for centroid buffer", "cannot attach centroid buffer (2)",
                                    "cannot initialise centroid buffer"};

// A given buffer is used when untyped, or when it already holds exactly n
// items of the item type; a null handle leaves the wrapper on its own
// temporary. Whatever the buffer held is cleared. Null (reported) on failure.
void* PrepareBuffer(CqBuffer& buf, QHANDLE h, int32_t itemType, size_t itemBytes, int32_t n,
                    const BufferTexts& t) {
  int32_t type = QB_NONE;
  if (h != 0) {
    type = qbuffer_ItemType(h);
    if (type == QB_NONE) {
      if (!buf.Attach(h)) {
        Error(t.attach);
        return nullptr;
      }
    } else {
      if (type != itemType) {
        Error(t.type);
        return nullptr;
      }
      if (qbuffer_nItems(h) != n) {
        Error(t.count);
        return nullptr;
      }
      if (!buf.Attach(h)) {
        Error(t.attachTyped);
        return nullptr;
      }
    }
  }
  // A typed buffer has passed its checks and holds its n items; only an
  // untyped one (or the temporary) is initialised.
  const bool empty = buf.nItems() == 0;
  if (type == QB_NONE) {
    if (!empty) {
      // Untyped items of some other size: not a layout to write into.
      Error(t.type);
      return nullptr;
    }
    if (!buf.InitByType(n, itemType)) {
      Error(t.init);
      return nullptr;
    }
  }
  void* items = buf.GetPtr();
  if (items == nullptr) {
    Error(t.init);
    return nullptr;
  }
  std::memset(items, 0, itemBytes * static_cast<size_t>(n));
  return items;
}

// A mean as a channel byte: cut toward zero, limited to 255.
inline unsigned char ChannelByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<unsigned char>(static_cast<int32_t>(v));
}

}  // namespace

bool IntegrateCentroidsRGB(QHANDLE hInput, QHANDLE hMask, QHANDLE hOutput, QHANDLE hCentroidBuf,
                           QHANDLE hCentroidCntBuf, int32_t nCentroids) {
  CqMap input;
  vantrel::BlockGrid g;
  int32_t inputPixel = 0;
  const bool countOk = nCentroids >= 1 && nCentroids <= kMaxCentroids;
  if (!vantrel::AttachRgbInput(input, hInput, kName, &g, countOk ? nullptr : "invalid number of centroids",
                               &inputPixel)) {
    return false;
  }
  const int32_t W = g.W;
  const int32_t H = g.H;

  CqMap mask;
  if (!mask.Attach(hMask)) {
    Error("cannot attach mask map");
    return false;
  }
  if (mask.GetWidth() != W || mask.GetHeight() != H || mask.GetMapType() != QM_CLUSTER) {
    Error("mask must be a cluster mask of the input's size");
    return false;
  }
  int32_t maskPixel = 0;
  if (!vantrel::CheckMaskPixelSize(mask, kName, &maskPixel)) return false;

  const bool hasOutput = hOutput != 0;
  CqMap output;
  int32_t outputPixel = 0;
  if (hasOutput) {
    // Painting over the mask would free it first; over the input, read what
    // it has just painted.
    if (hOutput == hInput || hOutput == hMask) {
      Error("output must be another map than the input and the mask");
      return false;
    }
    if (!vantrel::AttachRgbOutput(output, hOutput, g, kName, &outputPixel)) return false;
  }

  CqBuffer counts;
  int64_t* const count =
      static_cast<int64_t*>(PrepareBuffer(counts, hCentroidCntBuf, QB_INT64, sizeof(int64_t), nCentroids, kCountTexts));
  if (count == nullptr) return false;
  CqBuffer centroids;
  QorRGBf* const cent = static_cast<QorRGBf*>(
      PrepareBuffer(centroids, hCentroidBuf, QB_RGBF, sizeof(QorRGBf), nCentroids, kCentroidTexts));
  if (cent == nullptr) return false;

  // Channel sums kept exact: a float sum stops counting whole values past 2^24.
  const size_t nSums = 3 * static_cast<size_t>(nCentroids);
  std::unique_ptr<int64_t[]> sums(new (std::nothrow) int64_t[nSums]);
  if (!sums) {
    Error("cannot allocate working memory");
    return false;
  }
  std::fill(sums.get(), sums.get() + nSums, int64_t{0});

  vantrel::MapJob job(kName);
  CqMap* const maps[] = {&input, &mask, &output};
  const char* const busyTexts[] = {"input is busy", "mask is busy", "output is busy"};
  if (!job.SetBusy(maps, busyTexts, hasOutput ? 3 : 2)) return false;

  // One bar over both passes when there is an output to paint.
  const int64_t pixels = static_cast<int64_t>(W) * H;
  job.ShowProgress(kName, hasOutput ? 2 * pixels : pixels);

  // A direct interface whose geometry disagrees with what was checked would
  // be addressed wrongly, and cannot be closed again: the run stops.
  auto openDirect = [&](CqMap& map, int32_t pixelSize, const char* warning, const char* mismatch) {
    if (job.OpenDirect(map, warning) && !map.View().Matches(W, H, pixelSize) && !job.Failed()) job.Fail(mismatch);
  };
  openDirect(input, inputPixel, "cannot open direct interface for input",
             "direct interface for input does not match the map");
  // The mask's messages name it "input": hosts and scripts know them so.
  openDirect(mask, maskPixel, "cannot open direct interface for input",
             "direct interface for input does not match the map");
  if (hasOutput) {
    openDirect(output, outputPixel, "cannot open direct interface for output",
               "direct interface for output does not match the map");
  }

  const uint32_t n = static_cast<uint32_t>(nCentroids);
  // The walks: the rows of the block where the maps a pass reads and writes
  // are one block read in place and the vector level is on (a tiled input
  // is walked tile by tile, as the plain form does); otherwise pixel by
  // pixel in block order.
  const vantrel::SimdLevel level = vantrel::ActiveSimdLevel();
  const bool fast = level != vantrel::SimdLevel::kScalar && !g.tiled;
  // Reports a row's stop in the plain order: the cancel, then the index.
  auto rowStop = [&](const vantrel::RowStop& stop) {
    if (stop.cancelled) job.Fail("aborted by user");
    if (stop.invalid) job.Fail("invalid mask value");
  };
  // The plain walks' mask pixel: read through the map, its index below n
  // or the no-data value.
  auto maskIndex = [&](int32_t x, int32_t y, uint32_t* idx) {
    unsigned char mv[vantrel::kPixelValueBytes] = {0, 0, 0, 0};
    if (!mask.GetPixel(x, y, mv)) {
      // The mask reported as "input", as hosts and scripts know it.
      job.Fail("call to CqMap::GetPixel failed for input");
      return false;
    }
    *idx = vantrel::MaskIndexAt(mv);
    if (!vantrel::IsClusterOrNodata(*idx, n)) {
      job.Fail("invalid mask value");
      return false;
    }
    return true;
  };
  vantrel::IntegrateSums banked;
  if (fast && input.IsDirect() && mask.IsDirect() && banked.Allocate(nCentroids, level)) {
    const PixelView in = input.View(), mk = mask.View();
    job.WalkRows(H, [&](int32_t y) {
      rowStop(banked.Row(job.Progress(), in.Row(y), inputPixel, mk.Row(y), maskPixel, W, sums.get(), count,
                         y + 1 < H ? mk.Row(y + 1) : nullptr));
    });
    banked.Fold(sums.get(), count);
  } else {
    job.WalkPixels(g, [&](int32_t x, int32_t y) {
      unsigned char px[vantrel::kPixelValueBytes] = {0, 0, 0, 0};
      if (!input.GetPixel(x, y, px)) {
        job.Fail("call to CqMap::GetPixel failed for input");
        return;
      }
      uint32_t idx = 0;
      if (!maskIndex(x, y, &idx)) return;
      if (idx >= n) return;  // no data: counted nowhere
      int64_t* s = &sums[3 * static_cast<size_t>(idx)];
      s[0] += px[0];
      s[1] += px[1];
      s[2] += px[2];
      ++count[idx];
    });
  }

  // The means, also of a pass that stopped early; clusters without pixels
  // keep their cleared colour.
  for (uint32_t i = 0; i < n; ++i) {
    const float c = static_cast<float>(count[i]);
    if (c > 0.0f) {
      const int64_t* s = &sums[3 * static_cast<size_t>(i)];
      cent[i] = QorRGBf{static_cast<float>(s[0]) / c, static_cast<float>(s[1]) / c, static_cast<float>(s[2]) / c};
    }
  }
  sums.reset();

  // The colour of each cluster as the painted pixel holds it.
  vantrel::IntegratePainter painter;
  bool painterReady = false;
  if (hasOutput && fast && mask.IsDirect() && output.IsDirect()) {
    std::unique_ptr<unsigned char[]> colours(new (std::nothrow) unsigned char[4 * static_cast<size_t>(n)]);
    for (uint32_t i = 0; colours && i < n; ++i) {
      unsigned char* c = &colours[4 * static_cast<size_t>(i)];
      c[0] = ChannelByte(cent[i].r);
      c[1] = ChannelByte(cent[i].g);
      c[2] = ChannelByte(cent[i].b);
      c[3] = 0;
    }
    painterReady = colours && painter.Prepare(n, colours.get(), outputPixel, level);
  }
  if (painterReady) {
    const PixelView mk = mask.View(), out = output.View();
    job.WalkRows(H, [&](int32_t y) {
      rowStop(painter.Row(job.Progress(), mk.Row(y), maskPixel, out.Row(y), W, y + 1 < H ? mk.Row(y + 1) : nullptr));
    });
  } else if (hasOutput) {
    job.WalkPixels(g, [&](int32_t x, int32_t y) {
      // Every index was checked by the first pass; a host that changed the
      // mask since is not read past the buffer's end.
      uint32_t idx = 0;
      if (!maskIndex(x, y, &idx)) return;
      // No data is painted black.
      const QorRGBf c = idx < n ? cent[idx] : QorRGBf{0.0f, 0.0f, 0.0f};
      const unsigned char v[vantrel::kPixelValueBytes] = {ChannelByte(c.r), ChannelByte(c.g), ChannelByte(c.b), 0};
      if (!output.SetPixel(x, y, v)) job.Fail("call to CqMap::SetPixel failed for output");
    });
  }
  return job.Finish(hasOutput ? &output : nullptr);
}
