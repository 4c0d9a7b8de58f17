// Rasters read and GeoTIFFs written through GDAL. See gdal_raster.h.
#ifdef QHOST_WITH_GDAL

#include "host/files/gdal_raster.h"
#include "host/files/gdal_session.h"


#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include "host/files/file_paths.h"
#include "host/files/internal.h"

namespace qhost {

namespace {

// The host's own in-memory files, which GDAL opens as they are named.
bool IsOwnMemFile(const std::string& path) { return path.compare(0, 14, "/vsimem/qhost_") == 0; }

// A file name as GDAL must see it: never a driver's prefix
// ("GTIFF_DIR:1:f.tif" opens f.tif) nor a virtual file (both are names of
// plain files to the host), so a relative name gets "./" before it.
std::string GdalFileName(const std::string& path) {
  if (IsOwnMemFile(path)) return path;
  if (IsGdalVirtualPath(path)) return "/." + path;  // a real folder named /vsi...
  if (!path.empty() && path[0] == '/') return path;
  return "./" + path;
}

// The files beside an image that GDAL may open as belonging to it (world
// files, .tab, overviews, masks, ...): the plain files of its folder whose
// names begin as its own does. GDAL takes this list for the folder, so a
// pipe or a device there is never opened (it would wait or read forever).
std::vector<std::string> PlainSiblings(const std::string& gdalName) {
  namespace fs = std::filesystem;
  const size_t slash = gdalName.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : gdalName.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? gdalName : gdalName.substr(slash + 1);
  const size_t dot = name.find('.');
  const std::string stem = name.substr(0, dot == std::string::npos || dot == 0 ? name.size() : dot);
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.compare(0, stem.size(), stem) != 0) continue;
    std::error_code sec;
    if (fs::is_regular_file(it->status(sec)) && !sec) out.push_back(entry);
  }
  return out;
}

// False, with the reason, when a file of the opened raster is not a plain
// file (a pipe or a device would hang or never end the read).
bool FileListPlain(GDALDatasetH ds, std::string* why) {
  char** files = GDALGetFileList(ds);
  bool ok = true;
  for (char** f = files; ok && f != nullptr && *f != nullptr; ++f) {
    std::string reason;
    if (!CheckInputFile(*f, INT64_MAX, &reason) && reason.find("plain file") != std::string::npos) {
      std::string shown = *f;
      if (shown.compare(0, 2, "./") == 0) shown = shown.substr(2);
      *why = "the file '" + shown + "' that belongs to it: " + reason;
      ok = false;
    }
  }
  CSLDestroy(files);
  return ok;
}



bool IsDeep(GDALDataType t) { return t != GDT_Byte; }

// The bit depth of a PNG band of fewer than 8 bits a sample; 0 otherwise.
int LowBitDepth(const std::string& driver, GDALRasterBandH band) {
  if (driver != "PNG" || GDALGetRasterColorTable(band) != nullptr) return 0;
  const char* nbits = GDALGetMetadataItem(band, "NBITS", "IMAGE_STRUCTURE");
  const int n = nbits != nullptr ? std::atoi(nbits) : 0;
  return n >= 1 && n < 8 ? n : 0;
}
bool IsComplex(GDALDataType t) { return GDALDataTypeIsComplex(t) != 0; }

// The mask value of pixels the clustering left out (k-means' nodata=): in a
// mask of a georeferenced raster it is the GeoTIFF's NoData value, so that a
// GIS shows those pixels as having none.
constexpr uint16_t kNoCluster = 65535;
bool MarkNoCluster(GDALDatasetH ds) {
  return GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), double(kNoCluster)) == CE_None;
}

// The least and greatest finite values of a band (both infinite when it has
// none), read a row at a time; false when the band cannot be read (why
// left empty: GDAL's complaint is the reason).
bool FiniteRange(GDALRasterBandH band, int32_t w, int32_t h, double mm[2], std::string* why) {
  why->clear();
  mm[0] = HUGE_VAL;
  mm[1] = -HUGE_VAL;
  std::vector<double> row(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    if (GDALRasterIO(band, GF_Read, 0, y, w, 1, row.data(), w, 1, GDT_Float64, 0, 0) != CE_None) return false;
    for (double v : row) {
      if (!std::isfinite(v)) continue;
      mm[0] = std::min(mm[0], v);
      mm[1] = std::max(mm[1], v);
    }
  }
  return true;
}

}  // namespace

// GDAL once for the process: our drivers, no side files written beside the
// inputs (GDAL keeps statistics in .aux.xml files otherwise), and a JPEG that
// ends early an error rather than a warning with grey pixels.
void InitGdal() {
  static std::once_flag once;
  std::call_once(once, [] {
    CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
    CPLSetConfigOption("GDAL_ERROR_ON_LIBJPEG_WARNING", "TRUE");
    CPLSetConfigOption("CPL_DEBUG", "OFF");
    GDALAllRegister();
  });
}

const std::vector<std::string>& AllowedGdalDrivers() {
  // GeoTIFF (also BigTIFF and cloud-optimised GeoTIFF, which the GTiff driver
  // reads), the formats the host read before GDAL, JPEG 2000 and ERDAS
  // Imagine.
  static const std::vector<std::string> drivers = {"GTiff", "PNG", "JPEG", "BMP", "GIF", "BIGGIF",
                                                   "PNM",   "TGA", "JP2OpenJPEG", "HFA"};
  return drivers;
}

// What each of R, G, B and alpha comes from, and how it becomes a byte.
struct Channel {
  enum class Kind { kNone, kByte, kHighByte, kMaxval, kLinear, kPalette };
  int band = 0;  // 1-based; 0 none
  Kind kind = Kind::kNone;
  double min = 0.0, max = 0.0;  // kLinear
  bool infinities = false;      // kLinear: the band has some, left out of min .. max
  uint32_t maxval = 255;        // kMaxval
};

struct GdalRaster::Impl {
  GDALDatasetH ds = nullptr;
  Channel channels[4];              // R, G, B, alpha
  std::vector<uint8_t> palette;     // kPalette: R, G, B of each entry
  int maskBand = 0;
  uint32_t maskFactor = 1;  // grey PNG of fewer than 8 bits: to 0 .. 255
  std::vector<double> scratch;      // deep samples of a few rows
  std::vector<uint8_t> indexRow;    // palette indices
  std::vector<int> validityBands;   // bands whose mask band says which pixels hold data
  std::string validitySource;
  ~Impl() {
    if (ds != nullptr) GDALClose(ds);
  }
};

GdalRaster::GdalRaster() : impl_(new Impl) {}
GdalRaster::~GdalRaster() = default;

bool GdalRaster::Identify(const std::string& path) {
  InitGdal();
  ErrorTrap trap;
  CStrings allowed(AllowedGdalDrivers());
  const std::string name = GdalFileName(path);
  const std::vector<std::string> siblingNames = IsOwnMemFile(path) ? std::vector<std::string>() : PlainSiblings(name);
  CStrings siblings(siblingNames);
  return GDALIdentifyDriverEx(name.c_str(), GDAL_OF_RASTER, allowed.get(), siblings.get()) != nullptr;
}

bool GdalRaster::OpenAnySize(const std::string& path, std::string* why) {
  // The formats made to be read a window at a time: GeoTIFF (tiles or
  // strips), JPEG 2000, ERDAS Imagine. The others keep the host's limits.
  anySize_ = true;
  const bool ok = Open(path, {"GTiff", "JP2OpenJPEG", "HFA"}, "", why);
  anySize_ = false;
  return ok;
}

bool GdalRaster::Open(const std::string& path, const std::vector<std::string>& drivers, const std::string& kind,
                      std::string* why) {
  InitGdal();
  ErrorTrap trap;
  CStrings allowed(drivers.empty() ? AllowedGdalDrivers() : drivers);
  const std::string name = GdalFileName(path);
  const std::vector<std::string> siblingNames = IsOwnMemFile(path) ? std::vector<std::string>() : PlainSiblings(name);
  CStrings siblings(siblingNames);
  impl_->ds = GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, allowed.get(), nullptr, siblings.get());
  const std::string file = kind.empty() ? std::string("file") : kind + " file";
  if (impl_->ds == nullptr) {
    *why = trap.last.empty() ? "unknown image format" : "corrupt or unsupported " + file + " (" + trap.Reason("") + ")";
    return false;
  }
  // Files the raster names itself (an ERDAS Imagine spill file) are read
  // later, with its pixels: each must be a plain file.
  if (!IsOwnMemFile(path) && !FileListPlain(impl_->ds, why)) return false;
  GDALDriverH d = GDALGetDatasetDriver(impl_->ds);
  driver_ = d != nullptr ? GDALGetDriverShortName(d) : "";
  const int64_t w = GDALGetRasterXSize(impl_->ds), h = GDALGetRasterYSize(impl_->ds);
  bands_ = GDALGetRasterCount(impl_->ds);
  if (bands_ < 1) {
    *why = "the file holds no raster bands";
    return false;
  }
  if (w <= 0 || h <= 0) {
    *why = "corrupt " + file + " (zero width or height)";
    return false;
  }
  if (anySize_ && (w > INT32_MAX || h > INT32_MAX)) {
    *why = "the image is too large: " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
    return false;
  }
  if (!anySize_ && (w > kMaxImageEdge || h > kMaxImageEdge || w * h > kMaxImagePixels)) {
    *why = "the image is too large: " + std::to_string(w) + " x " + std::to_string(h) + " pixels (the limit is " +
           std::to_string(kMaxImageEdge) + " pixels a side and " + std::to_string(kMaxImagePixels) +
           " pixels in all)";
    return false;
  }
  width_ = int32_t(w);
  height_ = int32_t(h);
  double t[6];
  if (GDALGetGeoTransform(impl_->ds, t) == CE_None) {
    // (GDAL answers CE_Failure and the default transform for a raster that
    // does not say where it lies.)
    georef_.valid = true;
    std::copy(t, t + 6, georef_.transform);
  }
  OGRSpatialReferenceH srs = GDALGetSpatialRef(impl_->ds);
  if (srs != nullptr) {
    char* wkt = nullptr;
    if (OSRExportToWkt(srs, &wkt) == OGRERR_NONE && wkt != nullptr) georef_.wkt = wkt;
    CPLFree(wkt);
    OGRSpatialReferenceH esri = OSRClone(srs);
    if (esri != nullptr) {
      char* text = nullptr;
      if (OSRMorphToESRI(esri) == OGRERR_NONE && OSRExportToWkt(esri, &text) == OGRERR_NONE && text != nullptr)
        georef_.esriWkt = text;
      CPLFree(text);
      OSRDestroySpatialReference(esri);
    }
  }
  return true;
}

int32_t GdalRaster::BlockHeight() const {
  int bx = 0, by = 0;
  if (impl_->ds != nullptr && bands_ > 0) GDALGetBlockSize(GDALGetRasterBand(impl_->ds, 1), &bx, &by);
  return by > 0 ? by : 1;
}

bool GdalRaster::HasAlpha() const { return impl_->channels[3].band != 0; }
bool GdalRaster::HasValidity() const { return !impl_->validityBands.empty(); }
const std::string& GdalRaster::ValiditySource() const { return impl_->validitySource; }

void GdalRaster::PlanValidity(const int src[3]) {
  // GDAL's mask band of each band read: its NoData value, the alpha band, or
  // a mask of the dataset (the same band for all, read once). A band whose
  // pixels all hold data has no say.
  impl_->validityBands.clear();
  impl_->validitySource.clear();
  bool perDataset = false;
  for (int c = 0; c < 3; ++c) {
    const int b = src[c];
    if (std::find(impl_->validityBands.begin(), impl_->validityBands.end(), b) != impl_->validityBands.end()) continue;
    const int flags = GDALGetMaskFlags(GDALGetRasterBand(impl_->ds, b));
    if ((flags & GMF_ALL_VALID) != 0 || (perDataset && (flags & GMF_PER_DATASET) != 0)) continue;
    perDataset = perDataset || (flags & GMF_PER_DATASET) != 0;
    impl_->validityBands.push_back(b);
    std::string source = "mask band";
    if ((flags & GMF_NODATA) != 0) {
      int has = 0;
      char value[64];
      std::snprintf(value, sizeof value, "%.10g", GDALGetRasterNoDataValue(GDALGetRasterBand(impl_->ds, b), &has));
      source = std::string("NoData value ") + value;
    } else if ((flags & GMF_ALPHA) != 0) {
      source = "alpha band";
    }
    if (impl_->validitySource.find(source) == std::string::npos)
      impl_->validitySource += (impl_->validitySource.empty() ? "" : "; ") + source;
  }
}

bool GdalRaster::ReadValidity(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* out, size_t rowBytes,
                              std::string* why) {
  ErrorTrap trap;
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x > width_ - w || y > height_ - h) {
    *why = "the window lies outside the raster";
    return false;
  }
  const int none = impl_->validityBands.empty() ? 255 : 0;
  for (int32_t r = 0; r < h; ++r) std::memset(out + size_t(r) * rowBytes, none, size_t(w));
  std::vector<uint8_t> rows(size_t(w) * size_t(h));
  for (const int b : impl_->validityBands) {
    GDALRasterBandH mask = GDALGetMaskBand(GDALGetRasterBand(impl_->ds, b));
    if (mask == nullptr ||
        GDALRasterIO(mask, GF_Read, x, y, w, h, rows.data(), w, h, GDT_Byte, 0, 0) != CE_None) {
      *why = trap.Reason("cannot read the mask of band " + std::to_string(b));
      return false;
    }
    for (int32_t r = 0; r < h; ++r) {
      uint8_t* o = out + size_t(r) * rowBytes;
      const uint8_t* m = rows.data() + size_t(r) * size_t(w);
      for (int32_t i = 0; i < w; ++i)
        if (m[i] != 0) o[i] = 255;
    }
  }
  return true;
}

bool GdalRaster::BandMinMax(int b, bool leaveOutNoData, double mm[2]) {
  GDALRasterBandH band = GDALGetRasterBand(impl_->ds, b);
  if (impl_->validityBands.empty() || !leaveOutNoData) return GDALComputeRasterMinMax(band, FALSE, mm) == CE_None;
  // The pixels without data are left out of the range.
  const int32_t rowsAtOnce = std::max<int32_t>(1, int32_t(std::min<int64_t>(height_, (int64_t(1) << 17) / width_)));
  std::vector<double> v(size_t(width_) * size_t(rowsAtOnce));
  std::vector<uint8_t> valid(v.size());
  double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
  for (int32_t r0 = 0; r0 < height_; r0 += rowsAtOnce) {
    const int32_t n = std::min(rowsAtOnce, height_ - r0);
    std::string why;
    if (GDALRasterIO(band, GF_Read, 0, r0, width_, n, v.data(), width_, n, GDT_Float64, 0, 0) != CE_None ||
        !ReadValidity(0, r0, width_, n, valid.data(), size_t(width_), &why))
      return false;
    for (size_t i = 0; i < size_t(width_) * size_t(n); ++i) {
      if (valid[i] == 0 || !std::isfinite(v[i])) continue;
      if (!(v[i] >= lo)) lo = v[i];
      if (!(v[i] <= hi)) hi = v[i];
    }
  }
  mm[0] = lo;
  mm[1] = hi;
  return true;
}

bool GdalRaster::PlanRgb(const ReadOptions& options, uint32_t pnmMaxval, std::string* why) {
  ErrorTrap trap;
  GDALDatasetH ds = impl_->ds;
  int red = 0, green = 0, blue = 0, alpha = 0, palette = 0;
  std::vector<int> colour;  // bands that are not alpha, in order
  for (int b = 1; b <= bands_; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    const GDALColorInterp ci = GDALGetRasterColorInterpretation(band);
    if (ci == GCI_AlphaBand && alpha == 0) {
      alpha = b;
      continue;
    }
    if (ci == GCI_RedBand && red == 0) red = b;
    if (ci == GCI_GreenBand && green == 0) green = b;
    if (ci == GCI_BlueBand && blue == 0) blue = b;
    if (ci == GCI_PaletteIndex && GDALGetRasterColorTable(band) != nullptr && palette == 0) palette = b;
    colour.push_back(b);
  }
  if (colour.empty()) colour.push_back(1);  // a lone band that calls itself alpha is grey
  int src[3];
  if (red != 0 && green != 0 && blue != 0) {
    src[0] = red, src[1] = green, src[2] = blue;
  } else if (colour.size() >= 3) {
    src[0] = colour[0], src[1] = colour[1], src[2] = colour[2];
  } else if (palette != 0) {
    src[0] = src[1] = src[2] = palette;
  } else {
    src[0] = src[1] = src[2] = colour[0];
  }
  PlanValidity(src);
  // How a band was scaled, in the words of the note.
  auto scaled = [](int b, GDALDataType type, double lo, double hi) {
    char range[128];
    std::snprintf(range, sizeof range, "%.10g .. %.10g", lo, hi);
    return "band " + std::to_string(b) + " (" + GDALGetDataTypeName(type) + ") scaled from " + range + " to 0 .. 255";
  };
  std::string note;
  for (int c = 0; c < 4; ++c) {
    Channel& ch = impl_->channels[c];
    ch = Channel();
    const int b = c < 3 ? src[c] : alpha;
    if (b == 0) continue;
    ch.band = b;
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    const GDALDataType type = GDALGetRasterDataType(band);
    if (c < 3 && b == palette) {
      if (type != GDT_Byte && type != GDT_UInt16) {
        *why = "band " + std::to_string(b) + " is a palette of " + GDALGetDataTypeName(type) + " indices";
        return false;
      }
      ch.kind = Channel::Kind::kPalette;
      if (c == 0) {
        GDALColorTableH table = GDALGetRasterColorTable(band);
        const int n = GDALGetColorEntryCount(table);
        impl_->palette.assign(size_t(type == GDT_Byte ? 256 : 65536) * 3, 0);
        for (int i = 0; i < n && size_t(i) * 3 < impl_->palette.size(); ++i) {
          GDALColorEntry e;
          if (!GDALGetColorEntryAsRGB(table, i, &e)) continue;
          impl_->palette[size_t(i) * 3] = uint8_t(std::clamp<int>(e.c1, 0, 255));
          impl_->palette[size_t(i) * 3 + 1] = uint8_t(std::clamp<int>(e.c2, 0, 255));
          impl_->palette[size_t(i) * 3 + 2] = uint8_t(std::clamp<int>(e.c3, 0, 255));
        }
      }
      continue;
    }
    if (IsComplex(type)) {
      *why = "band " + std::to_string(b) + " is of type " + GDALGetDataTypeName(type) +
             ", which cannot be scaled to 0 .. 255";
      return false;
    }
    // PNM samples are scaled by the file's maximum value, as before GDAL;
    // 16-bit ones from their band's range only when asked.
    const bool pnm = driver_ == "PNM" && pnmMaxval != 0;
    if (pnm && (!IsDeep(type) || options.scale == ReadOptions::Scale::kDefault)) {
      ch.kind = pnmMaxval == 255 && !IsDeep(type) ? Channel::Kind::kByte : Channel::Kind::kMaxval;
      ch.maxval = pnmMaxval;
      continue;
    }
    if (!IsDeep(type)) {
      ch.kind = Channel::Kind::kByte;
      // Grey PNG of 1, 2 or 4 bits: its samples to the whole byte range, as
      // the host has always read them (0 and 1 become 0 and 255).
      const int low = LowBitDepth(driver_, band);
      if (low > 0) {
        ch.kind = Channel::Kind::kMaxval;
        ch.maxval = (1u << low) - 1;
      }
      continue;
    }
    if (driver_ == "PNG" && type == GDT_UInt16 && options.scale == ReadOptions::Scale::kDefault) {
      ch.kind = Channel::Kind::kHighByte;
      continue;
    }
    ch.kind = Channel::Kind::kLinear;
    if (options.scale == ReadOptions::Scale::kRange) {
      ch.min = options.min;
      ch.max = options.max;
    } else {
      // The same band for two channels is measured once.
      bool known = false;
      for (int k = 0; k < c; ++k) {
        if (impl_->channels[k].band == b && impl_->channels[k].kind == Channel::Kind::kLinear) {
          ch.min = impl_->channels[k].min;
          ch.max = impl_->channels[k].max;
          known = true;
        }
      }
      double mm[2] = {0.0, 0.0};
      if (!known) {
        if (!BandMinMax(b, c < 3, mm)) {
          *why = trap.Reason("cannot read band " + std::to_string(b));
          return false;
        }
        // Infinities (GDAL's range then ends in one) are left out of the
        // range, as no data: the finite values give it.
        bool infinities = false;
        if (!std::isfinite(mm[0]) || !std::isfinite(mm[1])) {
          infinities = true;
          if (!FiniteRange(band, width_, height_, mm, why)) {
            if (why->empty()) *why = trap.Reason("cannot read band " + std::to_string(b));
            return false;
          }
          if (!std::isfinite(mm[0])) {
            *why = "band " + std::to_string(b) + " has no finite values to scale from";
            return false;
          }
        }
        ch.min = mm[0];
        ch.max = mm[1];
        ch.infinities = infinities;
      }
    }
    bool told = false;
    for (int k = 0; k < c; ++k) told = told || impl_->channels[k].band == b;
    if (!told) {
      note += (note.empty() ? "" : "; ") + scaled(b, type, ch.min, ch.max);
      if (ch.infinities) note += " (its finite values; infinities as 0 and 255)";
    }
  }
  if (options.scale == ReadOptions::Scale::kDefault || options.scale == ReadOptions::Scale::kAuto) {
    // One range over the colour bands, from their joint minimum and
    // maximum: a range of each band's own would shift the colours.
    double lo = 0.0, hi = 0.0;
    std::vector<int> joint;
    std::string types;
    for (int c = 0; c < 3; ++c) {
      const Channel& ch = impl_->channels[c];
      if (ch.kind != Channel::Kind::kLinear) continue;
      lo = joint.empty() ? ch.min : std::min(lo, ch.min);
      hi = joint.empty() ? ch.max : std::max(hi, ch.max);
      if (std::find(joint.begin(), joint.end(), ch.band) != joint.end()) continue;
      joint.push_back(ch.band);
      const std::string type = GDALGetDataTypeName(GDALGetRasterDataType(GDALGetRasterBand(ds, ch.band)));
      if (types.find(type) == std::string::npos) types += (types.empty() ? "" : ", ") + type;
    }
    if (!joint.empty()) {
      for (int c = 0; c < 3; ++c) {
        if (impl_->channels[c].kind != Channel::Kind::kLinear) continue;
        impl_->channels[c].min = lo;
        impl_->channels[c].max = hi;
      }
      std::string bands = "band " + std::to_string(joint[0]);
      if (joint.size() > 1) {
        bands = "bands ";
        for (size_t k = 0; k < joint.size(); ++k)
          bands += (k == 0 ? "" : k + 1 == joint.size() ? " and " : ", ") + std::to_string(joint[k]);
      }
      char range[128], given[128];
      std::snprintf(range, sizeof range, "%.10g .. %.10g", lo, hi);
      std::snprintf(given, sizeof given, "%.10g,%.10g", lo, hi);
      bool infinities = false;
      for (int c = 0; c < 3; ++c) infinities = infinities || impl_->channels[c].infinities;
      note = bands + " (" + types + ") scaled " + (joint.size() > 1 ? "together " : "") + "from " + range +
             " to 0 .. 255" + (infinities ? ", the finite values' range (infinities as 0 and 255)" : "") +
             " (--scale " + given + " gives this range explicitly" +
             (joint.size() > 1 ? "; --scale per-band scales each band from its own" : "") + ")";
      const Channel& a = impl_->channels[3];
      if (a.kind == Channel::Kind::kLinear)
        note += "; " + scaled(a.band, GDALGetRasterDataType(GDALGetRasterBand(ds, a.band)), a.min, a.max);
    }
  }
  note_ = note;
  return true;
}

namespace {

// A deep sample as a byte.
uint8_t ToByte(const Channel& ch, double v) {
  switch (ch.kind) {
    case Channel::Kind::kHighByte:
      return uint8_t(uint32_t(v) >> 8);
    case Channel::Kind::kMaxval: {
      const uint32_t m = ch.maxval;
      const uint32_t s = v > double(m) ? m : uint32_t(v);
      return uint8_t((s * 255u + m / 2) / m);
    }
    case Channel::Kind::kLinear: {
      if (std::isnan(v)) return 0;
      if (!(ch.max > ch.min)) return v > ch.min ? 255 : 0;
      const double s = std::floor((v - ch.min) * 255.0 / (ch.max - ch.min) + 0.5);
      return uint8_t(s < 0.0 ? 0.0 : s > 255.0 ? 255.0 : s);
    }
    default:
      return uint8_t(v);
  }
}

}  // namespace

bool GdalRaster::ReadRgb(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* rgb, size_t rowBytes,
                         uint8_t* alpha, size_t alphaRowBytes, std::string* why) {
  ErrorTrap trap;
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x > width_ - w || y > height_ - h) {
    *why = "the window lies outside the raster";
    return false;
  }
  // Deep samples go through a buffer of about a megabyte of doubles at a time.
  const int32_t rowsAtOnce = std::max<int32_t>(1, int32_t(std::min<int64_t>(h, (int64_t(1) << 17) / w)));
  for (int c = 0; c < 4; ++c) {
    const Channel& ch = impl_->channels[c];
    uint8_t* base = c < 3 ? rgb + c : alpha;
    const size_t step = c < 3 ? 3 : 1;
    const size_t line = c < 3 ? rowBytes : alphaRowBytes;
    if (base == nullptr || ch.band == 0) continue;
    // A band already read for an earlier channel (grey) is copied.
    int same = -1;
    for (int k = 0; k < c && k < 3; ++k)
      if (c < 3 && impl_->channels[k].band == ch.band && impl_->channels[k].kind == ch.kind &&
          ch.kind != Channel::Kind::kPalette)
        same = k;
    if (same >= 0) {
      for (int32_t r = 0; r < h; ++r) {
        uint8_t* row = rgb + size_t(r) * rowBytes;
        for (int32_t i = 0; i < w; ++i) row[size_t(i) * 3 + size_t(c)] = row[size_t(i) * 3 + size_t(same)];
      }
      continue;
    }
    GDALRasterBandH band = GDALGetRasterBand(impl_->ds, ch.band);
    if (ch.kind == Channel::Kind::kPalette) {
      if (c > 0) continue;  // all three from the index, below
      impl_->scratch.resize(size_t(w) * size_t(rowsAtOnce));
      for (int32_t r0 = 0; r0 < h; r0 += rowsAtOnce) {
        const int32_t n = std::min(rowsAtOnce, h - r0);
        if (GDALRasterIO(band, GF_Read, x, y + r0, w, n, impl_->scratch.data(), w, n, GDT_Float64, 0, 0) !=
            CE_None) {
          *why = trap.Reason("cannot read band " + std::to_string(ch.band));
          return false;
        }
        const size_t entries = impl_->palette.size() / 3;
        for (int32_t r = 0; r < n; ++r) {
          uint8_t* row = rgb + size_t(r0 + r) * rowBytes;
          const double* s = impl_->scratch.data() + size_t(r) * size_t(w);
          for (int32_t i = 0; i < w; ++i) {
            const double v = s[i];
            const size_t idx = v >= 0.0 && v < double(entries) ? size_t(v) : 0;
            std::memcpy(row + size_t(i) * 3, impl_->palette.data() + idx * 3, 3);
          }
        }
      }
      continue;
    }
    if (ch.kind == Channel::Kind::kByte) {
      if (GDALRasterIO(band, GF_Read, x, y, w, h, base, w, h, GDT_Byte, int(step), int(line)) != CE_None) {
        *why = trap.Reason("cannot read band " + std::to_string(ch.band));
        return false;
      }
      continue;
    }
    impl_->scratch.resize(size_t(w) * size_t(rowsAtOnce));
    for (int32_t r0 = 0; r0 < h; r0 += rowsAtOnce) {
      const int32_t n = std::min(rowsAtOnce, h - r0);
      if (GDALRasterIO(band, GF_Read, x, y + r0, w, n, impl_->scratch.data(), w, n, GDT_Float64, 0, 0) !=
          CE_None) {
        *why = trap.Reason("cannot read band " + std::to_string(ch.band));
        return false;
      }
      for (int32_t r = 0; r < n; ++r) {
        uint8_t* row = base + size_t(r0 + r) * line;
        const double* s = impl_->scratch.data() + size_t(r) * size_t(w);
        for (int32_t i = 0; i < w; ++i) row[size_t(i) * step] = ToByte(ch, s[i]);
      }
    }
  }
  return true;
}

bool GdalRaster::PlanMask(std::string* why) {
  static const char kNotAMask[] = "not a cluster mask (a grey PGM or PNG file of 8 or 16 bits is expected)";
  if (bands_ != 1) {
    *why = kNotAMask;
    return false;
  }
  GDALRasterBandH band = GDALGetRasterBand(impl_->ds, 1);
  const GDALDataType type = GDALGetRasterDataType(band);
  if ((type != GDT_Byte && type != GDT_UInt16) || GDALGetRasterColorTable(band) != nullptr) {
    *why = kNotAMask;
    return false;
  }
  impl_->maskBand = 1;
  const int low = LowBitDepth(driver_, band);
  impl_->maskFactor = low > 0 ? 255u / ((1u << low) - 1) : 1u;
  return true;
}

bool GdalRaster::ReadMask(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* out, size_t rowBytes,
                          std::string* why) {
  ErrorTrap trap;
  if (impl_->maskBand == 0) {
    *why = "no mask band";
    return false;
  }
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x > width_ - w || y > height_ - h) {
    *why = "the window lies outside the raster";
    return false;
  }
  GDALRasterBandH band = GDALGetRasterBand(impl_->ds, impl_->maskBand);
  std::vector<uint16_t> row(static_cast<size_t>(w));
  for (int32_t r = 0; r < h; ++r) {
    if (GDALRasterIO(band, GF_Read, x, y + r, w, 1, row.data(), w, 1, GDT_UInt16, 0, 0) != CE_None) {
      *why = trap.Reason("cannot read the mask band");
      return false;
    }
    uint8_t* o = out + size_t(r) * rowBytes;
    for (int32_t i = 0; i < w; ++i) {
      const uint32_t v = uint32_t(row[size_t(i)]) * impl_->maskFactor;
      o[2 * size_t(i)] = uint8_t(v);
      o[2 * size_t(i) + 1] = uint8_t(v >> 8);
    }
  }
  return true;
}

bool WriteGeoTiffTiles(const std::string& path, int32_t mapType, int32_t width, int32_t height, int32_t tileSize,
                       const Georef& georef, const std::function<const uint8_t*(int32_t tx, int32_t ty)>& tile,
                       std::string* why) {
  InitGdal();
  ErrorTrap trap;
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (driver == nullptr) {
    *why = "GDAL has no GeoTIFF driver";
    return false;
  }
  const bool mask = mapType == 2;
  const int bands = mask ? 1 : 3;
  const int ps = mask ? 2 : 3;
  const int32_t T = tileSize;
  // The file's tiles are the map's where TIFF allows (a multiple of 16).
  const int32_t block = T % 16 == 0 && T <= 4096 ? T : 256;
  std::vector<std::string> opts = {"TILED=YES", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER",
                                   "BLOCKXSIZE=" + std::to_string(block), "BLOCKYSIZE=" + std::to_string(block)};
  if (!mask) opts.push_back("PHOTOMETRIC=RGB");
  CStrings options(opts);
  // The file is written a block at a time, each block whole (put together
  // from the map's tiles where they are not the file's blocks), so GDAL's
  // cache holds a block or two whatever the width: a row of tiles of a map
  // a million pixels wide would be gigabytes.
  const GIntBig oldCache = GDALGetCacheMax64();
  const GIntBig blockBytes = GIntBig(block) * block * ps;
  GDALSetCacheMax64(std::max<GIntBig>(GIntBig(8) << 20, 2 * blockBytes + (GIntBig(2) << 20)));
  GDALDatasetH ds = GDALCreate(driver, path.c_str(), width, height, bands, mask ? GDT_UInt16 : GDT_Byte, options.get());
  if (ds == nullptr) {
    GDALSetCacheMax64(oldCache);
    *why = trap.Reason("GDAL cannot create a GeoTIFF");
    return false;
  }
  bool ok = true;
  if (georef.valid) {
    double t[6];
    std::copy(georef.transform, georef.transform + 6, t);
    ok = GDALSetGeoTransform(ds, t) == CE_None;
  }
  if (ok && !georef.wkt.empty()) ok = GDALSetProjection(ds, georef.wkt.c_str()) == CE_None;
  const int32_t B = block;
  const int32_t blocksX = (width + B - 1) / B, blocksY = (height + B - 1) / B;
  std::vector<uint8_t> joined(B != T ? size_t(B) * size_t(B) * size_t(ps) : 0);
  std::vector<uint16_t> samples(mask ? size_t(B) * size_t(B) : 0);
  bool noData = false;
  for (int32_t by = 0; ok && by < blocksY; ++by) {
    for (int32_t bx = 0; ok && bx < blocksX; ++bx) {
      const int32_t x0 = bx * B, y0 = by * B;
      const int32_t w = std::min(B, width - x0), h = std::min(B, height - y0);
      // The block's pixels, w x h, rows `stride` bytes apart.
      const uint8_t* mem = nullptr;
      size_t stride = size_t(B) * size_t(ps);
      if (B == T) {
        mem = tile(bx, by);
      } else {
        mem = joined.data();
        for (int32_t ty = y0 / T; mem != nullptr && ty <= (y0 + h - 1) / T; ++ty) {
          for (int32_t tx = x0 / T; tx <= (x0 + w - 1) / T; ++tx) {
            const uint8_t* t = tile(tx, ty);
            if (t == nullptr) {
              mem = nullptr;
              break;
            }
            // The part of tile (tx, ty) inside the block.
            const int32_t cx0 = std::max(x0, tx * T), cx1 = std::min(x0 + w, (tx + 1) * T);
            const int32_t cy0 = std::max(y0, ty * T), cy1 = std::min(y0 + h, (ty + 1) * T);
            for (int32_t y = cy0; y < cy1; ++y) {
              std::memcpy(joined.data() + (size_t(y - y0) * size_t(B) + size_t(cx0 - x0)) * size_t(ps),
                          t + (size_t(y - ty * T) * size_t(T) + size_t(cx0 - tx * T)) * size_t(ps),
                          size_t(cx1 - cx0) * size_t(ps));
            }
          }
        }
      }
      if (mem == nullptr) {
        ok = false;
        *why = "the map's pixels cannot be read (the tile store failed)";
        break;
      }
      if (mask) {
        for (int32_t r = 0; r < h; ++r) {
          for (int32_t c = 0; c < w; ++c) {
            const uint8_t* p = mem + size_t(r) * stride + size_t(c) * 2;
            samples[size_t(r) * size_t(B) + size_t(c)] = uint16_t(p[0] | (uint16_t(p[1]) << 8));
            noData = noData || samples[size_t(r) * size_t(B) + size_t(c)] == kNoCluster;
          }
        }
        ok = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, x0, y0, w, h, samples.data(), w, h, GDT_UInt16, 2,
                          B * 2) == CE_None;
      } else {
        int order[3] = {1, 2, 3};
        ok = GDALDatasetRasterIO(ds, GF_Write, x0, y0, w, h, const_cast<uint8_t*>(mem), w, h, GDT_Byte, 3, order, 3,
                                 GSpacing(stride), 1) == CE_None;
      }
    }
    // The finished row of blocks goes to the file.
    if (ok) {
      GDALFlushCache(ds);
      ok = trap.last.empty();
    }
  }
  if (ok && noData && georef.valid) ok = MarkNoCluster(ds);
  const std::string failure = ok ? std::string() : trap.Reason("GDAL cannot write the GeoTIFF");
  trap.last.clear();
  GDALClose(ds);  // writes the last tiles and the directory
  if (!trap.last.empty()) ok = false;
  GDALSetCacheMax64(oldCache);
  if (!ok && why->empty()) *why = failure.empty() ? trap.Reason("GDAL cannot finish the GeoTIFF") : failure;
  return ok;
}

bool EncodeGeoTiff(const Image& image, std::vector<uint8_t>* out, std::string* why) {
  InitGdal();
  ErrorTrap trap;
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (driver == nullptr) {
    *why = "GDAL has no GeoTIFF driver";
    return false;
  }
  static std::atomic<unsigned> counter{0};
  const std::string name = "/vsimem/qhost_out_" + std::to_string(counter++) + ".tif";
  const bool mask = image.mapType == 2;
  const int bands = mask ? 1 : 3;
  // Tiles of 256 x 256, each DEFLATE-compressed; BigTIFF only where the
  // file could pass 4 GiB.
  std::vector<std::string> opts = {"TILED=YES", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER"};
  if (!mask) opts.push_back("PHOTOMETRIC=RGB");
  CStrings options(opts);
  GDALDatasetH ds = GDALCreate(driver, name.c_str(), image.width, image.height, bands,
                               mask ? GDT_UInt16 : GDT_Byte, options.get());
  if (ds == nullptr) {
    *why = trap.Reason("GDAL cannot create a GeoTIFF");
    return false;
  }
  bool ok = true;
  if (image.georef.valid) {
    double t[6];
    std::copy(image.georef.transform, image.georef.transform + 6, t);
    ok = GDALSetGeoTransform(ds, t) == CE_None;
  }
  if (ok && !image.georef.wkt.empty()) ok = GDALSetProjection(ds, image.georef.wkt.c_str()) == CE_None;
  if (ok) {
    if (mask) {
      std::vector<uint16_t> v(size_t(image.width) * size_t(image.height));
      bool noData = false;
      for (size_t i = 0; i < v.size(); ++i) {
        v[i] = uint16_t(image.pixels[2 * i] | (uint16_t(image.pixels[2 * i + 1]) << 8));
        noData = noData || v[i] == kNoCluster;
      }
      ok = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, image.width, image.height, v.data(), image.width,
                        image.height, GDT_UInt16, 0, 0) == CE_None;
      if (ok && noData && image.georef.valid) ok = MarkNoCluster(ds);
    } else {
      int order[3] = {1, 2, 3};
      ok = GDALDatasetRasterIO(ds, GF_Write, 0, 0, image.width, image.height,
                               const_cast<uint8_t*>(image.pixels.data()), image.width, image.height, GDT_Byte, 3,
                               order, 3, image.width * 3, 1) == CE_None;
    }
  }
  trap.last.clear();
  GDALClose(ds);  // writes the last tiles and the directory
  if (!trap.last.empty()) ok = false;
  if (ok) {
    vsi_l_offset size = 0;
    GByte* data = VSIGetMemFileBuffer(name.c_str(), &size, FALSE);
    if (data == nullptr) {
      ok = false;
    } else {
      try {
        out->assign(data, data + size);
      } catch (...) {
        VSIUnlink(name.c_str());
        throw;
      }
    }
  }
  VSIUnlink(name.c_str());
  if (!ok) {
    *why = trap.Reason("GDAL cannot encode the GeoTIFF");
    return false;
  }
  return true;
}

namespace imagefiles {

namespace {

// A world file's six numbers as the geotransform, read by the host itself:
// GDAL's reader takes lines of at most 100 characters, and a coordinate of
// 1e300 is written with over 300 digits.
bool LoadWorldFile(const std::string& path, double t[6]) {
  std::ifstream in(path, std::ios::binary);
  char buffer[8192];
  in.read(buffer, sizeof buffer - 1);
  buffer[in.gcount()] = '\0';
  double v[6];
  const char* p = buffer;
  for (double& x : v) {
    char* end = nullptr;
    x = std::strtod(p, &end);
    if (end == p || !std::isfinite(x)) return false;
    p = end;
  }
  // A pixel has a size in both directions.
  if ((v[0] == 0.0 && v[2] == 0.0) || (v[1] == 0.0 && v[3] == 0.0)) return false;
  // The world file names the centre of the top left pixel, the geotransform its corner.
  t[1] = v[0], t[4] = v[1], t[2] = v[2], t[5] = v[3];
  t[0] = v[4] - 0.5 * v[0] - 0.5 * v[2];
  t[3] = v[5] - 0.5 * v[1] - 0.5 * v[3];
  return true;
}

}  // namespace

void ReadSidecarGeoref(const std::string& imagePath, Georef* georef) {
  InitGdal();
  ErrorTrap trap;
  // The format's own world file (x.pgw beside x.png) before x.wld, which
  // may belong to another image of the same name; in small letters or in
  // capitals. A name that is not a plain file is passed over as if absent.
  double t[6];
  bool found = false;
  for (const std::string& ext : {WorldFileExtension(imagePath), std::string("wld")}) {
    std::string upper = ext;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    for (const std::string& e : {ext, upper}) {
      const std::string world = SidecarPath(imagePath, e.c_str());
      std::string reason;
      if (found || !CheckInputFile(world, INT64_MAX, &reason)) continue;
      found = LoadWorldFile(world, t);
    }
  }
  if (!found) return;
  Georef g;
  g.valid = true;
  std::copy(t, t + 6, g.transform);
  const std::string prjPath = SidecarPath(imagePath, "prj");
  std::string text, reason;
  std::ifstream in;
  if (CheckInputFile(prjPath, INT64_MAX, &reason)) in.open(prjPath, std::ios::binary);
  if (in.is_open() && in) {
    char buffer[65536];
    in.read(buffer, sizeof buffer);
    text.assign(buffer, size_t(in.gcount()));
  }
  if (!text.empty()) {
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    char* lines[2] = {const_cast<char*>(text.c_str()), nullptr};
    char* wkt = nullptr;
    if (srs != nullptr && OSRImportFromESRI(srs, lines) == OGRERR_NONE && OSRExportToWkt(srs, &wkt) == OGRERR_NONE &&
        wkt != nullptr) {
      g.wkt = wkt;
      g.esriWkt = text;
    }
    CPLFree(wkt);
    if (srs != nullptr) OSRDestroySpatialReference(srs);
  }
  *georef = g;
}

}  // namespace imagefiles

}  // namespace qhost

#endif  // QHOST_WITH_GDAL
