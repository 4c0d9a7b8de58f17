// Shared helpers of the clustering suites: maps and buffers in the reference
// host, the module's random sequence replayed, and what a call leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algorithms/routines.h"
#include "algorithms/random15.h"
#include "tests/support/fixture.h"

namespace ktest {

using Rgb = std::array<uint8_t, 3>;

// The module's generator, written out again: the classic rand() step.
struct Draws {
  uint32_t state;
  int32_t Next() {
    // Unsigned arithmetic wraps modulo 2^32, as the sequence needs. From state 1 the new state is
    // 2745024, and 2745024 >> 16 gives a first draw of 41.
    state = state * 214013u + 2531011u;
    return static_cast<int32_t>((state >> 16) & 0x7FFF);
  }
  // Divides in double and rounds once to float; both ends, 0 and 1, can occur.
  float Unit() { return static_cast<float>(Next() / 32767.0); }
};

// The random start of a run from that generator state: R, G, B from three
// successive draws each.
inline std::vector<QorRGBf> RandomStart(uint32_t state, int32_t K, Draws* after = nullptr) {
  Draws d{state};
  std::vector<QorRGBf> c(static_cast<size_t>(K));
  for (QorRGBf& q : c) {
    // Declarators are evaluated left to right, so centroid i takes draws 3i + 1, 3i + 2 and 3i + 3
    // for red, green and blue.
    const float u1 = d.Unit(), u2 = d.Unit(), u3 = d.Unit();
    q = QorRGBf{255.0f * u1, 255.0f * u2, 255.0f * u3};
  }
  // Hands back the generator as it stands after 3 * K draws, so a test can carry on the sequence
  // from there.
  if (after != nullptr) *after = d;
  return c;
}

inline float Dist2(const QorRGBf& c, const Rgb& p) {
  const float dr = c.r - p[0], dg = c.g - p[1], db = c.b - p[2];
  // Red and green are summed before blue. Float addition is not associative, so another grouping
  // could change the last bit and with it which of two close centroids is nearer.
  float d = dr * dr + dg * dg;
  return d + db * db;
}

// The attribute lets the compiler check arguments against the format; it needs this separate
// declaration because GCC refuses it on a definition.
inline std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  // Longer text is cut to 511 characters plus the terminating zero.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

inline std::string Err(const char* routine, const std::string& text) {
  return std::string("Vantrel::") + routine + " error:\r\n - " + text;
}
inline std::string Warn(const char* routine, const std::string& text) {
  return std::string("Vantrel::") + routine + " warning:\r\n - " + text;
}

// Untyped items of a size, as a script can make them ("buffer.Init").
inline bool InitUntyped(qhost::Host& host, QHANDLE buf, int32_t nItems, int32_t itemSize) {
  typedef bool(QOR_CALL * InitFn)(QPLUGINID, QHANDLE, int32_t, int32_t);
  InitFn fn = reinterpret_cast<InitFn>(host.Lookup()(host.PluginID(), "buffer.Init"));
  // The item count and type are read back after the call, so success means the buffer really holds
  // nItems untyped items.
  return fn != nullptr && fn(host.PluginID(), buf, nItems, itemSize) && host.BufferItems(buf) == nItems &&
         host.BufferItemType(buf) == QB_NONE;
}

// Builds inputs in the inherited host and reads results back as plain vectors. Pixel readers step
// by the pixel size the host reports, so bytes beyond the used ones are skipped.
class ClusterTest : public vtest::HostTest {
 protected:
  // A map of W x H pixels of one colour (tileSize 0: one block).
  QHANDLE UniformMap(int32_t w, int32_t h, Rgb c, int32_t tileSize = 0) {
    QHANDLE m = NewMap(w, h, QM_RGB, tileSize);
    std::vector<uint8_t> px;
    for (int32_t i = 0; i < w * h; ++i) px.insert(px.end(), c.begin(), c.end());
    EXPECT_TRUE(host.WriteMap(m, px));
    return m;
  }
  // A map of the given pixels, row after row.
  QHANDLE PixelMap(int32_t w, int32_t h, const std::vector<Rgb>& pixels, int32_t tileSize = 0) {
    QHANDLE m = NewMap(w, h, QM_RGB, tileSize);
    std::vector<uint8_t> px;
    for (const Rgb& p : pixels) px.insert(px.end(), p.begin(), p.end());
    EXPECT_TRUE(host.WriteMap(m, px));
    return m;
  }
  // A cluster mask of the given indices.
  QHANDLE MaskMap(int32_t w, int32_t h, const std::vector<uint16_t>& idx, int32_t tileSize = 0) {
    QHANDLE m = NewMap(w, h, QM_CLUSTER, tileSize);
    // The map must exist before MaskBytes runs, since the byte layout depends on its pixel size.
    EXPECT_TRUE(host.WriteMap(m, MaskBytes(m, idx)));
    return m;
  }
  // Lays each index out low byte first and leaves further bytes of the pixel zero: 300 becomes 44,
  // 1. The pixel size must be at least 2.
  std::vector<uint8_t> MaskBytes(QHANDLE m, const std::vector<uint16_t>& idx) {
    qhost::MapInfo info;
    EXPECT_TRUE(host.GetMapInfo(m, &info));
    std::vector<uint8_t> px(idx.size() * static_cast<size_t>(info.pixelSize), 0);
    for (size_t i = 0; i < idx.size(); ++i) {
      px[i * info.pixelSize] = static_cast<uint8_t>(idx[i] & 0xFF);
      px[i * info.pixelSize + 1] = static_cast<uint8_t>(idx[i] >> 8);
    }
    return px;
  }
  // The indices a mask holds: the low 16 bits of each pixel.
  std::vector<uint16_t> MaskOf(QHANDLE m) {
    qhost::MapInfo info;
    EXPECT_TRUE(host.GetMapInfo(m, &info));
    EXPECT_EQ(info.mapType, QM_CLUSTER);
    const std::vector<uint8_t> px = host.ReadMap(m);
    std::vector<uint16_t> idx;
    // A pixel size below 2 ends the loop at once; with 0 it would never advance.
    for (size_t i = 0; info.pixelSize >= 2 && i + 1 < px.size(); i += info.pixelSize) {
      idx.push_back(static_cast<uint16_t>(px[i] | (px[i + 1] << 8)));
    }
    return idx;
  }
  std::vector<Rgb> PixelsOf(QHANDLE m) {
    qhost::MapInfo info;
    EXPECT_TRUE(host.GetMapInfo(m, &info));
    const std::vector<uint8_t> px = host.ReadMap(m);
    std::vector<Rgb> out;
    for (size_t i = 0; info.pixelSize >= 3 && i + 2 < px.size(); i += info.pixelSize) {
      out.push_back(Rgb{px[i], px[i + 1], px[i + 2]});
    }
    return out;
  }
  std::vector<QorRGBf> CentroidsOf(QHANDLE buf) {
    EXPECT_EQ(host.BufferItemType(buf), QB_RGBF);
    const int32_t n = host.BufferItems(buf);
    const QorRGBf* p = static_cast<const QorRGBf*>(host.BufferData(buf));
    // Copies the items, so the result outlives later changes to the buffer; a buffer without data
    // gives an empty vector.
    return p ? std::vector<QorRGBf>(p, p + n) : std::vector<QorRGBf>();
  }
  std::vector<int64_t> CountsOf(QHANDLE buf) {
    EXPECT_EQ(host.BufferItemType(buf), QB_INT64);
    const int32_t n = host.BufferItems(buf);
    const int64_t* p = static_cast<const int64_t*>(host.BufferData(buf));
    return p ? std::vector<int64_t>(p, p + n) : std::vector<int64_t>();
  }
  void SetCentroids(QHANDLE buf, const std::vector<QorRGBf>& c) {
    // A failed assertion leaves only this method; the test itself runs on unless it checks for
    // fatal failures.
    ASSERT_TRUE(host.InitBuffer(buf, static_cast<int32_t>(c.size()), QB_RGBF));
    QorRGBf* p = static_cast<QorRGBf*>(host.BufferData(buf));
    for (size_t i = 0; i < c.size(); ++i) p[i] = c[i];
  }

  qhost::MapInfo Info(QHANDLE m) {
    qhost::MapInfo info;
    EXPECT_TRUE(host.GetMapInfo(m, &info));
    return info;
  }
  bool Busy(QHANDLE m) { return Info(m).busy; }

  // The host calls of one name, in order.
  std::vector<qhost::HostCall> Calls(const std::string& name) {
    std::vector<qhost::HostCall> out;
    for (const qhost::HostCall& c : host.CallLog()) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  size_t CountCalls(const std::string& name) { return Calls(name).size(); }
  std::vector<std::string> CallNames() {
    std::vector<std::string> out;
    for (const qhost::HostCall& c : host.CallLog()) out.push_back(c.name);
    return out;
  }
};

// Compares bit patterns, not values: 0.0 and -0.0 differ, while a NaN equals one with the same
// bits.
inline bool SameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline ::testing::AssertionResult SameCentroids(const std::vector<QorRGBf>& a, const std::vector<QorRGBf>& b) {
  // Checked first so that indexing b by positions of a stays in range.
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameFloat(a[i].r, b[i].r) || !SameFloat(a[i].g, b[i].g) || !SameFloat(a[i].b, b[i].b)) {
      return ::testing::AssertionFailure() << "item " << i << ": {" << a[i].r << "," << a[i].g << "," << a[i].b
                                           << "} and {" << b[i].r << "," << b[i].g << "," << b[i].b << "}";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ktest
