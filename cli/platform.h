// The few things qorvane does differently on Windows.
#pragma once

#include <cstdint>
#include <string>

namespace qorvane {

// The module installed beside the executable (libvantrel.so, vantrel.dll).
std::string DefaultPluginPath(const char* argv0);

// Whether standard input or standard error is an interactive terminal.
bool StdinIsTerminal();
bool StderrIsTerminal();
bool StdoutIsTerminal();
// Lets standard output show colour escapes; false where it cannot (a
// Windows console without virtual-terminal processing).
bool EnableTerminalColour();

// The machine's physical memory in bytes, 0 when unknown.
uint64_t PhysicalMemoryBytes();

}  // namespace qorvane
