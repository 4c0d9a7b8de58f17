// The benchmark's photographs, decoded the same way on every platform. The
// host reads JPEG files through GDAL's decoder on Linux and through stb's in
// the Windows build, and the two give slightly different pixels (350,872
// and 350,510 distinct colours in the mosaic): the Linux and wine rows of
// the table would then measure different maps. stb's JPEG decoder works in
// integers, so both builds get the same bytes from it.
#include "bench/photo_decode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STB_IMAGE_IMPLEMENTATION
#define QHOST_STB_HEADER <stb_image.h>
#include "host/stb_include.h"

namespace vbench {

bool DecodePhoto(const std::string& path, std::vector<uint8_t>* rgb, int32_t* width, int32_t* height,
                 std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  int w = 0, h = 0, comp = 0;
  uint8_t* px = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp, 3);
  if (px == nullptr) {
    *error = stbi_failure_reason();
    return false;
  }
  rgb->assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  stbi_image_free(px);
  *width = w;
  *height = h;
  return true;
}

}  // namespace vbench
