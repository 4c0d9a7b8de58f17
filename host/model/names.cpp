// Names of files and maps.
#include "host/files/file_paths.h"
#include "host/model/objects.h"

namespace qhost {

// One reading of extensions for the host and qorvane alike (file_paths.h).
std::string TrimExtension(const std::string& path) { return TrimFileExtension(path); }

std::string BaseNameNoExt(const std::string& path) {
  const std::string trimmed = TrimExtension(path);
  const size_t sep = trimmed.find_last_of("/\\");
  return sep == std::string::npos ? trimmed : trimmed.substr(sep + 1);
}

int32_t MapPixelSize(int32_t mapType) {
  switch (mapType) {
    case QM_CLUSTER:
      return 2;
    case QM_RGB:
      return 3;
    default:
      return 0;
  }
}

}  // namespace qhost
