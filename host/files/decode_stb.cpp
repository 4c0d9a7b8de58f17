// Image files of the reference host: decoding with stb_image, once the
// structure checks have passed.
#include <cstdlib>
#include <memory>

// Only the formats the host reads; the other decoders of stb_image stay out.
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_GIF
#define STBI_ONLY_PNM
#define STB_IMAGE_IMPLEMENTATION
#define QHOST_STB_HEADER <stb_image.h>
#include "host/files/stb_include.h"

#include "host/files/internal.h"

namespace qhost {
namespace imagefiles {

namespace {

// What stb says when it refuses a file that passed our checks. stb tests
// the signatures of other formats before it hands the file to its decoder,
// and a decoder that gives up without a word leaves the complaint of such a
// test behind ("bad png sig" for a JPEG): that one is no reason.
std::string DecoderRefusal(Format f) {
  const char* reason = stbi_failure_reason();
  std::string r = reason ? reason : "";
  if (r == "outofmem") return "not enough memory to decode it";
  if ((r == "bad png sig" && f != Format::kPng) || (r == "no SOI" && f != Format::kJpeg)) r.clear();
  if (r.empty()) return std::string("corrupt or unsupported ") + FormatName(f) + " file";
  return std::string("corrupt or unsupported ") + FormatName(f) + " file (" + r + ")";
}

// stb's info call tries every decoder in turn and keeps only the last
// one's complaint; its load call asks the one decoder whose signature
// matched, so it tells the real reason. (The size is already checked.)
std::string InfoRefusal(Format f, ByteSpan b) {
  int w = 0, h = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(b.data(), int(b.size()), &w, &h, &comp, 3);
  if (px) {
    stbi_image_free(px);
    return std::string("corrupt or unsupported ") + FormatName(f) + " file";
  }
  return DecoderRefusal(f);
}

const char kNotAMask[] = "not a cluster mask (a grey PGM or PNG file of 8 or 16 bits is expected)";

}  // namespace

bool DecodeRgb(Format f, ByteSpan b, Image* out, std::string* why) {
  int w = 0, h = 0, comp = 0;
  const int len = int(b.size());
  if (!stbi_info_from_memory(b.data(), len, &w, &h, &comp)) {
    *why = InfoRefusal(f, b);
    return false;
  }
  // stb tells a BMP's height as the header gives it, negative for rows
  // stored top down (which it decodes all the same); the structure check
  // has bounded it.
  if (f == Format::kBmp && h < 0) h = -h;
  Verdict v = SizeAllowed(f, w, h);
  if (!v.ok) {
    *why = v.why;
    return false;
  }
  Image img;
  img.mapType = 3;
  if (f == Format::kPnm) {
    // stb hands PNM samples over unscaled, and reads 16-bit samples in the
    // machine's byte order instead of the file's and then converts them to
    // RGB as if they were bytes. Eight-bit samples are stb's, scaled here
    // when the file's maximum is not 255; 16-bit samples are read here.
    PnmHeader hdr;
    ParsePnm(b, &hdr);
    const uint32_t maxval = hdr.maxval;
    const size_t count = size_t(w) * size_t(h);
    if (hdr.SampleBytes() == 2) {
      const uint8_t* s = b.data() + hdr.data;
      const size_t step = size_t(hdr.channels) * 2;
      img.pixels.resize(count * 3);
      for (size_t i = 0; i < count; ++i) {
        for (size_t k = 0; k < 3; ++k) {
          uint32_t sample = Be16(s + i * step + (hdr.channels == 3 ? 2 * k : 0));
          if (sample > maxval) sample = maxval;
          img.pixels[i * 3 + k] = uint8_t((sample * 255u + maxval / 2) / maxval);
        }
      }
    } else {
      stbi_uc* px = stbi_load_from_memory(b.data(), len, &w, &h, &comp, 3);
      if (!px) {
        *why = DecoderRefusal(f);
        return false;
      }
      std::unique_ptr<stbi_uc, void (*)(void*)> keep(px, stbi_image_free);
      img.pixels.assign(px, px + count * 3);
      if (maxval != 255) {
        for (uint8_t& px8 : img.pixels) {
          const uint32_t c = px8 > maxval ? maxval : px8;
          px8 = uint8_t((c * 255u + maxval / 2) / maxval);
        }
      }
    }
  } else {
    // Grey is repeated into the three channels, alpha is dropped, and 16-bit
    // samples keep their high byte.
    stbi_uc* px = stbi_load_from_memory(b.data(), len, &w, &h, &comp, 3);
    if (!px) {
      *why = DecoderRefusal(f);
      return false;
    }
    std::unique_ptr<stbi_uc, void (*)(void*)> keep(px, stbi_image_free);
    img.pixels.assign(px, px + size_t(w) * size_t(h) * 3);
  }
  img.width = w;
  img.height = h;
  *out = std::move(img);
  return true;
}

bool DecodeMask(Format f, ByteSpan b, Image* out, std::string* why) {
  Image img;
  img.mapType = 2;
  if (f == Format::kPnm) {
    PnmHeader hdr;
    ParsePnm(b, &hdr);  // already checked
    if (hdr.channels != 1) {
      *why = kNotAMask;
      return false;
    }
    const size_t count = size_t(hdr.width) * size_t(hdr.height);
    img.pixels.resize(count * 2);
    const uint8_t* s = b.data() + hdr.data;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t v = hdr.SampleBytes() == 2 ? Be16(s + 2 * i) : s[i];
      img.pixels[2 * i] = uint8_t(v);
      img.pixels[2 * i + 1] = uint8_t(v >> 8);
    }
    img.width = int32_t(hdr.width);
    img.height = int32_t(hdr.height);
  } else if (f == Format::kPng) {
    int w = 0, h = 0, comp = 0;
    const int len = int(b.size());
    if (!stbi_info_from_memory(b.data(), len, &w, &h, &comp)) {
      *why = InfoRefusal(f, b);
      return false;
    }
    if (comp != 1) {
      *why = kNotAMask;
      return false;
    }
    const size_t count = size_t(w) * size_t(h);
    img.pixels.resize(count * 2);
    if (stbi_is_16_bit_from_memory(b.data(), len)) {
      stbi_us* px = stbi_load_16_from_memory(b.data(), len, &w, &h, &comp, 1);
      if (!px) {
        *why = DecoderRefusal(f);
        return false;
      }
      for (size_t i = 0; i < count; ++i) {
        img.pixels[2 * i] = uint8_t(px[i]);
        img.pixels[2 * i + 1] = uint8_t(px[i] >> 8);
      }
      stbi_image_free(px);
    } else {
      stbi_uc* px = stbi_load_from_memory(b.data(), len, &w, &h, &comp, 1);
      if (!px) {
        *why = DecoderRefusal(f);
        return false;
      }
      for (size_t i = 0; i < count; ++i) img.pixels[2 * i] = px[i];
      stbi_image_free(px);
    }
    img.width = w;
    img.height = h;
  } else {
    *why = kNotAMask;
    return false;
  }
  *out = std::move(img);
  return true;
}

}  // namespace imagefiles
}  // namespace qhost
