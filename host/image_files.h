// Image files for the reference host: reading with a real image library,
// writing through a temporary beside the target, renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qhost {

// Pixels of one map: RGB (map type 3, 3 bytes a pixel: R, G, B) or a cluster
// mask (map type 2, 2 bytes a pixel: a little-endian unsigned 16-bit index).
struct Image {
  int32_t mapType = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // row after row, no padding
};

// The largest image the host accepts, in pixels (checked from the file's
// header, before decoding).
constexpr int64_t kMaxImagePixels = int64_t(1) << 28;  // 268 megapixels
constexpr int32_t kMaxImageEdge = 1 << 16;
// The largest file the host reads into memory to decode it.
constexpr int64_t kMaxImageFileBytes = int64_t(1) << 30;  // 1 GiB

// Reads a file as the map type asked for: 3 converts grey, grey-alpha and
// RGBA (8 or 16 bits) to RGB; 2 reads a mask saved by WriteImageFile. On
// failure, false and a one-line message naming the file and the reason.
// Read: PNG, JPEG, BMP, TGA, GIF (its first frame) and binary PNM (P5, P6),
// told apart by their contents, not by the name. Masks: 16-bit (or 8-bit)
// grey PGM or PNG. A failed read leaves *image as it was.
bool ReadImageFile(const std::string& path, int32_t mapType, Image* image, std::string* error);
// The same for a file's bytes already in memory (the message names no file).
bool ReadImageBytes(const uint8_t* data, size_t size, int32_t mapType, Image* image, std::string* error);
// Writes in the format of the extension ("bmp", "png", "tga", "jpg", "pgm" ...),
// to a temporary beside the file, renamed over it, so a failed write leaves
// an existing file whole.
// RGB: "bmp" (24-bit), "png", "tga" (run-length encoded), "jpg" or "jpeg"
// (quality 95). Masks: "pgm" (16-bit, big-endian) and "png" (16-bit grey).
bool WriteImageFile(const std::string& path, const std::string& ext, const Image& image, std::string* error);
// True when the host can write files of this extension (case-insensitive) for that map type.
bool CanWriteFormat(const std::string& ext, int32_t mapType);

}  // namespace qhost
