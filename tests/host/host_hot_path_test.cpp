// The reference host's shortcuts on the calls made once per pixel: the host
// found last and the progress window reported to last are remembered, and
// neither may outlive what it names.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/instruments/instrumented_host.h"
#include "host/qhost.h"
#include "tests/support/fixture.h"

namespace {

PFN_progbox_SetProgress ProgressFn(qhost::InstrumentedHost& host) {
  return reinterpret_cast<PFN_progbox_SetProgress>(host.Lookup()(host.PluginID(), "progbox.SetProgress"));
}

TEST(HostHotPathTest, AHostThatIsGoneAnswersNothing) {
  auto other = std::make_unique<qhost::InstrumentedHost>();
  const QPLUGINID pid = other->PluginID();
  const PFN_progbox_SetProgress fn = ProgressFn(*other);
  ASSERT_NE(fn, nullptr);
  const QHANDLE box = other->CreateVar(QT_PROGBOX);
  EXPECT_TRUE(fn(pid, box, 0, 10));
  EXPECT_TRUE(fn(pid, box, 1, 10));
  other.reset();
  // Only the address is compared: the call finds no live host and fails.
  EXPECT_FALSE(fn(pid, box, 2, 10));

  // Calls alternating between two live hosts each reach their own.
  qhost::InstrumentedHost a, b;
  const QHANDLE boxA = a.CreateVar(QT_PROGBOX), boxB = b.CreateVar(QT_PROGBOX);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(fn(a.PluginID(), boxA, i, 10));
    EXPECT_TRUE(fn(b.PluginID(), boxB, i, 10));
    EXPECT_FALSE(fn(a.PluginID(), boxB, i, 10));  // a handle of the other host
  }
  EXPECT_EQ(a.CallCount(), 6u);
  EXPECT_EQ(b.CallCount(), 3u);
}

// A map of w x h pixels of one host, every byte v.
QHANDLE FilledMap(qhost::InstrumentedHost& host, int32_t w, int32_t h, uint8_t v) {
  const QHANDLE map = host.CreateVar(QT_MAP);
  EXPECT_TRUE(host.InitMap(map, w, h, QM_RGB, 0));
  EXPECT_TRUE(host.WriteMap(map, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, v)));
  return map;
}

// The pixel shortcuts remember one host's map and window at a time: calls
// alternating between hosts, a host gone, a null map or plugin ID, and hosts
// past the ones remembered all get what the full path would give.
TEST(HostHotPathTest, PixelCallsOfSeveralHostsEachReachTheirOwn) {
  auto first = std::make_unique<qhost::InstrumentedHost>();
  const auto get = reinterpret_cast<PFN_map_GetPixel>(first->Lookup()(first->PluginID(), "map.GetPixel"));
  const auto set = reinterpret_cast<PFN_map_SetPixel>(first->Lookup()(first->PluginID(), "map.SetPixel"));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(set, nullptr);
  qhost::InstrumentedHost second;
  const QHANDLE mapA = FilledMap(*first, 4, 4, 10), mapB = FilledMap(second, 2, 2, 20);
  uint8_t px[3] = {};
  const uint8_t value[3] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) {
    // Each call right after one that made the first host's map the one
    // remembered.
    ASSERT_TRUE(get(first->PluginID(), mapA, 3, 3, px));
    EXPECT_EQ(px[0], 10);
    EXPECT_FALSE(get(second.PluginID(), mapA, 0, 0, px));  // the other host's handle
    EXPECT_TRUE(set(first->PluginID(), mapA, 0, 0, value));
    EXPECT_FALSE(set(second.PluginID(), mapA, 0, 0, value));
    ASSERT_TRUE(get(first->PluginID(), mapA, 3, 3, px));
    EXPECT_FALSE(get(nullptr, mapA, 0, 0, px));
    EXPECT_FALSE(get(first->PluginID(), 0, 0, 0, px));
    EXPECT_FALSE(set(first->PluginID(), 0, 0, 0, value));
    EXPECT_FALSE(get(nullptr, 0, 0, 0, px));
    ASSERT_TRUE(get(second.PluginID(), mapB, 1, 1, px));
    EXPECT_EQ(px[0], 20);
    EXPECT_TRUE(set(second.PluginID(), mapB, 0, 0, value));
  }
  EXPECT_EQ(first->FunctionCalls("map.GetPixel"), 9u);
  EXPECT_EQ(first->FunctionCalls("map.SetPixel"), 6u);
  EXPECT_EQ(second.FunctionCalls("map.GetPixel"), 6u);
  EXPECT_EQ(second.FunctionCalls("map.SetPixel"), 6u);
  EXPECT_EQ(second.ReadMap(mapB)[1], 2);

  // The host read from last goes away: its plugin ID answers nothing, and
  // the host left is answered as before.
  const QPLUGINID gone = first->PluginID();
  ASSERT_TRUE(get(gone, mapA, 1, 1, px));
  first.reset();
  EXPECT_FALSE(get(gone, mapA, 1, 1, px));
  EXPECT_FALSE(set(gone, mapA, 1, 1, value));
  ASSERT_TRUE(get(second.PluginID(), mapB, 0, 0, px));
  EXPECT_EQ(px[2], 3);

  // Many hosts at once: the ones past those the shortcuts remember take
  // the full path, with the same answers and counts.
  std::vector<std::unique_ptr<qhost::InstrumentedHost>> many;
  std::vector<QHANDLE> maps;
  for (int i = 0; i < 80; ++i) {
    many.push_back(std::make_unique<qhost::InstrumentedHost>());
    maps.push_back(FilledMap(*many.back(), 3, 3, static_cast<uint8_t>(i)));
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < many.size(); ++i) {
      ASSERT_TRUE(get(many[i]->PluginID(), maps[i], 2, 2, px));
      ASSERT_EQ(px[1], static_cast<uint8_t>(i));
      ASSERT_TRUE(set(many[i]->PluginID(), maps[i], 2, 1, value));
    }
  }
  for (size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(many[i]->FunctionCalls("map.GetPixel"), 2u);
    EXPECT_EQ(many[i]->ReadMap(maps[i])[(1 * 3 + 2) * 3], 1);
  }
}

class HostHotPathFixture : public vtest::HostTest {};

TEST_F(HostHotPathFixture, ReportsGoToTheWindowNamedAndNotToADeletedOne) {
  const PFN_progbox_SetProgress fn = ProgressFn(host);
  const QPLUGINID pid = host.PluginID();
  const QHANDLE first = host.CreateVar(QT_PROGBOX);
  EXPECT_TRUE(fn(pid, first, 0, 4));
  EXPECT_TRUE(fn(pid, first, 1, 4));
  ASSERT_TRUE(host.DeleteVar(first));
  EXPECT_FALSE(fn(pid, first, 2, 4));

  // A cancel on one window leaves the others answering.
  const QHANDLE second = host.CreateVar(QT_PROGBOX), third = host.CreateVar(QT_PROGBOX);
  host.CancelProgressAt(2);
  EXPECT_TRUE(fn(pid, second, 0, 4));
  EXPECT_FALSE(fn(pid, second, 1, 4));
  EXPECT_FALSE(fn(pid, second, 2, 4));  // cancelled stays cancelled
  EXPECT_TRUE(fn(pid, third, 0, 4));
  EXPECT_FALSE(fn(pid, second, 3, 4));
  EXPECT_TRUE(fn(pid, third, 1, 4));

  // A variable of another type is no window, remembered or not.
  const QHANDLE notABox = host.CreateVar(QT_INT);
  EXPECT_FALSE(fn(pid, notABox, 0, 4));
  EXPECT_TRUE(fn(pid, third, 2, 4));
  EXPECT_FALSE(fn(pid, 0, 0, 4));
  host.DeleteVar(second);
  host.DeleteVar(third);
  host.DeleteVar(notABox);
}

// A Ui that writes down every update it is shown, with its own name and
// stride, and cancels a window at its first update from one report on.
class CountingUi : public qhost::Ui {
 public:
  CountingUi(char name, int64_t stride, std::vector<std::string>* log) : name_(name), stride_(stride), log_(log) {}
  bool ProgressUpdate(QHANDLE box, int64_t done, int64_t total) override {
    log_->push_back(std::string(1, name_) + " " + std::to_string(box) + " " + std::to_string(done) + "/" +
                    std::to_string(total));
    return Answers(done);
  }
  int64_t ProgressStride() const override { return stride_; }
  bool Answers(int64_t done) const { return cancelFrom < 0 || done < cancelFrom; }
  int64_t cancelFrom = -1;

 private:
  char name_;
  int64_t stride_;
  std::vector<std::string>* log_;
};

// Each window counts its own reports to its next update, whichever way a
// report is answered: reports by turns to several windows and to another
// host's, the Ui changed or taken away, the call log switched on and off,
// windows deleted and made again, and a cancel from the Ui. Every answer,
// every update the Uis are shown and the call count are checked against a
// model of the windows.
TEST_F(HostHotPathFixture, EachWindowCountsItsOwnReportsToItsUpdates) {
  const PFN_progbox_SetProgress fn = ProgressFn(host);
  const QPLUGINID pid = host.PluginID();
  std::vector<std::string> shown, expected;
  CountingUi uiA('a', 5, &shown), uiB('b', 2, &shown), uiC('c', 97, &shown);
  uiA.cancelFrom = 700;
  CountingUi* const uis[] = {&uiA, &uiB, &uiC, nullptr};
  constexpr int64_t kTotal = int64_t{1} << 20;
  struct Model {
    QHANDLE box = 0;
    int64_t stride = 0, untilUpdate = 0, done = 0;
    bool cancelled = false;
  };
  // Impl::Progress's rule: the first report with a Ui sets the window's
  // stride and is shown, then every stride-th; a cancel holds.
  const auto answer = [&](Model& m, CountingUi* ui) {
    const int64_t done = m.done++;
    if (m.cancelled) return false;
    if (ui == nullptr) return true;
    if (m.stride == 0) {
      m.stride = ui->ProgressStride();
      m.untilUpdate = 1;
    }
    if (--m.untilUpdate > 0) return true;
    m.untilUpdate = m.stride;
    const char name = ui == &uiA ? 'a' : ui == &uiB ? 'b' : ui == &uiC ? 'c' : 'o';
    expected.push_back(std::string(1, name) + " " + std::to_string(m.box) + " " + std::to_string(done) + "/" +
                       std::to_string(kTotal));
    m.cancelled = !ui->Answers(done);
    return !m.cancelled;
  };
  std::vector<Model> boxes(3);
  for (Model& m : boxes) m.box = host.CreateVar(QT_PROGBOX);
  qhost::InstrumentedHost other;
  CountingUi uiO('o', 3, &shown);
  other.SetUi(&uiO);
  Model otherBox;
  otherBox.box = other.CreateVar(QT_PROGBOX);
  CountingUi* ui = nullptr;
  uint64_t calls = 0, otherCalls = 0;
  bool logOn = false;
  std::mt19937 rng(17);
  for (int step = 0; step < 20000; ++step) {
    const uint32_t r = rng() % 1000;
    if (r < 8) {
      ui = uis[rng() % 4];
      host.SetUi(ui);
    } else if (r < 12) {
      logOn = !logOn;
      host.EnableCallLog(logOn);
    } else if (r < 15) {
      Model& m = boxes[rng() % boxes.size()];
      ASSERT_TRUE(host.DeleteVar(m.box));
      ++calls;
      ASSERT_FALSE(fn(pid, m.box, 0, kTotal)) << "step " << step;  // the handle is gone
      m = Model();
      m.box = host.CreateVar(QT_PROGBOX);
    } else if (r < 60) {
      ++otherCalls;
      const int64_t done = otherBox.done;
      ASSERT_EQ(fn(other.PluginID(), otherBox.box, done, kTotal), answer(otherBox, &uiO)) << "step " << step;
    } else {
      // Mostly runs of reports to one window, now and then to another.
      Model& m = boxes[r < 120 ? rng() % boxes.size() : 0];
      ++calls;
      const int64_t done = m.done;
      ASSERT_EQ(fn(pid, m.box, done, kTotal), answer(m, ui)) << "step " << step;
    }
    ASSERT_EQ(shown.size(), expected.size()) << "step " << step;
    if (!shown.empty()) {
      ASSERT_EQ(shown.back(), expected.back()) << "step " << step;
    }
  }
  EXPECT_EQ(shown, expected);
  host.EnableCallLog(false);
  host.SetUi(nullptr);
  EXPECT_GT(shown.size(), 1000u);
  EXPECT_TRUE(boxes[0].cancelled || boxes[1].cancelled || boxes[2].cancelled);
  EXPECT_EQ(host.FunctionCalls("progbox.SetProgress"), calls);
  EXPECT_EQ(other.FunctionCalls("progbox.SetProgress"), otherCalls);
}

// The per-pixel reads and writes find the map named, whatever was read or
// written before, and see a map freed, re-made or deleted at once.
TEST_F(HostHotPathFixture, PixelCallsFollowTheMapNamed) {
  auto get = reinterpret_cast<PFN_map_GetPixel>(host.Lookup()(host.PluginID(), "map.GetPixel"));
  auto set = reinterpret_cast<PFN_map_SetPixel>(host.Lookup()(host.PluginID(), "map.SetPixel"));
  const QPLUGINID pid = host.PluginID();
  const QHANDLE a = NewMap(4, 4), b = NewMap(3, 3, QM_RGB, 2);
  host.WriteMap(a, std::vector<uint8_t>(4 * 4 * 3, 10));
  host.WriteMap(b, std::vector<uint8_t>(3 * 3 * 3, 20));
  uint8_t px[3] = {};
  const uint8_t value[3] = {7, 8, 9};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(get(pid, a, 3, 3, px));
    EXPECT_EQ(px[0], 10);
    ASSERT_TRUE(get(pid, b, 2, 2, px));
    EXPECT_EQ(px[0], 20);
    EXPECT_FALSE(get(pid, b, 3, 3, px));  // outside b, inside a
    EXPECT_TRUE(set(pid, b, 1, 2, value));
    EXPECT_TRUE(set(pid, a, 0, 1, value));
  }
  EXPECT_EQ(host.ReadMap(a)[(1 * 4 + 0) * 3 + 2], 9);
  EXPECT_EQ(host.ReadMap(b)[(2 * 3 + 1) * 3 + 1], 8);

  // Freed, then made again smaller as a mosaic.
  ASSERT_TRUE(host.FreeMap(a));
  EXPECT_FALSE(get(pid, a, 0, 0, px));
  EXPECT_FALSE(set(pid, a, 0, 0, value));
  ASSERT_TRUE(host.InitMap(a, 2, 2, QM_RGB, 2));
  EXPECT_FALSE(get(pid, a, 3, 3, px));
  EXPECT_TRUE(set(pid, a, 1, 1, value));
  ASSERT_TRUE(get(pid, a, 1, 1, px));
  EXPECT_EQ(px[2], 9);

  // Deleted: the handle names nothing any more.
  ASSERT_TRUE(host.DeleteVar(a));
  EXPECT_FALSE(get(pid, a, 1, 1, px));
  EXPECT_FALSE(set(pid, a, 1, 1, value));
  EXPECT_TRUE(get(pid, b, 0, 0, px));
  host.DeleteVar(b);
}

// Every pixel of a mosaic with odd tile edges and cut edge tiles, read and
// written in scan order and across tiles, is the one named; the shortcut
// counts each call and gives way at once to the call log and to injected
// failures.
TEST_F(HostHotPathFixture, PixelCallsOnMosaicsCountedLoggedAndFailed) {
  auto get = reinterpret_cast<PFN_map_GetPixel>(host.Lookup()(host.PluginID(), "map.GetPixel"));
  auto set = reinterpret_cast<PFN_map_SetPixel>(host.Lookup()(host.PluginID(), "map.SetPixel"));
  auto prog = ProgressFn(host);
  const QPLUGINID pid = host.PluginID();
  const int32_t W = 7, H = 5;
  const QHANDLE m = NewMap(W, H, QM_RGB, 3), out = NewMap(W, H, QM_RGB, 3);
  std::vector<uint8_t> px(W * H * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_TRUE(host.WriteMap(m, px));
  host.ResetCallCount();
  uint8_t v[3] = {};
  // Scan order, then a column walk that changes tile at every step.
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t i = 0; i < W * H; ++i) {
      const int32_t x = pass == 0 ? i % W : i / H, y = pass == 0 ? i / W : i % H;
      ASSERT_TRUE(get(pid, m, x, y, v));
      const uint8_t mixed[3] = {v[2], v[0], v[1]};
      ASSERT_TRUE(set(pid, out, x, y, mixed));
      ASSERT_EQ(v[0], px[(y * W + x) * 3]) << x << "," << y;
    }
  }
  EXPECT_EQ(host.CallCount(), uint64_t{4} * W * H);
  const std::vector<uint8_t> written = host.ReadMap(out);
  for (int32_t i = 0; i < W * H; ++i) {
    EXPECT_EQ(written[i * 3], px[i * 3 + 2]);
    EXPECT_EQ(written[i * 3 + 1], px[i * 3]);
  }

  // Logged from the first call after the log is switched on.
  const QHANDLE box = host.CreateVar(QT_PROGBOX);
  ASSERT_TRUE(prog(pid, box, 0, 10));
  ASSERT_TRUE(get(pid, m, 1, 1, v));
  host.EnableCallLog(true);
  ASSERT_TRUE(get(pid, m, 1, 1, v));
  ASSERT_TRUE(set(pid, out, 1, 1, v));
  ASSERT_TRUE(prog(pid, box, 1, 10));
  host.EnableCallLog(false);
  ASSERT_TRUE(get(pid, m, 1, 1, v));
  ASSERT_EQ(host.CallLog().size(), 3u);
  EXPECT_EQ(host.CallLog()[0].name, "map.GetPixel");
  EXPECT_EQ(host.CallLog()[1].name, "map.SetPixel");
  EXPECT_EQ(host.CallLog()[2].name, "progbox.SetProgress");

  // The third read from now fails, and the second progress report; the
  // calls around them are answered.
  host.FailFunction("map.GetPixel", 3);
  host.FailFunction("progbox.SetProgress", 2);
  EXPECT_TRUE(get(pid, m, 0, 0, v));
  EXPECT_TRUE(prog(pid, box, 2, 10));
  EXPECT_TRUE(get(pid, m, 0, 0, v));
  EXPECT_FALSE(prog(pid, box, 3, 10));
  EXPECT_FALSE(get(pid, m, 0, 0, v));
  host.ClearFaults();
  EXPECT_TRUE(get(pid, m, 0, 0, v));
  EXPECT_TRUE(prog(pid, box, 4, 10));

  // A cancel at a set report, counted from the shortcut's calls too.
  host.CancelProgressAt(3);
  EXPECT_TRUE(prog(pid, box, 5, 10));
  EXPECT_TRUE(prog(pid, box, 6, 10));
  EXPECT_FALSE(prog(pid, box, 7, 10));
  EXPECT_FALSE(prog(pid, box, 8, 10));
  host.DeleteVar(box);
  host.DeleteVar(m);
  host.DeleteVar(out);
}

// Reads alternating between two maps, as IntegrateCentroidsRGB reads its
// input and mask, both answered from the two maps read last: each gets its
// own pixels, across tiles, counted and logged like every call; a third
// map, a freed map and a map made again at another size are never read
// from a window they no longer own.
TEST_F(HostHotPathFixture, ReadsByTurnsFromTwoMapsEachReachTheirOwn) {
  auto get = reinterpret_cast<PFN_map_GetPixel>(host.Lookup()(host.PluginID(), "map.GetPixel"));
  const QPLUGINID pid = host.PluginID();
  const int32_t W = 7, H = 5;
  const QHANDLE rgb = NewMap(W, H, QM_RGB, 3), mask = NewMap(W, H, QM_CLUSTER, 2), third = NewMap(W, H, QM_RGB, 0);
  std::vector<uint8_t> rgbPx(W * H * 3), maskPx(W * H * 2), thirdPx(W * H * 3, 0xEE);
  for (size_t i = 0; i < rgbPx.size(); ++i) rgbPx[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < maskPx.size(); ++i) maskPx[i] = static_cast<uint8_t>(i * 3 + 5);
  ASSERT_TRUE(host.WriteMap(rgb, rgbPx));
  ASSERT_TRUE(host.WriteMap(mask, maskPx));
  ASSERT_TRUE(host.WriteMap(third, thirdPx));
  host.ResetCallCount();
  uint8_t v[3] = {}, k[2] = {};
  for (int32_t i = 0; i < W * H; ++i) {
    const int32_t x = i % W, y = i / W;
    ASSERT_TRUE(get(pid, mask, x, y, k));
    ASSERT_TRUE(get(pid, rgb, x, y, v));
    ASSERT_EQ(k[0], maskPx[i * 2]) << i;
    ASSERT_EQ(k[1], maskPx[i * 2 + 1]) << i;
    ASSERT_EQ(v[2], rgbPx[i * 3 + 2]) << i;
    if (i % 5 == 4) {  // now and then a third map in between
      ASSERT_TRUE(get(pid, third, x, y, v));
      ASSERT_EQ(v[0], 0xEE);
    }
  }
  EXPECT_EQ(host.CallCount(), uint64_t{2} * W * H + (W * H) / 5);

  // Logged while the log is on, the second map's reads too.
  ASSERT_TRUE(get(pid, mask, 0, 0, k));
  ASSERT_TRUE(get(pid, rgb, 0, 0, v));
  host.EnableCallLog(true);
  ASSERT_TRUE(get(pid, mask, 1, 0, k));
  ASSERT_TRUE(get(pid, rgb, 1, 0, v));
  host.EnableCallLog(false);
  ASSERT_EQ(host.CallLog().size(), 2u);

  // A map made again, smaller and of another type, while it is the second
  // (read first, then another map not read before): its old window is
  // gone, and a pixel outside the new map fails.
  const QHANDLE r = NewMap(W, H, QM_CLUSTER, 2), s2 = NewMap(3, 3, QM_RGB, 0);
  ASSERT_TRUE(host.WriteMap(r, maskPx));
  ASSERT_TRUE(host.WriteMap(s2, std::vector<uint8_t>(27, 0x33)));
  ASSERT_TRUE(get(pid, r, 4, 4, k));
  ASSERT_TRUE(get(pid, s2, 1, 1, v));
  ASSERT_TRUE(host.InitMap(r, 2, 2, QM_RGB, 0));
  ASSERT_TRUE(host.WriteMap(r, std::vector<uint8_t>(2 * 2 * 3, 0x42)));
  EXPECT_FALSE(get(pid, r, 4, 4, v));
  ASSERT_TRUE(get(pid, r, 1, 1, v));
  EXPECT_EQ(v[0], 0x42);
  ASSERT_TRUE(get(pid, s2, 2, 1, v));
  EXPECT_EQ(v[0], 0x33);
  host.DeleteVar(r);
  host.DeleteVar(s2);

  // Either of the two deleted: its reads fail, the other's go on. Two
  // maps not read before, so that which is first and which second is
  // known: p, then q (p second).
  const QHANDLE p = NewMap(3, 3, QM_RGB, 0), q = NewMap(3, 3, QM_RGB, 0);
  ASSERT_TRUE(host.WriteMap(p, std::vector<uint8_t>(27, 0x11)));
  ASSERT_TRUE(host.WriteMap(q, std::vector<uint8_t>(27, 0x22)));
  ASSERT_TRUE(get(pid, p, 1, 1, v));
  ASSERT_TRUE(get(pid, q, 1, 1, v));
  ASSERT_TRUE(host.DeleteVar(p));
  EXPECT_FALSE(get(pid, p, 1, 1, v));
  ASSERT_TRUE(get(pid, q, 2, 2, v));
  EXPECT_EQ(v[0], 0x22);
  ASSERT_TRUE(get(pid, third, 0, 0, v));  // third first, q second
  ASSERT_TRUE(get(pid, q, 0, 0, v));
  ASSERT_TRUE(host.DeleteVar(q));
  EXPECT_FALSE(get(pid, q, 0, 0, v));
  ASSERT_TRUE(get(pid, third, 6, 4, v));
  EXPECT_EQ(v[0], 0xEE);
  host.DeleteVar(rgb);
  host.DeleteVar(mask);
  host.DeleteVar(third);
}

}  // namespace
