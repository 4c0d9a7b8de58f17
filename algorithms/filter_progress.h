// The progress of a run of pixels, for the fast forms of the map jobs that
// read and write pixels in place: the progress calls of a row are made
// before its pixels are computed. No other host call falls between them on
// that path, so the host sees the same calls in the same order as from the
// pixel-by-pixel walk, and a cancel still lets the pixel in hand finish.
#pragma once

#include <cstdint>

#include "algorithms/map_job.h"

namespace vantrel {

// Reports the next n pixels, one call per pixel. On a cancel reports
// "aborted by user" at once, sets *error and stops: the pixels up to and
// including the cancelled one are still to be computed and written, the
// rest not. Returns how many pixels that is (n without a cancel).
inline int32_t StepRun(JobProgress& progress, int32_t n, const char* routine, bool* error) {
  for (int32_t i = 0; i < n; ++i) {
    if (!progress.Step()) {
      RoutineError(routine, "aborted by user");
      *error = true;
      return i + 1;
    }
  }
  return n;
}

}  // namespace vantrel
