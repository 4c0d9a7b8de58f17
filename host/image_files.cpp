// Image files of the reference host: the interface of image_files.h, put
// together from the sources that do one job each (see image_internal.h).
//
// Decoding and encoding are stb_image's and stb_image_write's. Around them we
// keep what a decoder library does not promise (image_structure.cpp), write
// cluster masks ourselves (image_mask_writer.cpp), and replace the target
// through a temporary (image_replace.cpp).
#include "image_files.h"
#include "file_paths.h"

#include <new>

#include "image_internal.h"

namespace qhost {

using namespace imagefiles;

namespace {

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

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

bool Encode(const std::string& ext, const Image& img, Bytes* out, std::string* why) {
  if (img.mapType == 2) {
    if (ext == "pgm") return EncodeMaskPgm(img, out);
    return EncodeMaskPng(img, out, why);
  }
  return EncodeRgb(ext, img, out, why);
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
    // A device or a pipe is refused before it is opened: nothing waits on a
    // pipe, nothing reads an endless device up to the size limit.
    if (!CheckInputFile(path, kMaxImageFileBytes, &why) || !ReadWholeFile(path, &bytes, &why) ||
        !Decode(bytes, mapType, image, &why)) {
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
    if (!Encode(e, image, &encoded, &why) || !WriteThroughTemporary(path, encoded, &why)) {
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
