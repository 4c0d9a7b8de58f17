/*
 * Builds the benchmark inputs, times the calls made on them and turns the totals into row
 * counters. Picture pixels are made once and then written into host maps or PNG files that later
 * rows share; the caches are function-local statics looked up without a lock, so they serve one
 * thread at a time. RegisterPair sets the SIMD level around a benchmark body, the body brackets a
 * call with CallTimer's Start and Stop, and Report compares the fast row with the plain result
 * stored before it. main prepares both pictures before the first row runs.
 */
#include "bench/bench_common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <memory>

#include "binding/export_table.h"
#include "binding/exports.h"
#include "sample/aerial.h"

namespace vbench {

// ---- the host ----

void* StaticExport(const char* name) { return qor::FindExport(name); }

// The host is allocated and never deleted, so it stays valid while other statics are destroyed at
// exit. A failed bind ends the program, so callers get a bound host without checking.
qhost::InstrumentedHost& TheHost() {
  static qhost::InstrumentedHost* const host = [] {
    auto* h = new qhost::InstrumentedHost();
    h->UseExports(&StaticExport);
    std::string error;
    if (!h->BindModule(&error)) {
      std::fprintf(stderr, "vantrel_bench: cannot bind the module: %s\n", error.c_str());
      std::exit(1);
    }
    return h;
  }();
  return *host;
}

// ---- maps ----

const char* MapFormName(MapForm form) {
  switch (form) {
    case MapForm::kBlock: return "block";
    case MapForm::kPerPixel: return "perpixel";
    case MapForm::kMosaic: return "mosaic";
  }
  return "?";
}

const char* PictureName(Picture picture) { return picture == Picture::kPhoto ? "photo" : "aerial"; }

namespace {

// The index is the quarter of the mosaic the photograph fills, so reordering the names changes the
// pixels and their digest.
const char* const kPhotoFiles[4] = {"Garden.jpg", "LadyBird.jpg", "TwoWings.jpg", "YellowFlower.jpg"};

std::string PhotoDir() {
  const char* dir = std::getenv("VANTREL_BENCH_PHOTOS");
  return dir && *dir ? dir : "/usr/share/backgrounds/mate/nature";
}

// The 2 x 2 mosaic: quarter q of the result is the centre square of photo q
// (repeated where a photograph is smaller than the square).
std::vector<uint8_t> MakePhotoMosaic(int32_t side) {
  qhost::Host& host = TheHost();
  // At least 1, so that side 1 still takes a pixel from photo 0; the loop bounds then drop the
  // other quarters. An odd side leaves the last row and column zero: side 181 gives half 90, which
  // fills 180 x 180.
  const int32_t half = side / 2 > 0 ? side / 2 : 1;
  std::vector<uint8_t> out(static_cast<size_t>(side) * side * 3);
  for (int q = 0; q < 4; ++q) {
    const std::string path = PhotoDir() + "/" + kPhotoFiles[q];
    const QHANDLE m = host.CreateVar(QT_MAP);
    std::string error;
    if (m == 0 || !host.LoadImage(m, path, 0, &error)) {
      std::fprintf(stderr,
                   "vantrel_bench: cannot load the photograph %s (%s); it comes with Debian's mate-backgrounds "
                   "package: scripts/install-deps bench\n",
                   path.c_str(), error.c_str());
      std::exit(1);
    }
    const std::vector<uint8_t> px = host.ReadMap(m);
    qhost::MapInfo info;
    host.GetMapInfo(m, &info);
    const int32_t w = info.width, h = info.height;
    host.DeleteVar(m);
    // Centres the square, or starts at 0 when the photo is smaller. A 2560 x 1600 photo with half
    // 1024 gives x0 = 768 and y0 = 288; one 600 wide gives x0 = 0, and the modulo below makes
    // column 700 read column 100.
    const int32_t x0 = (w - half) / 2 > 0 ? (w - half) / 2 : 0, y0 = (h - half) / 2 > 0 ? (h - half) / 2 : 0;
    const int32_t ox = (q % 2) * half, oy = (q / 2) * half;
    for (int32_t y = 0; y < half && oy + y < side; ++y) {
      for (int32_t x = 0; x < half && ox + x < side; ++x) {
        const size_t src = (static_cast<size_t>((y0 + y) % h) * w + static_cast<size_t>((x0 + x) % w)) * 3;
        const size_t dst = (static_cast<size_t>(oy + y) * side + static_cast<size_t>(ox + x)) * 3;
        std::memcpy(&out[dst], &px[src], 3);
      }
    }
  }
  return out;
}

int64_t DistinctColours(const std::vector<uint8_t>& px) {
  // One bit for each 24-bit colour: 2^18 words of 64 bits are 2^24 bits, 2 MiB whatever the
  // picture's size.
  std::vector<uint64_t> seen(size_t{1} << 18);
  int64_t n = 0;
  for (size_t i = 0; i + 2 < px.size(); i += 3) {
    const uint32_t c = px[i] | (uint32_t{px[i + 1]} << 8) | (uint32_t{px[i + 2]} << 16);
    // The upper 18 bits of the colour pick the word and the lower 6 the bit: colour 65 is bit 1 of
    // word 1. The bit must be tested before it is set, or no colour would count as new.
    uint64_t& word = seen[c >> 6];
    const uint64_t bit = uint64_t{1} << (c & 63);
    n += (word & bit) == 0;
    word |= bit;
  }
  return n;
}

// 64-bit FNV-1a: xor first, then multiply, with the product wrapping modulo 2^64. It depends on
// byte order, so the same colours in other positions give another digest.
uint64_t PixelDigest(const std::vector<uint8_t>& px) {
  uint64_t h = 14695981039346656037u;
  for (const uint8_t b : px) h = (h ^ b) * 1099511628211u;
  return h;
}

}  // namespace

// The returned reference stays valid as further sides are added, because std::map does not move
// its elements. An entry at side 2048 holds 12 MiB until exit.
const std::vector<uint8_t>& PicturePixels(Picture picture, int32_t side) {
  static std::map<std::pair<int, int32_t>, std::vector<uint8_t>> cache;
  const auto key = std::make_pair(static_cast<int>(picture), side);
  auto it = cache.find(key);
  if (it == cache.end()) {
    it = cache.emplace(key, picture == Picture::kPhoto ? MakePhotoMosaic(side) : MakeAerialRGB(side, side, kAerialSeed))
             .first;
  }
  return it->second;
}

std::string PictureSource(Picture picture, int32_t side) {
  std::string s;
  if (picture == Picture::kPhoto) {
    s = "2 x 2 mosaic of the centre squares of";
    for (const char* f : kPhotoFiles) s += std::string(" ") + f;
    s += " (Debian package mate-backgrounds, " + PhotoDir() + ")";
  } else {
    s = "generated aerial sample (sample/aerial.cpp, seed 1)";
  }
  s += ", " + std::to_string(side) + " x " + std::to_string(side) + ", " +
       std::to_string(static_cast<long long>(DistinctColours(PicturePixels(picture, side)))) + " distinct colours";
  // The pixels' digest: two runs (Linux and wine) show by it whether they measured the same map.
  char digest[40];
  // The text takes 16 characters, the padded hex 16 and the terminator 1, so 33 of the 40 bytes
  // are used.
  std::snprintf(digest, sizeof digest, ", pixels FNV-1a %016llx",
                static_cast<unsigned long long>(PixelDigest(PicturePixels(picture, side))));
  return s + digest;
}

// Returns 0 if the host gives no variable. The refusal of direct access is set even when mapType
// is 0 and the map has no pixels yet.
QHANDLE NewMap(MapForm form, int32_t side, int32_t mapType) {
  qhost::InstrumentedHost& host = TheHost();
  const QHANDLE m = host.CreateVar(QT_MAP);
  if (m == 0) return 0;
  if (mapType != 0) host.InitMap(m, side, side, mapType, form == MapForm::kMosaic ? kTileSize : 0);
  if (form == MapForm::kPerPixel) host.RefuseDirect(m, true);
  return m;
}

// The handle belongs to the cache: a caller that deleted or wrote to the map would spoil it for
// later rows with the same key. Failure exits, so a returned handle is never 0.
QHANDLE PictureMap(Picture picture, MapForm form, int32_t side) {
  static std::map<std::tuple<int, int, int32_t>, QHANDLE> cache;
  const auto key = std::make_tuple(static_cast<int>(picture), static_cast<int>(form), side);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const QHANDLE m = NewMap(form, side, QM_RGB);
  if (m == 0 || !TheHost().WriteMap(m, PicturePixels(picture, side))) {
    std::fprintf(stderr, "vantrel_bench: cannot make the %s map\n", MapFormName(form));
    std::exit(1);
  }
  cache.emplace(key, m);
  return m;
}

void RemoveAtExit(const std::string& path) {
  struct Files {
    std::vector<std::string> paths;
    // Runs when main returns or std::exit is called, but not after an abort or a kill. The result
    // of remove is ignored, so a path listed twice or already gone does no harm.
    ~Files() {
      for (const std::string& p : paths) std::remove(p.c_str());
    }
  };
  static Files files;
  files.paths.push_back(path);
}

std::string PicturePng(Picture picture, int32_t side) {
  static std::map<std::pair<int, int32_t>, std::string> cache;
  const auto key = std::make_pair(static_cast<int>(picture), side);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const char* tmp = std::getenv("TMPDIR");
  if (!(tmp && *tmp)) tmp = std::getenv("TEMP");
  // The process id keeps simultaneous runs from overwriting each other's files, as in
  // /tmp/vantrel_bench_1234_photo512.png.
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel_bench_" +
                           std::to_string(static_cast<long>(getpid())) + "_" + PictureName(picture) +
                           std::to_string(side) + ".png";
  qhost::Host& host = TheHost();
  const QHANDLE m = host.CreateVar(QT_MAP);
  std::string error;
  if (m == 0 || !host.InitMap(m, side, side, QM_RGB) || !host.WriteMap(m, PicturePixels(picture, side)) ||
      !host.SaveImage(m, path, &error)) {
    std::fprintf(stderr, "vantrel_bench: cannot write %s: %s\n", path.c_str(), error.c_str());
    std::exit(1);
  }
  host.DeleteVar(m);
  RemoveAtExit(path);
  cache.emplace(key, path);
  return path;
}

// ---- timing and counters ----

void CallTimer::Start() {
  // The host's call counts are running totals, so their values are noted here and Stop adds only
  // the difference.
  const qhost::InstrumentedHost& host = TheHost();
  progress0_ = host.FunctionCalls("progbox.SetProgress");
  get0_ = host.FunctionCalls("map.GetPixel");
  set0_ = host.FunctionCalls("map.SetPixel");
  base_ = HeapInUse();
  ResetHeapPeak();
  // Read last, as Stop reads the clock first, so that the counter lookups and heap bookkeeping
  // stay out of the measured time.
  t0_ = std::chrono::steady_clock::now();
}

void CallTimer::Stop() {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  const qhost::InstrumentedHost& host = TheHost();
  progressCalls += host.FunctionCalls("progbox.SetProgress") - progress0_;
  getCalls += host.FunctionCalls("map.GetPixel") - get0_;
  setCalls += host.FunctionCalls("map.SetPixel") - set0_;
  // The highest rise of any call is kept, not a sum: with 100 MiB in use at Start and a peak of
  // 112 MiB, the call counts as 12 MiB.
  const int64_t peak = HeapPeak() - base_;
  if (peak > heapPeak_) heapPeak_ = peak;
  // Sets the time of the whole iteration, so the benchmark loop should hold one Start and Stop
  // pair per pass.
  state_.SetIterationTime(s);
  seconds_ += s;
  ++calls_;
}

namespace {
std::map<std::string, double>& PlainNs() {
  static std::map<std::string, double> m;
  return m;
}
}  // namespace

void Report(benchmark::State& state, const Case& c, const CallTimer& timer, double unitsPerCall) {
  if (timer.Calls() == 0 || unitsPerCall <= 0) return;
  // Ten calls on 4,194,304 pixels taking 0.4194304 s together give 10 ns.
  const double ns = timer.Seconds() * 1e9 / (static_cast<double>(timer.Calls()) * unitsPerCall);
  state.counters["ns_per_px"] = benchmark::Counter(ns);
  state.counters["heap_peak"] = benchmark::Counter(static_cast<double>(timer.HeapPeakBytes()),
                                                   benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  state.counters["px"] = benchmark::Counter(unitsPerCall);
  const double units = static_cast<double>(timer.Calls()) * unitsPerCall;
  state.counters["progress_per_px"] = benchmark::Counter(static_cast<double>(timer.progressCalls) / units);
  state.counters["get_per_px"] = benchmark::Counter(static_cast<double>(timer.getCalls) / units);
  state.counters["set_per_px"] = benchmark::Counter(static_cast<double>(timer.setCalls) / units);
  if (c.plain) {
    // The framework may run a body several times while it settles the iteration count; assignment
    // keeps the latest result.
    PlainNs()[c.base] = ns;
  } else {
    auto it = PlainNs().find(c.base);
    // Absent when the plain row was filtered out. Both values are per unit, so the ratio can be
    // formed even if the plain row used a smaller map: 12 ns against 3 ns gives 4.
    if (it != PlainNs().end() && ns > 0) state.counters["x_plain"] = benchmark::Counter(it->second / ns);
  }
  state.SetLabel(vantrel::SimdLevelName(c.level));
}

void RegisterPair(const std::string& base, BenchFn fn, int64_t iterations) {
  for (int plain = 1; plain >= 0; --plain) {
    const std::string name = plain ? base + "/plain" : base;
    auto* b = benchmark::RegisterBenchmark(name.c_str(), [base, fn, plain](benchmark::State& state) {
      Case c;
      c.base = base;
      c.plain = plain != 0;
      if (c.plain) vantrel::ForceSimdLevel(vantrel::SimdLevel::kScalar);
      else vantrel::ResetSimdLevel();
      // Read after the level is forced or reset, so the row's label and the body's choice of code
      // follow the level in force.
      c.level = vantrel::ActiveSimdLevel();
      fn(state, c);
      vantrel::ResetSimdLevel();
    });
    b->UseManualTime()->Unit(benchmark::kMillisecond);
    if (iterations > 0) b->Iterations(iterations);
  }
}

std::string NumName(double v) {
  char buf[32];
  // %g keeps six significant digits, so values that differ only beyond them would get the same
  // name.
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace vbench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The context must be added before the run, since it is reported ahead of the rows. This also
  // fills the pixel cache at kMapSide, and a missing photograph ends the program here, whichever
  // rows were selected.
  for (vbench::Picture picture : {vbench::Picture::kPhoto, vbench::Picture::kAerial}) {
    benchmark::AddCustomContext(std::string("picture_") + vbench::PictureName(picture),
                                vbench::PictureSource(picture, vbench::kMapSide));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
