// Image files of the reference host: decoding with stb_image, once the
// structure checks have passed (JPEG files go to libjpeg-turbo).
#include <cstdlib>
#include <cstring>
#include <memory>

#include <zlib.h>

// Only the formats the host reads; the other decoders of stb_image stay out.
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_GIF
#define STBI_ONLY_PNM
#define STB_IMAGE_IMPLEMENTATION
#define QHOST_STB_HEADER <stb_image.h>
#include "host/files/stb_include.h"

#include "host/files/decode_jpeg.h"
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

// The bytes of a PNG's image data once inflated: its rows, each with its
// filter byte, pass after pass when interlaced.
uint64_t PngRawBytes(ByteSpan b) {
  static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const uint64_t w = Be32(b.data() + 16), h = Be32(b.data() + 20);
  const uint64_t bits = uint64_t(b[24]) * uint64_t(b[25] < 7 ? kChannels[b[25]] : 0);
  auto rows = [&](uint64_t pw, uint64_t ph) { return pw == 0 || ph == 0 ? 0 : ph * (1 + (pw * bits + 7) / 8); };
  if (b[28] == 0) return rows(w, h);
  // Adam7: each pass's first column and row, and its steps.
  static const int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  for (const auto& q : kPass) {
    const uint64_t pw = w > uint64_t(q[0]) ? (w - uint64_t(q[0]) + uint64_t(q[2]) - 1) / uint64_t(q[2]) : 0;
    const uint64_t ph = h > uint64_t(q[1]) ? (h - uint64_t(q[1]) + uint64_t(q[3]) - 1) / uint64_t(q[3]) : 0;
    total += rows(pw, ph);
  }
  return total;
}

// The image data's zlib stream inflated to its end and checked; whether
// stb needs the file rewritten (a short palette, empty IDAT chunks).
bool InflatePngImageData(ByteSpan b, bool* needsRewrite, std::string* why) {
  const uint8_t* p = b.data();
  const size_t n = b.size();
  const bool palette = p[25] == 3;
  bool rewrite = false;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) {
    *why = "not enough memory to decode it";
    return false;
  }
  uint8_t sink[1 << 15];
  int r = Z_OK;
  for (size_t pos = 8; pos + 12 <= n;) {
    const size_t len = Be32(p + pos);
    const uint8_t* type = p + pos + 4;
    if (std::memcmp(type, "IEND", 4) == 0) break;
    if (std::memcmp(type, "PLTE", 4) == 0 && palette && len < 768) rewrite = true;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      if (len == 0) rewrite = true;
      z.next_in = const_cast<Bytef*>(type + 4);
      z.avail_in = uInt(len);
      while (z.avail_in > 0 && r == Z_OK) {
        z.next_out = sink;
        z.avail_out = sizeof sink;
        r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_BUF_ERROR) r = Z_OK;  // no progress possible until more input
      }
    }
    pos += 12 + len;
  }
  // The stream's end may still be held back in zlib's window.
  while (r == Z_OK) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    const uLong before = z.total_out;
    r = inflate(&z, Z_FINISH);
    if (r == Z_BUF_ERROR && z.total_out > before) r = Z_OK;
  }
  const uint64_t produced = z.total_out;
  inflateEnd(&z);
  if (r != Z_STREAM_END || produced < PngRawBytes(b)) {
    *why = r == Z_DATA_ERROR ? "corrupt PNG file (damaged image data)" : "truncated PNG file";
    return false;
  }
  *needsRewrite = rewrite;
  return true;
}

// A PNG as stb is to decode it, the same pixels as libpng gives: the image
// data must be one whole zlib stream (its checksum right, none of it
// missing), which stb does not ask; a palette of fewer than 256 colours is
// made whole with black, as indices past it read elsewhere (stb would read
// memory it never set); chunks of image data without bytes are left out
// (stb trips over them). `copy` is left empty where the file is fine as it
// is. Only for files that passed the structure check.
bool PreparePngForStb(ByteSpan b, Bytes* copy, std::string* why) {
  const uint8_t* p = b.data();
  const size_t n = b.size();
  const bool palette = p[25] == 3;
  bool rewrite = false;
  if (!InflatePngImageData(b, &rewrite, why)) return false;
  copy->clear();
  if (!rewrite) return true;
  copy->assign(p, p + 8);
  for (size_t pos = 8; pos + 12 <= n;) {
    const size_t len = Be32(p + pos);
    const uint8_t* type = p + pos + 4;
    const bool last = std::memcmp(type, "IEND", 4) == 0;
    if (std::memcmp(type, "IDAT", 4) == 0 && len == 0) {
      pos += 12;
      continue;
    }
    if (std::memcmp(type, "PLTE", 4) == 0 && palette && len < 768) {
      Bytes chunk(type, type + 4 + len);
      chunk.resize(4 + 768, 0);
      PutBe32(copy, 768);
      copy->insert(copy->end(), chunk.begin(), chunk.end());
      PutBe32(copy, Crc32(chunk.data(), chunk.size()));
    } else {
      copy->insert(copy->end(), p + pos, p + pos + 12 + len);
    }
    if (last) break;
    pos += 12 + len;
  }
  return true;
}

}  // namespace

bool PngImageDataWhole(ByteSpan b, std::string* why) {
  bool rewrite = false;
  return InflatePngImageData(b, &rewrite, why);
}

bool DecodeRgb(Format f, ByteSpan file, Image* out, std::string* why) {
  if (f == Format::kJpeg) return DecodeJpeg(file, out, why);
  Bytes prepared;
  if (f == Format::kPng && !PreparePngForStb(file, &prepared, why)) return false;
  const ByteSpan b = prepared.empty() ? file : ByteSpan(prepared);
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

bool DecodeMask(Format f, ByteSpan file, Image* out, std::string* why) {
  Image img;
  img.mapType = 2;
  if (f == Format::kPnm) {
    PnmHeader hdr;
    ParsePnm(file, &hdr);  // already checked
    if (hdr.channels != 1) {
      *why = kNotAMask;
      return false;
    }
    const size_t count = size_t(hdr.width) * size_t(hdr.height);
    img.pixels.resize(count * 2);
    const uint8_t* s = file.data() + hdr.data;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t v = hdr.SampleBytes() == 2 ? Be16(s + 2 * i) : s[i];
      img.pixels[2 * i] = uint8_t(v);
      img.pixels[2 * i + 1] = uint8_t(v >> 8);
    }
    img.width = int32_t(hdr.width);
    img.height = int32_t(hdr.height);
  } else if (f == Format::kPng) {
    Bytes prepared;
    if (!PreparePngForStb(file, &prepared, why)) return false;
    const ByteSpan b = prepared.empty() ? file : ByteSpan(prepared);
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
