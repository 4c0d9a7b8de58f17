// What every user of GDAL in the host shares: GDAL set up once for the
// process, and its messages kept as the reason of a failure instead of
// printed.
#pragma once

#include <string>
#include <vector>

#include <cpl_error.h>

namespace qhost {

// Our drivers, no side files written beside the inputs, a JPEG that ends
// early an error: once for the process, before any GDAL call.
void InitGdal();

// GDAL's messages, kept instead of printed, while it lives. The first failure
// is the reason (a decoder's own complaint; GDAL's later ones wrap it in
// block and file positions).
struct ErrorTrap {
  std::string last;
  static void CPL_STDCALL Handler(CPLErr level, CPLErrorNum, const char* text) {
    if (level < CE_Failure) return;
    auto* self = static_cast<ErrorTrap*>(CPLGetErrorHandlerUserData());
    if (self != nullptr && text != nullptr && self->last.empty()) self->last = text;
  }
  ErrorTrap() { CPLPushErrorHandlerEx(&ErrorTrap::Handler, this); }
  ~ErrorTrap() { CPLPopErrorHandler(); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // GDAL's reason on one line, or the fallback.
  std::string Reason(const std::string& fallback) const {
    if (last.empty()) return fallback;
    std::string r = last;
    for (char& c : r)
      if (c == '\n' || c == '\r') c = ' ';
    // The host's in-memory file names mean nothing to the user.
    for (size_t at; (at = r.find("/vsimem/qhost_")) != std::string::npos;) {
      size_t end = at;
      while (end < r.size() && r[end] != ' ' && r[end] != ',' && r[end] != ':') ++end;
      r.replace(at, end - at, "the file");
    }
    if (r.size() > 200) r = r.substr(0, 200) + "...";
    return r;
  }
};

// A null-terminated list of C strings, as GDAL takes lists.
struct CStrings {
  std::vector<const char*> items;
  explicit CStrings(const std::vector<std::string>& names) {
    for (const std::string& n : names) items.push_back(n.c_str());
    items.push_back(nullptr);
  }
  char** get() { return const_cast<char**>(items.data()); }
};

}  // namespace qhost
