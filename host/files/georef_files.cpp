// Image files of the reference host: where an image lies on the ground, in
// the files beside it that GIS programs read: a world file of six numbers
// (the size of a pixel, the rotation terms, and the centre of the top left
// pixel) and a .prj of the coordinate system.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "host/files/file_paths.h"
#include "host/files/internal.h"

namespace qhost {
namespace imagefiles {

namespace {

// A number as the world file holds it, ten places after the point, however
// large (1e300 has 301 digits before it).
std::string WorldNumber(double v) {
  const int n = std::snprintf(nullptr, 0, "%.10f", v);
  if (n <= 0) return "0.0000000000";
  std::string s(size_t(n) + 1, '\0');
  std::snprintf(&s[0], s.size(), "%.10f", v);
  s.resize(size_t(n));
  return s;
}

// Removes a sidecar the host wrote for an earlier image of this name, so
// that it cannot place the new image; anything but a plain file is not the
// host's and is left alone.
bool RemoveStale(const std::string& path, const char* what, std::string* why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return true;
  if (fs::remove(path, ec) || !ec) return true;
  *why = std::string("the stale ") + what + " " + path + " cannot be removed: " + ec.message();
  return false;
}

}  // namespace

std::string SidecarPath(const std::string& imagePath, const char* ext) {
  size_t dot = imagePath.find_last_of('.');
  const size_t slash = imagePath.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = imagePath.size();
  return imagePath.substr(0, dot) + "." + ext;
}

std::string WorldFileExtension(const std::string& imagePath) {
  // As GIS programs name them: the extension's first and last letters and
  // a "w" (.pgw for .png, .jgw for .jpg and .jpeg, .bpw for .bmp, .tfw for
  // .tif and .tiff); "wld" for a name without a longer extension.
  const std::string ext = FileExtension(imagePath);
  if (ext.size() < 2) return "wld";
  return std::string() + ext.front() + ext.back() + "w";
}

bool WriteGeorefSidecars(const std::string& imagePath, const Georef& georef, std::string* why) {
  const std::string world = SidecarPath(imagePath, WorldFileExtension(imagePath).c_str());
  const std::string prj = SidecarPath(imagePath, "prj");
  if (!georef.valid) {
    return RemoveStale(world, "world file", why) && RemoveStale(prj, "coordinate system file", why);
  }
  const double* t = georef.transform;
  // The world file names the centre of the top left pixel, not its corner.
  const double values[6] = {t[1], t[4], t[2], t[5], t[0] + 0.5 * t[1] + 0.5 * t[2], t[3] + 0.5 * t[4] + 0.5 * t[5]};
  std::string text;
  for (double v : values) text += WorldNumber(v) + "\n";
  if (!WriteThroughTemporary(world, Bytes(text.begin(), text.end()), why)) {
    *why = "the world file " + world + ": " + *why;
    return false;
  }
  const std::string& wkt = georef.esriWkt.empty() ? georef.wkt : georef.esriWkt;
  if (wkt.empty()) return RemoveStale(prj, "coordinate system file", why);
  if (!WriteThroughTemporary(prj, Bytes(wkt.begin(), wkt.end()), why)) {
    *why = "the coordinate system file " + prj + ": " + *why;
    return false;
  }
  return true;
}

}  // namespace imagefiles
}  // namespace qhost
