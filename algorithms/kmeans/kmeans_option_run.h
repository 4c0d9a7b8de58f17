// The passes of a k-means call given options, on maps that KmeansRGB has set
// up as for any call (checked, the mask and the centroid buffer prepared,
// busy flags held, direct interfaces opened where the host allows).
//
// An option run walks the map twice in block order: once to gather the
// training colours, once at the end to label every pixel. A single block
// read and written in place goes row by row through its memory (the
// labelling, in RGB at a vector level, through the plain path's fast
// assignment); other maps pixel by pixel through the host, mosaics
// included. Between the two walks the passes work on the table of training
// colours (kmeans_train.h). The progress bar counts the pixels of both
// walks and the colours of every pass. With given centroids and train=no
// there are no passes and only the labelling walk.
#pragma once

#include <cstdint>
#include <string>

#include "algorithms/kmeans/kmeans_options.h"
#include "algorithms/map_job.h"
#include "binding/cq_map.h"

namespace vantrel {

// Why a call with init=given cannot start from the buffer hCentroids for K
// clusters (not K RGB float items, or a value that is not finite); empty
// when it can. Asked before any map is touched.
std::string GivenCentroidsRefusal(QHANDLE hCentroids, int32_t K);

// The job's progress window is open; a failure fails the job (reported).
void KmeansOptionPasses(MapJob& job, CqMap& img, CqMap& mask, const BlockGrid& g, QorRGBf* centroids, int32_t K,
                        int32_t nIterations, const KmeansOptions& options);

}  // namespace vantrel
