// Good JPEG files of every kind the host reads, encoded by libjpeg-turbo:
// for the cross-check (both builds must give the same pixels) and for the
// tests (the pixels GDAL's driver gave in native builds).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct JpegVariant {
  std::string name;  // "grey", "cmyk", "progressive-420" ...
  std::vector<uint8_t> bytes;
};

// The same small picture (37 x 29: MCUs cut at both edges) in each kind.
std::vector<JpegVariant> JpegVariants();
// The same picture at another size, 4:2:0, baseline or progressive.
std::vector<uint8_t> JpegPicture(int width, int height, bool progressive);
