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

// What the callback shares with its caller. Once failed is set it stays set, and later pieces are
// dropped.
struct Sink {
  Bytes* out;
  bool failed;
};

// stb hands over the encoded file in pieces, appended here in order. The callback returns nothing,
// so running out of memory is remembered in the sink.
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

namespace {

// The encoder cannot see a failed append and may still report success, so the sink's flag is
// checked too.
bool Finish(int ok, const Sink& sink, const Bytes& out, std::string* why) {
  if (!ok || sink.failed || out.empty()) {
    *why = sink.failed ? "not enough memory to encode it" : "the encoder failed";
    return false;
  }
  return true;
}

}  // namespace

bool EncodeTga(const Image& img, Bytes* out, std::string* why) {
  Sink sink{out, false};
  // The encoder runs while the arguments are evaluated; Finish takes sink and *out by reference
  // and so sees them filled.
  return Finish(stbi_write_tga_to_func(SinkWrite, &sink, img.width, img.height, 3, img.pixels.data()), sink, *out,
                why);
}

bool EncodeJpeg(const Image& img, Bytes* out, std::string* why) {
  Sink sink{out, false};
  return Finish(stbi_write_jpg_to_func(SinkWrite, &sink, img.width, img.height, 3, img.pixels.data(), 95), sink,
                *out, why);
}

}  // namespace imagefiles
}  // namespace qhost
