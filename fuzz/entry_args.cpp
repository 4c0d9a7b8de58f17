// The argument lists of the calc exports of the description
// (plugin/export_args.h), drawn from the input: which export, and either its
// prototype with values at and around the limits the description gives, or
// any number of items of any type and value (integers, floats with every bit
// pattern, handles of small maps and buffers, of the list itself, of
// nothing, or random); and the return-value variable. Every call must
// return and leave no map busy, no tile locked and no host variable of the
// module's alive; a progress window cancels after a few thousand steps, so
// even an endless pass count ends.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "binding/export_table.h"
#include "binding/exports.h"
#include "host/instruments/instrumented_host.h"
#include "host/qhost.h"
#include "platform/message_box.h"
#include "plugin/export_args.h"

namespace {

void NoBox(const char*, const char*) {}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t U8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(U8()) << (8 * i);
    return v;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_entry_args: %s\n", what);
    std::abort();
  }
}

typedef QORBOOL(QOR_CALL* Export)(QHANDLE, QHANDLE);
// The registered functions that take an argument list.
struct Entry {
  const vantrel::ExportDesc* desc;
  Export fn;
};
std::vector<Entry> Entries() {
  std::vector<Entry> out;
  for (const vantrel::ExportDesc& e : vantrel::kExports) {
    if (e.hostName == nullptr || e.args == nullptr) continue;
    out.push_back(Entry{&e, reinterpret_cast<Export>(qor::FindExport(e.exportName))});
    Check(out.back().fn != nullptr, "an export of the description is not in the export table");
  }
  return out;
}

// A value at or around the limit of an argument, or any.
double NearLimit(const vantrel::ArgDesc& a, uint8_t how) {
  const double edges[] = {a.lo - 1, a.lo, a.lo + 0.5, a.hi, a.hi + 1, 0, 1, -1};
  return edges[how % 8];
}

// A count the module accepts far above what these little maps hold is long
// work for nothing new: a pass each, and a line of the log (which the host
// keeps) for every empty cluster of every pass; 65535 clusters on a few
// pixels outlast the run's memory long before the progress window cancels.
// An accepted value more than 63 above the least is brought down into
// those 64; a value past the range is refused at once and stays.
double Runnable(const vantrel::ArgDesc& a, double v) {
  if (a.limit != vantrel::ArgLimit::kIntRange || v < a.lo + 64 || v > a.hi) return v;
  return a.lo + std::fmod(v - a.lo, 64.0);
}

const int32_t kItemTypes[] = {QT_VARHANDLE, QT_INT, QT_FLOAT, QT_FLAGS, QT_VARHANDLE, QT_INT,    QT_FLOAT, QT_BOOL,
                              QT_STRING,    QT_LIST, QT_MAP,  QT_BUFFER, QT_PLUGINID,  QT_FILESEL, QT_VARHANDLE, QT_INT};
// Integers worth trying more often than chance would.
const int32_t kInts[] = {0, 1, 2, 3, -1, 65535, 65536, 0x7FFFFFFF, static_cast<int32_t>(0x80000000u), 4, 5, 1000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vantrel::SetMessageBoxSink(&NoBox), true);
  (void)quiet;
  Input in(data, size);

  qhost::InstrumentedHost host;
  host.UseExports([](const char*) -> void* { return nullptr; });
  qorInitAPI(host.Lookup(), host.PluginID());
  host.CancelProgressAt(3000);

  // Small maps: an RGB input, an unallocated map, a cluster mask (values
  // from the input, some past any cluster count), buffers of both types and
  // none, and a handle that names nothing any more.
  const int32_t w = 1 + in.U8() % 6, h = 1 + in.U8() % 6;
  const int32_t tile = (in.U8() % 4) * ((in.U8() & 1) ? 1 : 0);
  std::vector<QHANDLE> maps;
  const QHANDLE rgb = host.CreateVar(QT_MAP);
  host.InitMap(rgb, w, h, QM_RGB, tile);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (uint8_t& b : px) b = in.U8();
  host.WriteMap(rgb, px);
  const QHANDLE empty = host.CreateVar(QT_MAP);
  const QHANDLE mask = host.CreateVar(QT_MAP);
  host.InitMap(mask, w, h, QM_CLUSTER, tile);
  std::vector<uint8_t> mv(static_cast<size_t>(w) * h * 2);
  for (size_t i = 0; i < mv.size(); i += 2) mv[i] = in.U8() % 8;
  host.WriteMap(mask, mv);
  if (in.U8() & 1) host.RefuseDirect(rgb, true);
  maps = {rgb, empty, mask};
  const QHANDLE buf14 = host.CreateVar(QT_BUFFER);
  host.InitBuffer(buf14, 1 + in.U8() % 8, QB_RGBF);
  const QHANDLE buf8 = host.CreateVar(QT_BUFFER);
  host.InitBuffer(buf8, 1 + in.U8() % 8, QB_INT64);
  const QHANDLE bufNone = host.CreateVar(QT_BUFFER);
  const QHANDLE gone = host.CreateVar(QT_MAP);
  host.DeleteVar(gone);

  const QHANDLE args = host.CreateVar(QT_LIST);
  const QHANDLE handles[] = {rgb, empty, mask, buf14, buf8, bufNone, 0, args, gone, rgb, empty, mask, 0, 0, 0, 0};

  static const std::vector<Entry> entries = Entries();
  const Entry& entry = entries[in.U8() % entries.size()];
  const uint8_t shape = in.U8();
  if (shape & 1) {
    // The prototype's items, values about their limits, handles from the set.
    const vantrel::ExportDesc& d = *entry.desc;
    const int32_t n = d.nArgs - ((shape & 6) == 6 ? 1 : 0);  // now and then one short
    for (int32_t i = 0; i < n; ++i) {
      const vantrel::ArgDesc& a = d.args[i];
      const QHANDLE item = host.AddItem(args, a.typeID, a.name);
      const uint8_t how = in.U8();
      const double v = (how & 0x80) ? static_cast<double>(static_cast<int32_t>(in.U32())) : NearLimit(a, how);
      switch (a.typeID) {
        case QT_INT:
          host.SetInt(item, static_cast<int32_t>(Runnable(a, std::min(std::max(v, -2147483648.0), 2147483647.0))));
          break;
        case QT_FLOAT:
          host.SetFloat(item, static_cast<float>(v));
          break;
        case QT_FLAGS:
          host.SetFlags(item, in.U32());
          break;
        case QT_VARHANDLE:
          host.SetHandle(item, handles[how % 16]);
          break;
        default:
          break;
      }
    }
  } else {
    const int nItems = in.U8() % 9;
    for (int i = 0; i < nItems; ++i) {
      const int32_t type = kItemTypes[in.U8() % 16];
      const QHANDLE item = host.AddItem(args, type, "arg");
      const uint8_t how = in.U8();
      switch (type) {
        case QT_INT:
          host.SetInt(item, (how & 1) ? kInts[(how >> 1) % 12] : static_cast<int32_t>(in.U32()));
          break;
        case QT_FLOAT: {
          const uint32_t bits = in.U32();
          float v;
          std::memcpy(&v, &bits, sizeof v);
          host.SetFloat(item, v);
          break;
        }
        case QT_FLAGS:
          host.SetFlags(item, in.U32());
          break;
        case QT_BOOL:
          host.SetBool(item, (how & 1) != 0);
          break;
        case QT_VARHANDLE:
          host.SetHandle(item, (how & 0x80) ? static_cast<QHANDLE>(in.U32()) : handles[how % 16]);
          break;
        default:
          break;
      }
    }
  }
  const uint8_t rvalHow = in.U8();
  const QHANDLE rval = host.CreateVar(rvalHow % 8 == 0 ? QT_INT : QT_BOOL);
  const QHANDLE argsGiven = rvalHow % 16 == 1 ? rgb : (rvalHow % 16 == 2 ? 0 : args);
  const QHANDLE rvalGiven = rvalHow % 16 == 3 ? 0 : rval;

  const size_t live = host.LiveVariables();
  entry.fn(rvalGiven, argsGiven);
  Check(host.LiveVariables() == live, "the call changed the number of live host variables");
  for (QHANDLE m : maps) {
    qhost::MapInfo info;
    Check(host.GetMapInfo(m, &info), "a caller's map was deleted");
    Check(!info.busy, "a map was left busy");
    Check(info.lockedTiles == 0, "a tile was left locked");
  }
  qorUnloadAPI();
  return 0;
}
