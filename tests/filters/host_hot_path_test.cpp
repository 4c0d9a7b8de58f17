// The reference host's shortcuts on the calls made once per pixel: the host
// found last and the progress window reported to last are remembered, and
// neither may outlive what it names.
#include <gtest/gtest.h>

#include <memory>

#include "host/qhost.h"
#include "tests/support/fixture.h"

namespace {

PFN_progbox_SetProgress ProgressFn(qhost::Host& host) {
  return reinterpret_cast<PFN_progbox_SetProgress>(host.Lookup()(host.PluginID(), "progbox.SetProgress"));
}

TEST(HostHotPathTest, AHostThatIsGoneAnswersNothing) {
  auto other = std::make_unique<qhost::Host>();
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
  qhost::Host a, b;
  const QHANDLE boxA = a.CreateVar(QT_PROGBOX), boxB = b.CreateVar(QT_PROGBOX);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(fn(a.PluginID(), boxA, i, 10));
    EXPECT_TRUE(fn(b.PluginID(), boxB, i, 10));
    EXPECT_FALSE(fn(a.PluginID(), boxB, i, 10));  // a handle of the other host
  }
  EXPECT_EQ(a.CallCount(), 6u);
  EXPECT_EQ(b.CallCount(), 3u);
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

}  // namespace
