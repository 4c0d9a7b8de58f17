// BMP files: read by stb after the checks here (24-bit uncompressed ones
// also row by row into a map kept on disk), and RGB images written as
// 24-bit BMP, the bytes stb_image_write writes (a 14-byte file header, a
// 40-byte info header with no resolution, the rows from the bottom up as
// blue, green, red, each padded with zeros to four bytes), made a piece at a
// time as the file is written, whole images and maps kept on disk alike: the
// file is never in memory whole (for a 2048 x 2048 map that was 12.6 MB of
// memory, and its pages cost as much as the rows).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "host/files/formats/format.h"
#include "platform/replace_file.h"

namespace qhost {
namespace imagefiles {

namespace {

bool SniffBmp(ByteSpan b) { return StartsWith(b, "BM", 2, 2); }

// The header, and for uncompressed pixel data, enough bytes for every row.
Verdict CheckBmp(ByteSpan b) {
  const Format f = Format::kBmp;
  const uint8_t* p = b.data();
  const size_t n = b.size();
  if (n < 18) return Truncated(f);
  const uint32_t hsize = Le32(p + 14);
  int64_t w = 0, h = 0;
  uint32_t bpp = 0, compression = 0;
  if (hsize == 12) {
    if (n < 26) return Truncated(f);
    w = Le16(p + 18);
    h = Le16(p + 20);
    bpp = Le16(p + 24);
  } else if (hsize >= 40) {
    if (n < 34) return Truncated(f);
    w = int32_t(Le32(p + 18));
    h = int32_t(Le32(p + 22));
    if (h < 0) h = -h;  // top-down rows
    bpp = Le16(p + 28);
    compression = Le32(p + 30);
  } else {
    return Corrupt(f, "unknown header");
  }
  Verdict v = SizeAllowed(f, w, h);
  if (!v.ok) return v;
  // stb refuses run-length and embedded JPEG or PNG data but takes any other
  // value (a negative one too) for plain pixels; only plain pixels (0) and
  // bit fields (3) are real.
  if (compression == 1 || compression == 2) return Bad("unsupported BMP compression (run-length encoding)");
  if (compression != 0 && compression != 3) return Corrupt(f, "unknown compression");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return Corrupt(f, "bad bit depth");
  const int64_t offset = Le32(p + 10);
  if (offset < 14 + int64_t(hsize)) return Corrupt(f, "bad pixel data offset");
  const int64_t stride = (w * bpp + 31) / 32 * 4;
  const int64_t lastRow = (w * bpp + 7) / 8;  // the last row's padding may be missing
  if (int64_t(n) < offset + stride * (h - 1) + lastRow) return Truncated(f);
  // Paletted pixels: stb's palette holds 256 entries, of which it fills as
  // many as the file has; an index beyond them would colour the pixel with
  // whatever that memory held. Every index must name an entry.
  if (bpp <= 8) {
    const int64_t entries = hsize == 12 ? (offset - 14 - 24) / 3 : (offset - 14 - int64_t(hsize)) / 4;
    if (entries < 1 || entries > 256) return Corrupt(f, "bad palette size");
    if (entries < (int64_t(1) << bpp)) {
      const unsigned mask = (1u << bpp) - 1;
      for (int64_t y = 0; y < h; ++y) {
        const uint8_t* row = p + offset + y * stride;
        for (int64_t x = 0; x < w; ++x) {
          const int64_t bit = x * bpp;
          const unsigned index = (row[bit / 8] >> (8 - bpp - bit % 8)) & mask;
          if (int64_t(index) >= entries) return Corrupt(f, "a colour index beyond the palette");
        }
      }
    }
  }
  return Fine();
}

// A 24-bit uncompressed BMP, read row by row.
bool ProbeBmp(const uint8_t* b, size_t n, uint64_t fileSize, RowImageHeader* h) {
  if (n < 54 || b[0] != 'B' || b[1] != 'M') return false;
  const uint32_t offset = Le32(b + 10), infoSize = Le32(b + 14);
  const int32_t w = static_cast<int32_t>(Le32(b + 18));
  const int32_t rawH = static_cast<int32_t>(Le32(b + 22));
  if (infoSize < 40 || Le16(b + 26) != 1 || Le16(b + 28) != 24 || Le32(b + 30) != 0) return false;
  if (w <= 0 || rawH == 0 || rawH == INT32_MIN) return false;
  h->width = w;
  h->height = rawH < 0 ? -rawH : rawH;
  h->bottomUp = rawH > 0;
  h->bgr = true;
  h->dataOffset = offset;
  h->rowStride = (static_cast<uint64_t>(w) * 3 + 3) / 4 * 4;
  return offset >= 14 + infoSize && offset + h->rowStride * static_cast<uint64_t>(h->height) <= fileSize;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

constexpr size_t kHeaderBytes = 54;

// The file's bytes of a map, any run of them on demand, its rows from get.
class BmpBytes {
 public:
  BmpBytes(int32_t width, int32_t height, const RowSource& get)
      : get_(get), w_(size_t(width)), h_(size_t(height)), line_((w_ * 3 + 3) / 4 * 4), px_(w_ * 3), row_(line_, 0) {
    header_[0] = 'B';
    header_[1] = 'M';
    PutLe32(header_ + 2, uint32_t(Size()));  // the sizes are checked below 4 GiB
    PutLe32(header_ + 10, uint32_t(kHeaderBytes));
    PutLe32(header_ + 14, 40);
    PutLe32(header_ + 18, uint32_t(w_));
    PutLe32(header_ + 22, uint32_t(h_));
    header_[26] = 1;   // planes
    header_[28] = 24;  // bits a pixel; no compression, the rest zero
  }
  uint64_t Size() const { return kHeaderBytes + uint64_t(line_) * h_; }
  // Bytes [offset, offset + n) of the file into out; false when a row
  // cannot be had.
  bool Fill(uint64_t offset, size_t n, uint8_t* out) {
    while (n > 0) {
      size_t k;
      if (offset < kHeaderBytes) {
        k = std::min(n, size_t(kHeaderBytes - offset));
        std::memcpy(out, header_ + offset, k);
      } else {
        const uint64_t line = (offset - kHeaderBytes) / line_;
        const size_t at = size_t((offset - kHeaderBytes) % line_);
        k = std::min(n, line_ - at);
        // The file's rows from the bottom up; a row cut by the piece's ends
        // is made whole beside and copied in part.
        if (!get_(int32_t(h_ - 1 - size_t(line)), px_.data())) return false;
        const uint8_t* s = px_.data();
        uint8_t* d = at == 0 && k == line_ ? out : row_.data();
        for (size_t x = 0; x < w_; ++x, s += 3, d += 3) {
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
        }
        std::memset(d, 0, line_ - w_ * 3);
        if (!(at == 0 && k == line_)) std::memcpy(out, row_.data() + at, k);
      }
      out += k;
      offset += k;
      n -= k;
    }
    return true;
  }

 private:
  const RowSource& get_;
  const size_t w_, h_, line_;
  std::vector<uint8_t> px_, row_;
  uint8_t header_[kHeaderBytes] = {};
};

bool WriteBmpRows(const std::string& path, int32_t mapType, int32_t width, int32_t height, const RowSource& get,
                  std::string* why) {
  (void)mapType;  // RGB alone
  try {
    BmpBytes bmp(width, height, get);
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(bmp.Size(), vantrel::kMaxPieceBytes)));
    return vantrel::ReplaceFileWithPieces(
        path, bmp.Size(),
        [&](uint64_t offset, size_t n, std::string* reason) -> const void* {
          if (bmp.Fill(offset, n, piece.data())) return piece.data();
          *reason = "the map's pixels cannot be read (the tile store failed)";
          return nullptr;
        },
        why);
  } catch (const std::bad_alloc&) {
    *why = "not enough memory to encode it";
    return false;
  }
}

bool WriteBmp(const std::string& path, const Image& image, std::string* why) {
  return WriteBmpRows(path, image.mapType, image.width, image.height, RowsOf(image), why);
}

// A file of 4 GiB or more has no size its header can state.
std::string BmpRowLimit(int32_t mapType, int32_t width, int32_t height) {
  (void)mapType;
  const uint64_t bytes = 54 + (uint64_t(width) * 3 + 3) / 4 * 4 * uint64_t(height);
  if (bytes <= 0xFFFFFFFFull) return std::string();
  return "a BMP file holds at most 4 GiB, and a map of " + std::to_string(width) + " x " + std::to_string(height) +
         " needs " + std::to_string((bytes + (1ull << 30) - 1) >> 30) + " GiB: save it as BigTIFF (.tif)";
}

const char* const kExtensions[] = {"bmp", nullptr};

}  // namespace

const FileFormat kBmpFormat = {
    Format::kBmp, "BMP", "BMP", kExtensions,
    SniffBmp, CheckBmp, nullptr, nullptr, nullptr, ProbeBmp, nullptr,  // read: stb, or row by row
    kRgbMaps, kMaxImageEdge, true, WriteBmp,
    kRgbMaps, WriteBmpRows, BmpRowLimit, nullptr, ".bmp (up to 4 GiB)"};

}  // namespace imagefiles
}  // namespace qhost
