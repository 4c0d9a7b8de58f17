/*
 * Turns the option text of a k-means call, words of the form key=value, into a KmeansOptions, and
 * works out from the result how many of N pixels the training samples. ParseKmeansOptions cuts the
 * text into words and hands each value to ParseValue, which relies on strict number readers that
 * must consume the whole value. The options are built in a local copy and stored only on success,
 * so a refused text leaves *out untouched and names the culprit in *badKey.
 */
#include "algorithms/kmeans/kmeans_options.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vantrel {
namespace {

// The comma is no separator, because the value of nodata contains commas.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Empty text is refused, so "seed=" fails instead of reading as 0.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Digits only, at most max; no sign, no blanks.
bool ParseUnsigned(const std::string& s, uint64_t max, uint64_t* out) {
  if (!AllDigits(s)) return false;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps or passes max. With max 255 and v 25, digit 5
    // gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and is refused. max must be at
    // least 9, or max - d could wrap.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// A plain decimal number: digits with at most one point (at least one digit
// in all), then an optional exponent. Written with a point whatever the
// host's locale says; read correctly rounded.
bool ParseDecimal(const std::string& s, double* out) {
  // This scan fixes the syntax before strtod, which would also take signs, blanks, hex, "inf" and
  // "nan". "5." and ".5" pass; "." has no digit and fails.
  size_t i = 0, digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i])) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      ++i;
      ++expDigits;
    }
    if (expDigits == 0) return false;
  }
  if (i != s.size()) return false;
  // strtod reads the locale's decimal point: hand it that one.
  std::string local = s;
  const char* lp = std::localeconv()->decimal_point;
  const std::string localPoint = (lp != nullptr && lp[0] != '\0') ? lp : ".";
  const size_t at = local.find('.');
  if (at != std::string::npos) local.replace(at, 1, localPoint);
  char* end = nullptr;
  const double v = std::strtod(local.c_str(), &end);
  // An overflowing value such as 1e999 comes back infinite and is refused here.
  if (end != local.c_str() + local.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool ParseByte(const std::string& s, uint8_t* out) {
  uint64_t v = 0;
  if (!ParseUnsigned(s, 255, &v)) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// One word's value into o; false when malformed or out of range.
bool ParseValue(const std::string& key, const std::string& value, KmeansOptions* o) {
  if (key == "seed") {
    uint64_t v = 0;
    if (!ParseUnsigned(value, 0xFFFFFFFFu, &v) || v == 0) return false;
    o->hasSeed = true;
    o->seed = static_cast<uint32_t>(v);
    return true;
  }
  if (key == "init") {
    if (value == "random") {
      o->init = KmeansInit::kRandom;
    } else if (value == "kmeans++") {
      o->init = KmeansInit::kPlusPlus;
    } else if (value == "given") {
      o->init = KmeansInit::kGiven;
    } else {
      return false;
    }
    return true;
  }
  if (key == "train") {
    if (value != "yes" && value != "no") return false;
    o->train = value == "yes";
    return true;
  }
  if (key == "space") {
    if (value == "rgb") {
      o->space = KmeansSpace::kRgb;
    } else if (value == "lab") {
      o->space = KmeansSpace::kLab;
    } else {
      return false;
    }
    return true;
  }
  if (key == "sample") {
    // The spelling decides the meaning: "1" is a count of one pixel, "1.0" the fraction covering
    // all of them. Each branch zeroes the other field, since SampleSize picks the count whenever
    // it is positive.
    if (AllDigits(value)) {
      uint64_t v = 0;
      if (!ParseUnsigned(value, static_cast<uint64_t>(INT64_MAX), &v) || v == 0) return false;
      o->sampleCount = static_cast<int64_t>(v);
      o->sampleFraction = 0.0;
    } else {
      double f = 0.0;
      if (!ParseDecimal(value, &f) || !(f > 0.0) || f > 1.0) return false;
      o->sampleFraction = f;
      o->sampleCount = 0;
    }
    o->hasSample = true;
    return true;
  }
  if (key == "nodata") {
    const size_t c1 = value.find(',');
    // Exactly two commas are required; c2 stays npos when the first is missing. For "255,0,128",
    // c1 is 3 and c2 is 5, so the middle part is one character from position 4.
    const size_t c2 = c1 == std::string::npos ? c1 : value.find(',', c1 + 1);
    if (c2 == std::string::npos || value.find(',', c2 + 1) != std::string::npos) return false;
    uint8_t rgb[3];
    if (!ParseByte(value.substr(0, c1), &rgb[0]) || !ParseByte(value.substr(c1 + 1, c2 - c1 - 1), &rgb[1]) ||
        !ParseByte(value.substr(c2 + 1), &rgb[2])) {
      return false;
    }
    o->hasNodata = true;
    std::memcpy(o->nodata, rgb, 3);
    return true;
  }
  if (key == "tol") {
    double t = 0.0;
    if (!ParseDecimal(value, &t) || t < 0.0) return false;
    const float f = static_cast<float>(t);
    // 1e39 is finite as a double but not as a float, hence the second check.
    if (!std::isfinite(f)) return false;
    o->hasTol = true;
    o->tol = f;
    return true;
  }
  return false;
}

}  // namespace

// Null or blank text succeeds with the default options. Whether train=no is allowed is decided
// after the loop, because init=given may follow it.
bool ParseKmeansOptions(const char* text, KmeansOptions* out, std::string* badKey) {
  KmeansOptions o;
  if (text == nullptr) {
    *out = o;
    return true;
  }
  // A key added here also needs a branch in ParseValue, which refuses those it does not handle.
  static const char* const kKeys[] = {"seed", "init", "space", "sample", "nodata", "tol", "train"};
  constexpr int kNumKeys = static_cast<int>(sizeof kKeys / sizeof kKeys[0]);
  bool seen[kNumKeys] = {};
  const char* p = text;
  while (*p != '\0') {
    while (*p != '\0' && IsSeparator(*p)) ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && !IsSeparator(*p)) ++p;
    const std::string word(start, p);
    o.given = true;
    const size_t eq = word.find('=');
    // Without '=' the whole word is reported, as there is no key to name.
    if (eq == std::string::npos) {
      *badKey = word;
      return false;
    }
    const std::string key = word.substr(0, eq);
    int known = -1;
    for (int k = 0; k < kNumKeys; ++k) {
      if (key == kKeys[k]) known = k;
    }
    // A key given twice would leave the reader to guess which one holds.
    if (known < 0 || seen[known] || !ParseValue(key, word.substr(eq + 1), &o)) {
      *badKey = key;
      return false;
    }
    seen[known] = true;
  }
  // Only given centroids can be used without training.
  if (!o.train && o.init != KmeansInit::kGiven) {
    *badKey = "train";
    return false;
  }
  *out = o;
  return true;
}

// For positive N the result lies between 1 and N: a fraction of 0.001 of 500 pixels floors to 0
// and becomes 1, and a count of 5000 for 1000 pixels becomes 1000.
int64_t SampleSize(const KmeansOptions& o, int64_t N) {
  if (!o.hasSample || N <= 0) return N;
  int64_t n;
  if (o.sampleCount > 0) {
    n = o.sampleCount;
  } else {
    const double f = std::floor(o.sampleFraction * static_cast<double>(N));
    // A large N may round up as a double, so a product reaching it returns N itself and avoids an
    // overflowing cast.
    n = f >= static_cast<double>(N) ? N : static_cast<int64_t>(f);
  }
  if (n < 1) n = 1;
  return n > N ? N : n;
}

}  // namespace vantrel
