// What classifying a collection of rasters needs from the host besides the
// module's calls: inputs opened as maps of a collection (a VRT mosaic only
// when each of its sources is a local file of an allowed driver), strips of
// rows read with a margin and with the pixels the source marks as empty
// (NoData value, alpha band, GDAL mask), and the GeoTIFFs written for each
// map: class indices with their colour table and NoData value, and painted
// RGB, each to a temporary made beside the target and renamed over it.
//
// Native builds only (GDAL); elsewhere SurveyAvailable() answers false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/files/image_files.h"

namespace qsurvey {

bool SurveyAvailable();

// GDAL's block cache for this process at most `bytes` (each of the
// processes that label a collection has its share of the memory).
void LimitGdalCache(uint64_t bytes);

// True when the file starts as a GDAL VRT does ("<VRTDataset").
bool LooksLikeVrt(const std::string& path);

// A VRT whose every band is a plain mosaic of sources that are local files
// (no /vsi paths, no URLs, no nested VRT) opened by an allowed driver; no
// derived or scripted bands. False with a one-line reason.
bool CheckVrtSources(const std::string& path, std::string* why);

// One map of the collection, read a strip of full rows at a time.
class SurveyInput {
 public:
  SurveyInput();
  ~SurveyInput();
  SurveyInput(const SurveyInput&) = delete;
  SurveyInput& operator=(const SurveyInput&) = delete;

  // Opens an image file or a VRT (checked first). False with a one-line reason.
  bool Open(const std::string& path, std::string* why);
  int32_t Width() const;
  int32_t Height() const;
  const qhost::Georef& GetGeoref() const;
  // True when some pixels may be empty (a NoData value, an alpha band, a mask).
  bool HasMask() const;

  // Rows [y0, y0 + n) as RGB, 3 bytes a pixel; `valid` (one byte a pixel,
  // 1 for a pixel with data) may be null. A pixel is empty when the source's
  // mask is 0 in each of the bands that give its colour.
  bool ReadRows(int32_t y0, int32_t n, uint8_t* rgb, uint8_t* valid, std::string* why);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A GeoTIFF written in strips of rows, tiled and DEFLATE-compressed, into a
// temporary beside `path` that Commit renames over it; destroyed without
// Commit, the temporary is removed.
class TiffOut {
 public:
  TiffOut();
  ~TiffOut();
  TiffOut(const TiffOut&) = delete;
  TiffOut& operator=(const TiffOut&) = delete;

  // Threads that compress the blocks (before Create*; default 1). The
  // file's bytes are the same with any count.
  void SetThreads(int threads);
  // Class indices: one band, Byte for up to 255 classes, else UInt16; the
  // type's last value is NoData; colour i the rounded centroid of class i.
  bool CreateClasses(const std::string& path, int32_t width, int32_t height, const qhost::Georef& georef,
                     const std::vector<float>& centroids, std::string* why);
  // Three bands of bytes, RGB.
  bool CreateRgb(const std::string& path, int32_t width, int32_t height, const qhost::Georef& georef,
                 std::string* why);
  // Classes: n rows of 16-bit indices (65535 NoData); RGB: n rows of 3 bytes a pixel.
  bool WriteRows(int32_t y0, int32_t n, const void* rows, std::string* why);
  // Byte classes (up to 255): n rows of a byte a pixel, as the file holds them (255 NoData).
  bool WriteClassBytes(int32_t y0, int32_t n, const uint8_t* rows, std::string* why);
  bool Commit(std::string* why);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The NoData value of a class raster of that many classes: the last value
// of its type (255 for Byte, up to 255 classes; 65535 for UInt16).
inline uint16_t ClassNodata(int32_t classes) { return classes <= 255 ? 255 : 65535; }

}  // namespace qsurvey
