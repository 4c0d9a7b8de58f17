// Image files of the reference host: RGB images encoded as TGA and JPEG
// with stb_image_write.
#include <new>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define QHOST_STB_HEADER <stb_image_write.h>
#include "host/files/stb_include.h"

#include "host/files/internal.h"

namespace qhost {
namespace imagefiles {

namespace {

struct Sink {
  Bytes* out;
  bool failed;
};

void SinkWrite(void* context, void* data, int size) {
  Sink* s = static_cast<Sink*>(context);
  if (s->failed || size <= 0) return;
  try {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    s->out->insert(s->out->end(), p, p + size);
  } catch (const std::bad_alloc&) {
    s->failed = true;
  }
}

}  // namespace

bool EncodeRgb(const std::string& ext, const Image& img, Bytes* out, std::string* why) {
  Sink sink{out, false};
  const void* px = img.pixels.data();
  int ok = 0;
  if (ext == "tga") {
    ok = stbi_write_tga_to_func(SinkWrite, &sink, img.width, img.height, 3, px);
  } else if (ext == "jpg") {
    ok = stbi_write_jpg_to_func(SinkWrite, &sink, img.width, img.height, 3, px, 95);
  }
  if (!ok || sink.failed || out->empty()) {
    *why = sink.failed ? "not enough memory to encode it" : "the encoder failed";
    return false;
  }
  return true;
}

}  // namespace imagefiles
}  // namespace qhost
