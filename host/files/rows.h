// Image files read and written one row at a time, for maps too large to be
// gathered into one block of memory (file-backed mosaics): uncompressed
// 24-bit BMP and binary PPM are read row by row, and the files whose format
// has a row decoder (PNG: RGB, grey and masks) decoded row by row from the
// file mapped; BMP (RGB), 16-bit PGM
// (cluster masks) and PNG (both) are written row by row, and GeoTIFF (both,
// native builds) tile by tile, through a temporary beside the target that
// replaces it only when complete. Which format does what is its entry's in
// the table of formats (formats/format.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qhost {

struct RowImageHeader {
  int32_t width = 0;
  int32_t height = 0;
  bool bottomUp = false;  // the first row in the file is the last row of the image
  bool bgr = false;       // blue, green, red in the file
  uint64_t dataOffset = 0;
  uint64_t rowStride = 0;  // bytes of one row in the file, padding included
};

// True when the file is an RGB image that can be read row by row (a 24-bit
// uncompressed BMP, or a binary PPM of 8-bit samples), with its header.
bool ProbeRowImage(const std::string& path, RowImageHeader* header);

// Reads the rows of a probed file in file order, handing each to put(y, rgb)
// (3 bytes a pixel, R G B) for its image row y; put answering false stops.
// False with a one-line message naming the file on failure.
bool ReadImageRows(const std::string& path, const RowImageHeader& header,
                   const std::function<bool(int32_t y, const uint8_t* rgb)>& put, std::string* error);

// A file whose format decodes it row by row (its entry's decodeRows; PNG
// cluster masks too), its bytes mapped, not read into memory, while it is
// decoded: for a map kept on disk.
class RowStream {
 public:
  RowStream();
  ~RowStream();
  // True when the file (as this map type) is one to decode row by row and
  // keptOnDisk says a map of its size is; false, with nothing said, when it
  // is read whole.
  bool Open(const std::string& path, int32_t mapType,
            const std::function<bool(int32_t width, int32_t height)>& keptOnDisk);
  // Against `limit`, the bytes the memory limit lets maps hold (0: no
  // limit): empty when the file can be read as Open left it; else the
  // refusal, naming the file and what would work. After Open said true, the
  // decoder's own memory beside its rows (a progressive JPEG's
  // coefficients) counts; after it said false, the whole decode of a file
  // kept on disk of a format read row by row that this file cannot be (an
  // interlaced PNG, one with a palette or transparency ...). A damaged file
  // past the limit gets the whole decode's message instead.
  std::string PastLimit(uint64_t limit) const;
  int32_t Width() const;
  int32_t Height() const;
  // The file's structure checked as a whole decode checks it, then every
  // row in image order handed to put(y, row) (the map's own pixel bytes);
  // false with a one-line message naming the file, the same as a whole
  // decode's, when the file fails, or when put does (the tile store); and
  // "... the file changed while it was read" when another process shortened
  // it meanwhile.
  bool Read(const std::function<bool(int32_t y, const uint8_t* row)>& put, std::string* error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_, declined_;
  int32_t wholeWidth_ = 0, wholeHeight_ = 0;
};

// True when maps of this type can be written row by row in this format.
bool CanWriteRows(const std::string& ext, int32_t mapType);

// Empty when a file of this format can hold a map of this size; else the
// reason, naming a format that can.
std::string RowFormatLimit(const std::string& ext, int32_t mapType, int32_t width, int32_t height);

// Writes a map as rows that get(y, row) fills (the map's own pixel bytes:
// R G B for RGB, a little-endian 16-bit index for a mask), in the order the
// format stores them. get answering false fails the write; the target is then
// left as it was. False with a one-line message naming the file on failure.
bool WriteImageRows(const std::string& path, const std::string& ext, int32_t mapType, int32_t width, int32_t height,
                    const std::function<bool(int32_t y, uint8_t* row)>& get, std::string* error);

struct Georef;
// True when maps of this type kept on disk can be written tile by tile in
// this format (GeoTIFF, in native builds).
bool CanWriteTiles(const std::string& ext, int32_t mapType);
// Writes a map tile by tile (a tiled GeoTIFF, BigTIFF past 4 GiB, with its
// georeference): tile(tx, ty) gives the memory of a tile of tileSize x
// tileSize pixels (null fails the write). The same temporary and the same
// failures as WriteImageRows.
bool WriteImageTiles(const std::string& path, const std::string& ext, int32_t mapType, int32_t width, int32_t height,
                     int32_t tileSize, const Georef& georef,
                     const std::function<const uint8_t*(int32_t tx, int32_t ty)>& tile, std::string* error);

// The formats a map of this type kept on disk can be saved as, the way a
// refusal names them: ".bmp (up to 4 GiB), .png or as BigTIFF (.tif)".
std::string StoredMapFormats(int32_t mapType);
// True when a georeferenced image in this format gets a world file and a
// .prj beside it.
bool WritesGeorefBeside(const std::string& ext);
// The files beside an image of this name that say where it lies: its
// world file (x.pgw beside x.png), x.wld (which readers take in its place)
// and x.prj, for a format that keeps its georeference beside it (none
// otherwise). A save of the image writes or removes the first and the
// last; a read of it reads them all.
std::vector<std::string> GeorefSidecars(const std::string& imagePath);

}  // namespace qhost
