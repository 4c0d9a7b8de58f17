#include "commands.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "buffer_csv.h"
#include "console.h"
#include "platform.h"
#include "host/image_files.h"
#include "host/qhost.h"
#include "values.h"

namespace qorvane {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The extension of the last name part, lower case, without the dot.
std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(path.substr(dot + 1));
}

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
      : m_options(o), m_ui(m_console, o.progress && StderrIsTerminal(), StdinIsTerminal()) {}

  // Loads and binds the module; a one-line message and false on failure.
  bool Start() {
    if (!m_options.logPath.empty()) {
      m_log.open(m_options.logPath, std::ios::out | std::ios::trunc | std::ios::binary);
      if (!m_log) {
        m_console.Message("qorvane: cannot open the log file " + Quote(m_options.logPath));
        return false;
      }
    }
    m_host.SetUi(&m_ui);
    m_host.SetReportSink([this](const std::string& text) { m_console.Message(text); });
    m_host.SetLogSink([this](const std::string& text) {
      if (m_log.is_open()) {
        m_log << PlainLines(text) << '\n';
        m_log.flush();
      }
      if (m_options.verbose) m_console.Message(text);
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

  qhost::Host& host() { return m_host; }
  TerminalUi& ui() { return m_ui; }
  const Options& options() const { return m_options; }

 private:
  const Options& m_options;
  Console m_console;
  TerminalUi m_ui;
  std::ofstream m_log;
  qhost::Host m_host;  // last: gone before the Ui and the sinks it calls
};

// ---- list ----

int RunList(Session& s) {
  if (!s.options().operands.empty()) {
    s.Error("list takes no arguments");
    return kExitUsage;
  }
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
        if (loaded && (!host.InitMap(b.var, image.width, image.height, image.mapType, o.tileSize) ||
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
  if (options.command == "list") return RunList(s);
  if (options.command == "menu") return RunMenu(s);
  return RunCall(s);
}

}  // namespace qorvane
