// make_sample OUT.png [WIDTH HEIGHT]: writes the bundled sample image, a
// synthetic aerial view of farmland, in the format of OUT's extension (PNG
// when it has none).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/files/image_files.h"
#include "sample/aerial.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: make_sample OUT.png [WIDTH HEIGHT]\n");
  return 2;
}

// A whole positive number up to the host's edge limit, or 0.
int ParseEdge(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > qhost::kMaxImageEdge) return 0;
  return int(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) return Usage();
  const std::string out = argv[1];
  int w = kAerialSampleWidth, h = kAerialSampleHeight;
  if (argc == 4) {
    w = ParseEdge(argv[2]);
    h = ParseEdge(argv[3]);
    if (!w || !h) {
      std::fprintf(stderr, "make_sample: WIDTH and HEIGHT must be whole numbers from 1 to %d\n", int(qhost::kMaxImageEdge));
      return 2;
    }
    if (int64_t(w) * h > int64_t(1) << 26) {
      std::fprintf(stderr, "make_sample: %d x %d is too large a sample (64 megapixels at most)\n", w, h);
      return 2;
    }
  }
  std::string ext = "png";
  const size_t dot = out.find_last_of('.');
  const size_t slash = out.find_last_of("/\\");
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = out.substr(dot + 1);
  if (!qhost::CanWriteFormat(ext, 3)) {
    std::fprintf(stderr, "make_sample: cannot write '%s' files (bmp, png, tga or jpg)\n", ext.c_str());
    return 2;
  }
  qhost::Image image;
  image.mapType = 3;
  image.width = w;
  image.height = h;
  image.pixels = MakeAerialRGB(w, h, kAerialSampleSeed);
  std::string error;
  if (!qhost::WriteImageFile(out, ext, image, &error)) {
    std::fprintf(stderr, "make_sample: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
