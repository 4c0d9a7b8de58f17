// The host's own inflate (PNG files of the builds without libdeflate), with
// zlib as the judge where the build has it. The first byte picks the mode:
//   even: the rest is [n: 2 bytes, little-endian][a zlib stream], inflated
//         into exactly n bytes; the answer and the bytes must be zlib's, and
//         nothing may be read or written outside the exact buffers;
//   odd:  the rest is data, compressed by zlib at the level and strategy the
//         first byte picks, and it must come back exactly (with n - 1 and
//         n + 1 refused).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host/image_inflate.h"

#ifdef VANTREL_FUZZ_ZLIB
#include <zlib.h>
#endif

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_inflate: %s\n", what);
    std::abort();
  }
}

// Into a heap buffer of exactly n bytes, from a copy of the stream of
// exactly its size.
bool Inflate(const uint8_t* z, size_t zn, size_t n, std::vector<uint8_t>* out) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[zn ? zn : 1]);
  if (zn) std::memcpy(in.get(), z, zn);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
  const bool ok = qhost::imagefiles::InflateZlibExactly(zn ? in.get() : nullptr, zn, n ? buf.get() : nullptr, n);
  if (ok) out->assign(buf.get(), buf.get() + n);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0];
  std::vector<uint8_t> got;
  if ((mode & 1) == 0) {
    if (size < 3) return 0;
    const size_t n = size_t(data[1]) | (size_t(data[2]) << 8);
    const uint8_t* z = data + 3;
    const size_t zn = size - 3;
    const bool ours = Inflate(z, zn, n, &got);
#ifdef VANTREL_FUZZ_ZLIB
    std::vector<uint8_t> zl(n + 1);
    uLongf zlLen = uLongf(zl.size());
    uLong used = uLong(zn);
    static const uint8_t kNothing = 0;
    const bool zlibTakes = uncompress2(zl.data(), &zlLen, zn ? z : &kNothing, &used) == Z_OK && zlLen == n &&
                           used == zn;
    Check(ours == zlibTakes, ours ? "a stream zlib refuses was taken" : "a stream zlib takes was refused");
    if (ours && n > 0) Check(std::memcmp(got.data(), zl.data(), n) == 0, "other bytes than zlib's");
#else
    (void)ours;
#endif
    return 0;
  }
#ifdef VANTREL_FUZZ_ZLIB
  static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const int level = int((mode >> 1) % 10), strategy = kStrategies[(mode >> 4) % 5];
  const uint8_t* raw = data + 1;
  const size_t n = size - 1;
  z_stream s{};
  Check(deflateInit2(&s, level, Z_DEFLATED, 15, 8, strategy) == Z_OK, "deflateInit2");
  std::vector<uint8_t> z(deflateBound(&s, uLong(n)) + 16);
  s.next_in = const_cast<Bytef*>(raw);
  s.avail_in = uInt(n);
  s.next_out = z.data();
  s.avail_out = uInt(z.size());
  Check(deflate(&s, Z_FINISH) == Z_STREAM_END, "deflate");
  z.resize(s.total_out);
  deflateEnd(&s);
  Check(Inflate(z.data(), z.size(), n, &got), "a stream of zlib's refused");
  Check(n == 0 || std::memcmp(got.data(), raw, n) == 0, "other bytes than were compressed");
  Check(!Inflate(z.data(), z.size(), n + 1, &got), "a stream taken for one byte more");
  if (n > 0) Check(!Inflate(z.data(), z.size(), n - 1, &got), "a stream taken for one byte less");
#endif
  return 0;
}
