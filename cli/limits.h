// What each argument of the module's functions and each setting of its menu
// command accepts: the documented limits, in one place. The prototypes
// themselves come from the module at run time; this table only adds what a
// prototype cannot say (ranges, which handles must be files).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qorvane {

// What a call or a dialog was given, by argument name: values as typed
// (absent: 0), and the handle arguments given a file with --in or --out.
struct GivenArguments {
  std::map<std::string, std::string> values;
  std::set<std::string> ins, outs;
};

enum class LimitKind {
  kIntRange,     // a whole number from lo to hi
  kFloatAbove,   // a number above lo (NaN is not)
  kFloatAtLeast, // a number of at least lo
  kFilterSize,   // SizeParam: at least 1 for box and circular modes, above 0 otherwise
  kNeedsIn,      // a handle that must be given a file with --in
  kNeedsOut,     // a handle that must be given a file with --out
  kUnused,       // read but not used by the module
  kOptionalText, // a text of its own (a string variable), or nothing
};

struct ArgumentLimit {
  const char* argument;
  LimitKind kind;
  double lo, hi;
  // As the user reads it after the name: "must be 2 to 65535".
  const char* accepts;
};

// Whether the given arguments keep one limit.
bool Holds(const ArgumentLimit& limit, const GivenArguments& given);

// One function or menu command: its limits, a line on what it does and one
// example call.
struct FunctionHelp {
  const char* name;  // registered name, "calc.RGB.SmoothEx"
  const char* summary;
  std::vector<ArgumentLimit> limits;
  const char* example;
};

// The entry for a registered name, or null.
const FunctionHelp* FindHelp(const std::string& name);

// One line of qorvane's own after a failed call: the first argument, in the
// prototype's order, that is outside what it accepts ("nClusters must be 2
// to 65535 for calc.Vantrel.KmeansRGB"), or "" when every one is within.
std::string HintAfterFailure(const std::string& function, const std::vector<std::string>& prototypeOrder,
                             const GivenArguments& given, const std::string& shownAs);

// Checks one typed value of a dialog setting; "" when it is accepted, else
// what it accepts ("must be 2 to 65535").
std::string CheckSetting(const std::string& command, const std::string& setting, const std::string& value);

// The limit of one argument as text ("must be 2 to 65535"), "" when none.
std::string LimitText(const std::string& function, const std::string& argument);

}  // namespace qorvane
