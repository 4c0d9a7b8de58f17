// The text files of qorvane cluster: the centroid table (written after
// training, read back by --centroids to the same bits), the per-strip class
// statistics kept while a collection is labelled, and the summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorvane {

// The largest class count: the mask's 16-bit values less 65535, which marks empty pixels.
constexpr int32_t kMaxClasses = 65535;

// "class,red,green,blue", then one row a class, each float as %.9g.
std::string CentroidTable(const std::vector<float>& rgb);
// Reads such a table: R, G, B of each class in order. False with a message
// naming the file and the line.
bool ReadCentroids(const std::string& path, std::vector<float>* rgb, std::string* error);

// Pixels and mean colours of each class over one strip of a map, as the module counted them.
struct ClassStats {
  std::vector<int64_t> counts;
  std::vector<float> means;  // 3 a class
};
std::string StatsText(const ClassStats& s);
bool ParseStats(const std::string& text, int32_t classes, ClassStats* s);

// Counts and colour sums over the collection: the summary's rows.
struct SummaryTotals {
  std::vector<int64_t> counts;
  std::vector<double> sums;  // the means weighted by their counts, 3 a class
  std::vector<double> area;  // squared units of the coordinate system
  bool areaKnown = true;
  void Add(const ClassStats& s, double pixelArea, bool georeferenced);
  // The mean colour of class i, as a float, as the module gives its means.
  float Mean(size_t i, int channel) const;
};
// "class,red,green,blue,pixels,area", a row a class, then the total.
std::string SummaryTable(const SummaryTotals& t);

}  // namespace qorvane
