// Image files of the reference host: RGB images as 24-bit BMP, the bytes
// stb_image_write writes (a 14-byte file header, a 40-byte info header with
// no resolution, the rows from the bottom up as blue, green, red, each
// padded with zeros to four bytes), made here a piece at a time as the file
// is written: the file is never in memory whole (for a 2048 x 2048 map that
// was 12.6 MB of memory, and its pages cost as much as the rows).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "host/files/internal.h"
#include "platform/replace_file.h"

namespace qhost {
namespace imagefiles {

namespace {

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

constexpr size_t kHeaderBytes = 54;

// The file's bytes of an image, any run of them on demand.
class BmpBytes {
 public:
  explicit BmpBytes(const Image& img)
      : img_(img), w_(size_t(img.width)), h_(size_t(img.height)), line_((w_ * 3 + 3) / 4 * 4), row_(line_, 0) {
    header_[0] = 'B';
    header_[1] = 'M';
    PutLe32(header_ + 2, uint32_t(Size()));  // the sizes are checked far below 4 GiB
    PutLe32(header_ + 10, uint32_t(kHeaderBytes));
    PutLe32(header_ + 14, 40);
    PutLe32(header_ + 18, uint32_t(w_));
    PutLe32(header_ + 22, uint32_t(h_));
    header_[26] = 1;   // planes
    header_[28] = 24;  // bits a pixel; no compression, the rest zero
  }
  uint64_t Size() const { return kHeaderBytes + uint64_t(line_) * h_; }
  // Bytes [offset, offset + n) of the file into out.
  void Fill(uint64_t offset, size_t n, uint8_t* out) {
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
        const uint8_t* s = img_.pixels.data() + (h_ - 1 - size_t(line)) * w_ * 3;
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
  }

 private:
  const Image& img_;
  const size_t w_, h_, line_;
  std::vector<uint8_t> row_;
  uint8_t header_[kHeaderBytes] = {};
};

}  // namespace

bool WriteBmp(const std::string& path, const Image& img, std::string* why) {
  try {
    BmpBytes bmp(img);
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(bmp.Size(), vantrel::kMaxPieceBytes)));
    return vantrel::ReplaceFileWithPieces(
        path, bmp.Size(),
        [&](uint64_t offset, size_t n, std::string*) -> const void* {
          bmp.Fill(offset, n, piece.data());
          return piece.data();
        },
        why);
  } catch (const std::bad_alloc&) {
    *why = "not enough memory to encode it";
    return false;
  }
}

}  // namespace imagefiles
}  // namespace qhost
