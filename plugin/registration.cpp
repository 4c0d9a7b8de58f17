// qorInitPlugin: tells the host which functions the module adds to its
// namespace, with their argument prototypes, and asks for the menu command.
#include <cstdint>

#include "binding/cq_var.h"
#include "binding/exports.h"
#include "binding/host_table.h"

namespace {

struct ProtoItem {
  const char* name;
  int32_t typeID;
};

struct FuncReg {
  const char* hostName;
  const char* exportName;
  const ProtoItem* items;
  int nItems;
};

// The positions here are the positions from which the entry points read.
const ProtoItem kKmeans[] = {{"hMap", QT_VARHANDLE},       {"hMask", QT_VARHANDLE},
                             {"nClusters", QT_INT},        {"nIterations", QT_INT},
                             {"hCentroids", QT_VARHANDLE}, {"Flags", QT_FLAGS},
                             {"hOptions", QT_VARHANDLE}};
const ProtoItem kIntegrate[] = {{"hImage", QT_VARHANDLE},          {"hMask", QT_VARHANDLE},
                                {"hOutputImage", QT_VARHANDLE},    {"hCentroidBuf", QT_VARHANDLE},
                                {"hCentroidCntBuf", QT_VARHANDLE}, {"nCentroids", QT_INT},
                                {"Flags", QT_FLAGS}};
const ProtoItem kSmoothEx[] = {{"hInputMapRGB", QT_VARHANDLE},
                               {"hOutputMapRGB", QT_VARHANDLE},
                               {"FilterMode", QT_INT},
                               {"SizeParam", QT_FLOAT},
                               {"Flags", QT_FLAGS}};
const ProtoItem kSmoothRadial[] = {{"hInputMapRGB", QT_VARHANDLE},
                                   {"hOutputMapRGB", QT_VARHANDLE},
                                   {"Radius", QT_FLOAT},
                                   {"Flags", QT_FLAGS}};
const ProtoItem kSmoothHwhm[] = {{"hInputMapRGB", QT_VARHANDLE},
                                 {"hOutputMapRGB", QT_VARHANDLE},
                                 {"HalfWidthAtHalfMax", QT_FLOAT},
                                 {"Flags", QT_FLAGS}};
const ProtoItem kHsi[] = {{"hInputMapRGB", QT_VARHANDLE}, {"hOutputMapHSI", QT_VARHANDLE}, {"Flags", QT_FLAGS}};

template <int N>
constexpr int Count(const ProtoItem (&)[N]) {
  return N;
}

const FuncReg kCalcFunctions[] = {
    {"calc.Vantrel.KmeansRGB", "qorKmeansRGB", kKmeans, Count(kKmeans)},
    {"calc.Vantrel.IntegrateCentroidsRGB", "qorIntegrateCentroidsRGB", kIntegrate, Count(kIntegrate)},
    {"calc.RGB.SmoothEx", "qorSmoothRGB", kSmoothEx, Count(kSmoothEx)},
    {"calc.RGB.SmoothRadial", "qorSmoothRadialRGB", kSmoothRadial, Count(kSmoothRadial)},
    {"calc.RGB.SmoothConical", "qorSmoothConicalRGB", kSmoothHwhm, Count(kSmoothHwhm)},
    {"calc.RGB.SmoothGaussian", "qorSmoothGaussianRGB", kSmoothHwhm, Count(kSmoothHwhm)},
    {"calc.RGB.ConvertToHSI", "qorRGB2HSI", kHsi, Count(kHsi)},
};

const char kCommandName[] = "UI.Vantrel.ClusterImage_UI";
const char kMenuText[] = "Cluster image";

// Asks the host's "menu.InsertItem" for the menu command; the host's answer,
// or -1 when any step fails.
int32_t RequestMenuItem() {
  CqFunc fn;
  if (!fn.GetFunc("menu.InsertItem")) return -1;
  if (!qstr_SetText(fn.m_args.GetItemI(0), kCommandName)) return -1;
  if (!qstr_SetText(fn.m_args.GetItemI(1), kMenuText)) return -1;
  const uint32_t noFlags = 0;
  const QPLUGINID plugin = qor::PluginID();
  if (!fn.m_args.SetValueI(2, QT_FLAGS, &noFlags)) return -1;
  if (!fn.m_args.SetValueI(3, QT_PLUGINID, &plugin)) return -1;
  if (!fn.m_args.SetValueI(4, QT_FLAGS, &noFlags)) return -1;
  if (!fn.Execute()) return -1;
  int32_t result = -1;
  if (!fn.m_rval.GetValueEx(&result)) return -1;
  return result;
}

}  // namespace

QORBOOL QOR_CALL qorInitPlugin(void) {
  try {
    // One prototype list for all registrations: the host copies it during
    // "func.Load", so it is emptied and refilled for the next one.
    CqList proto;
    for (const FuncReg& f : kCalcFunctions) {
      if (proto.GetHandle() != 0) {
        qlist_DelAll(proto.GetHandle());
        for (int i = 0; i < f.nItems; ++i) qlist_CreateItem(proto.GetHandle(), f.items[i].typeID, f.items[i].name);
      }
      qfunc_Load(f.hostName, f.exportName, QT_BOOL, proto.GetHandle());
    }
    // The interactive command takes no arguments and writes no return value.
    qfunc_Load(kCommandName, "qorClusterUI", QT_CMDRESULT, 0);
    RequestMenuItem();
    return 1;
  } catch (...) {
    qorReportError("Vantrel::qorInitPlugin error:\r\n - unexpected failure");
    return 0;
  }
}
