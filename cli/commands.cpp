#include "cli/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "cli/buffer_csv.h"
#include "cli/console.h"
#include "cli/help.h"
#include "cli/kmeans_table_room.h"
#include "cli/limits.h"
#include "cli/log_view.h"
#include "cli/palette.h"
#include "cli/platform.h"
#include "cli/run_files.h"
#include "cli/values.h"
#include "host/files/file_paths.h"
#include "host/files/image_files.h"
#include "host/files/rows.h"
#include "host/qhost.h"

namespace qorvane {

namespace {

// The host's own reading of extensions: what qorvane checks is what the
// host then writes.
std::string Extension(const std::string& path) { return qhost::FileExtension(path); }

// A name the user typed, as a message repeats it.
std::string Quote(const std::string& s) { return Echo(s); }

// A file of a run as the user named it, for the messages that refuse it:
// "--palette p.png", "a_clustered.bmp (the bitmap of a.png)". owner: the
// input whose run writes it, in a batch.
struct RunFile {
  std::string path, shownAs;
  size_t owner = 0;
};

// An output that is an input of the same run, or that another output names
// too: what the run would write over. Each found by the file's identity
// where it exists (links and other spellings of one file), else by its
// normalised path.
struct Clash {
  const RunFile* output = nullptr;
  const RunFile* other = nullptr;  // null: none
  bool otherIsInput = false;
};

Clash FindClash(const std::vector<RunFile>& inputs, const std::vector<RunFile>& outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (const RunFile& in : inputs) {
      if (SameFile(outputs[i].path, in.path)) return {&outputs[i], &in, true};
    }
    for (size_t j = 0; j < i; ++j) {
      if (SameFile(outputs[j].path, outputs[i].path)) return {&outputs[i], &outputs[j], false};
    }
  }
  return {};
}

std::string ClashText(const Clash& c) {
  if (c.otherIsInput) {
    return c.output->shownAs + " would write over " + c.other->shownAs + ", which this command reads";
  }
  return c.other->shownAs + " and " + c.output->shownAs + " name the same file";
}

// Where an output cannot go whatever its format: a folder of its name, or
// no folder to put it in. Empty when it can be tried.
std::string OutputPlace(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p = fs::u8path(path);
  if (fs::is_directory(p, ec)) return Shown(path) + " is a folder: give a file name (" + Shown(path + "/NAME.png") + ", say)";
  const fs::path folder = p.parent_path();
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    const std::string shown = Shown(folder.u8string());
    return fs::exists(folder, ec) ? shown + " is not a folder" : "the folder " + shown + " does not exist";
  }
  return std::string();
}

// What the user sees of a file before and after a run, to tell whether the
// run wrote it.
struct FileStamp {
  bool exists = false;
  bool isFile = false;
  long long mtime = 0;
  long long mtimeNs = 0;
  unsigned long long inode = 0;
  long long size = 0;
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && isFile == o.isFile && mtime == o.mtime && mtimeNs == o.mtimeNs &&
           inode == o.inode && size == o.size;
  }
};

FileStamp Stamp(const std::string& path) {
  FileStamp s;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.isFile = (st.st_mode & S_IFMT) == S_IFREG;
  s.mtime = static_cast<long long>(st.st_mtime);
#if defined(__linux__)
  s.mtimeNs = static_cast<long long>(st.st_mtim.tv_nsec);
#endif
  s.inode = static_cast<unsigned long long>(st.st_ino);
  s.size = static_cast<long long>(st.st_size);
  return s;
}

// A handle argument that takes a text of its own (the options of k-means),
// never a map or a buffer.
bool TakesText(const std::string& function, const std::string& argument) {
  const FunctionHelp* help = FindHelp(function);
  if (help == nullptr) return false;
  for (const ArgumentLimit& l : help->limits) {
    if (argument == l.argument && l.desc != nullptr && l.desc->role == vantrel::ArgRole::kText) return true;
  }
  return false;
}

// What each key of the k-means options takes, as the README lists them.
const struct {
  const char* key;
  const char* takes;
} kKmeansOptionKeys[] = {
    {"seed", "seed=N, a whole number from 1 to 4294967295"},
    {"init", "init=random, init=kmeans++ or init=given"},
    {"space", "space=rgb or space=lab"},
    {"sample", "sample=F, a fraction with a point in (0, 1], or sample=N, a pixel count"},
    {"nodata", "nodata=R,G,B, three whole numbers from 0 to 255"},
    {"tol", "tol=X, a number of at least 0"},
    {"train", "train=no or train=yes"},
};

// qorvane's line after the module's "invalid option 'KEY'": what that key
// takes, or which keys there are. Empty when the reports hold no such text.
std::string OptionsHint(const std::vector<std::string>& reports, const std::string& text) {
  const std::string mark = "invalid option '";
  for (const std::string& report : reports) {
    const size_t at = report.find(mark);
    if (at == std::string::npos) continue;
    const size_t start = at + mark.size(), end = report.rfind('\'');
    if (end == std::string::npos || end < start) continue;
    const std::string key = report.substr(start, end - start);
    std::string keys;
    for (const auto& k : kKmeansOptionKeys) {
      keys += (keys.empty() ? "" : ", ") + std::string(k.key);
      if (key != k.key) continue;
      std::string hint = std::string("hOptions takes ") + k.takes;
      // "init = kmeans++": the words around the sign are three words.
      if (text.find(key + "=") == std::string::npos) {
        hint += " (written without blanks around '=')";
      } else if (text.find(key + "=") != text.rfind(key + "=")) {
        hint += " (each key at most once)";
      }
      return hint;
    }
    return "hOptions has no key " + Echo(key) + ": it takes key=value words of " + keys +
           " (the README's K-means options), separated by blanks or semicolons";
  }
  return std::string();
}

// The pixel memory the host may hold: the limit given (or a quarter of the
// machine's memory, at most 4 GiB), less what the rest of the process holds
// (the program, the module's working arrays, rows in hand, tiles locked past
// the budget: some 20 MiB; GDAL's code and the block cache of a raster read
// block by block some 50 MiB more), so that the whole process stays near the
// limit.
uint64_t PixelMemoryLimit(uint64_t limit) {
  if (limit == 0) {
    const uint64_t physical = PhysicalMemoryBytes();
    limit = physical == 0 ? (uint64_t(1) << 30) : std::min(physical / 4, uint64_t(4) << 30);
  }
  const uint64_t program = qhost::ImageFilesThroughGdal() ? uint64_t(72) << 20 : uint64_t(24) << 20;
  const uint64_t rest = std::min(limit / 2, std::max(limit / 8, program));
  return limit - rest;
}

// A map a run will hold: its size, its bytes a pixel, and the file it is
// written to (empty when it is not).
struct PlannedMap {
  int32_t width = 0, height = 0, pixelSize = 0;
  int32_t mapType = 0;
  std::string outPath;
  bool keepOnDisk = false;  // loaded into the scratch file whatever the limit
  bool fileBacked = false;  // filled in: the host keeps it in the scratch file
};

// Before a run, the host's plan of its maps (in the order the run makes
// them): which go to scratch files, whether each output can be written as
// it will be held, the disk space of $TMPDIR and of the outputs' folders,
// and the tiles a routine with a window of that half-width reads at a time
// (the tile edge picked where --tile-size was not given). Empty when all
// is well, else the message.
std::string CheckLargeRun(qhost::Host& host, std::vector<PlannedMap>* maps, int32_t windowRadius, bool pickTileSize) {
  std::vector<qhost::Host::PlannedMap> plan;
  for (const PlannedMap& m : *maps) {
    qhost::Host::PlannedMap p;
    p.width = m.width;
    p.height = m.height;
    p.mapType = m.mapType;
    p.outPath = m.outPath;
    p.keepOnDisk = m.keepOnDisk;
    plan.push_back(p);
  }
  std::string why;
  const bool ok = host.PlanRun(&plan, windowRadius, pickTileSize, &why);
  for (size_t i = 0; i < plan.size(); ++i) (*maps)[i].fileBacked = plan[i].fileBacked;
  return ok ? std::string() : why;
}

// The plain k-means call builds a colour table of its own for a map held in
// one block of memory (cli/kmeans_table_room.h), which the host's limit does
// not see. Where the first `held` maps (those the run holds while k-means
// runs) are all planned in memory, and they and the table for
// maps[clustered] would pass the limit, maps[kept] (the
// same map, or the image it is made from after its grid) is kept on disk
// instead: a mosaic, which the module clusters without a table, to the same
// mask and centroids. True when it is; *line then says so (`shown` naming
// the map), and *why is the plan's message when the run cannot go so.
bool RoomForKmeansTable(qhost::Host& host, std::vector<PlannedMap>* maps, size_t kept, size_t clustered, size_t held,
                        int32_t K, int32_t passes, int32_t windowRadius, bool pickTileSize, const std::string& shown,
                        std::string* line, std::string* why) {
  const uint64_t limit = host.MemoryLimit();
  const PlannedMap& m = (*maps)[clustered];
  const int64_t pixels = int64_t{m.width} * m.height;
  if (limit == 0 || !KmeansTablePays(K, passes, pixels)) return false;
  // Any of them kept on disk already is a mosaic, or makes the map or its
  // mask one: no table then.
  uint64_t inMemory = 0;
  for (size_t i = 0; i < held && i < maps->size(); ++i) {
    const PlannedMap& p = (*maps)[i];
    if (p.fileBacked) return false;
    inMemory += uint64_t(p.width) * uint64_t(p.height) * uint64_t(p.pixelSize);
  }
  const uint64_t table = KmeansTableBytes(pixels);
  if (inMemory + table <= limit) return false;
  (*maps)[kept].keepOnDisk = true;
  *why = CheckLargeRun(host, maps, windowRadius, pickTileSize);
  *line = shown + " is kept on disk to leave room for k-means' colour table: up to " + MiBText(table) + " beside " +
          MiBText(inMemory) + " of maps in memory, past the " + MiBText(limit) + " the memory limit leaves for them";
  return true;
}

// A plain k-means call: no options text, or one without words.
bool NoOptionWords(const std::string& text) { return text.find_first_not_of(" ;\t\r\n") == std::string::npos; }

// The half-width of the window a smoothing call reads around each pixel
// (ceil of S, 2S or 3S by mode, as the module takes it); 0 for the other
// functions.
int32_t WindowRadius(const std::string& function, const std::map<std::string, std::string>& values) {
  auto number = [&](const char* name) {
    const auto it = values.find(name);
    float v = 0.0f;
    return it != values.end() && ParseFloat(it->second, &v) && v > 0.0f && v < 1e6f ? double(v) : 0.0;
  };
  double S = 0.0, k = 1.0;
  if (function == "calc.RGB.SmoothEx") {
    int32_t mode = 0;
    const auto it = values.find("FilterMode");
    if (it != values.end()) ParseInt32(it->second, &mode);
    S = number("SizeParam");
    k = mode == 2 ? 2.0 : mode == 3 ? 3.0 : 1.0;
  } else if (function == "calc.RGB.SmoothRadial") {
    S = number("Radius");
  } else if (function == "calc.RGB.SmoothConical" || function == "calc.RGB.SmoothGaussian") {
    S = number("HalfWidthAtHalfMax");
    k = function == "calc.RGB.SmoothConical" ? 2.0 : 3.0;
  }
  return static_cast<int32_t>(std::ceil(k * S));
}

// K-means with options gathers the training pixels' distinct colours into
// a table of the module's own (some 64 bytes a colour as it grows and is
// sorted, at most 2^24 colours), which the host's limit cannot reach: a
// table that could pass a quarter of the limit is refused before the call,
// with the sample that keeps it within. Empty when the call may go.
std::string OptionsTableCheck(const qhost::Host& host, const std::string& options, int32_t w, int32_t h) {
  const uint64_t limit = host.MemoryLimit();
  std::string words = " " + options + " ";
  for (char& c : words) c = c == ';' || c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
  if (limit == 0 || words.find_first_not_of(' ') == std::string::npos || words.find(" sample=") != std::string::npos ||
      words.find(" train=no ") != std::string::npos) {
    return std::string();
  }
  constexpr uint64_t kBytesPerColour = 64;
  const uint64_t colours = std::min<uint64_t>(uint64_t(w) * uint64_t(h), uint64_t(1) << 24);
  const uint64_t allowed = limit / 4;
  if (colours * kBytesPerColour <= allowed) return std::string();
  const uint64_t sample = allowed / kBytesPerColour;
  return "hOptions: k-means with options gathers the map's distinct colours into a table, up to " +
         std::to_string(colours) + " of them for a map of " + std::to_string(w) + " x " + std::to_string(h) +
         " (about " + MiBText(colours * kBytesPerColour) + "), past a quarter of the memory limit (" + MiBText(allowed) +
         "): add sample=" + std::to_string(sample) + " (or fewer pixels) to hOptions, or raise --memory-limit";
}

// The most tiles the host keeps for one map (its table of tile slots).
constexpr uint64_t kMaxTilesPerMap = (uint64_t(1) << 21) - 1;

// A map of w x h in tiles of the --tile-size edge: refused by the host past
// its tile table, so named before the run with the edge that would do.
// Empty when it fits.
std::string CheckTileCount(int32_t w, int32_t h, int32_t edge) {
  auto tiles = [&](int64_t e) {
    const int64_t side = std::max(w, h);
    e = std::min(e, side);  // an edge past the larger side is one tile
    return static_cast<uint64_t>((w + e - 1) / e) * static_cast<uint64_t>((h + e - 1) / e);
  };
  if (edge <= 0 || w <= 0 || h <= 0 || tiles(edge) <= kMaxTilesPerMap) return std::string();
  int64_t least = edge;
  while (tiles(least) > kMaxTilesPerMap) ++least;
  return "--tile-size " + std::to_string(edge) + " cuts a map of " + std::to_string(w) + " x " + std::to_string(h) +
         " into " + std::to_string(tiles(edge)) + " tiles, and the host holds at most " +
         std::to_string(kMaxTilesPerMap) + " a map: give an edge of at least " + std::to_string(least);
}

// After a load the host could not allocate (a format whose size qorvane
// cannot read beforehand): whether the tile edge was the reason.
std::string TileCountAfterFailure(const std::string& fileError, int32_t edge) {
  const size_t at = fileError.find("cannot allocate a map of ");
  int w = 0, h = 0;
  if (edge <= 0 || at == std::string::npos ||
      std::sscanf(fileError.c_str() + at, "cannot allocate a map of %d x %d", &w, &h) != 2) {
    return std::string();
  }
  return CheckTileCount(w, h, edge);
}

// The size of an image file without decoding it, where its format allows.
bool ProbeSize(const std::string& path, int32_t* w, int32_t* h) { return qhost::Host::ProbeImageSize(path, w, h); }

// One run of the reference host with the module bound.
class Session {
 public:
  explicit Session(const Options& o)
      : options_(o),
        ui_(console_, o.progress && StderrIsTerminal(), StdinIsTerminal()),
        log_(o.logPath, o.newLog) {}

  // Loads and binds the module; a one-line message and false on failure.
  // The log file is not opened yet (OpenLog).
  bool Start() {
    qhost::Host& host = *host_;
    host.SetUi(&ui_);
    host.SetReportSink([this](const std::string& text) {
      ShowLog(summary_.Flush());
      // The module's words, which may repeat the user's: no control
      // character of theirs reaches the terminal.
      console_.Message(Printable(text));
      reports_.push_back(PlainLines(text));
    });
    host.SetLogSink([this](const std::string& text) {
      log_.Write(PlainLines(text));
      // Standard error gets a line per k-means pass; the log file every line.
      if (options_.verbose) ShowLog(summary_.Take(PlainLines(text)));
      if (const int32_t pass = kmeans_.OnLogLine(text)) {
        ui_.SetNote("unchanged since pass " + std::to_string(pass));
        if (!ui_.ShowsProgress()) {
          console_.Message("qorvane: k-means has stopped changing: pass " + std::to_string(pass) +
                            " moved no centroid, so passes " + std::to_string(pass + 1) + " to " +
                            std::to_string(kmeans_.Passes()) + " give the same result");
        }
      }
    });
    if (options_.tileSize > 0) host.SetLoadTileSize(options_.tileSize);
    host.SetMemoryLimit(PixelMemoryLimit(options_.memoryLimit), options_.tileSize > 0 ? options_.tileSize : 512);
    if (!options_.scale.empty()) {
      qhost::ReadOptions scaling;
      scaling.scale = options_.scale == "auto"       ? qhost::ReadOptions::Scale::kAuto
                      : options_.scale == "per-band" ? qhost::ReadOptions::Scale::kPerBand
                                                      : qhost::ReadOptions::Scale::kRange;
      scaling.min = options_.scaleMin;
      scaling.max = options_.scaleMax;
      host.SetLoadScaling(scaling);
    }
    std::string error;
    if (!host.LoadModule(options_.plugin, &error)) {
      console_.Message("qorvane: cannot load the module '" + options_.plugin + "': " + error);
      return false;
    }
    if (!host.BindModule(&error)) {
      console_.Message("qorvane: cannot bind the module '" + options_.plugin + "': " + error);
      return false;
    }
    return true;
  }

  // A new host with the module loaded and bound afresh, as when the editor
  // restarts: nothing of an earlier run carries over, the module's random
  // generator among it (it starts from one state when the module loads).
  bool Restart() {
    host_.reset();
    host_ = std::make_unique<qhost::Host>();
    return Start();
  }

  const qhost::Registration* FindFunction(const std::string& name) const {
    for (const qhost::Registration& r : host_->Registrations()) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }

  // Runs a registered function; Ctrl-C cancels its progress windows.
  bool Execute(const std::string& name, QHANDLE args, QHANDLE* rval) {
    reports_.clear();
    const bool ok = host_->Execute(name, args, rval);
    ui_.RemoveInterrupt();
    console_.ClearBar();
    ShowLog(summary_.Flush());
    return ok;
  }

  void Error(const std::string& text) { console_.Message("qorvane: " + Printable(text)); }
  void ShowLog(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) console_.Message(l);
  }

  // Opens the log once the command's arguments are checked; `files` are
  // the run's inputs and outputs, which the log must not be. False with a
  // message: status 2 for a log that is one of them, 1 for one that cannot
  // be opened.
  int OpenLog(const std::vector<std::string>& files) {
    if (!log_.Wanted()) return kExitOk;
    std::vector<std::string> all = files;
    all.push_back(options_.plugin);
    for (const std::string& f : all) {
      if (SameFile(log_.Path(), f)) {
        Error("--log " + log_.Path() + " names a file this command reads or writes (" + f + ")");
        return kExitUsage;
      }
      // Nor where an image's place on the ground is kept beside it, which a
      // save writes or removes and a read takes.
      for (const std::string& beside : qhost::GeorefSidecars(f)) {
        if (!SameFile(log_.Path(), beside)) continue;
        Error("--log " + log_.Path() + " names a file this command reads or writes (" + beside + ", the " +
              (Extension(beside) == "prj" ? "coordinate system file" : "world file") + " of " + f + ")");
        return kExitUsage;
      }
    }
    std::string error;
    if (!log_.Open(&error)) {
      Error(error);
      return kExitFailed;
    }
    return kExitOk;
  }
  // The log written out; a failed write is an error of the run.
  int CloseLog(int status) {
    if (!log_.Close()) {
      Error("cannot write the log file '" + log_.Path() + "': " + log_.WriteError());
      if (status == kExitOk) status = kExitFailed;
    }
    return status;
  }

  qhost::Host& host() { return *host_; }
  TerminalUi& ui() { return ui_; }
  const Options& options() const { return options_; }
  // The module's error reports of the last Execute, line breaks made plain.
  const std::vector<std::string>& Reports() const { return reports_; }

 private:
  const Options& options_;
  Console console_;
  TerminalUi ui_;
  LogFile log_;
  KmeansWatch kmeans_;
  LogSummary summary_;
  std::vector<std::string> reports_;
  std::unique_ptr<qhost::Host> host_ = std::make_unique<qhost::Host>();  // last: gone before the Ui and the sinks it calls
};

// ---- list ----

int RunList(Session& s) {
  if (!s.options().operands.empty()) {
    s.Error("list takes no arguments");
    return kExitUsage;
  }
  if (const int status = s.OpenLog({})) return status;
  std::fputs(ListText(s.host()).c_str(), stdout);
  return kExitOk;
}

// ---- menu ----

const char kClusterCommand[] = "UI.Vantrel.ClusterImage_UI";

// The host's own "file.TrimExt", as the module applies it to the chosen path.
bool TrimExt(qhost::Host& host, const std::string& path, std::string* base) {
  const QHANDLE args = host.NewArgList("file.TrimExt");
  if (args == 0) return false;
  QHANDLE rval = 0;
  const bool ok = host.SetText(host.ListItem(args, 0), path) && host.Execute("file.TrimExt", args, &rval);
  if (ok) *base = host.GetText(rval);
  if (rval != 0) host.DeleteVar(rval);
  host.DeleteVar(args);
  return ok;
}

// The two files of the clustering command, and how they stood before it ran.
struct ClusterOutputs {
  bool known = false;
  std::string bitmap, table;
  FileStamp bitmapBefore, tableBefore;
};

// "F.tif: 1200 pixels hold no data (NoData value 0)".
std::string NoDataCount(const std::string& path, const qhost::Validity& v) {
  return path + ": " + std::to_string(v.invalid) + (v.invalid == 1 ? " pixel holds" : " pixels hold") +
         " no data (" + v.source + ")";
}

// What to give calc.Vantrel.KmeansRGB to leave a map's pixels without data
// out, which a call without options clusters with the rest.
std::string NoDataHint(const std::string& path, const qhost::Validity& v) {
  std::string text = NoDataCount(path, v) + " and are clustered with the rest: ";
  if (v.oneColour) {
    const std::string colour = std::to_string(v.colour[0]) + "," + std::to_string(v.colour[1]) + "," +
                               std::to_string(v.colour[2]);
    text += "hOptions=\"nodata=" + colour + "\" leaves them out";
    if (v.validOfColour > 0) {
      text += " (and the " + std::to_string(v.validOfColour) + (v.validOfColour == 1 ? " pixel" : " pixels") +
              " with data of that colour too)";
    }
    return text;
  }
  return text + "they have more than one colour, which nodata= cannot name: give them one colour no pixel with "
                "data has (gdalwarp -dstnodata, say) and hOptions=\"nodata=R,G,B\", or run qorvane cluster, "
                "which leaves them out";
}

// One run of a menu command on one file (or on the file asked for).
struct MenuRun {
  int status = kExitOk;
  std::string written;  // the files it wrote, one a line
  std::vector<ClusterRow> clusters;
  bool haveClusters = false;
  bool ran = false;  // the command was run (not refused before it)
};

// file: the image given for the file selector, empty when it is asked for.
MenuRun RunMenuOnce(Session& s, const std::string& command, const std::string& text, const std::string& file) {
  const Options& o = s.options();
  MenuRun run;
  ClusterOutputs outputs;
  if (command == kClusterCommand) {
    s.ui().OnFileChosen([&s, &outputs](const std::string& path) {
      std::string base;
      outputs.known = !path.empty() && TrimExt(s.host(), path, &base) && !base.empty();
      if (!outputs.known) return;
      outputs.bitmap = base + "_clustered.bmp";
      outputs.table = base + "_centroids.csv";
      outputs.bitmapBefore = Stamp(outputs.bitmap);
      outputs.tableBefore = Stamp(outputs.table);
    });
  }

  if (command == kClusterCommand && !file.empty()) {
    // The image, its smoothed copy, the cluster mask and the painted map.
    int32_t w = 0, h = 0;
    if (ProbeSize(file, &w, &h)) {
      std::string why = CheckTileCount(w, h, o.tileSize);
      if (why.empty()) {
        // Smoothed conically with a size of 2: a window of half-width 4.
        std::string base;
        TrimExt(s.host(), file, &base);
        std::vector<PlannedMap> planned = {{w, h, 3, QM_RGB, ""},
                                           {w, h, 3, QM_RGB, ""},
                                           {w, h, 2, QM_CLUSTER, ""},
                                           {w, h, 3, QM_RGB, base + "_clustered.bmp"}};
        why = CheckLargeRun(s.host(), &planned, 4, o.tileSize <= 0);
        // K-means clusters the smoothed copy, made after the image: an
        // image kept on disk makes it a mosaic, clustered without a table.
        // The settings are known once the dialog is answered, before the load.
        // (A --tile-size loads it as a mosaic already.)
        if (why.empty() && o.tileSize <= 0) {
          s.ui().OnSettings([&s, planned, file, verbose = o.verbose, pick = o.tileSize <= 0](
                                const std::map<std::string, std::string>& values) mutable {
            int32_t K = 0, passes = 0;
            const auto k = values.find("nClustersMax"), n = values.find("nMaxIterations");
            if (k == values.end() || n == values.end() || !ParseInt32(k->second, &K) ||
                !ParseInt32(n->second, &passes)) {
              return std::string();
            }
            std::string line, refusal;
            if (!RoomForKmeansTable(s.host(), &planned, 0, 1, 3, K, passes, 4, pick, file, &line, &refusal)) {
              return std::string();
            }
            if (refusal.empty()) {
              s.host().SetLoadsKeptOnDisk(true);
              if (verbose) s.Error(line);
            }
            return refusal;
          });
        }
      }
      if (!why.empty()) {
        s.Error(why);
        run.status = kExitFailed;
        return run;
      }
    }
  }

  if (command == kClusterCommand) {
    // Its clustering is the module's own, without options.
    s.ui().OnNoData([&s, text](const std::string& path, const qhost::Validity& v) {
      s.Error(NoDataCount(path, v) + "; \"" + text + "\" clusters them with the rest: qorvane cluster leaves them out");
    });
  }
  QHANDLE args = s.host().NewArgList(command);
  QHANDLE rval = 0;
  run.ran = true;
  const bool ok = s.Execute(command, args, &rval);
  s.ui().OnNoData(nullptr);
  s.ui().OnFileChosen(nullptr);  // it holds this run's outputs
  const std::string refusal = s.ui().Refusal();
  s.ui().OnSettings(nullptr);
  s.host().SetLoadsKeptOnDisk(false);
  if (args != 0) s.host().DeleteVar(args);
  if (rval != 0) s.host().DeleteVar(rval);

  if (!s.ui().UsageError().empty()) {
    s.Error(s.ui().UsageError());
    run.status = kExitUsage;
    return run;
  }
  if (!refusal.empty()) {
    s.Error(refusal);
    run.status = kExitFailed;
    return run;
  }
  if (!ok) {
    // The reason a file could not be read or written, when the host knows it.
    if (!s.host().LastFileError().empty()) s.Error(s.host().LastFileError());
    const std::string tiles = TileCountAfterFailure(s.host().LastFileError(), o.tileSize);
    if (!tiles.empty()) s.Error(tiles);
    const std::string& store = s.host().LastStoreError();
    if (!store.empty() && s.host().LastFileError().find(store) == std::string::npos) s.Error(store);
    if (outputs.known) {
      // A new bitmap beside a table it does not belong to: say which is which.
      const FileStamp bitmap = Stamp(outputs.bitmap), table = Stamp(outputs.table);
      if (bitmap.isFile && !(bitmap == outputs.bitmapBefore) && table == outputs.tableBefore &&
          (table.isFile || !table.exists)) {
        s.Error(outputs.bitmap + " is new, but " + outputs.table +
                (table.exists ? " is still the table of an earlier run" : " was not written"));
      }
    }
    s.Error("\"" + text + "\" failed");
    // What the settings accept, when one of them was outside it.
    const FunctionHelp* help = FindHelp(command);
    if (help != nullptr && !s.ui().DialogValues().empty()) {
      GivenArguments given;
      std::vector<std::string> order;
      for (const auto& v : s.ui().DialogValues()) given.values[v.first] = v.second;
      for (const ArgumentLimit& l : help->limits) order.push_back(l.argument);
      const std::string hint = HintAfterFailure(command, order, given, "\"" + text + "\"");
      if (!hint.empty()) s.Error(hint);
    }
    run.status = kExitFailed;
    return run;
  }
  if (outputs.known) {
    // Where the files went: only those this run wrote.
    const FileStamp bitmap = Stamp(outputs.bitmap), table = Stamp(outputs.table);
    if (bitmap.isFile && !(bitmap == outputs.bitmapBefore)) run.written += outputs.bitmap + "\n";
    if (table.isFile && !(table == outputs.tableBefore)) {
      run.written += outputs.table + "\n";
      std::string error;
      run.haveClusters = ReadCentroidTable(outputs.table, &run.clusters, &error);
    }
  }
  if (!o.palette.empty()) {
    std::string error;
    if (!run.haveClusters) {
      s.Error("no palette written: the command left no centroid table to draw");
      run.status = kExitFailed;
    } else if (!WritePalette(s.host(), run.clusters, o.palette, &error)) {
      s.Error("--palette: " + error);
      run.status = kExitFailed;
    } else {
      run.written += o.palette + "\n";
    }
  }
  std::fputs(run.written.c_str(), stdout);
  // On a terminal, the clusters to look at.
  if (run.haveClusters && StdoutIsTerminal()) std::fputs(PaletteText(run.clusters, StdoutSwatches()).c_str(), stdout);
  std::fflush(stdout);
  return run;
}

int RunMenu(Session& s) {
  const Options& o = s.options();
  if (o.operands.empty()) {
    s.Error("menu: which command? (qorvane list shows them)");
    return kExitUsage;
  }
  const qhost::MenuItem* item = nullptr;
  for (const qhost::MenuItem& m : s.host().MenuItems()) {
    if (m.text == o.operands[0]) item = &m;
  }
  if (item == nullptr) {
    std::string names;
    for (const qhost::MenuItem& m : s.host().MenuItems()) names += (names.empty() ? "" : ", ") + ("\"" + m.text + "\"");
    s.Error("no menu command " + Echo(o.operands[0], '"') +
            (names.empty() ? std::string(" (the module added none)") : " (there is " + names + ")") +
            (o.operands.size() > 1 ? "; quote a text with blanks: qorvane menu \"Cluster image\"" : ""));
    return kExitUsage;
  }
  const std::string command = item->command;
  const std::string text = o.operands[0];
  // Image files may also follow the menu text, as a glob of the shell
  // gives them: qorvane menu "Cluster image" photos/*.png
  std::vector<std::string> files = o.files;
  files.insert(files.end(), o.operands.begin() + 1, o.operands.end());
  if (!o.palette.empty()) {
    if (command != kClusterCommand) {
      s.Error("--palette belongs to \"Cluster image\"");
      return kExitUsage;
    }
    if (files.size() > 1) {
      s.Error("--palette draws one image's clusters: give one --file with it");
      return kExitUsage;
    }
    const std::string place = OutputPlace(o.palette);
    if (!place.empty()) {
      s.Error("--palette " + Shown(o.palette) + ": " + place);
      return kExitUsage;
    }
    if (!qhost::CanWriteFormat(Extension(o.palette), QM_RGB)) {
      s.Error("--palette " + Shown(o.palette) + ": cannot write " +
              (Extension(o.palette).empty() ? std::string("files without an extension")
                                            : Shown("." + Extension(o.palette)) + " files") +
              " (use .png, .bmp, .tga or .jpg)");
      return kExitUsage;
    }
  }
  for (const NamedValue& v : o.sets) s.ui().AddSetting(v.name, v.value);
  s.ui().SetCommand(command);

  // Nothing the command writes may be one of its inputs or another of its
  // outputs (two images of one name in a folder, a palette named after the
  // photograph), and the log is none of them.
  std::vector<RunFile> inputs = {{o.plugin, "the module " + o.plugin, 0}}, outputs;
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (SameFile(files[j], files[i])) {
        s.Error(files[i] + " is given twice" + (files[j] == files[i] ? std::string() : " (as " + files[j] + ")"));
        return kExitUsage;
      }
    }
    inputs.push_back({files[i], files[i], 0});
    std::string base;
    if (command == kClusterCommand && TrimExt(s.host(), files[i], &base) && !base.empty()) {
      outputs.push_back({base + "_clustered.bmp", base + "_clustered.bmp (the bitmap of " + files[i] + ")", i + 1});
      outputs.push_back({base + "_centroids.csv", base + "_centroids.csv (the table of " + files[i] + ")", i + 1});
    }
  }
  if (!o.palette.empty()) outputs.push_back({o.palette, "--palette " + o.palette, 0});
  const Clash clash = FindClash(inputs, outputs);
  if (clash.output != nullptr) {
    if (!clash.otherIsInput && clash.output->owner != 0 && clash.other->owner != 0) {
      s.Error(files[clash.other->owner - 1] + " and " + files[clash.output->owner - 1] + " would both write " +
              clash.output->path + ": the second result would replace the first (rename one of them)");
    } else {
      s.Error(ClashText(clash));
    }
    return kExitUsage;
  }
  std::vector<std::string> logFiles;
  for (const RunFile& f : inputs) logFiles.push_back(f.path);
  for (const RunFile& f : outputs) logFiles.push_back(f.path);
  if (const int status = s.OpenLog(logFiles)) return status;

  if (files.size() <= 1) {
    if (!files.empty()) s.ui().SetFile(files[0]);
    const MenuRun run = RunMenuOnce(s, command, text, files.empty() ? std::string() : files[0]);
    if (run.ran && run.status != kExitUsage && !s.ui().UnusedSettings().empty()) {
      s.Error("settings not asked for by the command: " + s.ui().UnusedSettings());
    }
    return run.status;
  }

  // A batch: the command once per file, as the menu would run it; the
  // settings asked on the terminal once, for all of them. A failed file does
  // not stop the others; Ctrl-C does. Each file meets a module loaded afresh,
  // so that its result does not depend on the files before it.
  s.ui().KeepAnswers(true);
  const size_t n = files.size();
  std::string failedNames;
  size_t failed = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string& file = files[i];
    const std::string tag = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + file;
    if (i > 0 && !s.Restart()) return kExitFailed;
    s.ui().ResetFile();
    s.ui().SetFile(file);
    s.ui().SetBarPrefix(tag + ": ");
    const MenuRun run = RunMenuOnce(s, command, text, file);
    if (run.status == kExitUsage) return kExitUsage;  // the same mistake would meet every file
    if (i == 0 && run.ran && !s.ui().UnusedSettings().empty()) {
      s.Error("settings not asked for by the command: " + s.ui().UnusedSettings());
    }
    std::string summary = tag + ": ";
    if (run.status != kExitOk) {
      summary += "failed";
      failedNames += (failedNames.empty() ? "" : ", ") + file;
      ++failed;
    } else if (run.haveClusters) {
      long long pixels = 0;
      for (const ClusterRow& r : run.clusters) pixels += r.count;
      summary += std::to_string(run.clusters.size()) + " clusters over " + std::to_string(pixels) + " pixels";
    } else {
      summary += "done";
    }
    s.Error(summary);
    if (s.ui().Interrupted()) {
      std::string rest;
      for (size_t k = i + 1; k < n; ++k) rest += (rest.empty() ? "" : ", ") + files[k];
      s.ui().SetBarPrefix("");
      s.Error("interrupted: " + std::to_string(i + 1 - failed) + " of " + std::to_string(n) + " files done" +
              (rest.empty() ? std::string() : "; not run: " + rest));
      return kExitFailed;
    }
  }
  s.ui().SetBarPrefix("");
  if (failed == 0) {
    s.Error("all " + std::to_string(n) + " files done");
    return kExitOk;
  }
  s.Error(std::to_string(n - failed) + " of " + std::to_string(n) + " files done; failed: " + failedNames);
  return kExitFailed;
}

// ---- help ----

int RunHelp(Session& s) {
  const Options& o = s.options();
  if (o.operands.size() != 1) {
    s.Error("help takes one function name or menu text (qorvane list shows them)");
    return kExitUsage;
  }
  std::string text, error;
  if (!HelpText(s.host(), o.operands[0], &text, &error)) {
    s.Error(error);
    return kExitUsage;
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return kExitOk;
}

// ---- call ----

struct Binding {
  std::string name;
  int32_t type = 0;
  QHANDLE item = 0;
  // handle items
  QHANDLE var = 0;        // the map or buffer handed over
  bool buffer = false;    // a buffer (.csv) rather than a map
  std::string inPath, outPath;
  int32_t mapType = QM_RGB;  // what an output map is expected to hold
};

int RunCall(Session& s) {
  const Options& o = s.options();
  qhost::Host& host = s.host();
  if (o.operands.empty()) {
    s.Error("call: which function? (qorvane list shows them)");
    return kExitUsage;
  }
  const std::string fname = o.operands[0];
  const qhost::Registration* reg = s.FindFunction(fname);
  if (reg == nullptr) {
    s.Error("unknown function " + Quote(fname) + " (qorvane list shows the functions)");
    return kExitUsage;
  }
  if (!reg->hasPrototype) {
    s.Error(Quote(fname) + " takes no argument list; it is run from the menu (qorvane menu)");
    return kExitUsage;
  }
  std::vector<Binding> items;
  std::string names;
  for (const auto& p : reg->prototype) {
    Binding b;
    b.name = p.first;
    b.type = p.second;
    b.mapType = MapTypeOf(fname, b.name);
    items.push_back(b);
    names += (names.empty() ? "" : ", ") + p.first;
  }
  auto find = [&](const std::string& name) -> Binding* {
    for (Binding& b : items) {
      if (b.name == name) return &b;
    }
    return nullptr;
  };
  auto unknown = [&](const std::string& name) {
    s.Error(Quote(fname) + " has no argument " + Quote(name) + " (its arguments: " + names + ")");
    return kExitUsage;
  };

  // Values, checked against the prototype before anything is loaded.
  std::vector<std::pair<Binding*, std::string>> values;
  for (size_t i = 1; i < o.operands.size(); ++i) {
    const std::string& arg = o.operands[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      s.Error("expected NAME=VALUE, not " + Quote(arg));
      return kExitUsage;
    }
    const std::string name = arg.substr(0, eq);
    Binding* b = find(name);
    if (b == nullptr) return unknown(name);
    // A handle argument given a text gets a string variable that holds it
    // (the options of calc.Vantrel.KmeansRGB); maps and buffers come as
    // files, and a text that looks like a file name was meant as one.
    const std::string text = arg.substr(eq + 1);
    if (b->type == QT_VARHANDLE && !TakesText(fname, name) && text.find('=') == std::string::npos &&
        !Extension(text).empty()) {
      s.Error(name + " is a map or buffer: give it with --in " + name + "=PATH or --out " + name + "=PATH");
      return kExitUsage;
    }
    if (b->type != QT_VARHANDLE && !IsValueType(b->type)) {
      s.Error(name + " is of type " + TypeName(b->type) + ", which cannot be given on the command line");
      return kExitUsage;
    }
    for (const auto& v : values) {
      if (v.first == b) {
        s.Error(name + " is given twice");
        return kExitUsage;
      }
    }
    values.emplace_back(b, arg.substr(eq + 1));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (const NamedValue& v : pass == 0 ? o.ins : o.outs) {
      const char* opt = pass == 0 ? "--in" : "--out";
      Binding* b = find(v.name);
      if (b == nullptr) return unknown(v.name);
      if (b->type != QT_VARHANDLE) {
        s.Error(v.name + " is a value (" + TypeName(b->type) + "): give it as " + v.name + "=VALUE, not with " + opt);
        return kExitUsage;
      }
      for (const auto& t : values) {
        if (t.first == b) {
          s.Error(v.name + " is given as a text and with " + opt + ": one of them");
          return kExitUsage;
        }
      }
      if (pass == 0 && TakesText(fname, v.name)) {
        s.Error("--in " + v.name + "=" + Shown(v.value) + ": " + v.name + " is a text, not a file: give it as " + v.name +
                "=\"init=kmeans++ space=lab\", say");
        return kExitUsage;
      }
      if (v.value.empty()) {
        s.Error(std::string(opt) + " " + v.name + "= needs a file path");
        return kExitUsage;
      }
      std::string& path = pass == 0 ? b->inPath : b->outPath;
      if (!path.empty()) {
        s.Error(std::string(opt) + " " + v.name + " is given twice");
        return kExitUsage;
      }
      path = v.value;
    }
  }
  for (Binding& b : items) {
    if (b.inPath.empty() && b.outPath.empty()) continue;
    const bool inCsv = !b.inPath.empty() && Extension(b.inPath) == "csv";
    const bool outCsv = !b.outPath.empty() && Extension(b.outPath) == "csv";
    if (!b.inPath.empty() && !b.outPath.empty() && inCsv != outCsv) {
      s.Error(b.name + ": --in and --out must both be buffers (.csv) or both images");
      return kExitUsage;
    }
    b.buffer = inCsv || outCsv;
    // Outputs are files, replaced through a temporary: refused now, not after the run.
    if (!b.outPath.empty() && !b.buffer && qhost::IsGdalVirtualPath(b.outPath)) {
      s.Error("--out " + b.name + "=" + Shown(b.outPath) + ": " + qhost::kNotAnOutputFile);
      return kExitUsage;
    }
    if (!b.outPath.empty() && !b.buffer && !qhost::CanWriteFormat(Extension(b.outPath), b.mapType)) {
      // A folder named as the output has no extension to speak of.
      const std::string place = OutputPlace(b.outPath);
      if (!place.empty()) {
        s.Error("--out " + b.name + "=" + Shown(b.outPath) + ": " + place);
        return kExitUsage;
      }
      s.Error("--out " + b.name + "=" + Shown(b.outPath) + ": cannot write " +
              (Extension(b.outPath).empty() ? std::string("files without an extension")
                                            : Shown("." + Extension(b.outPath)) + " files") +
              (b.mapType == QM_CLUSTER
                   ? std::string(qhost::ImageFilesThroughGdal() ? " for a cluster mask (use .png, .pgm or .tif)"
                                                                : " for a cluster mask (use .png or .pgm)")
                   : std::string(qhost::ImageFilesThroughGdal()
                                     ? " (use .png, .bmp, .tga, .jpg or .tif, or .csv for a buffer)"
                                     : " (use .png, .bmp, .tga or .jpg, or .csv for a buffer)")));
      return kExitUsage;
    }
  }
  // An output the function never fills would be written empty over what
  // stood there; one that is an input, or two outputs of one file, would
  // write over what the call read or over each other.
  std::vector<RunFile> inputs = {{o.plugin, "the module " + o.plugin, 0}}, outputs;
  for (const Binding& b : items) {
    if (!b.inPath.empty()) inputs.push_back({b.inPath, "--in " + b.name + "=" + b.inPath, 0});
    if (b.outPath.empty()) continue;
    if (IsInputOnly(fname, b.name)) {
      s.Error("--out " + b.name + "=" + b.outPath + ": " + fname + " only reads " + b.name +
              ", it never fills it (give it with --in)");
      return kExitUsage;
    }
    outputs.push_back({b.outPath, "--out " + b.name + "=" + b.outPath, 0});
  }
  const Clash clash = FindClash(inputs, outputs);
  if (clash.output != nullptr) {
    s.Error(ClashText(clash));
    return kExitUsage;
  }
  std::vector<std::string> files;
  for (const RunFile& f : inputs) {
    if (&f != &inputs[0]) files.push_back(f.path);
  }
  for (const RunFile& f : outputs) files.push_back(f.path);

  // Maps of the size of the first input image, where it can be told: every
  // input, and every output map, which takes the input's size.
  bool keepInputOnDisk = false;  // the map of a plain k-means call, to leave room for its table
  {
    int32_t w = 0, h = 0;
    bool known = false;
    std::vector<PlannedMap> planned;
    size_t kmeansInput = SIZE_MAX;  // the map a plain k-means call clusters, in `planned`
    for (const Binding& b : items) {
      if (b.buffer || b.inPath.empty()) continue;
      int32_t iw = 0, ih = 0;
      if (!ProbeSize(b.inPath, &iw, &ih)) continue;
      const std::string tiles = CheckTileCount(iw, ih, o.tileSize);
      if (!tiles.empty()) {
        s.Error(tiles);
        return kExitFailed;
      }
      if (!known) {
        w = iw;
        h = ih;
        known = true;
      }
      if (fname == "calc.Vantrel.KmeansRGB" && b.name == "hMap") kmeansInput = planned.size();
      planned.push_back({iw, ih, b.mapType == QM_CLUSTER ? 2 : 3, b.mapType, b.outPath});
    }
    for (const Binding& b : items) {
      if (!known || b.buffer || b.outPath.empty() || !b.inPath.empty()) continue;
      planned.push_back({w, h, b.mapType == QM_CLUSTER ? 2 : 3, b.mapType, b.outPath});
    }
    std::map<std::string, std::string> given;
    for (const auto& v : values) given[v.first->name] = v.second;
    std::string why = CheckLargeRun(host, &planned, WindowRadius(fname, given), o.tileSize <= 0);
    for (const auto& v : values) {
      if (why.empty() && known && TakesText(fname, v.first->name)) why = OptionsTableCheck(host, v.second, w, h);
    }
    int32_t K = 0, passes = 0;
    const auto k = given.find("nClusters"), n = given.find("nIterations"), opts = given.find("hOptions");
    // (A --tile-size loads the map as a mosaic, clustered without a table.)
    if (why.empty() && kmeansInput != SIZE_MAX && o.tileSize <= 0 && (opts == given.end() || NoOptionWords(opts->second)) &&
        k != given.end() && n != given.end() && ParseInt32(k->second, &K) && ParseInt32(n->second, &passes)) {
      std::string line;
      keepInputOnDisk = RoomForKmeansTable(host, &planned, kmeansInput, kmeansInput, planned.size(), K, passes,
                                           WindowRadius(fname, given), o.tileSize <= 0, find("hMap")->inPath, &line,
                                           &why);
      if (keepInputOnDisk && why.empty() && o.verbose) s.Error(line);
    }
    if (!why.empty()) {
      s.Error(why);
      return kExitFailed;
    }
  }

  // The argument list after the prototype; handle items not given stay 0.
  QHANDLE args = host.NewArgList(fname);
  if (args == 0 || host.ListSize(args) != items.size()) {
    s.Error("the host cannot make an argument list for " + Quote(fname));
    return kExitFailed;
  }
  std::vector<QHANDLE> created;
  auto cleanup = [&]() {
    for (QHANDLE h : created) host.DeleteVar(h);
    host.DeleteVar(args);
  };
  for (size_t i = 0; i < items.size(); ++i) items[i].item = host.ListItem(args, i);
  // Options that already name a colour of no data need no hint.
  bool noDataGiven = false;
  for (const auto& v : values)
    noDataGiven = noDataGiven || (v.first->name == "hOptions" && v.second.find("nodata=") != std::string::npos);
  for (const auto& v : values) {
    if (v.first->type == QT_VARHANDLE) {
      const QHANDLE str = host.CreateVar(QT_STRING);
      if (str != 0) created.push_back(str);
      if (str == 0 || !host.SetText(str, v.second) || !host.SetHandle(v.first->item, str)) {
        s.Error("the host cannot make a string variable for " + v.first->name);
        cleanup();
        return kExitFailed;
      }
      continue;
    }
    std::string error;
    if (!SetFromText(host, v.first->item, v.second, &error)) {
      s.Error(v.first->name + ": " + error);
      cleanup();
      return kExitUsage;
    }
  }
  if (const int status = s.OpenLog(files)) {
    cleanup();
    return status;
  }
  for (Binding& b : items) {
    if (b.inPath.empty() && b.outPath.empty()) continue;
    b.var = host.CreateVar(b.buffer ? QT_BUFFER : QT_MAP);
    if (b.var == 0) {
      s.Error("the host cannot make a variable for " + b.name);
      cleanup();
      return kExitFailed;
    }
    created.push_back(b.var);
    std::string error;
    bool loaded = true;
    if (!b.inPath.empty()) {
      if (b.buffer) {
        loaded = LoadBufferCsv(host, b.var, b.inPath, &error);
      } else {
        // Through the host, as RGB maps are: it keeps the file's
        // georeference and limits the tile edge to the image's larger side.
        host.SetLoadsKeptOnDisk(keepInputOnDisk && b.name == "hMap");
        loaded = host.LoadImage(b.var, b.inPath, o.tileSize, &error, b.mapType);
        host.SetLoadsKeptOnDisk(false);
      }
    }
    if (!loaded) {
      s.Error(b.name + ": " + error);
      const std::string tiles = TileCountAfterFailure(error, o.tileSize);
      if (!tiles.empty()) s.Error(tiles);
      cleanup();
      return kExitFailed;
    }
    host.SetHandle(b.item, b.var);
    const qhost::Validity validity = b.buffer ? qhost::Validity() : host.MapValidity(b.var);
    if (validity.invalid > 0 && fname == "calc.Vantrel.KmeansRGB" && b.name == "hMap" && !noDataGiven) {
      s.Error(NoDataHint(b.inPath, validity));
    }
  }

  QHANDLE rval = 0;
  const bool ran = s.Execute(fname, args, &rval);
  bool result = false;
  if (rval != 0) {
    created.push_back(rval);
    host.GetBool(rval, &result);
  }
  if (!ran || !result) {
    if (!host.LastStoreError().empty()) s.Error(host.LastStoreError());
    s.Error(fname + (ran ? " returned false" : " failed") + "; no output written");
    // The module's own texts stand; this line says what the argument that
    // is outside its documented limits accepts.
    GivenArguments given;
    std::vector<std::string> order;
    for (const auto& v : values) given.values[v.first->name] = v.second;
    for (const Binding& b : items) {
      order.push_back(b.name);
      if (!b.inPath.empty()) given.ins.insert(b.name);
      if (!b.outPath.empty()) given.outs.insert(b.name);
    }
    std::string hint = HintAfterFailure(fname, order, given, fname);
    for (const auto& v : values) {
      if (hint.empty() && TakesText(fname, v.first->name)) hint = OptionsHint(s.Reports(), v.second);
    }
    if (!hint.empty()) s.Error(hint);
    cleanup();
    return kExitFailed;
  }

  // The outputs, only after a call that succeeded.
  int status = kExitOk;
  for (const Binding& b : items) {
    if (b.outPath.empty()) continue;
    std::string error;
    bool saved;
    if (b.buffer) {
      saved = SaveBufferCsv(host, b.var, b.outPath, &error);
    } else {
      qhost::MapInfo info;
      if (!host.GetMapInfo(b.var, &info) || info.allocMode == 0) {
        error = "the function left no map to write";
        saved = false;
      } else {
        saved = host.SaveImage(b.var, b.outPath, &error);
      }
    }
    if (saved) {
      std::fprintf(stdout, "%s: %s\n", b.name.c_str(), b.outPath.c_str());
    } else {
      s.Error(b.name + ": " + error);
      status = kExitFailed;
    }
  }
  std::fflush(stdout);
  cleanup();
  return status;
}

}  // namespace

int RunCommand(const Options& options) {
  Session s(options);
  if (options.command != "list" && options.command != "menu" && options.command != "call" &&
      options.command != "help") {
    s.Error("unknown command " + Quote(options.command) + " (list, menu, call or help; qorvane --help)");
    return kExitUsage;
  }
  if (!s.Start()) return kExitUsage;
  int status;
  if (options.command == "list") {
    status = RunList(s);
  } else if (options.command == "menu") {
    status = RunMenu(s);
  } else if (options.command == "help") {
    status = RunHelp(s);
  } else {
    status = RunCall(s);
  }
  return s.CloseLog(status);
}

}  // namespace qorvane
