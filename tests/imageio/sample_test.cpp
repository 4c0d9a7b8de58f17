// The sample generator: the same bytes for the same arguments, everywhere,
// and a picture with the distinct regions that clustering is shown on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/files/image_files.h"
#include "sample/aerial.h"

namespace {

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

TEST(AerialSample, SizeAndDeterminism) {
  for (const auto& size : {std::pair<int, int>{1, 1}, {3, 2}, {2, 3}, {97, 41}, {256, 256}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    const std::vector<uint8_t> a = MakeAerialRGB(size.first, size.second, 7);
    EXPECT_EQ(a.size(), size_t(size.first) * size_t(size.second) * 3);
    EXPECT_TRUE(a == MakeAerialRGB(size.first, size.second, 7));
  }
  EXPECT_FALSE(MakeAerialRGB(128, 128, 1) == MakeAerialRGB(128, 128, 2));
  EXPECT_TRUE(MakeAerialRGB(0, 10, 1).empty());
  EXPECT_TRUE(MakeAerialRGB(10, -1, 1).empty());
}

// The picture is made with integer arithmetic only, so these bytes are the
// same on every platform and compiler; a change here is a change of the
// sample (update the value on purpose, never to make a platform pass).
TEST(AerialSample, SameBytesOnEveryPlatform) {
  EXPECT_EQ(Fnv1a(MakeAerialRGB(300, 200, kAerialSampleSeed)), 0x519d19d547fa4222ull);
}

// Fields of greens and of yellows and browns, water, and grey road: each a
// clear share of the bundled sample.
TEST(AerialSample, HasTheRegionsThatClusteringShows) {
  const std::vector<uint8_t> px = MakeAerialRGB(kAerialSampleWidth, kAerialSampleHeight, kAerialSampleSeed);
  size_t green = 0, earth = 0, water = 0, road = 0;
  const size_t n = px.size() / 3;
  for (size_t i = 0; i < n; ++i) {
    const int r = px[3 * i], g = px[3 * i + 1], b = px[3 * i + 2];
    if (b > r + 15 && b >= g) ++water;
    else if (g > r + 8 && g > b + 15) ++green;
    else if (r > b + 30 && r + 10 >= g) ++earth;
    else if (std::abs(r - g) < 10 && std::abs(g - b) < 14 && r > 95 && r < 150) ++road;
  }
  EXPECT_GT(green, n / 5);
  EXPECT_GT(earth, n / 10);
  EXPECT_GT(water, n / 100);
  EXPECT_GT(road, n / 500);
}

// The image made at build time is the generator's default picture.
TEST(AerialSample, TheBuiltSampleImageIsTheDefaultPicture) {
  const char* build = std::getenv("VANTREL_BUILD_DIR");
  if (!build) GTEST_SKIP() << "VANTREL_BUILD_DIR is not set (run through ctest)";
#if !defined(VANTREL_SAMPLE_IMAGE_BUILT)
  GTEST_SKIP() << "a cross build does not run the generator";
#endif
  const std::string path = std::string(build) + "/sample/aerial.png";
  // Made before this program (a dependency of the build): missing is a fault.
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " was not built";
  qhost::Image img;
  std::string error;
  ASSERT_TRUE(qhost::ReadImageFile(path, 3, &img, &error)) << error;
  EXPECT_EQ(img.width, kAerialSampleWidth);
  EXPECT_EQ(img.height, kAerialSampleHeight);
  EXPECT_TRUE(img.pixels == MakeAerialRGB(kAerialSampleWidth, kAerialSampleHeight, kAerialSampleSeed));
}

}  // namespace
