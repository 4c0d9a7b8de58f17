// The one table of the host's image-file formats (see format.h).
#include <cstring>

#include "host/files/file_paths.h"
#include "host/files/formats/format.h"
#include "platform/replace_file.h"

namespace qhost {
namespace imagefiles {

// Holds the null-terminated list of format records and answers lookups by extension, by id or by
// leading bytes, walking it from the front so that the first match wins. Names and structure
// checks go through the lookup by id, which falls back to a placeholder record rather than
// failing. The remaining helpers are shared by the formats: the size limits, signature comparison,
// row access to an image in memory, and encoding followed by writing.
const FileFormat* const* Formats() {
  // TGA has no signature: its header is told last, by its fields.
  static const FileFormat* const kAll[] = {&kBmpFormat, &kPnmFormat, &kPngFormat, &kJpegFormat,
                                           &kGifFormat, &kTgaFormat, &kTiffFormat, nullptr};
  return kAll;
}

const FileFormat* FormatOfExtension(const std::string& ext) {
  std::string e = Lower(ext);
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  for (const FileFormat* const* f = Formats(); *f != nullptr; ++f) {
    for (const char* const* x = (*f)->extensions; *x != nullptr; ++x)
      if (e == *x) return *f;
  }
  return nullptr;
}

const FileFormat& FormatOf(Format id) {
  for (const FileFormat* const* f = Formats(); *f != nullptr; ++f)
    if ((*f)->id == id) return **f;
  static const char* const kNone[] = {nullptr};
  // Its function pointers are all null, so callers must test one before calling it.
  static const FileFormat kUnknown = {Format::kUnknown, "image", "this", kNone, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, 0, 0, false, nullptr, 0, nullptr, nullptr, nullptr, nullptr};
  return kUnknown;
}

const char* FormatName(Format f) { return FormatOf(f).name; }

Format Sniff(ByteSpan b) {
  for (const FileFormat* const* f = Formats(); *f != nullptr; ++f)
    if ((*f)->sniff != nullptr && (*f)->sniff(b)) return (*f)->id;
  return Format::kUnknown;
}

Verdict CheckStructure(Format f, ByteSpan b) {
  const FileFormat& format = FormatOf(f);
  // Null for the placeholder and also for TIFF, whose record has no check.
  if (format.check == nullptr) return Bad("unknown image format");
  return format.check(b);
}

// The declared size against the host's limits, before any pixel is decoded.
Verdict SizeAllowed(Format f, int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return Corrupt(f, "zero width or height");
  // The sides are tested first, so w * h is computed only for sides within the limit.
  if (w > kMaxImageEdge || h > kMaxImageEdge || w * h > kMaxImagePixels) {
    return Bad("the image is too large: " + std::to_string(w) + " x " + std::to_string(h) +
               " pixels (the limit is " + std::to_string(kMaxImageEdge) + " pixels a side and " +
               std::to_string(kMaxImagePixels) + " pixels in all)");
  }
  return Fine();
}

bool StartsWith(ByteSpan b, const char* sig, size_t len, size_t minimum) {
  if (b.size() < minimum) return false;
  // A short buffer is compared as far as it goes: with len 8 and minimum 2, three matching bytes
  // are enough.
  const size_t n = b.size() < len ? b.size() : len;
  return std::memcmp(b.data(), sig, n) == 0;
}

RowSource RowsOf(const Image& image) {
  const size_t rowBytes = size_t(image.width) * (image.mapType == 2 ? 2 : 3);
  // The returned source keeps this bare pointer, so the image must outlive it with its pixels
  // unmoved.
  const uint8_t* pixels = image.pixels.data();
  return [pixels, rowBytes](int32_t y, uint8_t* row) {
    std::memcpy(row, pixels + size_t(y) * rowBytes, rowBytes);
    return true;
  };
}

bool WriteEncoded(const std::string& path, bool (*encode)(const Image&, Bytes*, std::string*), const Image& image,
                  std::string* why) {
  Bytes bytes;
  // A failed encoding stops here, before the path is touched.
  return encode(image, &bytes, why) && WriteThroughTemporary(path, bytes, why);
}

}  // namespace imagefiles
}  // namespace qhost
