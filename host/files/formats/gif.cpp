// GIF files: their first frame read by stb, after the checks here; the host
// writes none.
#include <algorithm>

#include "host/files/formats/format.h"

namespace qhost {
namespace imagefiles {

namespace {

bool SniffGif(ByteSpan b) { return StartsWith(b, "GIF87a", 6, 4) || StartsWith(b, "GIF89a", 6, 4); }

// Skips GIF data sub-blocks; false when the file ends inside them.
bool SkipGifBlocks(ByteSpan b, size_t* pos) {
  for (;;) {
    if (*pos >= b.size()) return false;
    size_t len = b[(*pos)++];
    if (len == 0) return true;
    if (b.size() - *pos < len) return false;
    *pos += len;
  }
}

// The screen size, then blocks up to the end of the first image's data (the
// only frame the host reads).
Verdict CheckGif(ByteSpan b) {
  const Format f = Format::kGif;
  const size_t n = b.size();
  if (n < 10) return Truncated(f);
  Verdict v = SizeAllowed(f, Le16(&b[6]), Le16(&b[8]));
  if (!v.ok) return v;
  if (n < 13) return Truncated(f);
  size_t pos = 13;
  if (b[10] & 0x80) pos += size_t(3) << ((b[10] & 7) + 1);
  for (;;) {
    if (pos >= n) return Truncated(f);
    const uint8_t block = b[pos++];
    if (block == 0x21) {
      ++pos;  // the extension's label
      if (!SkipGifBlocks(b, &pos)) return Truncated(f);
    } else if (block == 0x2C) {
      if (n - pos < 9) return Truncated(f);
      const uint8_t flags = b[pos + 8];
      pos += 9;
      const uint64_t frame = uint64_t(Le16(&b[pos - 5])) * Le16(&b[pos - 3]);
      if (frame == 0) return Corrupt(f, "empty image");
      if (flags & 0x80) pos += size_t(3) << ((flags & 7) + 1);
      ++pos;  // the LZW code size
      const size_t start = pos;
      if (!SkipGifBlocks(b, &pos)) return Truncated(f);
      // An LZW code stands for 4096 pixels at most. The bound is on the
      // whole screen, which stb allocates (nine bytes a pixel) whatever the
      // size of the frame: a first frame of a few pixels on a huge screen is
      // no picture but a few bytes that would cost gigabytes.
      const uint64_t screen = uint64_t(Le16(&b[6])) * Le16(&b[8]);
      if (uint64_t(pos - start) * 8 * 4096 < std::max(frame, screen))
        return Corrupt(f, "too little image data for its size");
      return Fine();
    } else if (block == 0x3B) {
      return Corrupt(f, "no image in the file");
    } else {
      return Corrupt(f, "unknown block");
    }
  }
}

const char* const kNone[] = {nullptr};

}  // namespace

const FileFormat kGifFormat = {
    Format::kGif, "GIF", "GIF", kNone,
    SniffGif, CheckGif, nullptr, nullptr, nullptr, nullptr, nullptr,  // read: stb alone
    0, kMaxImageEdge, false, nullptr,                         // not written
    0, nullptr, nullptr, nullptr, nullptr};

}  // namespace imagefiles
}  // namespace qhost
