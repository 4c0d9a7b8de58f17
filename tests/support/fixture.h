// The fixture of every suite: a reference host bound to the module linked
// into the test program, with the message box captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/exports.h"
#include "host/instruments/instrumented_host.h"
#include "host/qhost.h"

namespace vtest {

// True in the AddressSanitizer build (gcc tells by a macro, clang by a
// feature test).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The exports of the module linked into this program, by plain name.
void* StaticExport(const char* name);

// Message boxes shown since the fixture began: "caption|text".
std::vector<std::string>& MessageBoxes();

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new map variable, allocated W x H of the map type (tileSize 0: one block).
  QHANDLE NewMap(int32_t w, int32_t h, int32_t mapType = QM_RGB, int32_t tileSize = 0);
  // An RGB map filled by a deterministic pattern (seeded).
  QHANDLE NewPatternMap(int32_t w, int32_t h, uint32_t seed, int32_t tileSize = 0);
  // Reports recorded by the host, as texts.
  const std::vector<std::string>& Reports() const { return host.Reports(); }
  const std::vector<std::string>& Logs() const { return host.Logs(); }

  qhost::InstrumentedHost host;
};

}  // namespace vtest
