// Image files of the reference host: where an image lies on the ground, in
// the files beside it that GIS programs read: a world file of six numbers
// (the size of a pixel, the rotation terms, and the centre of the top left
// pixel) and a .prj of the coordinate system.
#include <cstdio>

#include "host/files/internal.h"

namespace qhost {
namespace imagefiles {

std::string SidecarPath(const std::string& imagePath, const char* ext) {
  size_t dot = imagePath.find_last_of('.');
  const size_t slash = imagePath.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = imagePath.size();
  return imagePath.substr(0, dot) + "." + ext;
}

bool WriteGeorefSidecars(const std::string& imagePath, const Georef& georef, std::string* why) {
  const double* t = georef.transform;
  // The world file names the centre of the top left pixel, not its corner.
  const double values[6] = {t[1], t[4], t[2], t[5], t[0] + 0.5 * t[1] + 0.5 * t[2], t[3] + 0.5 * t[4] + 0.5 * t[5]};
  std::string text;
  for (double v : values) {
    char line[64];
    std::snprintf(line, sizeof line, "%.10f\n", v);
    text += line;
  }
  const std::string world = SidecarPath(imagePath, "wld");
  if (!WriteThroughTemporary(world, Bytes(text.begin(), text.end()), why)) {
    *why = "the world file " + world + ": " + *why;
    return false;
  }
  const std::string& wkt = georef.esriWkt.empty() ? georef.wkt : georef.esriWkt;
  if (wkt.empty()) return true;
  const std::string prj = SidecarPath(imagePath, "prj");
  if (!WriteThroughTemporary(prj, Bytes(wkt.begin(), wkt.end()), why)) {
    *why = "the coordinate system file " + prj + ": " + *why;
    return false;
  }
  return true;
}

}  // namespace imagefiles
}  // namespace qhost
