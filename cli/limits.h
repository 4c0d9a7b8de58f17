// What each argument of the module's functions and each setting of its menu
// command accepts, and what a caller hands over in it: the exports'
// description (plugin/export_args.h) as qorvane reads it. The prototypes
// themselves come from the module at run time; the description adds what a
// prototype cannot say (ranges, which handles must be files, which the
// function only reads).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugin/export_args.h"

namespace qorvane {

// What a call or a dialog was given, by argument name: values as typed
// (absent: 0), and the handle arguments given a file with --in or --out.
struct GivenArguments {
  std::map<std::string, std::string> values;
  std::set<std::string> ins, outs;
};

// One argument or dialog setting, with the text the user reads after its
// name ("must be 2 to 65535").
struct ArgumentLimit {
  const vantrel::ArgDesc* desc;
  std::string argument;
  std::string accepts;
};

// Whether the given arguments keep one limit.
bool Holds(const ArgumentLimit& limit, const GivenArguments& given);

// One function or menu command: its limits (the arguments in prototype
// order, or the settings of its dialog), a line on what it does and one
// example call.
struct FunctionHelp {
  const vantrel::ExportDesc* desc;
  std::string name;  // registered name, "calc.RGB.SmoothEx"
  std::string summary;
  std::vector<ArgumentLimit> limits;
  std::string example;
};

// The entry for a registered name, or null.
const FunctionHelp* FindHelp(const std::string& name);

// The registered names that have an entry, in registration order.
std::vector<std::string> HelpNames();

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

// Whether the function only reads this handle argument: an --out on it would
// write back an empty map or buffer.
bool IsInputOnly(const std::string& function, const std::string& argument);

// The kind of map a handle argument names (QM_CLUSTER for a cluster mask),
// QM_RGB where the description says no other.
int32_t MapTypeOf(const std::string& function, const std::string& argument);

// The extensions the host writes a map of this type in, as the user reads
// them: ".png, .pgm or .tif".
std::string WritableFormats(int32_t mapType);

}  // namespace qorvane
