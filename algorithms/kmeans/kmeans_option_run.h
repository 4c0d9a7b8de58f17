// The passes of a k-means call given options, on maps that KmeansRGB has set
// up as for any call (checked, the mask and the centroid buffer prepared,
// busy flags held, direct interfaces opened where the host allows).
//
// An option run walks the map twice, block by block, each pixel read and
// written through its map (in place where the direct interface is open,
// else one host call per pixel, mosaics included): once to gather the
// training colours, once at the end to label every pixel. Between the two
// the passes work on the table of training colours (kmeans_train.h). The
// progress bar counts the pixels of both walks and the colours of every pass.
#pragma once

#include <cstdint>

#include "../../binding/cq_map.h"
#include "../map_job.h"
#include "kmeans_options.h"

namespace vantrel {

// False after an error, already reported with the routine's name.
bool KmeansOptionPasses(CqMap& img, CqMap& mask, const BlockGrid& g, QorRGBf* centroids, int32_t K,
                        int32_t nIterations, const KmeansOptions& options, JobProgress& progress);

}  // namespace vantrel
