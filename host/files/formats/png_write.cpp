// Image files of the reference host: the one PNG writer, for RGB images (8
// bits a sample) and cluster masks (16-bit grey) alike, whole or row by row
// from the tile store. Every row is filtered with Paeth's predictor, which
// suits photographs and the flat regions of masks alike and is the filter
// the host's own decoder unfilters fastest, and deflated by zlib at level 3
// into image data chunks of up to 1 MiB, written as they come through the
// temporary that replaces the file. (On the 2048 x 2048 sample, level 3
// makes a file of 1.317 MB in a third of the time of zlib's default level
// 6, whose file is 1.321 MB; level 1 makes 1.422 MB.) zlib is the same version on
// every build, so every build writes the same bytes.
#include <cstring>
#include <vector>

#include <zlib.h>

#include "host/files/internal.h"
#include "platform/replace_file.h"

namespace qhost {
namespace imagefiles {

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

}  // namespace

bool WritePng(const std::string& path, int32_t mapType, int32_t width, int32_t height, const RowSource& get,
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

}  // namespace imagefiles
}  // namespace qhost
