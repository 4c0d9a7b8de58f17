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

// One body of operations is compiled three times, once per instruction set, and each copy runs
// over the same inputs; its outputs are then compared with values worked out in plain C++. Inputs
// and outputs are whole arrays, so all levels share one set of expected values whatever their lane
// count. The number of elements must stay a multiple of 4, 8 and 16, because RunOps steps by full
// vectors and has no remainder loop. Levels above the detected one are skipped.
constexpr int32_t kTraitLanes = 64;

// Aligned to 64 bytes, the width of the widest vector used. The pixel array has room for 4 bytes
// per pixel; the 3-byte pass uses its first 192 bytes.
struct TraitInputs {
  alignas(64) float a[kTraitLanes];
  alignas(64) float b[kTraitLanes];
  alignas(64) int32_t x[kTraitLanes];
  alignas(64) int32_t y[kTraitLanes];
  uint8_t pixels[kTraitLanes * 4];
};

struct TraitOutputs {
  alignas(64) float add[kTraitLanes], sub[kTraitLanes], mul[kTraitLanes], div[kTraitLanes];
  alignas(64) float min[kTraitLanes], max[kTraitLanes], sqrt[kTraitLanes], pick[kTraitLanes];
  alignas(64) float bits[kTraitLanes], toFloat[kTraitLanes], scaled[kTraitLanes], asF[kTraitLanes];
  alignas(64) int32_t addI[kTraitLanes], subI[kTraitLanes], andI[kTraitLanes], trunc[kTraitLanes];
  // One mask per vector, not per lane: 16 entries are filled at 4 lanes and only 4 at 16 lanes.
  int ltBits[kTraitLanes];
  // The spare 64 bytes give a store that runs past the last pixel somewhere to land, where the
  // test can see it.
  uint8_t rgb3[kTraitLanes * 3 + 64];
  uint8_t rgb4[kTraitLanes * 4 + 64];
};

}  // namespace

// The alias V selects the level, and the namespace keeps the three functions named RunOps apart.
// The input and output structs must be declared before this point, as the included body uses them.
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
// The test itself stays outside the target regions, since it has to run on processors that lack
// the higher levels.
VANTREL_END_TARGET

namespace {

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
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> real(-300.0f, 300.0f);
  std::uniform_int_distribution<int32_t> whole(-600, 600);
  for (int32_t i = 0; i < kTraitLanes; ++i) {
    in.a[i] = real(rng);
    // The fixed seed repeats the same inputs on every run. Index 49 meets both this rule and the
    // next, and ends up with b = 0.
    in.b[i] = i % 7 == 0 ? in.a[i] : real(rng);  // some equal pairs
    if (i % 11 == 5) in.b[i] = 0.0f;              // division by zero: infinities
    in.x[i] = whole(rng);
    in.y[i] = i % 5 == 0 ? in.x[i] : whole(rng);
    // Comes after y is set, so at 0 and 45 y keeps the old x while x becomes 3.
    if (i % 9 == 0) in.x[i] = 3;
  }
  for (uint8_t& p : in.pixels) p = static_cast<uint8_t>(rng());

  TraitOutputs want{};
  for (int32_t i = 0; i < kTraitLanes; ++i) {
    const float a = in.a[i], b = in.b[i];
    want.add[i] = a + b;
    want.sub[i] = a - b;
    want.mul[i] = a * b;
    want.div[i] = a / b;
    // A tie gives b here and in the maximum, which matters because results are compared bit by
    // bit.
    want.min[i] = a < b ? a : b;
    want.max[i] = a > b ? a : b;
    want.sqrt[i] = std::sqrt(a > 0.0f ? a : 0.0f);
    want.pick[i] = a < b ? a : 7.0f;
    // With a > b this is the bits of a xor those of b, with a < b it is zero, and with equal
    // values it is b. AndNot therefore inverts its first operand, the mask.
    want.bits[i] = FromBits((a > b ? Bits(a) : 0u) ^ (a < b ? 0u : Bits(b)));
    const int32_t x = in.x[i], y = in.y[i];
    want.addI[i] = x + y;
    want.subI[i] = x - y;
    want.andI[i] = (x > y ? -1 : 0) & (x == 3 ? 0 : x);
    // Rounds towards zero: -1.239 becomes -123. The inputs keep the product within 30000, well
    // inside an int32_t.
    want.trunc[i] = static_cast<int32_t>(a * 100.0f);
    want.toFloat[i] = static_cast<float>(x);
    // Multiplied in double and rounded once; a float constant would be rounded first and could
    // change the last bit.
    want.scaled[i] = static_cast<float>(0.8660254037844386 * x);
    want.asF[i] = 0.0f;
  }
  for (int32_t size = 3; size <= 4; ++size) {
    uint8_t* dst = size == 3 ? want.rgb3 : want.rgb4;
    for (int32_t i = 0; i < kTraitLanes; ++i) {
      const uint8_t* p = in.pixels + i * size;
      // Mirrors the shifts in RunOps: red 5 gives -15 and is stored as 0, green 250 gives 270 and
      // is stored as 255. The fourth byte is written as 0 whatever the input held.
      dst[i * size] = Clamp(p[0] - 20);
      dst[i * size + 1] = Clamp(p[1] + 20);
      dst[i * size + 2] = Clamp(p[2]);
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
    // Relies on the levels being ordered from lowest to highest. Running an unsupported one would
    // stop the process with an illegal instruction.
    if (l.level > vantrel::DetectedSimdLevel()) continue;
    ++ran;
    SCOPED_TRACE(vantrel::SimdLevelName(l.level));
    TraitOutputs got;
    // A fill pattern makes a lane that was never written differ from its expected value, and marks
    // the bytes after the pixels.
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
        // Comparing bits tells -0 from +0, which == would not.
        ASSERT_EQ(Bits(f.second.first[i]), Bits(f.second.second[i])) << f.first << " lane " << i;
      }
    }
    const std::pair<const char*, std::pair<const int32_t*, const int32_t*>> ints[] = {
        {"AddI", {got.addI, want.addI}},
        {"SubI", {got.subI, want.subI}},
        {"GtI/EqI/AndI/AndNotI", {got.andI, want.andI}},
        {"Trunc", {got.trunc, want.trunc}}};
    for (const auto& f : ints) {
      for (int32_t i = 0; i < kTraitLanes; ++i) {
        ASSERT_EQ(f.second.first[i], f.second.second[i]) << f.first << " lane " << i;
      }
    }
    for (int32_t g = 0; g < kTraitLanes / l.lanes; ++g) {
      int bits = 0;
      // Lane j sets bit j: if only lanes 0 and 2 have a < b, the mask is 1 + 4 = 5.
      for (int32_t j = 0; j < l.lanes; ++j) bits |= (in.a[g * l.lanes + j] < in.b[g * l.lanes + j] ? 1 : 0) << j;
      EXPECT_EQ(got.ltBits[g], bits) << "Bits, group " << g;
    }
    // Exactly the pixels' bytes are written: what follows is untouched.
    EXPECT_EQ(0, std::memcmp(got.rgb3, want.rgb3, kTraitLanes * 3)) << "LoadRgb/StoreRgb, 3 bytes";
    EXPECT_EQ(0, std::memcmp(got.rgb4, want.rgb4, kTraitLanes * 4)) << "LoadRgb/StoreRgb, 4 bytes";
    EXPECT_EQ(0xA5, got.rgb3[kTraitLanes * 3]);
    EXPECT_EQ(0xA5, got.rgb4[kTraitLanes * 4]);
  }
  EXPECT_GE(ran, 1);
}

TEST(VectorTraits, TheDetectedLevelHasAName) {
  const char* name = vantrel::SimdLevelName(vantrel::DetectedSimdLevel());
  EXPECT_STRNE("?", name);
}

}  // namespace

#endif  // x86
