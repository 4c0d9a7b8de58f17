/*
 * Maps a name to the address of one of the module's exports by comparing it with the entries of a
 * fixed table in turn.
 */
#include "binding/export_table.h"

#include <cstring>

#include "binding/exports.h"

namespace qor {

void* FindExport(const char* name) {
  struct Entry {
    const char* name;
    void* fn;
  };
  // Only functions listed here can be found, so a new export needs an entry whose text matches its
  // name exactly.
  static const Entry kExports[] = {
      {"qorGetApiVersion", reinterpret_cast<void*>(&qorGetApiVersion)},
      {"qorInitAPI", reinterpret_cast<void*>(&qorInitAPI)},
      {"qorUnloadAPI", reinterpret_cast<void*>(&qorUnloadAPI)},
      {"qorInitPlugin", reinterpret_cast<void*>(&qorInitPlugin)},
      {"qorKmeansRGB", reinterpret_cast<void*>(&qorKmeansRGB)},
      {"qorIntegrateCentroidsRGB", reinterpret_cast<void*>(&qorIntegrateCentroidsRGB)},
      {"qorSmoothRGB", reinterpret_cast<void*>(&qorSmoothRGB)},
      {"qorSmoothRadialRGB", reinterpret_cast<void*>(&qorSmoothRadialRGB)},
      {"qorSmoothConicalRGB", reinterpret_cast<void*>(&qorSmoothConicalRGB)},
      {"qorSmoothGaussianRGB", reinterpret_cast<void*>(&qorSmoothGaussianRGB)},
      {"qorRGB2HSI", reinterpret_cast<void*>(&qorRGB2HSI)},
      {"qorClusterUI", reinterpret_cast<void*>(&qorClusterUI)},
  };
  // strcmp must not be given a null pointer, so a null name is answered like an unknown one.
  if (name == nullptr) return nullptr;
  for (const Entry& e : kExports) {
    if (std::strcmp(e.name, name) == 0) return e.fn;
  }
  return nullptr;
}

}  // namespace qor
