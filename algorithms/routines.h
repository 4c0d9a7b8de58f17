// The image routines. Each takes host handles, reports its own failures and
// returns its success.
#pragma once

#include "binding/qor_types.h"

namespace vantrel {
struct KmeansOptions;
}

bool KmeansRGB(QHANDLE hMap, QHANDLE hMask, int32_t nClusters, int32_t nIterations, QHANDLE hCentroids);
// With options (kmeans/kmeans_options.h); null, or options without a word,
// is the call above.
bool KmeansRGB(QHANDLE hMap, QHANDLE hMask, int32_t nClusters, int32_t nIterations, QHANDLE hCentroids,
               const vantrel::KmeansOptions* options);
bool IntegrateCentroidsRGB(QHANDLE hInput, QHANDLE hMask, QHANDLE hOutput, QHANDLE hCentroidBuf,
                           QHANDLE hCentroidCntBuf, int32_t nCentroids);
namespace vantrel {
// FilterRGB's modes, as scripts pass them in SmoothEx's FilterMode.
enum FilterMode : int32_t {
  kFilterBox = 0,
  kFilterCircular = 1,
  kFilterConical = 2,
  kFilterGaussian = 3,
};
}  // namespace vantrel

bool FilterRGB(QHANDLE hInput, QHANDLE hOutput, int32_t FilterMode, float SizeParam);
bool RGB2HSI(QHANDLE hInput, QHANDLE hOutput);
