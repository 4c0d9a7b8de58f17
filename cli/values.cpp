/*
 * Turns typed text into host values and back, and makes text fit to appear in messages.
 * SetFromText asks the host for the variable's type, runs the matching parser and stores the
 * result only if the whole text was accepted. The parsers write to their output only on success,
 * so a caller's value survives a refusal. Error messages repeat the user's text through Echo,
 * which bounds its length and escapes control characters.
 */
#include "cli/values.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qorvane {

std::string TypeName(int32_t typeID) {
  switch (typeID) {
    case QT_CMDRESULT: return "none";
    case QT_BOOL: return "bool";
    case QT_INT: return "int";
    case QT_FLOAT: return "float";
    case QT_STRING: return "string";
    case QT_BUFFER: return "buffer";
    case QT_PLUGINID: return "plugin";
    case QT_VARHANDLE: return "handle";
    case QT_LIST: return "list";
    case QT_MAP: return "map";
    case QT_FLAGS: return "flags";
    default: return "type" + std::to_string(typeID);
  }
}

// These are the four types that SetFromText has a case for; a type added to one must be added to
// the other.
bool IsValueType(int32_t typeID) {
  return typeID == QT_BOOL || typeID == QT_INT || typeID == QT_FLOAT || typeID == QT_FLAGS;
}

namespace {
std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}
}  // namespace

bool ParseInt32(const std::string& text, int32_t* value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  // strtoll reports overflow through errno, and stopping before the terminator means trailing
  // text, so "12abc" is refused.
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  // long long holds more than the result can: 2147483648 parses without error but is one too
  // large.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool ParseFloat(const std::string& text, float* value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // Infinity and NaN are refused here, and so is "1e999", which strtod turns into infinity.
  if (end == nullptr || *end != '\0' || !std::isfinite(v)) return false;
  // Checked while still a double, because converting a value outside the float range is undefined.
  // "1e39" stops here.
  if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) return false;
  *value = static_cast<float>(v);
  return true;
}

bool ParseFlags(const std::string& text, uint32_t* value) {
  const std::string t = Trim(text);
  // strtoull accepts a minus sign and wraps the value round, so a leading sign is turned away
  // before it is called.
  if (t.empty() || t[0] == '-' || t[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  // Decimal, or hexadecimal after "0x"; a leading zero is not octal.
  const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  // "0x1F" gives 31 and "010" gives 10. A bare "0x" is too short to count as hexadecimal; it is
  // read as decimal, stops at the x and is refused.
  const unsigned long long v = std::strtoull(t.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool ParseBool(const std::string& text, bool* value) {
  const std::string t = Trim(text);
  // The comparison is exact, so "True" or "ON" is not accepted.
  if (t == "1" || t == "true" || t == "yes" || t == "on") {
    *value = true;
    return true;
  }
  if (t == "0" || t == "false" || t == "no" || t == "off") {
    *value = false;
    return true;
  }
  return false;
}

bool SetFromText(qhost::Host& host, QHANDLE var, const std::string& text, std::string* error) {
  const int32_t type = host.TypeOf(var);
  bool ok = false;
  const char* want = "";
  switch (type) {
    case QT_BOOL: {
      bool v = false;
      want = "a boolean (true or false)";
      // The host is called only if the parse succeeded; the cases below follow the same pattern. A
      // refusal by the host ends in the same message as text that does not parse.
      ok = ParseBool(text, &v) && host.SetBool(var, v);
      break;
    }
    case QT_INT: {
      int32_t v = 0;
      want = "a 32-bit integer";
      ok = ParseInt32(text, &v) && host.SetInt(var, v);
      break;
    }
    case QT_FLOAT: {
      float v = 0.0f;
      want = "a number";
      ok = ParseFloat(text, &v) && host.SetFloat(var, v);
      break;
    }
    case QT_FLAGS: {
      uint32_t v = 0;
      want = "an unsigned 32-bit flags value";
      ok = ParseFlags(text, &v) && host.SetFlags(var, v);
      break;
    }
    default:
      if (error) *error = "cannot be given as a value (it is of type " + TypeName(type) + ")";
      return false;
  }
  if (!ok && error) {
    *error = Echo(text) + " is not " + want;
    if (type == QT_FLOAT) {
      // A number, only too large for a 32-bit float: say so.
      char* end = nullptr;
      const std::string t = Trim(text);
      const double d = std::strtod(t.c_str(), &end);
      // Covers both "1e39", finite as a double, and "1e999", which becomes infinity. Text with
      // trailing characters keeps the plain message.
      if (!t.empty() && end != nullptr && *end == '\0' && !std::isnan(d) &&
          std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        *error = Echo(text) + " is out of the float range (at most 3.40282347e+38 either way)";
      }
    }
  }
  return ok;
}

std::string ValueText(const qhost::Host& host, QHANDLE var) {
  switch (host.TypeOf(var)) {
    case QT_BOOL: {
      bool v = false;
      return host.GetBool(var, &v) ? (v ? "true" : "false") : "";
    }
    case QT_INT: {
      int32_t v = 0;
      return host.GetInt(var, &v) ? std::to_string(v) : "";
    }
    case QT_FLOAT: {
      float v = 0.0f;
      if (!host.GetFloat(var, &v)) return "";
      char text[32];
      // %g keeps six significant digits, so a float set to 0.1 shows as "0.1" and not 0.100000001;
      // the text is for reading, not for restoring the exact value.
      std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
      return text;
    }
    default:
      return "";
  }
}

// Walks the text one character at a time, not byte by byte, so the cut cannot split a UTF-8
// sequence. An escaped character counts once towards the limit, however many bytes its escape
// takes.
std::string Echo(const std::string& text, char quote) {
  const size_t kShown = 60;
  std::string out(1, quote);
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    // Tested only while text remains, so exactly 60 characters get no ellipsis.
    if (chars == kShown) {
      out += "...";
      break;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The length of a well-formed UTF-8 sequence starting here, 0 for none.
    size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF ? 2 : (c >= 0xE0 && c <= 0xEF ? 3 : (c >= 0xF0 && c <= 0xF4 ? 4 : 0)));
    // A sequence that would run past the end of the text counts as malformed, which keeps the loop
    // below within bounds.
    if (n == 0 || i + n > text.size()) n = n == 1 ? 1 : 0;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) n = 0;
    }
    // C0 and C1 controls and DEL are shown, not sent.
    const bool control = (n == 1 && (c < 0x20 || c == 0x7F)) ||
                         (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    if (n == 0 || control) {
      // A malformed sequence gives up just its first byte and reading resumes at the next: 0xC3
      // followed by "A" shows as \xc3A. A two-byte control has both bytes escaped.
      const size_t bytes = n == 0 ? 1 : n;
      for (size_t k = 0; k < bytes; ++k) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i + k])));
        out += hex;
      }
      i += bytes;
    } else {
      out.append(text, i, n);
      i += n;
    }
    ++chars;
  }
  return out + quote;
}

std::string Shown(const std::string& text) {
  const std::string echoed = Echo(text);
  // Echo adds just its two quotes to text it leaves alone: "a.csv" goes from 5 bytes to 7 and is
  // returned bare.
  return echoed.size() == text.size() + 2 ? text : echoed;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const unsigned char c = static_cast<unsigned char>(ch);
    // A carriage return is kept only before a line feed. Alone it would send the cursor back to
    // the line's start, where later text could overwrite what was shown.
    const bool lineBreak = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    if ((c < 0x20 && !lineBreak && c != '\t') || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace qorvane
