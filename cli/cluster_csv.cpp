/*
 * Writes and reads the comma-separated tables of class colours and statistics, and adds the
 * statistics up into a summary. Numbers pass through Float9 on the way out and ParseFloat on the
 * way in, and Fields splits the rows for both readers. ReadCentroids fills the caller's vector
 * only after the whole file has passed, while ParseStats fills its target as it goes. Class
 * statistics are added strip by strip into SummaryTotals, from which SummaryTable derives its
 * rows.
 */
#include "cli/cluster_csv.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qorvane {

namespace {

// A float printed so that it reads back to the same bits (nine digits).
std::string Float9(float v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

// A whole field as a finite float, read as %.9g wrote it.
bool ParseFloat(const std::string& field, float* out) {
  // strtof would skip leading blanks and stop at once on an empty field with *end already '\0', so
  // both are refused beforehand.
  if (field.empty() || field.find_first_of(" \t") != std::string::npos) return false;
  char* end = nullptr;
  // strtof does not reset errno on success; a stale ERANGE would refuse a good number.
  errno = 0;
  const float v = std::strtof(field.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(v) || errno == ERANGE) return false;
  *out = v;
  return true;
}

// Splits at commas without any quoting: "a,,b" gives three fields, the middle one empty, and an
// empty line gives one empty field.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    out.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

std::string CentroidTable(const std::vector<float>& rgb) {
  std::string out = "class,red,green,blue\n";
  // Stops before an incomplete colour: 7 floats give two rows. Adding on the left also keeps an
  // empty vector from wrapping below zero.
  for (size_t i = 0; i * 3 + 2 < rgb.size(); ++i) {
    out += std::to_string(i) + "," + Float9(rgb[i * 3]) + "," + Float9(rgb[i * 3 + 1]) + "," +
           Float9(rgb[i * 3 + 2]) + "\n";
  }
  return out;
}

bool ReadCentroids(const std::string& path, std::vector<float>* rgb, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::string line;
  size_t lineNo = 0;
  std::vector<float> out;
  bool header = false;
  while (std::getline(in, line)) {
    ++lineNo;
    // The file is opened in binary, so a CRLF line end leaves its '\r' here, which would spoil the
    // header and the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string at = path + ":" + std::to_string(lineNo) + ": ";
    if (!header) {
      if (line != "class,red,green,blue") {
        *error = at + "not a centroid table: the header must be 'class,red,green,blue'";
        return false;
      }
      header = true;
      continue;
    }
    if (line.empty()) {
      *error = at + "an empty line";
      return false;
    }
    const std::vector<std::string> f = Fields(line);
    // The class due next follows from the floats stored so far: after 6 of them, the row must
    // begin with exactly "2".
    const size_t cls = out.size() / 3;
    if (f.size() != 4) {
      *error = at + "a row needs 4 fields (class,red,green,blue), this one has " + std::to_string(f.size());
      return false;
    }
    if (f[0] != std::to_string(cls)) {
      *error = at + "class " + std::to_string(cls) + " expected here, not '" + f[0] + "' (a row is missing or out of order)";
      return false;
    }
    // cls counts from 0, so 65534 is the last class accepted.
    if (static_cast<int64_t>(cls) >= kMaxClasses) {
      *error = at + "more than " + std::to_string(kMaxClasses) + " classes: the class mask holds no more";
      return false;
    }
    for (int c = 0; c < 3; ++c) {
      float v = 0.0f;
      if (!ParseFloat(f[c + 1], &v)) {
        *error = at + "'" + f[c + 1] + "' is not a finite number";
        return false;
      }
      out.push_back(v);
    }
  }
  if (!header) {
    *error = path + ":1: not a centroid table: the file is empty";
    return false;
  }
  // Six floats are two classes. The line named is the one after the last read, where the absent
  // row would stand.
  if (out.size() < 6) {
    *error = path + ":" + std::to_string(lineNo + 1) + ": a centroid table needs at least 2 classes";
    return false;
  }
  *rgb = std::move(out);
  return true;
}

// No class number is written: a row's position is its class, so classes without pixels need their
// row too.
std::string StatsText(const ClassStats& s) {
  std::string out;
  for (size_t i = 0; i < s.counts.size(); ++i) {
    out += std::to_string(s.counts[i]) + "," + Float9(s.means[i * 3]) + "," + Float9(s.means[i * 3 + 1]) + "," +
           Float9(s.means[i * 3 + 2]) + "\n";
  }
  return out;
}

// Clears *s first; after false it may hold the rows read before the bad one, so it must not be
// used.
bool ParseStats(const std::string& text, int32_t classes, ClassStats* s) {
  std::istringstream in(text);
  std::string line;
  s->counts.clear();
  s->means.clear();
  while (std::getline(in, line)) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() != 4) return false;
    char* end = nullptr;
    const long long n = std::strtoll(f[0].c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || n < 0) return false;
    s->counts.push_back(n);
    for (int c = 0; c < 3; ++c) {
      float v = 0.0f;
      if (!ParseFloat(f[c + 1], &v)) return false;
      s->means.push_back(v);
    }
  }
  return s->counts.size() == static_cast<size_t>(classes);
}

void SummaryTotals::Add(const ClassStats& s, double pixelArea, bool georeferenced) {
  if (counts.size() < s.counts.size()) {
    counts.resize(s.counts.size(), 0);
    sums.resize(s.counts.size() * 3, 0.0);
    area.resize(s.counts.size(), 0.0);
  }
  // One strip without georeference blanks the area of the whole summary; later strips do not turn
  // it back on.
  if (!georeferenced) areaKnown = false;
  for (size_t i = 0; i < s.counts.size(); ++i) {
    counts[i] += s.counts[i];
    // Weighting by pixels makes the final mean one over pixels, not strips: 10 pixels of 100 and
    // 30 of 200 sum to 7000, and 7000 / 40 is 175, not 150.
    for (int c = 0; c < 3; ++c) sums[i * 3 + c] += static_cast<double>(s.means[i * 3 + c]) * double(s.counts[i]);
    area[i] += double(s.counts[i]) * pixelArea;
  }
}

// The zero for an empty class avoids dividing 0 by 0; SummaryTable checks the count itself and
// leaves the colour blank.
float SummaryTotals::Mean(size_t i, int channel) const {
  return counts[i] == 0 ? 0.0f : static_cast<float>(sums[i * 3 + channel] / double(counts[i]));
}

std::string SummaryTable(const SummaryTotals& t) {
  std::string out = "class,red,green,blue,pixels,area\n";
  int64_t pixels = 0;
  double area = 0.0;
  for (size_t i = 0; i < t.counts.size(); ++i) {
    out += std::to_string(i) + ",";
    if (t.counts[i] > 0) {
      out += Float9(t.Mean(i, 0)) + "," + Float9(t.Mean(i, 1)) + "," + Float9(t.Mean(i, 2)) + ",";
    } else {
      // Keeps six columns: class 4 without pixels reads "4,,,,0,0" when areas are known.
      out += ",,,";
    }
    out += std::to_string(t.counts[i]) + "," + (t.areaKnown ? Float9(t.area[i]) : std::string()) + "\n";
    pixels += t.counts[i];
    area += t.area[i];
  }
  out += "total,,,," + std::to_string(pixels) + "," + (t.areaKnown ? Float9(area) : std::string()) + "\n";
  return out;
}

}  // namespace qorvane
