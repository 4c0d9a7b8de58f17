// The passes of a k-means call given options, on maps that KmeansRGB has set
// up as for any call (checked, the mask and the centroid buffer prepared,
// busy flags held, direct interfaces opened where the host allows).
//
// An option run walks the map twice in block order (MapJob::WalkPixels),
// each pixel read and written through its map (in place where the direct
// interface is open, else one host call per pixel, mosaics included): the
// plain walk, whatever the level. Once to gather the
// training colours, once at the end to label every pixel. Between the two
// the passes work on the table of training colours (kmeans_train.h). The
// progress bar counts the pixels of both walks and the colours of every pass.
#pragma once

#include <cstdint>

#include "algorithms/kmeans/kmeans_options.h"
#include "algorithms/map_job.h"
#include "binding/cq_map.h"

namespace vantrel {

// The job's progress window is open; a failure fails the job (reported).
void KmeansOptionPasses(MapJob& job, CqMap& img, CqMap& mask, const BlockGrid& g, QorRGBf* centroids, int32_t K,
                        int32_t nIterations, const KmeansOptions& options);

}  // namespace vantrel
