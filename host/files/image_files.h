// Image files for the reference host: reading with a real image library,
// writing through a temporary beside the target, renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/files/types.h"

namespace qhost {

// Reads a file as the map type asked for: 3 converts grey, grey-alpha,
// paletted and RGBA (8 or 16 bits; deeper bands scaled as `options` says) to
// RGB; 2 reads a mask saved by WriteImageFile. On failure, false and a
// one-line message naming the file and the reason.
// Read: PNG, JPEG, BMP, TGA, GIF (its first frame) and binary PNM (P5, P6),
// told apart by their first bytes, not by the name, and checked before they
// are decoded; in native builds also every raster of the GDAL drivers
// allowed (AllowedGdalDrivers: GeoTIFF, JPEG 2000, ERDAS Imagine), with its
// georeference. Masks: one band of 8 or 16 bits (grey PGM, PNG, GeoTIFF). A
// failed read leaves *image as it was.
bool ReadImageFile(const std::string& path, int32_t mapType, Image* image, std::string* error);
bool ReadImageFile(const std::string& path, int32_t mapType, const ReadOptions& options, Image* image,
                   std::string* error);
// Adds n pixels (RGB, and their validity: 0 no data) to the counts of
// `validity`: how many hold no data, and whether those share one colour.
void TallyInvalid(const uint8_t* rgb, const uint8_t* valid, size_t n, Validity* validity);
// The same for a file's bytes already in memory (the message names no file).
bool ReadImageBytes(const uint8_t* data, size_t size, int32_t mapType, Image* image, std::string* error);
bool ReadImageBytes(const uint8_t* data, size_t size, int32_t mapType, const ReadOptions& options, Image* image,
                    std::string* error);
// Writes in the format of the extension ("bmp", "png", "tga", "jpg", "pgm" ...),
// to a temporary beside the file, renamed over it, so a failed write leaves
// an existing file whole.
// RGB: "bmp" (24-bit), "png", "tga" (run-length encoded), "jpg" or "jpeg"
// (quality 95). Masks: "pgm" (16-bit, big-endian) and "png" (16-bit grey).
// Both, in native builds: "tif" or "tiff" (GeoTIFF, tiled, DEFLATE). A size
// the format's header cannot hold is refused before anything is written. A
// georeferenced image gets a world file and a .prj beside a PNG, JPEG or BMP
// file, each written the same way.
bool WriteImageFile(const std::string& path, const std::string& ext, const Image& image, std::string* error);
// True when the host can write files of this extension (case-insensitive) for that map type.
bool CanWriteFormat(const std::string& ext, int32_t mapType);
// True where GDAL reads the image files (native builds); false where stb
// does (the 32-bit Windows build).
bool ImageFilesThroughGdal();

}  // namespace qhost
