// export_files: writes, from the exports' description (export_args.h), the
// files that name the module's exports outside the code. Run by the build on
// the build machine, also for the 32-bit Windows build, and by
// scripts/windows-check-exports.
//
// Usage: export_files def|map|names [OUTPUT]
//   def    the module-definition file of vantrel.dll: each decorated stdcall
//          name the host looks for (_qorKmeansRGB@8) mapped to the
//          compiler's symbol for the function (qorKmeansRGB@8)
//   map    the version script of libvantrel.so: the plain names, nothing else
//   names  the decorated names, one a line
// Without OUTPUT the text goes to standard output.
#include <cstdio>
#include <fstream>
#include <string>

#include "plugin/export_args.h"

namespace {

std::string Decorated(const vantrel::ExportDesc& e) {
  return "_" + std::string(e.exportName) + "@" + std::to_string(e.argBytes);
}

std::string DefFile() {
  std::string out =
      "; The exports of vantrel.dll, made by the build from plugin/export_args.h.\n"
      "; The host finds each one by its decorated stdcall name (an underscore,\n"
      "; the name, an at sign, the argument bytes), so each export name is mapped\n"
      "; to the compiler's symbol for the function. No other symbol is exported.\n"
      "LIBRARY vantrel.dll\n"
      "EXPORTS\n";
  for (const vantrel::ExportDesc& e : vantrel::kExports) {
    out += "  " + Decorated(e) + " = " + Decorated(e).substr(1) + "\n";
  }
  return out;
}

std::string MapFile() {
  std::string out =
      "/* The module exports its entry points and nothing else (made by the\n"
      "   build from plugin/export_args.h). */\n"
      "{\n"
      "  global:\n";
  for (const vantrel::ExportDesc& e : vantrel::kExports) out += "    " + std::string(e.exportName) + ";\n";
  out += "  local: *;\n};\n";
  return out;
}

std::string Names() {
  std::string out;
  for (const vantrel::ExportDesc& e : vantrel::kExports) out += Decorated(e) + "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  std::string text;
  if (what == "def") {
    text = DefFile();
  } else if (what == "map") {
    text = MapFile();
  } else if (what == "names") {
    text = Names();
  } else {
    std::fprintf(stderr, "usage: export_files def|map|names [OUTPUT]\n");
    return 2;
  }
  if (argc < 3) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const std::string path = argv[2];
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "export_files: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
