// Option runs give the same bits on every platform the module is built for:
// digests taken on one, checked on all (the suite also runs under wine).
#include <cstring>
#include <string>
#include <vector>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/kmeans/kmeans_options.h"
#include "algorithms/kmeans/lab_colour.h"
#include "tests/support/kmeans_fixture.h"

namespace {

// Boils large results down to one 64-bit digest and compares it with a constant, so a single
// changed bit anywhere fails the test. Fnv takes the hash so far and returns it extended, which
// chains many buffers into one value. The order of the loops and calls is therefore part of the
// expected digest.
uint64_t Fnv(uint64_t h, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}
constexpr uint64_t kFnvStart = 14695981039346656037ull;

TEST(SameBits, CielabOfAGridOfColours) {
  const vantrel::LabConverter lab;
  uint64_t h = kFnvStart;
  // Steps of 3 reach both 0 and 255: 86 values per channel, 636056 colours.
  for (int r = 0; r < 256; r += 3) {
    for (int g = 0; g < 256; g += 3) {
      for (int b = 0; b < 256; b += 3) {
        const vantrel::LabColour c = lab(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b));
        h = Fnv(h, &c, sizeof c);
      }
    }
  }
  // Channels between whole numbers cannot go through the byte converter, so the formula is called
  // directly.
  const vantrel::LabColour odd = vantrel::RgbToLab(12.75, 200.5, 99.125);
  h = Fnv(h, &odd, sizeof odd);
  EXPECT_EQ(h, 11847563760166288259ull);
}

class SameBitsRun : public ktest::ClusterTest {};

TEST_F(SameBitsRun, AnOptionRunOfEveryOptionOnEveryLevel) {
  const QHANDLE img = NewPatternMap(40, 30, 17);
  for (vantrel::SimdLevel level : {vantrel::SimdLevel::kScalar, vantrel::SimdLevel::kSse2, vantrel::SimdLevel::kAvx2,
                                  vantrel::SimdLevel::kAvx512}) {
    vantrel::ForceSimdLevel(level);
    // Starts afresh for each level, since all of them must arrive at the same constant.
    uint64_t h = kFnvStart;
    // Each text has a seed, so the draws do not depend on what ran before.
    for (const char* text : {"seed=3 init=kmeans++ space=lab sample=0.5 nodata=0,0,0 tol=0.5",
                             "seed=11 init=kmeans++ tol=0", "seed=5 sample=300 space=lab"}) {
      vantrel::KmeansOptions o;
      std::string bad;
      ASSERT_TRUE(vantrel::ParseKmeansOptions(text, &o, &bad));
      const QHANDLE mask = NewMap(0, 0), cent = host.CreateVar(QT_BUFFER);
      ASSERT_TRUE(KmeansRGB(img, mask, 7, 12, cent, &o)) << text;
      const std::vector<uint16_t> m = MaskOf(mask);
      const std::vector<QorRGBf> c = CentroidsOf(cent);
      h = Fnv(h, m.data(), m.size() * sizeof m[0]);
      h = Fnv(h, c.data(), c.size() * sizeof c[0]);
    }
    vantrel::ResetSimdLevel();
    EXPECT_EQ(h, 13443702503274895127ull) << vantrel::SimdLevelName(level);
  }
}

}  // namespace
