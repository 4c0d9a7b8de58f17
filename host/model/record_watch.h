// The host functions answer the calls made once per pixel from records of
// what they used last (the maps read and written, the progress window
// reported to), without asking the objects again. The objects tell them,
// through this one hook, whenever such a record may have gone stale.
#pragma once

#include <cstdint>

#include "binding/qor_types.h"

namespace qhost {

struct MapState;

// What changed. Several fields may be set at once; none set means the
// instruments, the Ui or a progress window changed, so that what the
// shortcuts may answer is to be worked out again.
struct Invalidation {
  QHANDLE freed = 0;                    // this handle is being freed
  const MapState* storage = nullptr;    // this map's pixel memory goes
  const uint8_t* tileMemory = nullptr;  // this tile memory goes (the tile store lets it go)
};

class RecordWatch {
 public:
  virtual ~RecordWatch() = default;
  // Forgets whatever the change makes stale, then republishes the rest.
  virtual void Invalidate(const Invalidation& what) = 0;
};

}  // namespace qhost
