// qorClusterUI, the "Cluster image" command: asks for an image and two
// settings, smooths the image, clusters the smoothed copy, averages the
// original colours over the clusters and writes a clustered bitmap and a
// table of the clusters beside the image.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "algorithms/routines.h"
#include "binding/cq_map.h"
#include "binding/cq_var.h"
#include "binding/exports.h"
#include "binding/host_table.h"
#include "platform/replace_file.h"
#include "plugin/export_args.h"

namespace {

// The dialog's settings, their defaults and ranges (export_args.h).
constexpr const vantrel::ArgDesc& kClusters = vantrel::kClusterSettings[vantrel::kCuClusters];
constexpr const vantrel::ArgDesc& kIterations = vantrel::kClusterSettings[vantrel::kCuIterations];

void ReportCommandError(const char* what) {
  qorReportError((std::string("Vantrel::qorClusterUI error:\r\n - ") + what).c_str());
}

// Writes the table of the non-empty clusters, through a temporary beside
// its final name that is renamed into place only once it is complete, so a
// failed write leaves neither a truncated table nor a lost older one.
bool WriteCentroidTable(const std::string& path, const QorRGBf* centroids, const int64_t* counts, int32_t n) {
  std::string table = "ID, cnt, R, G, B,\n";
  char line[160];
  for (int32_t i = 0; i < n; ++i) {
    if (counts[i] <= 0) continue;
    std::snprintf(line, sizeof line, "%d, %" PRId64 ", %.0f, %.0f, %.0f,\n", i, counts[i],
                  static_cast<double>(centroids[i].r), static_cast<double>(centroids[i].g),
                  static_cast<double>(centroids[i].b));
    table += line;
  }
  std::string reason;
  return vantrel::ReplaceFileContents(path, table.data(), table.size(), true, &reason);
}

bool RunClusterCommand() {
  // The image file.
  CqFileSel fileSel;
  if (fileSel.GetHandle() == 0) return true;
  fileSel.Init();
  if (!fileSel.EditUI("Select image file")) return true;  // cancelled: not an error
  CqStr path;
  fileSel.GetPathA(path.GetHandle());

  // The settings, always offered with the defaults.
  CqList settings;
  int32_t nClustersMax = kClusters.initial;
  int32_t nMaxIterations = kIterations.initial;
  settings.SetValueA(kClusters.name, &nClustersMax);
  settings.SetValueA(kIterations.name, &nMaxIterations);
  if (!settings.EditUI("Clustering settings")) return true;
  settings.GetValueA(kClusters.name, &nClustersMax);  // a failed read keeps the default
  settings.GetValueA(kIterations.name, &nMaxIterations);

  // The cluster count first.
  if (!vantrel::Within(kClusters, nClustersMax)) {
    ReportCommandError("invalid cluster count");
    return false;
  }
  if (!vantrel::Within(kIterations, nMaxIterations)) {
    ReportCommandError("invalid iteration limit");
    return false;
  }

  // The image, as an RGB map.
  CqMap image;
  const char* pathText = path.GetText();  // read by the next host call, the load
  if (image.GetHandle() == 0 || !image.LoadFile(pathText != nullptr ? pathText : "")) {
    ReportCommandError("call to CqMap::LoadFile failed");
    return false;
  }

  // Smooth, then cluster the smoothed copy.
  CqMap smoothed;
  CqMap mask;
  const int32_t width = image.GetWidth();
  const int32_t height = image.GetHeight();
  CqBuffer centroids;
  CqBuffer counts;
  // A smoothing that was cancelled or failed part-way would be clustered
  // half-smoothed and written out as if all were well: stop here instead.
  if (!FilterRGB(image.GetHandle(), smoothed.GetHandle(), vantrel::kFilterConical, 2.0f)) {
    ReportCommandError("call to FilterRGB failed");
    return false;
  }
  if (!KmeansRGB(smoothed.GetHandle(), mask.GetHandle(), nClustersMax, nMaxIterations, centroids.GetHandle())) {
    ReportCommandError("call to KmeansRGB failed");
    return false;
  }

  // KmeansRGB typed the centroid buffer with nClustersMax items;
  // IntegrateCentroidsRGB fills those same items in place, so this pointer
  // then reads the means.
  const auto* means = static_cast<const QorRGBf*>(centroids.GetPtr());

  // The clustered map, always one block, then the means of the
  // unsmoothed colours over the clusters found on the smoothed ones.
  // The image's horizontal scale is asked for first, then its wrap flag:
  // the host sees its calls in that order, whatever order the compiler
  // gives the arguments of one call.
  CqMap clustered;
  const float horizScale = image.GetHorizScale();
  const bool wrapFlag = image.GetWrapFlag();
  if (!clustered.Init(width, height, QM_RGB, horizScale, wrapFlag)) {
    qorReportError("qorClusterUI error:\r\n - cannot initialise mask rgb");
    return false;
  }
  if (!IntegrateCentroidsRGB(image.GetHandle(), mask.GetHandle(), clustered.GetHandle(), centroids.GetHandle(),
                             counts.GetHandle(), nClustersMax)) {
    ReportCommandError("call to IntegrateCentroidsRGB failed");
    return false;
  }

  // The counts, nClustersMax items as IntegrateCentroidsRGB made them.
  // Without both sets of items there is nothing true to write: stop before
  // any file is written rather than leave a bitmap without its table.
  const auto* sizes = static_cast<const int64_t*>(counts.GetPtr());
  if (means == nullptr || sizes == nullptr) {
    ReportCommandError("cannot read the cluster buffers");
    return false;
  }

  // The output names, from the path without its extension. Without a
  // base name the files would land under bare suffixes in whatever folder the
  // host runs in, replacing files there: nothing is written then.
  // The path's text is asked for again and copied at once: a text the host
  // hands out is only good until it is called again, and both the routines
  // since the load and qfile_TrimExt itself call it many times.
  CqStr baseName;
  const char* pathNow = path.GetText();
  const std::string pathCopy = pathNow != nullptr ? pathNow : "";
  const char* baseText = nullptr;
  if (pathNow == nullptr || !qfile_TrimExt(baseName.GetHandle(), pathCopy.c_str()) ||
      (baseText = baseName.GetText()) == nullptr || *baseText == '\0') {
    ReportCommandError("cannot form the output file names");
    return false;
  }
  const std::string base(baseText);
  const std::string bitmapName = base + "_clustered.bmp";

  // The bitmap, in the host's "bmp" format.
  const QHANDLE format = qformat_GetFormatList2(clustered.GetHandle());
  if (format == 0) {
    // "outut" is the command's text as users and their scripts know it: not
    // a typo to fix.
    ReportCommandError("cannot get outut file format handle");
    return false;
  }
  if (clustered.GetHandle() == 0 || !clustered.SaveFile(bitmapName.c_str(), format)) {
    ReportCommandError("cannot save output image");
    return false;
  }

  // The table. Without it the run is not complete, though the bitmap is
  // whole and stays.
  if (!WriteCentroidTable(base + "_centroids.csv", means, sizes, nClustersMax)) {
    ReportCommandError("cannot write the centroid table");
    return false;
  }
  return true;
}

}  // namespace

QORBOOL QOR_CALL qorClusterUI(QHANDLE, QHANDLE) {
  try {
    return RunClusterCommand() ? 1 : 0;
  } catch (...) {
    qorReportError("Vantrel::qorClusterUI error:\r\n - unexpected failure");
    return 0;
  }
}
