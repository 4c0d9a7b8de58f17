// Image files of the reference host: decoding through GDAL (native builds).
// Files of the formats whose entry names a driver (PNG, JPEG) are checked
// first and then opened from memory by that one driver; every other raster
// is opened by its path with the allowed drivers. (BMP, TGA, GIF and PNM
// stay with stb; JPEG files of 8-bit samples are decoded by libjpeg-turbo
// itself, as in the Windows build.)
#ifdef QHOST_WITH_GDAL

#include <atomic>
#include <new>

#include <cpl_vsi.h>

#include "host/files/decode_jpeg.h"
#include "host/files/gdal_raster.h"
#include "host/files/formats/format.h"

namespace qhost {
namespace imagefiles {

namespace {

// A file's bytes as a GDAL in-memory file, for as long as this lives.
class MemFile {
 public:
  MemFile(ByteSpan b, const char* ext) {
    static std::atomic<unsigned> counter{0};
    name_ = "/vsimem/qhost_in_" + std::to_string(counter++) + ext;
    VSILFILE* f = VSIFileFromMemBuffer(name_.c_str(), const_cast<GByte*>(b.data()), vsi_l_offset(b.size()), FALSE);
    ok_ = f != nullptr;
    if (f != nullptr) VSIFCloseL(f);
  }
  ~MemFile() {
    if (ok_) VSIUnlink(name_.c_str());
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

bool DecodeOpened(GdalRaster& r, int32_t mapType, const ReadOptions& options, uint32_t pnmMaxval,
                  const std::string& kind, Image* out, std::string* why) {
  Image img;
  img.mapType = mapType;
  img.width = r.Width();
  img.height = r.Height();
  const size_t w = size_t(img.width), h = size_t(img.height);
  std::string reason;
  const std::string file = kind.empty() ? std::string("file") : kind + " file";
  if (mapType == 2) {
    if (!r.PlanMask(why)) return false;
    img.pixels.resize(w * h * 2);
    if (!r.ReadMask(0, 0, img.width, img.height, img.pixels.data(), w * 2, &reason)) {
      *why = "corrupt " + file + " (" + reason + ")";
      return false;
    }
  } else {
    if (!r.PlanRgb(options, pnmMaxval, &reason)) {
      *why = reason;
      return false;
    }
    img.pixels.resize(w * h * 3);
    if (r.HasAlpha()) img.alpha.resize(w * h);
    if (!r.ReadRgb(0, 0, img.width, img.height, img.pixels.data(), w * 3, img.alpha.empty() ? nullptr : img.alpha.data(),
                   w, &reason)) {
      *why = "corrupt " + file + " (" + reason + ")";
      return false;
    }
    if (r.HasValidity()) {
      img.validity.source = r.ValiditySource();
      img.validity.mask.resize(w * h);
      if (!r.ReadValidity(0, 0, img.width, img.height, img.validity.mask.data(), w, &reason)) {
        *why = "corrupt " + file + " (" + reason + ")";
        return false;
      }
    }
    img.scaling = r.ScalingNote();
  }
  img.georef = r.GetGeoref();
  *out = std::move(img);
  return true;
}

// A JPEG decoded by libjpeg-turbo (`own`) with the pixels without data that
// GDAL's driver tells from the file, as it told them when it decoded it.
bool ReadJpegValidity(GdalRaster& r, const std::string& name, const ReadOptions& options, Image* own, Image* out,
                      std::string* why) {
  std::string reason;
  if (r.Open(name, {"JPEG"}, "JPEG", &reason) && r.PlanRgb(options, 0, &reason) && r.HasValidity() &&
      r.Width() == own->width && r.Height() == own->height) {
    own->validity.source = r.ValiditySource();
    own->validity.mask.resize(size_t(own->width) * size_t(own->height));
    if (!r.ReadValidity(0, 0, own->width, own->height, own->validity.mask.data(), size_t(own->width), &reason)) {
      *why = "corrupt JPEG file (" + reason + ")";
      return false;
    }
  }
  *out = std::move(*own);
  return true;
}

}  // namespace

bool GdalIdentifies(const std::string& path) { return GdalRaster::Identify(path); }

bool DecodeGdalBytes(Format f, ByteSpan b, int32_t mapType, const ReadOptions& options, Image* out,
                     std::string* why) {
  // JPEG: libjpeg-turbo itself, the same decoder as the Windows build's, for
  // all but the 12-bit files its 8-bit build cannot decode, which GDAL's
  // driver reads as 16-bit bands (scaled, as deeper bands are).
  const bool ownJpeg = f == Format::kJpeg && JpegSamplePrecision(b) != 12;
  if (ownJpeg && mapType != 3) return DecodeMask(f, b, out, why);
  Image own;
  if (ownJpeg && !DecodeJpeg(b, &own, why)) return false;
  // GDAL's JPEG writer appends a mask of the pixels without data after the
  // end marker, which its driver reads: only a file with bytes after its end
  // marker is opened by GDAL too.
  if (ownJpeg && b.size() >= 2 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9) {
    *out = std::move(own);
    return true;
  }
  if (f == Format::kPng && !PngImageDataWhole(b, why)) return false;
  // The format's one driver (and a name it recognises), or the allowed ones.
  const FileFormat& format = FormatOf(f);
  std::vector<std::string> drivers;
  if (format.gdalDriver != nullptr) drivers.push_back(format.gdalDriver);
  const char* ext = format.gdalExt != nullptr ? format.gdalExt : "";
  // A JPEG from its start marker: decoders skip fill bytes before it,
  // GDAL's driver does not recognise the file then.
  ByteSpan bytes = b;
  if (f == Format::kJpeg && JpegSoiOffset(b) > 0) {
    const size_t start = JpegSoiOffset(b);
    bytes = ByteSpan(b.data() + start, b.size() - start);
  }
  MemFile mem(bytes, ext);
  if (!mem.ok()) {
    *why = "not enough memory to decode it";
    return false;
  }
  const std::string kind = f == Format::kUnknown ? std::string() : FormatName(f);
  GdalRaster r;
  if (ownJpeg) return ReadJpegValidity(r, mem.name(), options, &own, out, why);
  if (!r.Open(mem.name(), drivers, kind, why)) return false;
  return DecodeOpened(r, mapType, options, 0, kind, out, why);
}

bool DecodeGdalPath(const std::string& path, int32_t mapType, const ReadOptions& options, Image* out,
                    std::string* why) {
  GdalRaster r;
  if (!r.Open(path, {}, "", why)) return false;
  return DecodeOpened(r, mapType, options, 0, r.DriverName(), out, why);
}

}  // namespace imagefiles
}  // namespace qhost

#endif  // QHOST_WITH_GDAL
