// The parts of the host's image files, shared between the sources that do
// one job each: reading a file into memory (read_file.cpp), the formats
// (formats/: each one's structure check, decoders and writers, in one
// table), the general decoders (decode_stb.cpp, and decode_gdal.cpp in
// native builds), stb's encoders (encode_stb.cpp), georeference beside an
// image (georef_files.cpp), and replacing the target file through a
// temporary (replace.cpp). image_files.cpp puts them together behind
// image_files.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <functional>

#include "host/files/image_files.h"

namespace qhost {
namespace imagefiles {

using Bytes = std::vector<uint8_t>;

// Bytes to be read, not owned: a file's contents in memory or mapped
// (FileContents), or a caller's buffer.
class ByteSpan {
 public:
  ByteSpan() = default;
  ByteSpan(const Bytes& b) : p_(b.data()), n_(b.size()) {}  // NOLINT: every Bytes reads as one
  ByteSpan(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const uint8_t& operator[](size_t i) const { return p_[i]; }
  const uint8_t* begin() const { return p_; }
  const uint8_t* end() const { return p_ + n_; }

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// ---------------------------------------------------------------- byte order

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | uint32_t(p[1]); }
inline uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// The CRC-32 of PNG chunks and zlib (the library's: libdeflate's where the
// build has it, else zlib's).
uint32_t Crc32(const uint8_t* p, size_t n);

// Paeth's predictor without branches (the choice is as unpredictable as
// the picture): a left, b above, c above left.
inline int Paeth(int a, int b, int c) {
  const int bc = b - c, ac = a - c;
  const int pa = bc < 0 ? -bc : bc;  // |p - a| with p = a + b - c
  const int pb = ac < 0 ? -ac : ac;  // |p - b|
  const int pc = ac + bc < 0 ? -(ac + bc) : ac + bc;  // |p - c|
  const int bOrC = pb <= pc ? b : c;
  return pa <= pb && pa <= pc ? a : bOrC;
}

inline void PutBe32(Bytes* out, uint32_t v) {
  out->push_back(uint8_t(v >> 24));
  out->push_back(uint8_t(v >> 16));
  out->push_back(uint8_t(v >> 8));
  out->push_back(uint8_t(v));
}

// ---------------------------------------------------------------- reading the file

// The one-line reason for an error code of the C library, for reading.
std::string ReadReason(int e);
// 0 when missing (errno set), 1 a file or other non-folder, 2 a folder.
int PathKind(const std::string& path);
// A whole file's bytes: read into memory of their own or the file mapped
// read-only (by ReadWholeFile in the Windows build, by MapFile in both),
// for as long as this lives.
class FileContents {
 public:
  FileContents() = default;
  ~FileContents();
  FileContents(const FileContents&) = delete;
  FileContents& operator=(const FileContents&) = delete;
  ByteSpan bytes() const { return mapped_ != nullptr ? ByteSpan(mapped_, mappedSize_) : ByteSpan(read_); }
  // The pages of a mapped file before this offset let go of (read again
  // from the file should they be touched again): a file read once from
  // start to end then holds only the memory of the part being read.
  void LetGoBefore(size_t offset);
  // True once a page of the mapping was found gone (the file shortened by
  // another process since it was mapped): its bytes from there on read as
  // zeros, so whatever was decoded from them is not the file's. Cheap: those
  // who read mapped bytes ask it after each piece they decode.
  bool PageGone() const;
  // That, or the file now shorter than it was mapped (the bytes past its
  // end in its last page read as zeros, and no page need be gone): a
  // system call, asked where a read fails and at its end.
  bool Changed() const;

 private:
  friend bool ReadWholeFile(const std::string& path, FileContents* contents, std::string* why);
  friend bool MapFile(const std::string& path, FileContents* contents);
  Bytes read_;
  const uint8_t* mapped_ = nullptr;
  size_t mappedSize_ = 0;
#ifdef _WIN32
  void* file_ = nullptr;  // the mapped file's handle, held open for its sharing rules
#else
  int guard_ = -1;  // its entry among the mappings that a bus error is checked against
  int fd_ = -1;     // the mapped file, held open to tell whether it was shortened
#endif
};
// How a load names a file that Changed() says was shortened under it.
constexpr const char* kFileChanged = "the file changed while it was read";
// The whole file mapped read-only (up to kMaxImageFileBytes), for a decoder
// that reads it once from start to end; false, with nothing said, where it
// cannot be (not a plain file on a disk, empty, too large, too many files
// mapped at once): then it is read. A file that another process shortens
// meanwhile does not stop this one: see Changed().
bool MapFile(const std::string& path, FileContents* contents);
// The whole file, up to kMaxImageFileBytes; false with the reason.
bool ReadWholeFile(const std::string& path, FileContents* contents, std::string* why);
// The first bytes of the file (at most `limit`), enough to tell its format
// before the whole file is read; false with the reason (missing, a folder,
// empty, unreadable).
bool ReadFileHead(const std::string& path, size_t limit, Bytes* head, std::string* why);

// ---------------------------------------------------------------- structure checks

enum class Format { kUnknown, kPng, kJpeg, kGif, kBmp, kPnm, kTga, kTiff };

// "PNG", "JPEG" ... as messages about files read name them.
const char* FormatName(Format f);
// The format the decoder will decode the file as, from its first bytes.
Format Sniff(ByteSpan b);

// The outcome of a check: what went wrong, if anything.
struct Verdict {
  bool ok = true;
  std::string why;
};
inline Verdict Fine() { return Verdict{}; }
inline Verdict Bad(const std::string& why) { return Verdict{false, why}; }
inline Verdict Truncated(Format f) { return Bad(std::string("truncated ") + FormatName(f) + " file"); }
inline Verdict Corrupt(Format f, const std::string& detail) {
  return Bad(std::string("corrupt ") + FormatName(f) + " file (" + detail + ")");
}

// The declared size against the host's limits, before any pixel is decoded.
Verdict SizeAllowed(Format f, int64_t w, int64_t h);

// The header of a binary PNM file (P5 grey, P6 RGB).
struct PnmHeader {
  int channels = 0;
  int64_t width = 0, height = 0;
  uint32_t maxval = 0;
  size_t data = 0;  // offset of the first sample
  size_t SampleBytes() const { return maxval > 255 ? 2 : 1; }
};
Verdict ParsePnm(ByteSpan b, PnmHeader* hdr);

// The file's structure walked far enough to tell a truncated or damaged file
// from a good one, its declared size checked first.
Verdict CheckStructure(Format f, ByteSpan b);

// Where a good JPEG's SOI marker starts, after any fill bytes before it.
size_t JpegSoiOffset(ByteSpan b);

// ---------------------------------------------------------------- decoding

// A file that passed CheckStructure, decoded as RGB (map type 3) or as a
// cluster mask (map type 2).
bool DecodeRgb(Format f, ByteSpan b, Image* out, std::string* why);
bool DecodeMask(Format f, ByteSpan b, Image* out, std::string* why);
// The common PNG files (8-bit grey, grey-alpha, RGB, RGBA, not interlaced,
// no transparency chunk) as RGB, with their alpha band when keepAlpha, as
// the general decoder reads them; false, with nothing said, for any other
// file or anything amiss in it, which the general decoder then reads or
// refuses. Only for files that passed CheckStructure.
bool DecodePngDirect(ByteSpan b, bool keepAlpha, Image* out);
// Runs of Paeth-filtered RGB rows are unfiltered in one vector form where
// the processor has it, else by the plain form; the tests run both. Not for
// use while images are being decoded.
enum class PaethForm { kChosen, kPlain };
// Whether a checked PNG's image data is one whole zlib stream, its checksum
// right, of at least the image's bytes, as both builds ask of every PNG
// (libpng through GDAL lets a wrong stream checksum pass); false with the
// reason.
bool PngImageDataWhole(ByteSpan b, std::string* why);
void SetPaethForm(PaethForm f);
bool PaethVectorAvailable();
#ifdef QHOST_WITH_GDAL
// Through GDAL: a file of a format above (checked) from its bytes, with its
// one driver; or any raster from its bytes (Format::kUnknown) or by its path,
// with the allowed drivers. GdalIdentifies looks at the file's first bytes.
bool DecodeGdalBytes(Format f, ByteSpan b, int32_t mapType, const ReadOptions& options, Image* out,
                     std::string* why);
bool DecodeGdalPath(const std::string& path, int32_t mapType, const ReadOptions& options, Image* out,
                    std::string* why);
bool GdalIdentifies(const std::string& path);
#endif

// ---------------------------------------------------------------- encoding

// An RGB image as TGA (run-length encoded) or JPEG (quality 95), by stb.
bool EncodeTga(const Image& img, Bytes* out, std::string* why);
bool EncodeJpeg(const Image& img, Bytes* out, std::string* why);
// Rows of a map as a writer asks for them: get(y, row) fills row y with the
// map's own bytes (R G B; a little-endian 16-bit index for a mask), false
// when it cannot.
using RowSource = std::function<bool(int32_t y, uint8_t* row)>;

// ---------------------------------------------------------------- georeference beside the image

// The world file of the image's own format ("x.pgw" beside "x.png") and
// the coordinate system ("x.prj", when known), each written through a
// temporary; for an image without georeference, those two left by an
// earlier image of the name are removed, so that they cannot place it.
bool WriteGeorefSidecars(const std::string& imagePath, const Georef& georef, std::string* why);
// The name of a file beside the image: its name with this extension.
std::string SidecarPath(const std::string& imagePath, const char* ext);
// The extension of the image's own world file ("pgw" for "x.png").
std::string WorldFileExtension(const std::string& imagePath);
#ifdef QHOST_WITH_GDAL
// A world file and a .prj beside an image that holds no georeference itself.
void ReadSidecarGeoref(const std::string& imagePath, Georef* georef);
#endif

// ---------------------------------------------------------------- replacing the file

// Writes the bytes to a new file beside the target and renames it over the
// target. On any failure the temporary is removed and the target untouched.
bool WriteThroughTemporary(const std::string& path, const Bytes& bytes, std::string* why);

}  // namespace imagefiles
}  // namespace qhost
