// Image files of the reference host: the interface of image_files.h, put
// together from the sources that do one job each (see internal.h). What a
// format is, and what can be written in it, is its entry in the table of
// formats (formats/format.h), which the reads and writes here ask.
#include "host/files/image_files.h"
#include "host/files/file_paths.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "host/files/formats/format.h"

namespace qhost {

using namespace imagefiles;

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// The first bytes read to tell a file's format before the whole file is.
constexpr size_t kHeadBytes = 64 * 1024;

bool CheckReadArguments(int32_t mapType, Image* image, std::string* why) {
  if (!image) {
    *why = "no image to read into";
    return false;
  }
  if (mapType != 2 && mapType != 3) {
    *why = "map type " + std::to_string(mapType) + " cannot be read from a file";
    return false;
  }
  return true;
}

// A file of a format the host checks itself, in memory; false with the reason.
bool DecodeChecked(Format f, ByteSpan bytes, int32_t mapType, const ReadOptions& options, Image* image,
                   std::string* why) {
  Verdict v = CheckStructure(f, bytes);
  if (!v.ok) {
    *why = v.why;
    return false;
  }
  // The common files that the host decodes itself (the same pixels, with
  // the alpha band where GDAL would have kept it, in a fraction of the
  // time); then GDAL's driver where the format has one; then stb.
  // (GDAL's drivers of BMP, TGA, GIF and PNM decode files of theirs that
  // the host has always read to other pixels or not at all: a GIF's first
  // frame without its place on the screen and with its transparent colour,
  // BMP bit-field layouts, colour-mapped TGA, PNM headers GDAL's parser
  // does not take. Those formats have no driver in the table.)
  const FileFormat& format = FormatOf(f);
  Image result;
  if (format.decodeDirect != nullptr && mapType == 3 && !options.generalPng && !options.stb &&
      format.decodeDirect(bytes, ImageFilesThroughGdal(), &result)) {
    *image = std::move(result);
    return true;
  }
#ifdef QHOST_WITH_GDAL
  if (format.gdalDriver != nullptr && !options.stb) {
    if (!DecodeGdalBytes(f, bytes, mapType, options, &result, why)) return false;
    *image = std::move(result);
    return true;
  }
#endif
  if (!(mapType == 3 ? DecodeRgb(f, bytes, &result, why) : DecodeMask(f, bytes, &result, why))) return false;
  *image = std::move(result);
  return true;
}

// Everything after the file is in memory; false with the reason.
bool Decode(ByteSpan bytes, int32_t mapType, const ReadOptions& options, Image* image, std::string* why) {
  if (!CheckReadArguments(mapType, image, why)) return false;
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
#ifdef QHOST_WITH_GDAL
    if (!options.stb) {
      Image result;
      if (!DecodeGdalBytes(f, bytes, mapType, options, &result, why)) return false;
      *image = std::move(result);
      return true;
    }
#endif
    *why = "unknown image format";
    return false;
  }
  return DecodeChecked(f, bytes, mapType, options, image, why);
}

bool ReadFile(const std::string& path, int32_t mapType, const ReadOptions& options, Image* image, std::string* why) {
  if (!CheckReadArguments(mapType, image, why)) return false;
  // A device or a pipe is refused before it is opened: nothing waits on a
  // pipe, nothing reads an endless device. (The size limit is the reader's:
  // the formats read into memory have one, GDAL reads GeoTIFFs in blocks.)
  if (!CheckInputFile(path, INT64_MAX, why)) return false;
  // The format from the first bytes: a file of no known kind is refused
  // before it is read whole.
  Bytes head;
  if (!ReadFileHead(path, kHeadBytes, &head, why)) return false;
  if (Sniff(head) == Format::kUnknown) {
#ifdef QHOST_WITH_GDAL
    // GeoTIFF, JPEG 2000, ERDAS Imagine ...: GDAL reads them from the file
    // (and the files beside it that belong to it), block by block.
    if (!options.stb && GdalIdentifies(path)) {
      Image result;
      if (!DecodeGdalPath(path, mapType, options, &result, why)) return false;
      *image = std::move(result);
      return true;
    }
#endif
    *why = "unknown image format";
    return false;
  }
  FileContents contents;
  if (!ReadWholeFile(path, &contents, why)) return false;
  const ByteSpan bytes = contents.bytes();
  if (!DecodeChecked(Sniff(bytes), bytes, mapType, options, image, why)) return false;
#ifdef QHOST_WITH_GDAL
  if (!image->georef.valid && !options.stb) ReadSidecarGeoref(path, &image->georef);
#endif
  return true;
}

// Which pixels of an RGB image just read hold no data: GDAL's mask, else an
// alpha of 0; the mask is dropped when every pixel holds data.
void CompleteValidity(Image* image) {
  Validity& v = image->validity;
  if (image->mapType != 3) return;
  const size_t n = size_t(image->width) * size_t(image->height);
  if (v.mask.empty() && image->alpha.size() == n) {
    v.mask.resize(n);
    for (size_t i = 0; i < n; ++i) v.mask[i] = image->alpha[i] != 0 ? 255 : 0;
    v.source = "alpha band";
  }
  if (v.mask.size() != n || image->pixels.size() != n * 3) {
    image->validity = Validity();
    return;
  }
  TallyInvalid(image->pixels.data(), v.mask.data(), n, &v);
  if (v.invalid == 0) {
    image->validity = Validity();
    return;
  }
  if (!v.oneColour) return;
  v.validOfColour = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = image->pixels.data() + i * 3;
    if (v.mask[i] != 0 && p[0] == v.colour[0] && p[1] == v.colour[1] && p[2] == v.colour[2]) ++v.validOfColour;
  }
}

}  // namespace

// ---------------------------------------------------------------- the interface

void TallyInvalid(const uint8_t* rgb, const uint8_t* valid, size_t n, Validity* v) {
  for (size_t i = 0; i < n; ++i) {
    if (valid[i] != 0) continue;
    const uint8_t* p = rgb + i * 3;
    if (v->invalid == 0) {
      std::memcpy(v->colour, p, 3);
    } else if (v->oneColour && std::memcmp(v->colour, p, 3) != 0) {
      v->oneColour = false;
    }
    ++v->invalid;
  }
}

namespace {
// A read of either kind: its reason after the prefix when it fails, memory
// running out a failure like any other, the validity made whole when it works.
template <typename Read>
bool GuardedRead(const std::string& prefix, Image* image, std::string* error, Read read) {
  try {
    std::string why;
    if (!read(&why)) {
      SetError(error, prefix + why);
      return false;
    }
    CompleteValidity(image);
    return true;
  } catch (const std::bad_alloc&) {
    SetError(error, prefix + "not enough memory");
    return false;
  }
}
}  // namespace

bool ReadImageFile(const std::string& path, int32_t mapType, Image* image, std::string* error) {
  return ReadImageFile(path, mapType, ReadOptions(), image, error);
}

bool ReadImageFile(const std::string& path, int32_t mapType, const ReadOptions& options, Image* image,
                   std::string* error) {
  return GuardedRead(CannotReadImage(path), image, error,
                     [&](std::string* why) { return ReadFile(path, mapType, options, image, why); });
}

bool ReadImageBytes(const uint8_t* data, size_t size, int32_t mapType, Image* image, std::string* error) {
  return ReadImageBytes(data, size, mapType, ReadOptions(), image, error);
}

bool ReadImageBytes(const uint8_t* data, size_t size, int32_t mapType, const ReadOptions& options, Image* image,
                    std::string* error) {
  return GuardedRead("cannot read image: ", image, error, [&](std::string* why) {
    if (int64_t(size) > kMaxImageFileBytes) {
      *why = "the file is too large (over 1 GiB)";
      return false;
    }
    return Decode(ByteSpan(data, size), mapType, options, image, why);
  });
}

bool WriteImageFile(const std::string& path, const std::string& ext, const Image& image, std::string* error) {
  const std::string prefix = "cannot write image file '" + path + "': ";
  try {
    if (IsGdalVirtualPath(path)) {
      SetError(error, prefix + kNotAnOutputFile);
      return false;
    }
    if (image.mapType != 2 && image.mapType != 3) {
      SetError(error, prefix + "map type " + std::to_string(image.mapType) + " cannot be saved to a file");
      return false;
    }
    const FileFormat* format = FormatOfExtension(ext);
    if (format == nullptr || (format->writes & MapBit(image.mapType)) == 0) {
      SetError(error, prefix + "the format '" + ext + "' cannot be written for " +
                          (image.mapType == 2 ? "a cluster mask" : "an RGB image"));
      return false;
    }
    const int64_t w = image.width, h = image.height;
    if (w <= 0 || h <= 0 || w > kMaxImageEdge || h > kMaxImageEdge || w * h > kMaxImagePixels) {
      SetError(error, prefix + "bad image size " + std::to_string(w) + " x " + std::to_string(h));
      return false;
    }
    // A header field too narrow for the size would be written as 0 and the
    // file could not be read back.
    const int64_t edge = format->maxEdge;
    if (w > edge || h > edge) {
      SetError(error, prefix + "the " + format->title + " format cannot hold an image of " + std::to_string(w) +
                          " x " + std::to_string(h) + " pixels (at most " + std::to_string(edge) +
                          " pixels a side)");
      return false;
    }
    const size_t pixelSize = image.mapType == 2 ? 2 : 3;
    if (image.pixels.size() != size_t(w) * size_t(h) * pixelSize) {
      SetError(error, prefix + "the pixel data does not match the image size");
      return false;
    }
    std::string why;
    if (!format->write(path, image, &why)) {
      SetError(error, prefix + why);
      return false;
    }
    // Where the image lies on the ground: inside a GeoTIFF, else in a world
    // file and a .prj beside it (removed when it lies nowhere).
    if (format->sidecars && !WriteGeorefSidecars(path, image.georef, &why)) {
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
  const FileFormat* format = FormatOfExtension(ext);
  return format != nullptr && (format->writes & MapBit(mapType)) != 0;
}

bool ImageFilesThroughGdal() {
#ifdef QHOST_WITH_GDAL
  return true;
#else
  return false;
#endif
}

}  // namespace qhost
