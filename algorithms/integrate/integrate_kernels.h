// The vector kernels of IntegrateCentroidsRGB's fast rows, one set per
// level (integrate_kernels.cpp): the check of a row's mask indices, the
// banked sums and the painting. Mask pixels of two bytes; pixels of three
// or four. Each is called only on a processor that has its level.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {
namespace integrate_kernels {

// Where a run's pixels go: pixel i of a run into bank i & bankMask (0, or
// kMaxBanks - 1), cell min(index, K) of four 32-bit counters (R, G, B,
// count) at acc + bank * stride. Neighbouring pixels of one cluster then
// add into different cells and do not wait on each other.
constexpr int32_t kMaxBanks = 8;
struct Banks {
  uint32_t* acc;
  size_t stride;
  unsigned bankMask;
  uint32_t K;
};

// What each level offers. TakenRun: the leading mask pixels of the n whose
// index is below K or the no-data value (K at most 65535). AddRun: the n
// pixels of in (inSize bytes each) into the banks. PaintCells: n pixels of
// out (outSize bytes each) painted with cells[min(index, K)], four bytes a
// cell (R, G, B, 0).
int32_t TakenRunSse2(const uint8_t* mask, int32_t n, uint32_t K);
int32_t TakenRunAvx2(const uint8_t* mask, int32_t n, uint32_t K);
int32_t TakenRunAvx512(const uint8_t* mask, int32_t n, uint32_t K);
void AddRunSse2(const Banks& banks, const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t n);
void AddRunAvx2(const Banks& banks, const uint8_t* in, int32_t inSize, const uint8_t* mask, int32_t n);
void PaintCellsSse2(const uint8_t* cells, uint32_t K, const uint8_t* mask, uint8_t* out, int32_t outSize,
                    int32_t n);
void PaintCellsAvx2(const uint8_t* cells, uint32_t K, const uint8_t* mask, uint8_t* out, int32_t outSize,
                    int32_t n);
void PaintCellsAvx512(const uint8_t* cells, uint32_t K, const uint8_t* mask, uint8_t* out, int32_t outSize,
                      int32_t n);

// Up to 127 clusters on a processor with AVX-512 byte permutes (VBMI): the
// colour planes of PlaneTable, and n pixels painted 64 at a time.
struct PlaneTable {
  // Each channel's byte per index 0 .. 127 (its low 7 bits).
  uint8_t channel[3][128];
  // Output vector v of 64 pixels (outSize vectors of 64 bytes): byte j is
  // channel 0 or 1 (rg bit j set) of pixel sel[v][j] & 63 (channel 1 when
  // bit 6 is set), channel 2 (b bit j set) of that pixel, or 0.
  uint8_t sel[4][64];
  uint64_t rg[4];
  uint64_t b[4];
  // The same bytes by channel: channel 0 where r bit j is set, 1 where g
  // bit j is set (b as above).
  uint64_t r[4];
  uint64_t g[4];
  // Up to 63 clusters each plane is one vector whose byte 63 is black (the
  // low 6 bits of the no-data index): every byte of an output vector is
  // then one permute of its pixel's index from its channel's plane.
  bool onePlane;
};
bool HasVbmi();
// colours: four bytes per cluster, K at most 127.
void FillPlaneTable(PlaneTable* t, const uint8_t* colours, uint32_t K, int32_t outSize);
void PaintPlanesVbmi(const PlaneTable& t, const uint8_t* mask, uint8_t* out, int32_t outSize, int32_t n);

}  // namespace integrate_kernels
}  // namespace vantrel
