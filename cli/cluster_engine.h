// The pixel work of qorvane cluster, done by the module through the
// reference host: smoothing a strip read with a margin, training centroids
// on a sample, labelling a strip with given centroids, and the class means
// of its unsmoothed colours.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cluster_csv.h"
#include "host/qhost.h"

namespace qorvane {

// How the pixels are smoothed before they are classified.
struct Smoothing {
  int mode = 2;  // FilterRGB's: 0 box, 1 disc, 2 conical, 3 Gaussian; -1 none
  float size = 2.0f;
  // How far a smoothed pixel reaches: the window's half-width (and a row more).
  int32_t Reach() const;
};

class ClusterEngine {
 public:
  // Loads and binds the module; messages the module reports go to standard error.
  bool Start(const std::string& plugin, uint64_t memoryLimit, std::string* error);

  // rows: the strip's rows [ya, yb) of a map of width w (3 bytes a pixel);
  // the core [y0, y1) smoothed into *smoothed (3 bytes a pixel).
  bool Smooth(const Smoothing& s, int32_t w, int32_t ya, int32_t yb, int32_t y0, int32_t y1,
              const std::vector<uint8_t>& rows, std::vector<uint8_t>* smoothed, std::string* error);
  // Trains K centroids over the sample (3 bytes a pixel) with the user's options.
  bool Train(const std::vector<uint8_t>& sample, int32_t K, int32_t passes, const std::string& options,
             std::vector<float>* centroids, std::string* error);
  // The module's own check of the k-means option words (the user's,
  // without init, then init=given train=no: no pixel is trained or drawn),
  // on a map of two pixels. False with the module's message when it refuses a word.
  bool CheckOptions(const std::string& words, std::string* error);
  // Labels w x h smoothed pixels with the given centroids (65535 for a
  // colour of the user's nodata option); then counts and means of the
  // unsmoothed pixels over the labels, after the pixels not `valid` (may be
  // empty) are made 65535 too.
  bool Label(const std::vector<uint8_t>& smoothed, const std::vector<uint8_t>& original,
             const std::vector<uint8_t>& valid, int32_t w, int32_t h, const std::vector<float>& centroids,
             int32_t passes, const std::string& options, std::vector<uint16_t>* classes, ClassStats* stats,
             std::string* error);

 private:
  QHANDLE Map(QHANDLE* slot);
  // One argument of a registered function, by the prototype's order.
  struct Arg {
    int32_t type;  // QT_VARHANDLE, QT_INT, QT_FLOAT, QT_FLAGS
    int64_t value;
    float f;
  };
  bool Call(const std::string& function, const std::vector<Arg>& args, std::string* error);
  bool SetPixels(QHANDLE map, int32_t w, int32_t h, const uint8_t* rgb, std::string* error);

  qhost::Host host_;
  uint64_t memoryLimit_ = 0;  // as Start was given it; 0: none given
  QHANDLE in_ = 0, out_ = 0, mask_ = 0, image_ = 0;
  std::vector<std::string> reports_;
};

// The module's hOptions for labelling with given centroids: the user's
// words that decide the distance (space, nodata), then init=given train=no.
std::string LabelOptions(const std::string& userOptions);
// The words of an options text, as the module splits them (blanks and semicolons).
std::vector<std::string> OptionWords(const std::string& text);

}  // namespace qorvane
