// The commands of qorvane: list, menu and call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qorvane {

// Exit statuses.
enum : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

struct NamedValue {
  std::string name, value;
};

struct Options {
  std::string plugin;  // empty: the module beside the executable
  int tileSize = 0;
  uint64_t memoryLimit = 0;  // bytes; 0: the default (a quarter of physical memory, at most 4 GiB)
  // --scale: how bands deeper than 8 bits are brought to 0..255 on loading
  // ("auto": the bands' joint minimum and maximum; "per-band": each band's own;
  // "MIN,MAX"); empty: the default.
  std::string scale;
  double scaleMin = 0.0, scaleMax = 0.0;
  std::string logPath;
  bool newLog = false;  // start the log afresh instead of appending
  bool verbose = false;
  bool progress = true;

  std::string command;
  std::vector<std::string> operands;  // after the command
  // menu: one run per file (none: the file selector is asked)
  std::vector<std::string> files;
  std::vector<NamedValue> sets;
  std::string palette;  // a swatch image of the clusters, written after "Cluster image"
  // call
  std::vector<NamedValue> ins, outs;
};

int RunCommand(const Options& options);

}  // namespace qorvane
