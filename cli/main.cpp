// qorvane: the reference host on the command line. It loads the module as
// the real host does, binds it and runs its functions and menu command
// headless.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "cli/cluster.h"
#include "cli/commands.h"
#include "cli/platform.h"
#include "cli/values.h"

namespace {

// The project version, given by the build.
const char kVersion[] = VANTREL_VERSION;

// Main prints this on standard output when help is asked for and on standard error when no command
// is given. The options are parsed by hand there, so a new one needs a line here and a branch in
// Main.
const char kUsage[] =
    "Usage:\n"
    "  qorvane [OPTIONS] list\n"
    "  qorvane [OPTIONS] menu \"Cluster image\" [--file PATH]... [--set NAME=VALUE]... [--palette FILE.png] [PATH]...\n"
    "  qorvane [OPTIONS] call FUNCTION [NAME=VALUE]... [--in NAME=PATH]... [--out NAME=PATH]...\n"
    "  qorvane [OPTIONS] help [FUNCTION | \"MENU TEXT\"]\n"
    "  qorvane [OPTIONS] cluster [--clusters K] ... --out-dir DIR INPUT...  (qorvane cluster --help)\n"
    "\n"
    "Commands:\n"
    "  list        the module's functions with their arguments, and its menu commands\n"
    "  menu TEXT   runs a menu command as the host's menu does; --file answers the file\n"
    "              selector (more than one --file, or PATHs after TEXT: one run per\n"
    "              file), --set a setting of its dialog (nClustersMax, nMaxIterations);\n"
    "              what is not given is asked when standard input is a terminal.\n"
    "              --palette FILE.png also writes a swatch image of the clusters\n"
    "  call NAME   calls a registered function: NAME=VALUE sets a value argument\n"
    "              (for a handle argument, a string variable holding VALUE),\n"
    "              --in NAME=PATH loads an image (or a .csv buffer) for a handle argument,\n"
    "              --out NAME=PATH hands over an empty map (or buffer, for .csv) and\n"
    "              writes it to PATH after the call; handles not given are 0\n"
    "  help NAME   a function's arguments, what each accepts, and an example\n"
    "\n"
    "Options:\n"
    "  --plugin PATH    the module to load (default: the one beside qorvane)\n"
    "  --tile-size N    load image files as mosaics of N x N tiles\n"
    "  --memory-limit SIZE  pixel memory to use at most (512M, 2G; default a quarter\n"
    "                   of the machine's memory, at most 4G): larger maps are kept in\n"
    "                   a scratch file in $TMPDIR as mosaics (of 512 x 512 tiles\n"
    "                   unless --tile-size says otherwise)\n"
    "  --scale MIN,MAX  bring image bands deeper than 8 bits to 0..255 from MIN..MAX\n"
    "  --scale auto     ... from the bands' joint minimum and maximum, pixels without\n"
    "                   data left out (the default, except for 16-bit PNG and PNM\n"
    "                   files, read as always); one range keeps the colours' balance\n"
    "  --scale per-band ... from each band's own minimum and maximum\n"
    "  --log PATH       append the host log to PATH (every line the module logs)\n"
    "  --new-log        start the log file afresh instead of appending\n"
    "  -v, --verbose    also show the host log on standard error, a line per k-means pass\n"
    "  --no-progress    no progress bar\n"
    "  -h, --help       this text (also: qorvane help)\n"
    "  --version        the version\n"
    "\n"
    "Exit status: 0 success, 1 the function or command failed, 2 usage error or\n"
    "a module that cannot be loaded.\n";

// Returns the exit status along with printing, so that Main can leave its parsing with a single
// return statement.
int UsageError(const std::string& text) {
  std::fprintf(stderr, "qorvane: %s\n(qorvane --help shows the usage)\n", text.c_str());
  return qorvane::kExitUsage;
}

// Splits at the first equals sign, so a value may hold more of them: "a=b=c" gives the name "a"
// and the value "b=c". An empty value is accepted and an empty name is not; on failure *out stays
// as it was.
bool SplitNamed(const std::string& text, qorvane::NamedValue* out) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  out->name = text.substr(0, eq);
  out->value = text.substr(eq + 1);
  return true;
}

// "512M", "2G", "1048576": bytes, with K, M, G or T (powers of 1024, "B",
// "iB" after it allowed); at least 16 MiB.
bool ParseSize(const std::string& text, uint64_t* bytes) {
  size_t i = 0;
  uint64_t n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Up to this bound n * 10 + 9 still fits in 64 bits, so the next digit cannot wrap the number
    // round to a small one.
    if (n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<uint64_t>(text[i++] - '0');
  }
  if (i == 0) return false;
  std::string unit = text.substr(i);
  for (char& c : unit) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  int shift = 0;
  if (!unit.empty() && std::strchr("KMGT", unit[0]) != nullptr) {
    // The letter's place in the list gives the power: M is at 1, so the shift is 20 and "512M"
    // becomes 512 * 1048576 = 536870912 bytes.
    shift = 10 * (1 + static_cast<int>(std::strchr("KMGT", unit[0]) - "KMGT"));
    unit.erase(0, 1);
    // "iB" counts just after a size letter: "16MiB" passes here as "B", while the unit of "16iB"
    // reaches the next check as "IB" and is refused.
    if (unit == "IB") unit = "B";
  }
  if (!unit.empty() && unit != "B") return false;
  // Compares before shifting, because bits pushed out at the top would be lost without a sign.
  if (shift != 0 && n > (UINT64_MAX >> shift)) return false;
  n <<= shift;
  // The minimum applies to the result in bytes, so "16M" passes and a bare "512" does not.
  if (n < (uint64_t(16) << 20)) return false;
  *bytes = n;
  return true;
}

// What went to standard output must have arrived: a full disk or a closed
// file there is a failure of the run.
int FinishOutput(int status) {
  // Cleared first, because the stream's error flag may stem from an earlier write. If the flush
  // itself sets no errno, the message falls back to "write error" instead of quoting an unrelated
  // code.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int e = errno;
    std::fprintf(stderr, "qorvane: cannot write to standard output: %s\n",
                 e == ENOSPC ? "the disk is full" : e != 0 ? std::strerror(e) : "write error");
    // A run that failed already keeps its own status; lost output turns just a success into a
    // failure.
    return status == qorvane::kExitOk ? qorvane::kExitFailed : status;
  }
  return status;
}

// Apart from the cluster command, the whole line is parsed into Options first; then help, version
// and misplaced options are settled, and RunCommand comes last. A mistake found here ends the run
// with the usage status before the command starts.
int Main(int argc, char** argv) {
  // cluster has options of its own.
  if (qorvane::IsClusterCommand(argc, argv)) return qorvane::RunClusterCommand(argc, argv);
  qorvane::Options o;
  bool help = false, version = false, optionsEnded = false;
  bool fileGiven = false, setsGiven = false, inOutGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is an operand, not an option, and after "--" so is everything else, which lets a
    // path or value begin with a dash.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      // The first plain word is the command, wherever it stands among the options; later ones are
      // its operands, kept in order.
      if (o.command.empty()) {
        o.command = arg;
      } else {
        o.operands.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // "--name=value" and "--name value" alike.
    std::string value;
    bool inlineValue = false;
    if (arg.compare(0, 2, "--") == 0) {
      // Cuts at the first equals sign, so "--set=nClustersMax=8" leaves "nClustersMax=8" as the
      // value for SplitNamed to divide again.
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    // Gives the inline value if there was one, else uses up the next argument by moving the loop's
    // own index, so that word is not parsed again as an option or operand. False when the line
    // ends first.
    auto takeValue = [&](std::string* out) {
      if (inlineValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "-v" || arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--no-progress") {
      o.progress = false;
    } else if (arg == "--new-log") {
      o.newLog = true;
    } else if (arg == "--plugin" || arg == "--log" || arg == "--file" || arg == "--palette") {
      std::string v;
      if (!takeValue(&v) || v.empty()) return UsageError(arg + " needs a path");
      if (arg == "--plugin") o.plugin = v;
      if (arg == "--log") o.logPath = v;
      if (arg == "--palette") {
        o.palette = v;
        // --palette shares the flag of --file, since both are refused outside the menu command by
        // the same check below.
        fileGiven = true;
      }
      if (arg == "--file") {
        o.files.push_back(v);
        fileGiven = true;
      }
    } else if (arg == "--tile-size") {
      std::string v;
      if (!takeValue(&v)) return UsageError("--tile-size needs a number");
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      // The end pointer must reach the end of the text, so "512x" is refused, and a number too
      // large for long comes back clamped and fails the upper bound.
      if (v.empty() || end == nullptr || *end != '\0' || n < 1 || n > 65536) {
        return UsageError("--tile-size needs a whole number from 1 to 65536, not " + qorvane::Echo(v));
      }
      o.tileSize = static_cast<int>(n);
    } else if (arg == "--memory-limit") {
      std::string v;
      if (!takeValue(&v)) return UsageError("--memory-limit needs a size");
      if (!ParseSize(v, &o.memoryLimit)) {
        return UsageError("--memory-limit needs a size such as 512M or 2G (at least 16M), not " + qorvane::Echo(v));
      }
    } else if (arg == "--scale") {
      std::string v;
      if (!takeValue(&v) || v.empty()) return UsageError("--scale needs MIN,MAX, auto or per-band");
      // The two words skip the number parsing and are passed on as text in o.scale; scaleMin and
      // scaleMax are set for an explicit range alone.
      if (v != "auto" && v != "per-band") {
        const size_t comma = v.find(',');
        const std::string lo = comma == std::string::npos ? v : v.substr(0, comma);
        const std::string hi = comma == std::string::npos ? "" : v.substr(comma + 1);
        char* end1 = nullptr;
        char* end2 = nullptr;
        const double a = std::strtod(lo.c_str(), &end1);
        const double b = std::strtod(hi.c_str(), &end2);
        // With "10,200" both parts parse to their ends and 10 < 200 holds. "10" has no second
        // part, "1,2,3" stops at the second comma, and "5,5" is not a range.
        if (lo.empty() || hi.empty() || *end1 != '\0' || *end2 != '\0' || !std::isfinite(a) || !std::isfinite(b) ||
            !(a < b)) {
          return UsageError("--scale needs MIN,MAX with MIN below MAX (or auto, or per-band), not " +
                            qorvane::Echo(v));
        }
        o.scaleMin = a;
        o.scaleMax = b;
      }
      o.scale = v;
    } else if (arg == "--set" || arg == "--in" || arg == "--out") {
      std::string v;
      qorvane::NamedValue nv;
      if (!takeValue(&v) || !SplitNamed(v, &nv)) {
        return UsageError(arg + " needs NAME=" + (arg == "--set" ? "VALUE" : "PATH"));
      }
      if (arg == "--set") {
        o.sets.push_back(nv);
        setsGiven = true;
      } else {
        (arg == "--in" ? o.ins : o.outs).push_back(nv);
        inOutGiven = true;
      }
    } else {
      return UsageError("unknown option " + qorvane::Echo(arg));
    }
  }
  // "qorvane call FUNCTION --help" (and menu TEXT --help): that one's help,
  // as "qorvane help FUNCTION" gives it.
  if (help && !o.operands.empty() && (o.command == "call" || o.command == "menu" || o.command == "help")) {
    o.command = "help";
    o.operands.resize(1);
    // The flags are cleared because the command is now help: left set, they would bring up the
    // usage text or a complaint about options that belong to call or menu.
    help = fileGiven = setsGiven = inOutGiven = false;
  }
  // "qorvane help" is --help; "qorvane help FUNCTION" needs the module.
  if (help || (o.command == "help" && o.operands.empty())) {
    std::fputs(kUsage, stdout);
    return qorvane::kExitOk;
  }
  if (version) {
    std::printf("qorvane %s\n", kVersion);
    return qorvane::kExitOk;
  }
  // Comes after help and version, which need no command; a line with neither is a usage error,
  // hence standard error.
  if (o.command.empty()) {
    std::fputs(kUsage, stderr);
    return qorvane::kExitUsage;
  }
  // Checked after the loop, since an option may stand before the command it belongs to.
  if ((fileGiven || setsGiven) && o.command != "menu") return UsageError("--file, --set and --palette belong to menu");
  if (inOutGiven && o.command != "call") return UsageError("--in and --out belong to call");
  try {
    if (o.plugin.empty()) o.plugin = qorvane::DefaultPluginPath(argc > 0 ? argv[0] : nullptr);
    return qorvane::RunCommand(o);
  } catch (const std::exception& e) {
    // Out of memory, in practice: a message, not an abort.
    std::fprintf(stderr, "qorvane: %s\n", e.what());
    return qorvane::kExitFailed;
  }
}

}  // namespace

// FinishOutput wraps the whole run, so its flush also covers the help and version texts and the
// cluster command.
int main(int argc, char** argv) { return FinishOutput(Main(argc, argv)); }
