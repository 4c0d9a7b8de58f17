// Image files of the reference host.
//
// Decoding and encoding are stb_image's and stb_image_write's. Around them we
// keep what a decoder library does not promise: the file is read into memory
// with a size limit, its declared pixel size is checked from the header before
// anything is decoded, and its structure is walked far enough to tell a
// truncated or damaged file from a good one (stb fills missing data of a
// truncated BMP, PNM, GIF or JPEG with zeros or leaves it uninitialised, does
// not check PNG checksums, and trusts the code counts of JPEG Huffman
// tables). Cluster masks (16 bits a pixel) are written
// as 16-bit PGM, or as 16-bit grey PNG built around stb's deflate, since
// stb_image_write only writes 8-bit samples.
//
// Writing goes to a temporary file beside the target, which is renamed over
// it only once every byte is written and the file closed, so a failed save
// leaves an existing file as it was and no temporary behind.
#include "image_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

// Only the formats the host reads; the other decoders of stb_image stay out.
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_GIF
#define STBI_ONLY_PNM
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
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
// stb shifts negative ints left (its JPEG encoder) and, on damaged JPEG data,
// shifts by more than 31 bits and lets the DC predictor overflow: undefined
// but harmless in effect (wrong pixels of a broken file, nothing worse), and
// kept from the sanitizer builds' checks: here for clang, by the build's
// flags for this source for gcc, which has no such pragma.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("shift", "signed-integer-overflow"))), apply_to = function)
#endif
#include <stb_image.h>
#include <stb_image_write.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace qhost {

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- helpers

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | uint32_t(p[1]); }
uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void PutBe32(Bytes* out, uint32_t v) {
  out->push_back(uint8_t(v >> 24));
  out->push_back(uint8_t(v >> 16));
  out->push_back(uint8_t(v >> 8));
  out->push_back(uint8_t(v));
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  static const struct Table {
    uint32_t t[256];
    Table() {
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
      }
    }
  } table;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table.t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string Lower(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

// "png", ".PNG" and "Png" all name the same format.
std::string NormalExt(const std::string& ext) {
  std::string e = Lower(ext);
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (e == "jpeg") e = "jpg";
  return e;
}

// The one-line reason for an error code of the C library, for reading.
std::string ReadReason(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return "file not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EISDIR:
      return "it is a folder, not a file";
    default:
      return std::strerror(e);
  }
}

// The same for writing, where a missing path part is the folder.
std::string WriteReason(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return "the folder does not exist";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EROFS:
      return "the file system is read-only";
    case ENOSPC:
      return "the disk is full";
#ifdef EDQUOT
    case EDQUOT:
      return "the disk quota is exhausted";
#endif
    case EISDIR:
      return "a folder of that name is in the way";
    case ENAMETOOLONG:
      return "the file name is too long";
    default:
      return std::strerror(e);
  }
}

// 0 when missing (errno set), 1 a file or other non-folder, 2 a folder.
int PathKind(const std::string& path) {
#ifdef _WIN32
  struct _stati64 st;
  if (_stati64(path.c_str(), &st) != 0) return 0;
  return (st.st_mode & _S_IFDIR) ? 2 : 1;
#else
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 2 : 1;
#endif
}

// ---------------------------------------------------------------- reading the file

bool ReadWholeFile(const std::string& path, Bytes* bytes, std::string* why) {
  if (path.empty()) {
    *why = "no file name";
    return false;
  }
  errno = 0;
  int kind = PathKind(path);
  if (kind == 0) {
    *why = ReadReason(errno ? errno : ENOENT);
    return false;
  }
  if (kind == 2) {
    *why = ReadReason(EISDIR);
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *why = ReadReason(errno);
    return false;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
  // The size, when the file can tell it, to read in one piece (and a byte
  // more, to see the end); a file that cannot tell is read in growing pieces.
  size_t want = size_t(1) << 20;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0 && int64_t(size) > kMaxImageFileBytes) {
      *why = "the file is too large (over 1 GiB)";
      return false;
    }
    if (size >= 0) want = size_t(size) + 1;
    std::rewind(f);
  } else {
    std::clearerr(f);
  }
  const size_t limit = size_t(kMaxImageFileBytes);
  size_t have = 0;
  for (;;) {
    if (want > limit + 1 - have) want = limit + 1 - have;
    bytes->resize(have + want);
    const size_t got = std::fread(bytes->data() + have, 1, want, f);
    have += got;
    if (have > limit) {
      *why = "the file is too large (over 1 GiB)";
      return false;
    }
    if (got < want) {
      if (std::ferror(f)) {
        *why = errno ? ReadReason(errno) : "read error";
        return false;
      }
      break;
    }
    want = have;  // the file was longer than it said: double
  }
  bytes->resize(have);
  if (bytes->empty()) {
    *why = "the file is empty";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- structure checks

enum class Format { kUnknown, kPng, kJpeg, kGif, kBmp, kPnm, kTga };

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

// True when the file starts with the signature, or is a shorter file whose
// bytes all match its beginning (a truncated file of that kind).
bool Starts(const Bytes& b, const char* sig, size_t len, size_t minimum) {
  if (b.size() < minimum) return false;
  size_t n = b.size() < len ? b.size() : len;
  return std::memcmp(b.data(), sig, n) == 0;
}

// Where a JPEG's SOI marker ends: stb, like other decoders, lets fill bytes
// (0xFF) come before it. 0 when the file does not start that way.
size_t JpegStart(const Bytes& b) {
  size_t pos = 0;
  while (pos < b.size() && b[pos] == 0xFF) ++pos;
  return pos > 0 && pos < b.size() && b[pos] == 0xD8 ? pos + 1 : 0;
}

// A TGA header as stb's decoder recognises one (TGA has no signature).
bool LooksLikeTga(const Bytes& b) {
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

// The format stb will decode the file as. The signatures are tested in the
// order stb tests them, and each at least as widely, so that the checks
// below always look at the format that stb then decodes.
Format Sniff(const Bytes& b) {
  if (JpegStart(b) || (b.size() < 3 && Starts(b, "\xFF\xD8", 2, 1))) return Format::kJpeg;
  if (Starts(b, "\x89PNG\r\n\x1a\n", 8, 4)) return Format::kPng;
  if (Starts(b, "BM", 2, 2)) return Format::kBmp;
  if (Starts(b, "GIF87a", 6, 4) || Starts(b, "GIF89a", 6, 4)) return Format::kGif;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Format::kPnm;
  if (LooksLikeTga(b)) return Format::kTga;
  return Format::kUnknown;
}

// The outcome of a check: what went wrong, if anything.
struct Verdict {
  bool ok = true;
  std::string why;
};
Verdict Fine() { return Verdict{}; }
Verdict Bad(const std::string& why) { return Verdict{false, why}; }
Verdict Truncated(Format f) { return Bad(std::string("truncated ") + FormatName(f) + " file"); }
Verdict Corrupt(Format f, const std::string& detail) {
  return Bad(std::string("corrupt ") + FormatName(f) + " file (" + detail + ")");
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

// Signature, IHDR first (its size checked before anything else), every
// critical chunk's CRC, and an IEND at the end.
Verdict CheckPng(const Bytes& b) {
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
Verdict CheckJpeg(const Bytes& b) {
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
bool SkipGifBlocks(const Bytes& b, size_t* pos) {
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
Verdict CheckGif(const Bytes& b) {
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
Verdict CheckBmp(const Bytes& b) {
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
  return Fine();
}

// The header; then every pixel, packet by packet when run-length encoded.
Verdict CheckTga(const Bytes& b) {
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

// The header of a binary PNM file (P5 grey, P6 RGB).
struct PnmHeader {
  int channels = 0;
  int64_t width = 0, height = 0;
  uint32_t maxval = 0;
  size_t data = 0;  // offset of the first sample
  size_t SampleBytes() const { return maxval > 255 ? 2 : 1; }
};

Verdict ParsePnm(const Bytes& b, PnmHeader* hdr) {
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

Verdict CheckStructure(Format f, const Bytes& b) {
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

// What stb says when it refuses a file that passed our checks.
std::string DecoderRefusal(Format f) {
  const char* reason = stbi_failure_reason();
  std::string r = reason ? reason : "unknown error";
  if (r == "outofmem") return "not enough memory to decode it";
  return std::string("corrupt or unsupported ") + FormatName(f) + " file (" + r + ")";
}

// stb's info call tries every decoder in turn and keeps only the last
// one's complaint; its load call asks the one decoder whose signature
// matched, so it tells the real reason. (The size is already checked.)
std::string InfoRefusal(Format f, const Bytes& b) {
  int w = 0, h = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(b.data(), int(b.size()), &w, &h, &comp, 3);
  if (px) {
    stbi_image_free(px);
    return std::string("corrupt or unsupported ") + FormatName(f) + " file";
  }
  return DecoderRefusal(f);
}

// ---------------------------------------------------------------- decoding

bool DecodeRgb(Format f, const Bytes& b, Image* out, std::string* why) {
  int w = 0, h = 0, comp = 0;
  const int len = int(b.size());
  if (!stbi_info_from_memory(b.data(), len, &w, &h, &comp)) {
    *why = InfoRefusal(f, b);
    return false;
  }
  Verdict v = SizeAllowed(f, w, h);
  if (!v.ok) {
    *why = v.why;
    return false;
  }
  Image img;
  img.mapType = 3;
  if (f == Format::kPnm) {
    // stb hands PNM samples over unscaled, and reads 16-bit samples in the
    // machine's byte order instead of the file's and then converts them to
    // RGB as if they were bytes. Eight-bit samples are stb's, scaled here
    // when the file's maximum is not 255; 16-bit samples are read here.
    PnmHeader hdr;
    ParsePnm(b, &hdr);
    const uint32_t maxval = hdr.maxval;
    const size_t count = size_t(w) * size_t(h);
    if (hdr.SampleBytes() == 2) {
      const uint8_t* s = b.data() + hdr.data;
      const size_t step = size_t(hdr.channels) * 2;
      img.pixels.resize(count * 3);
      for (size_t i = 0; i < count; ++i) {
        for (size_t k = 0; k < 3; ++k) {
          uint32_t v = Be16(s + i * step + (hdr.channels == 3 ? 2 * k : 0));
          if (v > maxval) v = maxval;
          img.pixels[i * 3 + k] = uint8_t((v * 255u + maxval / 2) / maxval);
        }
      }
    } else {
      stbi_uc* px = stbi_load_from_memory(b.data(), len, &w, &h, &comp, 3);
      if (!px) {
        *why = DecoderRefusal(f);
        return false;
      }
      std::unique_ptr<stbi_uc, void (*)(void*)> keep(px, stbi_image_free);
      img.pixels.assign(px, px + count * 3);
      if (maxval != 255) {
        for (uint8_t& v : img.pixels) {
          const uint32_t c = v > maxval ? maxval : v;
          v = uint8_t((c * 255u + maxval / 2) / maxval);
        }
      }
    }
  } else {
    // Grey is repeated into the three channels, alpha is dropped, and 16-bit
    // samples keep their high byte.
    stbi_uc* px = stbi_load_from_memory(b.data(), len, &w, &h, &comp, 3);
    if (!px) {
      *why = DecoderRefusal(f);
      return false;
    }
    std::unique_ptr<stbi_uc, void (*)(void*)> keep(px, stbi_image_free);
    img.pixels.assign(px, px + size_t(w) * size_t(h) * 3);
  }
  img.width = w;
  img.height = h;
  *out = std::move(img);
  return true;
}

const char kNotAMask[] = "not a cluster mask (a grey PGM or PNG file of 8 or 16 bits is expected)";

bool DecodeMask(Format f, const Bytes& b, Image* out, std::string* why) {
  Image img;
  img.mapType = 2;
  if (f == Format::kPnm) {
    PnmHeader hdr;
    ParsePnm(b, &hdr);  // already checked
    if (hdr.channels != 1) {
      *why = kNotAMask;
      return false;
    }
    const size_t count = size_t(hdr.width) * size_t(hdr.height);
    img.pixels.resize(count * 2);
    const uint8_t* s = b.data() + hdr.data;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t v = hdr.SampleBytes() == 2 ? Be16(s + 2 * i) : s[i];
      img.pixels[2 * i] = uint8_t(v);
      img.pixels[2 * i + 1] = uint8_t(v >> 8);
    }
    img.width = int32_t(hdr.width);
    img.height = int32_t(hdr.height);
  } else if (f == Format::kPng) {
    int w = 0, h = 0, comp = 0;
    const int len = int(b.size());
    if (!stbi_info_from_memory(b.data(), len, &w, &h, &comp)) {
      *why = InfoRefusal(f, b);
      return false;
    }
    if (comp != 1) {
      *why = kNotAMask;
      return false;
    }
    const size_t count = size_t(w) * size_t(h);
    img.pixels.resize(count * 2);
    if (stbi_is_16_bit_from_memory(b.data(), len)) {
      stbi_us* px = stbi_load_16_from_memory(b.data(), len, &w, &h, &comp, 1);
      if (!px) {
        *why = DecoderRefusal(f);
        return false;
      }
      for (size_t i = 0; i < count; ++i) {
        img.pixels[2 * i] = uint8_t(px[i]);
        img.pixels[2 * i + 1] = uint8_t(px[i] >> 8);
      }
      stbi_image_free(px);
    } else {
      stbi_uc* px = stbi_load_from_memory(b.data(), len, &w, &h, &comp, 1);
      if (!px) {
        *why = DecoderRefusal(f);
        return false;
      }
      for (size_t i = 0; i < count; ++i) img.pixels[2 * i] = px[i];
      stbi_image_free(px);
    }
    img.width = w;
    img.height = h;
  } else {
    *why = kNotAMask;
    return false;
  }
  *out = std::move(img);
  return true;
}

// ---------------------------------------------------------------- encoding

struct Sink {
  Bytes* out;
  bool failed;
};

void SinkWrite(void* context, void* data, int size) {
  Sink* s = static_cast<Sink*>(context);
  if (s->failed || size <= 0) return;
  try {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    s->out->insert(s->out->end(), p, p + size);
  } catch (const std::bad_alloc&) {
    s->failed = true;
  }
}

void PutChunk(Bytes* out, const char* type, const uint8_t* data, size_t len) {
  PutBe32(out, uint32_t(len));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  if (len) out->insert(out->end(), data, data + len);
  PutBe32(out, Crc32(out->data() + start, len + 4));
}

// A 16-bit grey PNG: stb_image_write has no 16-bit samples, but its deflate
// is all a PNG needs besides the chunks.
bool EncodeMaskPng(const Image& img, Bytes* out, std::string* why) {
  const size_t w = size_t(img.width), h = size_t(img.height);
  Bytes raw;
  raw.reserve((1 + 2 * w) * h);
  for (size_t y = 0; y < h; ++y) {
    raw.push_back(0);  // filter: none
    const uint8_t* row = img.pixels.data() + y * w * 2;
    for (size_t x = 0; x < w; ++x) {
      raw.push_back(row[2 * x + 1]);  // big-endian samples
      raw.push_back(row[2 * x]);
    }
  }
  int zlen = 0;
  unsigned char* z = stbi_zlib_compress(raw.data(), int(raw.size()), &zlen, 8);
  if (!z) {
    *why = "not enough memory to encode it";
    return false;
  }
  std::unique_ptr<unsigned char, void (*)(void*)> keep(z, std::free);
  uint8_t ihdr[13];
  const uint32_t dims[2] = {uint32_t(img.width), uint32_t(img.height)};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 4; ++i) ihdr[4 * k + i] = uint8_t(dims[k] >> (24 - 8 * i));
  ihdr[8] = 16;  // bit depth
  ihdr[9] = 0;   // grey
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  out->insert(out->end(), reinterpret_cast<const uint8_t*>("\x89PNG\r\n\x1a\n"),
              reinterpret_cast<const uint8_t*>("\x89PNG\r\n\x1a\n") + 8);
  PutChunk(out, "IHDR", ihdr, sizeof ihdr);
  PutChunk(out, "IDAT", z, size_t(zlen));
  PutChunk(out, "IEND", nullptr, 0);
  return true;
}

bool EncodeMaskPgm(const Image& img, Bytes* out) {
  const std::string header = "P5\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n65535\n";
  out->assign(header.begin(), header.end());
  const size_t count = size_t(img.width) * size_t(img.height);
  out->resize(header.size() + count * 2);
  uint8_t* d = out->data() + header.size();
  for (size_t i = 0; i < count; ++i) {
    d[2 * i] = img.pixels[2 * i + 1];
    d[2 * i + 1] = img.pixels[2 * i];
  }
  return true;
}

bool Encode(const std::string& ext, const Image& img, Bytes* out, std::string* why) {
  if (img.mapType == 2) {
    if (ext == "pgm") return EncodeMaskPgm(img, out);
    return EncodeMaskPng(img, out, why);
  }
  Sink sink{out, false};
  const void* px = img.pixels.data();
  int ok = 0;
  if (ext == "png") {
    ok = stbi_write_png_to_func(SinkWrite, &sink, img.width, img.height, 3, px, img.width * 3);
  } else if (ext == "bmp") {
    ok = stbi_write_bmp_to_func(SinkWrite, &sink, img.width, img.height, 3, px);
  } else if (ext == "tga") {
    ok = stbi_write_tga_to_func(SinkWrite, &sink, img.width, img.height, 3, px);
  } else if (ext == "jpg") {
    ok = stbi_write_jpg_to_func(SinkWrite, &sink, img.width, img.height, 3, px, 95);
  }
  if (!ok || sink.failed || out->empty()) {
    *why = sink.failed ? "not enough memory to encode it" : "the encoder failed";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- replacing the file

#ifdef _WIN32
std::string WindowsReason(DWORD e) {
  switch (e) {
    case ERROR_ACCESS_DENIED: return "permission denied, or the file is in use";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "the file is in use";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "the disk is full";
    case ERROR_PATH_NOT_FOUND: return "the folder does not exist";
    default: return "Windows error " + std::to_string(unsigned(e));
  }
}
#endif

bool IsSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\' || c == ':';
#else
  return c == '/';
#endif
}

// Writes the bytes to a new file beside the target and renames it over the
// target. On any failure the temporary is removed and the target untouched.
bool ReplaceFile(const std::string& path, const Bytes& bytes, std::string* why) {
  if (path.empty()) {
    *why = "no file name";
    return false;
  }
  size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  const std::string folder = path.substr(0, cut);
  std::string base = path.substr(cut);
  if (base.empty()) {
    *why = "no file name";
    return false;
  }
#ifdef _WIN32
  // Elsewhere the rename itself refuses to replace a folder; Windows would
  // only say "access denied".
  if (PathKind(path) == 2) {
    *why = WriteReason(EISDIR);
    return false;
  }
#endif
  if (base.size() > 64) base.resize(64);  // room for the suffix within a name's limit
#ifdef _WIN32
  const unsigned long pid = static_cast<unsigned long>(_getpid());
#else
  const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
  static std::atomic<unsigned> counter{0};

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder + "." + base + "." + std::to_string(pid) + "-" + std::to_string(counter++) + ".tmp";
#ifdef _WIN32
    fd = _open(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0 && errno != EEXIST) {
      *why = WriteReason(errno);
      return false;
    }
  }
  if (fd < 0) {
    *why = "cannot create a temporary file beside it";
    return false;
  }
  auto discard = [&](int e) {
#ifdef _WIN32
    _close(fd);
    _unlink(temp.c_str());
#else
    ::close(fd);
    ::unlink(temp.c_str());
#endif
    *why = WriteReason(e);
    return false;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t piece = bytes.size() - done < (size_t(1) << 24) ? bytes.size() - done : (size_t(1) << 24);
#ifdef _WIN32
    const int wrote = _write(fd, bytes.data() + done, unsigned(piece));
#else
    const ssize_t wrote = ::write(fd, bytes.data() + done, piece);
#endif
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    if (wrote == 0) return discard(ENOSPC);
    done += size_t(wrote);
  }
#ifdef _WIN32
  if (_close(fd) != 0) {
    const int e = errno;
    _unlink(temp.c_str());
    *why = WriteReason(e);
    return false;
  }
  if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD e = GetLastError();
    _unlink(temp.c_str());
    *why = WindowsReason(e);
    return false;
  }
#else
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    *why = WriteReason(e);
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    *why = WriteReason(e);
    return false;
  }
#endif
  return true;
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Everything after the file is in memory; false with the reason.
bool Decode(const Bytes& bytes, int32_t mapType, Image* image, std::string* why) {
  if (!image) {
    *why = "no image to read into";
    return false;
  }
  if (mapType != 2 && mapType != 3) {
    *why = "map type " + std::to_string(mapType) + " cannot be read from a file";
    return false;
  }
  if (bytes.empty()) {
    *why = "the file is empty";
    return false;
  }
  if (int64_t(bytes.size()) > kMaxImageFileBytes) {
    *why = "the file is too large (over 1 GiB)";
    return false;
  }
  const Format f = Sniff(bytes);
  if (f == Format::kUnknown) {
    *why = "unknown image format";
    return false;
  }
  Verdict v = CheckStructure(f, bytes);
  if (!v.ok) {
    *why = v.why;
    return false;
  }
  Image result;
  if (!(mapType == 3 ? DecodeRgb(f, bytes, &result, why) : DecodeMask(f, bytes, &result, why))) return false;
  *image = std::move(result);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- the interface

bool ReadImageFile(const std::string& path, int32_t mapType, Image* image, std::string* error) {
  const std::string prefix = "cannot read image file '" + path + "': ";
  try {
    std::string why;
    if (!image) {
      SetError(error, prefix + "no image to read into");
      return false;
    }
    if (mapType != 2 && mapType != 3) {
      SetError(error, prefix + "map type " + std::to_string(mapType) + " cannot be read from a file");
      return false;
    }
    Bytes bytes;
    if (!ReadWholeFile(path, &bytes, &why) || !Decode(bytes, mapType, image, &why)) {
      SetError(error, prefix + why);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    SetError(error, prefix + "not enough memory");
    return false;
  }
}

bool ReadImageBytes(const uint8_t* data, size_t size, int32_t mapType, Image* image, std::string* error) {
  const std::string prefix = "cannot read image: ";
  try {
    std::string why;
    if (int64_t(size) > kMaxImageFileBytes) {
      SetError(error, prefix + "the file is too large (over 1 GiB)");
      return false;
    }
    const Bytes bytes = size ? Bytes(data, data + size) : Bytes();
    if (!Decode(bytes, mapType, image, &why)) {
      SetError(error, prefix + why);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    SetError(error, prefix + "not enough memory");
    return false;
  }
}

bool WriteImageFile(const std::string& path, const std::string& ext, const Image& image, std::string* error) {
  const std::string prefix = "cannot write image file '" + path + "': ";
  try {
    const std::string e = NormalExt(ext);
    if (image.mapType != 2 && image.mapType != 3) {
      SetError(error, prefix + "map type " + std::to_string(image.mapType) + " cannot be saved to a file");
      return false;
    }
    if (!CanWriteFormat(e, image.mapType)) {
      SetError(error, prefix + "the format '" + ext + "' cannot be written for " +
                          (image.mapType == 2 ? "a cluster mask" : "an RGB image"));
      return false;
    }
    const int64_t w = image.width, h = image.height;
    if (w <= 0 || h <= 0 || w > kMaxImageEdge || h > kMaxImageEdge || w * h > kMaxImagePixels) {
      SetError(error, prefix + "bad image size " + std::to_string(w) + " x " + std::to_string(h));
      return false;
    }
    const size_t pixelSize = image.mapType == 2 ? 2 : 3;
    if (image.pixels.size() != size_t(w) * size_t(h) * pixelSize) {
      SetError(error, prefix + "the pixel data does not match the image size");
      return false;
    }
    Bytes encoded;
    std::string why;
    if (!Encode(e, image, &encoded, &why) || !ReplaceFile(path, encoded, &why)) {
      SetError(error, prefix + why);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    SetError(error, prefix + "not enough memory");
    return false;
  }
}

bool CanWriteFormat(const std::string& ext, int32_t mapType) {
  const std::string e = NormalExt(ext);
  if (mapType == 3) return e == "bmp" || e == "png" || e == "tga" || e == "jpg";
  if (mapType == 2) return e == "pgm" || e == "png";
  return false;
}

}  // namespace qhost
