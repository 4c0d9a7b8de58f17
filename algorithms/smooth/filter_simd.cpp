// The smoothing's vector kernels (filter_kernels_inl.h), compiled once per
// level.
#include "algorithms/smooth/filter_fast.h"
#include "algorithms/vector_traits.h"

#if defined(VANTREL_HAVE_X86_VECTORS)

#include <cstring>

VANTREL_BEGIN_TARGET_SSE2
namespace vantrel {
namespace filter_detail {
namespace sse2 {
#include "algorithms/smooth/filter_kernels_inl.h"
}  // namespace sse2
void RowSse2(const FilterRowArgs& a) { sse2::Row<simd::Sse2>(a); }
void ConvertRowSse2(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride) {
  sse2::ConvertRow<simd::Sse2>(in, inPixel, W, red, planeStride);
}
}  // namespace filter_detail
}  // namespace vantrel
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX2
namespace vantrel {
namespace filter_detail {
namespace avx2 {
#include "algorithms/smooth/filter_kernels_inl.h"
}  // namespace avx2
void RowAvx2(const FilterRowArgs& a) { avx2::Row<simd::Avx2>(a); }
void ConvertRowAvx2(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride) {
  avx2::ConvertRow<simd::Avx2>(in, inPixel, W, red, planeStride);
}
}  // namespace filter_detail
}  // namespace vantrel
VANTREL_END_TARGET

VANTREL_BEGIN_TARGET_AVX512
namespace vantrel {
namespace filter_detail {
namespace avx512 {
#include "algorithms/smooth/filter_kernels_inl.h"
}  // namespace avx512
void RowAvx512(const FilterRowArgs& a) { avx512::Row<simd::Avx512>(a); }
void ConvertRowAvx512(const uint8_t* in, int32_t inPixel, int32_t W, float* red, ptrdiff_t planeStride) {
  avx512::ConvertRow<simd::Avx512>(in, inPixel, W, red, planeStride);
}
}  // namespace filter_detail
}  // namespace vantrel
VANTREL_END_TARGET

#endif  // x86
