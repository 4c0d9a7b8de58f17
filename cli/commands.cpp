#include "commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "buffer_csv.h"
#include "console.h"
#include "platform.h"
#include "run_files.h"
#include "host/file_paths.h"
#include "host/image_files.h"
#include "host/qhost.h"
#include "values.h"

namespace qorvane {

namespace {

// The host's own reading of extensions: what qorvane checks is what the
// host then writes.
std::string Extension(const std::string& path) { return qhost::FileExtension(path); }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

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

// One run of the reference host with the module bound.
class Session {
 public:
  explicit Session(const Options& o)
      : m_options(o),
        m_ui(m_console, o.progress && StderrIsTerminal(), StdinIsTerminal()),
        m_log(o.logPath, o.newLog) {}

  // Loads and binds the module; a one-line message and false on failure.
  // The log file is not opened yet (OpenLog).
  bool Start() {
    m_host.SetUi(&m_ui);
    m_host.SetReportSink([this](const std::string& text) { m_console.Message(text); });
    m_host.SetLogSink([this](const std::string& text) {
      m_log.Write(PlainLines(text));
      if (m_options.verbose) m_console.Message(text);
      if (const int32_t pass = m_kmeans.OnLogLine(text)) {
        m_ui.SetNote("unchanged since pass " + std::to_string(pass));
        if (!m_ui.ShowsProgress()) {
          m_console.Message("qorvane: k-means has stopped changing: pass " + std::to_string(pass) +
                            " moved no centroid, so passes " + std::to_string(pass + 1) + " to " +
                            std::to_string(m_kmeans.Passes()) + " give the same result");
        }
      }
    });
    if (m_options.tileSize > 0) m_host.SetLoadTileSize(m_options.tileSize);
    std::string error;
    if (!m_host.LoadModule(m_options.plugin, &error)) {
      m_console.Message("qorvane: cannot load the module " + Quote(m_options.plugin) + ": " + error);
      return false;
    }
    if (!m_host.BindModule(&error)) {
      m_console.Message("qorvane: cannot bind the module " + Quote(m_options.plugin) + ": " + error);
      return false;
    }
    return true;
  }

  const qhost::Registration* FindFunction(const std::string& name) const {
    for (const qhost::Registration& r : m_host.Registrations()) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }

  // Runs a registered function; Ctrl-C cancels its progress windows.
  bool Execute(const std::string& name, QHANDLE args, QHANDLE* rval) {
    const bool ok = m_host.Execute(name, args, rval);
    m_ui.RemoveInterrupt();
    m_console.ClearBar();
    return ok;
  }

  void Error(const std::string& text) { m_console.Message("qorvane: " + text); }

  // Opens the log once the command's arguments are checked; `files` are
  // the run's inputs and outputs, which the log must not be. False with a
  // message: status 2 for a log that is one of them, 1 for one that cannot
  // be opened.
  int OpenLog(const std::vector<std::string>& files) {
    if (!m_log.Wanted()) return kExitOk;
    std::vector<std::string> all = files;
    all.push_back(m_options.plugin);
    for (const std::string& f : all) {
      if (SameFile(m_log.Path(), f)) {
        Error("--log " + m_log.Path() + " names a file this command reads or writes (" + f + ")");
        return kExitUsage;
      }
    }
    std::string error;
    if (!m_log.Open(&error)) {
      Error(error);
      return kExitFailed;
    }
    return kExitOk;
  }
  // The log written out; a failed write is an error of the run.
  int CloseLog(int status) {
    if (!m_log.Close()) {
      Error("cannot write the log file '" + m_log.Path() + "': " + m_log.WriteError());
      if (status == kExitOk) status = kExitFailed;
    }
    return status;
  }

  qhost::Host& host() { return m_host; }
  TerminalUi& ui() { return m_ui; }
  const Options& options() const { return m_options; }

 private:
  const Options& m_options;
  Console m_console;
  TerminalUi m_ui;
  LogFile m_log;
  KmeansWatch m_kmeans;
  qhost::Host m_host;  // last: gone before the Ui and the sinks it calls
};

// ---- list ----

int RunList(Session& s) {
  if (!s.options().operands.empty()) {
    s.Error("list takes no arguments");
    return kExitUsage;
  }
  if (const int status = s.OpenLog({})) return status;
  std::string out = "Functions:\n";
  for (const qhost::Registration& r : s.host().Registrations()) {
    out += "  " + TypeName(r.returnType) + " " + r.name;
    if (!r.hasPrototype) {
      out += " (no argument list)";
    } else {
      out += "(";
      for (size_t i = 0; i < r.prototype.size(); ++i) {
        out += (i ? ", " : "") + TypeName(r.prototype[i].second) + " " + r.prototype[i].first;
      }
      out += ")";
    }
    out += "\n";
  }
  out += "Menu commands:\n";
  for (const qhost::MenuItem& m : s.host().MenuItems()) out += "  \"" + m.text + "\" runs " + m.command + "\n";
  std::fputs(out.c_str(), stdout);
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

int RunMenu(Session& s) {
  const Options& o = s.options();
  if (o.operands.size() != 1) {
    s.Error(o.operands.empty() ? "menu: which command? (qorvane list shows them)"
                               : "menu takes one command text; quote it: qorvane menu \"Cluster image\"");
    return kExitUsage;
  }
  const qhost::MenuItem* item = nullptr;
  for (const qhost::MenuItem& m : s.host().MenuItems()) {
    if (m.text == o.operands[0]) item = &m;
  }
  if (item == nullptr) {
    std::string names;
    for (const qhost::MenuItem& m : s.host().MenuItems()) names += (names.empty() ? "" : ", ") + ("\"" + m.text + "\"");
    s.Error("no menu command \"" + o.operands[0] + "\"" + (names.empty() ? std::string(" (the module added none)")
                                                                          : " (there is " + names + ")"));
    return kExitUsage;
  }
  const std::string command = item->command;
  if (o.haveFile) s.ui().SetFile(o.file);
  for (const NamedValue& v : o.sets) s.ui().AddSetting(v.name, v.value);

  // The log is none of the files the command reads or writes.
  std::vector<std::string> files;
  if (o.haveFile) {
    files.push_back(o.file);
    std::string base;
    if (command == kClusterCommand && TrimExt(s.host(), o.file, &base) && !base.empty()) {
      files.push_back(base + "_clustered.bmp");
      files.push_back(base + "_centroids.csv");
    }
  }
  if (const int status = s.OpenLog(files)) return status;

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

  QHANDLE args = s.host().NewArgList(command);
  QHANDLE rval = 0;
  const bool ok = s.Execute(command, args, &rval);
  if (args != 0) s.host().DeleteVar(args);
  if (rval != 0) s.host().DeleteVar(rval);

  if (!s.ui().UsageError().empty()) {
    s.Error(s.ui().UsageError());
    return kExitUsage;
  }
  if (!s.ui().UnusedSettings().empty()) s.Error("settings not asked for by the command: " + s.ui().UnusedSettings());
  if (!ok) {
    // The reason a file could not be read or written, when the host knows it.
    if (!s.host().LastFileError().empty()) s.Error(s.host().LastFileError());
    if (outputs.known) {
      // A new bitmap beside a table it does not belong to: say which is which.
      const FileStamp bitmap = Stamp(outputs.bitmap), table = Stamp(outputs.table);
      if (bitmap.isFile && !(bitmap == outputs.bitmapBefore) && table == outputs.tableBefore &&
          (table.isFile || !table.exists)) {
        s.Error(outputs.bitmap + " is new, but " + outputs.table +
                (table.exists ? " is still the table of an earlier run" : " was not written"));
      }
    }
    s.Error("\"" + o.operands[0] + "\" failed");
    return kExitFailed;
  }
  if (outputs.known) {
    // Where the files went: only those this run wrote.
    const FileStamp bitmap = Stamp(outputs.bitmap), table = Stamp(outputs.table);
    std::string written;
    if (bitmap.isFile && !(bitmap == outputs.bitmapBefore)) written += outputs.bitmap + "\n";
    if (table.isFile && !(table == outputs.tableBefore)) written += outputs.table + "\n";
    std::fputs(written.c_str(), stdout);
    std::fflush(stdout);
  }
  return kExitOk;
}

// ---- call ----

// The handle arguments that this module's functions only read: an --out on
// one of them would write back an empty map or buffer.
bool IsInputOnly(const std::string& function, const std::string& argument) {
  static const struct {
    const char* function;
    const char* argument;
  } kInputOnly[] = {
      {"calc.Vantrel.KmeansRGB", "hMap"},
      {"calc.Vantrel.KmeansRGB", "hOptions"},
      {"calc.Vantrel.IntegrateCentroidsRGB", "hImage"},
      {"calc.Vantrel.IntegrateCentroidsRGB", "hMask"},
      {"calc.RGB.SmoothEx", "hInputMapRGB"},
      {"calc.RGB.SmoothRadial", "hInputMapRGB"},
      {"calc.RGB.SmoothConical", "hInputMapRGB"},
      {"calc.RGB.SmoothGaussian", "hInputMapRGB"},
      {"calc.RGB.ConvertToHSI", "hInputMapRGB"},
  };
  for (const auto& e : kInputOnly) {
    if (function == e.function && argument == e.argument) return true;
  }
  return false;
}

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
    // A cluster mask is the one kind of map here that is not RGB.
    if (b.name.find("Mask") != std::string::npos) b.mapType = QM_CLUSTER;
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
    if (b->type == QT_VARHANDLE) {
      s.Error(name + " is a map or buffer: give it with --in " + name + "=PATH or --out " + name + "=PATH");
      return kExitUsage;
    }
    if (!IsValueType(b->type)) {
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
    if (!b.outPath.empty() && !b.buffer && !qhost::CanWriteFormat(Extension(b.outPath), b.mapType)) {
      s.Error("--out " + b.name + "=" + b.outPath + ": cannot write " +
              (Extension(b.outPath).empty() ? std::string("files without an extension")
                                            : "." + Extension(b.outPath) + " files") +
              (b.mapType == QM_CLUSTER ? std::string(" for a cluster mask (use .png or .pgm)")
                                       : std::string(" (use .png, .bmp, .tga or .jpg, or .csv for a buffer)")));
      return kExitUsage;
    }
  }
  // An output the function never fills would be written empty over what
  // stood there; two outputs of one file would each be reported written.
  std::vector<std::string> files;
  for (const Binding& b : items) {
    if (!b.inPath.empty()) files.push_back(b.inPath);
    if (b.outPath.empty()) continue;
    if (IsInputOnly(fname, b.name)) {
      s.Error("--out " + b.name + "=" + b.outPath + ": " + fname + " only reads " + b.name +
              ", it never fills it (give it with --in)");
      return kExitUsage;
    }
    for (const Binding& other : items) {
      if (&other == &b) break;
      if (!other.outPath.empty() && SameFile(other.outPath, b.outPath)) {
        s.Error("--out " + other.name + "=" + other.outPath + " and --out " + b.name + "=" + b.outPath +
                " name the same file");
        return kExitUsage;
      }
    }
    files.push_back(b.outPath);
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
  for (const auto& v : values) {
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
      } else if (b.mapType == QM_RGB) {
        loaded = host.LoadImage(b.var, b.inPath, o.tileSize, &error);
      } else {
        qhost::Image image;
        loaded = qhost::ReadImageFile(b.inPath, b.mapType, &image, &error);
        // A tile edge beyond the image's larger side is one tile of that side.
        const int32_t tile = std::min<int64_t>(o.tileSize, std::max(image.width, image.height));
        if (loaded && (!host.InitMap(b.var, image.width, image.height, image.mapType, tile) ||
                       !host.WriteMap(b.var, image.pixels))) {
          error = b.inPath + ": the host cannot hold a map of " + std::to_string(image.width) + " x " +
                  std::to_string(image.height);
          loaded = false;
        }
      }
    }
    if (!loaded) {
      s.Error(b.name + ": " + error);
      cleanup();
      return kExitFailed;
    }
    host.SetHandle(b.item, b.var);
  }

  QHANDLE rval = 0;
  const bool ran = s.Execute(fname, args, &rval);
  bool result = false;
  if (rval != 0) {
    created.push_back(rval);
    host.GetBool(rval, &result);
  }
  if (!ran || !result) {
    s.Error(fname + (ran ? " returned false" : " failed") + "; no output written");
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
  if (options.command != "list" && options.command != "menu" && options.command != "call") {
    s.Error("unknown command " + Quote(options.command) + " (list, menu or call; qorvane --help)");
    return kExitUsage;
  }
  if (!s.Start()) return kExitUsage;
  int status;
  if (options.command == "list") {
    status = RunList(s);
  } else if (options.command == "menu") {
    status = RunMenu(s);
  } else {
    status = RunCall(s);
  }
  return s.CloseLog(status);
}

}  // namespace qorvane
