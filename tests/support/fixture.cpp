/*
 * Binds the module linked into the test program to a reference host before each test and unbinds
 * it afterwards, while message boxes collect in one list for the whole process. SetUp installs the
 * capture before it binds, so a box shown by a failing bind is kept too. The map makers work on
 * that host and fill pixels from size and seed alone.
 */
#include "tests/support/fixture.h"

#include "binding/export_table.h"
#include "platform/message_box.h"

namespace vtest {

void* StaticExport(const char* name) { return qor::FindExport(name); }

std::vector<std::string>& MessageBoxes() {
  static std::vector<std::string> boxes;
  return boxes;
}

namespace {
void CaptureBox(const char* caption, const char* text) {
  MessageBoxes().push_back(std::string(caption ? caption : "") + "|" + (text ? text : ""));
}
}  // namespace

void HostTest::SetUp() {
  MessageBoxes().clear();
  vantrel::SetMessageBoxSink(&CaptureBox);
  host.UseExports(&StaticExport);
  ASSERT_TRUE(qorInitAPI(host.Lookup(), host.PluginID()));
  host.ClearMessages();
}

void HostTest::TearDown() {
  // Whatever a test did, the module never asked the host for what it may not.
  EXPECT_EQ(host.ContractErrors(), std::vector<std::string>{});
  qorUnloadAPI();
  vantrel::SetMessageBoxSink(nullptr);
}

QHANDLE HostTest::NewMap(int32_t w, int32_t h, int32_t mapType, int32_t tileSize) {
  QHANDLE m = host.CreateVar(QT_MAP);
  if (m != 0 && w > 0 && h > 0) host.InitMap(m, w, h, mapType, tileSize);
  return m;
}

QHANDLE HostTest::NewPatternMap(int32_t w, int32_t h, uint32_t seed, int32_t tileSize) {
  QHANDLE m = NewMap(w, h, QM_RGB, tileSize);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  uint32_t s = seed * 2654435761u + 1u;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      // Smooth gradients with noise: several colour regions, some ties.
      p[0] = static_cast<uint8_t>((x * 255) / (w > 1 ? w - 1 : 1) ^ ((s >> 24) & 0x0F));
      // With h = 5 the rows start from 0, 63, 127, 191 and 255, and the noise flips only the low
      // four bits; a single row divides by 1, not 0.
      p[1] = static_cast<uint8_t>((y * 255) / (h > 1 ? h - 1 : 1) ^ ((s >> 16) & 0x0F));
      p[2] = static_cast<uint8_t>(((x + y) * 97 + (s >> 8)) & 0xFF);
    }
  }
  host.WriteMap(m, px);
  return m;
}

}  // namespace vtest
