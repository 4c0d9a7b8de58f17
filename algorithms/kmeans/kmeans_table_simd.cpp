// The k-means++ kernels of the option run's table (kmeans_table_kernels_inl.h),
// compiled once per level.
#include "algorithms/kmeans/kmeans_table_kernels.h"
#include "algorithms/vector_traits.h"

namespace vantrel {
namespace table_kernels {

#if defined(VANTREL_HAVE_X86_VECTORS)

// The kernel text comes in three times, each inside its own target region and namespace, so the
// templates of one level keep names of their own and cannot clash with those compiled for another
// instruction set.
VANTREL_BEGIN_TARGET_SSE2
namespace sse2 {
#include "algorithms/kmeans/kmeans_table_kernels_inl.h"
}  // namespace sse2
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX2
namespace avx2 {
#include "algorithms/kmeans/kmeans_table_kernels_inl.h"
}  // namespace avx2
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX512
namespace avx512 {
#include "algorithms/kmeans/kmeans_table_kernels_inl.h"
}  // namespace avx512
VANTREL_END_TARGET

const PlusPlusKernels* PlusPlusKernelsFor(SimdLevel level) {
  static const PlusPlusKernels kSse2 = {&sse2::Gain<simd::Sse2>, &sse2::Update<simd::Sse2>, simd::Sse2::kLanes};
  static const PlusPlusKernels kAvx2 = {&avx2::Gain<simd::Avx2>, &avx2::Update<simd::Avx2>, simd::Avx2::kLanes};
  static const PlusPlusKernels kAvx512 = {&avx512::Gain<simd::Avx512>, &avx512::Update<simd::Avx512>,
                                          simd::Avx512::kLanes};
  // The test is >= here, so a level above kAvx512 would get these kernels too. The two lower
  // levels must match exactly, and any other level ends in the null return, the same answer the
  // build without x86 vectors gives.
  if (level >= SimdLevel::kAvx512) return &kAvx512;
  if (level == SimdLevel::kAvx2) return &kAvx2;
  if (level == SimdLevel::kSse2) return &kSse2;
  return nullptr;
}

#else

const PlusPlusKernels* PlusPlusKernelsFor(SimdLevel) { return nullptr; }

#endif

}  // namespace table_kernels
}  // namespace vantrel
