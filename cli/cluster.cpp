/*
 * Labels a collection of raster maps with one common set of classes. ParseArgs fills Args, then
 * Run::Main plans strips, prepares the work folder, obtains centroids, labels the strips and joins
 * them into the output rasters and a summary. Progress is kept as files under DIR/.cluster, so a
 * strip counts as done when its files exist; this lets processes share the work and a later run
 * continue it. For several jobs the program starts itself again as workers, which build the same
 * plan, take a slice of the strips and report over a pipe. On Windows or without GDAL the command
 * only prints a refusal.
 */
#include "cli/cluster.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cluster_csv.h"
#include "cli/cluster_engine.h"
#include "cli/commands.h"
#include "cli/platform.h"
#include "host/survey/survey_raster.h"
#include "platform/replace_file.h"

#if !defined(_WIN32)
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// Handed to posix_spawn, so the workers see the same environment. That matters for
// VANTREL_CLUSTER_STRIP_PIXELS: a worker with another strip size would cut the maps into other
// strips than the process that started it.
extern char** environ;
#endif

namespace qorvane {

// Looks for the first word that is neither an option nor the value of one. "--log cluster info" is
// not this command, because "cluster" is the value of --log; "--tile-size 8 cluster" is. An option
// written with = carries its value along and is skipped as one word.
bool IsClusterCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The options of the other commands that take a value after a blank.
    static const char* const kValued[] = {"--plugin", "--memory-limit", "--log", "--tile-size", "--scale",
                                          "--file",   "--set",          "--in",  "--out",       "--palette"};
    if (std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued)) {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return a == "cluster";
  }
  return false;
}

#if defined(_WIN32) || !defined(QHOST_WITH_GDAL)

int RunClusterCommand(int, char**) {
  std::fprintf(stderr, "qorvane: cluster is not available in this build (it reads and writes rasters through GDAL)\n");
  return kExitUsage;
}

#else

namespace {

// Strips of full rows, about this many pixels each: the unit of work that
// a process labels, whatever the number of processes, so that the results
// do not depend on it.
// (VANTREL_CLUSTER_STRIP_PIXELS sets another size, for the tests: the
// classes are the same, only the sums of the summary go in another order.)
int64_t StripPixels() {
  const char* env = std::getenv("VANTREL_CLUSTER_STRIP_PIXELS");
  const long long n = env != nullptr ? std::atoll(env) : 0;
  return n > 0 ? n : int64_t(1) << 21;
}
// 4194304 pixels, which at three bytes each make a training sample of 12 MiB.
constexpr int64_t kDefaultSample = int64_t(1) << 22;

// The parsed command line. Some defaults carry meaning: worker below 0 marks a process that the
// user started, parts 0 means the work is not shared out, jobs 0 asks for the processor count, and
// memoryLimit 0 means that no limit was given.
struct Args {
  std::string plugin;
  uint64_t memoryLimit = 0;
  bool progress = true;
  int32_t clusters = 30, passes = 10;
  Smoothing smooth;
  std::string smoothText = "conical:2";
  std::string options;
  int64_t sample = kDefaultSample;
  std::string centroids;
  int32_t jobs = 0;
  int32_t part = 0, parts = 0;  // --part I/N: 1 <= I <= N
  bool paint = false;
  bool hasNodata = false;
  int nodata[3] = {0, 0, 0};
  bool force = false;
  std::string outDir;
  std::vector<std::string> inputs;
  int32_t worker = -1, workers = 0;  // a worker started by a run of --jobs
  bool sampling = false;             // such a worker gathers the training's sample of its strips
  std::vector<std::string> forWorkers;  // the arguments a worker is started with
};

// Returns the exit status, so that a caller can report and leave in one statement.
int Usage(const std::string& text) {
  std::fprintf(stderr, "qorvane: cluster: %s\n(qorvane cluster --help shows the usage)\n", text.c_str());
  return kExitUsage;
}

const char kClusterUsage[] =
    "Usage:\n"
    "  qorvane cluster [--clusters K] [--passes N] [--smooth conical:2|box:S|disc:S|gaussian:S|none]\n"
    "                  [--options \"k-means options\"] [--sample PIXELS] [--centroids FILE.csv]\n"
    "                  [--jobs N] [--part I/N] [--paint] [--nodata R,G,B] [--force] --out-dir DIR INPUT...\n"
    "\n"
    "One set of classes over a collection of maps (image files, or VRT mosaics of\n"
    "local GeoTIFF and other allowed files): trains K centroids on an evenly\n"
    "spread sample of the smoothed pixels (DIR/centroids.csv), or takes them from\n"
    "--centroids, and writes for each map DIR/NAME_classes.tif (with --paint also\n"
    "NAME_clustered.tif, .png where the map has no georeference) and, over all of\n"
    "them, DIR/summary.csv.\n"
    "  --clusters K     classes to train (2 to 65535; default 30)\n"
    "  --passes N       k-means passes (default 10)\n"
    "  --smooth KIND:S  smoothing before classifying (default conical:2)\n"
    "  --options TEXT   hOptions of calc.Vantrel.KmeansRGB for the training\n"
    "  --sample PIXELS  pixels to train on (default 4194304, or every pixel)\n"
    "  --jobs N         processes training and labelling at once (default: the machine's cores)\n"
    "  --part I/N       only the I-th of N shares; the share that finds the others\n"
    "                   done joins them\n"
    "  --nodata R,G,B   also leave out pixels of that colour\n"
    "  --force          redo everything, also what an earlier run finished\n"
    "Also: --plugin PATH, --memory-limit SIZE (shared by the processes), --no-progress.\n";

// Both bounds are allowed values. On failure *out keeps what it held, and trailing text such as in
// "10k" is a failure.
bool ParseInt(const std::string& s, int64_t lo, int64_t hi, int64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// "conical:2" gives mode 2 with size 2, and "none" gives mode -1 and leaves the size alone. Box
// and disc need a size of at least 1, while conical and gaussian take anything above 0; 1000 is
// the limit for all four.
bool ParseSmooth(const std::string& s, Smoothing* out) {
  if (s == "none") {
    out->mode = -1;
    return true;
  }
  const size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = s.substr(0, colon), size = s.substr(colon + 1);
  char* end = nullptr;
  const float v = std::strtof(size.c_str(), &end);
  if (size.empty() || end == nullptr || *end != '\0' || !std::isfinite(v) || !(v > 0.0f) || v > 1000.0f) return false;
  if (kind == "box" || kind == "disc") {
    if (v < 1.0f) return false;
    out->mode = kind == "box" ? 0 : 1;
  } else if (kind == "conical") {
    out->mode = 2;
  } else if (kind == "gaussian") {
    out->mode = 3;
  } else {
    return false;
  }
  out->size = v;
  return true;
}

// Units are powers of 1024 in either case, with an optional B or iB: "512M" is 512 << 20 =
// 536870912 bytes. A number without a unit is in bytes, so "512" fails the lower limit of 16 MiB.
bool ParseSize(const std::string& text, uint64_t* bytes) {
  size_t i = 0;
  uint64_t n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < (uint64_t(1) << 50)) n = n * 10 + (text[i++] - '0');
  if (i == 0) return false;
  std::string unit = text.substr(i);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (unit == "IB" || unit == "B") unit.clear();
  static const std::string units = "KMGT";
  if (!unit.empty()) {
    const size_t u = units.find(unit[0]);
    if (u == std::string::npos || (unit.size() > 1 && unit.substr(1) != "B" && unit.substr(1) != "IB")) return false;
    // K is at place 0 and shifts by 10 bits, M at place 1 by 20, up to T by 40.
    n <<= 10 * (u + 1);
  }
  if (n < (uint64_t(16) << 20)) return false;
  *bytes = n;
  return true;
}

// Returns 0 to go on, -1 when the help was printed, and otherwise the exit status of a usage
// error. The first bare word "cluster" is the command itself; a second one is taken as an input.
int ParseArgs(int argc, char** argv, Args* a) {
  bool seenCommand = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      inlineValue = true;
    }
    // Moves i on to a separate value, so that the loop does not read it again as an argument and
    // the copy for the workers at the end includes it.
    auto take = [&](std::string* out) {
      if (inlineValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    // RunWorkers gives each worker its own values for these options, so they are not passed on as
    // the user wrote them.
    const bool ours = arg != "--worker" && arg != "--worker-sample" && arg != "--jobs" && arg != "--part";
    const size_t before = static_cast<size_t>(i);
    std::string v;
    if (arg.empty() || arg[0] != '-') {
      if (!seenCommand && arg == "cluster") {
        seenCommand = true;
      } else {
        a->inputs.push_back(arg);
      }
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kClusterUsage, stdout);
      return -1;
    } else if (arg == "--no-progress") {
      a->progress = false;
    } else if (arg == "--paint") {
      a->paint = true;
    } else if (arg == "--force") {
      a->force = true;
    } else if (arg == "--worker-sample") {
      a->sampling = true;
    } else if (!take(&v)) {
      return Usage(arg + " needs a value");
    } else if (arg == "--plugin") {
      a->plugin = v;
    } else if (arg == "--memory-limit") {
      if (!ParseSize(v, &a->memoryLimit)) return Usage("--memory-limit needs a size such as 512M or 2G, not '" + v + "'");
    } else if (arg == "--clusters") {
      int64_t n = 0;
      if (!ParseInt(v, 2, kMaxClasses, &n)) return Usage("--clusters needs a whole number from 2 to 65535, not '" + v + "'");
      a->clusters = int32_t(n);
    } else if (arg == "--passes") {
      int64_t n = 0;
      if (!ParseInt(v, 2, 2147483647, &n)) return Usage("--passes needs a whole number of at least 2, not '" + v + "'");
      a->passes = int32_t(n);
    } else if (arg == "--smooth") {
      if (!ParseSmooth(v, &a->smooth)) {
        return Usage("--smooth needs conical:S, gaussian:S (S above 0), box:S or disc:S (S at least 1) or none, not '" +
                     v + "'");
      }
      a->smoothText = v;
    } else if (arg == "--options") {
      a->options = v;
    } else if (arg == "--sample") {
      if (!ParseInt(v, 1, int64_t(1) << 28, &a->sample)) {
        return Usage("--sample needs a pixel count from 1 to 268435456, not '" + v + "'");
      }
    } else if (arg == "--centroids") {
      a->centroids = v;
    } else if (arg == "--jobs") {
      int64_t n = 0;
      if (!ParseInt(v, 1, 1024, &n)) return Usage("--jobs needs a whole number from 1 to 1024, not '" + v + "'");
      a->jobs = int32_t(n);
    } else if (arg == "--part" || arg == "--worker") {
      const size_t slash = v.find('/');
      int64_t p = 0, n = 0;
      const int64_t lo = arg == "--part" ? 1 : 0;
      // The count after the slash is parsed first because it bounds the number before it. Shares
      // count from 1 and workers from 0: --part 3/3 is the last share, while the last of three
      // workers is 2/3.
      if (slash == std::string::npos || !ParseInt(v.substr(slash + 1), 1, 100000, &n) ||
          !ParseInt(v.substr(0, slash), lo, arg == "--part" ? n : n - 1, &p)) {
        return Usage(arg + " needs I/N with 1 <= I <= N, not '" + v + "'");
      }
      if (arg == "--part") {
        a->part = int32_t(p);
        a->parts = int32_t(n);
      } else {
        a->worker = int32_t(p);
        a->workers = int32_t(n);
      }
    } else if (arg == "--nodata") {
      int r = 0, g = 0, b = 0;
      char extra = 0;
      // The final %c matches only if something follows the third number. "1,2,3" converts three
      // items and is accepted; "1,2,3x" converts four and is refused.
      if (std::sscanf(v.c_str(), "%d,%d,%d%c", &r, &g, &b, &extra) != 3 || r < 0 || r > 255 || g < 0 || g > 255 ||
          b < 0 || b > 255) {
        return Usage("--nodata needs R,G,B, three numbers from 0 to 255, not '" + v + "'");
      }
      a->hasNodata = true;
      a->nodata[0] = r;
      a->nodata[1] = g;
      a->nodata[2] = b;
    } else if (arg == "--out-dir") {
      a->outDir = v;
    } else {
      return Usage("unknown option '" + arg + "'");
    }
    if (ours) {
      // Copied as written in argv, from the option to its separate value: "--clusters 30" adds two
      // words, "--clusters=30" one. Input files go in the same way.
      for (size_t k = before; k <= static_cast<size_t>(i); ++k) a->forWorkers.push_back(argv[k]);
    }
  }
  while (a->outDir.size() > 1 && a->outDir.back() == '/') a->outDir.pop_back();
  if (a->outDir.empty()) return Usage("--out-dir DIR is needed");
  if (a->inputs.empty()) return Usage("which maps? give one or more INPUT files");
  if (a->options.find("nodata") != std::string::npos && a->hasNodata) {
    return Usage("--nodata and a nodata= word in --options say the same: give one");
  }
  if (a->plugin.empty()) a->plugin = DefaultPluginPath(argv[0]);
  return 0;
}

// ---- the plan: maps, strips, and the files of the work ----

struct MapPlan {
  // A map's place in the list is its number in the names of the work files. A map that cannot be
  // opened therefore stays in the list, with ok false and no strips.
  std::string path, name;
  bool ok = false;
  int32_t width = 0, height = 0;
  int32_t stripRows = 0, strips = 0;
  qhost::Georef georef;
  double pixelArea = 0.0;
};

// Only the last extension goes: "/a/b.tar.gz" gives "b.tar". A name whose only dot comes first,
// such as ".x", stays whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file that cannot be read gives an empty text. PrepareWork relies on this: a missing key file
// compares unequal to any key.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The size comes from the open file, and a read shorter than that is a failure. Whether the size
// is the right one is for the caller to check.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  struct stat st;
  bool ok = fstat(fileno(f), &st) == 0;
  if (ok) {
    bytes->resize(size_t(st.st_size));
    ok = std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size();
  }
  std::fclose(f);
  return ok;
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  std::string why;
  if (!vantrel::ReplaceFileContents(path, text.data(), text.size(), false, &why)) {
    *error = "cannot write " + path + ": " + why;
    return false;
  }
  return true;
}

// The progress of the whole collection on standard error: pixels done, the
// rate and the time left.
class Bar {
 public:
  Bar(bool show, const std::string& what, int64_t total)
      : show_(show), what_(what), total_(total), start_(std::chrono::steady_clock::now()) {}
  ~Bar() { Finish(); }
  void Add(int64_t pixels) {
    done_ += pixels;
    if (!show_) return;
    const auto now = std::chrono::steady_clock::now();
    // Draws at most five times a second, except that the draw at completion is made whatever the
    // time.
    if (now - drawn_ < std::chrono::milliseconds(200) && done_ < total_) return;
    drawn_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    // The rate is the average since the start. With 50 of 200 Mpx done after 10 seconds it is 5
    // Mpx/s, and the 150 Mpx to go are shown as 0:30 left.
    const double rate = secs > 0 ? double(done_) / secs : 0.0;
    const int pct = total_ > 0 ? int(100.0 * double(done_) / double(total_)) : 100;
    char line[200];
    const double left = rate > 0 ? double(total_ - done_) / rate : 0.0;
    std::snprintf(line, sizeof line, "\r%s: %3d%% %.1f of %.1f Mpx, %.1f Mpx/s, %d:%02d left   ", what_.c_str(), pct,
                  double(done_) / 1e6, double(total_) / 1e6, rate / 1e6, int(left) / 60, int(left) % 60);
    std::fputs(line, stderr);
    std::fflush(stderr);
    shown_ = true;
  }
  // Clearing shown_ makes a second call do nothing, so an explicit Finish and the destructor
  // together end the line once.
  void Finish() {
    if (shown_) std::fputs("\n", stderr);
    shown_ = false;
  }

 private:
  bool show_;
  std::string what_;
  int64_t total_, done_ = 0;
  std::chrono::steady_clock::time_point start_, drawn_;
  bool shown_ = false;
};

// Carries one process, the starting one or a worker, through the work. Plan must come first: it
// builds maps_ and tasks_ from the arguments, so an index into tasks_ means the same strip in each
// process. centroids_ must be set before anything that asks for ClassBytes, which means before
// labelling and joining.
class Run {
 public:
  explicit Run(Args& a) : a_(a) {}
  int Main();

 private:
  std::string Work(const std::string& file) const { return a_.outDir + "/.cluster/" + file; }
  // Strip 12 of the first map has its classes in DIR/.cluster/m0-s12.cls. The other extensions are
  // .sta for the statistics and .smp for the colours sampled for training.
  std::string StripFile(size_t m, int32_t s, const char* ext) const {
    return Work("m" + std::to_string(m) + "-s" + std::to_string(s) + ext);
  }
  std::string MapDone(size_t m) const { return Work("m" + std::to_string(m) + ".done"); }
  std::string ClassesPath(const MapPlan& m) const { return a_.outDir + "/" + m.name + "_classes.tif"; }
  std::string PaintPath(const MapPlan& m) const {
    return a_.outDir + "/" + m.name + "_clustered" + (m.georef.valid ? ".tif" : ".png");
  }
  // A map's outputs written by this work (and still there).
  bool MapComplete(size_t m) const {
    return IsFile(MapDone(m)) && IsFile(ClassesPath(maps_[m])) && (!a_.paint || IsFile(PaintPath(maps_[m])));
  }
  bool StripDone(size_t m, int32_t s) const {
    // Join deletes a finished map's .cls files but keeps the .sta ones, so a strip without its
    // .cls is still done if the map's outputs stand.
    return IsFile(StripFile(m, s, ".sta")) && (IsFile(StripFile(m, s, ".cls")) || MapComplete(m));
  }
  void Fail(const std::string& text) {
    std::fprintf(stderr, "qorvane: %s\n", text.c_str());
    failed_ = true;
  }
  // What the process that started the workers has said already.
  void FailInPlan(const std::string& text) {
    if (a_.worker < 0) std::fprintf(stderr, "qorvane: %s\n", text.c_str());
    failed_ = true;
  }
  bool Plan();
  std::string Key() const;
  bool PrepareWork();
  bool Centroids(int32_t cores);
  // The sample's pixels that fall in a strip, smoothed, in their order: its .smp file.
  bool SampleStrip(size_t m, int32_t s, std::string* error);
  bool WorkShare(bool sampling, bool reportPixels);
  // Strips are dealt out in turn: --part 2/3 takes tasks 1, 4, 7 and so on.
  bool InShare(size_t t) const { return a_.parts <= 0 || int32_t(t % size_t(a_.parts)) == a_.part - 1; }
  // A task still to do in a phase: a strip of the share not labelled, or a strip not sampled.
  bool Pending(size_t t, bool sampling) const {
    const auto& k = tasks_[t];
    return sampling ? !IsFile(StripFile(k.first, k.second, ".smp")) : InShare(t) && !StripDone(k.first, k.second);
  }
  bool ReadStrip(size_t m, int32_t s, std::vector<uint8_t>* rows, std::vector<uint8_t>* valid, int32_t* ya,
                 int32_t* yb, int32_t* y0, int32_t* y1, std::string* error);
  // A strip read with its margin and smoothed: the rows ya .. yb read, the
  // smoothed rows y0 .. y1 of the strip itself.
  bool ReadSmoothed(size_t m, int32_t s, std::vector<uint8_t>* rows, std::vector<uint8_t>* valid,
                    std::vector<uint8_t>* smoothed, int32_t* ya, int32_t* yb, int32_t* y0, int32_t* y1,
                    std::string* error) {
    return ReadStrip(m, s, rows, valid, ya, yb, y0, y1, error) &&
           engine_.Smooth(a_.smooth, maps_[m].width, *ya, *yb, *y0, *y1, *rows, smoothed, error);
  }
  bool LabelStrip(size_t m, int32_t s, std::string* error);
  bool RunWorkers(int32_t jobs, bool sampling);
  // A worker's run of the tasks `all` (indices into tasks_): the J-th of N
  // runs one after another, so that it reads on where its last strip ended,
  // from the source blocks GDAL still holds.
  std::vector<size_t> MyRun(const std::vector<size_t>& all) const;
  // Bytes a pixel of a strip's classes as kept in its .cls file.
  size_t ClassBytes() const { return centroids_.size() / 3 <= 255 ? 1 : 2; }
  // The last strip of a map may be shorter: with 1000 rows in strips of 300, strip 3 has min(300,
  // 1000 - 900) = 100 rows.
  int64_t StripPixelCount(size_t t) const {
    const MapPlan& p = maps_[tasks_[t].first];
    return int64_t(p.width) * std::min(p.stripRows, p.height - tasks_[t].second * p.stripRows);
  }
  // The sample: pixel floor(k P / S) of the collection's P pixels, for k below S.
  int64_t SampleSize() const { return std::min(a_.sample, totalPixels_); }
  int64_t Pick(int64_t k) const {
    // Splitting P into q * S + r keeps the product small: k * r stays below S * S, at most 2^56,
    // where k * P could pass 64 bits. For P = 10 and S = 4, q and r are both 2 and the picks are
    // 0, 2, 5 and 7. S must not be 0, so the collection needs at least one pixel.
    const int64_t S = SampleSize(), q = totalPixels_ / S, r = totalPixels_ % S;
    return k * q + (k * r) / S;
  }
  bool AllDone() const;
  int Join();
  bool JoinMap(size_t m, const SummaryTotals& totals);

  // Held by reference: the Args must outlive the Run.
  Args& a_;
  std::vector<MapPlan> maps_;
  std::vector<std::pair<size_t, int32_t>> tasks_;  // (map, strip), in order
  std::vector<float> centroids_;
  ClusterEngine engine_;
  std::unique_ptr<qsurvey::SurveyInput> input_;  // the map read last, kept open
  size_t inputMap_ = 0;
  std::vector<int64_t> mapStart_;  // each map's first pixel in the collection (unreadable maps have none)
  int64_t totalPixels_ = 0;
  int joinThreads_ = 1;  // the cores the run was given: the workers have finished when it joins
  bool failed_ = false;
  // The outputs this process wrote itself; Main uses it to tell them from those an earlier run
  // left.
  std::vector<std::string> written_;
};

// Returns false only when two inputs share a base name, which is a usage error. A map that cannot
// be read sets failed_ and is passed over, so the others are still done.
bool Run::Plan() {
  std::set<std::string> names;
  for (const std::string& in : a_.inputs) {
    MapPlan m;
    m.path = in;
    m.name = BaseName(in);
    // Outputs are named after the base name alone, so a/x.tif and b/x.png would both write
    // x_classes.tif.
    if (!names.insert(m.name).second) {
      Usage("two inputs would write the same outputs " + a_.outDir + "/" + m.name + "_*: '" + in +
            "' and an earlier one; rename one of them");
      return false;
    }
    maps_.push_back(m);
  }
  for (MapPlan& m : maps_) {
    qsurvey::SurveyInput input;
    std::string why;
    if (!IsFile(m.path)) {
      FailInPlan(m.path + ": cannot be read (no such file)");
      continue;
    }
    if (!input.Open(m.path, &why)) {
      FailInPlan(m.path + ": " + why);
      continue;
    }
    m.ok = true;
    m.width = input.Width();
    m.height = input.Height();
    m.georef = input.GetGeoref();
    const double* t = m.georef.transform;
    // The area of one pixel in the squared units of the map, as the determinant of the transform's
    // linear part, which also holds for rotated maps. A north-up map with steps of 10 and -10
    // gives 100.
    m.pixelArea = std::fabs(t[1] * t[5] - t[2] * t[4]);
    // A width of 10000 gives 2097152 / 10000 = 209 rows to a strip by default, and 1000 rows then
    // make 5 strips, the last of 164. A map wider than the strip size still gets one row.
    m.stripRows = int32_t(std::max<int64_t>(1, std::min<int64_t>(m.height, StripPixels() / m.width)));
    m.strips = (m.height + m.stripRows - 1) / m.stripRows;
  }
  // One entry more than there are maps; the last one is the pixel count of the collection. An
  // unreadable map adds nothing, so the next map starts where it does.
  mapStart_.assign(maps_.size() + 1, 0);
  for (size_t i = 0; i < maps_.size(); ++i) {
    for (int32_t s = 0; maps_[i].ok && s < maps_[i].strips; ++s) tasks_.push_back({i, s});
    mapStart_[i + 1] = mapStart_[i] + (maps_[i].ok ? int64_t(maps_[i].width) * maps_[i].height : 0);
  }
  totalPixels_ = mapStart_.back();
  return true;
}

// What decides the results: a run with another key starts afresh.
std::string Run::Key() const {
  std::string k = "qorvane cluster 2\n";
  // The job count and the share are left out on purpose: they do not change the results, and
  // shares started with different --part values have to agree on the key to use the same work.
  k += "clusters " + std::to_string(a_.clusters) + "\npasses " + std::to_string(a_.passes) + "\nsmooth " +
       a_.smoothText + "\noptions " + a_.options + "\nsample " + std::to_string(a_.sample) + "\npaint " +
       (a_.paint ? "1" : "0") + "\n";
  if (a_.hasNodata) {
    k += "nodata " + std::to_string(a_.nodata[0]) + "," + std::to_string(a_.nodata[1]) + "," +
         std::to_string(a_.nodata[2]) + "\n";
  }
  // The table's content goes in, not its path, so an edited file makes a new key.
  if (!a_.centroids.empty()) k += "centroids\n" + ReadText(a_.centroids) + "\n";
  // Size and modification time stand for a map's content. The order of the inputs counts as well,
  // because the numbers in the work files' names follow it.
  for (const MapPlan& m : maps_) {
    struct stat st;
    k += "input " + m.path;
    if (stat(m.path.c_str(), &st) == 0) {
      k += " " + std::to_string(static_cast<long long>(st.st_size)) + " " +
           std::to_string(static_cast<long long>(st.st_mtime));
    }
    k += "\n";
  }
  return k;
}

bool Run::PrepareWork() {
  // The results are not looked at, since folders that exist already are fine; the stat below
  // decides. mkdir makes one level only, so the parent of DIR must exist.
  mkdir(a_.outDir.c_str(), 0777);
  mkdir((a_.outDir + "/.cluster").c_str(), 0777);
  struct stat st;
  if (stat(Work("").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail("cannot make the folder " + a_.outDir + "/.cluster: " + std::strerror(errno));
    return false;
  }
  const std::string key = Key();
  // With an unchanged key every file stays, and that is how an interrupted run goes on where it
  // stopped.
  if (a_.force || ReadText(Work("key")) != key) {
    // Another run's work (or --force): none of it is kept.
    for (size_t m = 0; m < maps_.size(); ++m) {
      std::remove(MapDone(m).c_str());
      for (int32_t s = 0; s < maps_[m].strips; ++s) {
        std::remove(StripFile(m, s, ".sta").c_str());
        std::remove(StripFile(m, s, ".cls").c_str());
        std::remove(StripFile(m, s, ".smp").c_str());
      }
    }
    // Without this mark a centroids.csv still lying in DIR is not believed, and the training is
    // done again.
    std::remove(Work("trained").c_str());
    std::remove(Work("joined").c_str());
    std::string error;
    // Written after the removals: if a run with a changed key stops before this point, the old key
    // is still there and the next run clears again.
    if (!WriteText(Work("key"), key, &error)) {
      Fail(error);
      return false;
    }
  }
  return true;
}

bool Run::ReadStrip(size_t m, int32_t s, std::vector<uint8_t>* rows, std::vector<uint8_t>* valid, int32_t* ya,
                    int32_t* yb, int32_t* y0, int32_t* y1, std::string* error) {
  const MapPlan& p = maps_[m];
  // Smoothing the first and last rows of a strip needs their neighbours outside it, so that many
  // rows are read on each side, as far as the map goes. Strip 1 of 209 rows with a reach of 2 has
  // y0 = 209 and y1 = 418, and reads rows 207 up to but not including 420.
  const int32_t reach = a_.smooth.Reach();
  *y0 = s * p.stripRows;
  *y1 = std::min(p.height, *y0 + p.stripRows);
  *ya = std::max(0, *y0 - reach);
  *yb = std::min(p.height, *y1 + reach);
  // The map stays open from one strip to the next: GDAL's cache then still
  // holds the source blocks that the next strip and its margin share.
  if (input_ == nullptr || inputMap_ != m) {
    input_.reset(new qsurvey::SurveyInput);
    inputMap_ = m;
    if (!input_->Open(p.path, error)) {
      // Dropped so that the next strip of this map tries to open it again instead of reading from
      // an input that never opened.
      input_.reset();
      return false;
    }
  }
  rows->resize(size_t(p.width) * size_t(*yb - *ya) * 3);
  std::vector<uint8_t> allValid(size_t(p.width) * size_t(*yb - *ya));
  if (!input_->ReadRows(*ya, *yb - *ya, rows->data(), allValid.data(), error)) return false;
  // The mask covers the strip's own rows without the margin. It stays empty when the map has no
  // mask and no nodata colour was given, and the callers take an empty mask to mean that every
  // pixel counts.
  valid->clear();
  if (input_->HasMask() || a_.hasNodata) {
    valid->assign(allValid.begin() + static_cast<ptrdiff_t>(size_t(*y0 - *ya) * p.width),
                  allValid.begin() + static_cast<ptrdiff_t>(size_t(*y1 - *ya) * p.width));
  }
  if (a_.hasNodata) {
    // The user's colour marks empty pixels by their own colour; smoothing
    // may bring a neighbour's colour to it, or take it from the pixel.
    const uint8_t* core = rows->data() + size_t(*y0 - *ya) * size_t(p.width) * 3;
    for (size_t i = 0; i < valid->size(); ++i) {
      const uint8_t* px = core + i * 3;
      if (px[0] == a_.nodata[0] && px[1] == a_.nodata[1] && px[2] == a_.nodata[2]) (*valid)[i] = 0;
    }
  }
  return true;
}

// The module learns the nodata colour through its option text: "init=random" with --nodata
// 255,255,255 becomes "init=random nodata=255,255,255".
std::string UserOptions(const Args& a) {
  std::string o = a.options;
  if (a.hasNodata) {
    o += (o.empty() ? "" : " ") + std::string("nodata=") + std::to_string(a.nodata[0]) + "," +
         std::to_string(a.nodata[1]) + "," + std::to_string(a.nodata[2]);
  }
  return o;
}

// Takes from the collection's sample just the picks that fall between lo and hi, the strip's own
// range of pixel numbers. Strips can therefore be sampled in any order and by any process, and
// together they still give the same sample.
bool Run::SampleStrip(size_t m, int32_t s, std::string* error) {
  const MapPlan& p = maps_[m];
  std::vector<uint8_t> rows, valid, smoothed;
  int32_t ya, yb, y0, y1;
  if (!ReadSmoothed(m, s, &rows, &valid, &smoothed, &ya, &yb, &y0, &y1, error)) return false;
  const int64_t lo = mapStart_[m] + int64_t(y0) * p.width, hi = mapStart_[m] + int64_t(y1) * p.width;
  // The first k whose pixel lies in the strip: Pick grows with k.
  int64_t k = 0, past = SampleSize();
  // Throughout the search every index below k picks a pixel before lo, and every index from past
  // on picks one at or after it. If no pick lies in the strip, the loop that follows does not run.
  while (k < past) {
    const int64_t mid = k + (past - k) / 2;
    if (Pick(mid) < lo) {
      k = mid + 1;
    } else {
      past = mid;
    }
  }
  std::vector<uint8_t> sample;
  for (; k < SampleSize() && Pick(k) < hi; ++k) {
    const size_t at = size_t(Pick(k) - lo);
    // An empty pixel is left out and not replaced, so the sample can end up smaller than
    // SampleSize().
    if (!valid.empty() && valid[at] == 0) continue;
    sample.insert(sample.end(), smoothed.begin() + static_cast<ptrdiff_t>(at * 3),
                  smoothed.begin() + static_cast<ptrdiff_t>(at * 3 + 3));
  }
  std::string why;
  // Written even when no pixel was picked: the existence of the file is what marks the strip as
  // sampled.
  if (!vantrel::ReplaceFileContents(StripFile(m, s, ".smp"), sample.data(), sample.size(), false, &why)) {
    *error = "cannot write " + StripFile(m, s, ".smp") + ": " + why;
    return false;
  }
  return true;
}

std::vector<size_t> Run::MyRun(const std::vector<size_t>& all) const {
  if (a_.worker < 0) return all;
  // Neighbouring workers share a bound, so the slices leave no gap and never overlap: 10 tasks for
  // 3 workers give 0 to 2, 3 to 5 and 6 to 9. The slices are cut from the whole phase and not from
  // the pending tasks, because files finished meanwhile would shift the bounds between workers.
  const size_t from = all.size() * size_t(a_.worker) / size_t(a_.workers);
  const size_t to = all.size() * size_t(a_.worker + 1) / size_t(a_.workers);
  return std::vector<size_t>(all.begin() + static_cast<ptrdiff_t>(from), all.begin() + static_cast<ptrdiff_t>(to));
}

// Tries three sources in turn: the table given by the user, the table already trained for this
// key, and training now. Ends with centroids_ filled, or with the failure reported.
bool Run::Centroids(int32_t cores) {
  std::string error;
  if (!a_.centroids.empty()) {
    if (!ReadCentroids(a_.centroids, &centroids_, &error)) {
      Fail(error);
      return false;
    }
    return true;
  }
  const std::string table = a_.outDir + "/centroids.csv";
  // The mark is needed besides the table, which on its own may come from a run with another key.
  if (IsFile(Work("trained")) && IsFile(table)) {
    // Trained by an earlier run (or another share) with the same key.
    if (!ReadCentroids(table, &centroids_, &error)) {
      Fail(error);
      return false;
    }
    return true;
  }
  // The starting process trains before it starts workers for labelling. A worker that went on from
  // here would train as well, and start workers of its own.
  if (a_.worker >= 0) {
    Fail("a worker found no trained centroids in " + table);
    return false;
  }
  // Also keeps Pick from dividing by a sample size of 0.
  if (totalPixels_ == 0) {
    Fail("no map of the collection can be read: nothing to train on");
    return false;
  }
  // The strips smoothed and sampled by the processes, each strip's pixels
  // kept in a file of its own; then the sample, strip after strip, is the
  // one the collection gives read in order, and trains in this process.
  int32_t left = 0;
  for (size_t t = 0; t < tasks_.size(); ++t) left += Pending(t, true) ? 1 : 0;
  // With one strip or none to sample no worker is started; WorkShare then does what there is, and
  // succeeds at once if that is nothing.
  const int32_t jobs = std::min(cores, std::max(1, left));
  if (jobs == 1 ? !WorkShare(true, false) : !RunWorkers(jobs, true)) return false;
  std::vector<uint8_t> sample;
  sample.reserve(size_t(SampleSize()) * 3);
  // Read in task order and not in the order of completion, so the training sees the same sequence
  // for any number of jobs.
  for (const auto& t : tasks_) {
    if (!IsFile(StripFile(t.first, t.second, ".smp"))) {
      // Another share trained meanwhile and cleared the samples away; else it is sampled here.
      if (IsFile(Work("trained")) && IsFile(table)) return Centroids(cores);
      if (!SampleStrip(t.first, t.second, &error)) {
        Fail(maps_[t.first].path + ": " + error);
        return false;
      }
    }
    const std::string part = ReadText(StripFile(t.first, t.second, ".smp"));
    sample.insert(sample.end(), part.begin(), part.end());
  }
  if (!engine_.Train(sample, a_.clusters, a_.passes, UserOptions(a_), &centroids_, &error)) {
    Fail("training failed: " + error);
    return false;
  }
  // The mark follows the table, so it never stands beside a table that was not written. The
  // samples go only after the mark: another share that misses one then finds the trained table.
  if (!WriteText(table, CentroidTable(centroids_), &error) || !WriteText(Work("trained"), "", &error)) {
    Fail(error);
    return false;
  }
  for (const auto& t : tasks_) std::remove(StripFile(t.first, t.second, ".smp").c_str());
  written_.push_back(table);
  return true;
}

// Classifies one strip and leaves two files, the classes and their statistics. The smoothed
// colours and the original ones are both handed to the engine, so the margin rows have to be cut
// from the original first to make the two line up.
bool Run::LabelStrip(size_t m, int32_t s, std::string* error) {
  const MapPlan& p = maps_[m];
  std::vector<uint8_t> rows, valid, smoothed;
  int32_t ya, yb, y0, y1;
  if (!ReadSmoothed(m, s, &rows, &valid, &smoothed, &ya, &yb, &y0, &y1, error)) return false;
  const size_t rowBytes = size_t(p.width) * 3;
  const std::vector<uint8_t> original(rows.begin() + static_cast<ptrdiff_t>(size_t(y0 - ya) * rowBytes),
                                      rows.begin() + static_cast<ptrdiff_t>(size_t(y1 - ya) * rowBytes));
  std::vector<uint16_t> classes;
  ClassStats stats;
  // A strip without a pixel of data: the module refuses such a map, and there is nothing to label.
  const size_t n = size_t(p.width) * size_t(y1 - y0);
  bool empty = !valid.empty() && std::all_of(valid.begin(), valid.end(), [](uint8_t v) { return v == 0; });
  // With --nodata a strip is also empty when every smoothed pixel has that colour, even if the
  // mask left some pixels valid. The loop ends at the first pixel that differs.
  if (!empty && a_.hasNodata) {
    empty = true;
    for (size_t i = 0; empty && i < n; ++i) {
      for (int c = 0; c < 3; ++c) empty = empty && smoothed[i * 3 + size_t(c)] == a_.nodata[c];
    }
  }
  if (empty) {
    const size_t K = centroids_.size() / 3;
    // 65535 marks a pixel without a class. The statistics still get an entry for each of the K
    // classes, all zero, so Join reads them like any others and they add no pixels.
    classes.assign(n, 65535);
    stats.counts.assign(K, 0);
    stats.means.assign(K * 3, 0.0f);
  } else if (!engine_.Label(smoothed, original, valid, p.width, y1 - y0, centroids_, a_.passes,
                            LabelOptions(UserOptions(a_)), &classes, &stats, error)) {
    return false;
  }
  // The class raster's own values: up to 255 classes a byte a pixel (255
  // empty), else little-endian 16-bit indices, whatever the machine.
  const bool narrow = ClassBytes() == 1;
  std::vector<uint8_t> bytes(classes.size() * ClassBytes());
  for (size_t i = 0; i < classes.size(); ++i) {
    // One byte is enough up to 255 classes, as their indices end at 254 and leave 255 for empty.
    // In the wide form class 300, which is 0x012C, is stored as 2C 01.
    if (narrow) {
      bytes[i] = classes[i] == 65535 ? 255 : uint8_t(classes[i]);
    } else {
      bytes[i * 2] = uint8_t(classes[i] & 0xFF);
      bytes[i * 2 + 1] = uint8_t(classes[i] >> 8);
    }
  }
  std::string why;
  if (!vantrel::ReplaceFileContents(StripFile(m, s, ".cls"), bytes.data(), bytes.size(), false, &why)) {
    *error = "cannot write " + StripFile(m, s, ".cls") + ": " + why;
    return false;
  }
  // StripDone asks for both files, so a process stopped between the two writes leaves the strip to
  // be labelled again.
  return WriteText(StripFile(m, s, ".sta"), StatsText(stats), error);
}

// This process's strips of a phase: for the labelling those of its share
// (--part), for the training's sample every strip of the collection (the
// training needs them all, whatever the share); with --worker J/N, its run
// of them.
bool Run::WorkShare(bool sampling, bool reportPixels) {
  std::vector<size_t> phase;
  for (size_t t = 0; t < tasks_.size(); ++t) {
    if (sampling || InShare(t)) phase.push_back(t);
  }
  std::vector<size_t> mine;
  int64_t total = 0;
  for (size_t t : MyRun(phase)) {
    if (!Pending(t, sampling)) continue;
    mine.push_back(t);
    total += StripPixelCount(t);
  }
  // A worker never draws a bar; it prints its progress, and the process that started it draws one
  // for all of them.
  Bar bar(!reportPixels && a_.progress && StderrIsTerminal(), sampling ? "training" : "labelling", total);
  bool ok = true;
  for (size_t t : mine) {
    const size_t m = tasks_[t].first;
    std::string error;
    if (!(sampling ? SampleStrip(m, tasks_[t].second, &error) : LabelStrip(m, tasks_[t].second, &error))) {
      Fail(maps_[m].path + ": " + error);
      ok = false;
      // The training cannot go on without a strip; the labelling does the others.
      if (sampling) return false;
      continue;
    }
    // RunWorkers parses this line, so the two formats must change together. Standard output is a
    // pipe here and would be buffered; without the flush the progress would arrive in large lumps
    // or only at the end.
    if (reportPixels) {
      std::printf("progress %lld %lld\n", static_cast<long long>(StripPixelCount(t)), static_cast<long long>(total));
      std::fflush(stdout);
    } else {
      bar.Add(StripPixelCount(t));
    }
  }
  return ok;
}

// Linux only, through /proc. readlink writes no closing zero, hence the byte held back for it. On
// failure the name is empty, and starting a worker with it then fails with a message.
std::string SelfExe() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  return buf;
}

// Labels this share (or samples the collection's strips) with `jobs`
// processes: qorvane started again as workers, each reporting the pixels it
// finished on a pipe.
bool Run::RunWorkers(int32_t jobs, bool sampling) {
  const std::string exe = SelfExe();
  // pid stays -1 for a worker that was not started, and fd goes back to -1 once its pipe is
  // closed. pending holds the start of a line that has not arrived in full.
  struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::string pending;
  };
  std::vector<Worker> workers(static_cast<size_t>(jobs));
  int64_t total = 0;
  for (size_t t = 0; t < tasks_.size(); ++t) total += Pending(t, sampling) ? StripPixelCount(t) : 0;
  // Without --memory-limit the workers share a quarter of the machine's memory, at most 4 GiB.
  // With 32 GiB and 8 jobs that is 4 GiB in all and 512 MiB each. No worker gets less than 16 MiB,
  // the smallest value ParseSize accepts.
  const uint64_t limit = a_.memoryLimit != 0 ? a_.memoryLimit
                                             : std::min<uint64_t>(PhysicalMemoryBytes() / 4, uint64_t(4) << 30);
  const uint64_t each = std::max<uint64_t>(uint64_t(16) << 20, limit / uint64_t(jobs));
  bool ok = true;
  for (int32_t j = 0; j < jobs; ++j) {
    std::vector<std::string> args = {exe, "cluster"};
    for (const std::string& s : a_.forWorkers) {
      if (s != "cluster") args.push_back(s);
    }
    // These come after the copied options because ParseArgs lets a later value replace an earlier
    // one: a --memory-limit for the whole run gives way to the worker's share of it.
    args.push_back("--plugin=" + a_.plugin);
    args.push_back("--memory-limit=" + std::to_string(each));
    args.push_back("--worker=" + std::to_string(j) + "/" + std::to_string(jobs));
    if (sampling) args.push_back("--worker-sample");
    if (a_.parts > 0) args.push_back("--part=" + std::to_string(a_.part) + "/" + std::to_string(a_.parts));
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change from here until the worker
    // is started.
    for (std::string& s : args) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) {
      Fail(std::string("cannot start a worker: ") + std::strerror(errno));
      ok = false;
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the worker becomes the pipe. Its standard error is left as it is, so its
    // messages reach the user directly.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    const int e = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // This process must give up its writing end, or the pipe would never report its end after the
    // worker exits.
    close(fds[1]);
    if (e != 0) {
      close(fds[0]);
      Fail("cannot start a worker " + exe + ": " + std::strerror(e));
      // Workers started before the failure are not stopped; they are still listened to and waited
      // for below.
      ok = false;
      break;
    }
    workers[size_t(j)].pid = pid;
    workers[size_t(j)].fd = fds[0];
  }
  Bar bar(a_.progress && StderrIsTerminal(), sampling ? "training" : "labelling", total);
  // Goes on until each pipe has been closed. The poll list is built afresh each round from the
  // pipes still open, so which is needed to lead from an entry back to its worker.
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t j = 0; j < workers.size(); ++j) {
      if (workers[j].fd >= 0) {
        fds.push_back({workers[j].fd, POLLIN, 0});
        which.push_back(j);
      }
    }
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Worker& w = workers[which[i]];
      char buf[4096];
      const ssize_t n = read(w.fd, buf, sizeof buf);
      // 0 is the end of the pipe and a negative result an error; either way the pipe leaves the
      // poll list. The worker's success is judged later by its exit status.
      if (n <= 0) {
        close(w.fd);
        w.fd = -1;
        continue;
      }
      // One read may end in the middle of a line or hold several, so text is collected and only
      // complete lines are taken off the front.
      w.pending.append(buf, size_t(n));
      for (size_t nl; (nl = w.pending.find('\n')) != std::string::npos;) {
        long long px = 0, all = 0;
        if (std::sscanf(w.pending.c_str(), "progress %lld %lld", &px, &all) == 2) bar.Add(px);
        w.pending.erase(0, nl + 1);
      }
    }
  }
  bar.Finish();
  for (Worker& w : workers) {
    if (w.pid <= 0) continue;
    int status = 0;
    // Waits again when a signal interrupts the call.
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A worker killed by a signal counts as failed, like one with a nonzero status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  if (!ok) failed_ = true;
  return ok;
}

std::string ThisHost() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// O_EXCL lets only one process create the file, and the winner writes its host name and process
// number into it. A second attempt follows only after the lock of a process that is gone was
// removed.
bool TakeLock(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string text = ThisHost() + " " + std::to_string(getpid()) + "\n";
      const ssize_t n = write(fd, text.data(), text.size());
      close(fd);
      return n == static_cast<ssize_t>(text.size());
    }
    if (errno != EEXIST) return false;
    std::istringstream held(ReadText(path));
    std::string host;
    long long pid = 0;
    held >> host >> pid;
    // Signal 0 sends nothing and only asks whether the process exists; ESRCH is the one answer
    // that says it is gone. A lock from another machine cannot be checked this way and is
    // respected, and so is one whose content does not parse.
    if (host != ThisHost() || pid <= 0 || kill(pid_t(pid), 0) == 0 || errno != ESRCH) return false;
    std::remove(path.c_str());
  }
  return false;
}

bool Run::AllDone() const {
  for (const auto& t : tasks_) {
    if (!StripDone(t.first, t.second)) return false;
  }
  return true;
}

// Writes a map's outputs from its strip files, top to bottom. totals must already cover the whole
// collection, because the painted colours are its class means and not those of this map.
bool Run::JoinMap(size_t m, const SummaryTotals& totals) {
  const MapPlan& p = maps_[m];
  std::string error;
  qsurvey::TiffOut classes;
  classes.SetThreads(joinThreads_);
  if (!classes.CreateClasses(ClassesPath(p), p.width, p.height, p.georef, centroids_, &error)) {
    Fail(error);
    return false;
  }
  std::vector<uint8_t> painted;
  // Only a map without a georeference needs its whole picture in memory, as the PNG is written in
  // one go; 1000 x 500 pixels take 1500000 bytes. A georeferenced map is painted strip by strip
  // and gets size 0 here.
  if (a_.paint) painted.resize(size_t(p.width) * size_t(p.height) * (p.georef.valid ? 0 : 3));
  qsurvey::TiffOut paintTiff;
  paintTiff.SetThreads(joinThreads_);
  if (a_.paint && p.georef.valid && !paintTiff.CreateRgb(PaintPath(p), p.width, p.height, p.georef, &error)) {
    Fail(error);
    return false;
  }
  std::vector<uint8_t> bytes;
  for (int32_t s = 0; s < p.strips; ++s) {
    const int32_t y0 = s * p.stripRows, n = std::min(p.stripRows, p.height - y0);
    const size_t count = size_t(p.width) * size_t(n);
    if (!ReadFileBytes(StripFile(m, s, ".cls"), &bytes) || bytes.size() != count * ClassBytes()) {
      Fail(StripFile(m, s, ".cls") + ": cut short (run again with --force)");
      return false;
    }
    const bool narrow = ClassBytes() == 1;
    if (narrow && !classes.WriteClassBytes(y0, n, bytes.data(), &error)) {
      Fail(error);
      return false;
    }
    std::vector<uint16_t> cls;
    // One-byte classes have gone to the raster as they were. The 16-bit indices are needed only
    // for wide classes or for painting.
    if (!narrow || a_.paint) {
      cls.resize(count);
      for (size_t i = 0; i < count; ++i) {
        cls[i] = narrow ? (bytes[i] == 255 ? uint16_t(65535) : bytes[i])
                        : uint16_t(bytes[i * 2] | (uint16_t(bytes[i * 2 + 1]) << 8));
      }
    }
    if (!narrow && !classes.WriteRows(y0, n, cls.data(), &error)) {
      Fail(error);
      return false;
    }
    if (a_.paint) {
      // The class means of the unsmoothed colours, cut to bytes as the module paints; empty pixels black.
      std::vector<uint8_t> rgb(count * 3);
      for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) {
          // The empty mark 65535 lies beyond the last index even with 65535 classes, and so gets
          // 0.
          const float v = cls[i] < totals.counts.size() ? totals.Mean(cls[i], c) : 0.0f;
          rgb[i * 3 + size_t(c)] = v >= 255.0f ? 255 : v <= 0.0f ? 0 : uint8_t(v);
        }
      }
      if (p.georef.valid) {
        if (!paintTiff.WriteRows(y0, n, rgb.data(), &error)) {
          Fail(error);
          return false;
        }
      } else {
        std::copy(rgb.begin(), rgb.end(), painted.begin() + static_cast<ptrdiff_t>(size_t(y0) * p.width * 3));
      }
    }
  }
  if (!classes.Commit(&error)) {
    Fail(error);
    return false;
  }
  written_.push_back(ClassesPath(p));
  if (a_.paint) {
    if (p.georef.valid) {
      if (!paintTiff.Commit(&error)) {
        Fail(error);
        return false;
      }
    } else {
      qhost::Image image;
      image.mapType = QM_RGB;
      image.width = p.width;
      image.height = p.height;
      image.pixels = std::move(painted);
      if (!qhost::WriteImageFile(PaintPath(p), "png", image, &error)) {
        Fail(error);
        return false;
      }
    }
    written_.push_back(PaintPath(p));
  }
  return true;
}

int Run::Join() {
  // The means of the whole collection first: --paint paints with them.
  SummaryTotals totals;
  // Maps finished by an earlier run are counted too, since the summary covers the whole
  // collection. This is why the .sta files are kept after a map is joined.
  for (size_t m = 0; m < maps_.size(); ++m) {
    if (!maps_[m].ok) continue;
    for (int32_t s = 0; s < maps_[m].strips; ++s) {
      ClassStats st;
      if (!ParseStats(ReadText(StripFile(m, s, ".sta")), int32_t(centroids_.size() / 3), &st)) {
        Fail(StripFile(m, s, ".sta") + ": not the statistics of this run's classes (use --force)");
        return kExitFailed;
      }
      totals.Add(st, maps_[m].pixelArea, maps_[m].georef.valid);
    }
  }
  for (size_t m = 0; m < maps_.size(); ++m) {
    if (!maps_[m].ok || MapComplete(m)) continue;
    // A map that cannot be joined has set failed_ and keeps its .cls files; the remaining maps are
    // still joined.
    if (!JoinMap(m, totals)) continue;
    std::string error;
    // The mark is written before the .cls files go. A run stopped between the two finds
    // MapComplete true, and so does not label the strips again.
    if (!WriteText(MapDone(m), "", &error)) Fail(error);
    for (int32_t s = 0; s < maps_[m].strips; ++s) std::remove(StripFile(m, s, ".cls").c_str());
  }
  std::string error;
  const std::string summary = a_.outDir + "/summary.csv";
  const std::string table = SummaryTable(totals);
  if (IsFile(summary) && ReadText(summary) == table) {
    // As an earlier run of the same work left it.
  } else if (!WriteText(summary, table, &error)) {
    Fail(error);
  } else {
    written_.push_back(summary);
  }
  return failed_ ? kExitFailed : kExitOk;
}

// Runs the phases in order, for the starting process and for workers alike. A worker leaves after
// its one phase, sampling or labelling; only the starting process prepares the folder, trains and
// joins.
int Run::Main() {
  if (!Plan()) return kExitUsage;
  // The module, before any work: a module that cannot be loaded is a usage error.
  std::string error;
  // A worker's --memory-limit is its share; the strips it holds take some
  // 50 MiB, GDAL's cache an eighth of the share (up to 64 MiB).
  const uint64_t limit = a_.memoryLimit;
  qsurvey::LimitGdalCache(std::min<uint64_t>(uint64_t(64) << 20, limit != 0 ? limit / 8 : uint64_t(64) << 20));
  if (!engine_.Start(a_.plugin, limit, &error)) {
    std::fprintf(stderr, "qorvane: %s\n", error.c_str());
    return kExitUsage;
  }
  // The option words before any work: those the module refuses, and those that are this command's own.
  for (const std::string& w : OptionWords(a_.options)) {
    const std::string key = w.substr(0, w.find('=')), value = w.find('=') == std::string::npos ? "" : w.substr(w.find('=') + 1);
    if (key == "train" || (key == "init" && value == "given")) {
      return Usage("--options: '" + w + "' is for the command to set (--centroids labels with given centroids)");
    }
    if (key == "init" && value != "random" && value != "kmeans++") {
      return Usage("--options: '" + w + "': init is random or kmeans++");
    }
  }
  if (!engine_.CheckOptions(UserOptions(a_), &error)) return Usage("--options: the module refuses it: " + error);
  // Plan has already told why no map can be used.
  if (tasks_.empty()) return kExitFailed;
  // Left to the starting process: a worker must not clear files that others are using.
  if (a_.worker < 0 && !PrepareWork()) return kExitFailed;
  const int32_t cores = a_.jobs > 0 ? a_.jobs : std::max(1, int32_t(sysconf(_SC_NPROCESSORS_ONLN)));
  // Sampling workers leave before Centroids, as the table they help to make does not exist yet.
  if (a_.worker >= 0 && a_.sampling) return WorkShare(true, true) && !failed_ ? kExitOk : kExitFailed;
  if (!Centroids(cores)) return kExitFailed;
  if (a_.worker >= 0) return WorkShare(false, true) && !failed_ ? kExitOk : kExitFailed;
  // No more processes than strips left to label in this share.
  int32_t left = 0;
  for (size_t t = 0; t < tasks_.size(); ++t) left += Pending(t, false) ? 1 : 0;
  const int32_t jobs = std::min(cores, std::max(1, left));
  joinThreads_ = cores;
  if (jobs == 1) {
    // The result is not needed here: a failure has set failed_, and AllDone looks at the files
    // themselves.
    WorkShare(false, false);
  } else {
    RunWorkers(jobs, false);
  }
  if (!AllDone()) {
    // For one share missing strips are normal, since other shares may still be working, so this
    // ends well unless something failed here.
    if (a_.parts > 0 && !failed_) {
      std::fprintf(stderr, "qorvane: share %d/%d done; the last share to finish joins the outputs\n", a_.part,
                   a_.parts);
      for (const std::string& w : written_) std::printf("%s\n", w.c_str());
      return kExitOk;
    }
    Fail("some strips were not labelled: nothing joined");
    return kExitFailed;
  }
  // One share joins at a time; the others leave it to that one. A lock
  // whose process on this machine is gone is taken over; a run without
  // --part (the last step of a scheduler) joins whatever the lock says.
  const std::string lock = Work("join.lock");
  if (a_.parts > 0 && !TakeLock(lock)) {
    std::fprintf(stderr, "qorvane: share %d/%d done; another share is joining the outputs\n", a_.part, a_.parts);
    for (const std::string& w : written_) std::printf("%s\n", w.c_str());
    return kExitOk;
  }
  const bool hadFailed = failed_;
  const int status = Join();
  if (a_.parts > 0) std::remove(lock.c_str());
  // Every output of the collection, those a run before this one completed
  // too: a run started again says where the results are as the first did.
  std::vector<std::string> outputs;
  if (a_.centroids.empty()) outputs.push_back(a_.outDir + "/centroids.csv");
  for (const MapPlan& m : maps_) {
    outputs.push_back(ClassesPath(m));
    if (a_.paint) outputs.push_back(PaintPath(m));
  }
  outputs.push_back(a_.outDir + "/summary.csv");
  int32_t kept = 0;
  for (const std::string& w : outputs) {
    // Passes over what was never made, such as the outputs of an unreadable map.
    if (!IsFile(w)) continue;
    std::printf("%s\n", w.c_str());
    if (std::find(written_.begin(), written_.end(), w) == written_.end()) ++kept;
  }
  if (kept > 0 && status == kExitOk && !hadFailed) {
    std::fprintf(stderr, "qorvane: %d of these an earlier run had completed, kept as they were (--force makes them again)\n",
                 kept);
  }
  // An input that could not be read does not keep the others from being joined, but the run still
  // ends with kExitFailed.
  return hadFailed ? kExitFailed : status;
}

}  // namespace

int RunClusterCommand(int argc, char** argv) {
#if defined(__GLIBC__)
  // Every strip takes and gives back the same few buffers of some megabytes
  // each (its rows, the host's maps, the classes); kept in the heap, they
  // are not mapped afresh, and zeroed by the kernel, strip after strip.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // With the threshold above, requests below 64 MiB come from the heap, and this keeps up to 256
  // MiB of free memory at its top instead of returning it to the system.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  Args a;
  const int parsed = ParseArgs(argc, argv, &a);
  // The help was asked for and printed, which is a success.
  if (parsed < 0) return kExitOk;
  if (parsed != 0) return parsed;
  Run run(a);
  return run.Main();
}

#endif

}  // namespace qorvane
