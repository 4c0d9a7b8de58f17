// Every operation of one level's traits over whole arrays, lane group by
// lane group. Included once per level by vector_traits_test.cpp, inside that
// level's target region and namespace; no include guard on purpose.

inline void RunOps(const TraitInputs& in, TraitOutputs* out) {
  using F = typename V::F;
  using I = typename V::I;
  // No tail loop is needed while kTraitLanes is a multiple of the group size. Results go to the
  // index their inputs came from, so the output arrays compare lane by lane whatever the width.
  for (int32_t i = 0; i < kTraitLanes; i += V::kLanes) {
    const F a = V::Load(in.a + i);
    const F b = V::Load(in.b + i);
    V::Store(out->add + i, V::Add(a, b));
    V::Store(out->sub + i, V::Sub(a, b));
    V::Store(out->mul + i, V::Mul(a, b));
    V::Store(out->div + i, V::Div(a, b));
    V::Store(out->min + i, V::Min(a, b));
    V::Store(out->max + i, V::Max(a, b));
    // Negative lanes are raised to zero first, since the root of a negative number is a NaN.
    V::Store(out->sqrt + i, V::Sqrt(V::Max(a, V::Zero())));
    V::Store(out->pick + i, V::IfThenElse(V::Lt(a, b), a, V::Set(7.0f)));
    // AndNot inverts its first operand. The result is a ^ b where a > b, b alone where they are
    // equal and 0 where a < b, so a swapped operand or a wrong comparison changes the bits.
    V::Store(out->bits + i, V::Xor(V::And(a, V::Gt(a, b)), V::AndNot(V::Lt(a, b), b)));
    out->ltBits[i / V::kLanes] = V::Bits(V::Lt(a, b));
    const I x = V::LoadI(in.x + i);
    const I y = V::LoadI(in.y + i);
    V::StoreI(out->addI + i, V::AddI(x, y));
    V::StoreI(out->subI + i, V::SubI(x, y));
    V::StoreI(out->andI + i, V::AndI(V::GtI(x, y), V::AndNotI(V::EqI(x, V::SetI(3)), x)));
    V::StoreI(out->trunc + i, V::Trunc(V::Mul(a, V::Set(100.0f))));
    V::Store(out->toFloat + i, V::ToFloat(x));
    V::Store(out->scaled + i, V::ScaledInDouble(0.8660254037844386, x));
    V::Store(out->asF + i, V::AsF(V::ZeroI()));
    V::StoreI(out->orShift + i, V::OrI(V::ShlI(x, 9), V::ShrI(y, 3)));
    V::StoreI(out->minI + i, V::MinI(x, y));
    V::StoreI(out->maxI + i, V::MaxI(x, y));
    // Indices 0 .. 255 into the table (lanes of x taken modulo 256).
    const I at = V::AndI(x, V::SetI(255));
    V::StoreI(out->gather + i, V::GatherI(in.table, at));
    V::StoreI(out->gather16 + i, V::GatherU16(in.shorts, at));
    V::StoreI(out->widenI16 + i, V::WidenI16(reinterpret_cast<const int16_t*>(in.shorts) + i));
    V::StoreI(out->widenU16 + i, V::WidenU16(in.shorts + i));
    // A running sum within the group, plus the last lane of y in every lane: with four lanes, x =
    // 1, 2, 3, 4 and a last y of 10 give 11, 13, 16, 20.
    V::StoreI(out->scan + i, V::AddI(V::ScanI(x), V::LastLane(y)));
    V::StorePacked(x, out->packed3 + static_cast<size_t>(i) * 3, 3);
    V::StorePacked(x, out->packed4 + static_cast<size_t>(i) * 4, 4);
  }
  for (int32_t i = 0; i < kTraitLanes; ++i) {
    // CountedPixel yields four 32-bit lanes at each level, hence the Sse2 store here even for the
    // wider ones.
    vantrel::simd::Sse2::StoreI(out->counted + 4 * i, V::CountedPixel(static_cast<uint32_t>(in.x[i])));
  }
  for (int32_t i = 0; i < 2 * kTraitLanes; i += V::kShorts) {
    const I u = V::Load16(in.shorts + i);
    // Taken from the far end: with groups of 8, i = 0 reads from 120 and i = 8 from 112, so the
    // start stays a multiple of the group size.
    const I w = V::Load16(in.shorts + 2 * kTraitLanes - V::kShorts - i);
    V::Store16(out->add16 + i, V::Add16(u, w));
    V::Store16(out->sub16 + i, V::Sub16(u, w));
    const I taken = V::OrI(V::LtU16(u, V::Set16(1000)), V::Eq16(u, V::Set16(-1)));
    V::Store16(out->taken16 + i, taken);
    // FirstFalse16 is asked only when some lane is false; a full group is recorded as kShorts, one
    // past the last lane.
    out->firstFalse[i / V::kShorts] = V::AllTrue16(taken) ? V::kShorts : V::FirstFalse16(taken);
  }
  for (int32_t size = 3; size <= 4; ++size) {
    int16_t* dst = size == 3 ? out->planes3 : out->planes4;
    // The three channels go to separate planes, starting at 0, 64 and 128 of the same array.
    for (int32_t i = 0; i < kTraitLanes; i += V::kShorts) {
      I r, g, b;
      V::LoadRgb16(in.pixels + static_cast<size_t>(i) * size, size, &r, &g, &b);
      V::Store16(dst + i, r);
      V::Store16(dst + kTraitLanes + i, g);
      V::Store16(dst + 2 * kTraitLanes + i, b);
    }
  }
  for (int32_t size = 3; size <= 4; ++size) {
    uint8_t* dst = size == 3 ? out->rgb3 : out->rgb4;
    for (int32_t i = 0; i < kTraitLanes; i += V::kLanes) {
      I r, g, b;
      V::LoadRgb(in.pixels + static_cast<size_t>(i) * size, size, &r, &g, &b);
      // Shifted so that the clamping to 0 .. 255 shows.
      V::StoreRgb(V::SubI(r, V::SetI(20)), V::AddI(g, V::SetI(20)), b, dst + static_cast<size_t>(i) * size, size);
    }
  }
}
