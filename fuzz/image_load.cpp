// Image files as the clustering command loads them: the module's
// CqMap::LoadFile, which asks the reference host's "map.LoadFile" for an RGB
// map. The first byte picks the mosaic tile size of the load; the rest is
// the file. A file that loads must give a sound RGB map, and a small one is
// then smoothed, so that the module reads what the host loaded.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algorithms/routines.h"
#include "binding/cq_map.h"
#include "binding/exports.h"
#include "host/instruments/instrumented_host.h"
#include "host/qhost.h"
#include "platform/message_box.h"

namespace {

void NoBox(const char*, const char*) {}

const std::string& ScratchFile() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vantrel_fuzz_image_" +
           std::to_string(static_cast<long>(getpid()));
  }();
  return path;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_image_load: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool quiet = (vantrel::SetMessageBoxSink(&NoBox), true);
  (void)quiet;
  const int32_t tileSizes[] = {0, 0, 1, 2, 3, 16, 64, 0};
  const int32_t tileSize = tileSizes[data[0] & 7];

  const std::string& path = ScratchFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  const size_t written = std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  if (written != size - 1) return 0;

  qhost::InstrumentedHost host;
  host.UseExports([](const char*) -> void* { return nullptr; });
  qorInitAPI(host.Lookup(), host.PluginID());
  host.SetLoadTileSize(tileSize);
  {
    CqMap image;
    const size_t live = host.LiveVariables();
    const bool loaded = image.LoadFile(path.c_str());
    if (loaded) {
      qhost::MapInfo info;
      Check(host.GetMapInfo(image.GetHandle(), &info), "a loaded map has no info");
      Check(info.mapType == QM_RGB, "a loaded map is not RGB");
      Check(info.width > 0 && info.height > 0, "a loaded map has no pixels");
      Check(host.ReadMap(image.GetHandle()).size() == static_cast<size_t>(info.width) * info.height * 3,
            "a loaded map's pixels do not match its size");
      Check(host.LastFileError().empty(), "a load that succeeded left an error");
      if (static_cast<int64_t>(info.width) * info.height <= 4096) {
        CqMap smoothed;
        Check(FilterRGB(image.GetHandle(), smoothed.GetHandle(), 2, 1.0f), "a loaded map cannot be smoothed");
      }
    } else {
      Check(!host.LastFileError().empty(), "a failed load gave no reason");
      qhost::MapInfo info;
      Check(host.GetMapInfo(image.GetHandle(), &info) && info.mapType == QM_NONE,
            "a failed load left the map allocated");
    }
    Check(host.LiveVariables() == live, "loading left host variables behind");
  }
  qorUnloadAPI();
  std::remove(path.c_str());
  return 0;
}
