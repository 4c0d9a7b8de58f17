// The host's image files: loading the 2048 x 2048 aerial sample as PNG
// (through stb, GDAL and the host's own decoder), saving it as PNG (the
// host's zlib writer, GDAL's for comparison) and as a tiled,
// DEFLATE-compressed GeoTIFF (GDAL), each reported as ns_per_px over the
// whole file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "bench/bench_common.h"
#include "host/files/image_files.h"
#ifdef QHOST_WITH_GDAL
#include <gdal.h>
#endif

namespace {

qhost::Image Aerial() {
  qhost::Image img;
  img.mapType = 3;
  img.width = img.height = vbench::kMapSide;
  img.pixels = vbench::AerialPixels(vbench::kMapSide);
  return img;
}

std::string Scratch(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel_bench_" + std::to_string(static_cast<long>(getpid())) +
         "_" + name;
}

template <class Work>
void PerPixel(benchmark::State& state, Work&& work) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!work()) {
      state.SkipWithError("the file could not be read or written");
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double px = double(vbench::kMapSide) * double(vbench::kMapSide) * double(state.iterations());
  state.counters["ns_per_px"] = benchmark::Counter(seconds * 1e9 / px);
}

// stb, GDAL's drivers, or the host as it reads files by default (the common
// PNG files decoded by the host itself where it can).
enum class Reader { kStb, kGdal, kHost };

void BM_Load(benchmark::State& state, const char* format, Reader reader) {
  std::string path = vbench::AerialPng(vbench::kMapSide);
  if (std::string(format) == "geotiff") {
    path = Scratch("aerial.tif");
    std::string error;
    if (!qhost::WriteImageFile(path, "tif", Aerial(), &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  qhost::ReadOptions options;
  options.stb = reader == Reader::kStb;
  options.generalPng = reader != Reader::kHost;
  PerPixel(state, [&] {
    qhost::Image img;
    std::string error;
    return qhost::ReadImageFile(path, 3, options, &img, &error);
  });
  if (path != vbench::AerialPng(vbench::kMapSide)) std::remove(path.c_str());
}

void BM_Save(benchmark::State& state, const char* ext) {
  const qhost::Image img = Aerial();
  const std::string path = Scratch((std::string("out.") + ext).c_str());
  PerPixel(state, [&] {
    std::string error;
    return qhost::WriteImageFile(path, ext, img, &error);
  });
  std::remove(path.c_str());
}

#ifdef QHOST_WITH_GDAL
// GDAL's own PNG writer, beside the host's: for comparison only; the host
// writes PNG with zlib, the same bytes on every platform.
void BM_SavePngGdal(benchmark::State& state) {
  const qhost::Image img = Aerial();
  const std::string path = Scratch("gdal.png");
  GDALAllRegister();
  PerPixel(state, [&] {
    const int side = vbench::kMapSide;
    GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", side, side, 3, GDT_Byte, nullptr);
    int order[3] = {1, 2, 3};
    bool ok = mem != nullptr &&
              GDALDatasetRasterIO(mem, GF_Write, 0, 0, side, side, const_cast<uint8_t*>(img.pixels.data()), side,
                                  side, GDT_Byte, 3, order, 3, side * 3, 1) == CE_None;
    GDALDatasetH png = ok ? GDALCreateCopy(GDALGetDriverByName("PNG"), path.c_str(), mem, FALSE, nullptr, nullptr,
                                           nullptr)
                          : nullptr;
    ok = ok && png != nullptr;
    if (png) GDALClose(png);
    if (mem) GDALClose(mem);
    return ok;
  });
  std::remove(path.c_str());
}
#endif

void Register() {
  auto reg = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->Iterations(3);
  };
  reg("BM_ImageFiles/load/png/stb", [](benchmark::State& s) { BM_Load(s, "png", Reader::kStb); });
  reg("BM_ImageFiles/load/png/host", [](benchmark::State& s) { BM_Load(s, "png", Reader::kHost); });
  if (qhost::ImageFilesThroughGdal()) {
    reg("BM_ImageFiles/load/png/gdal", [](benchmark::State& s) { BM_Load(s, "png", Reader::kGdal); });
    reg("BM_ImageFiles/load/geotiff/gdal", [](benchmark::State& s) { BM_Load(s, "geotiff", Reader::kGdal); });
  }
  reg("BM_ImageFiles/save/png/host", [](benchmark::State& s) { BM_Save(s, "png"); });
#ifdef QHOST_WITH_GDAL
  reg("BM_ImageFiles/save/png/gdal", [](benchmark::State& s) { BM_SavePngGdal(s); });
  reg("BM_ImageFiles/save/geotiff/gdal", [](benchmark::State& s) { BM_Save(s, "tif"); });
#endif
}

const bool kRegistered = (Register(), true);

}  // namespace
