// Collection inputs and outputs through GDAL. See survey_raster.h.
#include "host/survey/survey_raster.h"

#include <cstdio>
#include <fstream>

#ifdef QHOST_WITH_GDAL

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>
#include <gdal.h>

#include "host/files/gdal_raster.h"
#include "host/files/gdal_session.h"

namespace qsurvey {

namespace {

using qhost::CStrings;
using qhost::ErrorTrap;
using qhost::InitGdal;


// The directory part of a path without its slash, used to resolve names in a VRT: "/data/m.vrt"
// gives "/data", "m.vrt" gives "." and "/m.vrt" gives "/", where the slash itself has to stay.
std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// One source file of a VRT: local, a plain file, of an allowed driver.
bool CheckSourceFile(const std::string& vrt, const std::string& name, bool relative, std::string* why) {
  const std::string shown = "the VRT source '" + name + "'";
  // GDAL takes a string of XML in place of a file name, so a leading '<' would be a dataset
  // description and not a path.
  if (name.empty() || name[0] == '<') {
    *why = shown + " is not a file name";
    return false;
  }
  // "/vsi" begins the names of GDAL's virtual file systems (archives, memory, network); "://" is
  // looked for anywhere in the name, not just at its start.
  if (name.compare(0, 4, "/vsi") == 0 || name.find("://") != std::string::npos) {
    *why = shown + " is not a local file (only local files are opened)";
    return false;
  }
  // "DRIVER:..." names open subdatasets through other drivers.
  const size_t colon = name.find(':');
  // Only a colon before the first slash counts. With no slash at all find gives npos, which is
  // larger than any position, so "NETCDF:a.nc" is refused while "tiles/a:b.tif" passes.
  if (colon != std::string::npos && name.find('/') > colon) {
    *why = shown + " names a subdataset, not a file";
    return false;
  }
  // For /data/m.vrt the relative name "t/a.tif" becomes "/data/t/a.tif". An absolute name stays as
  // it is even when it is marked relative.
  const std::string path = relative && name[0] != '/' ? Folder(vrt) + "/" + name : name;
  struct stat st;
  // A directory, a pipe or a device is turned away with the same message as a file that does not
  // exist.
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) {
    *why = shown + " cannot be read (no such file)";
    return false;
  }
  CStrings allowed(qhost::AllowedGdalDrivers());
  ErrorTrap trap;
  // Identifying matches the file against the allowed drivers without opening it as a dataset,
  // which keeps the check cheap for a mosaic of many sources.
  if (GDALIdentifyDriverEx(path.c_str(), GDAL_OF_RASTER, allowed.get(), nullptr) == nullptr) {
    *why = shown + " is not a file of an allowed format (GeoTIFF, PNG, JPEG, BMP, GIF, PNM, TGA, JPEG 2000, " +
           "ERDAS Imagine)";
    return false;
  }
  return true;
}

// Walks the siblings in the loop and the children by recursion, so a SourceFilename is checked at
// whatever depth it stands. The first refusal ends the walk and leaves its reason in *why.
bool CheckVrtNode(const std::string& vrt, const CPLXMLNode* node, std::string* why) {
  for (const CPLXMLNode* n = node; n != nullptr; n = n->psNext) {
    // Attributes, texts and comments are nodes of the same tree; attributes are read through the
    // element that owns them.
    if (n->eType != CXT_Element) continue;
    const std::string name = n->pszValue != nullptr ? n->pszValue : "";
    // The null default tells an element without subClass from one that has it, whatever its value.
    if (CPLGetXMLValue(n, "subClass", nullptr) != nullptr) {
      *why = "the VRT has a derived or special band or dataset (" + name + " subClass=" +
             CPLGetXMLValue(n, "subClass", "") + "); only mosaics of sources are read";
      return false;
    }
    // Compares the first 13 characters, so PixelFunctionType, PixelFunctionLanguage and
    // PixelFunctionArguments are all caught.
    if (name.compare(0, 13, "PixelFunction") == 0) {
      *why = "the VRT has a pixel function (" + name + "); only mosaics of sources are read";
      return false;
    }
    // Any element whose name ends in "Source" counts as a kind of source, so a kind not listed
    // here, such as KernelFilteredSource, is refused rather than skipped. SourceFilename does not
    // end that way and goes on to its own check.
    const bool source = name.size() > 6 && name.compare(name.size() - 6, 6, "Source") == 0;
    if (source && name != "SimpleSource" && name != "ComplexSource") {
      *why = "the VRT has a " + name + "; only SimpleSource and ComplexSource are read";
      return false;
    }
    if (name == "SourceFilename") {
      // Only the exact text "1" marks a relative name; without the attribute the name is taken as
      // written.
      const bool relative = std::string(CPLGetXMLValue(n, "relativeToVRT", "0")) == "1";
      // A null path asks for the element's own text. An element without text gives "", which
      // CheckSourceFile refuses.
      if (!CheckSourceFile(vrt, CPLGetXMLValue(n, nullptr, ""), relative, why)) return false;
      continue;
    }
    if (!CheckVrtNode(vrt, n->psChild, why)) return false;
  }
  return true;
}

}  // namespace

bool SurveyAvailable() { return true; }

// The cache is one for the whole process, not one per dataset. The limit never goes below 4 MiB: a
// request for 1 MiB sets 4194304 bytes.
void LimitGdalCache(uint64_t bytes) {
  InitGdal();
  GDALSetCacheMax64(static_cast<GIntBig>(std::max<uint64_t>(bytes, uint64_t(4) << 20)));
}

// Looks at the first 63 bytes at most and skips white space before the tag. A file that cannot be
// opened gives no bytes and answers false, so the reason comes from the attempt to open it as a
// raster.
bool LooksLikeVrt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[64] = {};
  in.read(head, sizeof head - 1);
  std::string s(head, static_cast<size_t>(in.gcount()));
  const size_t at = s.find_first_not_of(" \t\r\n");
  return at != std::string::npos && s.compare(at, 11, "<VRTDataset") == 0;
}

// Judges the VRT by its XML alone, before GDAL opens it as a dataset; SurveyInput::Open relies on
// this order, since opening a VRT can lead GDAL to its sources.
bool CheckVrtSources(const std::string& path, std::string* why) {
  InitGdal();
  ErrorTrap trap;
  CPLXMLNode* root = CPLParseXMLFile(path.c_str());
  if (root == nullptr) {
    *why = "not a readable VRT (" + trap.Reason("its XML cannot be parsed") + ")";
    return false;
  }
  // The leading '=' makes the search include the root and its siblings instead of only children,
  // which is needed when an XML declaration comes first.
  const CPLXMLNode* ds = CPLGetXMLNode(root, "=VRTDataset");
  bool ok = ds != nullptr;
  if (!ok) *why = "not a VRT (no VRTDataset element)";
  if (ok) {
    // The dataset's own attributes first (a warped or pansharpened VRT).
    if (CPLGetXMLValue(ds, "subClass", nullptr) != nullptr) {
      *why = std::string("the VRT is a ") + CPLGetXMLValue(ds, "subClass", "") + "; only mosaics of sources are read";
      ok = false;
    } else {
      // Starts at the children: the dataset element was judged above, with a message of its own.
      ok = CheckVrtNode(path, ds->psChild, why);
    }
  }
  // The single way out once the tree exists. The reasons were copied into *why before this,
  // because CPLGetXMLValue returns pointers into the tree.
  CPLDestroyXMLNode(root);
  return ok;
}

// The file is open twice: through raster for the colours and through ds for the masks. Whether
// raster is null decides how ReadRows gets its colours, and the size and georeference are copied
// here so that the getters answer alike in both cases.
struct SurveyInput::Impl {
  // The host's reading of rasters (band mapping, scaling of deep bands);
  // null for a VRT larger than the host reads whole, whose bytes are read here.
  std::unique_ptr<qhost::GdalRaster> raster{new qhost::GdalRaster};
  GDALDatasetH ds = nullptr;  // the same file, for its masks
  std::vector<int> rgbBands;   // the bands that give the colours (one: grey)
  std::vector<int> maskBands;  // the bands whose masks say which pixels are empty
  // Mask values of one band for a whole strip, kept between calls to reuse its memory.
  std::vector<uint8_t> maskRow;
  int32_t width = 0, height = 0;
  qhost::Georef georef;
  ~Impl() {
    if (ds != nullptr) GDALClose(ds);
  }
  // A mosaic of byte bands too large for the host's limits on one map: read
  // here, a strip at a time, as the host would read its bytes.
  bool OpenLargeVrt(const std::string& why) {
    const int64_t w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    // The fallback hangs on the words "too large" in the host's refusal: rewording that message
    // would switch it off. For any other reason Open fails and the host's text stays in *why.
    if (why.find("too large") == std::string::npos || w > INT32_MAX || h > INT32_MAX) return false;
    for (int b : rgbBands) {
      GDALRasterBandH band = GDALGetRasterBand(ds, b);
      // The bytes are passed on without scaling or palette lookup, so every colour band must be of
      // bytes and have no colour table.
      if (GDALGetRasterDataType(band) != GDT_Byte || GDALGetRasterColorTable(band) != nullptr) return false;
    }
    // Done only after all checks have passed: from now on a null raster sends ReadRows to ds.
    raster.reset();
    width = int32_t(w);
    height = int32_t(h);
    double t[6];
    // GDALGetGeoTransform fills in a default transform even when the file has none, so the result
    // is taken only on CE_None. The projection is kept either way.
    if (GDALGetGeoTransform(ds, t) == CE_None) {
      georef.valid = true;
      std::copy(t, t + 6, georef.transform);
    }
    const char* wkt = GDALGetProjectionRef(ds);
    if (wkt != nullptr) georef.wkt = wkt;
    return true;
  }
};

SurveyInput::SurveyInput() : impl_(new Impl) {}
SurveyInput::~SurveyInput() = default;

// Call once per object: the colour bands are appended to rgbBands, and ds is set without closing
// an earlier one. For a VRT the host's raster is opened last, because OpenLargeVrt, which steps in
// when that fails, needs ds and rgbBands.
bool SurveyInput::Open(const std::string& path, std::string* why) {
  InitGdal();
  const bool vrt = LooksLikeVrt(path);
  if (vrt && !CheckVrtSources(path, why)) return false;
  if (!vrt) {
    std::string first;
    // Large GeoTIFFs are read a strip at a time; the other formats keep the host's limits.
    if (!impl_->raster->OpenAnySize(path, &first)) {
      // The second try starts from a fresh object, and its reason is the one the caller sees; the
      // text in first is dropped.
      impl_->raster.reset(new qhost::GdalRaster);
      if (!impl_->raster->Open(path, {}, "", why)) return false;
    }
  }
  const std::vector<std::string> drivers = vrt ? std::vector<std::string>{"VRT"} : qhost::AllowedGdalDrivers();
  CStrings allowed(drivers);  // (pointers into `drivers`)
  {
    ErrorTrap trap;
    impl_->ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, allowed.get(), nullptr, nullptr);
    // At least one band is needed because the choice of colours below falls back on band 1.
    if (impl_->ds == nullptr || GDALGetRasterCount(impl_->ds) < 1) {
      *why = impl_->ds == nullptr ? (trap.last.empty() ? "unknown image format" : trap.last) : "no raster bands";
      return false;
    }
  }
  // The colour bands: by colour interpretation where the file says, else the first three (one: grey).
  const int count = GDALGetRasterCount(impl_->ds);
  std::vector<int>& rgb = impl_->rgbBands;
  // The outer loop runs over the colours, so the list comes out red, green, blue whatever the
  // file's order: bands stored as blue, green, red give {3, 2, 1}.
  for (GDALColorInterp want : {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}) {
    for (int b = 1; b <= count; ++b) {
      if (GDALGetRasterColorInterpretation(GDALGetRasterBand(impl_->ds, b)) == want) rgb.push_back(b);
    }
  }
  // Grey with alpha gives {1}, and four bands without colour names give {1, 2, 3}. Two usable
  // bands cannot make a colour, so the first stands as grey. After this the list holds one or
  // three bands, which ReadRows counts on.
  if (rgb.size() != 3) {
    rgb.clear();
    for (int b = 1; b <= count && rgb.size() < 3; ++b) {
      if (GDALGetRasterColorInterpretation(GDALGetRasterBand(impl_->ds, b)) != GCI_AlphaBand) rgb.push_back(b);
    }
    if (rgb.size() == 2) rgb.resize(1);
    if (rgb.empty()) rgb.push_back(1);
  }
  bool any = false;
  for (int b : rgb) {
    // GMF_ALL_VALID means that the band has no mask worth reading. One band with a real mask is
    // enough to have the masks of all colour bands read.
    if ((GDALGetMaskFlags(GDALGetRasterBand(impl_->ds, b)) & GMF_ALL_VALID) == 0) any = true;
  }
  if (any) impl_->maskBands = rgb;

  // OpenLargeVrt sets size and georeference itself, so its success skips PlanRgb. *why then still
  // holds the host's refusal: only the returned value tells success.
  if (vrt && !impl_->raster->Open(path, {"VRT"}, "VRT", why)) return impl_->OpenLargeVrt(*why);
  if (!impl_->raster->PlanRgb(qhost::ReadOptions(), 0, why)) return false;
  impl_->width = impl_->raster->Width();
  impl_->height = impl_->raster->Height();
  impl_->georef = impl_->raster->GetGeoref();
  return true;
}

int32_t SurveyInput::Width() const { return impl_->width; }
int32_t SurveyInput::Height() const { return impl_->height; }
const qhost::Georef& SurveyInput::GetGeoref() const { return impl_->georef; }
bool SurveyInput::HasMask() const { return !impl_->maskBands.empty(); }

// rgb takes w * n * 3 bytes, interleaved; valid, when not null, takes w * n bytes of 0 or 1. Calls
// on one object must not overlap, as they share ds and maskRow. When a mask cannot be read the
// colours have already been written to rgb.
bool SurveyInput::ReadRows(int32_t y0, int32_t n, uint8_t* rgb, uint8_t* valid, std::string* why) {
  const int32_t w = Width();
  if (impl_->raster != nullptr) {
    if (!impl_->raster->ReadRgb(0, y0, w, n, rgb, size_t(w) * 3, nullptr, 0, why)) return false;
  } else {
    const std::vector<int>& b = impl_->rgbBands;
    // A grey file names its one band three times, which makes red, green and blue equal.
    int order[3] = {b[0], b.size() == 3 ? b[1] : b[0], b.size() == 3 ? b[2] : b[0]};
    ErrorTrap trap;
    // The spacings at the end interleave the bands: for a width of 1000, 3 bytes to the next
    // pixel, 3000 to the next row and 1 to the next colour.
    if (GDALDatasetRasterIO(impl_->ds, GF_Read, 0, y0, w, n, rgb, w, n, GDT_Byte, 3, order, 3, GSpacing(w) * 3, 1) !=
        CE_None) {
      *why = "cannot read rows " + std::to_string(y0) + " to " + std::to_string(y0 + n - 1) + " (" +
             trap.Reason("GDAL failed") + ")";
      return false;
    }
  }
  if (valid == nullptr) return true;
  const size_t count = size_t(w) * size_t(n);
  if (impl_->maskBands.empty()) {
    std::fill(valid, valid + count, uint8_t(1));
    return true;
  }
  // Starts from all empty, because the loop only ever adds valid pixels.
  std::fill(valid, valid + count, uint8_t(0));
  impl_->maskRow.resize(count);
  ErrorTrap trap;
  for (int b : impl_->maskBands) {
    GDALRasterBandH mask = GDALGetMaskBand(GDALGetRasterBand(impl_->ds, b));
    if (mask == nullptr || GDALRasterIO(mask, GF_Read, 0, y0, w, n, impl_->maskRow.data(), w, n, GDT_Byte, 0, 0) !=
                               CE_None) {
      *why = "cannot read the mask of band " + std::to_string(b) + " (" + trap.Reason("GDAL failed") + ")";
      return false;
    }
    // A pixel is empty only when every colour band masks it: masks of 0, 255 and 0 give 1. With a
    // no-data value of 0, a pure green pixel therefore stays valid.
    for (size_t i = 0; i < count; ++i) valid[i] |= impl_->maskRow[i] != 0 ? 1 : 0;
  }
  return true;
}

// Height of the pending buffer in rows. It has to agree with BLOCKXSIZE and BLOCKYSIZE in Create,
// so that each full buffer is one whole row of blocks.
constexpr int32_t kBlock = 256;

// One output on its way: Create opens a temporary beside the target, Add and Flush fill it from
// the top down, and Commit renames it. An object destroyed without a successful Commit takes its
// temporary with it and leaves the target as it was.
struct TiffOut::Impl {
  GDALDatasetH ds = nullptr;
  // temp is not empty just while a temporary on disk belongs to this object; the destructor goes
  // by that.
  std::string target, temp;
  bool classes = false;
  int32_t width = 0, height = 0;
  uint16_t nodata = 0;
  // Rows not yet handed to GDAL, from pendingY0, as the file holds them: a
  // byte a pixel (Byte classes), two (UInt16 classes, native order) or three (RGB).
  std::vector<uint8_t> pending;
  // pendingY0 counts the rows GDAL already has, so the next row expected is pendingY0 +
  // pendingRows. After 600 rows they are 512 and 88.
  int32_t pendingY0 = 0, pendingRows = 0;
  size_t PixelBytes() const { return !classes ? 3 : nodata == 255 ? 1 : 2; }
  int threads = 1;
  ~Impl() {
    // Closed before the removal, since closing can still write to the file.
    if (ds != nullptr) GDALClose(ds);
    if (!temp.empty()) std::remove(temp.c_str());
  }
  // A name of our own beside the target, made exclusively, that GDAL then fills.
  bool MakeTemp(const std::string& path, std::string* why) {
    // Shared by all outputs of the process; with the process id in the name, neither threads nor
    // processes running side by side choose the same one.
    static std::atomic<unsigned> counter{0};
    const size_t slash = path.find_last_of('/');
    // Keeps the slash, so out/a.tif gets a temporary in out/ as well. The rename in Commit needs
    // both names on one file system.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string t = dir + "." + name + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) +
                            ".vtmp";
      // O_EXCL makes a name that is already taken fail with EEXIST, so an existing file is never
      // opened or emptied here.
      const int fd = open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
        close(fd);
        // Set only once the file is ours, as the destructor deletes whatever temp names.
        temp = t;
        target = path;
        return true;
      }
      // Only a taken name is worth another attempt; a directory that does not exist or cannot be
      // written would fail each time.
      if (errno != EEXIST) {
        *why = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
      }
    }
    *why = "cannot create a temporary beside " + path;
    return false;
  }
  // The pending rows to GDAL.
  bool Flush(std::string* why) {
    ErrorTrap trap;
    bool ok;
    const int32_t w = width, y0 = pendingY0, n = pendingRows;
    if (classes) {
      ok = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, y0, w, n, pending.data(), w, n,
                        nodata == 255 ? GDT_Byte : GDT_UInt16, 0, 0) == CE_None;
    } else {
      int order[3] = {1, 2, 3};
      ok = GDALDatasetRasterIO(ds, GF_Write, 0, y0, w, n, pending.data(), w, n, GDT_Byte, 3, order, 3,
                               GSpacing(w) * 3, 1) == CE_None;
    }
    if (!ok) {
      *why = "cannot write " + target + ": " + trap.Reason("GDAL failed");
      return false;
    }
    // The counters move only after GDAL has taken the rows. Their sum stays the same, so the order
    // check in Add does not notice a flush.
    pendingY0 += n;
    pendingRows = 0;
    return true;
  }
  // n rows into the pending ones, each row's pixels made by put(row, count,
  // destination); a whole row of blocks at a time goes on to GDAL.
  template <typename Put>
  bool Add(int32_t y0, int32_t n, Put put, std::string* why) {
    // Gaps and repeats are refused before anything is copied: after 300 rows only y0 = 300 is
    // accepted.
    if (y0 != pendingY0 + pendingRows) {
      *why = "cannot write " + target + ": rows out of order";
      return false;
    }
    const size_t rowBytes = size_t(width) * PixelBytes();
    // The size is the same on each call, so after the first one this changes nothing and rows left
    // from the last call stay in place.
    pending.resize(size_t(kBlock) * rowBytes);
    for (int32_t done = 0; done < n;) {
      // With 200 rows pending and 100 new ones, the first pass takes 56 and fills the buffer,
      // which is flushed; the second takes the other 44 to its start.
      const int32_t take = std::min(n - done, kBlock - pendingRows);
      put(done, take, pending.data() + size_t(pendingRows) * rowBytes);
      pendingRows += take;
      done += take;
      if (pendingRows == kBlock && !Flush(why)) return false;
    }
    return true;
  }
  bool Create(const std::string& path, int32_t w, int32_t h, int bands, GDALDataType type, const qhost::Georef& g,
              std::string* why) {
    InitGdal();
    if (!MakeTemp(path, why)) return false;
    ErrorTrap trap;
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    // IF_SAFER lets GDAL choose BigTIFF when the file might outgrow the 4 GiB of a classic TIFF,
    // as the compressed size is not known beforehand.
    std::vector<std::string> opts = {"TILED=YES", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER", "BLOCKXSIZE=256",
                                     "BLOCKYSIZE=256"};
    if (bands == 3) opts.push_back("PHOTOMETRIC=RGB");
    // GDAL compresses the blocks on that many threads and writes them in
    // their order: the same bytes as one thread gives.
    if (threads > 1) opts.push_back("NUM_THREADS=" + std::to_string(threads));
    CStrings options(opts);
    ds = driver == nullptr ? nullptr : GDALCreate(driver, temp.c_str(), w, h, bands, type, options.get());
    if (ds == nullptr) {
      *why = "cannot create " + path + ": " + trap.Reason("GDAL cannot create a GeoTIFF");
      return false;
    }
    width = w;
    height = h;
    if (g.valid) {
      double t[6];
      std::copy(g.transform, g.transform + 6, t);
      GDALSetGeoTransform(ds, t);
    }
    if (!g.wkt.empty()) GDALSetProjection(ds, g.wkt.c_str());
    return true;
  }
};

TiffOut::TiffOut() : impl_(new Impl) {}
TiffOut::~TiffOut() = default;

// Read in Create, so it has to be called before CreateClasses or CreateRgb to have an effect; 1 or
// less leaves GDAL's option out.
void TiffOut::SetThreads(int threads) { impl_->threads = threads; }

bool TiffOut::CreateClasses(const std::string& path, int32_t width, int32_t height, const qhost::Georef& georef,
                            const std::vector<float>& centroids, std::string* why) {
  // centroids is a flat list of red, green, blue: class i starts at index 3 * i.
  const int32_t classes = int32_t(centroids.size() / 3);
  impl_->classes = true;
  // The value 255 also serves as the sign for one byte a pixel in PixelBytes, Flush and the write
  // methods, so it has to go together with the GDT_Byte chosen below. 255 classes use 0 to 254 and
  // leave 255 for empty pixels; 256 classes need UInt16.
  impl_->nodata = ClassNodata(classes);
  if (!impl_->Create(path, width, height, 1, classes <= 255 ? GDT_Byte : GDT_UInt16, georef, why)) return false;
  GDALRasterBandH band = GDALGetRasterBand(impl_->ds, 1);
  GDALSetRasterNoDataValue(band, impl_->nodata);
  GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
  // Clamped first, then rounded: -3.2 gives 0, 254.6 gives 255 and 300 gives 255.
  const auto byte = [](float v) { return short(std::lround(std::min(255.0f, std::max(0.0f, v)))); };
  // One entry for each value the pixel type can hold. Those past the last class, the no-data value
  // among them, are black with alpha 0.
  const int entries = classes <= 255 ? 256 : 65536;
  for (int i = 0; i < entries; ++i) {
    GDALColorEntry e = {0, 0, 0, 0};
    if (i < classes) e = {byte(centroids[size_t(i) * 3]), byte(centroids[size_t(i) * 3 + 1]),
                          byte(centroids[size_t(i) * 3 + 2]), 255};
    GDALSetColorEntry(table, i, &e);
  }
  ErrorTrap trap;
  const bool ok = GDALSetRasterColorTable(band, table) == CE_None;
  // GDAL copies the table into the band, so ours is destroyed whether or not setting it worked.
  GDALDestroyColorTable(table);
  if (!ok) *why = "cannot give " + path + " its colour table: " + trap.Reason("GDAL failed");
  return ok;
}

bool TiffOut::CreateRgb(const std::string& path, int32_t width, int32_t height, const qhost::Georef& georef,
                        std::string* why) {
  return impl_->Create(path, width, height, 3, GDT_Byte, georef, why);
}

// Rows are passed on to GDAL a whole row of 256 x 256 blocks at a time, so
// that the file's bytes do not depend on how the caller cut its strips.
bool TiffOut::WriteRows(int32_t y0, int32_t n, const void* rows, std::string* why) {
  Impl& d = *impl_;
  const size_t w = size_t(d.width);
  // RGB and UInt16 classes arrive just as the file holds them, three bytes or one native uint16_t
  // a pixel, so they are copied unchanged.
  if (!d.classes || d.nodata != 255) {
    const size_t rowBytes = w * d.PixelBytes();
    const uint8_t* src = static_cast<const uint8_t*>(rows);
    return d.Add(y0, n, [&](int32_t from, int32_t count, uint8_t* to) {
      std::memcpy(to, src + size_t(from) * rowBytes, size_t(count) * rowBytes);
    }, why);
  }
  // Byte classes: 65535 (empty) becomes 255; the rest fit.
  const uint16_t* src = static_cast<const uint16_t*>(rows);
  return d.Add(y0, n, [&](int32_t from, int32_t count, uint8_t* to) {
    const uint16_t* in = src + size_t(from) * w;
    for (size_t i = 0; i < size_t(count) * w; ++i) to[i] = in[i] == 65535 ? 255 : uint8_t(in[i]);
  }, why);
}

// For callers that already hold classes as bytes, with 255 for empty: nothing is translated. It
// shares the pending rows with WriteRows, so the same row order applies across both.
bool TiffOut::WriteClassBytes(int32_t y0, int32_t n, const uint8_t* rows, std::string* why) {
  Impl& d = *impl_;
  if (!d.classes || d.nodata != 255) {
    *why = "cannot write " + d.target + ": its classes do not fit in bytes";
    return false;
  }
  return d.Add(y0, n, [&](int32_t from, int32_t count, uint8_t* to) {
    std::memcpy(to, rows + size_t(from) * size_t(d.width), size_t(count) * size_t(d.width));
  }, why);
}

bool TiffOut::Commit(std::string* why) {
  // The last rows seldom fill a row of blocks: a height of 600 leaves 88 here after two flushes of
  // 256.
  if (impl_->pendingRows > 0 && !impl_->Flush(why)) return false;
  if (impl_->pendingY0 != impl_->height) {
    *why = "cannot write " + impl_->target + ": rows missing";
    return false;
  }
  // Compressed blocks may reach the disk only on flushing or closing, so a full disk can first
  // show here. Success is judged by whether the trap caught an error during either step.
  ErrorTrap trap;
  GDALFlushCache(impl_->ds);
  const bool flushed = trap.last.empty();
  GDALClose(impl_->ds);
  // Cleared right after closing, so that the destructor does not close it again when a later step
  // fails.
  impl_->ds = nullptr;
  if (!flushed || !trap.last.empty()) {
    *why = "cannot write " + impl_->target + ": " + trap.Reason("GDAL failed");
    return false;
  }
  // Until this line a file already at the target is untouched; the rename replaces it in one step.
  // If it fails, temp keeps its name and the destructor removes the file.
  if (std::rename(impl_->temp.c_str(), impl_->target.c_str()) != 0) {
    *why = "cannot rename the new " + impl_->target + " into place: " + std::strerror(errno);
    return false;
  }
  impl_->temp.clear();
  return true;
}

}  // namespace qsurvey

#else  // no GDAL: the command says it is not there.

namespace qsurvey {

// Lets a caller find out beforehand that this build has no GDAL. Every other operation here that
// can fail does so with the same reason and touches no file.
bool SurveyAvailable() { return false; }
void LimitGdalCache(uint64_t) {}
bool LooksLikeVrt(const std::string&) { return false; }
bool CheckVrtSources(const std::string&, std::string* why) {
  *why = "not available in this build";
  return false;
}
struct SurveyInput::Impl {};
SurveyInput::SurveyInput() : impl_(new Impl) {}
SurveyInput::~SurveyInput() = default;
bool SurveyInput::Open(const std::string&, std::string* why) {
  *why = "not available in this build";
  return false;
}
int32_t SurveyInput::Width() const { return 0; }
int32_t SurveyInput::Height() const { return 0; }
const qhost::Georef& SurveyInput::GetGeoref() const {
  // Static, so that the returned reference stays valid after the call.
  static const qhost::Georef none;
  return none;
}
bool SurveyInput::HasMask() const { return false; }
bool SurveyInput::ReadRows(int32_t, int32_t, uint8_t*, uint8_t*, std::string* why) {
  *why = "not available in this build";
  return false;
}
struct TiffOut::Impl {};
TiffOut::TiffOut() : impl_(new Impl) {}
TiffOut::~TiffOut() = default;
void TiffOut::SetThreads(int) {}
bool TiffOut::CreateClasses(const std::string&, int32_t, int32_t, const qhost::Georef&, const std::vector<float>&,
                            std::string* why) {
  *why = "not available in this build";
  return false;
}
bool TiffOut::CreateRgb(const std::string&, int32_t, int32_t, const qhost::Georef&, std::string* why) {
  *why = "not available in this build";
  return false;
}
bool TiffOut::WriteRows(int32_t, int32_t, const void*, std::string* why) {
  *why = "not available in this build";
  return false;
}
bool TiffOut::WriteClassBytes(int32_t, int32_t, const uint8_t*, std::string* why) {
  *why = "not available in this build";
  return false;
}
bool TiffOut::Commit(std::string* why) {
  *why = "not available in this build";
  return false;
}

}  // namespace qsurvey

#endif
