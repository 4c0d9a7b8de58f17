// The argument list of every registered function, described once: the
// registration builds each prototype from it, and the entry points read each
// argument at its position with its host type, and name it in the message
// when the read fails. Positions are the enumerators of each export.
#pragma once

#include <cstdint>

#include "binding/qor_types.h"

namespace vantrel {

struct ArgSpec {
  const char* name;     // the item name in the prototype
  int32_t typeID;       // its host type
  const char* missing;  // the message ending when it cannot be read
};

struct ExportDesc {
  const char* hostName;    // "calc.RGB.SmoothEx"
  const char* exportName;  // "qorSmoothRGB"
  const ArgSpec* args;     // in position order
  int32_t nArgs;
};

template <int32_t N>
constexpr ExportDesc Export(const char* hostName, const char* exportName, const ArgSpec (&args)[N]) {
  return ExportDesc{hostName, exportName, args, N};
}

// qorKmeansRGB's messages name the settings as the clustering dialog does.
enum KmeansArg : int32_t { kKmMap, kKmMask, kKmClusters, kKmIterations, kKmCentroids, kKmFlags, kKmOptions };
constexpr ArgSpec kKmeansArgs[] = {
    {"hMap", QT_VARHANDLE, "cannot get hMap arg"},
    {"hMask", QT_VARHANDLE, "cannot get hMask arg"},
    {"nClusters", QT_INT, "cannot get nClustersMax arg"},
    {"nIterations", QT_INT, "cannot get nMaxIterations arg"},
    {"hCentroids", QT_VARHANDLE, "cannot get hCentroids arg"},
    {"Flags", QT_FLAGS, "cannot get Flags arg"},
    {"hOptions", QT_VARHANDLE, "cannot get hOptions arg"},
};

enum IntegrateArg : int32_t { kIcImage, kIcMask, kIcOutput, kIcCentroids, kIcCounts, kIcCentroidCount, kIcFlags };
constexpr ArgSpec kIntegrateArgs[] = {
    {"hImage", QT_VARHANDLE, "cannot get hInput"},
    {"hMask", QT_VARHANDLE, "cannot get hMask"},
    {"hOutputImage", QT_VARHANDLE, "cannot get hOutput"},
    {"hCentroidBuf", QT_VARHANDLE, "cannot get hCentroidBuf"},
    {"hCentroidCntBuf", QT_VARHANDLE, "cannot get hCentroidCntBuf"},
    {"nCentroids", QT_INT, "cannot get nCentroids"},
    {"Flags", QT_FLAGS, "cannot get Flags"},
};

// The map functions: input and output first, then SmoothEx's mode, then the
// size (none for ConvertToHSI), then Flags.
enum MapArg : int32_t { kMapInput, kMapOutput };
constexpr ArgSpec kMapInputArg = {"hInputMapRGB", QT_VARHANDLE, "cannot get hInput"};
constexpr ArgSpec kMapOutputArg = {"hOutputMapRGB", QT_VARHANDLE, "cannot get hOutput"};
constexpr ArgSpec kMapFlagsArg = {"Flags", QT_FLAGS, "cannot get Flags"};
constexpr ArgSpec kSmoothExArgs[] = {kMapInputArg,
                                     kMapOutputArg,
                                     {"FilterMode", QT_INT, "cannot get FilterMode"},
                                     {"SizeParam", QT_FLOAT, "cannot get SizeParam"},
                                     kMapFlagsArg};
// SmoothRadial's size item is "Radius", read under SmoothEx's name.
constexpr ArgSpec kSmoothRadialArgs[] = {
    kMapInputArg, kMapOutputArg, {"Radius", QT_FLOAT, "cannot get SizeParam"}, kMapFlagsArg};
constexpr ArgSpec kSmoothHwhmArgs[] = {
    kMapInputArg, kMapOutputArg, {"HalfWidthAtHalfMax", QT_FLOAT, "cannot get HalfWidthAtHalfMax"}, kMapFlagsArg};
constexpr ArgSpec kHsiArgs[] = {kMapInputArg, {"hOutputMapHSI", QT_VARHANDLE, "cannot get hOutput"}, kMapFlagsArg};

// In registration order.
constexpr ExportDesc kKmeansExport = Export("calc.Vantrel.KmeansRGB", "qorKmeansRGB", kKmeansArgs);
constexpr ExportDesc kIntegrateExport =
    Export("calc.Vantrel.IntegrateCentroidsRGB", "qorIntegrateCentroidsRGB", kIntegrateArgs);
constexpr ExportDesc kSmoothExExport = Export("calc.RGB.SmoothEx", "qorSmoothRGB", kSmoothExArgs);
constexpr ExportDesc kSmoothRadialExport = Export("calc.RGB.SmoothRadial", "qorSmoothRadialRGB", kSmoothRadialArgs);
constexpr ExportDesc kSmoothConicalExport =
    Export("calc.RGB.SmoothConical", "qorSmoothConicalRGB", kSmoothHwhmArgs);
constexpr ExportDesc kSmoothGaussianExport =
    Export("calc.RGB.SmoothGaussian", "qorSmoothGaussianRGB", kSmoothHwhmArgs);
constexpr ExportDesc kHsiExport = Export("calc.RGB.ConvertToHSI", "qorRGB2HSI", kHsiArgs);
constexpr ExportDesc kCalcExports[] = {kKmeansExport,        kIntegrateExport,      kSmoothExExport,
                                       kSmoothRadialExport,  kSmoothConicalExport,  kSmoothGaussianExport,
                                       kHsiExport};

}  // namespace vantrel
