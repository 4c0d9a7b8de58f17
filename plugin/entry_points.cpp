// The exports behind the seven calc functions: each unpacks the host's
// argument list by position (export_args.h), calls its routine and stores
// the routine's success in the return value.
#include <cstdint>
#include <string>

#include "algorithms/kmeans/kmeans_option_run.h"
#include "algorithms/kmeans/kmeans_options.h"
#include "algorithms/routines.h"
#include "binding/cq_var.h"
#include "binding/exports.h"
#include "binding/flat_wrappers.h"
#include "binding/host_table.h"
#include "plugin/export_args.h"

namespace {

// Where one export's messages go and how they are prefixed. qorKmeansRGB
// reports its refusals (with two blanks before the dash); the other exports
// write theirs to the host log.
class EntryCall {
 public:
  EntryCall(const char* exportName, bool report, const char* dash)
      : m_exportName(exportName), m_report(report), m_dash(dash) {}

  // Writes "Vantrel::<export> error:\r\n<dash><ending>" to the export's channel.
  void Fail(const char* ending) const { Emit(m_report, m_dash, ending); }
  // The line for a routine that failed: always the log, one blank before the dash.
  void LogRoutineFailure(const char* ending) const { Emit(false, " - ", ending); }

  // The return value holds false until the routine's result is known.
  bool ClearRval(QHANDLE hRval, const char* ending) const {
    const uint8_t no = 0;
    if (qvar_SetValueEx(hRval, QT_BOOL, &no)) return true;
    Fail(ending);
    return false;
  }
  // "(2)": the second write of the return value, in every export's text.
  bool StoreRval(QHANDLE hRval, bool result) const {
    const uint8_t value = result ? 1 : 0;
    if (qvar_SetValueEx(hRval, QT_BOOL, &value)) return true;
    Fail("cannot set rval (2)");
    return false;
  }
  // Nothing may leave an export: an allocation failure is reported instead.
  void Unexpected() const noexcept {
    try {
      qorReportError(("Vantrel::" + std::string(m_exportName) + " error:\r\n - unexpected failure").c_str());
    } catch (...) {
      qorReportError("Vantrel error:\r\n - unexpected failure");
    }
  }

 private:
  void Emit(bool report, const char* dash, const char* ending) const {
    const std::string text = "Vantrel::" + std::string(m_exportName) + " error:\r\n" + dash + ending;
    if (report) {
      qorReportError(text.c_str());
    } else {
      qorWriteToLog(text.c_str());
    }
  }

  const char* m_exportName;
  bool m_report;
  const char* m_dash;
};

// The argument list, borrowed from the host: never deleted.
class Args {
 public:
  Args(const EntryCall& call, const vantrel::ExportDesc& desc) : m_call(call), m_desc(desc) {}
  bool Attach(QHANDLE hArgs, const char* ending) {
    if (m_list.Attach(hArgs)) return true;
    m_call.Fail(ending);
    return false;
  }
  // Reads the argument at `index` with its host type into a local set to 0
  // first; a failed read is reported with the argument's message.
  template <typename T>
  bool Read(int32_t index, T* value) {
    *value = T();
    const vantrel::ArgSpec& a = m_desc.args[index];
    if (m_list.GetValueI(index, a.typeID, value)) return true;
    m_call.Fail(a.missing);
    return false;
  }

 private:
  const EntryCall& m_call;
  const vantrel::ExportDesc& m_desc;
  CqList m_list;
};

// The smoothing exports and qorRGB2HSI share everything but their size item
// and their routine: SmoothEx reads its mode, the other three smoothings
// have theirs fixed, ConvertToHSI has neither mode nor size.
enum class MapExport { kSmoothEx, kSmoothFixedMode, kHsi };

QORBOOL RunMapExport(const vantrel::ExportDesc& desc, QHANDLE hRval, QHANDLE hArgs, MapExport kind,
                     vantrel::FilterMode fixedMode) {
  const EntryCall call(desc.exportName, false, " - ");
  try {
    if (!call.ClearRval(hRval, "cannot set rval")) return 0;
    Args args(call, desc);
    if (!args.Attach(hArgs, "cannot attach argument list")) return 0;
    QHANDLE hInput = 0, hOutput = 0;
    if (!args.Read(vantrel::kMapInput, &hInput)) return 0;
    if (!args.Read(vantrel::kMapOutput, &hOutput)) return 0;
    int32_t index = vantrel::kMapOutput + 1;
    int32_t mode = fixedMode;
    float size = 0.0f;
    if (kind == MapExport::kSmoothEx) {
      if (!args.Read(index++, &mode)) return 0;
    }
    if (kind != MapExport::kHsi) {
      if (!args.Read(index++, &size)) return 0;
    }
    uint32_t flags = 0;  // read, and required, but not used
    if (!args.Read(index, &flags)) return 0;

    bool ok;
    if (kind == MapExport::kHsi) {
      ok = RGB2HSI(hInput, hOutput);
      if (!ok) call.LogRoutineFailure("call to RGB2HSI failed");
    } else {
      ok = FilterRGB(hInput, hOutput, mode, size);
      if (!ok) call.LogRoutineFailure("call to SmoothRGB failed");
    }
    return call.StoreRval(hRval, ok) ? 1 : 0;
  } catch (...) {
    call.Unexpected();
    return 0;
  }
}

}  // namespace

QORBOOL QOR_CALL qorKmeansRGB(QHANDLE hRval, QHANDLE hArgs) {
  const vantrel::ExportDesc& desc = vantrel::kKmeansExport;
  // qorKmeansRGB's texts are reported, with two blanks before the dash, and
  // its first return-value write says "(1)". Scripts match them as they are.
  const EntryCall call(desc.exportName, true, "  - ");
  try {
    if (!call.ClearRval(hRval, "cannot set rval (1)")) return 0;
    Args args(call, desc);
    if (!args.Attach(hArgs, "cannot attach args")) return 0;

    QHANDLE hMap = 0, hMask = 0, hCentroids = 0, hOptions = 0;
    int32_t nClusters = 0, nIterations = 0;
    uint32_t flags = 0;
    // Each value is checked right after it is read, before the next read.
    if (!args.Read(vantrel::kKmMap, &hMap)) return 0;
    if (hMap == 0) {
      call.Fail("invalid hMap arg");
      return 0;
    }
    if (!args.Read(vantrel::kKmMask, &hMask)) return 0;
    if (hMask == 0) {
      call.Fail("invalid hMask arg");
      return 0;
    }
    if (!args.Read(vantrel::kKmClusters, &nClusters)) return 0;
    if (nClusters <= 1) {
      call.Fail("invalid nClustersMax value");
      return 0;
    }
    if (!args.Read(vantrel::kKmIterations, &nIterations)) return 0;
    if (nIterations <= 1) {
      call.Fail("invalid nMaxIterations value");
      return 0;
    }
    if (!args.Read(vantrel::kKmCentroids, &hCentroids)) return 0;
    if (hCentroids == 0) {
      call.Fail("invalid hCentroids arg");
      return 0;
    }
    if (!args.Read(vantrel::kKmFlags, &flags)) return 0;
    if (!args.Read(vantrel::kKmOptions, &hOptions)) return 0;
    // Options come as a string variable; a null handle, another variable or
    // a string without words leaves the call as it has always been (a
    // handle the host knows no type of names no variable: callers have long
    // passed what they liked here). A host that cannot tell the type at all,
    // or a string whose text cannot be had, fails the read; a word that
    // cannot be taken refuses the call. Both before any map is touched.
    vantrel::KmeansOptions options;
    if (hOptions != 0) {
      const int32_t type = qvar_GetTypeID(hOptions);
      if (qor::g_hostFn[QF_var_GetTypeID] == nullptr) {
        call.Fail("cannot get hOptions arg");
        return 0;
      }
      if (type == QT_STRING) {
        const char* text = qstr_GetText(hOptions);
        if (text == nullptr) {
          call.Fail("cannot get hOptions arg");
          return 0;
        }
        std::string bad;
        if (!vantrel::ParseKmeansOptions(text, &options, &bad)) {
          call.Fail(("invalid option '" + bad + "'").c_str());
          return 0;
        }
      }
    }
    if (options.init == vantrel::KmeansInit::kGiven) {
      const std::string refusal = vantrel::GivenCentroidsRefusal(hCentroids, nClusters);
      if (!refusal.empty()) {
        call.Fail(refusal.c_str());
        return 0;
      }
    }

    const bool ok = KmeansRGB(hMap, hMask, nClusters, nIterations, hCentroids, &options);
    if (!ok) call.LogRoutineFailure("call to KmeansRGB failed");
    return call.StoreRval(hRval, ok) ? 1 : 0;
  } catch (...) {
    call.Unexpected();
    return 0;
  }
}

QORBOOL QOR_CALL qorIntegrateCentroidsRGB(QHANDLE hRval, QHANDLE hArgs) {
  const vantrel::ExportDesc& desc = vantrel::kIntegrateExport;
  const EntryCall call(desc.exportName, false, " - ");
  try {
    if (!call.ClearRval(hRval, "cannot set rval")) return 0;
    Args args(call, desc);
    if (!args.Attach(hArgs, "cannot attach argument list")) return 0;

    // No value is checked: null output and buffer handles mean something to the routine.
    QHANDLE hImage = 0, hMask = 0, hOutput = 0, hCentroids = 0, hCounts = 0;
    int32_t nCentroids = 0;
    uint32_t flags = 0;
    if (!args.Read(vantrel::kIcImage, &hImage)) return 0;
    if (!args.Read(vantrel::kIcMask, &hMask)) return 0;
    if (!args.Read(vantrel::kIcOutput, &hOutput)) return 0;
    if (!args.Read(vantrel::kIcCentroids, &hCentroids)) return 0;
    if (!args.Read(vantrel::kIcCounts, &hCounts)) return 0;
    if (!args.Read(vantrel::kIcCentroidCount, &nCentroids)) return 0;
    if (!args.Read(vantrel::kIcFlags, &flags)) return 0;

    // The routine reports its own failure: no line of ours for it.
    const bool ok = IntegrateCentroidsRGB(hImage, hMask, hOutput, hCentroids, hCounts, nCentroids);
    return call.StoreRval(hRval, ok) ? 1 : 0;
  } catch (...) {
    call.Unexpected();
    return 0;
  }
}

QORBOOL QOR_CALL qorSmoothRGB(QHANDLE hRval, QHANDLE hArgs) {
  return RunMapExport(vantrel::kSmoothExExport, hRval, hArgs, MapExport::kSmoothEx, vantrel::kFilterBox);
}

QORBOOL QOR_CALL qorSmoothRadialRGB(QHANDLE hRval, QHANDLE hArgs) {
  return RunMapExport(vantrel::kSmoothRadialExport, hRval, hArgs, MapExport::kSmoothFixedMode,
                      vantrel::kFilterCircular);
}

QORBOOL QOR_CALL qorSmoothConicalRGB(QHANDLE hRval, QHANDLE hArgs) {
  return RunMapExport(vantrel::kSmoothConicalExport, hRval, hArgs, MapExport::kSmoothFixedMode,
                      vantrel::kFilterConical);
}

QORBOOL QOR_CALL qorSmoothGaussianRGB(QHANDLE hRval, QHANDLE hArgs) {
  return RunMapExport(vantrel::kSmoothGaussianExport, hRval, hArgs, MapExport::kSmoothFixedMode,
                      vantrel::kFilterGaussian);
}

QORBOOL QOR_CALL qorRGB2HSI(QHANDLE hRval, QHANDLE hArgs) {
  return RunMapExport(vantrel::kHsiExport, hRval, hArgs, MapExport::kHsi, vantrel::kFilterBox);
}
