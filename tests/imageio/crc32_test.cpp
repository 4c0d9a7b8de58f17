// The CRC-32 of PNG chunks in each of its forms: the value of the bit-by-bit
// definition at every length across the forms' step sizes (8 bytes for the
// tables, 16 and 64 for the folded form) and at every alignment, on random
// bytes and on runs of one byte value, where a fold that dropped a product
// would still often agree on zeros.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "host/image_crc32.h"
#include "tests/support/png_bytes.h"

namespace {

using qhost::imagefiles::Crc32;
using qhost::imagefiles::Crc32Folded;
using qhost::imagefiles::Crc32FoldedAvailable;
using qhost::imagefiles::Crc32Tables;

struct Form {
  const char* name;
  uint32_t (*crc)(const uint8_t*, size_t);
};
const Form kForms[] = {{"chosen", Crc32}, {"tables", Crc32Tables}, {"folded", Crc32Folded}};

TEST(Crc32, TheCheckValueInEveryForm) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  for (const Form& f : kForms) {
    EXPECT_EQ(f.crc(check, sizeof check), 0xCBF43926u) << f.name;
    EXPECT_EQ(f.crc(nullptr, 0), 0u) << f.name;
  }
}

TEST(Crc32, EveryFormAgreesWithTheDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 rng(17);
  std::vector<uint8_t> random(1200 + 16);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> ones(random.size(), 0xFF);
  const std::vector<uint8_t> zeros(random.size(), 0x00);
  const std::vector<uint8_t>* const all[] = {&random, &ones, &zeros};
  for (const std::vector<uint8_t>* data : all) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t n = 0; n + offset <= data->size(); n += (n < 300 ? 1 : 37)) {
        const uint8_t* p = data->data() + offset;
        const uint32_t want = vtest::Crc32(p, n);
        for (const Form& f : kForms) {
          ASSERT_EQ(f.crc(p, n), want) << f.name << ", " << n << " bytes at offset " << offset;
        }
      }
    }
  }
}

TEST(Crc32, MegabytesAsAPhotographsImageDataHas) {
  std::mt19937 rng(3);
  std::vector<uint8_t> data((size_t(3) << 20) + 13);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng() >> 7);
  const uint32_t want = vtest::Crc32(data.data(), data.size());
  for (const Form& f : kForms) EXPECT_EQ(f.crc(data.data(), data.size()), want) << f.name;
  // One bit changed anywhere changes it.
  data[data.size() / 2] ^= 0x10;
  EXPECT_NE(Crc32Folded(data.data(), data.size()), want);
}

#if defined(__i386__) || defined(__x86_64__)
TEST(Crc32, TheFoldedFormRunsOnThisProcessor) {
  // Every x86-64 processor of the last fifteen years has carry-less
  // multiplication; without it the tests above compared the tables twice.
  EXPECT_TRUE(Crc32FoldedAvailable());
}
#endif

}  // namespace
