// The clusters of "Cluster image" to look at: the centroid table with a
// colour swatch per cluster on a terminal, and a swatch image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/qhost.h"

namespace qorvane {

struct ClusterRow {
  int32_t id = 0;
  long long count = 0;
  int r = 0, g = 0, b = 0;
};

// Reads NAME_centroids.csv as the command writes it; false with a message.
bool ReadCentroidTable(const std::string& path, std::vector<ClusterRow>* rows, std::string* error);

enum class Swatches { kNone, k256, k24Bit };

// How standard output shows colour: none when it is no terminal, when
// NO_COLOR is set or TERM is "dumb"; 24-bit where COLORTERM says so, else
// the 256 colours every colour terminal has.
Swatches StdoutSwatches();

// The table, one cluster a line, each with its share of the pixels and,
// unless kNone, a swatch of its colour.
std::string PaletteText(const std::vector<ClusterRow>& rows, Swatches swatches);

// The pixels of the swatch image: one band per cluster, left to right in
// the table's order, its width in proportion to its pixel count, labelled
// with its ID where the label fits. RGB, 3 bytes a pixel.
struct PaletteImage {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  std::vector<int32_t> bandStart;  // x of each band's first column, and the width at the end
};
PaletteImage DrawPalette(const std::vector<ClusterRow>& rows);

// Draws it and saves it through the host's image writers.
bool WritePalette(qhost::Host& host, const std::vector<ClusterRow>& rows, const std::string& path, std::string* error);

}  // namespace qorvane
