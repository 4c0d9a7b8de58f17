/*
 * Builds a table of help entries from the export descriptions and answers questions about
 * arguments out of it. A question names a function and an argument; the lookup goes by function
 * name, then through that entry's limits, and an unknown name gives an empty text, false or the
 * RGB type instead of an error. Holds judges what a caller gave against one limit, and both the
 * check of a typed setting and the hint after a failed call rest on it.
 */
#include "cli/limits.h"

#include <cstdint>

#include "cli/values.h"
#include "host/files/image_files.h"

namespace qorvane {

namespace {

using vantrel::ArgDesc;
using vantrel::ArgLimit;
using vantrel::ArgRole;

// What the user reads of an argument: the description's text, and for a
// cluster mask the files the host can hold one in.
std::string Accepts(const ArgDesc& a) {
  std::string text = a.accepts;
  if (a.mapType == QM_CLUSTER) text += " (" + WritableFormats(QM_CLUSTER) + ", 16-bit grey)";
  return text;
}

// A description with an argument list is read as a function; without one, its dialog settings take
// the place of the arguments. The limits keep pointers into that list, so the descriptions must
// outlive the entry.
FunctionHelp Entry(const vantrel::ExportDesc& e) {
  FunctionHelp f{&e, e.hostName, e.summary != nullptr ? e.summary : "", {}, e.example != nullptr ? e.example : ""};
  const ArgDesc* list = e.args != nullptr ? e.args : e.settings;
  const int32_t n = e.args != nullptr ? e.nArgs : e.nSettings;
  for (int32_t i = 0; i < n; ++i) f.limits.push_back(ArgumentLimit{&list[i], list[i].name, Accepts(list[i])});
  return f;
}

// The limits as the module applies them: the entry points' own checks first
// (qorKmeansRGB refuses limits of 1), then the routines'.
const std::vector<FunctionHelp>& Table() {
  // Built on the first call and not changed afterwards, so the pointers that FindHelp and
  // FindLimit return stay valid between calls.
  static const std::vector<FunctionHelp> table = [] {
    std::vector<FunctionHelp> t;
    for (const vantrel::ExportDesc& e : vantrel::kExports) {
      // An export without a host name has nothing to be looked up by, and a null pointer cannot
      // become the entry's std::string name.
      if (e.hostName != nullptr) t.push_back(Entry(e));
    }
    return t;
  }();
  return table;
}

// A value as the module receives it: one not given is 0.
bool Number(const GivenArguments& given, const std::string& name, bool integer, double* value) {
  const auto it = given.values.find(name);
  if (it == given.values.end()) {
    *value = 0.0;
    // A value not given still succeeds, and the limit then decides: the 0 fails a range of 2 to
    // 65535 but passes one that starts at 0.
    return true;
  }
  if (integer) {
    int32_t v = 0;
    if (!ParseInt32(it->second, &v)) return false;
    *value = v;
    return true;
  }
  // "nan" is refused by the parser too: no number keeps a limit.
  float f = 0.0f;
  if (!ParseFloat(it->second, &f)) return false;
  *value = static_cast<double>(f);
  return true;
}

const ArgumentLimit* FindLimit(const FunctionHelp& f, const std::string& argument) {
  for (const ArgumentLimit& l : f.limits) {
    if (argument == l.argument) return &l;
  }
  return nullptr;
}

// Null stands for an unknown function as well as for an argument without a limit; the callers
// treat the two alike.
const ArgumentLimit* FindLimit(const std::string& function, const std::string& argument) {
  const FunctionHelp* f = FindHelp(function);
  return f != nullptr ? FindLimit(*f, argument) : nullptr;
}

}  // namespace

bool Holds(const ArgumentLimit& limit, const GivenArguments& given) {
  const ArgDesc& a = *limit.desc;
  switch (a.role) {
    case ArgRole::kIn:
      return given.ins.count(limit.argument) != 0;
    case ArgRole::kOut:
      return given.outs.count(limit.argument) != 0;
    case ArgRole::kOptional:
    case ArgRole::kText:
    case ArgRole::kUnused:
      return true;
    case ArgRole::kValue:
      break;
  }
  double v = 0.0;
  switch (a.limit) {
    case ArgLimit::kNone:
      return true;
    case ArgLimit::kIntRange:
      return Number(given, limit.argument, true, &v) && v >= a.lo && v <= a.hi;
    case ArgLimit::kFloatAbove:
      return Number(given, limit.argument, false, &v) && v > a.lo;
    case ArgLimit::kFloatAtLeast:
      return Number(given, limit.argument, false, &v) && v >= a.lo;
    case ArgLimit::kFilterSize: {
      double mode = 0.0;
      if (!Number(given, "FilterMode", true, &mode)) return true;  // the mode's own limit speaks first
      if (!Number(given, limit.argument, false, &v)) return false;
      // A size below 1 passes just in modes other than 0 and 1: 0.5 fails with FilterMode=0, or
      // with no FilterMode since that reads as 0, and passes with FilterMode=2.
      return (mode == 0.0 || mode == 1.0) ? v >= 1.0 : v > 0.0;
    }
  }
  return true;
}

const FunctionHelp* FindHelp(const std::string& name) {
  for (const FunctionHelp& f : Table()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::vector<std::string> HelpNames() {
  std::vector<std::string> names;
  for (const FunctionHelp& f : Table()) names.push_back(f.name);
  return names;
}

std::string HintAfterFailure(const std::string& function, const std::vector<std::string>& prototypeOrder,
                             const GivenArguments& given, const std::string& shownAs) {
  const FunctionHelp* f = FindHelp(function);
  if (f == nullptr) return "";
  for (const std::string& name : prototypeOrder) {
    const ArgumentLimit* l = FindLimit(*f, name);
    // Names the description does not know are skipped, so the hint speaks of the first argument
    // known to break its limit.
    if (l == nullptr || Holds(*l, given)) continue;
    if (l->desc->role == ArgRole::kIn) return name + " needs --in " + name + "=FILE";
    if (l->desc->role == ArgRole::kOut) return name + " needs --out " + name + "=FILE";
    return name + " " + l->accepts + " for " + shownAs;
  }
  return "";
}

std::string CheckSetting(const std::string& command, const std::string& setting, const std::string& value) {
  const ArgumentLimit* l = FindLimit(command, setting);
  if (l == nullptr) return "";
  GivenArguments given;
  // The value is judged on its own: any other argument that the limit looks at counts as not
  // given, thus 0.
  given.values[setting] = value;
  return Holds(*l, given) ? "" : l->accepts;
}

std::string LimitText(const std::string& function, const std::string& argument) {
  const ArgumentLimit* l = FindLimit(function, argument);
  if (l == nullptr) return "";
  switch (l->desc->role) {
    case ArgRole::kIn:
      return "--in " + argument + "=FILE: " + l->accepts;
    case ArgRole::kOut:
      return "--out " + argument + "=FILE: " + l->accepts;
    default:
      return l->accepts;
  }
}

bool IsInputOnly(const std::string& function, const std::string& argument) {
  const ArgumentLimit* l = FindLimit(function, argument);
  return l != nullptr && (l->desc->role == ArgRole::kIn || l->desc->role == ArgRole::kText);
}

int32_t MapTypeOf(const std::string& function, const std::string& argument) {
  const ArgumentLimit* l = FindLimit(function, argument);
  return l != nullptr && l->desc->mapType != QM_NONE ? l->desc->mapType : QM_RGB;
}

std::string WritableFormats(int32_t mapType) {
  // In the order the host's messages name them.
  static const char* const kExtensions[] = {"png", "pgm", "bmp", "tga", "jpg", "tif"};
  std::vector<std::string> found;
  for (const char* ext : kExtensions) {
    if (qhost::CanWriteFormat(ext, mapType)) found.push_back(std::string(".") + ext);
  }
  std::string text;
  for (size_t i = 0; i < found.size(); ++i) {
    // With three formats the separators are nothing, a comma and "or"; with two, nothing and "or";
    // a single one stands alone.
    text += (i == 0 ? "" : i + 1 == found.size() ? " or " : ", ") + found[i];
  }
  return text;
}

}  // namespace qorvane
