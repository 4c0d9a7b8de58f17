// Image files read and written a row at a time, and maps kept on disk
// written tile by tile, by the formats that can (see rows.h).
#include "host/files/rows.h"
#include "host/files/file_paths.h"
#include "host/files/formats/format.h"
#include "host/files/internal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>


namespace qhost {

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool Seek(FILE* f, uint64_t offset) {
#if defined(_WIN32)
  return _fseeki64(f, static_cast<int64_t>(offset), SEEK_SET) == 0;
#else
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

uint64_t FileSize(FILE* f) {
#if defined(_WIN32)
  if (_fseeki64(f, 0, SEEK_END) != 0) return 0;
  const int64_t n = _ftelli64(f);
#else
  if (fseeko(f, 0, SEEK_END) != 0) return 0;
  const int64_t n = static_cast<int64_t>(ftello(f));
#endif
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

std::string ReadErrno() { return imagefiles::ReadReason(errno); }

}  // namespace

bool ProbeRowImage(const std::string& path, RowImageHeader* header) {
  // A plain file only: a pipe or a device is never opened here (a pipe
  // without a writer would wait forever); the ordinary reader refuses it.
  std::string why;
  if (!CheckInputFile(path, INT64_MAX, &why)) return false;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  uint8_t b[1024];
  const size_t n = std::fread(b, 1, sizeof b, f.get());
  const uint64_t size = FileSize(f.get());
  for (const imagefiles::FileFormat* const* format = imagefiles::Formats(); *format != nullptr; ++format) {
    RowImageHeader h;
    if ((*format)->probeRows != nullptr && (*format)->probeRows(b, n, size, &h)) {
      *header = h;
      return true;
    }
  }
  return false;
}

bool ReadImageRows(const std::string& path, const RowImageHeader& h,
                   const std::function<bool(int32_t y, const uint8_t* rgb)>& put, std::string* error) {
  const std::string prefix = CannotReadImage(path);
  File f(std::fopen(path.c_str(), "rb"));
  if (!f || !Seek(f.get(), h.dataOffset)) {
    *error = prefix + ReadErrno();
    return false;
  }
  std::vector<uint8_t> row(static_cast<size_t>(h.rowStride));
  for (int32_t k = 0; k < h.height; ++k) {
    if (std::fread(row.data(), 1, row.size(), f.get()) != row.size()) {
      *error = prefix + (std::ferror(f.get()) ? ReadErrno() : std::string("truncated file"));
      return false;
    }
    if (h.bgr) {
      for (size_t x = 0; x < static_cast<size_t>(h.width); ++x) std::swap(row[3 * x], row[3 * x + 2]);
    }
    const int32_t y = h.bottomUp ? h.height - 1 - k : k;
    if (!put(y, row.data())) {
      *error = prefix + "the map cannot take its pixels (the tile store failed)";
      return false;
    }
  }
  return true;
}

struct RowStream::Impl {
  std::string path;
  imagefiles::FileContents contents;
  imagefiles::Format format = imagefiles::Format::kUnknown;
  std::unique_ptr<imagefiles::RowDecoder> decoder;
  size_t pixelSize = 3;
};

namespace {
// The size of a file declined by its row decoder, for the formats that have
// one; false when the header does not tell it or the size is refused anyway.
bool DeclaredSize(imagefiles::Format f, imagefiles::ByteSpan b, int32_t* width, int32_t* height) {
  using namespace imagefiles;
  if (f != Format::kPng || b.size() < 24) return false;
  const uint32_t w = Be32(b.data() + 16), h = Be32(b.data() + 20);
  if (w == 0 || h == 0 || !SizeAllowed(f, w, h).ok) return false;
  *width = int32_t(w);
  *height = int32_t(h);
  return true;
}
}  // namespace

RowStream::RowStream() = default;
RowStream::~RowStream() = default;

bool RowStream::Open(const std::string& path, int32_t mapType,
                     const std::function<bool(int32_t width, int32_t height)>& keptOnDisk) {
  using namespace imagefiles;
  impl_.reset();
  declined_.reset();
  wholeWidth_ = wholeHeight_ = 0;
  std::string why;
  if (!CheckInputFile(path, INT64_MAX, &why)) return false;
  std::unique_ptr<Impl> s(new Impl);
  if (!MapFile(path, &s->contents)) return false;
  const ByteSpan b = s->contents.bytes();
  s->format = Sniff(b);
  const FileFormat& f = FormatOf(s->format);
  const bool mask = mapType == 2 && s->format == Format::kPng;
  if (s->format == Format::kUnknown || (mapType == 3 ? f.decodeRows == nullptr : !mask)) return false;
  // A file whose header tells its size is looked at no further when it is
  // held in memory (then decoded whole, as it always was).
  int32_t w = 0, h = 0;
  const bool sized = DeclaredSize(s->format, b, &w, &h);
  if (sized && !keptOnDisk(w, h)) return false;
  s->decoder = mask ? DecodePngMaskRows(b, &why) : f.decodeRows(b, &why);
  s->pixelSize = mask ? 2 : 3;
  // A file shortened while its header was read: it is read afresh, whole,
  // and refused or not as it now is (once a stream is open, Read fails it).
  if (s->decoder == nullptr && s->contents.Changed()) return false;
  if (s->decoder == nullptr) {
    if (sized && why.empty()) {
      wholeWidth_ = w;
      wholeHeight_ = h;
      s->path = path;
      declined_ = std::move(s);
    }
    return false;
  }
  if (s->decoder->width <= 0 || s->decoder->height <= 0 || !keptOnDisk(s->decoder->width, s->decoder->height)) {
    return false;
  }
  s->path = path;
  impl_ = std::move(s);
  return true;
}

std::string RowStream::PastLimit(uint64_t limit) const {
  using namespace imagefiles;
  const Impl* s = impl_ ? impl_.get() : declined_.get();
  if (s == nullptr || limit == 0) return std::string();
  const uint64_t need = impl_ ? impl_->decoder->heldBytes
                              : uint64_t(wholeWidth_) * uint64_t(wholeHeight_) * uint64_t(s->pixelSize);
  if (need <= limit) return std::string();
  const std::string prefix = CannotReadImage(s->path);
  const Verdict v = CheckStructure(s->format, s->contents.bytes());
  if (s->contents.Changed()) return prefix + kFileChanged;
  if (!v.ok) return prefix + v.why;
  const std::string past = "more than the memory limit lets maps hold (" + SizeText(int64_t(limit)) + "): ";
  if (impl_) {
    const std::string name = FormatName(s->format);
    return prefix + "this progressive " + name + " file holds " + SizeTextUp(need) + " of coefficients while it is read, " +
           past + "save it as a baseline (not progressive) " + name +
           ", which is read row by row, or give a larger memory limit";
  }
  return prefix + "this " + std::to_string(wholeWidth_) + " x " + std::to_string(wholeHeight_) +
         " file is decoded whole (" + SizeTextUp(need) + "), " + past + "convert it to a PNG of " +
         (s->pixelSize == 3 ? "8-bit grey or RGB, not interlaced and without transparency,"
                            : "8 or 16-bit grey, not interlaced,") +
         " which is read row by row, or give a larger memory limit";
}

int32_t RowStream::Width() const { return impl_ ? impl_->decoder->width : 0; }
int32_t RowStream::Height() const { return impl_ ? impl_->decoder->height : 0; }

bool RowStream::Read(const std::function<bool(int32_t y, const uint8_t* row)>& put, std::string* error) {
  using namespace imagefiles;
  if (!impl_) return false;
  Impl& s = *impl_;
  const std::string prefix = CannotReadImage(s.path);
  const ByteSpan b = s.contents.bytes();
  // The file's bytes read as zeros past where another process shortened it
  // meanwhile (see FileContents::Changed), whatever the decoder then makes
  // of them: after each step that went well, whether a page was gone; where
  // one fails and at the end, whether the file is shorter too. Either fails
  // the load, saying so.
  const auto changed = [&](bool wentWell) {
    if (!(wentWell ? s.contents.PageGone() : s.contents.Changed())) return false;
    *error = prefix + kFileChanged;
    return true;
  };
  const Verdict v = CheckStructure(s.format, b);
  if (changed(v.ok)) return false;
  if (!v.ok) {
    *error = prefix + v.why;
    return false;
  }
  s.contents.LetGoBefore(b.size());
  RowDecoder& d = *s.decoder;
  std::vector<uint8_t> row(size_t(d.width) * s.pixelSize);
  // The file's pages behind the row being decoded are let go of as it goes
  // (where it stands in the file told by the rows done: a little behind).
  const size_t step = size_t(16) << 20;
  size_t letGo = 0;
  for (int32_t y = 0; y < d.height; ++y) {
    std::string why;
    const bool decoded = d.Next(row.data(), &why);
    if (changed(decoded)) return false;
    if (!decoded) {
      *error = prefix + why;
      return false;
    }
    if (!put(y, row.data())) {
      *error = prefix + "the map cannot take its pixels (the tile store failed)";
      return false;
    }
    const size_t at = size_t(double(b.size()) * y / d.height);
    if (at > letGo + 2 * step) {
      letGo = at - step;
      s.contents.LetGoBefore(letGo);
    }
  }
  return !changed(false);
}

std::vector<std::string> GeorefSidecars(const std::string& imagePath) {
  if (!WritesGeorefBeside(FileExtension(imagePath))) return {};
  std::vector<std::string> files = {imagefiles::SidecarPath(imagePath, imagefiles::WorldFileExtension(imagePath).c_str())};
  if (imagefiles::WorldFileExtension(imagePath) != "wld") files.push_back(imagefiles::SidecarPath(imagePath, "wld"));
  files.push_back(imagefiles::SidecarPath(imagePath, "prj"));
  return files;
}

namespace {

// The format of the extension when it writes maps of this type kept on disk
// in this form (row by row, or tile by tile); else null.
const imagefiles::FileFormat* StoredWriter(const std::string& ext, int32_t mapType, bool tiles) {
  const imagefiles::FileFormat* f = imagefiles::FormatOfExtension(ext);
  const unsigned bit = imagefiles::MapBit(mapType);
  if (f == nullptr || (f->writes & bit) == 0) return nullptr;
  if (tiles) return f->writeTiles != nullptr ? f : nullptr;
  return f->writeRows != nullptr && (f->rows & bit) != 0 ? f : nullptr;
}

}  // namespace

bool CanWriteRows(const std::string& ext, int32_t mapType) { return StoredWriter(ext, mapType, false) != nullptr; }

bool CanWriteTiles(const std::string& ext, int32_t mapType) { return StoredWriter(ext, mapType, true) != nullptr; }

std::string RowFormatLimit(const std::string& ext, int32_t mapType, int32_t width, int32_t height) {
  const imagefiles::FileFormat* f = StoredWriter(ext, mapType, false);
  return f != nullptr ? f->rowLimit(mapType, width, height) : std::string();
}

std::string StoredMapFormats(int32_t mapType) {
  std::vector<std::string> can;
  for (const imagefiles::FileFormat* const* f = imagefiles::Formats(); *f != nullptr; ++f) {
    const std::string ext = (*f)->extensions[0] != nullptr ? (*f)->extensions[0] : "";
    if (CanWriteRows(ext, mapType) || CanWriteTiles(ext, mapType)) can.push_back((*f)->storedAdvice);
  }
  std::string text;
  for (size_t i = 0; i < can.size(); ++i) text += (i == 0 ? "" : i + 1 == can.size() ? " or " : ", ") + can[i];
  return text;
}

bool WritesGeorefBeside(const std::string& ext) {
  const imagefiles::FileFormat* f = imagefiles::FormatOfExtension(ext);
  return f != nullptr && f->sidecars;
}

bool WriteImageRows(const std::string& path, const std::string& ext, int32_t mapType, int32_t width, int32_t height,
                    const std::function<bool(int32_t y, uint8_t* row)>& get, std::string* error) {
  const std::string prefix = "cannot write image file '" + path + "': ";
  const imagefiles::FileFormat* f = StoredWriter(ext, mapType, false);
  if (f == nullptr || width <= 0 || height <= 0) {
    *error = prefix + "the format '" + ext + "' cannot be written row by row";
    return false;
  }
  const std::string limit = f->rowLimit(mapType, width, height);
  if (!limit.empty()) {
    *error = prefix + limit;
    return false;
  }
  if (IsGdalVirtualPath(path)) {
    *error = prefix + kNotAnOutputFile;
    return false;
  }
  std::string why;
  if (!f->writeRows(path, mapType, width, height, get, &why)) {
    *error = prefix + why;
    return false;
  }
  return true;
}

bool WriteImageTiles(const std::string& path, const std::string& ext, int32_t mapType, int32_t width, int32_t height,
                     int32_t tileSize, const Georef& georef,
                     const std::function<const uint8_t*(int32_t tx, int32_t ty)>& tile, std::string* error) {
  const std::string prefix = "cannot write image file '" + path + "': ";
  const imagefiles::FileFormat* f = StoredWriter(ext, mapType, true);
  if (f == nullptr) {
    *error = prefix + "the format '" + ext + "' cannot be written tile by tile";
    return false;
  }
  if (IsGdalVirtualPath(path)) {
    *error = prefix + kNotAnOutputFile;
    return false;
  }
  std::string why;
  if (!f->writeTiles(path, mapType, width, height, tileSize, georef, tile, &why)) {
    *error = prefix + why;
    return false;
  }
  return true;
}

}  // namespace qhost
