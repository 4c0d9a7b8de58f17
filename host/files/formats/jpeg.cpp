// JPEG files: checked here, then read by GDAL's driver in native builds and
// by stb in the Windows build; RGB images written by stb at quality 95.
#include <cstring>

#include "host/files/formats/format.h"

namespace qhost {
namespace imagefiles {

namespace {

// Where a JPEG's SOI marker ends: stb, like other decoders, lets fill bytes
// (0xFF) come before it. 0 when the file does not start that way.
size_t JpegStart(ByteSpan b) {
  size_t pos = 0;
  while (pos < b.size() && b[pos] == 0xFF) ++pos;
  return pos > 0 && pos < b.size() && b[pos] == 0xD8 ? pos + 1 : 0;
}

bool SniffJpeg(ByteSpan b) { return JpegStart(b) || (b.size() < 3 && StartsWith(b, "\xFF\xD8", 2, 1)); }

// The tables of a DHT segment must fill it exactly, each of 256 codes at
// most: stb's decoder trusts the counts and writes past its tables when they
// add up to more. Marks the tables defined (class 0 DC, 1 AC; slots 0..3).
bool ReadHuffmanTables(const uint8_t* p, size_t len, bool defined[2][4]) {
  size_t pos = 0;
  while (pos < len) {
    if (len - pos < 17) return false;
    const unsigned tableClass = p[pos] >> 4, slot = p[pos] & 15;
    if (tableClass > 1 || slot > 3) return false;
    size_t codes = 0;
    for (int i = 1; i <= 16; ++i) codes += p[pos + size_t(i)];
    if (codes > 256 || len - pos - 17 < codes) return false;
    defined[tableClass][slot] = true;
    pos += 17 + codes;
  }
  return true;
}

// A scan may only use Huffman tables that a DHT segment defined before it:
// stb leaves the others uninitialised and reads through them out of bounds.
bool ScanTablesDefined(const uint8_t* p, size_t len, bool progressive, const bool defined[2][4]) {
  if (len < 1) return false;
  const size_t components = p[0];
  if (components < 1 || components > 4 || len != 4 + 2 * components) return false;
  const uint8_t spectralStart = p[1 + 2 * components];
  const uint8_t approximationHigh = p[3 + 2 * components] >> 4;
  for (size_t i = 0; i < components; ++i) {
    const unsigned dc = p[2 + 2 * i] >> 4, ac = p[2 + 2 * i] & 15;
    if (dc > 3 || ac > 3) return false;
    // Sequential scans code DC and AC; progressive ones DC (first pass) or AC.
    const bool needDc = !progressive || (spectralStart == 0 && approximationHigh == 0);
    const bool needAc = !progressive || spectralStart > 0;
    if ((needDc && !defined[0][dc]) || (needAc && !defined[1][ac])) return false;
  }
  return true;
}

bool IsSof(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Segments from SOI to EOI, through the entropy-coded data of every scan. A
// file that ends before its EOI is truncated; stb would decode it with grey
// where the data is missing. Stray bytes between segments are skipped, as
// decoders do.
Verdict CheckJpeg(ByteSpan b) {
  const Format f = Format::kJpeg;
  const uint8_t* p = b.data();
  const size_t n = b.size();
  size_t pos = JpegStart(b);
  if (pos == 0 || n - pos < 2) return Truncated(f);
  bool frame = false, progressive = false;
  bool tables[2][4] = {{false, false, false, false}, {false, false, false, false}};
  uint64_t blocks = 0, entropy = 0;
  for (;;) {
    while (pos < n && p[pos] != 0xFF) ++pos;
    while (pos < n && p[pos] == 0xFF) ++pos;
    if (pos >= n) return Truncated(f);
    const uint8_t m = p[pos++];
    if (m == 0xD9) {
      if (!frame) return Corrupt(f, "no frame header");
      // Every 8 x 8 block of the most finely sampled component takes at
      // least one bit of entropy-coded data: stb would allocate the full
      // size for data that cannot fill it.
      if (entropy * 16 < blocks) return Corrupt(f, "too little image data for its size");
      return Fine();
    }
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;
    if (n - pos < 2) return Truncated(f);
    const size_t len = Be16(p + pos);
    if (len < 2) return Corrupt(f, "bad segment length");
    if (IsSof(m)) {
      // The size first, even when the rest of the file is missing.
      if (frame) return Corrupt(f, "more than one frame header");
      if (len < 8) return Corrupt(f, "bad frame header");
      if (n - pos < 7) return Truncated(f);
      const uint64_t w = Be16(p + pos + 5), h = Be16(p + pos + 3);
      Verdict v = SizeAllowed(f, int64_t(w), int64_t(h));
      if (!v.ok) return v;
      blocks = ((w + 7) / 8) * ((h + 7) / 8);
      frame = true;
      progressive = m == 0xC2;
    }
    if (n - pos < len) return Truncated(f);
    if (m == 0xC4 && !ReadHuffmanTables(p + pos + 2, len - 2, tables)) return Corrupt(f, "bad Huffman table");
    if (m == 0xDA) {
      if (!frame) return Corrupt(f, "no frame header");
      if (!ScanTablesDefined(p + pos + 2, len - 2, progressive, tables))
        return Corrupt(f, "a scan uses an undefined Huffman table");
    }
    pos += len;
    if (m == 0xDA) {
      // Entropy-coded data: an 0xFF byte is followed by 0x00 (a stuffed
      // byte), a restart marker, or the marker that ends the scan.
      const size_t start = pos;
      for (;;) {
        const void* ff = std::memchr(p + pos, 0xFF, n - pos);
        if (!ff) return Truncated(f);
        pos = size_t(static_cast<const uint8_t*>(ff) - p);
        if (pos + 1 >= n) return Truncated(f);
        const uint8_t next = p[pos + 1];
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
          pos += 2;
        } else if (next == 0xFF) {
          pos += 1;
        } else {
          break;
        }
      }
      entropy += pos - start;
    }
  }
}

bool WriteJpeg(const std::string& path, const Image& image, std::string* why) {
  return WriteEncoded(path, EncodeJpeg, image, why);
}

const char* const kExtensions[] = {"jpg", "jpeg", nullptr};

}  // namespace

size_t JpegSoiOffset(ByteSpan b) {
  const size_t start = JpegStart(b);
  return start >= 2 ? start - 2 : 0;
}

const FileFormat kJpegFormat = {
    Format::kJpeg, "JPEG", "JPEG", kExtensions,
    SniffJpeg, CheckJpeg, nullptr, "JPEG", ".jpg", nullptr, nullptr,
    kRgbMaps, 65535, true, WriteJpeg,  // 16-bit size fields
    0, nullptr, nullptr, nullptr, nullptr};

}  // namespace imagefiles
}  // namespace qhost
