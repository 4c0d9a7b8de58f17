/*
 * Manages the lifetime of host variables behind handles and calls host functions by name. The
 * derived wrappers create their variable in the constructor, except CqFunc, which borrows a
 * function handle. For a call, GetFunc attaches the function, which fills args_ from its prototype
 * and gives rval_ the return type; the caller then sets the arguments, runs Execute and reads
 * rval_. The two free functions at the end are built on the same host calls.
 */
#include "binding/cq_var.h"

#include "binding/host_table.h"


CqVar::~CqVar() {
  if (handle_ != 0 && owned_) Delete();
}

// An owned variable is deleted before the new one is made, while a borrowed handle is simply
// overwritten. If the deletion fails, no new variable is created and the wrapper is left empty,
// because Delete clears handle_ either way.
bool CqVar::Create(int32_t typeID) {
  if (handle_ != 0 && owned_ && !Delete()) {
    qorReportError("CqVar::Create error:\r\n - call to Delete() failed");
    return false;
  }
  handle_ = qvar_Create(typeID);
  if (handle_ == 0) return false;
  owned_ = true;
  return true;
}

// The old owned variable goes before the new handle is checked, so Attach(0) on an owning wrapper
// returns false and leaves it empty.
bool CqVar::Attach(QHANDLE handle) {
  if (handle_ != 0 && owned_ && !Delete()) {
    qorReportError("CqVar::Attach error:\r\n - call to Delete() failed");
    return false;
  }
  if (handle == 0) return false;
  handle_ = handle;
  owned_ = false;
  return true;
}

// An empty wrapper counts as success. The handle is forgotten even when the host refuses, so the
// destructor does not try the same deletion again. Ownership is not checked here, which is why the
// callers in this class test owned_ first.
bool CqVar::Delete() {
  if (handle_ == 0) return true;
  if (qvar_Delete(handle_)) {
    handle_ = 0;
    return true;
  }
  qorWriteToLog("CqVar::Delete error:\r\n - call to qvar_Delete failed");
  handle_ = 0;
  return false;
}

bool CqVar::EditUI(const char* caption) { return handle_ != 0 && qvar_EditUI(handle_, caption); }

bool CqVar::GetValueEx(void* value) { return handle_ != 0 && qvar_GetValueEx(handle_, QT_INT, value); }


CqList::CqList() { Create(QT_LIST); }

QHANDLE CqList::GetItemI(int32_t index) { return handle_ != 0 ? qlist_GetItemI(handle_, index) : 0; }

// The index and the item's presence are left to the host's lookup: a 0 item gives false and value
// is not passed on.
bool CqList::GetValueI(int32_t index, int32_t typeID, void* value) {
  if (handle_ == 0) return false;
  const QHANDLE item = qlist_GetItemI(handle_, index);
  return item != 0 && qvar_GetValueEx(item, typeID, value);
}

bool CqList::SetValueI(int32_t index, int32_t typeID, const void* value) {
  if (handle_ == 0) return false;
  const QHANDLE item = qlist_GetItemI(handle_, index);
  return item != 0 && qvar_SetValueEx(item, typeID, value);
}

bool CqList::GetValueA(const char* name, void* value) {
  if (handle_ == 0) return false;
  const QHANDLE item = qlist_GetItemA(handle_, name);
  return item != 0 && qvar_GetValueEx(item, QT_INT, value);
}

bool CqList::SetValueA(const char* name, const void* value) {
  if (handle_ == 0) return false;
  QHANDLE item = qlist_GetItemA(handle_, name);
  // Only this setter adds a missing item; GetValueA returns false for an unknown name and leaves
  // the list as it was.
  if (item == 0) item = qlist_CreateItem(handle_, QT_INT, name);
  return item != 0 && qvar_SetValueEx(item, QT_INT, value);
}


CqStr::CqStr() { Create(QT_STRING); }

const char* CqStr::GetText() { return handle_ != 0 ? qstr_GetText(handle_) : nullptr; }


CqBuffer::CqBuffer() { Create(QT_BUFFER); }

bool CqBuffer::InitByType(int32_t nItems, int32_t itemTypeID) {
  return handle_ != 0 && qbuffer_InitByType(handle_, nItems, itemTypeID);
}
bool CqBuffer::Free() { return handle_ != 0 && qbuffer_Free(handle_); }
int32_t CqBuffer::nItems() { return handle_ != 0 ? qbuffer_nItems(handle_) : 0; }
int32_t CqBuffer::ItemSize() { return handle_ != 0 ? qbuffer_ItemSize(handle_) : 0; }
int32_t CqBuffer::ItemType() { return handle_ != 0 ? qbuffer_ItemType(handle_) : 0; }
// nItems() is 0 without a handle, so this one test covers both a missing variable and an empty
// buffer.
void* CqBuffer::GetPtr() { return nItems() > 0 ? qbuffer_GetPtr(handle_) : nullptr; }


CqProgBox::CqProgBox() { Create(QT_PROGBOX); }
bool CqProgBox::ShowWnd() { return handle_ != 0 && qprogbox_ShowWnd(handle_); }
bool CqProgBox::SetTitle(const char* text) { return handle_ != 0 && qprogbox_SetTitle(handle_, text); }


CqFileSel::CqFileSel() { Create(QT_FILESEL); }
bool CqFileSel::Init() { return handle_ != 0 && qfilesel_Init(handle_); }
bool CqFileSel::GetPathA(QHANDLE stringHandle) {
  return handle_ != 0 && qfilesel_GetPathA(handle_, stringHandle);
}


// The members go first (rval_, then args_, by their declaration order),
// then the function handle itself, which is the host's and never owned.
CqFunc::~CqFunc() = default;

bool CqFunc::GetFunc(const char* name) { return Attach(qfunc_GetFunc(name)); }

// The steps depend on each other: the handle must prove to be a function before its prototype and
// return type are asked for. Calling this again for another function refills args_ and replaces
// rval_.
bool CqFunc::Attach(QHANDLE handle) {
  if (!CqVar::Attach(handle)) return false;
  // A handle that fails the checks is given up. It is only borrowed (the
  // function objects are the host's), so it is forgotten, never deleted.
  auto giveUp = [this] {
    if (owned_) return CqVar::Delete();
    handle_ = 0;
    return true;
  };
  if (!qvar_IsType(handle, QT_FUNCTION)) {
    if (!giveUp()) qorReportError("CqFunc::Attach error:\r\n - call to Delete() failed (1)");
    return false;
  }
  if (!qfunc_GetArgListPrototype(handle, args_.GetHandle())) {
    if (!giveUp()) qorReportError("CqFunc::Attach error:\r\n - call to Delete() failed (2)");
    return false;
  }
  // A failed deletion is reported but does not stop the attach: Delete has cleared the handle
  // anyway, so Create starts from an empty wrapper. On the first attach rval_ is empty and Delete
  // returns true at once.
  if (!rval_.Delete()) qorReportError("CqFunc::Attach error:\r\n - cannot delete rval_");
  return rval_.Create(qfunc_GetReturnTypeID(handle));
}

bool CqFunc::Execute() {
  if (handle_ == 0) return false;
  // The host writes the return value into rval_'s variable; a handle it
  // writes back through the address is not kept.
  QHANDLE rval = rval_.GetHandle();
  return qfunc_Execute(handle_, args_.GetHandle(), &rval);
}


// The target is checked before the function is looked up, so a wrong handle or type costs no host
// call to the function.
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
  // The argument item already exists, since GetFunc filled the list from the prototype; 0 here
  // means that the function has no first argument to set.
  const QHANDLE arg = fn.args_.GetItemI(0);
  if (arg == 0 || !qstr_SetText(arg, text)) {
    qorReportError("qfile_TrimExt error:\r\n - cannot set argument for 'file.TrimExt' function");
    return false;
  }
  if (!fn.Execute()) {
    qorReportError("qfile_TrimExt error:\r\n - call to function 'file.TrimExt' failed");
    return false;
  }
  // The value is copied out because rval_ owns its variable and deletes it when fn goes out of
  // scope.
  if (!qvar_CopyValue(resultHandle, fn.rval_.GetHandle())) {
    qorReportError("qfile_TrimExt error:\r\n - cannot copy rval from 'file.TrimExt' function");
    return false;
  }
  return true;
}

QHANDLE qformat_GetFormatList2(QHANDLE mapHandle) {
  const QHANDLE name = qvar_Create(QT_STRING);
  qmap_GetNameInProject(mapHandle, name);
  const int32_t mapType = qmap_GetMapType(mapHandle);
  // The text is obtained from the temporary variable, so name is deleted only after the format
  // lookup has used it.
  const char* text = qstr_GetText(name);
  const QHANDLE format = qformat_GetFormatByExt(text, mapType, "bmp");
  // A failed deletion is only reported; the format found is still returned.
  if (!qvar_Delete(name)) qorReportError("qformat_GetFormatList2 error:\r\n - call to qvar_Delete failed");
  return format;
}
