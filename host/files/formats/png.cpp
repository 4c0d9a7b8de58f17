// PNG files: checked here, written here (below), and the common ones
// decoded here instead of by the general decoder (GDAL's driver in native
// builds, stb in the 32-bit Windows build): 8-bit grey, grey with alpha, RGB
// and RGBA, not interlaced. The whole compressed stream is inflated at once (by
// libdeflate where the build has it, else by zlib) and each row
// unfiltered straight into the image, which takes a fraction of the time of
// the general decoders. The pixels are theirs: grey repeated into the three
// channels, the alpha band kept beside them where GDAL reads the files and
// dropped where stb does.
//
// Anything else, or anything amiss in the file (a chunk this code does not
// know to be harmless, a transparency chunk, a stream that is not exactly the
// image, a bad filter), is left to the general decoder, which reads it or
// says why it cannot: this code never refuses a file itself.
//
// For a map kept on disk the same files, and cluster masks of 8 or 16-bit
// grey, are decoded a few rows at a time instead (PngRows, below), and
// there a file that fails part way is refused with the general decoder's
// words.
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

#ifdef QHOST_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "host/files/formats/format.h"
#include "platform/replace_file.h"

namespace qhost {
namespace imagefiles {

namespace {

PaethForm g_paethForm = PaethForm::kChosen;

// The filters that take the byte to the left carry it from pixel to pixel
// in registers (one chain per channel), not through the row just written:
// a load of a byte stored a moment before waits for the store, on every
// byte of the row.
template <size_t kBpp>
void UnfilterSub(const uint8_t* src, uint8_t* cur, size_t n) {
  uint8_t a[kBpp] = {};
  for (size_t i = 0; i < n; i += kBpp) {
    for (size_t k = 0; k < kBpp; ++k) cur[i + k] = a[k] = uint8_t(src[i + k] + a[k]);
  }
}

template <size_t kBpp>
void UnfilterAverage(const uint8_t* src, const uint8_t* prev, uint8_t* cur, size_t n) {
  unsigned a[kBpp] = {};
  for (size_t i = 0; i < n; i += kBpp) {
    for (size_t k = 0; k < kBpp; ++k) cur[i + k] = uint8_t(a[k] = uint8_t(src[i + k] + ((a[k] + prev[i + k]) >> 1)));
  }
}

template <size_t kBpp>
void UnfilterPaeth(const uint8_t* src, const uint8_t* prev, uint8_t* cur, size_t n) {
  int a[kBpp] = {}, c[kBpp] = {};
  for (size_t i = 0; i < n; i += kBpp) {
    for (size_t k = 0; k < kBpp; ++k) {
      const int b = prev[i + k];
      a[k] = uint8_t(src[i + k] + Paeth(a[k], b, c[k]));
      c[k] = b;
      cur[i + k] = uint8_t(a[k]);
    }
  }
}

#if defined(__SSE2__)
// Paeth rows of RGB run one pixel after another, each waiting for the one
// to its left: about a dozen dependent steps a pixel. kWave rows at once
// make that many chains that the processor runs side by side: row r of the
// group is one pixel behind row r - 1, so the pixel above it (b) and above
// left (c) are row r - 1's last two results, kept in registers. With SSE2
// two rows go to a vector, row 2k in the low half and row 2k + 1 in the
// high half, each pixel's three channels in 16-bit lanes; the choice is the
// smallest of the three distances, which picks a, b and c in Paeth's order
// on ties, so the bytes are those of the plain form. (On the photograph this
// form and an AVX2 one of all four rows in a vector loaded the file equally
// fast, on Linux and under wine: SSE2 is the one every x86 build has.)
constexpr int kWave = 4;

// Row r's pixel px of the group by the plain form, from the bytes already
// unfiltered around it: the steps before and after the vector ones.
inline void PaethPixel(const uint8_t* const src[kWave], const uint8_t* above, uint8_t* const cur[kWave], int r,
                       size_t px) {
  const uint8_t* up = r == 0 ? above : cur[r - 1];
  const size_t i = px * 3;
  for (size_t k = 0; k < 3; ++k) {
    const int a = px > 0 ? cur[r][i - 3 + k] : 0, c = px > 0 ? up[i - 3 + k] : 0;
    cur[r][i + k] = uint8_t(src[r][i + k] + Paeth(a, up[i + k], c));
  }
}

// Rows y .. y + kWave - 1 of filter 4: src[r] their filtered bytes (with
// at least one readable byte after each), above the unfiltered row over the
// first (also with one more readable byte), cur[r] where they go (with one
// more writable byte each, overwritten before it is read).
void UnfilterPaethWave(const uint8_t* const src[kWave], const uint8_t* above, uint8_t* const cur[kWave], size_t w) {
  static_assert(kWave == 4, "two vectors of two rows");
  // Step s: row r at pixel s - r, the last row first (each row takes its b
  // from the row above before that row moves on). The first kWave - 1
  // steps have rows not yet started, the last ones rows already done or at
  // their last pixel, whose four-byte store would run past the row.
  auto edge = [&](size_t s) {
    for (int r = kWave - 1; r >= 0; --r)
      if (s >= size_t(r) && s - size_t(r) < w) PaethPixel(src, above, cur, r, s - size_t(r));
  };
  for (size_t s = 0; s < size_t(kWave - 1); ++s) edge(s);
  const size_t core = w > size_t(kWave) ? w - 1 : size_t(kWave - 1);  // steps [kWave - 1, core)
  if (core > size_t(kWave - 1)) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi16(0xFF);
    auto load = [zero](const uint8_t* q) {
      uint32_t v;
      std::memcpy(&v, q, 4);
      return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), zero);
    };
    auto load2 = [zero](const uint8_t* p, const uint8_t* q) {
      uint32_t u, v;
      std::memcpy(&u, p, 4);
      std::memcpy(&v, q, 4);
      return _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(u)), _mm_cvtsi32_si128(int(v))), zero);
    };
    auto abs16 = [zero](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    auto pick = [](__m128i mask, __m128i yes, __m128i no) {
      return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
    };
    auto paeth = [&](__m128i& av, __m128i b, __m128i& cv, __m128i filtered) __attribute__((always_inline)) {
      const __m128i bc = _mm_sub_epi16(b, cv), ac = _mm_sub_epi16(av, cv);
      const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
      const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
      const __m128i nearest = pick(_mm_cmpeq_epi16(pa, smallest), av, pick(_mm_cmpeq_epi16(pb, smallest), b, cv));
      av = _mm_and_si128(_mm_add_epi16(filtered, nearest), low);
      cv = b;
    };
    auto put = [](uint8_t* q, __m128i v) {
      const uint32_t u = uint32_t(_mm_cvtsi128_si32(v));
      std::memcpy(q, &u, 4);
    };
    // The rows' state at the first vector step: row r's left pixel (a) and
    // the one above it (c), pixel kWave - 2 - r, from the edge steps.
    const uint8_t* up[kWave] = {above, cur[0], cur[1], cur[2]};
    auto state = [&](const uint8_t* const rows[kWave], int r) {
      return r == kWave - 1 ? zero : load(rows[r] + size_t(kWave - 2 - r) * 3);
    };
    __m128i aX = _mm_unpacklo_epi64(state(cur, 0), state(cur, 1));
    __m128i aY = _mm_unpacklo_epi64(state(cur, 2), state(cur, 3));
    __m128i cX = _mm_unpacklo_epi64(state(up, 0), state(up, 1));
    __m128i cY = _mm_unpacklo_epi64(state(up, 2), state(up, 3));
    // Row r's b is row r - 1's result of the step before: the halves move
    // one place up, row 0's b coming from the row above. The fourth lane of
    // each pixel carries the next pixel's first byte through, unused, and
    // each row's four-byte store puts it where the next step writes that
    // pixel.
    for (size_t s = kWave - 1; s < core; ++s) {
      const size_t i = s * 3;
      // Rows 2 and 3 first, while rows 0 and 1 still hold the results
      // that rows 1 and 2 take as b: each pair then runs alone, within the
      // 32-bit build's eight vector registers.
      paeth(aY, _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(aX), _mm_castsi128_pd(aY), 1)), cY,
            load2(src[2] + i - 6, src[3] + i - 9));
      paeth(aX, _mm_unpacklo_epi64(load(above + i), aX), cX, load2(src[0] + i, src[1] + i - 3));
      const __m128i bytes = _mm_packus_epi16(aX, aY);
      put(cur[0] + i, bytes);
      put(cur[1] + i - 3, _mm_srli_si128(bytes, 4));
      put(cur[2] + i - 6, _mm_srli_si128(bytes, 8));
      put(cur[3] + i - 9, _mm_srli_si128(bytes, 12));
    }
  }
  const size_t last = (w > size_t(kWave - 1) ? w : size_t(kWave - 1)) + size_t(kWave - 1);
  for (size_t s = core; s < last; ++s) edge(s);
}
#endif

// One row unfiltered into `cur` (n bytes, kBpp bytes a pixel, n a multiple
// of kBpp) from the filtered bytes `src`; `prev` is the row above,
// unfiltered (all zeros for the first row). False for an unknown filter.
template <size_t kBpp>
bool Unfilter(int filter, const uint8_t* src, const uint8_t* prev, uint8_t* cur, size_t n) {
  switch (filter) {
    case 0: std::memcpy(cur, src, n); return true;
    case 1: UnfilterSub<kBpp>(src, cur, n); return true;
    case 2:
      for (size_t i = 0; i < n; ++i) cur[i] = uint8_t(src[i] + prev[i]);
      return true;
    case 3: UnfilterAverage<kBpp>(src, prev, cur, n); return true;
    case 4: UnfilterPaeth<kBpp>(src, prev, cur, n); return true;
    default: return false;
  }
}

bool UnfilterRow(int filter, const uint8_t* src, const uint8_t* prev, uint8_t* cur, size_t n, size_t bpp) {
  switch (bpp) {
    case 1: return Unfilter<1>(filter, src, prev, cur, n);
    case 2: return Unfilter<2>(filter, src, prev, cur, n);
    case 3: return Unfilter<3>(filter, src, prev, cur, n);
    default: return Unfilter<4>(filter, src, prev, cur, n);
  }
}

// Chunks that change nothing the driver hands over for these colour types.
// A transparency chunk would (its colour becomes nodata), and so might any
// chunk not listed: those files go to the general decoder.
bool Harmless(const uint8_t* type) {
  static const char* const kNames[] = {"gAMA", "cHRM", "sRGB", "iCCP", "bKGD", "pHYs",
                                       "tIME", "tEXt", "zTXt", "iTXt", "eXIf"};
  for (const char* name : kNames)
    if (std::memcmp(type, name, 4) == 0) return true;
  return false;
}

// The zlib stream z inflated into exactly n bytes at out: false for a
// stream that is not exactly that (shorter, longer, damaged, with bytes
// after its end or a wrong checksum; stb's own PNG decoder lets the last
// two pass, libpng does not).
bool InflateExactly(const uint8_t* z, size_t zn, uint8_t* out, size_t n) {
#ifdef QHOST_WITH_LIBDEFLATE
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return false;
  size_t used = 0;
  const bool ok = libdeflate_zlib_decompress_ex(d, z, zn, out, n, &used, nullptr) == LIBDEFLATE_SUCCESS && used == zn;
  libdeflate_free_decompressor(d);
  return ok;
#else
  // The file is at most 1 GiB, its image data too: zlib's 32-bit counts
  // hold both.
  z_stream s;
  std::memset(&s, 0, sizeof s);
  if (inflateInit(&s) != Z_OK) return false;
  s.next_in = const_cast<Bytef*>(z);
  s.avail_in = uInt(zn);
  s.next_out = out;
  s.avail_out = uInt(n);
  const int r = inflate(&s, Z_FINISH);
  const bool ok = r == Z_STREAM_END && s.avail_out == 0 && s.avail_in == 0;
  inflateEnd(&s);
  return ok;
#endif
}

// What the host's own decoders need of a file: its size and kind, and
// where its image data lies.
struct Layout {
  uint32_t w = 0, h = 0;
  unsigned depth = 8;
  size_t channels = 0;
  size_t firstIdat = 0;  // offset of the first image data chunk
  size_t idatBytes = 0, idatChunks = 0;
  const uint8_t* single = nullptr;  // the first chunk's data
};

// The header and the chunks of a file the host decodes itself: mask, grey
// of 8 or 16 bits; else 8-bit grey, grey with alpha, RGB or RGBA. Not
// interlaced; IHDR, harmless chunks, one run of IDAT, harmless chunks, IEND.
bool ParseLayout(ByteSpan b, bool mask, Layout* L) {
  const uint8_t* p = b.data();
  const size_t n = b.size();
  if (n < 8 + 25 || std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) != 0) return false;
  if (Be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return false;
  const uint32_t w = Be32(p + 16), h = Be32(p + 20);
  const unsigned depth = p[24], colour = p[25];
  if (p[26] != 0 || p[27] != 0 || p[28] != 0) return false;  // deflate, filters 0, no interlace
  size_t channels = 0;
  if (mask) {
    if (colour != 0 || (depth != 8 && depth != 16)) return false;
    channels = 1;
  } else {
    if (depth != 8) return false;
    switch (colour) {
      case 0: channels = 1; break;
      case 2: channels = 3; break;
      case 4: channels = 2; break;
      case 6: channels = 4; break;
      default: return false;
    }
  }
  if (w == 0 || h == 0 || !SizeAllowed(Format::kPng, w, h).ok) return false;

  // (The lengths, types and checksums of the chunks pass the structure
  // check before any pixel is decoded.)
  int stage = 0;  // 0 before the image data, 1 in it, 2 after it
  size_t pos = 8 + 12 + 13;
  for (;;) {
    if (n - pos < 12) return false;
    const size_t len = Be32(p + pos);
    if (len > n - pos - 12) return false;
    const uint8_t* type = p + pos + 4;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      if (stage == 2) return false;
      stage = 1;
      if (L->idatChunks++ == 0) {
        L->single = type + 4;
        L->firstIdat = pos;
      }
      L->idatBytes += len;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      if (stage != 1 || len != 0) return false;
      break;
    } else {
      if (!Harmless(type)) return false;
      if (stage == 1) stage = 2;
    }
    pos += 12 + len;
  }
  L->w = w;
  L->h = h;
  L->depth = depth;
  L->channels = channels;
  return true;
}

}  // namespace

bool DecodePngDirect(ByteSpan b, bool keepAlpha, Image* out) {
  const uint8_t* p = b.data();
  Layout L;
  if (!ParseLayout(b, false, &L)) return false;
  const uint32_t w = L.w, h = L.h;
  const size_t channels = L.channels, idatBytes = L.idatBytes, idatChunks = L.idatChunks;
  const uint8_t* single = L.single;

  // One stream: the data of the only IDAT chunk where it lies, or all of
  // them put together.
  std::vector<uint8_t> joined;
  const uint8_t* zdata = single;
  if (idatChunks > 1) {
    joined.resize(idatBytes);
    size_t at = 0;
    for (size_t q = 8 + 12 + 13; at < idatBytes;) {
      const size_t len = Be32(p + q);
      if (std::memcmp(p + q + 4, "IDAT", 4) == 0) {
        std::memcpy(joined.data() + at, p + q + 8, len);
        at += len;
      }
      q += 12 + len;
    }
    zdata = joined.data();
  }

  const size_t rowBytes = size_t(w) * channels;
  const size_t rawBytes = size_t(h) * (rowBytes + 1);
  Image img;
  img.mapType = 3;
  img.width = int32_t(w);
  img.height = int32_t(h);
  // RGB is inflated into the image's own pixels, behind the place of its
  // rows, and unfiltered forward into that place: one buffer of the image's
  // size instead of two (the pages of a second one cost the system about as
  // much as the unfiltering). The stream lies five rows and more beyond the
  // row it is unfiltered into, and the rows unfiltered together run at
  // most three pixels apart, so no byte of the stream is overwritten before
  // it is read. Four bytes more at the end, for the four-byte reads of the
  // last pixel.
  const bool inPlace = channels == 3;
  const size_t slack = 5 * (rowBytes + 1);
  std::unique_ptr<uint8_t[]> apart;
  uint8_t* raw = nullptr;
  if (inPlace) {
    img.pixels.resize(slack + rawBytes + 4);
    raw = img.pixels.data() + slack;
  } else {
    img.pixels.resize(size_t(w) * size_t(h) * 3);
    apart.reset(new uint8_t[rawBytes + 4]);
    raw = apart.get();
  }
  if (!InflateExactly(zdata, idatBytes, raw, rawBytes)) return false;
  if (keepAlpha && (channels == 2 || channels == 4)) img.alpha.resize(size_t(w) * size_t(h));
  // The other kinds through two rows of their own, then spread into RGB
  // and alpha.
  std::vector<uint8_t> rows(channels == 3 ? 0 : 2 * rowBytes);
  const std::vector<uint8_t> zeros(rowBytes + 4, 0);  // the row above the first
  const uint8_t* prev = zeros.data();
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* src = raw + y * (rowBytes + 1);
    uint8_t* rgb = img.pixels.data() + y * size_t(w) * 3;
#if defined(__SSE2__)
    if (channels == 3 && h - y >= size_t(kWave) && g_paethForm == PaethForm::kChosen) {
      bool paeth = true;
      for (int r = 0; r < kWave; ++r) paeth = paeth && src[size_t(r) * (rowBytes + 1)] == 4;
      if (paeth) {
        const uint8_t* srcs[kWave];
        uint8_t* curs[kWave];
        for (int r = 0; r < kWave; ++r) {
          srcs[r] = src + size_t(r) * (rowBytes + 1) + 1;
          curs[r] = rgb + size_t(r) * rowBytes;
        }
        // The row above is read four bytes at a time: the last pixel's
        // fourth byte is the first of the group's first row, or padding.
        UnfilterPaethWave(srcs, prev, curs, w);
        prev = curs[kWave - 1];
        y += kWave - 1;
        continue;
      }
    }
#endif
    uint8_t* cur = channels == 3 ? rgb : rows.data() + (y & 1) * rowBytes;
    if (!UnfilterRow(src[0], src + 1, prev, cur, rowBytes, channels)) return false;
    prev = cur;
    if (channels == 3) continue;
    uint8_t* a = img.alpha.empty() ? nullptr : img.alpha.data() + y * size_t(w);
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* s = cur + x * channels;
      if (channels <= 2) {
        rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = s[0];
        if (a != nullptr) a[x] = s[1];
      } else {
        rgb[3 * x] = s[0];
        rgb[3 * x + 1] = s[1];
        rgb[3 * x + 2] = s[2];
        if (a != nullptr) a[x] = s[3];
      }
    }
  }
  img.pixels.resize(size_t(w) * size_t(h) * 3);
  *out = std::move(img);
  return true;
}

namespace {

// A file of the kinds above decoded a row at a time for a map kept on
// disk: the image data inflated by zlib's streaming interface straight
// from the file's chunks where they lie (which stay mapped meanwhile), one
// row after another into two rows of memory, unfiltered and converted as
// the whole decode does, so the pixels are the same. A file that fails
// part way says what the whole decode of this build says of it: the words
// of the check of the whole zlib stream that both builds' general decoders
// start with, and for a bad filter byte libpng's where GDAL reads PNG files.
#if defined(__SSE2__)
constexpr int kGroup = kWave;
#else
constexpr int kGroup = 1;
#endif

class PngRows final : public RowDecoder {
 public:
  PngRows(ByteSpan b, const Layout& L, bool mask) : b_(b), L_(L), mask_(mask) {
    width = int32_t(L.w);
    height = int32_t(L.h);
    bpp_ = L.channels * (L.depth / 8);
    rowBytes_ = size_t(L.w) * bpp_;
    // Four bytes more after the rows: the four-byte reads and writes of the
    // last pixel of a group of Paeth rows.
    filtered_.resize(size_t(kGroup) * (rowBytes_ + 1) + 4);
    rows_.assign(size_t(kGroup + 1) * rowBytes_ + 4, 0);  // the row above the first: zeros
    std::memset(&z_, 0, sizeof z_);
    pos_ = L.firstIdat;
  }
  ~PngRows() override {
    if (started_) inflateEnd(&z_);
  }
  bool Start() { return started_ = inflateInit(&z_) == Z_OK; }

  bool Next(uint8_t* out, std::string* why) override {
    if (served_ == ready_ && !Decode(why)) return false;
    const uint8_t* cur = Slot(1 + served_++);
    const size_t w = L_.w;
    if (mask_) {
      for (size_t x = 0; x < w; ++x) {  // the map's little-endian index
        out[2 * x] = L_.depth == 16 ? cur[2 * x + 1] : cur[x];
        out[2 * x + 1] = L_.depth == 16 ? cur[2 * x] : 0;
      }
    } else if (L_.channels == 3) {
      std::memcpy(out, cur, rowBytes_);
    } else {
      for (size_t x = 0; x < w; ++x) {  // grey repeated, alpha left out
        const uint8_t* s = cur + x * L_.channels;
        if (L_.channels <= 2) {
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = s[0];
        } else {
          std::memcpy(out + 3 * x, s, 3);
        }
      }
    }
    return true;
  }

 private:
  enum Failure { kShort, kData, kFilter, kMemory };
  bool Fail(Failure f, std::string* why) const {
    switch (f) {
      case kShort: *why = "truncated PNG file"; break;
      case kData: *why = "corrupt PNG file (damaged image data)"; break;
#ifdef QHOST_WITH_GDAL
      case kFilter: *why = "corrupt PNG file (libpng: bad adaptive filter value)"; break;
#else
      case kFilter: *why = "corrupt or unsupported PNG file (invalid filter)"; break;
#endif
      case kMemory: *why = "not enough memory to decode it"; break;
    }
    return false;
  }

  uint8_t* Slot(int k) { return rows_.data() + size_t(k) * rowBytes_; }

  // The next rows unfiltered into slots 1 ..: a group of RGB rows at once
  // where the vector form of Paeth's filter can take them (as the whole
  // decode does: the same bytes), else one; slot 0 is the row above them.
  bool Decode(std::string* why) {
    if (inflated_ >= height) return Fail(kShort, why);
    int n = 1;
#if defined(__SSE2__)
    if (!mask_ && L_.channels == 3 && height - inflated_ >= kGroup && g_paethForm == PaethForm::kChosen) n = kGroup;
#endif
    const size_t stride = rowBytes_ + 1;
    z_.next_out = filtered_.data();
    z_.avail_out = uInt(size_t(n) * stride);
    if (!Inflate(why)) return false;
    inflated_ += n;
    bool paeth = n == kGroup;
    for (int r = 0; paeth && r < n; ++r) paeth = filtered_[size_t(r) * stride] == 4;
#if defined(__SSE2__)
    if (paeth) {
      const uint8_t* srcs[kWave];
      uint8_t* curs[kWave];
      for (int r = 0; r < kWave; ++r) {
        srcs[r] = filtered_.data() + size_t(r) * stride + 1;
        curs[r] = Slot(1 + r);
      }
      UnfilterPaethWave(srcs, Slot(0), curs, L_.w);
    }
#endif
    for (int r = 0; !paeth && r < n; ++r) {
      const uint8_t* src = filtered_.data() + size_t(r) * stride;
      if (!UnfilterRow(src[0], src + 1, Slot(r), Slot(r + 1), rowBytes_, bpp_)) return Fail(kFilter, why);
    }
    std::memcpy(Slot(0), Slot(n), rowBytes_);
    ready_ = n;
    served_ = 0;
    // After the last row the stream must end, its checksum right; what is
    // left of it past the image is inflated and let go, as libpng does.
    if (inflated_ == height) {
      uint8_t sink[4096];
      while (!ended_) {
        z_.next_out = sink;
        z_.avail_out = sizeof sink;
        if (!Inflate(why)) return false;
      }
    }
    return true;
  }

  // Inflates until z_'s output is full or the stream ends (ended_), taking
  // the image data chunks in turn; a stream that ends before the output is
  // full, or data that runs out first, is short.
  bool Inflate(std::string* why) {
    const bool sinking = inflated_ == height;
    while (z_.avail_out > 0) {
      if (ended_) return sinking || Fail(kShort, why);
      if (z_.avail_in == 0 && !NextChunk()) return Fail(kShort, why);
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        ended_ = true;
      } else if (r == Z_DATA_ERROR || r == Z_NEED_DICT) {
        return Fail(kData, why);
      } else if (r == Z_MEM_ERROR) {
        return Fail(kMemory, why);
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return Fail(kData, why);
      }
    }
    return true;
  }

  // The next image data chunk's bytes as zlib's input; false past the last.
  bool NextChunk() {
    const uint8_t* p = b_.data();
    while (pos_ + 12 <= b_.size() && std::memcmp(p + pos_ + 4, "IDAT", 4) == 0) {
      const size_t len = Be32(p + pos_);
      z_.next_in = const_cast<Bytef*>(p + pos_ + 8);
      z_.avail_in = uInt(len);
      pos_ += 12 + len;
      if (len > 0) return true;
    }
    return false;
  }

  ByteSpan b_;
  Layout L_;
  bool mask_;
  size_t bpp_ = 0, rowBytes_ = 0, pos_ = 0;
  std::vector<uint8_t> filtered_, rows_;
  z_stream z_;
  bool started_ = false, ended_ = false;
  int32_t inflated_ = 0;  // rows inflated so far
  int ready_ = 0, served_ = 0;  // rows of the last group, and those handed over
};

std::unique_ptr<RowDecoder> OpenRows(ByteSpan b, bool mask, std::string* why) {
  why->clear();
  Layout L;
  if (!ParseLayout(b, mask, &L)) return nullptr;
  std::unique_ptr<PngRows> d(new PngRows(b, L, mask));
  if (!d->Start()) {
    *why = "not enough memory to decode it";
    return nullptr;
  }
  return d;
}

// Alpha is dropped where stb reads PNG files; where GDAL does, it marks
// pixels without data, which a map read row by row would not know: those
// files are read whole.
std::unique_ptr<RowDecoder> DecodePngRows(ByteSpan b, std::string* why) {
  why->clear();
  if (ImageFilesThroughGdal() && b.size() > 25 && (b[25] == 4 || b[25] == 6)) return nullptr;
  return OpenRows(b, false, why);
}

}  // namespace

std::unique_ptr<RowDecoder> DecodePngMaskRows(ByteSpan b, std::string* why) { return OpenRows(b, true, why); }

void SetPaethForm(PaethForm f) { g_paethForm = f; }

bool PaethVectorAvailable() {
#if defined(__SSE2__)
  return true;
#else
  return false;
#endif
}

uint32_t Crc32(const uint8_t* p, size_t n) {
#ifdef QHOST_WITH_LIBDEFLATE
  return libdeflate_crc32(0, p, n);
#else
  return uint32_t(crc32_z(0L, p, n));
#endif
}

// ---------------------------------------------------------------- the writer
//
// The one PNG writer, for RGB images (8 bits a sample) and cluster masks
// (16-bit grey) alike, whole or row by row from the tile store. Every row
// is filtered with Paeth's predictor, which suits photographs and the flat
// regions of masks alike and is the filter the decoder above unfilters
// fastest, and deflated by zlib at level 3 into image data chunks of up to
// 1 MiB, written as they come through the temporary that replaces the
// file. (On the 2048 x 2048 sample, level 3 makes a file of 1.317 MB in a
// third of the time of zlib's default level 6, whose file is 1.321 MB;
// level 1 makes 1.422 MB.) zlib is the same version on every build, so
// every build writes the same bytes.

namespace {

constexpr int kLevel = 3;
constexpr size_t kChunkData = size_t(1) << 20;

void PutBe32At(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// One chunk whose data lies at buf + 8 (n bytes, with 4 more bytes of room
// after them): its length, type and checksum put around it, then written.
bool PutChunk(const vantrel::ByteWriter& write, const char* type, uint8_t* buf, size_t n) {
  PutBe32At(buf, uint32_t(n));
  std::memcpy(buf + 4, type, 4);
  PutBe32At(buf + 8 + n, uint32_t(crc32(0L, buf + 4, uInt(n + 4))));
  return write(buf, n + 12);
}

// Row y filtered with Paeth's predictor into out (filter byte first): cur is
// the row in the file's byte order, prev the row above (zeros for the first).
void PaethFilter(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  out[0] = 4;
  for (size_t i = 0; i < bpp && i < n; ++i) out[1 + i] = uint8_t(cur[i] - prev[i]);  // a = c = 0: Paeth picks b
  for (size_t i = bpp; i < n; ++i) out[1 + i] = uint8_t(cur[i] - Paeth(cur[i - bpp], prev[i], prev[i - bpp]));
}

bool WritePngRows(const std::string& path, int32_t mapType, int32_t width, int32_t height, const RowSource& get,
                  std::string* why) {
  const size_t w = size_t(width), bpp = mapType == 3 ? 3 : 2, n = w * bpp;
  return vantrel::ReplaceFileStreamed(
      path,
      [&](const vantrel::ByteWriter& write, std::string* reason) {
        static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        uint8_t head[8 + 13 + 4];
        PutBe32At(head + 8, uint32_t(width));
        PutBe32At(head + 12, uint32_t(height));
        head[16] = mapType == 3 ? 8 : 16;  // bits a sample
        head[17] = mapType == 3 ? 2 : 0;   // RGB, grey
        head[18] = head[19] = head[20] = 0;  // deflate, adaptive filters, not interlaced
        if (!write(kSignature, 8) || !PutChunk(write, "IHDR", head, 13)) return false;
        z_stream z;
        std::memset(&z, 0, sizeof z);
        if (deflateInit(&z, kLevel) != Z_OK) {
          *reason = "not enough memory to encode it";
          return false;
        }
        struct End {
          z_stream* z;
          ~End() { deflateEnd(z); }
        } end{&z};
        std::vector<uint8_t> px(n), rows(2 * n, 0), filtered(1 + n), chunk(8 + kChunkData + 4);
        // Deflates what is in z's input, writing each full chunk; at the end
        // (finish) the rest.
        auto pump = [&](int flush) {
          for (;;) {
            z.next_out = chunk.data() + 8 + (kChunkData - z.avail_out);
            const int r = deflate(&z, flush);
            if (r == Z_STREAM_ERROR || (r == Z_BUF_ERROR && z.avail_out != 0 && flush == Z_FINISH)) return false;
            if (z.avail_out == 0 || (flush == Z_FINISH && r == Z_STREAM_END)) {
              const size_t have = kChunkData - z.avail_out;
              if (have != 0 && !PutChunk(write, "IDAT", chunk.data(), have)) return false;
              z.avail_out = uInt(kChunkData);
              if (r == Z_STREAM_END) return true;
            } else if (z.avail_in == 0 && flush != Z_FINISH) {
              return true;
            }
          }
        };
        z.avail_out = uInt(kChunkData);
        for (int32_t y = 0; y < height; ++y) {
          uint8_t* cur = rows.data() + size_t(y & 1) * n;
          const uint8_t* prev = rows.data() + size_t((y + 1) & 1) * n;  // zeros above the first row
          if (!get(y, mapType == 3 ? cur : px.data())) {
            *reason = "the map's pixels cannot be read (the tile store failed)";
            return false;
          }
          if (mapType != 3) {
            for (size_t x = 0; x < w; ++x) {  // big-endian samples
              cur[2 * x] = px[2 * x + 1];
              cur[2 * x + 1] = px[2 * x];
            }
          }
          PaethFilter(cur, prev, n, bpp, filtered.data());
          z.next_in = filtered.data();
          z.avail_in = uInt(filtered.size());
          if (!pump(Z_NO_FLUSH)) return false;
        }
        uint8_t tail[12];
        return pump(Z_FINISH) && PutChunk(write, "IEND", tail, 0);
      },
      why);
}

// ---------------------------------------------------------------- the entry

bool SniffPng(ByteSpan b) { return StartsWith(b, "\x89PNG\r\n\x1a\n", 8, 4); }

// Signature, IHDR first (its size checked before anything else), every
// critical chunk's CRC, and an IEND at the end.
Verdict CheckPng(ByteSpan b) {
  const Format f = Format::kPng;
  const uint8_t* p = b.data();
  const size_t n = b.size();
  if (n < 8 || std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) != 0) return Truncated(f);
  if (n >= 24) {
    if (std::memcmp(p + 12, "IHDR", 4) != 0) return Corrupt(f, "the first chunk is not IHDR");
    Verdict v = SizeAllowed(f, Be32(p + 16), Be32(p + 20));
    if (!v.ok) return v;
  }
  size_t pos = 8;
  bool first = true;
  uint64_t idat = 0;
  while (pos < n) {
    if (n - pos < 12) return Truncated(f);
    uint32_t len = Be32(p + pos);
    if (len > 0x7FFFFFFFu) return Corrupt(f, "bad chunk length");
    const uint8_t* type = p + pos + 4;
    for (int i = 0; i < 4; ++i) {
      uint8_t c = type[i] & 0xDF;
      if (c < 'A' || c > 'Z') return Corrupt(f, "bad chunk type");
    }
    const std::string name(reinterpret_cast<const char*>(type), 4);
    if (first && (name != "IHDR" || len != 13)) return Corrupt(f, "bad IHDR chunk");
    if (n - pos - 12 < len) return Truncated(f);
    // Like libpng: a damaged critical chunk is fatal, an ancillary one is not.
    bool critical = (type[0] & 0x20) == 0;
    if (critical && Crc32(type, 4 + size_t(len)) != Be32(p + pos + 8 + len))
      return Corrupt(f, "bad CRC in chunk " + name);
    if (name == "IDAT") idat += len;
    if (name == "IEND") {
      // Deflate packs at most 1032 bytes into one: data too short for the
      // declared size cannot be whole, and stb would allocate the full
      // size before finding out.
      static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
      const unsigned colour = p[25];
      const int channels = colour < 7 ? kChannels[colour] : 0;
      if (!channels) return Corrupt(f, "bad colour type");
      const uint64_t bits = uint64_t(Be32(p + 16)) * Be32(p + 20) * uint64_t(channels) * p[24];
      if (idat * 1032 + 1024 < bits / 8) return Corrupt(f, "too little image data for its size");
      return Fine();
    }
    first = false;
    pos += 12 + size_t(len);
  }
  return Truncated(f);
}

bool WritePng(const std::string& path, const Image& image, std::string* why) {
  return WritePngRows(path, image.mapType, image.width, image.height, RowsOf(image), why);
}

// Common readers refuse PNG files past a million rows or columns.
std::string PngRowLimit(int32_t mapType, int32_t width, int32_t height) {
  (void)mapType;
  if (width <= 1000000 && height <= 1000000) return std::string();
  return "a PNG file of " + std::to_string(width) + " x " + std::to_string(height) +
         " is past the million rows and columns that PNG readers take: save it as BigTIFF (.tif)";
}

const char* const kExtensions[] = {"png", nullptr};

}  // namespace

const FileFormat kPngFormat = {
    Format::kPng, "PNG", "PNG", kExtensions,
    SniffPng, CheckPng, DecodePngDirect, "PNG", ".png", nullptr, DecodePngRows,
    kRgbMaps | kMaskMaps, kMaxImageEdge, true, WritePng,
    kRgbMaps | kMaskMaps, WritePngRows, PngRowLimit, nullptr, ".png"};

}  // namespace imagefiles
}  // namespace qhost

