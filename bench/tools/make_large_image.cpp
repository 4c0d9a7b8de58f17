// A large synthetic aerial image for the file-backed mosaic benchmark,
// written row by row as a binary PPM, never held whole: one 4096 x 4096
// farmland view, mirrored across the larger image so that no seams show.
//
//   make_large_image WIDTH HEIGHT OUT.ppm
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sample/aerial.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_large_image WIDTH HEIGHT OUT.ppm\n");
    return 2;
  }
  const long w = std::atol(argv[1]), h = std::atol(argv[2]);
  if (w <= 0 || h <= 0 || w > 1000000 || h > 1000000) {
    std::fprintf(stderr, "make_large_image: bad size\n");
    return 2;
  }
  const int S = 4096;
  const std::vector<uint8_t> base = MakeAerialRGB(S, S, 7);
  FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  std::fprintf(f, "P6\n%ld %ld\n255\n", w, h);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  auto mirror = [S](long v) {
    const long p = v % (2 * S);
    return p < S ? p : 2 * S - 1 - p;
  };
  for (long y = 0; y < h; ++y) {
    const uint8_t* src = base.data() + static_cast<size_t>(mirror(y)) * S * 3;
    for (long x = 0; x < w; ++x) {
      const uint8_t* p = src + static_cast<size_t>(mirror(x)) * 3;
      row[3 * x] = p[0];
      row[3 * x + 1] = p[1];
      row[3 * x + 2] = p[2];
    }
    if (std::fwrite(row.data(), 1, row.size(), f) != row.size()) {
      std::perror(argv[3]);
      std::fclose(f);
      return 1;
    }
  }
  if (std::fclose(f) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
