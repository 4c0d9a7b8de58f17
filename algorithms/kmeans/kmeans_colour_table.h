// The distinct colours of a single-block map, kept across the passes of a
// long run. Within a pass a pixel's nearest centroid and its float distance
// depend on its colour alone, and a photograph has far fewer colours than
// pixels: each pass assigns every colour once, gathers the figures from the
// colours and their counts, and the pixel walk only reports progress and
// writes each pixel's label, reached through its colour's number.
//
// Colours are numbered in the order the pass walk (rows from the top, each
// from the left) first meets them, so "the first pixel at the largest
// distance" of a cluster is the first colour in that order: the figures are
// bit for bit the per-pixel ones.
//
// Bounds carried across passes per colour (the centroid's own distance
// against half the distance to its nearest neighbours, checked in turn)
// kept nearly every colour of the photograph in its cluster from the third
// pass on, but checking them cost more than the vector scan of the
// candidate grid that they spared: each colour goes through the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "algorithms/kmeans/kmeans_fast.h"
#include "algorithms/map_job.h"
#include "binding/pixel_view.h"
#include "binding/qor_types.h"

namespace vantrel {

class KmeansColourTable {
 public:
  KmeansColourTable() = default;
  KmeansColourTable(const KmeansColourTable&) = delete;
  KmeansColourTable& operator=(const KmeansColourTable&) = delete;

  // Whether a run of this many passes over this many pixels with K
  // clusters is worth a table (before the colours are counted).
  static bool Pays(int32_t K, int32_t passes, int64_t pixels);

  // Numbers the colours of the w x h pixels of img (R, G, B the first
  // bytes of each). False, with nothing kept, when the memory cannot be had
  // or the map has too many colours for the table to pay.
  bool Build(const PixelView& img, int32_t w, int32_t h);

  // One pass: the nearest of the centroids that fast took at BeginPass for
  // every colour, and the pass's figures from them (f cleared beforehand).
  void Assign(KmeansAssigner& fast, const KmeansFigures& f);

  // Row y of the map: each pixel in turn a progress step and its label
  // written at mask (maskSize bytes each). *cancelled as KmeansAssigner::Row.
  void Row(JobProgress& progress, int32_t y, uint8_t* mask, int32_t maskSize, bool* cancelled) const;

  int64_t Colours() const { return n_; }
  // Bytes kept across the passes, and the most held at once while
  // numbering the colours.
  size_t WorkingBytes() const { return bytes_; }
  size_t PeakBytes() const { return peak_; }

 private:
  int32_t W_ = 0;
  int32_t H_ = 0;
  int64_t n_ = 0;
  std::unique_ptr<uint32_t[]> ids_;     // per pixel, its colour's number
  std::unique_ptr<uint32_t[]> colour_;  // R | G << 8 | B << 16
  std::unique_ptr<uint32_t[]> count_;   // pixels of the colour
  std::unique_ptr<uint16_t[]> labels_;  // nearest centroid
  std::unique_ptr<float[]> dist_;       // its squared distance
  size_t bytes_ = 0;
  size_t peak_ = 0;
};

}  // namespace vantrel
