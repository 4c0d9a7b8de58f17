#include "host/files/rows.h"
#include "host/files/file_paths.h"
#if defined(QHOST_WITH_GDAL)
#include "host/files/gdal_raster.h"
#endif
#include "host/files/internal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>


#include "platform/replace_file.h"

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

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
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

bool ProbeBmp(const uint8_t* b, size_t n, uint64_t fileSize, RowImageHeader* h) {
  if (n < 54 || b[0] != 'B' || b[1] != 'M') return false;
  const uint32_t offset = Le32(b + 10), infoSize = Le32(b + 14);
  const int32_t w = static_cast<int32_t>(Le32(b + 18));
  const int32_t rawH = static_cast<int32_t>(Le32(b + 22));
  if (infoSize < 40 || Le16(b + 26) != 1 || Le16(b + 28) != 24 || Le32(b + 30) != 0) return false;
  if (w <= 0 || rawH == 0 || rawH == INT32_MIN) return false;
  h->width = w;
  h->height = rawH < 0 ? -rawH : rawH;
  h->bottomUp = rawH > 0;
  h->bgr = true;
  h->dataOffset = offset;
  h->rowStride = (static_cast<uint64_t>(w) * 3 + 3) / 4 * 4;
  return offset >= 14 + infoSize && offset + h->rowStride * static_cast<uint64_t>(h->height) <= fileSize;
}

bool ProbePpm(const uint8_t* b, size_t n, uint64_t fileSize, RowImageHeader* h) {
  if (n < 3 || b[0] != 'P' || b[1] != '6') return false;
  size_t i = 2;
  uint64_t v[3];
  for (int k = 0; k < 3; ++k) {
    // Blanks and comments before each number.
    while (i < n && (std::isspace(b[i]) || b[i] == '#')) {
      if (b[i] == '#') {
        while (i < n && b[i] != '\n') ++i;
      } else {
        ++i;
      }
    }
    if (i >= n || !std::isdigit(b[i])) return false;
    v[k] = 0;
    while (i < n && std::isdigit(b[i])) {
      v[k] = v[k] * 10 + static_cast<uint64_t>(b[i] - '0');
      if (v[k] > 0x7FFFFFFF) return false;
      ++i;
    }
  }
  if (i >= n || !std::isspace(b[i]) || v[0] == 0 || v[1] == 0 || v[2] != 255) return false;
  h->width = static_cast<int32_t>(v[0]);
  h->height = static_cast<int32_t>(v[1]);
  h->bottomUp = false;
  h->bgr = false;
  h->dataOffset = i + 1;
  h->rowStride = v[0] * 3;
  return h->dataOffset + h->rowStride * v[1] <= fileSize;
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
  RowImageHeader h;
  if (!ProbeBmp(b, n, size, &h) && !ProbePpm(b, n, size, &h)) return false;
  *header = h;
  return true;
}

bool ReadImageRows(const std::string& path, const RowImageHeader& h,
                   const std::function<bool(int32_t y, const uint8_t* rgb)>& put, std::string* error) {
  const std::string prefix = "cannot read image file '" + path + "': ";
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

bool CanWriteRows(const std::string& ext, int32_t mapType) {
  const std::string e = Lower(ext);
  if (e == "png") return mapType == 3 || mapType == 2;
  if (mapType == 3) return e == "bmp";
  if (mapType == 2) return e == "pgm";
  return false;
}

std::string RowFormatLimit(const std::string& ext, int32_t mapType, int32_t width, int32_t height) {
  const std::string e = Lower(ext);
  const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height);
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (e == "bmp" && mapType == 3) {
    const uint64_t bytes = 54 + (w * 3 + 3) / 4 * 4 * h;
    if (bytes > 0xFFFFFFFFull) {
      return "a BMP file holds at most 4 GiB, and a map of " + size + " needs " +
             std::to_string((bytes + (1ull << 30) - 1) >> 30) + " GiB: save it as BigTIFF (.tif)";
    }
  }
  if (e == "png" && (w > 1000000 || h > 1000000)) {
    // Common readers refuse PNG files past a million rows or columns.
    return "a PNG file of " + size + " is past the million rows and columns that PNG readers take: save it as "
           "BigTIFF (.tif)";
  }
  return std::string();
}

bool WriteImageRows(const std::string& path, const std::string& ext, int32_t mapType, int32_t width, int32_t height,
                    const std::function<bool(int32_t y, uint8_t* row)>& get, std::string* error) {
  const std::string prefix = "cannot write image file '" + path + "': ";
  const std::string e = Lower(ext);
  if (!CanWriteRows(e, mapType) || width <= 0 || height <= 0) {
    *error = prefix + "the format '" + ext + "' cannot be written row by row";
    return false;
  }
  const std::string limit = RowFormatLimit(e, mapType, width, height);
  if (!limit.empty()) {
    *error = prefix + limit;
    return false;
  }
  if (IsGdalVirtualPath(path)) {
    *error = prefix + kNotAnOutputFile;
    return false;
  }
  std::string why;
  if (e == "png") {
    if (!imagefiles::WritePng(path, mapType, width, height, get, &why)) {
      *error = prefix + why;
      return false;
    }
    return true;
  }
  // Through a temporary beside the file, which replaces it only when whole.
  const size_t w = static_cast<size_t>(width);
  const size_t ps = mapType == 3 ? 3 : 2;
  const bool ok = vantrel::ReplaceFileStreamed(
      path,
      [&](const vantrel::ByteWriter& write, std::string* reason) {
        std::vector<uint8_t> px(w * ps);
        auto row = [&](int32_t y) {
          if (get(y, px.data())) return true;
          *reason = "the map's pixels cannot be read (the tile store failed)";
          return false;
        };
        if (e == "bmp") {
          // As the host's whole-image writer lays it out: 24-bit, rows
          // bottom up, each padded to 4 bytes.
          const size_t stride = (w * 3 + 3) / 4 * 4;
          const uint64_t total = 54 + static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
          uint8_t head[54] = {'B', 'M'};
          PutLe32(head + 2, static_cast<uint32_t>(total));
          PutLe32(head + 10, 54);
          PutLe32(head + 14, 40);
          PutLe32(head + 18, static_cast<uint32_t>(width));
          PutLe32(head + 22, static_cast<uint32_t>(height));
          PutLe16(head + 26, 1);
          PutLe16(head + 28, 24);
          if (!write(head, sizeof head)) return false;
          std::vector<uint8_t> out(stride, 0);
          for (int32_t y = height - 1; y >= 0; --y) {
            if (!row(y)) return false;
            for (size_t x = 0; x < w; ++x) {
              out[3 * x] = px[3 * x + 2];
              out[3 * x + 1] = px[3 * x + 1];
              out[3 * x + 2] = px[3 * x];
            }
            if (!write(out.data(), stride)) return false;
          }
          return true;
        }
        const std::string head = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n65535\n";
        if (!write(head.data(), head.size())) return false;
        for (int32_t y = 0; y < height; ++y) {
          if (!row(y)) return false;
          for (size_t x = 0; x < w; ++x) std::swap(px[2 * x], px[2 * x + 1]);  // big-endian samples
          if (!write(px.data(), px.size())) return false;
        }
        return true;
      },
      &why);
  if (!ok) *error = prefix + why;
  return ok;
}

#if defined(QHOST_WITH_GDAL)
bool WriteGeoTiffFromTiles(const std::string& path, int32_t mapType, int32_t width, int32_t height, int32_t tileSize,
                           const Georef& georef, const std::function<const uint8_t*(int32_t tx, int32_t ty)>& tile,
                           std::string* error) {
  // GDAL writes the file by its name: a fresh temporary beside the target,
  // renamed over it when GDAL has closed it whole.
  std::string why;
  if (IsGdalVirtualPath(path)) {
    *error = "cannot write image file '" + path + "': " + kNotAnOutputFile;
    return false;
  }
  if (!vantrel::ReplaceFileByName(
          path,
          [&](const std::string& temporary, std::string* reason) {
            return WriteGeoTiffTiles(temporary, mapType, width, height, tileSize, georef, tile, reason);
          },
          &why)) {
    *error = "cannot write image file '" + path + "': " + why;
    return false;
  }
  return true;
}
#endif

}  // namespace qhost
