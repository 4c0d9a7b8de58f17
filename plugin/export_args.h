// Every export of the module, described once. From this file come: the
// registrations and their prototypes, the entry points' reads (each argument
// at its position with its host type, named in the message when the read
// fails), the export table of programs that link the module in, the
// module-definition file and the version script (plugin/export_files.cpp,
// run by the build), and on qorvane's side the help, the limits and the
// in/out role of every argument, the cross-check's calls and the fuzzer's
// argument lists. Positions are the enumerators of each export.
//
// Adding an export: its routine, its description here (the arguments, the
// function, one line of VANTREL_ENTRY_EXPORTS) and its entry point in
// plugin/entry_points.cpp: RunRoutineEntry for a routine that takes the
// arguments as they come, or an entry point of its own where the export
// checks values or words its messages itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/qor_types.h"

namespace vantrel {

// What a caller hands over in an argument, as qorvane gives it.
enum class ArgRole : int32_t {
  kIn,        // a map or buffer the function only reads: given with --in
  kOut,       // a map or buffer the function fills: given with --out
  kOptional,  // a map or buffer it reads or fills when given, or 0
  kText,      // a string variable of its own, only read, or 0
  kValue,     // a number
  kUnused,    // read, and required, but not used
};

// What the module accepts of a value.
enum class ArgLimit : int32_t {
  kNone,
  kIntRange,      // a whole number from lo to hi
  kFloatAbove,    // a number above lo (NaN is not)
  kFloatAtLeast,  // a number of at least lo
  kFilterSize,    // SizeParam: at least 1 for box and circular modes, above 0 otherwise
};

struct ArgDesc {
  const char* name;     // the item name in the prototype (or in a command's dialog)
  int32_t typeID;       // its host type
  const char* missing;  // the message ending when it cannot be read
  ArgRole role;
  int32_t mapType;  // the map it names (QM_RGB, QM_CLUSTER), QM_NONE for values and buffers
  ArgLimit limit;
  double lo, hi;
  // After the name in qorvane's help, and in its hint after a failed call:
  // "must be 2 to 65535", "the RGB image to cluster".
  const char* accepts;
  int32_t initial;  // a dialog setting's default
};

constexpr ArgDesc In(const char* name, const char* missing, int32_t mapType, const char* accepts) {
  return ArgDesc{name, QT_VARHANDLE, missing, ArgRole::kIn, mapType, ArgLimit::kNone, 0, 0, accepts, 0};
}
constexpr ArgDesc Out(const char* name, const char* missing, int32_t mapType, const char* accepts) {
  return ArgDesc{name, QT_VARHANDLE, missing, ArgRole::kOut, mapType, ArgLimit::kNone, 0, 0, accepts, 0};
}
constexpr ArgDesc Optional(const char* name, const char* missing, int32_t mapType, const char* accepts) {
  return ArgDesc{name, QT_VARHANDLE, missing, ArgRole::kOptional, mapType, ArgLimit::kNone, 0, 0, accepts, 0};
}
constexpr ArgDesc Text(const char* name, const char* missing, const char* accepts) {
  return ArgDesc{name, QT_VARHANDLE, missing, ArgRole::kText, QM_NONE, ArgLimit::kNone, 0, 0, accepts, 0};
}
constexpr ArgDesc Value(const char* name, int32_t typeID, const char* missing, ArgLimit limit, double lo, double hi,
                        const char* accepts) {
  return ArgDesc{name, typeID, missing, ArgRole::kValue, QM_NONE, limit, lo, hi, accepts, 0};
}
constexpr ArgDesc Unused(const char* name, int32_t typeID, const char* missing) {
  return ArgDesc{name, typeID, missing, ArgRole::kUnused, QM_NONE, ArgLimit::kNone, 0, 0, "not used", 0};
}
// An integer setting of a command's dialog, offered with its default.
constexpr ArgDesc Setting(const char* name, int32_t initial, double lo, double hi, const char* accepts) {
  return ArgDesc{name, QT_INT, nullptr, ArgRole::kValue, QM_NONE, ArgLimit::kIntRange, lo, hi, accepts, initial};
}

// Whether an integer keeps an integer range.
constexpr bool Within(const ArgDesc& a, int32_t v) { return v >= a.lo && v <= a.hi; }

// A function the module registers with the host.
struct FunctionDesc {
  const char* hostName;  // "calc.RGB.SmoothEx"; null for the exports of the host interface
  int32_t returnType;    // QT_BOOL; QT_CMDRESULT for a command, which writes no value
  const ArgDesc* args;   // the prototype in position order; null: registered without one
  int32_t nArgs;
  const ArgDesc* settings;  // what its dialog asks for (a command)
  int32_t nSettings;
  const char* menuText;  // the menu item that runs it, or null
  const char* summary;   // a line on what it does (qorvane help)
  const char* example;   // one call of it (qorvane help)
};

// One export: its function, its name and the bytes of its arguments on the
// stack, which the decorated stdcall name that the Windows host looks for
// carries: "_qorSmoothRGB@8".
struct ExportDesc : FunctionDesc {
  const char* exportName;  // "qorSmoothRGB"
  int32_t argBytes;
};

template <int32_t N>
constexpr FunctionDesc Calc(const char* hostName, const ArgDesc (&args)[N], const char* summary,
                            const char* example) {
  return FunctionDesc{hostName, QT_BOOL, args, N, nullptr, 0, nullptr, summary, example};
}
template <int32_t N>
constexpr FunctionDesc Command(const char* hostName, const char* menuText, const ArgDesc (&settings)[N],
                               const char* summary, const char* example) {
  return FunctionDesc{hostName, QT_CMDRESULT, nullptr, 0, settings, N, menuText, summary, example};
}
// The exports of the host interface: found by name, never registered.
inline constexpr FunctionDesc kHostInterface = {nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr};

// ---- the arguments ----

// qorKmeansRGB's messages name the settings as the clustering dialog does.
enum KmeansArg : int32_t { kKmMap, kKmMask, kKmClusters, kKmIterations, kKmCentroids, kKmFlags, kKmOptions };
inline constexpr ArgDesc kKmeansArgs[] = {
    In("hMap", "cannot get hMap arg", QM_RGB, "the RGB image to cluster"),
    Out("hMask", "cannot get hMask arg", QM_CLUSTER, "the cluster mask it writes"),
    Value("nClusters", QT_INT, "cannot get nClustersMax arg", ArgLimit::kIntRange, 2, 65535, "must be 2 to 65535"),
    Value("nIterations", QT_INT, "cannot get nMaxIterations arg", ArgLimit::kIntRange, 2, 2147483647.0,
          "must be 2 to 2147483647"),
    Out("hCentroids", "cannot get hCentroids arg", QM_NONE, "the centroid buffer it writes (.csv, R,G,B a row)"),
    Unused("Flags", QT_FLAGS, "cannot get Flags arg"),
    Text("hOptions", "cannot get hOptions arg",
         "hOptions=\"WORDS\": key=value options (seed, init=kmeans++, space=lab, sample, nodata=R,G,B, tol)"),
};

// Null output and buffer handles mean something to the routine: no value is
// checked by the entry point.
enum IntegrateArg : int32_t { kIcImage, kIcMask, kIcOutput, kIcCentroids, kIcCounts, kIcCentroidCount, kIcFlags };
inline constexpr ArgDesc kIntegrateArgs[] = {
    In("hImage", "cannot get hInput", QM_RGB, "the RGB image to average"),
    In("hMask", "cannot get hMask", QM_CLUSTER, "the cluster mask"),
    Optional("hOutputImage", "cannot get hOutput", QM_RGB, "optional: the map painted with the means (--out)"),
    Optional("hCentroidBuf", "cannot get hCentroidBuf", QM_NONE,
             "optional: the means (--out, .csv); with --in it must hold nCentroids rows"),
    Optional("hCentroidCntBuf", "cannot get hCentroidCntBuf", QM_NONE, "optional: the counts (--out, .csv)"),
    Value("nCentroids", QT_INT, "cannot get nCentroids", ArgLimit::kIntRange, 1, 65536,
          "must be 1 to 65536 and above every cluster index in hMask"),
    Unused("Flags", QT_FLAGS, "cannot get Flags"),
};

// The map functions: input and output first, then SmoothEx's mode, then the
// size (none for ConvertToHSI), then Flags.
enum MapArg : int32_t { kMapInput, kMapOutput };
inline constexpr ArgDesc kMapFlagsArg = Unused("Flags", QT_FLAGS, "cannot get Flags");
inline constexpr ArgDesc kSmoothInputArg =
    In("hInputMapRGB", "cannot get hInput", QM_RGB, "the RGB image to smooth");
inline constexpr ArgDesc kSmoothOutputArg =
    Out("hOutputMapRGB", "cannot get hOutput", QM_RGB, "the smoothed image it writes");
inline constexpr ArgDesc kSmoothExArgs[] = {
    kSmoothInputArg,
    kSmoothOutputArg,
    Value("FilterMode", QT_INT, "cannot get FilterMode", ArgLimit::kIntRange, 0, 3,
          "must be 0 (box), 1 (circular), 2 (conical) or 3 (Gaussian)"),
    Value("SizeParam", QT_FLOAT, "cannot get SizeParam", ArgLimit::kFilterSize, 0, 0,
          "must be at least 1 for modes 0 and 1, above 0 for modes 2 and 3"),
    kMapFlagsArg};
// SmoothRadial's size item is "Radius", read under SmoothEx's name.
inline constexpr ArgDesc kSmoothRadialArgs[] = {
    kSmoothInputArg, kSmoothOutputArg,
    Value("Radius", QT_FLOAT, "cannot get SizeParam", ArgLimit::kFloatAtLeast, 1, 0, "must be at least 1"),
    kMapFlagsArg};
inline constexpr ArgDesc kSmoothHwhmArgs[] = {
    kSmoothInputArg, kSmoothOutputArg,
    Value("HalfWidthAtHalfMax", QT_FLOAT, "cannot get HalfWidthAtHalfMax", ArgLimit::kFloatAbove, 0, 0,
          "must be above 0"),
    kMapFlagsArg};
inline constexpr ArgDesc kHsiArgs[] = {
    In("hInputMapRGB", "cannot get hInput", QM_RGB, "the RGB image"),
    Out("hOutputMapHSI", "cannot get hOutput", QM_RGB, "the HSI image it writes"), kMapFlagsArg};

// The dialog of "Cluster image", in the order it shows them.
enum ClusterSetting : int32_t { kCuClusters, kCuIterations };
inline constexpr ArgDesc kClusterSettings[] = {
    Setting("nClustersMax", 30, 2, 65535, "must be 2 to 65535"),  // a mask pixel holds a 16-bit index
    Setting("nMaxIterations", 10, 1, 2147483647.0, "must be 1 to 2147483647"),
};

// ---- the functions ----

inline constexpr FunctionDesc kKmeansFunction = Calc(
    "calc.Vantrel.KmeansRGB", kKmeansArgs,
    "k-means colour clustering of an RGB map: a cluster mask (one 16-bit index a pixel) and the centroids",
    "qorvane call calc.Vantrel.KmeansRGB --in hMap=image.png --out hMask=mask.png \\\n"
    "    --out hCentroids=centroids.csv nClusters=12 nIterations=8");
inline constexpr FunctionDesc kIntegrateFunction = Calc(
    "calc.Vantrel.IntegrateCentroidsRGB", kIntegrateArgs,
    "per-cluster pixel counts and mean colours of an RGB map over a cluster mask; optionally a map painted "
    "with the means",
    "qorvane call calc.Vantrel.IntegrateCentroidsRGB --in hImage=image.png --in hMask=mask.png \\\n"
    "    --out hOutputImage=means.png --out hCentroidBuf=means.csv --out hCentroidCntBuf=counts.csv "
    "nCentroids=12");
inline constexpr FunctionDesc kSmoothExFunction =
    Calc("calc.RGB.SmoothEx", kSmoothExArgs, "smoothing of an RGB map with the kernel of a filter mode",
         "qorvane call calc.RGB.SmoothEx --in hInputMapRGB=image.png --out hOutputMapRGB=box.png "
         "FilterMode=0 SizeParam=3");
inline constexpr FunctionDesc kSmoothRadialFunction = Calc(
    "calc.RGB.SmoothRadial", kSmoothRadialArgs, "circular (disc) smoothing of an RGB map",
    "qorvane call calc.RGB.SmoothRadial --in hInputMapRGB=image.png --out hOutputMapRGB=disc.png Radius=2.5");
inline constexpr FunctionDesc kSmoothConicalFunction =
    Calc("calc.RGB.SmoothConical", kSmoothHwhmArgs, "conical smoothing of an RGB map",
         "qorvane call calc.RGB.SmoothConical --in hInputMapRGB=image.png --out hOutputMapRGB=cone.png "
         "HalfWidthAtHalfMax=2");
inline constexpr FunctionDesc kSmoothGaussianFunction =
    Calc("calc.RGB.SmoothGaussian", kSmoothHwhmArgs, "Gaussian smoothing of an RGB map",
         "qorvane call calc.RGB.SmoothGaussian --in hInputMapRGB=image.png --out hOutputMapRGB=soft.png "
         "HalfWidthAtHalfMax=2.5");
inline constexpr FunctionDesc kHsiFunction =
    Calc("calc.RGB.ConvertToHSI", kHsiArgs,
         "hue, saturation and intensity of an RGB map, in the three channels of an image",
         "qorvane call calc.RGB.ConvertToHSI --in hInputMapRGB=image.png --out hOutputMapHSI=hsi.png");
inline constexpr FunctionDesc kClusterCommand =
    Command("UI.Vantrel.ClusterImage_UI", "Cluster image", kClusterSettings,
            "the menu command \"Cluster image\": smooths an image, clusters its colours and writes "
            "NAME_clustered.bmp and NAME_centroids.csv beside it",
            "qorvane menu \"Cluster image\" --file image.png --set nClustersMax=12 --set nMaxIterations=8");

// ---- the exports ----

// The host interface: X(name, argument bytes). Each has a signature of its
// own (binding/exports.h).
#define VANTREL_INTERFACE_EXPORTS(X) \
  X(qorGetApiVersion, 0)             \
  X(qorInitAPI, 8)                   \
  X(qorUnloadAPI, 0)                 \
  X(qorInitPlugin, 0)

// The registered functions, in registration order: X(name, function). Each
// takes the return-value handle and the argument-list handle, 8 bytes.
#define VANTREL_ENTRY_EXPORTS(X)                   \
  X(qorKmeansRGB, kKmeansFunction)                 \
  X(qorIntegrateCentroidsRGB, kIntegrateFunction)  \
  X(qorSmoothRGB, kSmoothExFunction)               \
  X(qorSmoothRadialRGB, kSmoothRadialFunction)     \
  X(qorSmoothConicalRGB, kSmoothConicalFunction)   \
  X(qorSmoothGaussianRGB, kSmoothGaussianFunction) \
  X(qorRGB2HSI, kHsiFunction)                      \
  X(qorClusterUI, kClusterCommand)

#define VANTREL_INTERFACE_DESC(name, bytes) ExportDesc{kHostInterface, #name, bytes},
#define VANTREL_ENTRY_DESC(name, function) ExportDesc{function, #name, 8},
// Every export, in the order of the module-definition file.
inline constexpr ExportDesc kExports[] = {VANTREL_INTERFACE_EXPORTS(VANTREL_INTERFACE_DESC)
                                       VANTREL_ENTRY_EXPORTS(VANTREL_ENTRY_DESC)};
#undef VANTREL_INTERFACE_DESC
#undef VANTREL_ENTRY_DESC
inline constexpr size_t kExportCount = sizeof kExports / sizeof kExports[0];

constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
// The position in kExports of the export of that name; kExportCount if none.
constexpr size_t ExportIndex(const char* exportName) {
  for (size_t i = 0; i < kExportCount; ++i) {
    if (SameText(kExports[i].exportName, exportName)) return i;
  }
  return kExportCount;
}
// The export of that name: asked for in a constant expression, a name that
// is not there does not compile.
constexpr const ExportDesc& ExportNamed(const char* exportName) { return kExports[ExportIndex(exportName)]; }

// The registered function of that host name ("calc.RGB.SmoothEx"), or null.
inline const ExportDesc* FindRegistered(const char* hostName) {
  for (const ExportDesc& e : kExports) {
    if (e.hostName != nullptr && SameText(e.hostName, hostName)) return &e;
  }
  return nullptr;
}

}  // namespace vantrel
