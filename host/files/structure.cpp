// Image files of the reference host: the structure checks. A decoder library
// does not promise what these do: the declared pixel size is checked from
// the header before anything is decoded, and the file is walked far enough
// to tell a truncated or damaged file from a good one (stb fills missing
// data of a truncated BMP, PNM, GIF or JPEG with zeros or leaves it
// uninitialised, does not check PNG checksums, and trusts the code counts of
// JPEG Huffman tables).
#include <algorithm>
#include <cstring>

#include "host/files/internal.h"

namespace qhost {
namespace imagefiles {

const char* FormatName(Format f) {
  switch (f) {
    case Format::kPng: return "PNG";
    case Format::kJpeg: return "JPEG";
    case Format::kGif: return "GIF";
    case Format::kBmp: return "BMP";
    case Format::kPnm: return "PNM";
    case Format::kTga: return "TGA";
    default: return "image";
  }
}

namespace {

// True when the file starts with the signature, or is a shorter file whose
// bytes all match its beginning (a truncated file of that kind).
bool Starts(ByteSpan b, const char* sig, size_t len, size_t minimum) {
  if (b.size() < minimum) return false;
  size_t n = b.size() < len ? b.size() : len;
  return std::memcmp(b.data(), sig, n) == 0;
}

// Where a JPEG's SOI marker ends: stb, like other decoders, lets fill bytes
// (0xFF) come before it. 0 when the file does not start that way.
size_t JpegStart(ByteSpan b) {
  size_t pos = 0;
  while (pos < b.size() && b[pos] == 0xFF) ++pos;
  return pos > 0 && pos < b.size() && b[pos] == 0xD8 ? pos + 1 : 0;
}

// A TGA header as stb's decoder recognises one (TGA has no signature).
bool LooksLikeTga(ByteSpan b) {
  if (b.size() < 18) return false;
  const unsigned mapType = b[1], type = b[2], bpp = b[16];
  if (mapType > 1) return false;
  if (mapType == 1) {
    if (type != 1 && type != 9) return false;
    const unsigned entry = b[7];
    if (entry != 8 && entry != 15 && entry != 16 && entry != 24 && entry != 32) return false;
    if (bpp != 8 && bpp != 16) return false;
  } else {
    if (type != 2 && type != 3 && type != 10 && type != 11) return false;
  }
  if (Le16(&b[12]) < 1 || Le16(&b[14]) < 1) return false;
  return bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
}

}  // namespace

// The format stb will decode the file as. The signatures are tested in the
// order stb tests them, and each at least as widely, so that the checks
// below always look at the format that stb then decodes.
Format Sniff(ByteSpan b) {
  if (JpegStart(b) || (b.size() < 3 && Starts(b, "\xFF\xD8", 2, 1))) return Format::kJpeg;
  if (Starts(b, "\x89PNG\r\n\x1a\n", 8, 4)) return Format::kPng;
  if (Starts(b, "BM", 2, 2)) return Format::kBmp;
  if (Starts(b, "GIF87a", 6, 4) || Starts(b, "GIF89a", 6, 4)) return Format::kGif;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Format::kPnm;
  if (LooksLikeTga(b)) return Format::kTga;
  return Format::kUnknown;
}

// The declared size against the host's limits, before any pixel is decoded.
Verdict SizeAllowed(Format f, int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return Corrupt(f, "zero width or height");
  if (w > kMaxImageEdge || h > kMaxImageEdge || w * h > kMaxImagePixels) {
    return Bad("the image is too large: " + std::to_string(w) + " x " + std::to_string(h) +
               " pixels (the limit is " + std::to_string(kMaxImageEdge) + " pixels a side and " +
               std::to_string(kMaxImagePixels) + " pixels in all)");
  }
  return Fine();
}

namespace {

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

// The header; then every pixel, packet by packet when run-length encoded.
Verdict CheckTga(ByteSpan b) {
  const Format f = Format::kTga;
  const uint8_t* p = b.data();
  const size_t n = b.size();
  if (n < 18) return Truncated(f);
  const int64_t w = Le16(p + 12), h = Le16(p + 14);
  Verdict v = SizeAllowed(f, w, h);
  if (!v.ok) return v;
  const unsigned type = p[2];
  const size_t pixelBytes = (size_t(p[16]) + 7) / 8;
  size_t pos = 18 + size_t(p[0]);
  if (p[1] == 1) pos += size_t(Le16(p + 5)) * ((size_t(p[7]) + 7) / 8);
  if (pos > n) return Truncated(f);
  const uint64_t pixels = uint64_t(w) * uint64_t(h);
  if (type >= 9) {
    uint64_t done = 0;
    while (done < pixels) {
      if (pos >= n) return Truncated(f);
      const uint8_t head = p[pos++];
      const size_t count = size_t(head & 0x7F) + 1;
      const size_t data = (head & 0x80) ? pixelBytes : count * pixelBytes;
      if (n - pos < data) return Truncated(f);
      pos += data;
      done += count;
    }
  } else if (uint64_t(n - pos) < pixels * pixelBytes) {
    return Truncated(f);
  }
  return Fine();
}


}  // namespace

size_t JpegSoiOffset(ByteSpan b) {
  const size_t start = JpegStart(b);
  return start >= 2 ? start - 2 : 0;
}

Verdict ParsePnm(ByteSpan b, PnmHeader* hdr) {
  const Format f = Format::kPnm;
  const size_t n = b.size();
  if (n < 2) return Truncated(f);
  if (b[1] != '5' && b[1] != '6')
    return Bad(std::string("unsupported PNM variant P") + char(b[1]) + " (only binary P5 and P6 files are read)");
  hdr->channels = b[1] == '6' ? 3 : 1;
  size_t pos = 2;
  int64_t numbers[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    // White space and comments before each number.
    for (;;) {
      if (pos >= n) return Truncated(f);
      const char c = char(b[pos]);
      if (c == '#') {
        while (pos < n && b[pos] != '\n' && b[pos] != '\r') ++pos;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos;
      } else {
        break;
      }
    }
    if (b[pos] < '0' || b[pos] > '9') return Corrupt(f, "bad header");
    int64_t value = 0;
    while (pos < n && b[pos] >= '0' && b[pos] <= '9') {
      value = value * 10 + (b[pos++] - '0');
      if (value > INT32_MAX) return Corrupt(f, "number too large in the header");
    }
    numbers[k] = value;
    if (k == 1) {
      Verdict v = SizeAllowed(f, numbers[0], numbers[1]);
      if (!v.ok) return v;
    }
  }
  if (numbers[2] < 1 || numbers[2] > 65535) return Corrupt(f, "bad maximum value");
  // Exactly one white-space byte separates the header from the samples.
  if (pos >= n) return Truncated(f);
  const char c = char(b[pos]);
  if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return Corrupt(f, "bad header");
  hdr->width = numbers[0];
  hdr->height = numbers[1];
  hdr->maxval = uint32_t(numbers[2]);
  hdr->data = pos + 1;
  const uint64_t need = uint64_t(hdr->width) * uint64_t(hdr->height) * uint64_t(hdr->channels) * hdr->SampleBytes();
  if (uint64_t(n - hdr->data) < need) return Truncated(f);
  return Fine();
}

Verdict CheckStructure(Format f, ByteSpan b) {
  switch (f) {
    case Format::kPng: return CheckPng(b);
    case Format::kJpeg: return CheckJpeg(b);
    case Format::kGif: return CheckGif(b);
    case Format::kBmp: return CheckBmp(b);
    case Format::kTga: return CheckTga(b);
    case Format::kPnm: {
      PnmHeader hdr;
      return ParsePnm(b, &hdr);
    }
    default: return Bad("unknown image format");
  }
}


}  // namespace imagefiles
}  // namespace qhost
