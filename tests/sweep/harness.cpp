#include "tests/sweep/harness.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "algorithms/random15.h"
#include "binding/exports.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;

namespace sweep {

bool ScriptUi::ChooseFile(const std::string&, const std::string&, std::string* path) {
  *path = file;
  return true;
}

bool ScriptUi::EditList(const std::string&, qhost::Host& host, QHANDLE list) {
  for (const auto& s : settings) {
    const QHANDLE item = host.ListItemByName(list, s.first);
    if (item != 0) host.SetInt(item, s.second);
  }
  return true;
}

std::vector<std::string> HostFunctionNames() { return std::vector<std::string>(kQorFnNames, kQorFnNames + QF_COUNT); }

QHANDLE NewRgbMap(qhost::Host& h, int32_t w, int32_t hgt, uint32_t seed, int32_t tileSize) {
  const QHANDLE m = h.CreateVar(QT_MAP);
  h.InitMap(m, w, hgt, QM_RGB, tileSize);
  std::vector<uint8_t> px(static_cast<size_t>(w) * hgt * 3);
  uint32_t s = seed * 2654435761u + 7u;
  for (uint8_t& b : px) {
    s = s * 1664525u + 1013904223u;
    // The top byte is used because the low bits of this generator repeat quickly; the lowest one
    // merely alternates.
    b = static_cast<uint8_t>(s >> 24);
  }
  h.WriteMap(m, px);
  return m;
}

QHANDLE NewMaskMap(qhost::Host& h, int32_t w, int32_t hgt, int32_t nClusters, int32_t tileSize) {
  const QHANDLE m = h.CreateVar(QT_MAP);
  h.InitMap(m, w, hgt, QM_CLUSTER, tileSize);
  std::vector<uint8_t> px(static_cast<size_t>(w) * hgt * 2);
  for (size_t i = 0; i < px.size() / 2; ++i) {
    // nClusters must be above 0. With 5 clusters the indices begin 0, 2, 4, 2, 4: the i / 3 term
    // shifts the pattern every third pixel.
    const uint16_t v = static_cast<uint16_t>((i * 7 + i / 3) % static_cast<size_t>(nClusters));
    px[2 * i] = static_cast<uint8_t>(v & 0xFF);
    px[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  h.WriteMap(m, px);
  return m;
}

QHANDLE NewArgList(qhost::Host& h, const std::vector<Arg>& items) {
  const QHANDLE list = h.CreateVar(QT_LIST);
  for (const Arg& a : items) {
    const QHANDLE item = h.AddItem(list, a.type, a.name);
    switch (a.type) {
      case QT_INT:
        h.SetInt(item, static_cast<int32_t>(a.number));
        break;
      case QT_FLOAT:
        h.SetFloat(item, static_cast<float>(a.number));
        break;
      case QT_FLAGS:
        h.SetFlags(item, static_cast<uint32_t>(a.number));
        break;
      case QT_VARHANDLE:
        h.SetHandle(item, a.handle);
        break;
      default:
        break;
    }
  }
  return list;
}

Figures& Totals() {
  static Figures f;
  return f;
}

namespace {

bool NamesAnError(const std::string& text) {
  std::string lower(text);
  // The cast matters: std::tolower is undefined for negative values other than EOF, which a plain
  // char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("error") != std::string::npos || lower.find("warning") != std::string::npos;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A marker, so that a file never written differs from an empty one.
  if (!in) return "<no file>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t ItemBytes(int32_t itemType) {
  switch (itemType) {
    case QB_INT64:
      return 8;
    case QB_RGBF:
      return 12;
    default:
      return 0;
  }
}

std::string Snapshot(const Scenario& s, World& w) {
  std::string out;
  for (QHANDLE m : w.outputs) {
    qhost::MapInfo info;
    if (!w.host.GetMapInfo(m, &info)) {
      out += "map gone;";
      continue;
    }
    out += "map " + std::to_string(info.mapType) + " " + std::to_string(info.width) + "x" +
           std::to_string(info.height) + ":";
    const std::vector<uint8_t> px = w.host.ReadMap(m);
    out.append(px.begin(), px.end());
    out += ";";
  }
  for (QHANDLE b : w.buffers) {
    const int32_t type = w.host.BufferItemType(b);
    const int32_t n = w.host.BufferItems(b);
    out += "buffer " + std::to_string(type) + " x" + std::to_string(n) + ":";
    const void* data = w.host.BufferData(b);
    if (data != nullptr && n > 0) out.append(static_cast<const char*>(data), ItemBytes(type) * static_cast<size_t>(n));
    out += ";";
  }
  for (const std::string& f : w.files) out += "file " + f + ":" + ReadFile(f) + ";";
  if (s.extraSnapshot) out += s.extraSnapshot(w);
  return out;
}

}  // namespace

Outcome RunOnce(const Scenario& s, uint64_t failAt, const std::string& removedName) {
  Outcome o;
  o.failAt = failAt;
  auto w = std::make_unique<World>();
  qhost::InstrumentedHost& h = w->host;
  h.UseExports(&vtest::StaticExport);
  h.SetUi(&w->ui);
  h.InvalidateTexts(true);  // a host text kept past its use reads garbage
  if (!removedName.empty()) h.RemoveName(removedName);
  qorUnloadAPI();  // as in a process that has just loaded the module
  if (!s.bindsItself) qorInitAPI(h.Lookup(), h.PluginID());
  if (s.prepare) s.prepare(*w);
  for (const std::string& f : w->files) fs::remove(f);

  h.ClearMessages();
  vtest::MessageBoxes().clear();
  vantrel::SetRandomState(20240611u);  // the clustering starts the same in every run
  const size_t live = h.LiveVariables();
  h.ClearCallLog();
  h.EnableCallLog(failAt != 0);
  h.ResetCallCount();
  if (failAt != 0) h.FailNthCall(failAt);

  o.returned = s.call(*w) != 0;

  o.calls = h.CallCount();
  h.ClearFaults();
  h.EnableCallLog(false);
  if (failAt != 0) {
    for (const qhost::HostCall& c : h.CallLog()) o.callNames.push_back(c.name);
  }
  if (failAt != 0 && failAt <= h.CallLog().size()) {
    o.failedCallValid = true;
    o.failedCall = h.CallLog()[failAt - 1];
    if (!o.failedCall.args.empty()) {
      o.failedCallHandle = static_cast<QHANDLE>(std::strtoull(o.failedCall.args[0].c_str(), nullptr, 10));
      if (o.failedCall.name == "var.Delete" && h.TypeOf(o.failedCallHandle) == QT_LIST) {
        o.failedListItems = static_cast<int64_t>(h.ListSize(o.failedCallHandle));
      }
    }
  }

  o.success = o.returned;
  if (s.hasRval) {
    bool v = false;
    o.success = o.returned && h.GetBool(w->rval, &v) && v;
  }
  o.leaked = static_cast<int64_t>(h.LiveVariables()) - static_cast<int64_t>(live);
  if (s.hostKept) o.leaked -= s.hostKept(*w);
  for (size_t i = 0; i < w->maps.size(); ++i) {
    qhost::MapInfo info;
    if (!h.GetMapInfo(w->maps[i], &info)) {
      o.busyOrLocked.push_back("map " + std::to_string(i) + " deleted");
      continue;
    }
    if (info.busy) o.busyOrLocked.push_back("map " + std::to_string(i) + " busy");
    if (info.lockedTiles != 0) {
      o.busyOrLocked.push_back("map " + std::to_string(i) + ": " + std::to_string(info.lockedTiles) +
                               " tiles locked");
    }
  }
  for (const std::string& r : h.Reports()) {
    o.messages.push_back("report: " + r);
    o.errors.push_back(o.messages.back());
  }
  for (const std::string& b : vtest::MessageBoxes()) {
    o.messages.push_back("box: " + b);
    o.errors.push_back(o.messages.back());
  }
  for (const std::string& l : h.Logs()) {
    o.messages.push_back("log: " + l);
    if (NamesAnError(l)) o.errors.push_back(o.messages.back());
  }
  o.errorMessage = !o.errors.empty();
  o.snapshot = Snapshot(s, *w);
  o.contractErrors = h.ContractErrors();

  for (const std::string& f : w->files) fs::remove(f);
  qorUnloadAPI();
  return o;
}

// Compares with multiplicity: if clean has one A and o has two, the second A is new. Errors that o
// lacks do not count.
bool NewError(const Outcome& clean, const Outcome& o) {
  std::multiset<std::string> seen(clean.errors.begin(), clean.errors.end());
  for (const std::string& e : o.errors) {
    auto it = seen.find(e);
    if (it == seen.end()) return true;
    seen.erase(it);
  }
  return false;
}

}  // namespace sweep
