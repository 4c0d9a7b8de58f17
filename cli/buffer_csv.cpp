#include "buffer_csv.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform.h"

namespace qorvane {

namespace {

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

bool ToFloat(const std::string& s, float* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(d) || std::fabs(d) > 3.4e38) return false;
  *v = static_cast<float>(d);
  return true;
}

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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open the file";
    return false;
  }
  std::vector<QorRGBf> colours;
  std::vector<int64_t> counts;
  size_t columns = 0;
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::vector<std::string> f = SplitFields(line);
    const std::string where = path + ":" + std::to_string(lineNo) + ": ";
    if (f.size() != 1 && f.size() != 3) {
      *error = where + "expected one integer or three numbers (R,G,B), found " + std::to_string(f.size()) + " fields";
      return false;
    }
    bool numeric = true;
    QorRGBf c{0, 0, 0};
    int64_t n = 0;
    if (f.size() == 3) {
      numeric = ToFloat(f[0], &c.r) && ToFloat(f[1], &c.g) && ToFloat(f[2], &c.b);
    } else {
      numeric = ToInt64(f[0], &n);
    }
    if (!numeric) {
      if (columns == 0 && colours.empty() && counts.empty()) {
        columns = f.size();  // the header row
        continue;
      }
      *error = where + "not a number: " + line;
      return false;
    }
    if (columns != 0 && columns != f.size()) {
      *error = where + "expected " + std::to_string(columns) + " fields like the rows before, found " +
               std::to_string(f.size());
      return false;
    }
    columns = f.size();
    if (f.size() == 3) {
      colours.push_back(c);
    } else {
      counts.push_back(n);
    }
    if (colours.size() + counts.size() > 0x7FFFFFFF) {
      *error = path + ": too many rows";
      return false;
    }
  }
  if (in.bad()) {
    *error = path + ": cannot read the file";
    return false;
  }
  const bool rgb = !colours.empty();
  const size_t n = rgb ? colours.size() : counts.size();
  if (n == 0) return true;  // an empty buffer: no items, no type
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
  if (n > 0 && (data == nullptr || (type != QB_RGBF && type != QB_INT64))) {
    *error = path + ": cannot write a buffer of item type " + std::to_string(type) + " as text";
    return false;
  }
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) {
    *error = path + ": cannot create the file (" + std::strerror(errno) + ")";
    return false;
  }
  bool ok = true;
  if (type == QB_RGBF) {
    ok = std::fputs("R,G,B\n", f) >= 0;
    const auto* items = static_cast<const QorRGBf*>(data);
    for (int32_t i = 0; ok && i < n; ++i) {
      // Nine significant digits: a float reads back as the same float.
      ok = std::fprintf(f, "%.9g,%.9g,%.9g\n", static_cast<double>(items[i].r), static_cast<double>(items[i].g),
                        static_cast<double>(items[i].b)) >= 0;
    }
  } else if (type == QB_INT64) {
    ok = std::fputs("count\n", f) >= 0;
    const auto* items = static_cast<const int64_t*>(data);
    for (int32_t i = 0; ok && i < n; ++i) ok = std::fprintf(f, "%" PRId64 "\n", items[i]) >= 0;
  }
  if (std::ferror(f)) ok = false;
  if (std::fclose(f) != 0) ok = false;
  if (!ok || !ReplaceFileWith(temp, path)) {
    std::remove(temp.c_str());
    *error = path + ": cannot write the file";
    return false;
  }
  return true;
}

}  // namespace qorvane
