/*
 * Builds JPEG test files in memory with libjpeg, from pixels computed by formula, so the picture
 * comes from the coordinates alone. A table row of settings picks the input samples, stored colour
 * space, sampling, scan type, restarts and quality. One encoder turns a row into bytes, computing
 * and writing the picture a scanline at a time. The list of kinds and the picture of a chosen size
 * both go through it, so they differ only in settings and dimensions.
 */
#include "crosscheck/jpeg_variants.h"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace {

constexpr int kWidth = 37, kHeight = 29;

// Colour gradients crossed by a fine checker pattern: every DCT frequency
// and the chroma upsampling have something to do.
uint8_t Sample(int x, int y, int c) {
  const int checker = ((x / 3 + y / 2) & 1) ? 40 : 0;
  // The clamp matters even at the default size: at x = 36 a checker cell gives 216 + 40 = 256,
  // held to 255 rather than wrapping to 0.
  const int v = c == 0 ? x * 6 + checker : c == 1 ? y * 8 + checker / 2 : (x * y) % 200 + 30 - checker / 2;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

struct Settings {
  const char* name;
  J_COLOR_SPACE in;        // the samples handed over
  J_COLOR_SPACE stored;    // the file's colour space
  int h, v;                // the first component's sampling factors
  bool progressive;
  // MCU rows between restart markers; 0 writes none.
  int restartRows;
  int quality;
};

std::vector<uint8_t> Encode(const Settings& s, int width = kWidth, int height = kHeight) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the output itself, and the caller must free it.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.in_color_space = s.in;
  c.input_components = s.in == JCS_GRAYSCALE ? 1 : s.in == JCS_CMYK ? 4 : 3;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, s.stored);
  jpeg_set_quality(&c, s.quality, TRUE);
  // Must follow jpeg_set_colorspace, which resets the sampling factors. Chroma stays at 1 x 1, so
  // 2 x 2 on the first component halves chroma both ways.
  if (c.num_components > 1) {
    c.comp_info[0].h_samp_factor = s.h;
    c.comp_info[0].v_samp_factor = s.v;
    for (int i = 1; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    // K is kept at the same resolution as Y.
    if (s.stored == JCS_YCCK) c.comp_info[3].h_samp_factor = s.h, c.comp_info[3].v_samp_factor = s.v;
  }
  // The scan script depends on the component count and colour space, so both are settled first.
  if (s.progressive) jpeg_simple_progression(&c);
  c.restart_in_rows = s.restartRows;
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(width) * size_t(c.input_components));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t r = Sample(x, y, 0), g = Sample(x, y, 1), b = Sample(x, y, 2);
      uint8_t* px = row.data() + size_t(x) * size_t(c.input_components);
      if (s.in == JCS_GRAYSCALE) {
        // The weights sum to 10, so the result stays within 0 to 255.
        px[0] = uint8_t((r * 3 + g * 6 + b) / 10);
      } else if (s.in == JCS_CMYK) {
        // Inverted inks, as Adobe's files hold them: 255 is no ink.
        px[0] = r, px[1] = g, px[2] = b, px[3] = uint8_t(255 - (x * 5) % 120);
      } else {
        px[0] = r, px[1] = g, px[2] = b;
      }
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Pointer and size are final only after jpeg_finish_compress.
  std::vector<uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

}  // namespace

std::vector<JpegVariant> JpegVariants() {
  static const Settings kSettings[] = {
      {"420", JCS_RGB, JCS_YCbCr, 2, 2, false, 0, 90},
      {"422", JCS_RGB, JCS_YCbCr, 2, 1, false, 0, 75},
      {"440", JCS_RGB, JCS_YCbCr, 1, 2, false, 0, 75},
      {"444", JCS_RGB, JCS_YCbCr, 1, 1, false, 0, 98},
      {"restarts-420", JCS_RGB, JCS_YCbCr, 2, 2, false, 1, 85},
      {"progressive-420", JCS_RGB, JCS_YCbCr, 2, 2, true, 0, 85},
      {"progressive-444", JCS_RGB, JCS_YCbCr, 1, 1, true, 0, 60},
      {"rgb", JCS_RGB, JCS_RGB, 1, 1, false, 0, 90},
      {"grey", JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1, false, 0, 90},
      {"progressive-grey", JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1, true, 0, 70},
      {"cmyk", JCS_CMYK, JCS_CMYK, 1, 1, false, 0, 90},
      {"ycck", JCS_CMYK, JCS_YCCK, 2, 2, false, 0, 90},
  };
  std::vector<JpegVariant> all;
  for (const Settings& s : kSettings) all.push_back({s.name, Encode(s)});
  return all;
}

std::vector<uint8_t> JpegPicture(int width, int height, bool progressive) {
  const Settings s = {"", JCS_RGB, JCS_YCbCr, 2, 2, progressive, 0, 85};
  return Encode(s, width, height);
}
