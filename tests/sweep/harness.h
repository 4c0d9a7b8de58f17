// The failure-injection sweep: every export is run once clean, then once
// with each of its host calls failing in turn, then once with each host
// function name missing from the lookup. Each run gets a fresh host, so a
// fault in one run cannot leak into the next.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/instruments/instrumented_host.h"
#include "host/qhost.h"

namespace sweep {

// The dialogs of the clustering command: one image, fixed settings.
class ScriptUi : public qhost::Ui {
 public:
  bool ChooseFile(const std::string&, const std::string&, std::string* path) override;
  bool EditList(const std::string&, qhost::Host& host, QHANDLE list) override;

  std::string file;
  std::map<std::string, int32_t> settings;
};

// One run's host and the variables the caller made.
struct World {
  qhost::InstrumentedHost host;
  ScriptUi ui;
  std::vector<QHANDLE> maps;     // the caller's maps: busy flags and tile locks are checked
  std::vector<QHANDLE> outputs;  // maps whose pixels a clean run writes
  std::vector<QHANDLE> buffers;  // buffers whose items a clean run writes
  std::vector<std::string> files;  // files a clean run writes (removed before each run)
  QHANDLE rval = 0;
  QHANDLE args = 0;
};

struct Scenario {
  std::string name;                      // "qorSmoothRGB / mosaic"
  bool bindsItself = false;              // the call is qorInitAPI: the world is not bound first
  bool hasRval = false;                  // a calc export: success is what it leaves in rval
  std::function<void(World&)> prepare;   // on a bound host: the caller's variables
  std::function<int32_t(World&)> call;   // the export
  std::function<std::string(World&)> extraSnapshot;  // more of what a clean run leaves, or null
  // Variables the host keeps as the call's result (its registrations), not the module's.
  std::function<int64_t(World&)> hostKept;
};

// What one run left behind.
struct Outcome {
  bool returned = false;  // the export's own result
  bool success = false;   // what the caller sees: rval for calc exports, else the result
  uint64_t calls = 0;
  int64_t leaked = 0;         // live variables after minus before
  std::vector<std::string> busyOrLocked;  // "map 2 busy", "map 1: 1 tile locked"
  std::vector<std::string> messages;      // reports, message boxes and log lines of the call
  bool errorMessage = false;  // a report, a message box, or a log line naming an error
  std::vector<std::string> errors;  // those messages
  std::vector<std::string> callNames;  // every host call of a run with a failing call, in order
  uint64_t failAt = 0;  // the failing call's position, 1 = the first; 0 none
  bool failedCallValid = false;
  qhost::HostCall failedCall;  // the call that was made to fail
  QHANDLE failedCallHandle = 0;  // its first argument, as a handle
  int64_t failedListItems = 0;   // for a refused "var.Delete" of a list: its items, still alive
  std::string snapshot;  // outputs, buffers and files, for comparison with a clean run
  std::vector<std::string> contractErrors;  // what the host was asked that it may never be asked
};

// Runs the scenario once: clean (failAt 0, removed empty), with the
// failAt-th host call of the export failing, or with a name missing.
Outcome RunOnce(const Scenario& s, uint64_t failAt, const std::string& removedName);
// True when the run said something that the clean run did not.
bool NewError(const Outcome& clean, const Outcome& o);

// The 145 host function names, in lookup order.
std::vector<std::string> HostFunctionNames();

// Helpers for the scenarios.
QHANDLE NewRgbMap(qhost::Host& h, int32_t w, int32_t hgt, uint32_t seed, int32_t tileSize);
QHANDLE NewMaskMap(qhost::Host& h, int32_t w, int32_t hgt, int32_t nClusters, int32_t tileSize);
struct Arg {
  int32_t type;
  const char* name;
  double number;    // integer, float or flags value
  QHANDLE handle;   // for type 25
};
QHANDLE NewArgList(qhost::Host& h, const std::vector<Arg>& items);

// Totals over every run of the program.
struct Figures {
  uint64_t runs = 0;
  uint64_t faultRuns = 0;
  uint64_t missingNameRuns = 0;
  uint64_t busyOrLocksLeft = 0;
  uint64_t leakedVariables = 0;
  uint64_t silentFailures = 0;
  uint64_t trueWithoutWork = 0;
  uint64_t contractBreaches = 0;
  // Outcomes that the interface itself decides; counted, not faults.
  std::map<std::string, uint64_t> decided;
};
Figures& Totals();

}  // namespace sweep
