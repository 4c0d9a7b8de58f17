// Extreme values through the exports: smoothing sizes of 0, below 0, NaN,
// infinity and 1e30; the largest cluster count on a one-pixel map; the
// largest pass count, stopped by a cancel; a progress total that a host's
// map sizes would carry past 64 bits; and a second binding to a host that
// lacks the error report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "binding/exports.h"
#include "binding/host_functions.h"
#include "tests/support/fixture.h"

namespace {

class ExtremeValues : public vtest::HostTest {
 protected:
  // An argument list after a prototype, values set by type.
  struct Item {
    int32_t type;
    const char* name;
    double value;
    QHANDLE handle;
  };
  QHANDLE Args(const std::vector<Item>& items) {
    const QHANDLE list = host.CreateVar(QT_LIST);
    for (const Item& i : items) {
      const QHANDLE v = host.AddItem(list, i.type, i.name);
      if (i.type == QT_INT) host.SetInt(v, static_cast<int32_t>(i.value));
      if (i.type == QT_FLOAT) host.SetFloat(v, static_cast<float>(i.value));
      if (i.type == QT_FLAGS) host.SetFlags(v, 0);
      if (i.type == QT_VARHANDLE) host.SetHandle(v, i.handle);
    }
    return list;
  }
  bool Rval(QHANDLE rval) {
    bool v = true;
    EXPECT_TRUE(host.GetBool(rval, &v));
    return v;
  }
  void ExpectIdle(QHANDLE map) {
    qhost::MapInfo info;
    ASSERT_TRUE(host.GetMapInfo(map, &info));
    EXPECT_FALSE(info.busy);
    EXPECT_EQ(info.lockedTiles, 0);
  }
  QHANDLE KmeansArgs(QHANDLE map, QHANDLE mask, int32_t k, int32_t passes, QHANDLE cent) {
    return Args({{QT_VARHANDLE, "hMap", 0, map},
                 {QT_VARHANDLE, "hMask", 0, mask},
                 {QT_INT, "nClusters", static_cast<double>(k), 0},
                 {QT_INT, "nIterations", static_cast<double>(passes), 0},
                 {QT_VARHANDLE, "hCentroids", 0, cent},
                 {QT_FLAGS, "Flags", 0, 0},
                 {QT_VARHANDLE, "hOptions", 0, 0}});
  }
};

const char kInvalidSize[] = "Vantrel::FilterRGB error:\r\n - invalid size param";

TEST_F(ExtremeValues, SmoothingSizesThatAreNotPositiveAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float s : {0.0f, -0.0f, -1.0f, -1e30f, nan, -nan, -inf}) {
    for (int32_t mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", S " + std::to_string(s));
      host.ClearMessages();
      const QHANDLE in = NewPatternMap(4, 3, 1);
      const QHANDLE out = NewMap(0, 0);
      const QHANDLE rval = host.CreateVar(QT_BOOL);
      EXPECT_EQ(qorSmoothRGB(rval, Args({{QT_VARHANDLE, "hInputMapRGB", 0, in},
                                         {QT_VARHANDLE, "hOutputMapRGB", 0, out},
                                         {QT_INT, "FilterMode", static_cast<double>(mode), 0},
                                         {QT_FLOAT, "SizeParam", s, 0},
                                         {QT_FLAGS, "Flags", 0, 0}})),
                1);
      EXPECT_FALSE(Rval(rval));
      EXPECT_EQ(Reports(), std::vector<std::string>{kInvalidSize});
      EXPECT_EQ(Logs(), std::vector<std::string>{"Vantrel::qorSmoothRGB error:\r\n - call to SmoothRGB failed"});
      qhost::MapInfo info;
      ASSERT_TRUE(host.GetMapInfo(out, &info));
      EXPECT_EQ(info.mapType, QM_NONE);  // refused before the output is touched
      ExpectIdle(in);
    }
  }
}

// A size beyond the map makes every window the whole map, with every weight
// 1 (the cone and the bell are flat that far out): each pixel is the mean of
// the map, cut toward zero.
TEST_F(ExtremeValues, SmoothingSizesBeyondTheMapAverageTheWholeMap) {
  const int32_t w = 4, h = 3;
  const QHANDLE in = NewPatternMap(w, h, 9);
  const std::vector<uint8_t> px = host.ReadMap(in);
  uint32_t sum[3] = {0, 0, 0};
  for (size_t i = 0; i < px.size(); ++i) sum[i % 3] += px[i];
  std::vector<uint8_t> mean;
  for (int i = 0; i < w * h; ++i) {
    for (int c = 0; c < 3; ++c) mean.push_back(static_cast<uint8_t>(sum[c] / (w * h)));
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (float s : {inf, 1e30f, 3.0e38f, 1e6f}) {
    for (int32_t mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", S " + std::to_string(s));
      host.ClearMessages();
      const QHANDLE out = NewMap(0, 0);
      const QHANDLE rval = host.CreateVar(QT_BOOL);
      EXPECT_EQ(qorSmoothRGB(rval, Args({{QT_VARHANDLE, "hInputMapRGB", 0, in},
                                         {QT_VARHANDLE, "hOutputMapRGB", 0, out},
                                         {QT_INT, "FilterMode", static_cast<double>(mode), 0},
                                         {QT_FLOAT, "SizeParam", s, 0},
                                         {QT_FLAGS, "Flags", 0, 0}})),
                1);
      EXPECT_TRUE(Rval(rval));
      EXPECT_TRUE(Reports().empty()) << Reports()[0];
      const std::vector<uint8_t> got = host.ReadMap(out);
      // The float sums of 12 bytes are exact, so the box and the disc give
      // the exact mean; the cone and the bell may land one below it.
      ASSERT_EQ(got.size(), mean.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_LE(got[i], mean[i]) << i;
        EXPECT_GE(got[i] + 1, mean[i]) << i;
        if (mode < 2) {
          EXPECT_EQ(got[i], mean[i]) << i;
        }
      }
      ExpectIdle(in);
      ExpectIdle(out);
    }
  }
}

TEST_F(ExtremeValues, TheLargestClusterCountOnOnePixel) {
  const QHANDLE map = NewPatternMap(1, 1, 4);
  const QHANDLE mask = NewMap(0, 0);
  const QHANDLE cent = host.CreateVar(QT_BUFFER);
  const QHANDLE rval = host.CreateVar(QT_BOOL);
  ASSERT_EQ(qorKmeansRGB(rval, KmeansArgs(map, mask, 65535, 2, cent)), 1);
  EXPECT_TRUE(Rval(rval));
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(host.BufferItems(cent), 65535);
  EXPECT_EQ(host.BufferItemType(cent), QB_RGBF);
  const std::vector<uint8_t> m = host.ReadMap(mask);
  ASSERT_EQ(m.size(), 2u);
  const uint32_t index = m[0] | (m[1] << 8);
  EXPECT_LT(index, 65535u);
  // The pixel's cluster ends on the pixel's colour.
  const std::vector<uint8_t> px = host.ReadMap(map);
  const QorRGBf* c = static_cast<const QorRGBf*>(host.BufferData(cent));
  EXPECT_EQ(c[index].r, px[0]);
  EXPECT_EQ(c[index].g, px[1]);
  EXPECT_EQ(c[index].b, px[2]);
  ExpectIdle(map);
  ExpectIdle(mask);

  // One more cannot be held by a 16-bit mask pixel: refused before anything is touched.
  host.ClearMessages();
  const QHANDLE mask2 = NewMap(0, 0);
  EXPECT_EQ(qorKmeansRGB(rval, KmeansArgs(map, mask2, 65536, 2, cent)), 1);
  EXPECT_FALSE(Rval(rval));
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].rfind("Vantrel::KmeansRGB error:\r\n - ", 0), 0u) << Reports()[0];
  qhost::MapInfo info;
  ASSERT_TRUE(host.GetMapInfo(mask2, &info));
  EXPECT_EQ(info.mapType, QM_NONE);
}

TEST_F(ExtremeValues, TheLargestPassCountStopsAtOnceOnCancel) {
  for (int32_t tile : {0, 2}) {
    SCOPED_TRACE(tile == 0 ? "block" : "mosaic");
    host.ClearMessages();
    const QHANDLE map = NewPatternMap(3, 2, 5, tile);
    const QHANDLE mask = NewMap(0, 0);
    const QHANDLE cent = host.CreateVar(QT_BUFFER);
    const QHANDLE rval = host.CreateVar(QT_BOOL);
    const QHANDLE args = KmeansArgs(map, mask, 2, std::numeric_limits<int32_t>::max(), cent);
    host.EnableCallLog(true);
    host.ClearCallLog();
    host.CancelProgressAt(40);  // in the seventh pass
    // A backstop: should the cancel be missed, the run still ends, and the
    // count below says so.
    host.FailFunction("progbox.SetProgress", 200);
    ASSERT_EQ(qorKmeansRGB(rval, args), 1);
    host.EnableCallLog(false);
    host.CancelProgressAt(0);
    host.ClearFaults();
    EXPECT_FALSE(Rval(rval));
    EXPECT_EQ(Reports(), std::vector<std::string>{"Vantrel::KmeansRGB error:\r\n - aborted by user"});
    // Exactly 40 progress reports: the cancel is honoured at the pixel in
    // hand, and the total is 6 pixels times 2^31 - 1 passes.
    std::vector<std::vector<std::string>> progress;
    for (const qhost::HostCall& c : host.CallLog()) {
      if (c.name == "progbox.SetProgress") progress.push_back(c.args);
    }
    ASSERT_EQ(progress.size(), 40u);
    EXPECT_EQ(progress.front()[1], "0");
    EXPECT_EQ(progress.back()[1], "39");
    EXPECT_EQ(progress.back()[2], std::to_string(int64_t{6} * std::numeric_limits<int32_t>::max()));
    ExpectIdle(map);
    ExpectIdle(mask);
  }
}

// A host that reports sizes no map here could have: the first progress report
// shows the total the routine computed; a cancel there ends the run after
// the pixel in hand, which lies at the start of the map.
struct FakeSize {
  static QHANDLE map, mask;
  static int32_t width, height;
  static QorLookupFn real;
  static QPLUGINID pid;
  static PFN_map_GetWidth getWidth;
  static PFN_map_GetHeight getHeight;
  static PFN_progbox_SetProgress setProgress;
  static std::vector<std::pair<int64_t, int64_t>> reports;

  static int32_t QOR_CALL Width(QPLUGINID p, QHANDLE m) { return m == map || m == mask ? width : getWidth(p, m); }
  static int32_t QOR_CALL Height(QPLUGINID p, QHANDLE m) { return m == map || m == mask ? height : getHeight(p, m); }
  static bool QOR_CALL Progress(QPLUGINID p, QHANDLE box, int64_t done, int64_t total) {
    reports.emplace_back(done, total);
    setProgress(p, box, done, total);
    return false;  // cancel at once
  }
  static void* QOR_CALL Lookup(QPLUGINID p, const char* name) {
    const std::string n = name;
    if (n == "map.GetWidth") return reinterpret_cast<void*>(&Width);
    if (n == "map.GetHeight") return reinterpret_cast<void*>(&Height);
    if (n == "progbox.SetProgress") return reinterpret_cast<void*>(&Progress);
    return real(p, name);
  }
};
QHANDLE FakeSize::map = 0, FakeSize::mask = 0;
int32_t FakeSize::width = 0, FakeSize::height = 0;
QorLookupFn FakeSize::real = nullptr;
QPLUGINID FakeSize::pid = nullptr;
PFN_map_GetWidth FakeSize::getWidth = nullptr;
PFN_map_GetHeight FakeSize::getHeight = nullptr;
PFN_progbox_SetProgress FakeSize::setProgress = nullptr;
std::vector<std::pair<int64_t, int64_t>> FakeSize::reports;

TEST_F(ExtremeValues, AProgressTotalPast64BitsDoesNotWrap) {
  FakeSize::real = host.Lookup();
  FakeSize::pid = host.PluginID();
  FakeSize::getWidth = reinterpret_cast<PFN_map_GetWidth>(FakeSize::real(FakeSize::pid, "map.GetWidth"));
  FakeSize::getHeight = reinterpret_cast<PFN_map_GetHeight>(FakeSize::real(FakeSize::pid, "map.GetHeight"));
  FakeSize::setProgress = reinterpret_cast<PFN_progbox_SetProgress>(FakeSize::real(FakeSize::pid, "progbox.SetProgress"));
  ASSERT_TRUE(qorInitAPI(&FakeSize::Lookup, host.PluginID()));

  const int32_t big = std::numeric_limits<int32_t>::max();
  struct Case {
    int32_t w, h, passes;
  };
  // 65536 x 65536 x (2^31 - 1) and (2^31 - 1)^2 x 2 still fit; (2^31 - 1)^3 does not.
  for (const Case& c : {Case{65536, 65536, big}, Case{big, big, 2}, Case{big, big, big}}) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " x " + std::to_string(c.passes));
    host.ClearMessages();
    FakeSize::reports.clear();
    // Real maps of one pixel, reported as the case's size; the mask already
    // fits, so nothing of that size is ever allocated. Their memory is not
    // offered (it holds one pixel, not the size reported): every pixel goes
    // through the host, which knows the real size.
    FakeSize::map = NewPatternMap(1, 1, 3);
    FakeSize::mask = NewMap(1, 1, QM_CLUSTER);
    host.RefuseDirect(FakeSize::map, true);
    host.RefuseDirect(FakeSize::mask, true);
    FakeSize::width = c.w;
    FakeSize::height = c.h;
    const QHANDLE cent = host.CreateVar(QT_BUFFER);
    const QHANDLE rval = host.CreateVar(QT_BOOL);
    ASSERT_EQ(qorKmeansRGB(rval, KmeansArgs(FakeSize::map, FakeSize::mask, 2, c.passes, cent)), 1);
    EXPECT_FALSE(Rval(rval));
    ASSERT_EQ(FakeSize::reports.size(), 1u);
    const int64_t total = FakeSize::reports[0].second;
    const long double exact = static_cast<long double>(c.w) * c.h * c.passes;
    if (exact <= static_cast<long double>(std::numeric_limits<int64_t>::max())) {
      EXPECT_EQ(total, static_cast<int64_t>(c.w) * c.h * c.passes);
    } else {
      // Too large to count: the most a 64-bit total can say.
      EXPECT_EQ(total, std::numeric_limits<int64_t>::max());
    }
    ExpectIdle(FakeSize::map);
    ExpectIdle(FakeSize::mask);
  }
}

// A module bound a second time, to a host without "app.ReportError": the
// missing name is shown in a message box, not sent through the function of
// the earlier binding.
TEST_F(ExtremeValues, ASecondBindingDoesNotReportThroughTheFirst) {
  qhost::InstrumentedHost second;
  second.RemoveName("app.ReportError");
  vtest::MessageBoxes().clear();
  ASSERT_TRUE(qorInitAPI(second.Lookup(), second.PluginID()));
  EXPECT_EQ(vtest::MessageBoxes(), std::vector<std::string>{"Qorvane error|qorGetFuncHandle error - Function not found"});
  EXPECT_TRUE(second.Reports().empty());
  EXPECT_TRUE(host.Reports().empty());
  qorUnloadAPI();
}

}  // namespace
