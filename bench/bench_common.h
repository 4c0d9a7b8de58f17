// Shared pieces of the benchmarks: a reference host bound to the module
// linked into this program, the benchmark pictures (a mosaic of real
// photographs, the headline map, and the generated aerial sample) in each
// of the three pixel paths, timing and the counters every row reports.
//
// Every benchmark is registered as a pair with RegisterPair: "<base>/plain"
// runs with the plain scalar form forced (vantrel::SimdLevel::kScalar) and
// "<base>" with the best level of this processor. The plain one runs first,
// so the fast one can report how many times faster it is in the same run.
//
// Counters (the JSON output has them under these names):
//   ns_per_px   nanoseconds per unit of work (per pixel; per pixel and pass
//               for k-means), over the timed calls
//   x_plain     plain ns_per_px / this row's ns_per_px (fast rows only)
//   heap_peak   peak heap bytes in use during one call, beyond what was in
//               use before it (maps the call itself creates included)
//   px          units of work per call
//   progress_per_px, get_per_px, set_per_px
//               "progbox.SetProgress", "map.GetPixel" and "map.SetPixel"
//               calls per unit of work: with the cost of each call measured
//               alone (BM_Host/...), the table takes them off the row's time
//               to give the module's own time
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algorithms/cpu_dispatch.h"
#include "host/instruments/instrumented_host.h"
#include "host/qhost.h"

namespace vbench {

// ---- the host ----

// The one host of the process, bound to the linked module (qorInitAPI and
// qorInitPlugin), made on first use. The module's host table is
// process-wide, so there is only ever one.
qhost::InstrumentedHost& TheHost();

// The exports of the linked module by plain name ("qorKmeansRGB").
void* StaticExport(const char* name);

// ---- maps ----

// The three ways a routine reaches pixels.
enum class MapForm {
  kBlock,     // one block, direct interface open: "block"
  kPerPixel,  // one block, direct interface refused (InstrumentedHost::RefuseDirect): "perpixel"
  kMosaic,    // a mosaic of kTileSize tiles: "mosaic"
};
const char* MapFormName(MapForm form);
constexpr MapForm kAllForms[3] = {MapForm::kBlock, MapForm::kPerPixel, MapForm::kMosaic};

constexpr int32_t kMapSide = 2048;  // the benchmark map: 2048 x 2048
constexpr int32_t kTileSize = 256;  // mosaic tile edge
constexpr uint32_t kAerialSeed = 1;

// The pictures. The photograph is what users cluster: a 2 x 2 mosaic of
// the centre squares of four photographs of flowers and insects from
// Debian's mate-backgrounds package (/usr/share/backgrounds/mate/nature/
// Garden.jpg, LadyBird.jpg, TwoWings.jpg, YellowFlower.jpg, 2560 x 1600
// JPEG each; another folder with the same files in $VANTREL_BENCH_PHOTOS),
// decoded by the host. About 740,000 distinct colours at 2048 x 2048 where
// the aerial sample has about 22,000.
enum class Picture { kPhoto, kAerial };
const char* PictureName(Picture picture);  // "photo", "aerial"

// The maps every routine's rows are registered on: the photograph in one
// block, through the host pixel by pixel and as a mosaic, and the aerial
// sample in one block beside it.
struct BenchMap {
  Picture picture;
  MapForm form;
};
constexpr BenchMap kBenchMaps[] = {{Picture::kPhoto, MapForm::kBlock},
                                   {Picture::kPhoto, MapForm::kPerPixel},
                                   {Picture::kPhoto, MapForm::kMosaic},
                                   {Picture::kAerial, MapForm::kBlock}};
// What the picture is, with its distinct colours at that side.
std::string PictureSource(Picture picture, int32_t side);

// The picture's pixels, side x side RGB (3 bytes each), made once per side.
const std::vector<uint8_t>& PicturePixels(Picture picture, int32_t side);
inline const std::vector<uint8_t>& AerialPixels(int32_t side) { return PicturePixels(Picture::kAerial, side); }

// An RGB input map of the picture in that form, made once per (picture,
// form, side) and kept for the whole run: benchmarks only read it.
QHANDLE PictureMap(Picture picture, MapForm form, int32_t side = kMapSide);
inline QHANDLE AerialMap(MapForm form, int32_t side = kMapSide) { return PictureMap(Picture::kAerial, form, side); }

// A new map variable of the host, in that form: allocated side x side of the
// map type (RGB or the cluster mask), or left unallocated when mapType is 0.
// The caller deletes it (Host::DeleteVar) when the benchmark ends.
QHANDLE NewMap(MapForm form, int32_t side, int32_t mapType);

// Writes the picture to a PNG file (once per side) and returns its path.
std::string PicturePng(Picture picture, int32_t side);
// The file is removed when the benchmark program ends (its scratch PNGs and
// what the commands write beside them would otherwise pile up in TMPDIR).
void RemoveAtExit(const std::string& path);
inline std::string AerialPng(int32_t side) { return PicturePng(Picture::kAerial, side); }

// ---- timing and counters ----

// Heap bytes in use right now, and the peak since ResetHeapPeak (operator
// new and delete of the whole program are counted).
int64_t HeapInUse();
void ResetHeapPeak();
int64_t HeapPeak();

// Times the calls of one benchmark. Register with ->UseManualTime(): each
// Stop() hands the iteration's time to the framework.
class CallTimer {
 public:
  explicit CallTimer(benchmark::State& state) : state_(state) {}
  // Starts one timed call; also starts watching the heap.
  void Start();
  // Ends it.
  void Stop();
  double Seconds() const { return seconds_; }
  int64_t Calls() const { return calls_; }
  int64_t HeapPeakBytes() const { return heapPeak_; }
  // The per-pixel host calls of the timed calls (see the counters above).
  uint64_t progressCalls = 0, getCalls = 0, setCalls = 0;

 private:
  uint64_t progress0_ = 0, get0_ = 0, set0_ = 0;
  benchmark::State& state_;
  std::chrono::steady_clock::time_point t0_;
  int64_t base_ = 0;
  double seconds_ = 0.0;
  int64_t calls_ = 0;
  int64_t heapPeak_ = 0;
};

// What RegisterPair hands each run.
struct Case {
  std::string base;  // "BM_Filter/block/mode:2/S:2"
  bool plain = false;
  vantrel::SimdLevel level = vantrel::SimdLevel::kScalar;  // the level in force
};

// Sets the counters of the row from the timer: ns_per_px over unitsPerCall
// units per call, heap_peak, px, and for a fast row x_plain from the plain
// row of the same base measured earlier in this run. Also labels the row
// with the level used ("scalar", "sse2", "avx2", "avx512").
void Report(benchmark::State& state, const Case& c, const CallTimer& timer, double unitsPerCall);

using BenchFn = std::function<void(benchmark::State&, const Case&)>;
// Registers "<base>/plain" and then "<base>" (manual time, milliseconds).
// The level is forced around each run and the cap removed afterwards.
// iterations 0 lets the framework choose; a positive number fixes it (slow
// paths). Call from a static initialiser, before main.
void RegisterPair(const std::string& base, BenchFn fn, int64_t iterations = 0);

// Shortens "2.000000" style numbers for names: 2 -> "2", 1.5 -> "1.5".
std::string NumName(double v);

}  // namespace vbench
