// JPEG files decoded by libjpeg-turbo on every build, with the settings
// GDAL's JPEG driver used when it decoded them in native builds, so that
// what users got there stays byte for byte what both builds give: libjpeg's
// defaults (the accurate integer IDCT, fancy upsampling, its YCbCr to RGB),
// grey read as one channel and repeated, CMYK and YCCK files read as CMYK
// and brought to RGB as GDAL does (an Adobe file's inverted inks: R = C K /
// 255), and every warning of libjpeg a refusal (a premature end, corrupt
// data it would otherwise patch over), as the host had GDAL make it, but
// for bytes left over after a scan's data (see LeftOverAfterScan).
//
// libjpeg reports an error by calling back, and its callback must not
// return: it jumps back to the one C-style function below (Run), the only
// place that calls into the library, in whose frame no C++ object lives.
#include "host/files/decode_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace qhost {
namespace imagefiles {

namespace {

// What libjpeg may allocate for one file: the limit GDAL's driver gave it,
// which matters for progressive and multi-scan files (their coefficients
// are held whole); past it the file is refused.
constexpr long kMaxLibjpegMemory = 500L * 1024 * 1024;

struct ErrorManager {
  jpeg_error_mgr pub;  // first: libjpeg hands the callbacks its address
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr info) {
  ErrorManager* err = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// Bytes between the end of a scan's data and the next marker (not a
// restart marker): how many libjpeg counts depends on how far its bit
// buffer had read ahead, 8 bytes on a 64-bit build and 4 on a 32-bit one, so
// the two builds would refuse different files. They are passed over, as
// those after a single-scan file's data always were (its rows are read
// without going on to its end marker); the image data itself is whole.
bool LeftOverAfterScan(j_common_ptr info) {
  if (!info->is_decompressor || info->err->msg_code != JWRN_EXTRANEOUS_DATA) return false;
  const int marker = info->err->msg_parm.i[1];
  return reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > 0 && !(marker >= 0xD0 && marker <= 0xD7);
}

// Level -1 is a warning: libjpeg would go on with grey or repeated data.
void OnMessage(j_common_ptr info, int level) {
  if (level < 0 && !LeftOverAfterScan(info)) OnError(info);
}

void OnOutput(j_common_ptr) {}

// One file being decoded: libjpeg's state, plain C data.
struct JpegState {
  jpeg_decompress_struct info;
  ErrorManager err;
  bool created;
};

enum class Step { kHeader, kDimensions, kStart, kRows };

// Runs one step of libjpeg's decoding; false with err.message set when the
// library failed. kRows reads `count` rows into `rows`.
bool Run(JpegState* s, Step step, const uint8_t* data, size_t size, JSAMPARRAY rows, JDIMENSION count) {
  if (setjmp(s->err.jump) != 0) return false;
  switch (step) {
    case Step::kHeader:
      s->info.err = jpeg_std_error(&s->err.pub);
      s->err.pub.error_exit = OnError;
      s->err.pub.emit_message = OnMessage;
      s->err.pub.output_message = OnOutput;
      jpeg_create_decompress(&s->info);
      s->created = true;
      s->info.mem->max_memory_to_use = kMaxLibjpegMemory;
      jpeg_mem_src(&s->info, data, static_cast<unsigned long>(size));
      if (jpeg_read_header(&s->info, TRUE) != JPEG_HEADER_OK) {
        std::snprintf(s->err.message, sizeof s->err.message, "no image in the file");
        return false;
      }
      return true;
    case Step::kDimensions:
      jpeg_calc_output_dimensions(&s->info);
      return true;
    case Step::kStart:
      jpeg_start_decompress(&s->info);
      return true;
    case Step::kRows:
      for (JDIMENSION done = 0; done < count;) {
        const JDIMENSION got = jpeg_read_scanlines(&s->info, rows + done, count - done);
        if (got == 0) {
          std::snprintf(s->err.message, sizeof s->err.message, "no more rows");
          return false;
        }
        done += got;
      }
      return true;
  }
  return false;
}

class JpegRows : public RowDecoder {
 public:
  JpegRows() {
    std::memset(&state_, 0, sizeof state_);
  }
  ~JpegRows() override {
    if (state_.created) jpeg_destroy_decompress(&state_.info);
  }
  JpegRows(const JpegRows&) = delete;
  JpegRows& operator=(const JpegRows&) = delete;

  // The header read and decoding started; false with the reason.
  bool Open(ByteSpan b, std::string* why) {
    if (!Run(&state_, Step::kHeader, b.data(), b.size(), nullptr, 0)) {
      *why = Refusal("corrupt or unsupported JPEG file");
      return false;
    }
    jpeg_decompress_struct& info = state_.info;
    switch (info.jpeg_color_space) {
      case JCS_GRAYSCALE:
        info.out_color_space = JCS_GRAYSCALE;
        break;
      case JCS_YCbCr:
      case JCS_RGB:
        info.out_color_space = JCS_RGB;
        break;
      case JCS_CMYK:
      case JCS_YCCK:
        info.out_color_space = JCS_CMYK;
        break;
      default:
        *why = "corrupt or unsupported JPEG file (" + std::to_string(info.num_components) + " colour components)";
        return false;
    }
    if (jpeg_has_multiple_scans(&info) && CoefficientBytes() > uint64_t(kMaxLibjpegMemory)) {
      *why = "not enough memory to decode it (this progressive JPEG needs " +
             std::to_string(CoefficientBytes() >> 20) + " MiB at once; saved as a baseline JPEG it would not)";
      return false;
    }
    heldBytes = jpeg_has_multiple_scans(&info) ? CoefficientBytes() : 0;
    // The size without taking any memory: a file of several scans is
    // decoded, its coefficients taken, when its first row is asked for.
    if (!Run(&state_, Step::kDimensions, nullptr, 0, nullptr, 0)) {
      *why = Refusal("corrupt JPEG file");
      return false;
    }
    width = int32_t(info.output_width);
    height = int32_t(info.output_height);
    channels_ = info.output_components;
    if (channels_ != 3) row_.resize(size_t(width) * size_t(channels_));
    return true;
  }

  bool Next(uint8_t* rgb, std::string* why) override {
    if (!started_) {
      if (!Run(&state_, Step::kStart, nullptr, 0, nullptr, 0)) {
        *why = Refusal("corrupt JPEG file");
        return false;
      }
      started_ = true;
    }
    JSAMPROW row = channels_ == 3 ? rgb : row_.data();
    if (!Run(&state_, Step::kRows, nullptr, 0, &row, 1)) {
      *why = Refusal("corrupt JPEG file");
      return false;
    }
    const size_t w = size_t(width);
    if (channels_ == 1) {
      for (size_t x = 0; x < w; ++x) rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = row_[x];
    } else if (channels_ == 4) {
      for (size_t x = 0; x < w; ++x) {
        const unsigned k = row_[4 * x + 3];
        for (size_t c = 0; c < 3; ++c) rgb[3 * x + c] = uint8_t(row_[4 * x + c] * k / 255);
      }
    }
    return true;
  }

 private:
  // The reason libjpeg gave, under the refusal's kind.
  std::string Refusal(const char* kind) const { return std::string(kind) + " (libjpeg: " + state_.err.message + ")"; }

  // What a file of several scans keeps of its DCT coefficients until its
  // last scan is read: 64 of 2 bytes a block, the blocks of every
  // component padded to whole MCUs.
  uint64_t CoefficientBytes() const {
    const jpeg_decompress_struct& info = state_.info;
    uint64_t total = 0;
    for (int c = 0; c < info.num_components; ++c) {
      const jpeg_component_info& comp = info.comp_info[c];
      const uint64_t across = (uint64_t(comp.width_in_blocks) + uint64_t(comp.h_samp_factor) - 1) /
                              uint64_t(comp.h_samp_factor) * uint64_t(comp.h_samp_factor);
      const uint64_t down = (uint64_t(comp.height_in_blocks) + uint64_t(comp.v_samp_factor) - 1) /
                            uint64_t(comp.v_samp_factor) * uint64_t(comp.v_samp_factor);
      total += across * down * 128;
    }
    return total;
  }

  JpegState state_;
  bool started_ = false;
  int channels_ = 0;
  std::vector<uint8_t> row_;  // one row as libjpeg gives it, for grey and CMYK
};

}  // namespace

std::unique_ptr<RowDecoder> DecodeJpegRows(ByteSpan b, std::string* why) {
#ifdef QHOST_WITH_GDAL
  // GDAL's driver reads a 12-bit file, whole.
  if (JpegSamplePrecision(b) == 12) {
    why->clear();
    return nullptr;
  }
#endif
  std::unique_ptr<JpegRows> rows(new JpegRows);
  const size_t start = JpegSoiOffset(b);
  if (!rows->Open(ByteSpan(b.data() + start, b.size() - start), why)) return nullptr;
  return rows;
}

bool DecodeJpeg(ByteSpan b, Image* out, std::string* why) {
  std::unique_ptr<RowDecoder> rows = DecodeJpegRows(b, why);
  if (!rows) return false;
  Image img;
  img.mapType = 3;
  img.width = rows->width;
  img.height = rows->height;
  const size_t stride = size_t(img.width) * 3;
  img.pixels.resize(stride * size_t(img.height));
  for (int32_t y = 0; y < img.height; ++y)
    if (!rows->Next(img.pixels.data() + size_t(y) * stride, why)) return false;
  *out = std::move(img);
  return true;
}

}  // namespace imagefiles
}  // namespace qhost
