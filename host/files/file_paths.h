// File names as the reference host reads them, and what it checks about a
// file before it reads one (an image,
// a CSV buffer): that it is there, is a plain file, and is not larger than
// the reader's limit. A device (/dev/zero, /dev/urandom), a pipe, a socket
// or a folder is refused before it is opened, so that nothing waits on a
// pipe forever or reads an endless device into memory.
#pragma once

#include <cstdint>
#include <string>

namespace qhost {

// False with a one-line reason ("file not found", "it is a folder, not a
// file", "it is not a plain file (a device, a pipe or a socket)", "the file is
// too large (over 1 GiB)").
bool CheckInputFile(const std::string& path, int64_t maxBytes, std::string* why);

// The extension of the last part of a path, lower case, without the dot;
// empty when there is none. A dot that begins the name is part of the name
// (".png" and ".profile" have no extension), as "file.TrimExt" sees it.
std::string FileExtension(const std::string& path);
// The path without that extension and its dot.
std::string TrimFileExtension(const std::string& path);

// True for GDAL's virtual file names ("/vsimem/...", "/vsizip/..."), which
// the host never writes: its outputs are files, replaced through a
// temporary beside them.
bool IsGdalVirtualPath(const std::string& path);
// Why such a name is refused as an output.
constexpr const char kNotAnOutputFile[] = "a GDAL virtual file name (/vsi...) is not a file to write";

// The text with its ASCII capitals made small ("PNG" -> "png").
std::string Lower(std::string s);

// "1 GiB", "16 MiB", "1000 bytes": a limit as the messages state it.
std::string SizeText(int64_t bytes);
// A need as the messages state it: rounded up to whole mebibytes.
std::string SizeTextUp(uint64_t bytes);

// How a failed read of an image file begins: "cannot read image file 'x.png': ".
std::string CannotReadImage(const std::string& path);

}  // namespace qhost
