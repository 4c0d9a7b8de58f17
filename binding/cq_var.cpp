/*
 * Implements the wrappers on top of the flat host calls. The accessors first check that a handle
 * is held and otherwise answer false, zero or null, so a wrapper whose variable could not be
 * created can still be called. Ownership rests on m_handle and m_owned, and m_owned counts only
 * while m_handle is non-zero. CqList, CqStr and the other typed wrappers create their variable on
 * construction, while CqFunc starts empty. A host function is called in a fixed order: GetFunc
 * attaches it and prepares m_args and m_rval, the caller fills the arguments, Execute runs it, and
 * the result is read from m_rval.
 */
#include "binding/cq_var.h"

#include "binding/host_table.h"


CqVar::~CqVar() {
  if (m_handle != 0 && m_owned) Delete();
}

bool CqVar::Create(int32_t typeID) {
  // Only an owned variable has to be deleted first; a borrowed handle is simply overwritten. If
  // the deletion fails, no new variable is made and the wrapper is left empty, because Delete
  // clears the handle either way.
  if (m_handle != 0 && m_owned && !Delete()) {
    qorReportError("CqVar::Create error:\r\n - call to Delete() failed");
    return false;
  }
  m_handle = qvar_Create(typeID);
  if (m_handle == 0) return false;
  m_owned = true;
  return true;
}

bool CqVar::Attach(QHANDLE handle) {
  if (m_handle != 0 && m_owned && !Delete()) {
    qorReportError("CqVar::Attach error:\r\n - call to Delete() failed");
    return false;
  }
  // A zero handle is refused only here, after an owned variable is already gone, so a false result
  // does not mean that the old variable is still held.
  if (handle == 0) return false;
  m_handle = handle;
  m_owned = false;
  return true;
}

bool CqVar::Delete() {
  if (m_handle == 0) return true;
  if (qvar_Delete(m_handle)) {
    m_handle = 0;
    return true;
  }
  qorWriteToLog("CqVar::Delete error:\r\n - call to qvar_Delete failed");
  // The handle is dropped on failure too, so the destructor will not try to delete the same
  // variable a second time.
  m_handle = 0;
  return false;
}

bool CqVar::EditUI(const char* caption) { return m_handle != 0 && qvar_EditUI(m_handle, caption); }

bool CqVar::GetValueEx(void* value) { return m_handle != 0 && qvar_GetValueEx(m_handle, QT_INT, value); }


CqList::CqList() { Create(QT_LIST); }

QHANDLE CqList::GetItemI(int32_t index) { return m_handle != 0 ? qlist_GetItemI(m_handle, index) : 0; }

bool CqList::GetValueI(int32_t index, int32_t typeID, void* value) {
  if (m_handle == 0) return false;
  const QHANDLE item = qlist_GetItemI(m_handle, index);
  return item != 0 && qvar_GetValueEx(item, typeID, value);
}

bool CqList::SetValueI(int32_t index, int32_t typeID, const void* value) {
  if (m_handle == 0) return false;
  const QHANDLE item = qlist_GetItemI(m_handle, index);
  return item != 0 && qvar_SetValueEx(item, typeID, value);
}

bool CqList::GetValueA(const char* name, void* value) {
  if (m_handle == 0) return false;
  const QHANDLE item = qlist_GetItemA(m_handle, name);
  return item != 0 && qvar_GetValueEx(item, QT_INT, value);
}

bool CqList::SetValueA(const char* name, const void* value) {
  if (m_handle == 0) return false;
  QHANDLE item = qlist_GetItemA(m_handle, name);
  // A missing item is created as QT_INT under this name and then set by the same call that updates
  // an existing one.
  if (item == 0) item = qlist_CreateItem(m_handle, QT_INT, name);
  return item != 0 && qvar_SetValueEx(item, QT_INT, value);
}


CqStr::CqStr() { Create(QT_STRING); }

const char* CqStr::GetText() { return m_handle != 0 ? qstr_GetText(m_handle) : nullptr; }


CqBuffer::CqBuffer() { Create(QT_BUFFER); }

bool CqBuffer::InitByType(int32_t nItems, int32_t itemTypeID) {
  return m_handle != 0 && qbuffer_InitByType(m_handle, nItems, itemTypeID);
}
bool CqBuffer::Free() { return m_handle != 0 && qbuffer_Free(m_handle); }
int32_t CqBuffer::nItems() { return m_handle != 0 ? qbuffer_nItems(m_handle) : 0; }
int32_t CqBuffer::ItemSize() { return m_handle != 0 ? qbuffer_ItemSize(m_handle) : 0; }
int32_t CqBuffer::ItemType() { return m_handle != 0 ? qbuffer_ItemType(m_handle) : 0; }
// nItems() gives 0 for a missing handle as well as for an empty buffer, so this one test covers
// both.
void* CqBuffer::GetPtr() { return nItems() > 0 ? qbuffer_GetPtr(m_handle) : nullptr; }


CqProgBox::CqProgBox() { Create(QT_PROGBOX); }
bool CqProgBox::ShowWnd() { return m_handle != 0 && qprogbox_ShowWnd(m_handle); }
bool CqProgBox::SetTitle(const char* text) { return m_handle != 0 && qprogbox_SetTitle(m_handle, text); }


CqFileSel::CqFileSel() { Create(QT_FILESEL); }
bool CqFileSel::Init() { return m_handle != 0 && qfilesel_Init(m_handle); }
bool CqFileSel::GetPathA(QHANDLE stringHandle) {
  return m_handle != 0 && qfilesel_GetPathA(m_handle, stringHandle);
}


// The members go first (m_rval, then m_args, by their declaration order),
// then the function handle itself, which is the host's and never owned.
CqFunc::~CqFunc() = default;

bool CqFunc::GetFunc(const char* name) { return Attach(qfunc_GetFunc(name)); }

bool CqFunc::Attach(QHANDLE handle) {
  if (!CqVar::Attach(handle)) return false;
  // A handle that fails the checks is given up. It is only borrowed (the
  // function objects are the host's), so it is forgotten, never deleted.
  auto giveUp = [this] {
    if (m_owned) return CqVar::Delete();
    m_handle = 0;
    return true;
  };
  if (!qvar_IsType(handle, QT_FUNCTION)) {
    if (!giveUp()) qorReportError("CqFunc::Attach error:\r\n - call to Delete() failed (1)");
    return false;
  }
  // The host fills the list that m_args already holds from its constructor, so the items can then
  // be set by position or by name.
  if (!qfunc_GetArgListPrototype(handle, m_args.GetHandle())) {
    if (!giveUp()) qorReportError("CqFunc::Attach error:\r\n - call to Delete() failed (2)");
    return false;
  }
  // A second Attach may bring another return type, so the old variable is replaced. Delete returns
  // true when there is none yet, and a failure is only reported because the handle is cleared
  // regardless.
  if (!m_rval.Delete()) qorReportError("CqFunc::Attach error:\r\n - cannot delete m_rval");
  return m_rval.Create(qfunc_GetReturnTypeID(handle));
}

bool CqFunc::Execute() {
  if (m_handle == 0) return false;
  // The host writes the return value into m_rval's variable; a handle it
  // writes back through the address is not kept.
  QHANDLE rval = m_rval.GetHandle();
  return qfunc_Execute(m_handle, m_args.GetHandle(), &rval);
}


bool qfile_TrimExt(QHANDLE resultHandle, const char* text) {
  if (resultHandle == 0) {
    qorReportError("qfile_TrimExt error:\r\n - invalid result handle");
    return false;
  }
  if (qvar_GetTypeID(resultHandle) != QT_STRING) {
    qorReportError("qfile_TrimExt error:\r\n - invalid result type");
    return false;
  }
  CqFunc fn;
  if (!fn.GetFunc("file.TrimExt")) {
    qorReportError("qfile_TrimExt error:\r\n - cannot get 'file.TrimExt' function handle");
    return false;
  }
  const QHANDLE arg = fn.m_args.GetItemI(0);
  if (arg == 0 || !qstr_SetText(arg, text)) {
    qorReportError("qfile_TrimExt error:\r\n - cannot set argument for 'file.TrimExt' function");
    return false;
  }
  if (!fn.Execute()) {
    qorReportError("qfile_TrimExt error:\r\n - call to function 'file.TrimExt' failed");
    return false;
  }
  // The value is copied because fn deletes its m_rval when it goes out of scope.
  if (!qvar_CopyValue(resultHandle, fn.m_rval.GetHandle())) {
    qorReportError("qfile_TrimExt error:\r\n - cannot copy rval from 'file.TrimExt' function");
    return false;
  }
  return true;
}

QHANDLE qformat_GetFormatList2(QHANDLE mapHandle) {
  const QHANDLE name = qvar_Create(QT_STRING);
  qmap_GetNameInProject(mapHandle, name);
  const int32_t mapType = qmap_GetMapType(mapHandle);
  const char* text = qstr_GetText(name);
  const QHANDLE format = qformat_GetFormatByExt(text, mapType, "bmp");
  // The name is deleted only after the format lookup, which still reads the text obtained from it.
  if (!qvar_Delete(name)) qorReportError("qformat_GetFormatList2 error:\r\n - call to qvar_Delete failed");
  return format;
}
