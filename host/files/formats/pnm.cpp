// Binary PNM files: grey (P5) and RGB (P6) read by stb after the checks
// here (16-bit samples and masks read here; 8-bit RGB ones also row by row
// into a map kept on disk), and cluster masks written as 16-bit PGM,
// big-endian, whole or row by row.
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "host/files/formats/format.h"
#include "platform/replace_file.h"

namespace qhost {
namespace imagefiles {

namespace {

bool SniffPnm(ByteSpan b) { return b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7'; }

Verdict CheckPnm(ByteSpan b) {
  PnmHeader hdr;
  return ParsePnm(b, &hdr);
}

// A binary PPM of 8-bit samples, read row by row.
bool ProbePpm(const uint8_t* b, size_t n, uint64_t fileSize, RowImageHeader* h) {
  if (n < 3 || b[0] != 'P' || b[1] != '6') return false;
  size_t i = 2;
  uint64_t v[3];
  for (int k = 0; k < 3; ++k) {
    // Blanks and comments before each number.
    while (i < n && (std::isspace(b[i]) || b[i] == '#')) {
      if (b[i] == '#') {
        while (i < n && b[i] != '\n') ++i;
      } else {
        ++i;
      }
    }
    if (i >= n || !std::isdigit(b[i])) return false;
    v[k] = 0;
    while (i < n && std::isdigit(b[i])) {
      v[k] = v[k] * 10 + static_cast<uint64_t>(b[i] - '0');
      if (v[k] > 0x7FFFFFFF) return false;
      ++i;
    }
  }
  if (i >= n || !std::isspace(b[i]) || v[0] == 0 || v[1] == 0 || v[2] != 255) return false;
  h->width = static_cast<int32_t>(v[0]);
  h->height = static_cast<int32_t>(v[1]);
  h->bottomUp = false;
  h->bgr = false;
  h->dataOffset = i + 1;
  h->rowStride = v[0] * 3;
  return h->dataOffset + h->rowStride * v[1] <= fileSize;
}

bool WritePgmRows(const std::string& path, int32_t mapType, int32_t width, int32_t height, const RowSource& get,
                  std::string* why) {
  (void)mapType;  // masks alone
  return vantrel::ReplaceFileStreamed(
      path,
      [&](const vantrel::ByteWriter& write, std::string* reason) {
        const std::string head = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n65535\n";
        if (!write(head.data(), head.size())) return false;
        std::vector<uint8_t> px(size_t(width) * 2);
        for (int32_t y = 0; y < height; ++y) {
          if (!get(y, px.data())) {
            *reason = "the map's pixels cannot be read (the tile store failed)";
            return false;
          }
          for (size_t x = 0; x < size_t(width); ++x) std::swap(px[2 * x], px[2 * x + 1]);  // big-endian samples
          if (!write(px.data(), px.size())) return false;
        }
        return true;
      },
      why);
}

bool WritePgm(const std::string& path, const Image& image, std::string* why) {
  return WritePgmRows(path, image.mapType, image.width, image.height, RowsOf(image), why);
}

std::string NoLimit(int32_t, int32_t, int32_t) { return std::string(); }

const char* const kExtensions[] = {"pgm", nullptr};

}  // namespace

Verdict ParsePnm(ByteSpan b, PnmHeader* hdr) {
  const Format f = Format::kPnm;
  const size_t n = b.size();
  if (n < 2) return Truncated(f);
  if (b[1] != '5' && b[1] != '6')
    return Bad(std::string("unsupported PNM variant P") + char(b[1]) + " (only binary P5 and P6 files are read)");
  hdr->channels = b[1] == '6' ? 3 : 1;
  size_t pos = 2;
  int64_t numbers[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    // White space and comments before each number.
    for (;;) {
      if (pos >= n) return Truncated(f);
      const char c = char(b[pos]);
      if (c == '#') {
        while (pos < n && b[pos] != '\n' && b[pos] != '\r') ++pos;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos;
      } else {
        break;
      }
    }
    if (b[pos] < '0' || b[pos] > '9') return Corrupt(f, "bad header");
    int64_t value = 0;
    while (pos < n && b[pos] >= '0' && b[pos] <= '9') {
      value = value * 10 + (b[pos++] - '0');
      if (value > INT32_MAX) return Corrupt(f, "number too large in the header");
    }
    numbers[k] = value;
    if (k == 1) {
      Verdict v = SizeAllowed(f, numbers[0], numbers[1]);
      if (!v.ok) return v;
    }
  }
  if (numbers[2] < 1 || numbers[2] > 65535) return Corrupt(f, "bad maximum value");
  // Exactly one white-space byte separates the header from the samples.
  if (pos >= n) return Truncated(f);
  const char c = char(b[pos]);
  if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return Corrupt(f, "bad header");
  hdr->width = numbers[0];
  hdr->height = numbers[1];
  hdr->maxval = uint32_t(numbers[2]);
  hdr->data = pos + 1;
  const uint64_t need = uint64_t(hdr->width) * uint64_t(hdr->height) * uint64_t(hdr->channels) * hdr->SampleBytes();
  if (uint64_t(n - hdr->data) < need) return Truncated(f);
  return Fine();
}

const FileFormat kPnmFormat = {
    Format::kPnm, "PNM", "PGM", kExtensions,
    SniffPnm, CheckPnm, nullptr, nullptr, nullptr, ProbePpm, nullptr,  // read: stb and here, or row by row
    kMaskMaps, kMaxImageEdge, false, WritePgm,
    kMaskMaps, WritePgmRows, NoLimit, nullptr, ".pgm"};

}  // namespace imagefiles
}  // namespace qhost
