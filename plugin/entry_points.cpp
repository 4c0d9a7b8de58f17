// The exports behind the seven calc functions: each unpacks the host's
// argument list by position (export_args.h), calls its routine and stores
// the routine's success in the return value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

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
      : exportName_(exportName), report_(report), dash_(dash) {}

  // Writes "Vantrel::<export> error:\r\n<dash><ending>" to the export's channel.
  void Fail(const char* ending) const { Emit(report_, dash_, ending); }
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
      qorReportError(("Vantrel::" + std::string(exportName_) + " error:\r\n - unexpected failure").c_str());
    } catch (...) {
      qorReportError("Vantrel error:\r\n - unexpected failure");
    }
  }

 private:
  void Emit(bool report, const char* dash, const char* ending) const {
    const std::string text = "Vantrel::" + std::string(exportName_) + " error:\r\n" + dash + ending;
    if (report) {
      qorReportError(text.c_str());
    } else {
      qorWriteToLog(text.c_str());
    }
  }

  const char* exportName_;
  bool report_;
  const char* dash_;
};

// The argument list, borrowed from the host: never deleted.
class Args {
 public:
  Args(const EntryCall& call, const vantrel::FunctionDesc& desc) : call_(call), desc_(desc) {}
  bool Attach(QHANDLE hArgs, const char* ending) {
    if (list_.Attach(hArgs)) return true;
    call_.Fail(ending);
    return false;
  }
  // Reads the argument at `index` with its host type into a local set to 0
  // first; a failed read is reported with the argument's message.
  template <typename T>
  bool Read(int32_t index, T* value) {
    *value = T();
    const vantrel::ArgDesc& a = desc_.args[index];
    if (list_.GetValueI(index, a.typeID, value)) return true;
    call_.Fail(a.missing);
    return false;
  }

 private:
  const EntryCall& call_;
  const vantrel::FunctionDesc& desc_;
  CqList list_;
};

// One argument as read, in the member of its host type.
struct Slot {
  QHANDLE h;
  int32_t i;
  float f;
  uint32_t u;
};
// The host type that carries a routine's parameter of type T (-1: none).
template <typename T>
constexpr int32_t HostTypeOf() {
  if constexpr (std::is_same_v<T, QHANDLE>) return QT_VARHANDLE;
  if constexpr (std::is_same_v<T, int32_t>) return QT_INT;
  if constexpr (std::is_same_v<T, float>) return QT_FLOAT;
  return -1;
}
template <typename T>
T SlotValue(const Slot& s) {
  if constexpr (std::is_same_v<T, QHANDLE>) {
    return s.h;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return s.i;
  } else {
    return s.f;
  }
}

// The position of the routine's parameter k among the arguments; nArgs if none.
constexpr int32_t UsedArg(const vantrel::FunctionDesc& f, size_t k) {
  for (int32_t i = 0; i < f.nArgs; ++i) {
    if (f.args[i].role == vantrel::ArgRole::kUnused) continue;
    if (k-- == 0) return i;
  }
  return f.nArgs;
}

template <typename Fn>
struct Routine;
template <typename... P>
struct Routine<bool (*)(P...)> {
  // Whether export I's used arguments are these parameters, in this order.
  template <size_t I, size_t... K>
  static constexpr bool Agree(std::index_sequence<K...>) {
    constexpr const vantrel::ExportDesc& d = vantrel::kExports[I];
    return UsedArg(d, sizeof...(P)) == d.nArgs && ((UsedArg(d, K) < d.nArgs) && ...) &&
           ((d.args[UsedArg(d, K)].typeID == HostTypeOf<P>()) && ...);
  }
  template <size_t I>
  static constexpr bool AgreesWith() {
    return Agree<I>(std::index_sequence_for<P...>());
  }
  template <size_t I, size_t... K>
  static bool Call(bool (*routine)(P...), const Slot* slots, std::index_sequence<K...>) {
    return routine(SlotValue<P>(slots[UsedArg(vantrel::kExports[I], K)])...);
  }
  template <size_t I>
  static bool Call(bool (*routine)(P...), const Slot* slots) {
    return Call<I>(routine, slots, std::index_sequence_for<P...>());
  }
};

// The entry point of export I of the description (kExports) whose routine R
// takes the arguments as they come, less those the description says are not
// used, and reports its own failure: every argument is read in order with
// its host type, then the routine is called and its success stored. A
// routine whose parameters are not the description's arguments does not
// compile.
template <size_t I, auto R>
QORBOOL RunRoutineEntry(QHANDLE hRval, QHANDLE hArgs) {
  static_assert(I < vantrel::kExportCount, "no export of that name");
  static constexpr const vantrel::ExportDesc& desc = vantrel::kExports[I];
  static_assert(Routine<decltype(R)>::template AgreesWith<I>(),
                "the routine's parameters are not the description's arguments");
  const EntryCall call(desc.exportName, false, " - ");
  try {
    if (!call.ClearRval(hRval, "cannot set rval")) return 0;
    Args args(call, desc);
    if (!args.Attach(hArgs, "cannot attach argument list")) return 0;
    Slot slots[desc.nArgs] = {};
    for (int32_t i = 0; i < desc.nArgs; ++i) {
      bool read = false;
      switch (desc.args[i].typeID) {
        case QT_VARHANDLE: read = args.Read(i, &slots[i].h); break;
        case QT_INT: read = args.Read(i, &slots[i].i); break;
        case QT_FLOAT: read = args.Read(i, &slots[i].f); break;
        default: read = args.Read(i, &slots[i].u); break;
      }
      if (!read) return 0;
    }
    const bool ok = Routine<decltype(R)>::template Call<I>(R, slots);
    return call.StoreRval(hRval, ok) ? 1 : 0;
  } catch (...) {
    call.Unexpected();
    return 0;
  }
}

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
  constexpr const vantrel::ExportDesc& desc = vantrel::ExportNamed("qorKmeansRGB");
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
  // No value is checked: null output and buffer handles mean something to
  // the routine, and it reports its own failure.
  return RunRoutineEntry<vantrel::ExportIndex("qorIntegrateCentroidsRGB"), &IntegrateCentroidsRGB>(hRval, hArgs);
}

QORBOOL QOR_CALL qorSmoothRGB(QHANDLE hRval, QHANDLE hArgs) {
  constexpr const vantrel::ExportDesc& desc = vantrel::ExportNamed("qorSmoothRGB");
  return RunMapExport(desc, hRval, hArgs, MapExport::kSmoothEx, vantrel::kFilterBox);
}

QORBOOL QOR_CALL qorSmoothRadialRGB(QHANDLE hRval, QHANDLE hArgs) {
  constexpr const vantrel::ExportDesc& desc = vantrel::ExportNamed("qorSmoothRadialRGB");
  return RunMapExport(desc, hRval, hArgs, MapExport::kSmoothFixedMode, vantrel::kFilterCircular);
}

QORBOOL QOR_CALL qorSmoothConicalRGB(QHANDLE hRval, QHANDLE hArgs) {
  constexpr const vantrel::ExportDesc& desc = vantrel::ExportNamed("qorSmoothConicalRGB");
  return RunMapExport(desc, hRval, hArgs, MapExport::kSmoothFixedMode, vantrel::kFilterConical);
}

QORBOOL QOR_CALL qorSmoothGaussianRGB(QHANDLE hRval, QHANDLE hArgs) {
  constexpr const vantrel::ExportDesc& desc = vantrel::ExportNamed("qorSmoothGaussianRGB");
  return RunMapExport(desc, hRval, hArgs, MapExport::kSmoothFixedMode, vantrel::kFilterGaussian);
}

QORBOOL QOR_CALL qorRGB2HSI(QHANDLE hRval, QHANDLE hArgs) {
  constexpr const vantrel::ExportDesc& desc = vantrel::ExportNamed("qorRGB2HSI");
  return RunMapExport(desc, hRval, hArgs, MapExport::kHsi, vantrel::kFilterBox);
}
