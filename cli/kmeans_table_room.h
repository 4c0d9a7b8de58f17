// The colour table that the module's plain k-means builds for a map held
// in one block of memory: when it builds one, and the most memory it may
// take. The module's own allocation, which the host's limit does not see:
// qorvane counts it before the run and keeps the map on disk (a mosaic,
// which takes the path without a table) where it would pass the limit.
//
// The numbers mirror algorithms/kmeans/kmeans_colour_table.cpp
// (KmeansColourTable::Pays and Build); tests/cli/kmeans_table_room_test.cpp
// compares them with the module's over a table of cases.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace qorvane {

// Whether a run of `passes` passes over `pixels` pixels with K clusters
// builds a table (the module's Pays; it also needs a processor with vector
// instructions, which qorvane takes for granted: the worst case).
inline bool KmeansTablePays(int32_t K, int32_t passes, int64_t pixels) {
  const int32_t minPasses = K >= 512 ? 2 : K >= 64 ? 3 : 5;
  if (K < 24 || passes < minPasses || pixels < (int64_t{1} << 16)) return false;
  if (pixels >= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
  if (sizeof(void*) < 8 && pixels > (int64_t{1} << 24)) return false;
  return true;
}

// The most bytes the table holds at once for a map of `pixels` pixels of
// the most colours it takes (half the pixels, and never more than the 2^24
// colours there are): a colour number per pixel, the colours and their
// counts, and then either the bitmap of all colours with its prefix counts
// (3 MiB) and each colour's place while it numbers them, or each colour's
// label and distance, kept across passes.
inline uint64_t KmeansTableBytes(int64_t pixels) {
  if (pixels <= 0) return 0;
  const uint64_t p = static_cast<uint64_t>(pixels);
  const uint64_t colours = std::min<uint64_t>(p / 2 + 1, uint64_t{1} << 24);
  const uint64_t numbering = (uint64_t{3} << 20) + colours * 4;  // the bitmap, its counts, the places
  const uint64_t perColour = 6;                                   // a 16-bit label and a float distance
  return p * 4 + colours * 8 + std::max(numbering, colours * perColour);
}

// A table's bytes as the messages about it state them: whole mebibytes,
// rounded up ("37 MiB").
inline std::string MiBText(uint64_t bytes) { return std::to_string((bytes + (uint64_t{1} << 20) - 1) >> 20) + " MiB"; }

}  // namespace qorvane
