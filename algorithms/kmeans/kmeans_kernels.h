// The vector kernels behind KmeansAssigner, one set per instruction level.
// Each finds, for every pixel, the first centroid (in index order) of the
// smallest squared distance, computed as the plain scan does:
// d = (cR - R)^2 + (cG - G)^2, then d + (cB - B)^2, all in 32-bit floats.
//
// The block kernels scan a list of centroid indices in ascending order: all
// of them, or those that a bound has not ruled out for the block's pixels.
// A centroid left out is strictly farther than the winner from each of those
// pixels, so it could neither win nor tie, and the scan of the list gives
// the winner of the full scan.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algorithms/cpu_dispatch.h"

namespace vantrel {
namespace kmeans_kernels {

// A centroid channel value whose distance to any pixel overflows to
// infinity: padding that can never be nearest.
constexpr float kNeverNearest = 1.0e30f;

// The centroids of one pass by channel; ci holds each index as a float.
// Kpad (a multiple of 8) entries each; those from K on are padding.
struct Centroids {
  const float* cr;
  const float* cg;
  const float* cb;
  const float* ci;
  int32_t K;
  int32_t Kpad;
};

// The plain rule over all K centroids, pixel by pixel.
void NearestManyScalar(const Centroids& c, const float* R, const float* G, const float* B, int32_t n,
                       int32_t* idx, float* dist);
int32_t NearestOneScalar(const Centroids& c, float R, float G, float B, float* dist);

#if defined(__i386__) || defined(__x86_64__)
constexpr int32_t kBlockSse2 = 8;
constexpr int32_t kBlockAvx2 = 16;

// kBlockSse2 planar pixels against the listed centroids.
void BlockPlanarSse2(const Centroids& c, const int32_t* list, int32_t count, const float* R, const float* G,
                     const float* B, int32_t* idx, float* dist);
int32_t NearestOneSse2(const Centroids& c, float R, float G, float B, float* dist);

// kBlockAvx2 planar pixels against the listed centroids.
void BlockPlanarAvx2(const Centroids& c, const int32_t* list, int32_t count, const float* R, const float* G,
                     const float* B, int32_t* idx, float* dist);
// kBlockAvx2 pixels of pixelSize (3 or 4) bytes each, read in place: exactly
// kBlockAvx2 * pixelSize bytes are read.
void BlockBytesAvx2(const Centroids& c, const int32_t* list, int32_t count, const uint8_t* px, int32_t pixelSize,
                    int32_t* idx, float* dist);
int32_t NearestOneAvx2(const Centroids& c, float R, float G, float B, float* dist);

// Row's work after the assignment, for n pixels of a run of K clusters: the
// mask pixels, the sums (R, G, B and a count of 1 added to the cluster's
// four 32-bit counters in bank i & bankMask for pixel i; AVX2 takes at most
// 4 banks), and, in pixel order, the
// largest distance and the farthest colour. The byte after each pixel but
// the last is read (it belongs to the next pixel).
void AccumulateAvx2(const uint8_t* px, int32_t pixelSize, const int32_t* idx, const float* dist, int32_t n,
                    uint8_t* mask, int32_t maskSize, uint32_t* acc, size_t bankStride, unsigned bankMask,
                    float* maxDist, float* farthest, int32_t K);

// As AccumulateAvx2, for K clusters, K at most kFewClusters (the sums are
// kept in vector registers through the call; n at most 2^24 / 255).
constexpr int32_t kFewClusters = 8;
void AccumulateFewAvx2(const uint8_t* px, int32_t pixelSize, const int32_t* idx, const float* dist, int32_t n,
                       uint8_t* mask, int32_t maskSize, uint32_t* acc, size_t bankStride, unsigned bankMask,
                       float* maxDist, float* farthest, int32_t K);

// The AVX-512 forms: kBlockAvx512 pixels a block (one vector).
constexpr int32_t kBlockAvx512 = 16;
void BlockPlanarAvx512(const Centroids& c, const int32_t* list, int32_t count, const float* R, const float* G,
                       const float* B, int32_t* idx, float* dist);
void BlockBytesAvx512(const Centroids& c, const int32_t* list, int32_t count, const uint8_t* px,
                      int32_t pixelSize, int32_t* idx, float* dist);
// n pixels (any number) read in place against all K centroids: exactly
// n * pixelSize bytes are read.
void RunBytesAvx512(const Centroids& c, const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx,
                    float* dist);
// n pixels read in place against the candidates of the grid (cells of
// 2^gridBits a channel, words (at most kGridMaxWords) 64-bit masks a cell) for each block of
// kBlockAvx512 pixels; the centroids scanned are added to *scanned.
constexpr int32_t kGridMaxWords = 16;
void RunGridAvx512(const Centroids& c, const uint64_t* grid, int gridBits, int32_t words, const uint8_t* px,
                   int32_t pixelSize, int32_t n, int32_t* idx, float* dist, uint64_t* scanned);
// As AccumulateAvx2, with up to 16 banks.
void AccumulateAvx512(const uint8_t* px, int32_t pixelSize, const int32_t* idx, const float* dist, int32_t n,
                      uint8_t* mask, int32_t maskSize, uint32_t* acc, size_t bankStride, unsigned bankMask,
                      float* maxDist, float* farthest, int32_t K);
constexpr int32_t kFewClustersAvx512 = 16;
void AccumulateFewAvx512(const uint8_t* px, int32_t pixelSize, const int32_t* idx, const float* dist, int32_t n,
                         uint8_t* mask, int32_t maskSize, uint32_t* acc, size_t bankStride, unsigned bankMask,
                         float* maxDist, float* farthest, int32_t K);

// The colour cache's entries for kLookupAvx2 pixels (read as BlockBytesAvx2
// reads them): for each, the hashed colour, and where the entry is the
// colour's, its winner and distance. Returns the lanes without an entry
// (bit j for pixel j); their idx and dist are left meaningless.
constexpr int32_t kLookupAvx2 = 8;
uint32_t LookupAvx2(const uint64_t* cache, int shift, const uint8_t* px, int32_t pixelSize, int32_t* idx,
                    float* dist, uint32_t* hashed);
#endif

// The kernels of one level, chosen once (per pass, where the centroids
// decide whether the vector forms may take them).
struct Kernels {
  int32_t block;  // pixels per blockPlanar and blockBytes call
  // block planar pixels against the listed centroids; null at the plain
  // level, which scans all centroids pixel by pixel.
  void (*blockPlanar)(const Centroids& c, const int32_t* list, int32_t count, const float* R, const float* G,
                      const float* B, int32_t* idx, float* dist);
  int32_t (*nearestOne)(const Centroids& c, float R, float G, float B, float* dist);
  // The forms that need AVX2's gathers and byte shuffles; null below it.
  void (*blockBytes)(const Centroids& c, const int32_t* list, int32_t count, const uint8_t* px, int32_t pixelSize,
                     int32_t* idx, float* dist);
  uint32_t (*lookup)(const uint64_t* cache, int shift, const uint8_t* px, int32_t pixelSize, int32_t* idx,
                     float* dist, uint32_t* hashed);
  void (*accumulate)(const uint8_t* px, int32_t pixelSize, const int32_t* idx, const float* dist, int32_t n,
                     uint8_t* mask, int32_t maskSize, uint32_t* acc, size_t bankStride, unsigned bankMask,
                     float* maxDist, float* farthest, int32_t K);
  // Banks the accumulation takes by turns (at most), for K up to
  // wideBanksUpTo; kBanks above.
  int32_t wideBanks;
  int32_t wideBanksUpTo;
  // The same for at most fewClusters clusters (K given); null below AVX2.
  void (*accumulateFew)(const uint8_t* px, int32_t pixelSize, const int32_t* idx, const float* dist, int32_t n,
                        uint8_t* mask, int32_t maskSize, uint32_t* acc, size_t bankStride, unsigned bankMask,
                        float* maxDist, float* farthest, int32_t K);
  int32_t fewClusters;
  // n pixels of 3 or 4 bytes read in place against all centroids; null
  // below AVX-512 (the blocks of blockBytes do it there).
  void (*runBytes)(const Centroids& c, const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx,
                   float* dist);
  // The same against each block's candidates from the grid; null below
  // AVX-512.
  void (*runGrid)(const Centroids& c, const uint64_t* grid, int gridBits, int32_t words, const uint8_t* px,
                  int32_t pixelSize, int32_t n, int32_t* idx, float* dist, uint64_t* scanned);
};
const Kernels& KernelsFor(SimdLevel level);

// The colour cache: colours hashed by a multiplication modulo 2^24, a
// bijection, so the slot (the top bits) and the tag (the rest) together name
// the colour. An entry holds the distance's bits (low 32), the winner (16
// bits) and the tag plus one (top 16 bits); 0 is empty.
constexpr uint32_t kCacheHash = 0x9E3779B1u;

// The row sums' largest distance and farthest colour of cluster k, for a
// pixel in its turn (the plain order: the first of equal distances stays).
inline void Farthest(const uint8_t* p, int32_t k, float d, float* maxDist, float* farthest) {
  if (d > maxDist[k]) {
    maxDist[k] = d;
    float* far = farthest + 3 * static_cast<size_t>(k);
    far[0] = p[0];
    far[1] = p[1];
    far[2] = p[2];
  }
}

}  // namespace kmeans_kernels
}  // namespace vantrel
