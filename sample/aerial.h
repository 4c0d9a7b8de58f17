// A synthetic aerial view of farmland, for the bundled sample image, the
// benchmarks and the tests: fields of greens, yellows and browns behind
// hedgerows, woods, a river and a lake, roads and a few farmsteads.
#pragma once

#include <cstdint>
#include <vector>

// The size and seed of the bundled sample.
constexpr int kAerialSampleWidth = 1024;
constexpr int kAerialSampleHeight = 1024;
constexpr uint32_t kAerialSampleSeed = 1;

// w * h RGB pixels (3 bytes each, row after row). Integer arithmetic only, so
// the same arguments give the same bytes on every platform and compiler.
// Empty when w or h is not positive.
std::vector<uint8_t> MakeAerialRGB(int w, int h, uint32_t seed);
