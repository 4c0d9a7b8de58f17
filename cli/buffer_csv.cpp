/*
 * Turns rows of text into the items of a host buffer and back. Loading gathers lines byte by byte,
 * splits them and keeps the values in memory; the host buffer is made and filled with one copy
 * only after the whole file has passed. The first row that is not blank, header or data, fixes the
 * number of columns for the rest, and that number picks the item type. Saving builds the complete
 * text before it touches the file.
 */
#include "cli/buffer_csv.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "host/files/file_paths.h"
#include "platform/replace_file.h"

namespace qorvane {

namespace {

// There is no quoting, so a comma separates wherever it stands. Blanks are cut from both ends of a
// field and a carriage return from its right end, which makes CRLF files read like LF ones: "1, 2
// ,3," gives "1", "2" and "3".
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    std::string f = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t a = 0, b = f.size();
    while (a < b && (f[a] == ' ' || f[a] == '\t')) ++a;
    while (b > a && (f[b - 1] == ' ' || f[b - 1] == '\t' || f[b - 1] == '\r')) --b;
    fields.push_back(f.substr(a, b - a));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A closing comma leaves an empty last field.
  if (fields.size() > 1 && fields.back().empty()) fields.pop_back();
  return fields;
}

// The limits of a CSV buffer file: as large as an image file may be, short
// lines, and no more items than any buffer of this module's holds by far.
constexpr int64_t kMaxCsvBytes = int64_t(1) << 30;
constexpr size_t kMaxCsvLine = 1024;
constexpr size_t kMaxCsvItems = size_t(1) << 24;

// 0 not a number, 1 a float, 2 a number outside the float range.
int ToFloat(const std::string& s, float* v) {
  if (s.empty()) return 0;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The field must be used up to its end, so "1.5x" is not a number, and neither is "nan".
  if (end == nullptr || end == s.c_str() || *end != '\0' || std::isnan(d)) return 0;
  // Tested before the cast, because converting a double outside the float range is undefined. 1e39
  // is a finite double but too large for a float; 1e999 and "inf" arrive as infinity. These give
  // 2.
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) return 2;
  *v = static_cast<float>(d);
  return 1;
}

// strtoll reports overflow only through errno, hence the reset first: 9223372036854775808 is
// refused instead of being taken as the largest value. "12.5" fails on the text left after 12.
bool ToInt64(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *v = static_cast<int64_t>(n);
  return true;
}

}  // namespace

bool LoadBufferCsv(qhost::Host& host, QHANDLE buffer, const std::string& path, std::string* error) {
  const std::string prefix = "cannot read CSV file '" + path + "': ";
  std::string why;
  if (!qhost::CheckInputFile(path, kMaxCsvBytes, &why)) {
    *error = prefix + why;
    return false;
  }
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    *error = prefix + std::strerror(errno);
    return false;
  }
  // At most one of these two is filled, since all rows have the same number of fields; the sum of
  // their sizes is therefore the row count.
  std::vector<QorRGBf> colours;
  std::vector<int64_t> counts;
  size_t columns = 0;
  std::string line;
  int64_t total = 0;
  bool failed = false;
  auto fail = [&](const std::string& text) {
    *error = text;
    failed = true;
  };
  // One line at a time, each at most kMaxCsvLine bytes; the file's size was
  // checked, and the count of bytes read holds it to that even if it grows.
  auto nextLine = [&](std::string* out) {
    out->clear();
    int c;
    while ((c = std::fgetc(in)) != EOF) {
      if (++total > kMaxCsvBytes) {
        fail(prefix + "the file is too large (over " + qhost::SizeText(kMaxCsvBytes) + ")");
        return false;
      }
      if (c == '\n') return true;
      if (out->size() >= kMaxCsvLine) {
        fail(prefix + "a line is longer than " + std::to_string(kMaxCsvLine) + " characters");
        return false;
      }
      *out += static_cast<char>(c);
    }
    // A last line without a newline still counts. Nothing collected at the end of the file ends
    // the loop.
    return !out->empty();
  };
  for (int lineNo = 1; !failed && nextLine(&line); ++lineNo) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::vector<std::string> f = SplitFields(line);
    const std::string where = path + ":" + std::to_string(lineNo) + ": ";
    if (f.size() != 1 && f.size() != 3) {
      fail(where + "expected one integer or three numbers (R,G,B), found " + std::to_string(f.size()) + " fields");
      break;
    }
    int numeric = 1;
    QorRGBf c{0, 0, 0};
    int64_t n = 0;
    if (f.size() == 3) {
      // Stops at the first field that is not a usable float, so numeric keeps that field's reason,
      // 0 or 2.
      for (int k = 0; k < 3 && numeric == 1; ++k) numeric = ToFloat(f[k], k == 0 ? &c.r : k == 1 ? &c.g : &c.b);
    } else {
      numeric = ToInt64(f[0], &n) ? 1 : 0;
    }
    if (numeric == 2) {
      fail(where + "a number out of the float range (at most 3.40282347e+38 either way): " + line);
      break;
    }
    if (numeric == 0) {
      // Only the first row that is not blank may be a header, and its width binds the data: after
      // "count" a row "1,2,3" is refused.
      if (columns == 0 && colours.empty() && counts.empty()) {
        columns = f.size();  // the header row
        continue;
      }
      fail(where + "not a number: " + line);
      break;
    }
    if (columns != 0 && columns != f.size()) {
      fail(where + "expected " + std::to_string(columns) + " fields like the rows before, found " +
           std::to_string(f.size()));
      break;
    }
    columns = f.size();
    if (colours.size() + counts.size() >= kMaxCsvItems) {
      fail(prefix + "more than " + std::to_string(kMaxCsvItems) + " rows");
      break;
    }
    if (f.size() == 3) {
      colours.push_back(c);
    } else {
      counts.push_back(n);
    }
  }
  // fgetc gives EOF for an error as well as for the end. Without this question, asked while the
  // file is open, a broken read would pass as a shorter file.
  const bool readError = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return false;
  if (readError) {
    *error = prefix + "read error";
    return false;
  }
  const bool rgb = !colours.empty();
  const size_t n = rgb ? colours.size() : counts.size();
  if (n == 0) return true;  // an empty buffer: no items, no type
  // The cast cannot lose anything: n is at most kMaxCsvItems, 16777216.
  if (!host.InitBuffer(buffer, static_cast<int32_t>(n), rgb ? QB_RGBF : QB_INT64)) {
    *error = path + ": the host cannot make a buffer of " + std::to_string(n) + " items";
    return false;
  }
  void* data = host.BufferData(buffer);
  if (data == nullptr) {
    *error = path + ": the host gave no buffer memory";
    return false;
  }
  if (rgb) {
    std::memcpy(data, colours.data(), n * sizeof(QorRGBf));
  } else {
    std::memcpy(data, counts.data(), n * sizeof(int64_t));
  }
  return true;
}

bool SaveBufferCsv(qhost::Host& host, QHANDLE buffer, const std::string& path, std::string* error) {
  const int32_t n = host.BufferItems(buffer);
  const int32_t type = host.BufferItemType(buffer);
  const void* data = n > 0 ? host.BufferData(buffer) : nullptr;
  // An empty buffer passes whatever its type. It gives a file with just the header line, or an
  // empty file when the type is neither of the two.
  if (n > 0 && (data == nullptr || (type != QB_RGBF && type != QB_INT64))) {
    *error = path + ": cannot write a buffer of item type " + std::to_string(type) + " as text";
    return false;
  }
  std::string text;
  // The longest row is three values such as -3.40282347e+38, 15 characters each, with two commas,
  // a newline and the closing zero: 49 bytes.
  char row[96];
  if (type == QB_RGBF) {
    text = "R,G,B\n";
    const auto* items = static_cast<const QorRGBf*>(data);
    for (int32_t i = 0; i < n; ++i) {
      // Nine significant digits: a float reads back as the same float.
      std::snprintf(row, sizeof row, "%.9g,%.9g,%.9g\n", static_cast<double>(items[i].r),
                    static_cast<double>(items[i].g), static_cast<double>(items[i].b));
      text += row;
    }
  } else if (type == QB_INT64) {
    text = "count\n";
    const auto* items = static_cast<const int64_t*>(data);
    for (int32_t i = 0; i < n; ++i) {
      std::snprintf(row, sizeof row, "%" PRId64 "\n", items[i]);
      text += row;
    }
  }
  std::string why;
  if (!vantrel::ReplaceFileContents(path, text.data(), text.size(), true, &why)) {
    *error = "cannot write CSV file '" + path + "': " + why;
    return false;
  }
  return true;
}

}  // namespace qorvane
