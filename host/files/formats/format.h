// The host's image-file formats, one entry each: how its files are told
// apart and checked before they are decoded, who decodes them, and what the
// host writes in it (which maps, how large, whether row by row or tile by
// tile from a map kept on disk). Each format's own file (png.cpp, bmp.cpp,
// ...) defines its entry; table.cpp lists them, and every caller asks the
// table, so that what a format is and what can be written is said once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/files/internal.h"
#include "host/files/rows.h"

namespace qhost {
namespace imagefiles {

// Map types as bits of FileFormat::writes and ::rows.
constexpr unsigned kMaskMaps = 1u << 2, kRgbMaps = 1u << 3;
inline unsigned MapBit(int32_t mapType) { return mapType == 2 || mapType == 3 ? 1u << mapType : 0u; }

// Memory of tile (tx, ty) of a map kept on disk, tileSize x tileSize pixels
// of the map's bytes; null when it cannot be had.
using TileSource = std::function<const uint8_t*(int32_t tx, int32_t ty)>;

// Rows decoded one at a time from a file's bytes (which stay mapped while
// it lives), for a map kept on disk.
class RowDecoder {
 public:
  virtual ~RowDecoder() = default;
  int32_t width = 0, height = 0;
  // Memory it takes beside its rows once the first row is asked for (a
  // progressive JPEG's coefficients, held until its last scan is read),
  // known before any of it is taken.
  uint64_t heldBytes = 0;
  // The next row in image order, top first: width x 3 bytes R, G, B.
  // False with the reason when the file fails part way.
  virtual bool Next(uint8_t* rgb, std::string* why) = 0;
};

struct FileFormat {
  Format id;
  const char* name;   // files read: "corrupt PNG file"
  const char* title;  // files written: "the PGM format cannot hold ..."
  // The extensions it is written as, the normal one first; null-terminated.
  const char* const* extensions;

  // ---- reading (nulls: GDAL reads it by its path, in native builds)
  // Whether the first bytes are this format's, as stb tells them.
  bool (*sniff)(ByteSpan b);
  // The file walked far enough to tell a truncated or damaged file from a
  // good one, its declared size checked first.
  Verdict (*check)(ByteSpan b);
  // The common files of the format decoded by the host itself as RGB (with
  // their alpha band when keepAlpha); false, with nothing said, for any
  // other file, which the general decoder then reads or refuses.
  bool (*decodeDirect)(ByteSpan b, bool keepAlpha, Image* out);
  // GDAL's drivers that decode it from memory in native builds (and a name
  // they recognise); null: stb decodes it there too, as it always has.
  const char* gdalDriver;
  const char* gdalExt;
  // The header of a file read row by row into a map kept on disk (RGB, from
  // its first bytes and its size); null or false: read whole.
  bool (*probeRows)(const uint8_t* head, size_t n, uint64_t fileSize, RowImageHeader* header);
  // The file decoded row by row for a map kept on disk, with the memory of a
  // few rows; null (and *why empty) when this file is read whole instead.
  std::unique_ptr<RowDecoder> (*decodeRows)(ByteSpan b, std::string* why);

  // ---- writing
  unsigned writes;  // the map types it writes
  int64_t maxEdge;  // the largest side its header states
  bool sidecars;    // a georeferenced image gets a world file and a .prj beside it
  // The whole image, checked against the above, through a temporary.
  bool (*write)(const std::string& path, const Image& image, std::string* why);
  // Maps kept on disk: row by row (the map types in `rows`), with the size
  // limit of that form (empty when the map fits; else why, naming a format
  // that can), or tile by tile.
  unsigned rows;
  bool (*writeRows)(const std::string& path, int32_t mapType, int32_t width, int32_t height, const RowSource& get,
                    std::string* why);
  std::string (*rowLimit)(int32_t mapType, int32_t width, int32_t height);
  bool (*writeTiles)(const std::string& path, int32_t mapType, int32_t width, int32_t height, int32_t tileSize,
                     const Georef& georef, const TileSource& tile, std::string* why);
  // How a refusal of a map kept on disk names it: ".bmp (up to 4 GiB)".
  const char* storedAdvice;
};

// The formats, in the order stb tells them apart (each sniff at least as
// wide as stb's, so that the checks look at the format stb then decodes);
// null-terminated.
const FileFormat* const* Formats();
// The format of an extension ("png", ".PNG", "jpeg"); null when none.
const FileFormat* FormatOfExtension(const std::string& ext);
// The entry of a format told by its first bytes.
const FileFormat& FormatOf(Format f);

// The formats' entries (each in its own file).
extern const FileFormat kBmpFormat, kPnmFormat, kPngFormat, kJpegFormat, kGifFormat, kTgaFormat, kTiffFormat;

// A PNG cluster mask (grey, 8 or 16 bits, not interlaced) decoded row by
// row like decodeRows, each row width x 2 bytes, the map's own (a
// little-endian 16-bit index); null (and *why empty) when it is read whole.
std::unique_ptr<RowDecoder> DecodePngMaskRows(ByteSpan b, std::string* why);

// Shared by the entries: true when the file starts with the signature, or is
// a shorter file (of at least `minimum` bytes) whose bytes all match its
// beginning (a truncated file of that kind).
bool StartsWith(ByteSpan b, const char* sig, size_t len, size_t minimum);
// A whole image's rows, for a row writer.
RowSource RowsOf(const Image& image);
// The bytes of an encoder written through a temporary that replaces the file.
bool WriteEncoded(const std::string& path, bool (*encode)(const Image&, Bytes*, std::string*), const Image& image,
                  std::string* why);

}  // namespace imagefiles
}  // namespace qhost
