// Averages an RGB map over the clusters of a cluster mask: per cluster the
// pixel count and the mean colour, and, when an output map is given, that map
// painted with each pixel's cluster mean.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "../binding/host_table.h"
#include "algorithms.h"
#include "cpu_dispatch.h"
#include "kmeans/kmeans_nodata.h"
#include "kmeans_fast.h"
#include "kmeans_pixels.h"
#include "map_job.h"

namespace {

constexpr const char* kName = "IntegrateCentroidsRGB";
// Mask pixels hold 16-bit indices: 0 to 65535.
constexpr int32_t kMaxCentroids = 65536;

void Error(const char* text) { vantrel::RoutineError(kName, text); }

// The shared check, with this routine's name in its messages.
bool CheckPixelSize(CqMap& map, int32_t minBytes, const char* tooSmall, const char* tooLarge, int32_t* out) {
  return vantrel::CheckPixelSize(map, minBytes, kName, tooSmall, tooLarge, out);
}

// The texts of one buffer's checks.
struct BufferTexts {
  const char* attach;
  const char* type;
  const char* count;
  const char* attachTyped;
  const char* init;
};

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

// The low 16 bits of a mask pixel, stored low byte first.
inline uint32_t MaskIndex(const unsigned char v[vantrel::kPixelValueBytes]) {
  return static_cast<uint32_t>(v[0]) | (static_cast<uint32_t>(v[1]) << 8);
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
  if (!input.Attach(hInput)) {
    Error("cannot attach input map");
    return false;
  }
  const int32_t W = input.GetWidth();
  const int32_t H = input.GetHeight();
  if (input.GetMapType() != QM_RGB) {
    Error("input map must be RGB");
    return false;
  }
  if (nCentroids < 1 || nCentroids > kMaxCentroids) {
    Error("invalid number of centroids");
    return false;
  }
  if (W <= 0 || H <= 0) {
    Error("input map has no pixels");
    return false;
  }
  int32_t inputPixel = 0;
  if (!CheckPixelSize(input, 3, "input pixel size too small for RGB", "input pixel size too large", &inputPixel)) {
    return false;
  }
  vantrel::BlockGrid g;
  if (!vantrel::ComputeBlockGrid(input, W, H, &g)) {
    Error("invalid tile size");
    return false;
  }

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
  if (!CheckPixelSize(mask, 2, "mask pixel size too small for a cluster mask", "mask pixel size too large",
                      &maskPixel)) {
    return false;
  }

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
    if (!output.Attach(hOutput)) {
      Error("cannot attach output map");
      return false;
    }
    if (!vantrel::PrepareOutput(output, g, QM_RGB, kName)) return false;
    if (!CheckPixelSize(output, 3, "output pixel size too small for RGB", "output pixel size too large",
                        &outputPixel)) {
      return false;
    }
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

  CqMap* const maps[] = {&input, &mask, &output};
  const char* const busyTexts[] = {"input is busy", "mask is busy", "output is busy"};
  const int nMaps = hasOutput ? 3 : 2;
  if (!vantrel::SetBusyFlags(maps, busyTexts, nMaps, kName)) return false;

  // One bar over both passes when there is an output to paint.
  const int64_t pixels = static_cast<int64_t>(W) * H;
  vantrel::JobProgress progress(kName, hasOutput ? 2 * pixels : pixels);

  bool error = false;
  // A direct interface whose geometry disagrees with what was checked would
  // be addressed wrongly, and cannot be closed again: the run stops.
  auto openDirect = [&](CqMap& map, int32_t pixelSize, const char* warning, const char* mismatch) {
    if (vantrel::OpenDirectOrWarn(map, kName, warning) && !vantrel::DirectFits(map, W, H, pixelSize) && !error) {
      Error(mismatch);
      error = true;
    }
  };
  openDirect(input, inputPixel, "cannot open direct interface for input",
             "direct interface for input does not match the map");
  openDirect(mask, maskPixel, "cannot open direct interface for input",
             "direct interface for input does not match the map");
  if (hasOutput) {
    openDirect(output, outputPixel, "cannot open direct interface for output",
               "direct interface for output does not match the map");
  }

  const uint32_t n = static_cast<uint32_t>(nCentroids);
  // The level is chosen once per call. The fast rows need the pixel memory
  // of the maps a pass reads and writes, and a walk that is one block, row
  // after row (a tiled input is walked tile by tile); the plain form goes
  // pixel by pixel.
  const bool fast = vantrel::ActiveSimdLevel() != vantrel::SimdLevel::kScalar && !g.tiled;
  // Reports a row's stop in the plain order: the cancel, then the index.
  auto rowStop = [&](const vantrel::RowStop& stop) {
    if (stop.cancelled) Error("aborted by user");
    if (stop.invalid) Error("invalid mask value");
    if (stop.Any()) error = true;
  };
  vantrel::IntegrateSums banked;
  if (fast && input.IsDirect() && mask.IsDirect()) {
    const bool counters = banked.Allocate(nCentroids);
    for (int32_t y = 0; y < H && !error; ++y) {
      const ptrdiff_t row = static_cast<ptrdiff_t>(y) * W;
      const unsigned char* in = input.Data() + row * inputPixel;
      const unsigned char* mk = mask.Data() + row * maskPixel;
      rowStop(counters ? banked.Row(progress, in, inputPixel, mk, maskPixel, W, sums.get(), count)
                       : vantrel::IntegrateSumRow(progress, in, inputPixel, mk, maskPixel, W, n, sums.get(), count));
    }
    if (counters) banked.Fold(sums.get(), count);
  } else {
    vantrel::WalkBlocks(g, error, [&](int32_t x, int32_t y) {
      // A cancel still finishes the pixel in hand.
      if (!progress.Step()) {
        Error("aborted by user");
        error = true;
      }
      unsigned char px[vantrel::kPixelValueBytes] = {0, 0, 0, 0};
      if (!input.GetPixel(x, y, px)) {
        Error("call to CqMap::GetPixel failed for input");
        error = true;
        return;
      }
      unsigned char mv[vantrel::kPixelValueBytes] = {0, 0, 0, 0};
      if (!mask.GetPixel(x, y, mv)) {
        Error("call to CqMap::GetPixel failed for input");
        error = true;
        return;
      }
      const uint32_t idx = MaskIndex(mv);
      if (!vantrel::IsClusterOrNodata(idx, n)) {
        Error("invalid mask value");
        error = true;
        return;
      }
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
  std::unique_ptr<unsigned char[]> colours;
  if (hasOutput && fast && mask.IsDirect() && output.IsDirect()) {
    colours.reset(new (std::nothrow) unsigned char[4 * static_cast<size_t>(n)]);
    for (uint32_t i = 0; colours && i < n; ++i) {
      unsigned char* c = &colours[4 * static_cast<size_t>(i)];
      c[0] = ChannelByte(cent[i].r);
      c[1] = ChannelByte(cent[i].g);
      c[2] = ChannelByte(cent[i].b);
      c[3] = 0;
    }
  }
  if (colours) {
    for (int32_t y = 0; y < H && !error; ++y) {
      const ptrdiff_t row = static_cast<ptrdiff_t>(y) * W;
      rowStop(vantrel::IntegratePaintRow(progress, mask.Data() + row * maskPixel, maskPixel,
                                         output.Data() + row * outputPixel, outputPixel, W, n, colours.get()));
    }
    vantrel::SetWrittenFlags(output);
  } else if (hasOutput) {
    vantrel::WalkBlocks(g, error, [&](int32_t x, int32_t y) {
      if (!progress.Step()) {
        Error("aborted by user");
        error = true;
      }
      unsigned char mv[vantrel::kPixelValueBytes] = {0, 0, 0, 0};
      if (!mask.GetPixel(x, y, mv)) {
        Error("call to CqMap::GetPixel failed for input");
        error = true;
        return;
      }
      const uint32_t idx = MaskIndex(mv);
      // Every index was checked by the first pass; a host that changed the
      // mask since is not read past the buffer's end.
      if (!vantrel::IsClusterOrNodata(idx, n)) {
        Error("invalid mask value");
        error = true;
        return;
      }
      // No data is painted black.
      const QorRGBf c = idx < n ? cent[idx] : QorRGBf{0.0f, 0.0f, 0.0f};
      const unsigned char v[vantrel::kPixelValueBytes] = {ChannelByte(c.r), ChannelByte(c.g), ChannelByte(c.b), 0};
      if (!output.SetPixel(x, y, v)) {
        Error("call to CqMap::SetPixel failed for output");
        error = true;
      }
    });
    vantrel::SetWrittenFlags(output);
  }

  vantrel::ClearBusyFlags(maps, nMaps);
  if (error) {
    vantrel::RoutineAbortLog(kName);
    return false;
  }
  return true;
}
