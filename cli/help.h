// What qorvane shows of the module: the list of its functions and menu
// commands, and the help on one of them.
#pragma once

#include <string>

#include "host/qhost.h"

namespace qorvane {

// A registration as the module made it: "bool calc.RGB.SmoothEx(handle hInputMapRGB, ...)".
std::string Signature(const qhost::Registration& r);

// qorvane list: the functions with their arguments, then the menu commands.
std::string ListText(const qhost::Host& host);

// qorvane help NAME, for a registered name or a menu text: the prototype,
// what it does, what each argument accepts and an example. False when there
// is no such function or command, with the message in *error (and, for a
// name that is a suffix of one or near one, the name meant).
bool HelpText(const qhost::Host& host, const std::string& name, std::string* text, std::string* error);

// The names and menu texts close to a mistyped one: those it ends (after a
// dot: "KmeansRGB" for "calc.Vantrel.KmeansRGB"), or that it misses by a
// letter or two, any case. "" when none; otherwise "'A'" or "'A' or 'B'".
std::string NamesMeant(const qhost::Host& host, const std::string& typed);

}  // namespace qorvane
