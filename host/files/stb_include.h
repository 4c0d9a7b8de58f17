// Includes the stb header named by QHOST_STB_HEADER (with its
// *_IMPLEMENTATION macro set by the includer) without its warnings, and
// with the sanitizer's checks it would fail kept off its functions.
// Included once by each source that holds an stb implementation.
#if !defined(QHOST_STB_HEADER)
#error "define QHOST_STB_HEADER as the stb header to include"
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wtype-limits"
#pragma GCC diagnostic ignored "-Wcast-qual"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif
// stb's JPEG encoder shifts negative ints left: undefined but harmless in
// effect, and kept from the sanitizer builds' checks: here for clang, by the
// build's flags for the sources that include this for gcc, which has no such
// pragma. (JPEG files are decoded by libjpeg, not by stb.)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("shift", "signed-integer-overflow"))), apply_to = function)
#endif
#include QHOST_STB_HEADER
#if defined(__clang__)
#pragma clang attribute pop
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#undef QHOST_STB_HEADER
