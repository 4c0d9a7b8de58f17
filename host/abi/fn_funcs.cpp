// The host functions of functions and scripts ("func.*", "script.*").
#include "host/abi/call.h"

namespace qhost {

namespace {

// ---- func, script ----

void QOR_CALL hf_func_Load(QPLUGINID pid, const char* name, const char* exportName, int32_t returnType,
                           QHANDLE prototype) {
  // Nothing is checked here and no result comes back: name, exportName and prototype reach
  // LoadFunction as the plugin gave them.
  Run<void>(pid, QF_func_Load, B(void) { H.LoadFunction(name, exportName, returnType, prototype); }, name,
            exportName, returnType, prototype);
}

QHANDLE QOR_CALL hf_func_GetFunc(QPLUGINID pid, const char* name) {
  return Run<QHANDLE>(pid, QF_func_GetFunc, B(QHANDLE) {
    // A name in removedFuncs answers 0 before FindFunc is asked, so a function can be hidden by
    // its name while its entry is still in H.funcs.
    if (!name || H.removedFuncs.count(name) != 0) return 0;
    const int index = H.FindFunc(name);
    return index < 0 ? 0 : H.funcs[static_cast<size_t>(index)].handle;
  }, name);
}

int32_t QOR_CALL hf_func_GetReturnTypeID(QPLUGINID pid, QHANDLE func) {
  return Run<int32_t>(pid, QF_func_GetReturnTypeID, B(int32_t) {
    Var* v = H.GetVarOf(func, QT_FUNCTION);
    // v->func is an index into H.funcs, and a negative one means no entry. It is tested before the
    // cast, which would turn -1 into a huge index. A handle that is no function also answers 0.
    return v && v->func >= 0 ? H.funcs[static_cast<size_t>(v->func)].returnType : 0;
  }, func);
}

bool QOR_CALL hf_func_GetArgListPrototype(QPLUGINID pid, QHANDLE func, QHANDLE list) {
  return Run<bool>(pid, QF_func_GetArgListPrototype, B(bool) {
    Var* v = H.GetVarOf(func, QT_FUNCTION);
    if (!v || v->func < 0) return false;
    // The entry is copied, so FillPrototype does not depend on H.funcs staying unchanged while it
    // runs.
    const FuncEntry f = H.funcs[static_cast<size_t>(v->func)];
    return H.FillPrototype(f, list);
  }, func, list);
}

bool QOR_CALL hf_func_Execute(QPLUGINID pid, QHANDLE func, QHANDLE args, QHANDLE* rval) {
  return Run<bool>(pid, QF_func_Execute, B(bool) {
    Var* v = H.GetVarOf(func, QT_FUNCTION);
    // The tests stop at the first failure: ExecuteFunc gets no negative index, and rval is left
    // alone when func is no function.
    return v && v->func >= 0 && H.ExecuteFunc(v->func, args, rval);
  }, func, args, rval);
}

bool QOR_CALL hf_script_Execute(QPLUGINID pid, const char* script) {
  return Run<bool>(pid, QF_script_Execute, UNSUPPORTED(bool), script);
}

}  // namespace

QH_SIG(func, Load);
QH_SIG(func, GetFunc);
QH_SIG(func, GetReturnTypeID);
QH_SIG(func, GetArgListPrototype);
QH_SIG(func, Execute);

void AddFuncFunctions(FnTable& table) {
  QH_SLOT(table, func, Load);
  QH_SLOT(table, func, GetFunc);
  QH_SLOT(table, func, GetReturnTypeID);
  QH_SLOT(table, func, GetArgListPrototype);
  QH_SLOT(table, func, Execute);
  QH_SLOT(table, script, Execute);
}

}  // namespace qhost
