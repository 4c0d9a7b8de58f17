// The functions reachable through "func.GetFunc": the host's own script
// functions and those a module registers, and the menu they fill.
#include "host/model/impl.h"

namespace qhost {

// The position found doubles as the function's identity: a function variable keeps it in func.
// Entries here are appended or updated in place, so a stored position keeps naming the same
// function.
int Host::Impl::FindFunc(const std::string& name) const {
  for (size_t i = 0; i < funcs.size(); ++i) {
    if (funcs[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

void Host::Impl::AddScriptFunction(FuncEntry::Which which, const char* name, int32_t returnType,
                                   std::vector<std::pair<std::string, int32_t>> prototype) {
  FuncEntry f;
  f.which = which;
  f.name = name;
  f.returnType = returnType;
  f.hasPrototype = true;
  f.prototype = std::move(prototype);
  f.handle = CreateVar(QT_FUNCTION, true);
  // The size before the push is the position the entry is about to take: with two entries present,
  // the new one is 2.
  GetVar(f.handle)->func = static_cast<int>(funcs.size());
  funcs.push_back(std::move(f));
}

// Registering a name again updates its entry in place, so the handle and position stay the same
// while later runs use the new export name. An empty name is ignored.
void Host::Impl::LoadFunction(const char* name, const char* exportName, int32_t returnType, QHANDLE prototype) {
  if (name == nullptr || *name == '\0') return;
  Registration r;
  r.name = name;
  r.exportName = exportName ? exportName : "";
  r.returnType = returnType;
  if (prototype != 0) {
    // A handle that is not a list leaves hasPrototype false, which differs from an empty list:
    // that one sets it with no parameters. Items that are not variables are skipped.
    if (Var* list = GetVarOf(prototype, QT_LIST)) {
      r.hasPrototype = true;
      for (QHANDLE item : list->items) {
        if (Var* v = GetVar(item)) r.prototype.emplace_back(v->name, v->type);
      }
    }
  }
  int index = FindFunc(r.name);
  if (index >= 0 && funcs[static_cast<size_t>(index)].which != FuncEntry::kRegistered) return;  // host's own
  if (index < 0) {
    FuncEntry f;
    f.name = r.name;
    f.handle = CreateVar(QT_FUNCTION, true);
    // Checked before either table grows, so a failed handle leaves funcs and regs as they were.
    if (f.handle == 0) return;
    f.reg = static_cast<int>(regs.size());
    // Only a placeholder that makes f.reg a valid position; the last line fills it, for new and
    // repeated registrations alike.
    regs.push_back(Registration());
    index = static_cast<int>(funcs.size());
    GetVar(f.handle)->func = index;
    funcs.push_back(std::move(f));
  }
  FuncEntry& f = funcs[static_cast<size_t>(index)];
  f.returnType = r.returnType;
  f.hasPrototype = r.hasPrototype;
  f.prototype = r.prototype;
  // Comes last because the move empties r, whose fields the entry copies first.
  regs[static_cast<size_t>(f.reg)] = std::move(r);
}

// The list is emptied first, so a failure midway leaves it with the items made so far, not its
// former content.
bool Host::Impl::FillPrototype(const FuncEntry& f, QHANDLE list) {
  Var* l = GetVarOf(list, QT_LIST);
  if (!l) return false;
  DelAll(*l);
  const auto prototype = f.prototype;  // the entry may move while items are made
  for (const auto& item : prototype) {
    if (CreateItem(list, item.second, item.first.c_str()) == 0) return false;
  }
  return true;
}

namespace {
// A return value of the function's type: the caller's, or a new one written back.
struct ReturnValue {
  Host::Impl& H;
  QHANDLE* rval;
  bool created = false;
  ReturnValue(Host::Impl& h, QHANDLE* r) : H(h), rval(r) {}
  // A value the caller supplied is never replaced: if its type differs the result is null, and
  // created stays false.
  Var* Get(int32_t type) {
    if (*rval == 0) {
      *rval = H.CreateVar(type);
      created = *rval != 0;
    }
    return H.GetVarOf(*rval, type);
  }
  // Deletes only a variable that Get made, so it is harmless to call when the caller's own value
  // was refused.
  void Drop() {
    if (created) {
      H.DeleteVar(*rval);
      *rval = 0;
      created = false;
    }
  }
};
}  // namespace

bool Host::Impl::ExecuteFunc(int index, QHANDLE args, QHANDLE* rval) {
  if (rval == nullptr || index < 0 || index >= static_cast<int>(funcs.size())) return false;
  const FuncEntry f = funcs[static_cast<size_t>(index)];
  // Counted before the fault check, so runs made to fail count too and the function keeps failing
  // until the fault is cleared.
  const uint64_t run = ++funcRuns[f.name];
  auto fault = funcFailFrom.find(f.name);
  if (fault != funcFailFrom.end() && run >= fault->second) return false;

  ReturnValue rv(*this, rval);
  switch (f.which) {
    case FuncEntry::kRegistered: {
      // Looked up before a return value is made, so an absent export leaves *rval untouched.
      void* fn = Export(regs[static_cast<size_t>(f.reg)].exportName.c_str());
      if (fn == nullptr) return false;
      // A caller's return value is passed on as it is: the export checks its type.
      if (*rval == 0 && !rv.Get(f.returnType)) {
        rv.Drop();
        return false;
      }
      const QHANDLE r = *rval;
      return reinterpret_cast<PFN_qorEntry>(fn)(r, args) != 0;
    }
    case FuncEntry::kTrimExt: {
      Var* list = GetVarOf(args, QT_LIST);
      if (!list || list->items.empty()) return false;
      Var* name = GetVarOf(list->items[0], QT_STRING);
      if (!name) return false;
      const std::string result = TrimExtension(name->text);
      Var* out = rv.Get(QT_STRING);
      if (!out) {
        rv.Drop();
        return false;
      }
      out->text = result;
      return true;
    }
    case FuncEntry::kMenuInsert: {
      Var* list = GetVarOf(args, QT_LIST);
      if (!list || list->items.size() < 5) return false;
      Var* cmd = GetVarOf(list->items[0], QT_STRING);
      Var* text = GetVarOf(list->items[1], QT_STRING);
      Var* f1 = GetVarOf(list->items[2], QT_FLAGS);
      Var* pid = GetVarOf(list->items[3], QT_PLUGINID);
      Var* f2 = GetVarOf(list->items[4], QT_FLAGS);
      // All five arguments are checked before anything is created, so a bad one changes neither
      // the menu nor *rval. Items past the fifth are ignored.
      if (!cmd || !text || !f1 || !pid || !f2) return false;
      MenuItem item;
      item.command = cmd->text;
      item.text = text->text;
      item.flags1 = f1->flags;
      item.plugin = pid->pid;
      item.flags2 = f2->flags;
      Var* out = rv.Get(QT_INT);
      if (!out) {
        rv.Drop();
        return false;
      }
      // The result is the item's zero-based place in the menu, read before the push: the first
      // item answers 0.
      out->i = static_cast<int32_t>(menu.size());
      menu.push_back(std::move(item));
      return true;
    }
  }
  return false;
}

}  // namespace qhost
