// FilterRGB in its four modes and RGB2HSI, through the host's registered
// functions, as a script would call them.
#include <string>

#include "bench_common.h"

namespace {

using vbench::Case;
using vbench::MapForm;

// The side of the benchmark map by path: the per-pixel host calls make the
// two host paths slow, so they run on a smaller map (the per-pixel cost does
// not depend on the size).
int32_t SideFor(MapForm form, bool heavy) {
  if (form == MapForm::kBlock) return vbench::kMapSide;
  return heavy ? 256 : 1024;
}

bool SetArg(qhost::Host& host, QHANDLE args, const char* name, QHANDLE v) {
  return host.SetHandle(host.ListItemByName(args, name), v);
}

// One call of a registered map function from input to output; the return
// value must be true.
bool CallMapFunction(const char* function, QHANDLE in, QHANDLE out, int32_t mode, float size) {
  qhost::Host& host = vbench::TheHost();
  const QHANDLE args = host.NewArgList(function);
  if (args == 0) return false;
  bool ok = SetArg(host, args, "hInputMapRGB", in);
  ok = ok && (SetArg(host, args, "hOutputMapRGB", out) || SetArg(host, args, "hOutputMapHSI", out));
  if (QHANDLE item = host.ListItemByName(args, "FilterMode")) ok = ok && host.SetInt(item, mode);
  if (QHANDLE item = host.ListItemByName(args, "SizeParam")) ok = ok && host.SetFloat(item, size);
  QHANDLE rval = 0;
  ok = ok && host.Execute(function, args, &rval);
  bool result = false;
  ok = ok && host.GetBool(rval, &result) && result;
  host.DeleteVar(rval);
  host.DeleteVar(args);
  return ok;
}

void RunMapBench(benchmark::State& state, const Case& c, MapForm form, int32_t side, const char* function,
                 int32_t mode, float size) {
  qhost::Host& host = vbench::TheHost();
  const QHANDLE in = vbench::AerialMap(form, side);
  // The output is allocated beforehand, as a caller that reuses its maps
  // would have it; the routine then only writes pixels.
  const QHANDLE out = vbench::NewMap(form, side, QM_RGB);
  vbench::CallTimer timer(state);
  for (auto _ : state) {
    // The host keeps every message (the host paths warn of the refused
    // direct interface on each call): emptied outside the timed call.
    host.ClearMessages();
    timer.Start();
    const bool ok = CallMapFunction(function, in, out, mode, size);
    timer.Stop();
    if (!ok) {
      state.SkipWithError("the routine failed");
      break;
    }
  }
  vbench::Report(state, c, timer, static_cast<double>(side) * side);
  host.DeleteVar(out);
}

struct FilterCase {
  int32_t mode;
  float size;
};

const int kRegistered = [] {
  const FilterCase cases[] = {{0, 1}, {0, 2}, {0, 5}, {1, 1}, {1, 2}, {1, 5},
                              {2, 1}, {2, 2}, {2, 5}, {3, 1}, {3, 2}, {3, 5}};
  for (MapForm form : vbench::kAllForms) {
    for (const FilterCase& fc : cases) {
      const bool heavy = true;
      const int32_t side = SideFor(form, heavy);
      const std::string base = std::string("BM_Filter/") + vbench::MapFormName(form) +
                               "/mode:" + std::to_string(fc.mode) + "/S:" + vbench::NumName(fc.size);
      vbench::RegisterPair(base, [form, side, fc](benchmark::State& s, const Case& c) {
        RunMapBench(s, c, form, side, "calc.RGB.SmoothEx", fc.mode, fc.size);
      }, form == MapForm::kBlock ? 0 : 1);
    }
    const int32_t side = SideFor(form, false);
    vbench::RegisterPair(std::string("BM_HSI/") + vbench::MapFormName(form),
                         [form, side](benchmark::State& s, const Case& c) {
                           RunMapBench(s, c, form, side, "calc.RGB.ConvertToHSI", 0, 0.0f);
                         });
  }
  return 0;
}();

}  // namespace
