// The names of the host functions, the texts of the call log, and the
// texts "str.GetText" hands out while they are being invalidated.
#include "host/abi/call.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace qhost {

const char* const kHostFnName[QF_COUNT] = {
#define QH_NAME(g, op) #g "." #op,
    QOR_HOST_FUNCTIONS(QH_NAME)
#undef QH_NAME
};

int HostFnIndex(const std::string& name) {
  static const std::unordered_map<std::string, int>* const index = [] {
    auto* m = new std::unordered_map<std::string, int>();
    for (int i = 0; i < QF_COUNT; ++i) (*m)[kHostFnName[i]] = i;
    return m;
  }();
  auto it = index->find(name);
  return it == index->end() ? -1 : it->second;
}

std::string ArgText(bool v) { return v ? "1" : "0"; }
std::string ArgText(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}
std::string ArgText(const char* v) { return v ? std::string(v) : std::string("(null)"); }
std::string ArgText(char* v) { return ArgText(static_cast<const char*>(v)); }
std::string ArgText(int32_t v) { return std::to_string(v); }
std::string ArgText(uint32_t v) { return std::to_string(v); }
std::string ArgText(long long v) { return std::to_string(v); }
std::string ArgText(unsigned long long v) { return std::to_string(v); }
std::string ArgText(long v) { return std::to_string(v); }
std::string ArgText(unsigned long v) { return std::to_string(v); }

const char* HandOutText(Host::Impl& H, const std::string& text) {
  Host::Impl::HandedText t;
  t.size = text.size();
  t.text.reset(new char[t.size + 1]);
  std::memcpy(t.text.get(), text.c_str(), t.size + 1);
  t.seq = H.seq;
  H.handedTexts.push_back(std::move(t));
  return H.handedTexts.back().text.get();
}

void AgeTexts(Host::Impl& H) {
  auto& texts = H.handedTexts;
  while (!texts.empty() && texts.front().overwritten) texts.pop_front();
  for (Host::Impl::HandedText& t : texts) {
    if (H.seq < t.seq + 2) break;  // the call right after "str.GetText" may still read it
    // Not a text any more, and not one that could pass for a path.
    std::memset(t.text.get(), 0x7F, t.size);
    t.overwritten = true;
  }
}

bool SetStr(Host::Impl& H, QHANDLE str, const std::string& text) {
  Var* s = H.GetVarOf(str, QT_STRING);
  if (!s) return false;
  s->text = text;
  return true;
}

}  // namespace qhost
