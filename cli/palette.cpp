/*
 * Reads a table of clusters with their pixel counts and colours, and presents it as text or as an
 * image of coloured bands. The rows from ReadCentroidTable feed both PaletteText, whose colour
 * column depends on what StdoutSwatches finds the terminal can show, and WritePalette, which draws
 * the bands in plain memory and has the host save them. Both take a cluster's share from the sum
 * of the counts, so a table whose counts are all 0 has a path of its own in each.
 */
#include "cli/palette.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/platform.h"

namespace qorvane {

// When the file cannot be opened, *rows is left alone; when a line is bad, it holds the rows read
// before that line.
bool ReadCentroidTable(const std::string& path, std::vector<ClusterRow>* rows, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  rows->clear();
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // The file is opened in binary mode, so line ends of two characters leave a carriage return to
    // remove.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1 && line.rfind("ID,", 0) == 0) continue;
    // Blank lines are skipped but counted, which keeps the line number in the error message true
    // to the file.
    if (line.empty()) continue;
    ClusterRow r;
    double cr = 0, cg = 0, cb = 0;
    if (std::sscanf(line.c_str(), "%d, %lld, %lf, %lf, %lf,", &r.id, &r.count, &cr, &cg, &cb) != 5 || r.count < 0) {
      *error = path + ", line " + std::to_string(number) + ": not a centroid table line";
      return false;
    }
    // Clamps to 0..255 and drops the fraction: 127.9 becomes 127, -3 becomes 0 and 300 becomes
    // 255.
    auto channel = [](double v) { return v < 0.0 ? 0 : (v > 255.0 ? 255 : static_cast<int>(v)); };
    r.r = channel(cr);
    r.g = channel(cg);
    r.b = channel(cb);
    rows->push_back(r);
  }
  return true;
}

Swatches StdoutSwatches() {
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && noColor[0] != '\0') return Swatches::kNone;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string(term) == "dumb") return Swatches::kNone;
  // Terminal colour is switched on just when standard output is a terminal, so a redirected table
  // gets no escape sequences.
  if (!StdoutIsTerminal() || !EnableTerminalColour()) return Swatches::kNone;
  const char* colorterm = std::getenv("COLORTERM");
  const std::string ct = colorterm ? colorterm : "";
  return ct == "truecolor" || ct == "24bit" ? Swatches::k24Bit : Swatches::k256;
}

namespace {

// The nearest colour of the 6 x 6 x 6 cube or the grey ramp of the 256.
int Colour256(int r, int g, int b) {
  // Picks the nearest of the cube's uneven steps: 48 and 115 lie about midway between 0, 95 and
  // 135, and from there the steps are 40 apart, so 155 gives level 3, which is 175.
  auto level = [](int v) { return v < 48 ? 0 : (v < 115 ? 1 : (v - 35) / 40); };
  const int lr = level(r), lg = level(g), lb = level(b);
  static const int kCube[6] = {0, 95, 135, 175, 215, 255};
  const int cr = kCube[lr], cg = kCube[lg], cb = kCube[lb];
  const int avg = (r + g + b) / 3;
  const int gi = avg > 238 ? 23 : (avg - 3) / 10;
  const int grey = 8 + 10 * (gi < 0 ? 0 : gi);
  auto dist = [&](int x, int y, int z) { return (x - r) * (x - r) + (y - g) * (y - g) + (z - b) * (z - b); };
  // The grey wins when strictly nearer: 128,128,128 meets grey 128 exactly and gives 232 + 12 =
  // 244, while 250,10,10 is nearer to the cube's 255,0,0 and gives 16 + 36 * 5 = 196.
  if (dist(grey, grey, grey) < dist(cr, cg, cb)) return 232 + (gi < 0 ? 0 : gi);
  return 16 + 36 * lr + 6 * lg + lb;
}

}  // namespace

std::string PaletteText(const std::vector<ClusterRow>& rows, Swatches swatches) {
  long long total = 0;
  for (const ClusterRow& r : rows) total += r.count;
  std::string out = swatches == Swatches::kNone ? "   ID        cnt   share    R    G    B\n"
                                                : "   ID        cnt   share    R    G    B  colour\n";
  for (const ClusterRow& r : rows) {
    char line[128];
    std::snprintf(line, sizeof line, "%5d %10lld %6.1f%% %4d %4d %4d", r.id, r.count,
                  total > 0 ? 100.0 * static_cast<double>(r.count) / static_cast<double>(total) : 0.0, r.r, r.g,
                  r.b);
    out += line;
    if (swatches == Swatches::k24Bit) {
      std::snprintf(line, sizeof line, "  \x1b[48;2;%d;%d;%dm        \x1b[0m", r.r, r.g, r.b);
      out += line;
    } else if (swatches == Swatches::k256) {
      std::snprintf(line, sizeof line, "  \x1b[48;5;%dm        \x1b[0m", Colour256(r.r, r.g, r.b));
      out += line;
    }
    out += "\n";
  }
  return out;
}

namespace {

// Digits of 3 x 5 cells, one row a byte, the highest of three bits leftmost.
const uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
constexpr int kScale = 3;                  // one font cell is 3 x 3 pixels
constexpr int kDigitWidth = 4 * kScale;    // 3 cells and a gap
constexpr int kDigitHeight = 5 * kScale;
constexpr int32_t kHeight = 64;
constexpr int32_t kMinWidth = 640, kMaxWidth = 8192;

void DrawLabel(PaletteImage& img, int32_t x0, int32_t width, const ClusterRow& row) {
  const std::string digits = std::to_string(row.id);
  // The gap after the last digit is not counted: two digits take 2 * 12 - 3 = 21 pixels, so with
  // the margin of 4 the band must be at least 25 wide.
  const int32_t w = static_cast<int32_t>(digits.size()) * kDigitWidth - kScale;
  if (w + 4 > width) return;  // a band too narrow for its label keeps only its colour
  // Dark ink on light colours, light ink on dark ones.
  const int luma = (299 * row.r + 587 * row.g + 114 * row.b) / 1000;
  const uint8_t ink = luma >= 128 ? 0 : 255;
  const int32_t left = x0 + (width - w) / 2, top = (kHeight - kDigitHeight) / 2;
  for (size_t d = 0; d < digits.size(); ++d) {
    const uint8_t* glyph = kDigits[digits[d] - '0'];
    for (int cy = 0; cy < 5; ++cy) {
      for (int cx = 0; cx < 3; ++cx) {
        if ((glyph[cy] & (4 >> cx)) == 0) continue;
        for (int py = 0; py < kScale; ++py) {
          for (int px = 0; px < kScale; ++px) {
            const int32_t x = left + static_cast<int32_t>(d) * kDigitWidth + cx * kScale + px;
            const int32_t y = top + cy * kScale + py;
            uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 3];
            p[0] = p[1] = p[2] = ink;
          }
        }
      }
    }
  }
}

}  // namespace

PaletteImage DrawPalette(const std::vector<ClusterRow>& rows) {
  PaletteImage img;
  long long total = 0, smallest = 0;
  for (const ClusterRow& r : rows) {
    total += r.count;
    // Empty clusters are left out, as they get no band and a smallest count of 0 could not be
    // divided by.
    if (r.count > 0 && (smallest == 0 || r.count < smallest)) smallest = r.count;
  }
  // Wide enough that the smallest band can hold a two-digit label, within bounds.
  double want = kMinWidth;
  // Counts of 9900 and 100 ask for 28 * 10000 / 100 = 2800 pixels, which leaves the smaller band
  // 28. Past the maximum width, small bands may lose their labels.
  if (total > 0 && smallest > 0) want = (2.0 * kDigitWidth + 4.0) * static_cast<double>(total) / static_cast<double>(smallest);
  img.width = want < kMinWidth ? kMinWidth : (want > kMaxWidth ? kMaxWidth : static_cast<int32_t>(want));
  img.height = kHeight;
  img.pixels.assign(static_cast<size_t>(img.width) * img.height * 3, 255);
  // Band edges at the rounded cumulative shares: widths in proportion, summing to the width.
  long long before = 0;
  for (const ClusterRow& r : rows) {
    // With those counts the second band starts at (9900 * 2800 + 5000) / 10000 = 2772. If all
    // counts are 0, each start is 0 and the last row fills the image.
    img.bandStart.push_back(total > 0 ? static_cast<int32_t>((before * img.width + total / 2) / total) : 0);
    before += r.count;
  }
  // The closing edge lets the loop read bandStart[i + 1] for the last row too.
  img.bandStart.push_back(img.width);
  for (size_t i = 0; i < rows.size(); ++i) {
    const int32_t x0 = img.bandStart[i], x1 = img.bandStart[i + 1];
    for (int32_t y = 0; y < img.height; ++y) {
      for (int32_t x = x0; x < x1; ++x) {
        uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 3];
        p[0] = static_cast<uint8_t>(rows[i].r);
        p[1] = static_cast<uint8_t>(rows[i].g);
        p[2] = static_cast<uint8_t>(rows[i].b);
      }
    }
    DrawLabel(img, x0, x1 - x0, rows[i]);
  }
  return img;
}

bool WritePalette(qhost::Host& host, const std::vector<ClusterRow>& rows, const std::string& path, std::string* error) {
  const PaletteImage img = DrawPalette(rows);
  const QHANDLE map = host.CreateVar(QT_MAP);
  // The chain stops at the first failure, so nothing is done with a zero handle.
  bool ok = map != 0 && host.InitMap(map, img.width, img.height, QM_RGB) && host.WriteMap(map, img.pixels);
  if (!ok) {
    *error = "the host cannot hold the palette image";
  } else {
    ok = host.SaveImage(map, path, error);
  }
  // Reached on success and failure alike, so the temporary map does not stay behind in the host.
  if (map != 0) host.DeleteVar(map);
  return ok;
}

}  // namespace qorvane
