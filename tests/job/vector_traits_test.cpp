// The vector traits of every level against the plain arithmetic, lane by
// lane: the kernels are written once over them, so a wrong lane order, a
// comparison with the wrong sense or a shuffle that drops a byte shows here
// first, on every level the processor runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "algorithms/cpu_dispatch.h"
#include "algorithms/vector_traits.h"

#if defined(VANTREL_HAVE_X86_VECTORS)

namespace {

// Compares the vector operations of each level the processor can run with scalar results worked
// out beforehand from the same inputs. The operation list is a header included three times, each
// time in its own target region and namespace where V names that level's traits; it uses the
// constant and the two structs below, so they must be declared before the includes. The test fills
// the inputs, computes the wanted values, then calls the three RunOps through a table and skips
// levels above the detected one. The constant must remain a multiple of the widest group of 16-bit
// lanes, 32, or the last group would run past the arrays.
constexpr int32_t kTraitLanes = 64;

// Aligned to 64 bytes, the width of the largest vector, so that each group starts on a boundary of
// its own size. The pixels are left unaligned: at 3 bytes each, a group of four starts at offsets
// such as 12.
struct TraitInputs {
  alignas(64) float a[kTraitLanes];
  alignas(64) float b[kTraitLanes];
  alignas(64) int32_t x[kTraitLanes];
  alignas(64) int32_t y[kTraitLanes];
  uint8_t pixels[kTraitLanes * 4];
  alignas(64) int32_t table[256];
  // The 16-bit lanes' inputs first; the gathers read up to entry 255, and
  // the wider levels four bytes from it: one more entry past that.
  alignas(64) uint16_t shorts[258];
};

// One array per operation or small combination of operations. Those for 16-bit lanes hold twice as
// many entries, because a vector has twice as many of them.
struct TraitOutputs {
  alignas(64) float add[kTraitLanes], sub[kTraitLanes], mul[kTraitLanes], div[kTraitLanes];
  alignas(64) float min[kTraitLanes], max[kTraitLanes], sqrt[kTraitLanes], pick[kTraitLanes];
  alignas(64) float bits[kTraitLanes], toFloat[kTraitLanes], scaled[kTraitLanes], asF[kTraitLanes];
  alignas(64) int32_t addI[kTraitLanes], subI[kTraitLanes], andI[kTraitLanes], trunc[kTraitLanes];
  alignas(64) int32_t maxI[kTraitLanes];
  alignas(64) int32_t orShift[kTraitLanes], minI[kTraitLanes], gather[kTraitLanes], gather16[kTraitLanes];
  alignas(64) int32_t widenI16[kTraitLanes], widenU16[kTraitLanes], scan[kTraitLanes];
  alignas(64) int16_t add16[2 * kTraitLanes], sub16[2 * kTraitLanes], taken16[2 * kTraitLanes];
  alignas(64) int16_t planes3[3 * kTraitLanes], planes4[3 * kTraitLanes];
  int firstFalse[2 * kTraitLanes];
  alignas(64) int32_t counted[4 * kTraitLanes];
  // The 64 spare bytes give an overlong store somewhere to land, where the test can see it.
  uint8_t packed3[kTraitLanes * 3 + 64];
  uint8_t packed4[kTraitLanes * 4 + 64];
  // One mask per group, not per lane: 16 entries are used with four lanes, 4 with sixteen.
  int ltBits[kTraitLanes];
  uint8_t rgb3[kTraitLanes * 3 + 64];
  uint8_t rgb4[kTraitLanes * 4 + 64];
};

}  // namespace

// The three regions define functions of the same name and signature, which the separate namespaces
// keep apart. Compiling a region does not need a processor that can run it; only the call does.
VANTREL_BEGIN_TARGET_SSE2
namespace traits_sse2 {
using V = vantrel::simd::Sse2;
#include "tests/job/vector_traits_ops_inl.h"
}  // namespace traits_sse2
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX2
namespace traits_avx2 {
using V = vantrel::simd::Avx2;
#include "tests/job/vector_traits_ops_inl.h"
}  // namespace traits_avx2
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX512
namespace traits_avx512 {
using V = vantrel::simd::Avx512;
#include "tests/job/vector_traits_ops_inl.h"
}  // namespace traits_avx512
VANTREL_END_TARGET

namespace {

// Comparing bit patterns tells -0.0 from 0.0 and lets equal NaNs match, neither of which float
// equality does.
uint32_t Bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

float FromBits(uint32_t u) {
  float v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

uint8_t Clamp(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

TEST(VectorTraits, EveryOperationOfEveryLevelIsThePlainOneLaneByLane) {
  TraitInputs in{};
  // A fixed seed, so that a failing lane fails again on the next run.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> real(-300.0f, 300.0f);
  std::uniform_int_distribution<int32_t> whole(-600, 600);
  for (int32_t i = 0; i < kTraitLanes; ++i) {
    in.a[i] = real(rng);
    in.b[i] = i % 7 == 0 ? in.a[i] : real(rng);  // some equal pairs
    // Comes after the equal pairs and wins where both apply: lane 49 is a multiple of 7 and also 5
    // modulo 11, so its b is zero.
    if (i % 11 == 5) in.b[i] = 0.0f;              // division by zero: infinities
    in.x[i] = whole(rng);
    in.y[i] = i % 5 == 0 ? in.x[i] : whole(rng);
    // Gives the comparison with 3 some hits. It runs after y was copied, so at lanes 0 and 45 y
    // keeps the earlier x.
    if (i % 9 == 0) in.x[i] = 3;
  }
  for (uint8_t& p : in.pixels) p = static_cast<uint8_t>(rng());
  for (int32_t& t : in.table) t = static_cast<int32_t>(rng());
  for (int32_t i = 0; i < 258; ++i) {
    // Around the comparisons' edges: 999, 1000, 65535 (no data) and 32768.
    const uint16_t edges[5] = {999, 1000, 65535, 32768, 0};
    // The first five of every 13 entries are edge values; the rest are random.
    in.shorts[i] = i % 13 < 5 ? edges[i % 13] : static_cast<uint16_t>(rng());
  }

  TraitOutputs want{};
  uint8_t packedWant3[kTraitLanes * 3], packedWant4[kTraitLanes * 4];
  for (int32_t i = 0; i < kTraitLanes; ++i) {
    const float a = in.a[i], b = in.b[i];
    want.add[i] = a + b;
    want.sub[i] = a - b;
    want.mul[i] = a * b;
    want.div[i] = a / b;
    // Takes b when neither is smaller, as the processor's minimum does for equal zeros; the
    // maximum below follows the same rule. The comparison is by bits, so the choice matters.
    want.min[i] = a < b ? a : b;
    want.max[i] = a > b ? a : b;
    want.sqrt[i] = std::sqrt(a > 0.0f ? a : 0.0f);
    want.pick[i] = a < b ? a : 7.0f;
    // For a = 2 and b = 1 both sides contribute, giving Bits(2) ^ Bits(1); for a = 1 and b = 2
    // neither does, giving 0.
    want.bits[i] = FromBits((a > b ? Bits(a) : 0u) ^ (a < b ? 0u : Bits(b)));
    const int32_t x = in.x[i], y = in.y[i];
    want.addI[i] = x + y;
    want.subI[i] = x - y;
    want.andI[i] = (x > y ? -1 : 0) & (x == 3 ? 0 : x);
    want.trunc[i] = static_cast<int32_t>(a * 100.0f);
    want.toFloat[i] = static_cast<float>(x);
    // Multiplied in double and rounded to float once; a product taken in float could differ in the
    // last bit.
    want.scaled[i] = static_cast<float>(0.8660254037844386 * x);
    want.asF[i] = 0.0f;
  }
  for (int32_t i = 0; i < kTraitLanes; ++i) {
    const int32_t x = in.x[i], y = in.y[i];
    // Unsigned, so that the right shift brings in zeros for a negative y: -8 becomes 0xFFFFFFF8
    // and then 0x1FFFFFFF.
    want.orShift[i] = static_cast<int32_t>(static_cast<uint32_t>(x) << 9 | static_cast<uint32_t>(y) >> 3);
    want.minI[i] = x < y ? x : y;
    want.maxI[i] = x > y ? x : y;
    // The mask keeps negative values in range too: -1 picks entry 255.
    want.gather[i] = in.table[x & 255];
    want.gather16[i] = in.shorts[x & 255];
    // The same 16 bits widened two ways: 65535 becomes -1 here and stays 65535 in the unsigned
    // form.
    want.widenI16[i] = static_cast<int16_t>(in.shorts[i]);
    want.widenU16[i] = in.shorts[i];
    packedWant3[3 * i] = static_cast<uint8_t>(x), packedWant3[3 * i + 1] = static_cast<uint8_t>(x >> 8);
    packedWant3[3 * i + 2] = static_cast<uint8_t>(x >> 16);
    std::memcpy(packedWant4 + 4 * i, &in.x[i], 4);
    // The low three bytes, lowest first, followed by a 1: 0x030201 gives 1, 2, 3, 1.
    for (int c = 0; c < 3; ++c) want.counted[4 * i + c] = (x >> (8 * c)) & 0xFF;
    want.counted[4 * i + 3] = 1;
  }
  for (int32_t i = 0; i < 2 * kTraitLanes; ++i) {
    // A true lane has all its bits set, hence -1.
    want.taken16[i] = in.shorts[i] < 1000 || in.shorts[i] == 65535 ? -1 : 0;
    for (int32_t size = 3; size <= 4; ++size) {
      int16_t* dst = size == 3 ? want.planes3 : want.planes4;
      // This loop runs over the 128 short lanes, but there are only 64 pixels.
      if (i < kTraitLanes) {
        for (int c = 0; c < 3; ++c) dst[c * kTraitLanes + i] = in.pixels[i * size + c];
      }
    }
  }
  for (int32_t size = 3; size <= 4; ++size) {
    uint8_t* dst = size == 3 ? want.rgb3 : want.rgb4;
    for (int32_t i = 0; i < kTraitLanes; ++i) {
      const uint8_t* p = in.pixels + i * size;
      // The shift by 20 matches RunOps and pushes values over both ends: 10 becomes 0 in the first
      // channel, 250 becomes 255 in the second.
      dst[i * size] = Clamp(p[0] - 20);
      dst[i * size + 1] = Clamp(p[1] + 20);
      dst[i * size + 2] = Clamp(p[2]);
      // With 4-byte pixels the store also writes the fourth byte, as zero.
      if (size == 4) dst[i * size + 3] = 0;
    }
  }

  struct Level {
    vantrel::SimdLevel level;
    int32_t lanes;
    void (*run)(const TraitInputs&, TraitOutputs*);
  };
  const Level levels[] = {{vantrel::SimdLevel::kSse2, 4, &traits_sse2::RunOps},
                          {vantrel::SimdLevel::kAvx2, 8, &traits_avx2::RunOps},
                          {vantrel::SimdLevel::kAvx512, 16, &traits_avx512::RunOps}};
  int ran = 0;
  for (const Level& l : levels) {
    // Relies on the levels being ordered by capability; calling a level the processor lacks would
    // stop the test on an illegal instruction.
    if (l.level > vantrel::DetectedSimdLevel()) continue;
    ++ran;
    SCOPED_TRACE(vantrel::SimdLevelName(l.level));
    TraitOutputs got;
    // A nonzero filler, so that a lane left unwritten does not pass for a wanted zero, and so that
    // the bytes after the pixels can be checked.
    std::memset(&got, 0xA5, sizeof got);
    l.run(in, &got);
    const std::pair<const char*, std::pair<const float*, const float*>> floats[] = {
        {"Add", {got.add, want.add}},         {"Sub", {got.sub, want.sub}},
        {"Mul", {got.mul, want.mul}},         {"Div", {got.div, want.div}},
        {"Min", {got.min, want.min}},         {"Max", {got.max, want.max}},
        {"Sqrt", {got.sqrt, want.sqrt}},      {"IfThenElse", {got.pick, want.pick}},
        {"And/AndNot/Xor", {got.bits, want.bits}}, {"ToFloat", {got.toFloat, want.toFloat}},
        {"ScaledInDouble", {got.scaled, want.scaled}}, {"AsF", {got.asF, want.asF}}};
    for (const auto& f : floats) {
      for (int32_t i = 0; i < kTraitLanes; ++i) {
        ASSERT_EQ(Bits(f.second.first[i]), Bits(f.second.second[i])) << f.first << " lane " << i;
      }
    }
    const std::pair<const char*, std::pair<const int32_t*, const int32_t*>> ints[] = {
        {"AddI", {got.addI, want.addI}},
        {"SubI", {got.subI, want.subI}},
        {"GtI/EqI/AndI/AndNotI", {got.andI, want.andI}},
        {"Trunc", {got.trunc, want.trunc}},
        {"OrI/ShlI/ShrI", {got.orShift, want.orShift}},
        {"MinI", {got.minI, want.minI}},
        {"MaxI", {got.maxI, want.maxI}},
        {"GatherI", {got.gather, want.gather}},
        {"GatherU16", {got.gather16, want.gather16}},
        {"WidenI16", {got.widenI16, want.widenI16}},
        {"WidenU16", {got.widenU16, want.widenU16}}};
    for (const auto& f : ints) {
      for (int32_t i = 0; i < kTraitLanes; ++i) {
        ASSERT_EQ(f.second.first[i], f.second.second[i]) << f.first << " lane " << i;
      }
    }
    for (int32_t g = 0; g < kTraitLanes / l.lanes; ++g) {
      int bits = 0;
      // Lane j of the group sets bit j, so a reversed lane order shows.
      for (int32_t j = 0; j < l.lanes; ++j) bits |= (in.a[g * l.lanes + j] < in.b[g * l.lanes + j] ? 1 : 0) << j;
      EXPECT_EQ(got.ltBits[g], bits) << "Bits, group " << g;
    }
    // Exactly the pixels' bytes are written: what follows is untouched.
    EXPECT_EQ(0, std::memcmp(got.rgb3, want.rgb3, kTraitLanes * 3)) << "LoadRgb/StoreRgb, 3 bytes";
    EXPECT_EQ(0, std::memcmp(got.rgb4, want.rgb4, kTraitLanes * 4)) << "LoadRgb/StoreRgb, 4 bytes";
    EXPECT_EQ(0xA5, got.rgb3[kTraitLanes * 3]);
    EXPECT_EQ(0xA5, got.rgb4[kTraitLanes * 4]);
    EXPECT_EQ(0, std::memcmp(got.packed3, packedWant3, kTraitLanes * 3)) << "StorePacked, 3 bytes";
    EXPECT_EQ(0, std::memcmp(got.packed4, packedWant4, kTraitLanes * 4)) << "StorePacked, 4 bytes";
    EXPECT_EQ(0xA5, got.packed3[kTraitLanes * 3]);
    EXPECT_EQ(0xA5, got.packed4[kTraitLanes * 4]);
    EXPECT_EQ(0, std::memcmp(got.planes3, want.planes3, sizeof want.planes3)) << "LoadRgb16, 3 bytes";
    EXPECT_EQ(0, std::memcmp(got.planes4, want.planes4, sizeof want.planes4)) << "LoadRgb16, 4 bytes";
    const int32_t shorts = 2 * l.lanes;
    // With groups of 8, lane 0 is paired with entry 120 and lane 9 with 128 - 8 - 8 + 1 = 113.
    for (int32_t i = 0; i < 2 * kTraitLanes; ++i) {
      // The second operand: the group as far from the end as the first is
      // from the start.
      const uint16_t u = in.shorts[i], w = in.shorts[2 * kTraitLanes - shorts - (i / shorts) * shorts + i % shorts];
      // Both sides are cut to 16 bits because the lanes wrap: 65535 + 1000 gives 999.
      ASSERT_EQ(static_cast<uint16_t>(got.add16[i]), static_cast<uint16_t>(u + w)) << "Add16 lane " << i;
      ASSERT_EQ(static_cast<uint16_t>(got.sub16[i]), static_cast<uint16_t>(u - w)) << "Sub16 lane " << i;
      ASSERT_EQ(got.taken16[i], want.taken16[i]) << "LtU16/Eq16/OrI lane " << i;
    }
    for (int32_t g = 0; g < 2 * kTraitLanes / shorts; ++g) {
      // Starts at the group size, the answer when no lane is false. Walking down from the last
      // lane leaves the lowest false one.
      int32_t first = shorts;
      for (int32_t j = shorts - 1; j >= 0; --j) {
        if (want.taken16[g * shorts + j] == 0) first = j;
      }
      EXPECT_EQ(got.firstFalse[g], first) << "FirstFalse16, group " << g;
    }
    for (int32_t i = 0; i < 4 * kTraitLanes; ++i) {
      ASSERT_EQ(got.counted[i], want.counted[i]) << "CountedPixel, lane " << i;
    }
    for (int32_t g = 0; g < kTraitLanes / l.lanes; ++g) {
      // Reset for each group, since the running sum does not carry from one vector to the next.
      int32_t run = 0;
      for (int32_t j = 0; j < l.lanes; ++j) {
        run += in.x[g * l.lanes + j];
        const int32_t i = g * l.lanes + j;
        ASSERT_EQ(got.scan[i], run + in.y[g * l.lanes + l.lanes - 1]) << "ScanI/LastLane lane " << i;
      }
    }
  }
  // Without this the test would pass having compared nothing if every level were skipped.
  EXPECT_GE(ran, 1);
}

TEST(VectorTraits, TheDetectedLevelHasAName) {
  const char* name = vantrel::SimdLevelName(vantrel::DetectedSimdLevel());
  EXPECT_STRNE("?", name);
}

}  // namespace

#endif  // x86
