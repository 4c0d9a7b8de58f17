// The host functions of the messages, the variables, the type names and the
// strings ("app.*", "var.*", "type.*", "str.*").
#include <cstring>

#include "host/abi/call.h"

namespace qhost {

namespace {

// Null for an id that is not listed. "type.GetID" compares against these same names, so a new type
// needs a case here and its id in that function's list. The names are literals, so a module may
// keep the pointer.
const char* TypeName(int32_t id) {
  switch (id) {
    case QT_CMDRESULT: return "result";
    case QT_BOOL: return "bool";
    case QT_INT: return "int";
    case QT_FLOAT: return "float";
    case QT_STRING: return "string";
    case QT_BUFFER: return "buffer";
    case QT_PLUGINID: return "pluginid";
    case QT_VARHANDLE: return "varhandle";
    case QT_LIST: return "list";
    case QT_MAP: return "map";
    case QT_FLAGS: return "flags";
    case QT_FILESEL: return "filesel";
    case QT_FUNCTION: return "function";
    case QT_PROGBOX: return "progbox";
    default: return nullptr;
  }
}

// ---- app ----

void QOR_CALL hf_app_ReportError(QPLUGINID pid, const char* text) {
  Run<void>(pid, QF_app_ReportError, B(void) {
    // A null text still counts as a report, an empty one.
    const std::string t = text ? text : "";
    H.reports.push_back(t);
    // The sink is optional and runs after the text is recorded, so reports holds the text whether
    // or not anyone listens.
    if (H.reportSink) H.reportSink(t);
  }, text);
}

void QOR_CALL hf_app_WriteToLog(QPLUGINID pid, const char* text) {
  // Goes the way of "app.ReportError", with its own list and sink.
  Run<void>(pid, QF_app_WriteToLog, B(void) {
    const std::string t = text ? text : "";
    H.logs.push_back(t);
    if (H.logSink) H.logSink(t);
  }, text);
}

// ---- var ----

QHANDLE QOR_CALL hf_var_CreateShared(QPLUGINID pid, const char* name, int32_t typeID) {
  return Run<QHANDLE>(pid, QF_var_CreateShared, UNSUPPORTED(QHANDLE), name, typeID);
}

QHANDLE QOR_CALL hf_var_Create(QPLUGINID pid, int32_t typeID) {
  return Run<QHANDLE>(pid, QF_var_Create, B(QHANDLE) { return H.CreateVar(typeID); }, typeID);
}

bool QOR_CALL hf_var_Delete(QPLUGINID pid, QHANDLE var) {
  return Run<bool>(pid, QF_var_Delete, B(bool) {
    // The host's own variables (function handles) outlive every module call:
    // refused, and recorded, since a host that took the request would lose them.
    if (const Var* v = H.GetVar(var); v != nullptr && v->hostOwned) {
      const char* type = TypeName(v->type);
      std::string what = "\"var.Delete\" of the host's own " + std::string(type ? type : "variable");
      // func is an index into H.funcs, and a negative one means that there is no function to name.
      // For a function named f the record reads: "var.Delete" of the host's own function 'f'
      // (refused).
      if (v->func >= 0) what += " '" + H.funcs[static_cast<size_t>(v->func)].name + "'";
      H.contractErrors.push_back(what + " (refused)");
      return false;
    }
    return H.DeleteVar(var);
  }, var);
}

// Back to the value of a new variable of its type.
bool QOR_CALL hf_var_ReInit(QPLUGINID pid, QHANDLE var) {
  return Run<bool>(pid, QF_var_ReInit, B(bool) {
    Var* v = H.GetVar(var);
    // Function handles and progress windows cannot be reset; they are refused before any field is
    // touched.
    if (!v || v->type == QT_FUNCTION || v->type == QT_PROGBOX) return false;
    // The plain fields are cleared whatever the type, which spares a switch. The variable's type,
    // name and filter stay, so a file selector need not be set up again.
    v->b = 0;
    v->i = 0;
    v->f = 0.0f;
    v->h = 0;
    v->flags = 0;
    v->pid = nullptr;
    v->text.clear();
    v->chosen = false;
    // Lists, buffers and maps hold more than the plain fields, so their contents are let go
    // through the host's own routines. The variable itself and its handle remain.
    if (v->type == QT_LIST) H.DelAll(*v);
    if (v->type == QT_BUFFER) H.FreeBuffer(*v);
    if (v->type == QT_MAP) H.FreeMap(*v);
    return true;
  }, var);
}

bool QOR_CALL hf_var_Rename(QPLUGINID pid, QHANDLE var, const char* name) {
  return Run<bool>(pid, QF_var_Rename, B(bool) {
    Var* v = H.GetVar(var);
    // The host's own variables keep their names, as they are also protected from "var.Delete".
    if (!v || !name || v->hostOwned) return false;
    v->name = name;
    return true;
  }, var, name);
}

QHANDLE QOR_CALL hf_var_GetSharedVar(QPLUGINID pid, const char* name) {
  return Run<QHANDLE>(pid, QF_var_GetSharedVar, UNSUPPORTED(QHANDLE), name);
}

const char* QOR_CALL hf_var_GetName(QPLUGINID pid, QHANDLE var) {
  return Run<const char*>(pid, QF_var_GetName, B(const char*) {
    Var* v = H.GetVar(var);
    // Points into the variable's own string, so the pointer is good only until the variable is
    // renamed or deleted.
    return v ? v->name.c_str() : nullptr;
  }, var);
}

int32_t QOR_CALL hf_var_GetTypeID(QPLUGINID pid, QHANDLE var) {
  return Run<int32_t>(pid, QF_var_GetTypeID, B(int32_t) {
    Var* v = H.GetVar(var);
    // 0 stands for no such variable, as it stands for no such name in "type.GetID".
    return v ? v->type : 0;
  }, var);
}

bool QOR_CALL hf_var_IsType(QPLUGINID pid, QHANDLE var, int32_t typeID) {
  // An unknown handle and a variable of another type both give false; "var.GetTypeID" tells them
  // apart.
  return Run<bool>(pid, QF_var_IsType, B(bool) { return H.GetVarOf(var, typeID) != nullptr; }, var, typeID);
}

// The value as its own type.
bool QOR_CALL hf_var_GetValue(QPLUGINID pid, QHANDLE var, void* value) {
  return Run<bool>(pid, QF_var_GetValue, B(bool) {
    Var* v = H.GetVar(var);
    // No type is passed by the caller, so value must point at storage fit for the variable's own
    // type. When that is not known, "var.GetValueEx" lets the caller name the type.
    return v && H.GetValue(*v, v->type, value);
  }, var, value);
}

bool QOR_CALL hf_var_SetValue(QPLUGINID pid, QHANDLE var, const void* value) {
  return Run<bool>(pid, QF_var_SetValue, B(bool) {
    Var* v = H.GetVar(var);
    return v && H.SetValue(*v, v->type, value);
  }, var, value);
}

bool QOR_CALL hf_var_GetValueEx(QPLUGINID pid, QHANDLE var, int32_t typeID, void* value) {
  return Run<bool>(pid, QF_var_GetValueEx, B(bool) {
    Var* v = H.GetVar(var);
    // typeID describes the caller's storage and may differ from the variable's type; H.GetValue
    // decides whether the pair can be served.
    return v && H.GetValue(*v, typeID, value);
  }, var, typeID, value);
}

bool QOR_CALL hf_var_SetValueEx(QPLUGINID pid, QHANDLE var, int32_t typeID, const void* value) {
  return Run<bool>(pid, QF_var_SetValueEx, B(bool) {
    Var* v = H.GetVar(var);
    return v && H.SetValue(*v, typeID, value);
  }, var, typeID, value);
}

// The value as text, into a string variable.
bool QOR_CALL hf_var_GetValueText(QPLUGINID pid, QHANDLE var, QHANDLE str) {
  return Run<bool>(pid, QF_var_GetValueText, B(bool) {
    Var* v = H.GetVar(var);
    if (!v) return false;
    std::string t;
    // The forms for bool, int, result, flags and string can be read back by "var.SetValueText".
    switch (v->type) {
      case QT_BOOL: t = v->b ? "1" : "0"; break;
      case QT_CMDRESULT:
      case QT_INT: t = std::to_string(v->i); break;
      case QT_FLOAT: t = ArgText(v->f); break;
      // The handle's number, not the value of the variable it refers to.
      case QT_VARHANDLE: t = std::to_string(v->h); break;
      case QT_FLAGS: t = std::to_string(v->flags); break;
      case QT_STRING:
      // For a file selector this is the path. chosen is not tested, so a selector that was reset
      // gives an empty text here, where "filesel.GetCurSelA" fails.
      case QT_FILESEL: t = v->text; break;
      // The remaining types, such as lists, maps and buffers, have no text form; str is left as it
      // was.
      default: return false;
    }
    return SetStr(H, str, t);
  }, var, str);
}

bool QOR_CALL hf_var_SetValueText(QPLUGINID pid, QHANDLE var, const char* text) {
  return Run<bool>(pid, QF_var_SetValueText, B(bool) {
    Var* v = H.GetVar(var);
    if (!v || !text) return false;
    char* end = nullptr;
    switch (v->type) {
      case QT_STRING: v->text = text; return true;
      case QT_BOOL: {
        const long n = std::strtol(text, &end, 10);
        // The whole text must be a number: end == text catches a text without digits, and the
        // second test catches leftovers, as in "12x". The variable is written only after both
        // pass.
        if (end == text || *end != '\0') return false;
        // Any number but 0 counts as true and is stored as 1, so "2" reads back as "1". Words such
        // as "true" are refused.
        v->b = n != 0 ? 1 : 0;
        return true;
      }
      case QT_CMDRESULT:
      case QT_INT: {
        // Base 10 only: "010" is 10, and "0x10" stops at the x and is refused.
        const long n = std::strtol(text, &end, 10);
        if (end == text || *end != '\0') return false;
        v->i = static_cast<int32_t>(n);
        return true;
      }
      case QT_FLAGS: {
        // Base 0 takes the base from the prefix, so that flags can be given in hexadecimal: "0x10"
        // is 16, "010" is 8 and "10" is 10.
        const unsigned long n = std::strtoul(text, &end, 0);
        if (end == text || *end != '\0') return false;
        v->flags = static_cast<uint32_t>(n);
        return true;
      }
      case QT_FLOAT: {
        // Exponents are accepted, so "1e3" is 1000. The decimal point follows the C locale.
        const float x = std::strtof(text, &end);
        if (end == text || *end != '\0') return false;
        v->f = x;
        return true;
      }
      // Variable handles and file selectors can be read as text but not set from it.
      default:
        return false;
    }
  }, var, text);
}

bool QOR_CALL hf_var_CopyValue(QPLUGINID pid, QHANDLE dest, QHANDLE src) {
  return Run<bool>(pid, QF_var_CopyValue, B(bool) { return H.CopyValue(dest, src); }, dest, src);
}

// A variable-handle variable made to refer to another variable.
bool QOR_CALL hf_var_SetVarRef(QPLUGINID pid, QHANDLE var, QHANDLE target) {
  return Run<bool>(pid, QF_var_SetVarRef, B(bool) {
    Var* v = H.GetVarOf(var, QT_VARHANDLE);
    // The target must exist at the time of the call. Only its handle is stored, so the reference
    // follows the target's later values.
    if (!v || !H.GetVar(target)) return false;
    v->h = target;
    return true;
  }, var, target);
}

bool QOR_CALL hf_var_EditUI(QPLUGINID pid, QHANDLE var, const char* caption, int32_t a, int32_t b) {
  return Run<bool>(pid, QF_var_EditUI, B(bool) {
    Var* v = H.GetVar(var);
    if (!v) return false;
    const std::string cap = caption ? caption : "";
    if (v->type == QT_FILESEL) {
      if (!H.ui) return false;  // nobody to choose a file: cancelled
      // The filter is copied and the path gathered in a local, so that no reference into the
      // variable is held while the user chooses. A cancelled choice leaves the earlier path in
      // place.
      const std::string filter = v->filter;
      std::string path;
      if (!H.ui->ChooseFile(cap, filter, &path)) return false;
      // Looked up again because variables may have been changed or deleted while the dialog was
      // open; the pointer from before it must not be used.
      v = H.GetVarOf(var, QT_FILESEL);
      if (!v) return false;
      v->text = path;
      v->chosen = true;
      return true;
    }
    // Without a Ui a list or a plain value counts as accepted unchanged, so a module can run
    // unattended. A file selector fails instead, since there is no path to go on with.
    if (v->type == QT_LIST) return H.ui ? H.ui->EditList(cap, *H.host, var) : true;
    if (v->type == QT_FUNCTION || v->type == QT_PROGBOX) return false;
    return H.ui ? H.ui->EditValue(cap, *H.host, var) : true;
  }, var, caption, a, b);
}

// Where the variable keeps its value.
void* QOR_CALL hf_var_GetDataPtr(QPLUGINID pid, QHANDLE var) {
  return Run<void*>(pid, QF_var_GetDataPtr, B(void*) {
    Var* v = H.GetVar(var);
    if (!v) return nullptr;
    // The address is that of the field itself, so a module that writes through it changes the
    // variable without a further call. Strings, lists and maps give null; a string's text is
    // reached through "str.GetText".
    switch (v->type) {
      case QT_BOOL: return &v->b;
      case QT_CMDRESULT:
      case QT_INT: return &v->i;
      case QT_FLOAT: return &v->f;
      case QT_VARHANDLE: return &v->h;
      case QT_FLAGS: return &v->flags;
      case QT_PLUGINID: return &v->pid;
      // An empty buffer has no first item to point at and gives null, the same answer as for an
      // unknown handle.
      case QT_BUFFER: return v->nItems > 0 ? v->data.data() : nullptr;
      default: return nullptr;
    }
  }, var);
}

// ---- type ----

int32_t QOR_CALL hf_type_GetID(QPLUGINID pid, const char* name) {
  return Run<int32_t>(pid, QF_type_GetID, B(int32_t) {
    if (!name) return 0;
    // Each id here must have a case in TypeName, since strcmp cannot take its null. The comparison
    // is case-sensitive: "float" is found, "Float" gives 0.
    for (int32_t id : {1, 3, 7, 9, 11, 15, 20, 25, 31, 60, 106, 300, 510, 600}) {
      if (std::strcmp(TypeName(id), name) == 0) return id;
    }
    return 0;
  }, name);
}

const char* QOR_CALL hf_type_GetName(QPLUGINID pid, int32_t typeID) {
  return Run<const char*>(pid, QF_type_GetName, B(const char*) { return TypeName(typeID); }, typeID);
}

// ---- str ----

const char* QOR_CALL hf_str_GetText(QPLUGINID pid, QHANDLE str) {
  return Run<const char*>(pid, QF_str_GetText, B(const char*) {
    Var* v = H.GetVarOf(str, QT_STRING);
    if (v == nullptr) return nullptr;
    // Normally the pointer leads into the variable and goes stale when its text changes. With
    // invalidateTexts set, the text goes out through HandOutText instead.
    return H.invalidateTexts ? HandOutText(H, v->text) : v->text.c_str();
  }, str);
}

bool QOR_CALL hf_str_SetText(QPLUGINID pid, QHANDLE str, const char* text) {
  // A null text is refused before SetStr sees it, unlike in "app.WriteToLog", where it becomes an
  // empty one.
  return Run<bool>(pid, QF_str_SetText, B(bool) { return text != nullptr && SetStr(H, str, text); }, str, text);
}

}  // namespace

QH_SIG(app, ReportError);
QH_SIG(app, WriteToLog);
QH_SIG(var, Create);
QH_SIG(var, Delete);
QH_SIG(var, GetTypeID);
QH_SIG(var, IsType);
QH_SIG(var, GetValueEx);
QH_SIG(var, SetValueEx);
QH_SIG(var, CopyValue);
QH_SIG(var, EditUI);
QH_SIG(str, GetText);
QH_SIG(str, SetText);

void AddAppVarFunctions(FnTable& table) {
  QH_SLOT(table, app, ReportError);
  QH_SLOT(table, app, WriteToLog);
  QH_SLOT(table, var, CreateShared);
  QH_SLOT(table, var, Create);
  QH_SLOT(table, var, Delete);
  QH_SLOT(table, var, ReInit);
  QH_SLOT(table, var, Rename);
  QH_SLOT(table, var, GetSharedVar);
  QH_SLOT(table, var, GetName);
  QH_SLOT(table, var, GetTypeID);
  QH_SLOT(table, var, IsType);
  QH_SLOT(table, var, GetValue);
  QH_SLOT(table, var, SetValue);
  QH_SLOT(table, var, GetValueEx);
  QH_SLOT(table, var, SetValueEx);
  QH_SLOT(table, var, GetValueText);
  QH_SLOT(table, var, SetValueText);
  QH_SLOT(table, var, CopyValue);
  QH_SLOT(table, var, SetVarRef);
  QH_SLOT(table, var, EditUI);
  QH_SLOT(table, var, GetDataPtr);
  QH_SLOT(table, type, GetID);
  QH_SLOT(table, type, GetName);
  QH_SLOT(table, str, GetText);
  QH_SLOT(table, str, SetText);
}

}  // namespace qhost
