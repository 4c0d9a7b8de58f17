// The host functions of file, folder and combo box selectors ("filesel.*",
// "dirsel.*", "combosel.*").
#include "host/abi/call.h"

namespace qhost {

namespace {

// ---- filesel, dirsel ----

bool QOR_CALL hf_filesel_InitFS(QPLUGINID pid, QHANDLE sel, int32_t a, int32_t b, const char* filter, int32_t c,
                                int32_t d) {
  // Only sel and filter matter to the body; a, b, c and d are handed to Run with the call and
  // change nothing in the selector. A file chosen earlier stays chosen, since text and chosen are
  // left alone.
  return Run<bool>(pid, QF_filesel_InitFS, B(bool) {
    Var* v = H.GetVarOf(sel, QT_FILESEL);
    if (!v) return false;
    // A null filter is kept as an empty string, because a std::string cannot be assigned from a
    // null pointer.
    v->filter = filter ? filter : "";
    return true;
  }, sel, a, b, filter, c, d);
}

bool QOR_CALL hf_filesel_GetCurSelA(QPLUGINID pid, QHANDLE sel, QHANDLE str) {
  return Run<bool>(pid, QF_filesel_GetCurSelA, B(bool) {
    Var* v = H.GetVarOf(sel, QT_FILESEL);
    // chosen is set by "var.EditUI" once the user has picked a file and cleared by "var.ReInit".
    // While it is false the call fails and str keeps its old text, so a module can tell no choice
    // from a choice.
    if (!v || !v->chosen) return false;
    // A copy, so that the text handed to SetStr does not depend on the selector's own storage
    // while a variable is being written.
    const std::string path = v->text;
    return SetStr(H, str, path);
  }, sel, str);
}

bool QOR_CALL hf_dirsel_InitDS(QPLUGINID pid, QHANDLE sel, const char* caption) {
  // UNSUPPORTED takes the place of a B(...) body: the call still goes through Run under its own
  // QF_ id and with its arguments, but nothing here looks at the selector.
  return Run<bool>(pid, QF_dirsel_InitDS, UNSUPPORTED(bool), sel, caption);
}
bool QOR_CALL hf_dirsel_GetCurSelA(QPLUGINID pid, QHANDLE sel, QHANDLE str) {
  return Run<bool>(pid, QF_dirsel_GetCurSelA, UNSUPPORTED(bool), sel, str);
}

// ---- combosel: this host has no combo boxes ----

#define QH_COMBO_TEXT(op) \
  bool QOR_CALL hf_combosel_##op(QPLUGINID pid, QHANDLE sel, const char* text) { \
    return Run<bool>(pid, QF_combosel_##op, UNSUPPORTED(bool), sel, text);      \
  }
// op is pasted into both the function's name and its id: QH_COMBO_STR(GetSelA) defines
// hf_combosel_GetSelA, which runs as QF_combosel_GetSelA. The two therefore cannot drift apart.
#define QH_COMBO_STR(op) \
  bool QOR_CALL hf_combosel_##op(QPLUGINID pid, QHANDLE sel, QHANDLE str) { \
    return Run<bool>(pid, QF_combosel_##op, UNSUPPORTED(bool), sel, str);   \
  }
#define QH_COMBO_INDEX(op) \
  bool QOR_CALL hf_combosel_##op(QPLUGINID pid, QHANDLE sel, int32_t index) { \
    return Run<bool>(pid, QF_combosel_##op, UNSUPPORTED(bool), sel, index);   \
  }
#define QH_COMBO_GET(op) \
  int32_t QOR_CALL hf_combosel_##op(QPLUGINID pid, QHANDLE sel) {          \
    return Run<int32_t>(pid, QF_combosel_##op, UNSUPPORTED(int32_t), sel); \
  }
// GetOption, FindOptionA and GetFlags are written out in full among these, since their parameters
// or return types fit none of the four macros.
QH_COMBO_TEXT(InitCS2)
QH_COMBO_GET(nOptions)
QH_COMBO_TEXT(SetOptionsA)
QH_COMBO_STR(GetOptionsA)
bool QOR_CALL hf_combosel_GetOption(QPLUGINID pid, QHANDLE sel, int32_t index, QHANDLE str) {
  return Run<bool>(pid, QF_combosel_GetOption, UNSUPPORTED(bool), sel, index, str);
}
QH_COMBO_TEXT(AddOptionA)
int32_t QOR_CALL hf_combosel_FindOptionA(QPLUGINID pid, QHANDLE sel, const char* text) {
  return Run<int32_t>(pid, QF_combosel_FindOptionA, UNSUPPORTED(int32_t), sel, text);
}
QH_COMBO_TEXT(SetCurSelA)
QH_COMBO_STR(GetCurSelA)
QH_COMBO_INDEX(SetCurSelI)
QH_COMBO_GET(GetCurSelI)
QH_COMBO_INDEX(SetSelI)
QH_COMBO_TEXT(SetSelA)
QH_COMBO_GET(GetSelI)
QH_COMBO_STR(GetSelA)
uint32_t QOR_CALL hf_combosel_GetFlags(QPLUGINID pid, QHANDLE sel) {
  return Run<uint32_t>(pid, QF_combosel_GetFlags, UNSUPPORTED(uint32_t), sel);
}
#undef QH_COMBO_TEXT
#undef QH_COMBO_STR
#undef QH_COMBO_INDEX
#undef QH_COMBO_GET

}  // namespace

QH_SIG(filesel, InitFS);
QH_SIG(filesel, GetCurSelA);

// Unsupported functions get their slots too, so that a module's call to one arrives at Run and its
// UNSUPPORTED body.
void AddSelectorFunctions(FnTable& table) {
  QH_SLOT(table, filesel, InitFS);
  QH_SLOT(table, filesel, GetCurSelA);
  QH_SLOT(table, dirsel, InitDS);
  QH_SLOT(table, dirsel, GetCurSelA);
  QH_SLOT(table, combosel, GetOption);
  QH_SLOT(table, combosel, FindOptionA);
  QH_SLOT(table, combosel, GetFlags);
  QH_SLOT(table, combosel, InitCS2);
  QH_SLOT(table, combosel, nOptions);
  QH_SLOT(table, combosel, SetOptionsA);
  QH_SLOT(table, combosel, GetOptionsA);
  QH_SLOT(table, combosel, AddOptionA);
  QH_SLOT(table, combosel, SetCurSelA);
  QH_SLOT(table, combosel, GetCurSelA);
  QH_SLOT(table, combosel, SetCurSelI);
  QH_SLOT(table, combosel, GetCurSelI);
  QH_SLOT(table, combosel, SetSelI);
  QH_SLOT(table, combosel, SetSelA);
  QH_SLOT(table, combosel, GetSelI);
  QH_SLOT(table, combosel, GetSelA);
}

}  // namespace qhost
