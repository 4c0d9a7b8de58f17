// The vector kernels behind KmeansAssigner, one set per instruction level.
// Each finds, for every pixel, the first centroid (in index order) of the
// smallest squared distance, computed as the plain scan does:
// d = (cR - R)^2 + (cG - G)^2, then d + (cB - B)^2, all in 32-bit floats.
#pragma once

#include <cstdint>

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

// n planar pixels (R, G, B), readable up to n rounded up to 16; writes idx
// and dist for as many lanes (the lanes past n are the caller's scratch).
void NearestManyScalar(const Centroids& c, const float* R, const float* G, const float* B, int32_t n,
                       int32_t* idx, float* dist);
int32_t NearestOneScalar(const Centroids& c, float R, float G, float B, float* dist);

#if defined(__i386__) || defined(__x86_64__)
void NearestManySse2(const Centroids& c, const float* R, const float* G, const float* B, int32_t n,
                     int32_t* idx, float* dist);
int32_t NearestOneSse2(const Centroids& c, float R, float G, float B, float* dist);
void NearestManyAvx2(const Centroids& c, const float* R, const float* G, const float* B, int32_t n,
                     int32_t* idx, float* dist);
// n pixels of pixelSize (3 or 4) bytes each, read in place; nothing is
// read past the n-th pixel.
void NearestBytesAvx2(const Centroids& c, const uint8_t* px, int32_t pixelSize, int32_t n, int32_t* idx,
                      float* dist);
int32_t NearestOneAvx2(const Centroids& c, float R, float G, float B, float* dist);
#endif

}  // namespace kmeans_kernels
}  // namespace vantrel
