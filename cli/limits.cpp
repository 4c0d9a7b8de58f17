/*
 * Keeps a hand-written table of argument limits and checks typed text against it. FindHelp picks
 * an entry by registered name, FindLimit picks one argument within it, and Holds judges the given
 * values and file sets against that limit, reading numbers through Number. The hint and setting
 * checks return an empty string both when a limit is kept and when none is on record, so an empty
 * answer does not prove that the name exists. The table is not changed once built, and the
 * pointers handed out lead into it.
 */
#include "limits.h"

#include <cstdint>

#include "values.h"

namespace qorvane {

namespace {

using K = LimitKind;

// The limits as the module applies them: the entry points' own checks first
// (qorKmeansRGB refuses limits of 1), then the routines'.
const std::vector<FunctionHelp>& Table() {
  // Built on the first call and kept until the program ends, so pointers to its entries and limits
  // stay valid for callers. The two numbers of a row are lo and hi; the integer range reads both,
  // the two float kinds read lo alone, and the other kinds ignore them. The accepted range is also
  // spelled out in the text beside them, so a changed bound must be changed in both places, as
  // with 2, 65535 and "must be 2 to 65535".
  static const std::vector<FunctionHelp> table = {
      {"calc.Vantrel.KmeansRGB",
       "k-means colour clustering of an RGB map: a cluster mask (one 16-bit index a pixel) and the centroids",
       {{"hMap", K::kNeedsIn, 0, 0, "the RGB image to cluster"},
        {"hMask", K::kNeedsOut, 0, 0, "the cluster mask it writes (.png or .pgm, 16-bit grey)"},
        {"nClusters", K::kIntRange, 2, 65535, "must be 2 to 65535"},
        {"nIterations", K::kIntRange, 2, 2147483647.0, "must be 2 to 2147483647"},
        {"hCentroids", K::kNeedsOut, 0, 0, "the centroid buffer it writes (.csv, R,G,B a row)"},
        {"Flags", K::kUnused, 0, 0, "not used"},
        {"hOptions", K::kOptionalText, 0, 0,
         "hOptions=\"WORDS\": key=value options (seed, init=kmeans++, space=lab, sample, nodata=R,G,B, tol)"}},
       "qorvane call calc.Vantrel.KmeansRGB --in hMap=image.png --out hMask=mask.png \\\n"
       "    --out hCentroids=centroids.csv nClusters=12 nIterations=8"},
      {"calc.Vantrel.IntegrateCentroidsRGB",
       "per-cluster pixel counts and mean colours of an RGB map over a cluster mask; optionally a map painted "
       "with the means",
       {{"hImage", K::kNeedsIn, 0, 0, "the RGB image to average"},
        {"hMask", K::kNeedsIn, 0, 0, "the cluster mask (.png or .pgm, 16-bit grey)"},
        {"hOutputImage", K::kUnused, 0, 0, "optional: the map painted with the means (--out)"},
        {"hCentroidBuf", K::kUnused, 0, 0, "optional: the means (--out, .csv); with --in it must hold nCentroids rows"},
        {"hCentroidCntBuf", K::kUnused, 0, 0, "optional: the counts (--out, .csv)"},
        {"nCentroids", K::kIntRange, 1, 65536, "must be 1 to 65536 and above every cluster index in hMask"},
        {"Flags", K::kUnused, 0, 0, "not used"}},
       "qorvane call calc.Vantrel.IntegrateCentroidsRGB --in hImage=image.png --in hMask=mask.png \\\n"
       "    --out hOutputImage=means.png --out hCentroidBuf=means.csv --out hCentroidCntBuf=counts.csv "
       "nCentroids=12"},
      {"calc.RGB.SmoothEx",
       "smoothing of an RGB map with the kernel of a filter mode",
       {{"hInputMapRGB", K::kNeedsIn, 0, 0, "the RGB image to smooth"},
        {"hOutputMapRGB", K::kNeedsOut, 0, 0, "the smoothed image it writes"},
        {"FilterMode", K::kIntRange, 0, 3, "must be 0 (box), 1 (circular), 2 (conical) or 3 (Gaussian)"},
        {"SizeParam", K::kFilterSize, 0, 0, "must be at least 1 for modes 0 and 1, above 0 for modes 2 and 3"},
        {"Flags", K::kUnused, 0, 0, "not used"}},
       "qorvane call calc.RGB.SmoothEx --in hInputMapRGB=image.png --out hOutputMapRGB=box.png "
       "FilterMode=0 SizeParam=3"},
      {"calc.RGB.SmoothRadial",
       "circular (disc) smoothing of an RGB map",
       {{"hInputMapRGB", K::kNeedsIn, 0, 0, "the RGB image to smooth"},
        {"hOutputMapRGB", K::kNeedsOut, 0, 0, "the smoothed image it writes"},
        {"Radius", K::kFloatAtLeast, 1, 0, "must be at least 1"},
        {"Flags", K::kUnused, 0, 0, "not used"}},
       "qorvane call calc.RGB.SmoothRadial --in hInputMapRGB=image.png --out hOutputMapRGB=disc.png Radius=2.5"},
      {"calc.RGB.SmoothConical",
       "conical smoothing of an RGB map",
       {{"hInputMapRGB", K::kNeedsIn, 0, 0, "the RGB image to smooth"},
        {"hOutputMapRGB", K::kNeedsOut, 0, 0, "the smoothed image it writes"},
        {"HalfWidthAtHalfMax", K::kFloatAbove, 0, 0, "must be above 0"},
        {"Flags", K::kUnused, 0, 0, "not used"}},
       "qorvane call calc.RGB.SmoothConical --in hInputMapRGB=image.png --out hOutputMapRGB=cone.png "
       "HalfWidthAtHalfMax=2"},
      {"calc.RGB.SmoothGaussian",
       "Gaussian smoothing of an RGB map",
       {{"hInputMapRGB", K::kNeedsIn, 0, 0, "the RGB image to smooth"},
        {"hOutputMapRGB", K::kNeedsOut, 0, 0, "the smoothed image it writes"},
        {"HalfWidthAtHalfMax", K::kFloatAbove, 0, 0, "must be above 0"},
        {"Flags", K::kUnused, 0, 0, "not used"}},
       "qorvane call calc.RGB.SmoothGaussian --in hInputMapRGB=image.png --out hOutputMapRGB=soft.png "
       "HalfWidthAtHalfMax=2.5"},
      {"calc.RGB.ConvertToHSI",
       "hue, saturation and intensity of an RGB map, in the three channels of an image",
       {{"hInputMapRGB", K::kNeedsIn, 0, 0, "the RGB image"},
        {"hOutputMapHSI", K::kNeedsOut, 0, 0, "the HSI image it writes"},
        {"Flags", K::kUnused, 0, 0, "not used"}},
       "qorvane call calc.RGB.ConvertToHSI --in hInputMapRGB=image.png --out hOutputMapHSI=hsi.png"},
      {"UI.Vantrel.ClusterImage_UI",
       "the menu command \"Cluster image\": smooths an image, clusters its colours and writes "
       "NAME_clustered.bmp and NAME_centroids.csv beside it",
       {{"nClustersMax", K::kIntRange, 2, 65535, "must be 2 to 65535"},
        {"nMaxIterations", K::kIntRange, 1, 2147483647.0, "must be 1 to 2147483647"}},
       "qorvane menu \"Cluster image\" --file image.png --set nClustersMax=12 --set nMaxIterations=8"},
  };
  return table;
}

// A value as the module receives it: one not given is 0.
bool Number(const GivenArguments& given, const char* name, bool integer, double* value) {
  const auto it = given.values.find(name);
  // A missing argument is still measured against its limit: leaving out nClusters for KmeansRGB
  // gives 0, which is below 2 and breaks it.
  if (it == given.values.end()) {
    *value = 0.0;
    return true;
  }
  // Every 32-bit integer fits a double exactly, so the comparison with 2147483647.0 has no
  // rounding at the edge.
  if (integer) {
    int32_t v = 0;
    if (!ParseInt32(it->second, &v)) return false;
    *value = v;
    return true;
  }
  // "nan" is refused by the parser too: no number keeps a limit.
  float f = 0.0f;
  // The text is read as a float and then widened, so bounds are compared at float precision. A
  // refused text leaves *value alone and returns false.
  if (!ParseFloat(it->second, &f)) return false;
  *value = static_cast<double>(f);
  return true;
}

// Compares contents, not pointers, because one side is a std::string. The result points into
// f.limits and lives as long as f does.
const ArgumentLimit* FindLimit(const FunctionHelp& f, const std::string& argument) {
  for (const ArgumentLimit& l : f.limits) {
    if (argument == l.argument) return &l;
  }
  return nullptr;
}

}  // namespace

// For the numeric kinds, text that cannot be read breaks the limit: Number is tested first, and v
// is compared only after it succeeds.
bool Holds(const ArgumentLimit& limit, const GivenArguments& given) {
  double v = 0.0;
  switch (limit.kind) {
    case K::kIntRange:
      return Number(given, limit.argument, true, &v) && v >= limit.lo && v <= limit.hi;
    case K::kFloatAbove:
      return Number(given, limit.argument, false, &v) && v > limit.lo;
    case K::kFloatAtLeast:
      return Number(given, limit.argument, false, &v) && v >= limit.lo;
    // The one kind that depends on a second argument. Its bounds are fixed here, not taken from lo
    // and hi.
    case K::kFilterSize: {
      double mode = 0.0;
      if (!Number(given, "FilterMode", true, &mode)) return true;  // the mode's own limit speaks first
      if (!Number(given, limit.argument, false, &v)) return false;
      // A size of 0.5 passes with mode 3 and fails with mode 1. A mode that was not given reads as
      // 0, the box filter, and so asks for at least 1.
      return (mode == 0.0 || mode == 1.0) ? v >= 1.0 : v > 0.0;
    }
    case K::kNeedsIn:
      // Only the presence of the name is tested; the file itself is not opened here.
      return given.ins.count(limit.argument) != 0;
    case K::kNeedsOut:
      return given.outs.count(limit.argument) != 0;
    case K::kUnused:
    case K::kOptionalText:
      return true;
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler can
  // warn when a new kind has no case.
  return true;
}

const FunctionHelp* FindHelp(const std::string& name) {
  for (const FunctionHelp& f : Table()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Follows the prototype's order instead of the table's and stops at the first broken limit, so one
// call gives at most one hint.
std::string HintAfterFailure(const std::string& function, const std::vector<std::string>& prototypeOrder,
                             const GivenArguments& given, const std::string& shownAs) {
  const FunctionHelp* f = FindHelp(function);
  if (f == nullptr) return "";
  for (const std::string& name : prototypeOrder) {
    const ArgumentLimit* l = FindLimit(*f, name);
    // Arguments the table does not know are skipped, so a prototype may have more arguments than
    // the table lists.
    if (l == nullptr || Holds(*l, given)) continue;
    if (l->kind == K::kNeedsIn) return name + " needs --in " + name + "=FILE";
    if (l->kind == K::kNeedsOut) return name + " needs --out " + name + "=FILE";
    return name + " " + l->accepts + " for " + shownAs;
  }
  return "";
}

// The setting is judged alone, with no other values given, so this suits limits that depend on a
// single argument.
std::string CheckSetting(const std::string& command, const std::string& setting, const std::string& value) {
  const FunctionHelp* f = FindHelp(command);
  if (f == nullptr) return "";
  const ArgumentLimit* l = FindLimit(*f, setting);
  if (l == nullptr) return "";
  GivenArguments given;
  given.values[setting] = value;
  return Holds(*l, given) ? "" : l->accepts;
}

// Handles get the option that supplies them in front, as in "--in hMap=FILE: the RGB image to
// cluster"; the other kinds give their text unchanged.
std::string LimitText(const std::string& function, const std::string& argument) {
  const FunctionHelp* f = FindHelp(function);
  const ArgumentLimit* l = f ? FindLimit(*f, argument) : nullptr;
  if (l == nullptr) return "";
  switch (l->kind) {
    case K::kNeedsIn:
      return "--in " + argument + "=FILE: " + l->accepts;
    case K::kNeedsOut:
      return "--out " + argument + "=FILE: " + l->accepts;
    default:
      return l->accepts;
  }
}

}  // namespace qorvane
