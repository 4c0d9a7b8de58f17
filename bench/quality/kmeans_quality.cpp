// The quality of k-means beside a peer: builds the benchmark photograph (a
// 2048 x 2048 mosaic of the photographs given), runs
// "calc.Vantrel.KmeansRGB" on it through the reference host with the options
// given, and prints per K the sum of squared RGB distances of every pixel to
// its cluster's centroid (the inertia) and the time of the call, once per
// seed: the options with seed=S added, S = i * 2654435761 mod 2^32 for run i
// = 1, 2, ... (neighbouring states of the module's generator start with
// nearly the same draws, so the seeds are spread over its states). With --raw it also writes
// the photograph's pixels (RGB, row after row) for the peer.
//
//   kmeans_quality [--raw PATH] [--k 8,30] [--passes 10] [--seeds 1] [--options TEXT] PHOTO...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "binding/export_table.h"
#include "host/qhost.h"

namespace {

void* StaticExport(const char* name) { return qor::FindExport(name); }

constexpr int32_t kSide = 2048;

int Usage() {
  std::fprintf(stderr, "usage: kmeans_quality [--raw PATH] [--k 8,30] [--passes 10] [--seeds 1] [--options TEXT] PHOTO...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string raw, options = "init=kmeans++";
  std::vector<int32_t> ks = {8, 30};
  int32_t passes = 10;
  int32_t seeds = 1;
  std::vector<std::string> photos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--raw" || a == "--k" || a == "--passes" || a == "--seeds" || a == "--options") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--raw") raw = v;
      if (a == "--options") options = v;
      if (a == "--passes") passes = std::atoi(v.c_str());
      if (a == "--seeds") seeds = std::atoi(v.c_str());
      if (a == "--k") {
        ks.clear();
        for (size_t at = 0; at < v.size();) {
          const size_t comma = v.find(',', at);
          ks.push_back(std::atoi(v.substr(at, comma - at).c_str()));
          at = comma == std::string::npos ? v.size() : comma + 1;
        }
      }
    } else if (!a.empty() && a[0] != '-') {
      photos.push_back(a);
    } else {
      return Usage();
    }
  }
  if (photos.empty()) return Usage();

  qhost::Host host;
  host.UseExports(&StaticExport);
  std::string error;
  if (!host.BindModule(&error)) {
    std::fprintf(stderr, "kmeans_quality: %s\n", error.c_str());
    return 1;
  }

  // The photographs side by side, by turns along rows and columns, cut at
  // the edge of the square.
  struct Photo {
    int32_t w, h;
    std::vector<uint8_t> px;
  };
  std::vector<Photo> loaded;
  for (const std::string& p : photos) {
    const QHANDLE m = host.CreateVar(QT_MAP);
    if (!host.LoadImage(m, p, 0, &error)) {
      std::fprintf(stderr, "kmeans_quality: %s: %s\n", p.c_str(), error.c_str());
      return 1;
    }
    qhost::MapInfo info;
    host.GetMapInfo(m, &info);
    Photo ph{info.width, info.height, {}};
    const std::vector<uint8_t> all = host.ReadMap(m);
    for (size_t i = 0; i + 2 < all.size(); i += static_cast<size_t>(info.pixelSize)) {
      ph.px.insert(ph.px.end(), {all[i], all[i + 1], all[i + 2]});
    }
    loaded.push_back(std::move(ph));
    host.DeleteVar(m);
  }
  std::vector<uint8_t> pixels(static_cast<size_t>(kSide) * kSide * 3);
  const Photo& first = loaded[0];
  for (int32_t y = 0; y < kSide; ++y) {
    for (int32_t x = 0; x < kSide; ++x) {
      const int32_t cx = x / first.w, cy = y / first.h;
      const Photo& ph = loaded[static_cast<size_t>(cx + cy) % loaded.size()];
      const int32_t px = (x % first.w) % ph.w, py = (y % first.h) % ph.h;
      std::memcpy(&pixels[(static_cast<size_t>(y) * kSide + x) * 3], &ph.px[(static_cast<size_t>(py) * ph.w + px) * 3],
                  3);
    }
  }
  if (!raw.empty()) {
    FILE* f = std::fopen(raw.c_str(), "wb");
    if (f == nullptr || std::fwrite(pixels.data(), 1, pixels.size(), f) != pixels.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "kmeans_quality: cannot write %s\n", raw.c_str());
      return 1;
    }
  }

  const QHANDLE img = host.CreateVar(QT_MAP);
  qhost::MapInfo info;
  if (!host.InitMap(img, kSide, kSide, QM_RGB) || !host.GetMapInfo(img, &info)) return 1;
  {
    std::vector<uint8_t> px(static_cast<size_t>(kSide) * kSide * static_cast<size_t>(info.pixelSize), 0);
    for (size_t i = 0; i < static_cast<size_t>(kSide) * kSide; ++i) {
      std::memcpy(&px[i * static_cast<size_t>(info.pixelSize)], &pixels[3 * i], 3);
    }
    host.WriteMap(img, px);
  }
  std::printf("{\"side\": %d, \"options\": \"%s\", \"passes\": %d, \"runs\": [\n", kSide, options.c_str(), passes);
  const size_t nRuns = ks.size() * static_cast<size_t>(seeds);
  for (size_t r = 0; r < nRuns; ++r) {
    const int32_t K = ks[r / static_cast<size_t>(seeds)];
    const uint32_t seed = (static_cast<uint32_t>(r % static_cast<size_t>(seeds)) + 1u) * 2654435761u;
    const QHANDLE mask = host.CreateVar(QT_MAP), cent = host.CreateVar(QT_BUFFER), opts = host.CreateVar(QT_STRING);
    host.SetText(opts, options + " seed=" + std::to_string(seed));
    const QHANDLE args = host.NewArgList("calc.Vantrel.KmeansRGB");
    bool ok = host.SetHandle(host.ListItemByName(args, "hMap"), img) &&
              host.SetHandle(host.ListItemByName(args, "hMask"), mask) &&
              host.SetInt(host.ListItemByName(args, "nClusters"), K) &&
              host.SetInt(host.ListItemByName(args, "nIterations"), passes) &&
              host.SetHandle(host.ListItemByName(args, "hCentroids"), cent) &&
              host.SetHandle(host.ListItemByName(args, "hOptions"), opts);
    QHANDLE rval = 0;
    bool result = false;
    const auto t0 = std::chrono::steady_clock::now();
    ok = ok && host.Execute("calc.Vantrel.KmeansRGB", args, &rval) && host.GetBool(rval, &result) && result;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      std::fprintf(stderr, "kmeans_quality: the call failed at K = %d\n", K);
      return 1;
    }
    qhost::MapInfo mi;
    host.GetMapInfo(mask, &mi);
    const std::vector<uint8_t> m = host.ReadMap(mask);
    const QorRGBf* c = static_cast<const QorRGBf*>(host.BufferData(cent));
    double inertia = 0.0;
    for (size_t i = 0; i < static_cast<size_t>(kSide) * kSide; ++i) {
      const uint32_t k = m[i * static_cast<size_t>(mi.pixelSize)] | (m[i * static_cast<size_t>(mi.pixelSize) + 1] << 8);
      const double dr = static_cast<double>(c[k].r) - pixels[3 * i];
      const double dg = static_cast<double>(c[k].g) - pixels[3 * i + 1];
      const double db = static_cast<double>(c[k].b) - pixels[3 * i + 2];
      inertia += dr * dr + dg * dg + db * db;
    }
    std::printf("  {\"K\": %d, \"seed\": %u, \"inertia\": %.6e, \"seconds\": %.4f}%s\n", K, seed, inertia,
                seconds, r + 1 < nRuns ? "," : "");
    host.DeleteVar(rval);
    host.DeleteVar(args);
    host.DeleteVar(opts);
    host.DeleteVar(cent);
    host.DeleteVar(mask);
  }
  std::printf("]}\n");
  return 0;
}
