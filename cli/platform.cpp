// What differs between Windows and the rest: the executable's folder,
// terminals and the machine's memory.
#include "cli/platform.h"

#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include "platform/windows_lean.h"
#else
#include <limits.h>
#include <unistd.h>
#endif

namespace qorvane {

// The folder comes from the system's own record of the running executable, with argv[0] only as a
// fallback. All after the last slash is replaced: "/opt/q/qorvane" gives "/opt/q/libvantrel.so",
// while a bare "qorvane" gives "./libvantrel.so".
std::string DefaultPluginPath(const char* argv0) {
  std::string exe;
#if defined(_WIN32)
  // The buffer grows until the whole path fits.
  for (DWORD size = MAX_PATH; size <= 65536 && exe.empty(); size *= 2) {
    std::vector<char> buf(size);
    const DWORD n = GetModuleFileNameA(nullptr, buf.data(), size);
    if (n == 0) break;
    // A path that does not fit is cut and reported with n equal to size, so only a smaller n
    // proves it whole. Otherwise exe stays empty and the buffer doubles: 260, 520 and so on.
    if (n < size) exe.assign(buf.data(), n);
  }
  const char* name = "vantrel.dll";
#else
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // readlink adds no terminator, so the length it returns must bound the copy.
  if (n > 0) exe.assign(buf.data(), static_cast<size_t>(n));
  const char* name = "libvantrel.so";
#endif
  if (exe.empty() && argv0 != nullptr) exe = argv0;
  const size_t slash = exe.find_last_of("/\\");
  if (slash == std::string::npos) return std::string("./") + name;
  return exe.substr(0, slash + 1) + name;
}

namespace {
#if defined(_WIN32)
// A console, not a file, a pipe or the NUL device (which _isatty also calls
// a character device).
bool IsConsole(FILE* f, DWORD which) {
  if (_isatty(_fileno(f)) == 0) return false;
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}
#endif
}  // namespace

bool StdinIsTerminal() {
#if defined(_WIN32)
  return IsConsole(stdin, STD_INPUT_HANDLE);
#else
  return isatty(fileno(stdin)) != 0;
#endif
}

bool StderrIsTerminal() {
#if defined(_WIN32)
  return IsConsole(stderr, STD_ERROR_HANDLE);
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

uint64_t PhysicalMemoryBytes() {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  // The call fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? static_cast<uint64_t>(status.ullTotalPhys) : 0;
#else
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for a value it does not know. Both factors are widened before multiplying,
  // since a 32-bit long would overflow at 4 GB.
  return pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
#endif
}

bool StdoutIsTerminal() {
#if defined(_WIN32)
  return IsConsole(stdout, STD_OUTPUT_HANDLE);
#else
  return isatty(fileno(stdout)) != 0;
#endif
}

bool EnableTerminalColour() {
#if defined(_WIN32)
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode) == 0) return false;
  // The flag is added to the mode just read, so the console's other settings stay as they were.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
  return true;
#endif
}

}  // namespace qorvane
