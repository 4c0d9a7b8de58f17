// crosscheck: runs one fixed set of calls through a built module, loaded the
// way a host loads it, and prints a text digest of everything the calls leave
// behind: export results, return values, hashes of every map and buffer, the
// error reports and log lines, and the files of the clustering command.
//
// The same program is built for Linux and for 32-bit Windows (run under wine
// or on Windows); scripts/windows-crosscheck diffs the two digests. Any
// difference means the two builds of the module do not compute the same bits.
//
// Usage: crosscheck --module PATH [--workdir DIR] [--image FILE]
//   --module   the built module (libvantrel.so or vantrel.dll)
//   --workdir  an empty folder for the clustering command's files (default:
//              the current folder); the program works inside it, with
//              relative names, so that no path reaches the digest
//   --image    the image to cluster (copied into the work folder); without
//              it a generated image is written there and clustered
//   --quick    leaves out the largest cases (every 24-bit colour, the sweeps
//              of the math functions): for a smoke run, not a comparison
//   --x87-precision 53|64
//              32-bit Windows only: the x87 precision control to run with.
//              A host built with Microsoft's compiler runs at 53 bits, one
//              built with MinGW at 64; the module's pow and atan2 are x87
//              code there, so the digest must not depend on it.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crosscheck/damaged_files.h"
#include "host/instruments/instrumented_host.h"
#include "host/qhost.h"
#include "plugin/export_args.h"

#if defined(_WIN32)
#include <float.h>
#endif

namespace fs = std::filesystem;

namespace {

uint64_t Fnv1a(const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex(uint64_t h) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
  return buf;
}

// Texts with their control characters visible, so that one message is one line.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A deterministic RGB pattern: gradients, flat areas, greys, pure primaries
// and noise, so that every kernel, every hue sector and ties all occur.
std::vector<uint8_t> Pattern(int32_t w, int32_t h, uint32_t seed) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  uint32_t s = seed * 2246822519u + 374761393u;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      const int region = ((x * 4) / (w > 0 ? w : 1)) + 4 * ((y * 3) / (h > 0 ? h : 1));
      switch (region % 6) {
        case 0:  // a smooth gradient
          p[0] = static_cast<uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
          p[1] = static_cast<uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
          p[2] = static_cast<uint8_t>((x + y) * 7);
          break;
        case 1: {  // greys, including black and white
          const uint8_t g = static_cast<uint8_t>((s >> 24) < 40 ? 0 : (s >> 24) > 215 ? 255 : (s >> 24));
          p[0] = p[1] = p[2] = g;
          break;
        }
        case 2:  // pure and mixed primaries
          p[0] = (s & 1) ? 255 : 0;
          p[1] = (s & 2) ? 255 : 0;
          p[2] = (s & 4) ? 255 : 0;
          break;
        case 3:  // noise
          p[0] = static_cast<uint8_t>(s);
          p[1] = static_cast<uint8_t>(s >> 8);
          p[2] = static_cast<uint8_t>(s >> 16);
          break;
        case 4:  // a flat colour with a little noise
          p[0] = static_cast<uint8_t>(200 + (s & 3));
          p[1] = static_cast<uint8_t>(40 + ((s >> 2) & 3));
          p[2] = 90;
          break;
        default:  // two colours in a checkerboard
          p[0] = ((x + y) & 1) ? 30 : 220;
          p[1] = ((x + y) & 1) ? 120 : 60;
          p[2] = ((x + y) & 1) ? 250 : 10;
          break;
      }
    }
  }
  return px;
}

// The least value a description accepts for an argument.
double LeastAccepted(const vantrel::ArgDesc& a) {
  switch (a.limit) {
    case vantrel::ArgLimit::kIntRange:
    case vantrel::ArgLimit::kFloatAtLeast: return a.lo;
    case vantrel::ArgLimit::kFloatAbove: return a.lo + 1.0;
    case vantrel::ArgLimit::kFilterSize: return 1.0;
    case vantrel::ArgLimit::kNone: break;
  }
  return 0.0;
}

class Crosscheck {
 public:
  Crosscheck() {
    host_.SetUi(&ui_);
  }

  bool Load(const std::string& module) {
    std::string error;
    if (!host_.LoadModule(module, &error)) {
      std::printf("load failed: %s\n", Escape(error).c_str());
      return false;
    }
    std::printf("load ok\n");
    const bool bound = host_.BindModule(&error);
    std::printf("bind %s%s\n", bound ? "ok" : "failed: ", bound ? "" : Escape(error).c_str());
    for (const qhost::Registration& r : host_.Registrations()) {
      std::printf("registered %s -> %s returns %d prototype%s", r.name.c_str(), r.exportName.c_str(),
                  r.returnType, r.hasPrototype ? "" : " null");
      for (const auto& item : r.prototype) std::printf(" %s:%d", item.first.c_str(), item.second);
      std::printf("\n");
    }
    for (const qhost::MenuItem& m : host_.MenuItems()) {
      std::printf("menu %s \"%s\" %u %u\n", m.command.c_str(), m.text.c_str(), m.flags1, m.flags2);
    }
    Messages();
    return bound;
  }

  QHANDLE Map(const std::string& label, int32_t w, int32_t h, uint32_t seed, int32_t tileSize) {
    QHANDLE m = host_.CreateVar(QT_MAP);
    host_.InitMap(m, w, h, QM_RGB, tileSize);
    host_.WriteMap(m, Pattern(w, h, seed));
    std::printf("input %s %dx%d tile %d %s\n", label.c_str(), w, h, tileSize, Hex(MapHash(m)).c_str());
    return m;
  }

  QHANDLE NewVar(int32_t type) { return host_.CreateVar(type); }

  // Runs a registered function with its items set by position, each of the
  // host type its description gives it (plugin/export_args.h): a handle, or
  // a number set as the item's integer, float or flags.
  struct Arg {
    bool isHandle;
    QHANDLE handle;
    double value;
  };
  static Arg H(QHANDLE h) { return Arg{true, h, 0.0}; }
  static Arg V(double v) { return Arg{false, 0, v}; }

  void Call(const std::string& function, const std::vector<Arg>& args, const std::vector<QHANDLE>& outputs,
            const std::string& note = std::string()) {
    const vantrel::ExportDesc* desc = vantrel::FindRegistered(function.c_str());
    if (desc == nullptr || desc->args == nullptr || static_cast<size_t>(desc->nArgs) != args.size()) {
      std::fprintf(stderr, "crosscheck: %s does not take %zu arguments\n", function.c_str(), args.size());
      std::exit(2);
    }
    called_.insert(function);
    ++calls_;
    std::printf("call %d %s", calls_, function.c_str());
    // Handles are the host's own numbers: only whether one is given.
    for (size_t i = 0; i < args.size(); ++i) {
      const Arg& a = args[i];
      const int32_t type = desc->args[i].typeID;
      if (a.isHandle != (type == QT_VARHANDLE)) {
        std::fprintf(stderr, "crosscheck: %s: %s is %s\n", function.c_str(), desc->args[i].name,
                     type == QT_VARHANDLE ? "a handle" : "a value");
        std::exit(2);
      }
      switch (type) {
        case QT_VARHANDLE: std::printf(a.handle != 0 ? " var" : " 0"); break;
        case QT_INT: std::printf(" %d", static_cast<int32_t>(a.value)); break;
        case QT_FLOAT: std::printf(" %.9g", static_cast<double>(static_cast<float>(a.value))); break;
        default: std::printf(" 0x%x", static_cast<unsigned>(a.value)); break;
      }
    }
    if (!note.empty()) std::printf(" (%s)", note.c_str());
    std::printf("\n");
    QHANDLE list = host_.NewArgList(function);
    for (size_t i = 0; i < args.size(); ++i) {
      QHANDLE item = host_.ListItem(list, i);
      switch (desc->args[i].typeID) {
        case QT_VARHANDLE: host_.SetHandle(item, args[i].handle); break;
        case QT_INT: host_.SetInt(item, static_cast<int32_t>(args[i].value)); break;
        case QT_FLOAT: host_.SetFloat(item, static_cast<float>(args[i].value)); break;
        case QT_FLAGS: host_.SetFlags(item, static_cast<uint32_t>(args[i].value)); break;
        default: break;
      }
    }
    QHANDLE rval = 0;
    const bool ok = host_.Execute(function, list, &rval);
    bool value = false;
    const bool hasValue = rval != 0 && host_.GetBool(rval, &value);
    std::printf("  export %d rval %s\n", ok ? 1 : 0, hasValue ? (value ? "1" : "0") : "-");
    for (QHANDLE out : outputs) Output(out);
    Messages();
    if (rval != 0) host_.DeleteVar(rval);
    host_.DeleteVar(list);
  }

  // Every function of the description that the fixed calls leave out gets
  // one call made from its description, so that a new export is compared
  // between the builds from the start: its inputs a pattern (a mask of
  // zeros, an empty buffer), its outputs new maps and buffers, its values
  // the least each accepts.
  void CallTheRest() {
    for (const vantrel::ExportDesc& e : vantrel::kExports) {
      if (e.hostName == nullptr || e.args == nullptr || called_.count(e.hostName) != 0) continue;
      std::vector<Arg> args;
      std::vector<QHANDLE> made, outputs;
      for (int32_t i = 0; i < e.nArgs; ++i) {
        const vantrel::ArgDesc& a = e.args[i];
        if (a.typeID != QT_VARHANDLE) {
          args.push_back(V(LeastAccepted(a)));
          continue;
        }
        QHANDLE h = 0;
        if (a.role == vantrel::ArgRole::kIn || a.role == vantrel::ArgRole::kOut) {
          h = host_.CreateVar(a.mapType != QM_NONE ? QT_MAP : QT_BUFFER);
          made.push_back(h);
        }
        if (a.role == vantrel::ArgRole::kOut) outputs.push_back(h);
        if (a.role == vantrel::ArgRole::kIn && a.mapType != QM_NONE) {
          const int32_t w = 21, hgt = 13;
          host_.InitMap(h, w, hgt, a.mapType);
          host_.WriteMap(h, a.mapType == QM_RGB ? Pattern(w, hgt, 7)
                                                : std::vector<uint8_t>(static_cast<size_t>(w) * hgt * 2));
        }
        args.push_back(H(h));
      }
      Call(e.hostName, args, outputs, "from its description");
      for (QHANDLE h : made) host_.DeleteVar(h);
    }
  }

  // Runs "Cluster image" on a file of the work folder, with the given settings
  // (negative: keep the dialog's defaults).
  void Cluster(const std::string& image, int32_t nClusters, int32_t nIterations) {
    ++calls_;
    std::printf("call %d UI.Vantrel.ClusterImage_UI %s %d %d\n", calls_, image.c_str(), nClusters, nIterations);
    const std::string base = image.substr(0, image.rfind('.'));
    const std::string bmp = base + "_clustered.bmp";
    const std::string csv = base + "_centroids.csv";
    fs::remove(bmp);
    fs::remove(csv);
    ui_.file = image;
    ui_.nClusters = nClusters;
    ui_.nIterations = nIterations;
    const size_t live = host_.LiveVariables();
    QHANDLE rval = 0;
    const bool ok = host_.Execute("UI.Vantrel.ClusterImage_UI", 0, &rval);
    if (rval != 0) host_.DeleteVar(rval);
    std::printf("  export %d variables left %d\n", ok ? 1 : 0, static_cast<int>(host_.LiveVariables() - live));
    std::string bytes;
    if (ReadFile(bmp, &bytes)) {
      std::printf("  file %s %zu bytes %s\n", bmp.c_str(), bytes.size(), Hex(Fnv1a(bytes.data(), bytes.size())).c_str());
      // The pixels as the host reads them back, apart from the encoding.
      QHANDLE m = host_.CreateVar(QT_MAP);
      std::string error;
      if (host_.LoadImage(m, bmp, 0, &error)) {
        Output(m, "pixels");
      } else {
        std::printf("  reload failed\n");
      }
      host_.DeleteVar(m);
    } else {
      std::printf("  file %s missing\n", bmp.c_str());
    }
    if (ReadFile(csv, &bytes)) {
      // Written in text mode: Windows ends each line with CR LF. The digest
      // compares the text; the line ends are counted apart.
      size_t crlf = 0;
      std::string text;
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
          ++crlf;
          continue;
        }
        text += bytes[i];
      }
      std::printf("  file %s text %zu bytes %s\n", csv.c_str(), text.size(), Hex(Fnv1a(text.data(), text.size())).c_str());
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line)) std::printf("    | %s\n", Escape(line).c_str());
      crlf_ += crlf;
    } else {
      std::printf("  file %s missing\n", csv.c_str());
    }
    Messages();
  }

  void WriteImage(const std::string& path, int32_t w, int32_t h, uint32_t seed) {
    QHANDLE m = host_.CreateVar(QT_MAP);
    host_.InitMap(m, w, h, QM_RGB);
    host_.WriteMap(m, Pattern(w, h, seed));
    std::string error;
    if (!host_.SaveImage(m, path, &error)) std::printf("cannot write %s: %s\n", path.c_str(), Escape(error).c_str());
    host_.DeleteVar(m);
  }

  void Summary() {
    std::printf("done %d calls, %zu host variables live\n", calls_, host_.LiveVariables());
    // Not part of the comparison (it differs by design): on stderr.
    std::fprintf(stderr, "crosscheck: %zu CR LF line ends in the tables\n", crlf_);
  }

  qhost::InstrumentedHost& host() { return host_; }

 private:
  // The file and the settings for "Cluster image".
  struct ClusterUi : qhost::Ui {
    std::string file;
    int32_t nClusters = -1;
    int32_t nIterations = -1;
    bool ChooseFile(const std::string&, const std::string&, std::string* path) override {
      *path = file;
      return true;
    }
    bool EditList(const std::string&, qhost::Host& host, QHANDLE list) override {
      if (nClusters >= 0) host.SetInt(host.ListItemByName(list, "nClustersMax"), nClusters);
      if (nIterations >= 0) host.SetInt(host.ListItemByName(list, "nMaxIterations"), nIterations);
      return true;
    }
  };

  uint64_t MapHash(QHANDLE m) const {
    const std::vector<uint8_t> px = host_.ReadMap(m);
    return Fnv1a(px.data(), px.size());
  }

  void Output(QHANDLE v, const char* label = nullptr) {
    const int32_t type = host_.TypeOf(v);
    if (type == QT_MAP) {
      qhost::MapInfo info;
      if (!host_.GetMapInfo(v, &info)) {
        std::printf("  map ?\n");
        return;
      }
      std::printf("  %s type %d %dx%d size %d alloc %d tile %d busy %d flags", label ? label : "map", info.mapType,
                  info.width, info.height, info.pixelSize, info.allocMode, info.tileSize, info.busy ? 1 : 0);
      for (int32_t f : info.flagsSet) std::printf(" %d", f);
      std::printf(" %s\n", info.mapType != 0 ? Hex(MapHash(v)).c_str() : "-");
    } else if (type == QT_BUFFER) {
      const int32_t n = host_.BufferItems(v);
      const int32_t itemType = host_.BufferItemType(v);
      const size_t itemSize = itemType == QB_RGBF ? sizeof(QorRGBf) : itemType == QB_INT64 ? sizeof(int64_t) : 0;
      const void* data = host_.BufferData(v);
      const uint64_t h = (data != nullptr && n > 0) ? Fnv1a(data, itemSize * static_cast<size_t>(n)) : 0;
      std::printf("  buffer type %d items %d %s\n", itemType, n, Hex(h).c_str());
    } else {
      std::printf("  variable type %d\n", type);
    }
  }

  void Messages() {
    for (const std::string& r : host_.Reports()) std::printf("  report %s\n", Escape(r).c_str());
    for (const std::string& l : host_.Logs()) std::printf("  log %s\n", Escape(l).c_str());
    host_.ClearMessages();
  }

  qhost::InstrumentedHost host_;
  ClusterUi ui_;
  std::set<std::string> called_;
  int calls_ = 0;
  size_t crlf_ = 0;
};

// The platform's own transcendental functions, over the arguments the
// module's kernels and hue can meet, each result computed in double and
// rounded to a float as the module does. The module's results agree across
// platforms only where these do.
void MathSweep() {
  std::vector<float> out;
  // Hue: atan2(beta, alpha), alpha = (2R - G - B) / 2, beta = sqrt(3) / 2 (G - B).
  for (int g_b = -255; g_b <= 255; ++g_b) {
    const float beta = static_cast<float>(std::sqrt(3.0) * 0.5 * g_b);
    for (int twoR = -510; twoR <= 510; ++twoR) {
      const float alpha = static_cast<float>(twoR * 0.5);
      out.push_back(static_cast<float>(std::atan2(static_cast<double>(beta), static_cast<double>(alpha))));
    }
  }
  std::printf("math atan2 %zu %s\n", out.size(), Hex(Fnv1a(out.data(), out.size() * sizeof(float))).c_str());
  out.clear();
  // Gaussian weights: e ^ (-d2 / 2 sigma^2) over the window of every S on a grid.
  for (int k = 1; k <= 400; ++k) {
    const float S = 0.025f * static_cast<float>(k);
    const float sigma = static_cast<float>(2.0 * double{S} / 2.35482);
    const float twoSigma2 = static_cast<float>(2.0 * double{sigma} * double{sigma});
    const int R = static_cast<int>(std::ceil(3.0 * double{S}));
    for (int d2 = 0; d2 <= 2 * R * R; ++d2) {
      const float exponent = -static_cast<float>(d2) / twoSigma2;
      out.push_back(static_cast<float>(std::pow(2.7182818284, static_cast<double>(exponent))));
    }
  }
  std::printf("math pow %zu %s\n", out.size(), Hex(Fnv1a(out.data(), out.size() * sizeof(float))).c_str());
}

void Run(Crosscheck& c, const std::string& image, bool quick) {
  using C = Crosscheck;
  // Single blocks and mosaics with clipped edge tiles.
  const QHANDLE a = c.Map("a", 37, 23, 1, 0);
  const QHANDLE b = c.Map("b", 48, 40, 2, 16);
  const QHANDLE t = c.Map("c", 19, 29, 3, 8);
  const QHANDLE dot = c.Map("dot", 1, 1, 4, 0);
  const QHANDLE line = c.Map("line", 33, 1, 5, 0);
  const QHANDLE inputs[] = {a, b, t, dot, line};

  // Every filter mode, over sizes at and between whole pixels, into fresh,
  // reused and mismatched outputs.
  struct Size {
    int32_t mode;
    float s;
  };
  const Size sizes[] = {{0, 1.0f}, {0, 2.5f}, {1, 1.0f}, {1, 1.5f}, {1, 3.2f}, {2, 0.3f},
                        {2, 1.0f}, {2, 2.0f}, {2, 2.7f}, {3, 0.25f}, {3, 1.0f}, {3, 1.7f}};
  for (QHANDLE in : inputs) {
    for (const Size& s : sizes) {
      const QHANDLE out = c.NewVar(QT_MAP);
      c.Call("calc.RGB.SmoothEx", {C::H(in), C::H(out), C::V(s.mode), C::V(s.s), C::V(0)}, {out});
      c.host().DeleteVar(out);
    }
  }
  {
    const QHANDLE out = c.NewVar(QT_MAP);
    c.Call("calc.RGB.SmoothRadial", {C::H(a), C::H(out), C::V(2.2f), C::V(0)}, {out});
    c.Call("calc.RGB.SmoothConical", {C::H(b), C::H(out), C::V(1.3f), C::V(0)}, {out}, "re-allocated");
    c.Call("calc.RGB.SmoothGaussian", {C::H(b), C::H(out), C::V(2.1f), C::V(0)}, {out}, "reused");
    c.Call("calc.RGB.SmoothGaussian", {C::H(t), C::H(out), C::V(0.8f), C::V(0)}, {out});
    c.Call("calc.RGB.SmoothEx", {C::H(a), C::H(out), C::V(4), C::V(1.0f), C::V(0)}, {out}, "bad mode");
    c.Call("calc.RGB.SmoothEx", {C::H(a), C::H(out), C::V(1), C::V(0.5f), C::V(0)}, {out}, "bad size");
    c.host().DeleteVar(out);
  }

  // Hue, saturation and intensity of every input.
  for (QHANDLE in : inputs) {
    const QHANDLE out = c.NewVar(QT_MAP);
    c.Call("calc.RGB.ConvertToHSI", {C::H(in), C::H(out), C::V(0)}, {out});
    c.host().DeleteVar(out);
  }

  // Every 24-bit colour once: hue, saturation and intensity of all of them.
  if (!quick) {
    const int32_t edge = 4096;
    const QHANDLE all = c.NewVar(QT_MAP);
    c.host().InitMap(all, edge, edge, QM_RGB);
    std::vector<uint8_t> px(static_cast<size_t>(edge) * edge * 3);
    for (size_t i = 0; i < px.size() / 3; ++i) {
      px[3 * i] = static_cast<uint8_t>(i >> 16);
      px[3 * i + 1] = static_cast<uint8_t>(i >> 8);
      px[3 * i + 2] = static_cast<uint8_t>(i);
    }
    c.host().WriteMap(all, px);
    const QHANDLE out = c.NewVar(QT_MAP);
    c.Call("calc.RGB.ConvertToHSI", {C::H(all), C::H(out), C::V(0)}, {out}, "every colour");
    c.host().DeleteVar(out);
    c.host().DeleteVar(all);
  }

  // k-means with several K and pass counts (the random generator carries on
  // from call to call, the same way in both builds), then the means of each
  // clustering over the original and over a smoothed copy.
  struct Km {
    QHANDLE in;
    int32_t k;
    int32_t passes;
  };
  const Km runs[] = {{a, 2, 2}, {a, 5, 4}, {b, 8, 3}, {b, 16, 6}, {t, 3, 5}, {t, 40, 2}, {line, 4, 3}, {dot, 2, 2}};
  for (const Km& r : runs) {
    const QHANDLE mask = c.NewVar(QT_MAP);
    const QHANDLE centroids = c.NewVar(QT_BUFFER);
    c.Call("calc.Vantrel.KmeansRGB",
           {C::H(r.in), C::H(mask), C::V(r.k), C::V(r.passes), C::H(centroids), C::V(0), C::H(0)},
           {mask, centroids});
    const QHANDLE counts = c.NewVar(QT_BUFFER);
    const QHANDLE painted = c.NewVar(QT_MAP);
    c.Call("calc.Vantrel.IntegrateCentroidsRGB",
           {C::H(r.in), C::H(mask), C::H(painted), C::H(centroids), C::H(counts), C::V(r.k), C::V(0)},
           {painted, centroids, counts});
    const QHANDLE smooth = c.NewVar(QT_MAP);
    c.Call("calc.RGB.SmoothConical", {C::H(r.in), C::H(smooth), C::V(2.0f), C::V(0)}, {smooth});
    c.Call("calc.Vantrel.IntegrateCentroidsRGB",
           {C::H(smooth), C::H(mask), C::H(0), C::H(centroids), C::H(counts), C::V(r.k), C::V(0)},
           {centroids, counts}, "no output map");
    c.host().DeleteVar(smooth);
    c.host().DeleteVar(painted);
    c.host().DeleteVar(counts);
    c.host().DeleteVar(centroids);
    c.host().DeleteVar(mask);
  }
  {
    const QHANDLE mask = c.NewVar(QT_MAP);
    const QHANDLE centroids = c.NewVar(QT_BUFFER);
    c.Call("calc.Vantrel.KmeansRGB",
           {C::H(a), C::H(mask), C::V(1), C::V(3), C::H(centroids), C::V(0), C::H(0)}, {mask, centroids},
           "refused");
    c.host().DeleteVar(centroids);
    c.host().DeleteVar(mask);
  }
  // A cancel in the middle of a pass: the progress counts must agree too.
  {
    const QHANDLE mask = c.NewVar(QT_MAP);
    const QHANDLE centroids = c.NewVar(QT_BUFFER);
    c.host().CancelProgressAt(1000);
    c.Call("calc.Vantrel.KmeansRGB",
           {C::H(b), C::H(mask), C::V(6), C::V(3), C::H(centroids), C::V(0), C::H(0)}, {mask, centroids},
           "cancelled");
    c.host().CancelProgressAt(0);
    c.host().DeleteVar(centroids);
    c.host().DeleteVar(mask);
  }
  for (QHANDLE in : inputs) c.host().DeleteVar(in);

  c.CallTheRest();

  // The menu command on the image: with the dialog's defaults, then with
  // other settings.
  c.Cluster(image, -1, -1);
  c.Cluster(image, 7, 3);
}

}  // namespace

int main(int argc, char** argv) {
  std::string module, workdir, image;
  bool quick = false, damaged = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--module" && i + 1 < argc) {
      module = argv[++i];
    } else if (a == "--workdir" && i + 1 < argc) {
      workdir = argv[++i];
    } else if (a == "--image" && i + 1 < argc) {
      image = argv[++i];
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--damaged-files") {
      damaged = true;
    } else if (a == "--x87-precision" && i + 1 < argc) {
      const std::string bits = argv[++i];
      if (bits != "53" && bits != "64") {
        std::fprintf(stderr, "crosscheck: --x87-precision is 53 or 64\n");
        return 2;
      }
#if defined(_WIN32) && !defined(_WIN64)
      _controlfp(bits == "53" ? _PC_53 : _PC_64, _MCW_PC);
#endif
    } else {
      std::fprintf(stderr, "usage: crosscheck --module PATH [--workdir DIR] [--image FILE] [--quick] [--x87-precision 53|64]\n");
      return 2;
    }
  }
  if (module.empty() && !damaged) {
    std::fprintf(stderr, "crosscheck: --module is required\n");
    return 2;
  }
  std::error_code ec;
  // Absolute before the folder changes, so that relative arguments still hold.
  module = fs::absolute(module, ec).string();
  if (!image.empty()) image = fs::absolute(image, ec).string();
  if (!workdir.empty()) {
    fs::create_directories(workdir, ec);
    fs::current_path(workdir, ec);
    if (ec) {
      std::fprintf(stderr, "crosscheck: cannot work in %s: %s\n", workdir.c_str(), ec.message().c_str());
      return 2;
    }
  }
  if (damaged) return RunDamagedFiles();
  std::string local = "scene.png";
  if (!image.empty()) {
    local = "scene" + fs::path(image).extension().string();
    fs::copy_file(image, local, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "crosscheck: cannot copy %s: %s\n", image.c_str(), ec.message().c_str());
      return 2;
    }
  }

  Crosscheck c;
  if (!c.Load(module)) return 1;
  if (image.empty()) c.WriteImage(local, 64, 48, 11);
  if (!quick) MathSweep();
  Run(c, local, quick);
  c.Summary();
  return 0;
}
