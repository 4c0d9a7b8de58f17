// Shared by the filter and HSI suites: maps made from pixel vectors in the
// three ways a routine can reach them, the checks that follow every call,
// and a plain smoothing oracle written straight from the weight definitions
// (weights recomputed for every window pixel, no table).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "algorithms/hsi/hsi_pixel.h"
#include "algorithms/routines.h"
#include "tests/support/fixture.h"

namespace ftest {

// How the routine reaches the pixels.
enum class Access {
  kDirect,   // single block, direct interface open
  kRefused,  // single block whose direct interface the host refuses
  kMosaic,   // mosaic: one host call per pixel
};

inline const char* AccessName(Access a) {
  switch (a) {
    case Access::kDirect:
      return "direct";
    case Access::kRefused:
      return "refused";
    case Access::kMosaic:
      return "mosaic";
  }
  return "?";
}

// A deterministic RGB pattern: gradients, noise and a few saturated values.
inline std::vector<uint8_t> Pattern(int32_t w, int32_t h, uint32_t seed) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  uint32_t s = seed * 2246822519u + 7u;
  for (size_t i = 0; i < px.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    const uint32_t v = s >> 24;
    px[i] = static_cast<uint8_t>(v < 16 ? 255 : v < 24 ? 0 : (v + i * 7) & 0xFF);
  }
  return px;
}

struct OracleResult {
  std::vector<uint8_t> pixels;
  int64_t reads = 0;  // window pixels read (kept ones)
};

// The smoothing as the weight table of the routine defines it, pixel by
// pixel, each weight worked out where it is used.
inline OracleResult OracleFilter(const std::vector<uint8_t>& in, int32_t W, int32_t H, int32_t mode, float S) {
  double r = mode == 2 ? std::ceil(2.0 * double{S}) : mode == 3 ? std::ceil(3.0 * double{S}) : std::ceil(double{S});
  const int64_t R = static_cast<int64_t>(std::min(r, double(std::max(W, H))));
  const float S2 = S * S;
  const double twoS = 2.0 * double{S};
  const double sigma = 2.0 * double{S} / 2.35482;
  const float twoSigma2 = static_cast<float>(2.0 * sigma * sigma);
  OracleResult res;
  res.pixels.assign(in.size(), 0);
  for (int64_t y = 0; y < H; ++y) {
    for (int64_t x = 0; x < W; ++x) {
      float sr = 0, sg = 0, sb = 0, sw = 0;
      for (int64_t ky = std::max<int64_t>(0, y - R); ky <= std::min<int64_t>(H - 1, y + R); ++ky) {
        for (int64_t kx = std::max<int64_t>(0, x - R); kx <= std::min<int64_t>(W - 1, x + R); ++kx) {
          const int64_t dx = kx - x, dy = ky - y;
          const float d2 = static_cast<float>(dx * dx + dy * dy);
          float w = 1.0f;
          if (mode == 1) {
            if (!(d2 < S2)) continue;
          } else if (mode == 2) {
            const float d = std::sqrt(d2);
            w = static_cast<float>(1.0 - double{d} / twoS);
            if (!(w > 0)) continue;
          } else if (mode == 3) {
            w = (dx == 0 && dy == 0) ? 1.0f
                                     : static_cast<float>(std::pow(2.7182818284, double(-d2 / twoSigma2)));
          }
          const uint8_t* p = &in[static_cast<size_t>(ky * W + kx) * 3];
          sr += w * p[0];
          sg += w * p[1];
          sb += w * p[2];
          sw += w;
          ++res.reads;
        }
      }
      uint8_t* o = &res.pixels[static_cast<size_t>(y * W + x) * 3];
      const float sums[3] = {sr, sg, sb};
      for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(std::min(255, static_cast<int>(sums[c] / sw)));
    }
  }
  return res;
}

// RGB2HSI's plain result for row-after-row RGB pixels.
inline std::vector<uint8_t> HsiOf(const std::vector<uint8_t>& px) {
  std::vector<uint8_t> out(px.size());
  for (size_t i = 0; i < px.size(); i += 3) {
    const vantrel::HsiValue v = vantrel::HsiOfRGB(px[i], px[i + 1], px[i + 2]);
    out[i] = static_cast<uint8_t>(v.hue);
    out[i + 1] = static_cast<uint8_t>(v.saturation);
    out[i + 2] = static_cast<uint8_t>(v.intensity);
  }
  return out;
}

// Pixel (x, y) of a row-after-row RGB vector.
inline const uint8_t* At(const std::vector<uint8_t>& px, int32_t W, int32_t x, int32_t y) {
  return &px[(static_cast<size_t>(y) * W + x) * 3];
}

// The pixels of a map in the order a routine visits them: blocks of edge B
// in block rows, rows and pixels from the top left.
inline std::vector<std::pair<int32_t, int32_t>> BlockOrder(int32_t W, int32_t H, int32_t B) {
  std::vector<std::pair<int32_t, int32_t>> order;
  for (int32_t by = 0; by * B < H; ++by)
    for (int32_t bx = 0; bx * B < W; ++bx)
      for (int32_t y = by * B; y < std::min(H, by * B + B); ++y)
        for (int32_t x = bx * B; x < std::min(W, bx * B + B); ++x) order.emplace_back(x, y);
  return order;
}

class MapJobTest : public vtest::HostTest {
 protected:
  // An RGB map holding px (tileSize 0: one block).
  QHANDLE MapOf(int32_t w, int32_t h, const std::vector<uint8_t>& px, int32_t tileSize = 0, bool wrap = false) {
    QHANDLE m = host.CreateVar(QT_MAP);
    EXPECT_TRUE(host.InitMap(m, w, h, QM_RGB, tileSize, 1.0f, wrap));
    EXPECT_TRUE(host.WriteMap(m, px));
    return m;
  }

  // Input and output maps for one access way: the input holds px; the
  // output is left unallocated for the routine to allocate, except for
  // kRefused, where it is allocated here so that its direct interface can
  // be refused too.
  void MakePair(Access a, int32_t w, int32_t h, const std::vector<uint8_t>& px, int32_t tileSize, QHANDLE* in,
                QHANDLE* out) {
    *in = MapOf(w, h, px, a == Access::kMosaic ? tileSize : 0);
    *out = host.CreateVar(QT_MAP);
    if (a == Access::kRefused) {
      host.RefuseDirect(*in, true);
      EXPECT_TRUE(host.InitMap(*out, w, h, QM_RGB));
      host.RefuseDirect(*out, true);
    }
  }

  qhost::MapInfo Info(QHANDLE m) {
    qhost::MapInfo info;
    EXPECT_TRUE(host.GetMapInfo(m, &info));
    return info;
  }

  // Call log entries of one host function.
  std::vector<qhost::HostCall> Calls(const std::string& name) {
    std::vector<qhost::HostCall> out;
    for (const auto& c : host.CallLog())
      if (c.name == name) out.push_back(c);
    return out;
  }

  // What must hold after every call: no busy flag left on the maps and no
  // host variable of the routine's left alive.
  void ExpectClean(size_t liveBefore, std::initializer_list<QHANDLE> maps) {
    for (QHANDLE m : maps) EXPECT_FALSE(Info(m).busy) << "map " << m;
    EXPECT_EQ(host.LiveVariables(), liveBefore);
  }

  static bool HasFlag(const qhost::MapInfo& info, int32_t flag) {
    return std::find(info.flagsSet.begin(), info.flagsSet.end(), flag) != info.flagsSet.end();
  }
};

// "Vantrel::<routine> error:\r\n - <text>"
inline std::string Err(const char* routine, const char* text) {
  return std::string("Vantrel::") + routine + " error:\r\n - " + text;
}
inline std::string Warn(const char* routine, const char* text) {
  return std::string("Vantrel::") + routine + " warning:\r\n - " + text;
}
inline std::string AbortLine(const char* routine) {
  return std::string("Vantrel::") + routine + " - aborted following errors";
}

// What a refused direct interface reports for input and output: the
// binding's error, then the routine's warning, for each map.
inline std::vector<std::string> RefusedDirectReports(const char* routine) {
  const std::string noBlock = "CqMap::OpenDirectInterface error:\r\n - cannot get mem handle";
  return {noBlock, Warn(routine, "cannot open direct interface for input"), noBlock,
          Warn(routine, "cannot open direct interface for output")};
}

// A lookup that serves the host's functions but answers "map.GetPixelSize"
// with a fixed size for one map, to show the refusal of pixels wider than
// the module's pixel value.
namespace fake_pixel_size {
inline QorLookupFn g_real = nullptr;
inline PFN_map_GetPixelSize g_realFn = nullptr;
inline QHANDLE g_map = 0;
inline int32_t g_size = 0;
inline int32_t QOR_CALL GetPixelSize(QPLUGINID id, QHANDLE map) { return map == g_map ? g_size : g_realFn(id, map); }
inline void* QOR_CALL Lookup(QPLUGINID id, const char* name) {
  if (std::strcmp(name, "map.GetPixelSize") == 0) return reinterpret_cast<void*>(&GetPixelSize);
  return g_real(id, name);
}
// Rebinds the module to host with the fake size for map.
inline bool Install(qhost::Host& host, QHANDLE map, int32_t size) {
  g_real = host.Lookup();
  g_realFn = reinterpret_cast<PFN_map_GetPixelSize>(g_real(host.PluginID(), "map.GetPixelSize"));
  g_map = map;
  g_size = size;
  qorUnloadAPI();
  return qorInitAPI(&Lookup, host.PluginID()) != 0;
}
}  // namespace fake_pixel_size

}  // namespace ftest
