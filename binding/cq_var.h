// Wrapper classes that hold one host variable each. A wrapper either owns its
// variable (it created it, and deletes it when destroyed) or borrows a
// caller's variable (after Attach), which it never deletes.
#pragma once

#include "binding/flat_wrappers.h"

class CqVar {
 public:
  CqVar() = default;
  virtual ~CqVar();  // deletes the variable only when owned
  CqVar(const CqVar&) = delete;
  CqVar& operator=(const CqVar&) = delete;

  // Replaces the held variable by a new host variable of that type, owned.
  bool Create(int32_t typeID);
  // Refers to the caller's variable, not owned.
  virtual bool Attach(QHANDLE handle);
  // Deletes the held variable now, owned or not.
  bool Delete();
  // The host's editing dialog; true when the user confirmed.
  bool EditUI(const char* caption);
  // The value as a 32-bit integer (type 7).
  bool GetValueEx(void* value);

  QHANDLE GetHandle() const { return handle_; }
  bool IsOwned() const { return owned_; }

 protected:
  QHANDLE handle_ = 0;
  bool owned_ = false;
};

class CqList : public CqVar {
 public:
  CqList();
  QHANDLE GetItemI(int32_t index);
  bool GetValueI(int32_t index, int32_t typeID, void* value);
  bool SetValueI(int32_t index, int32_t typeID, const void* value);
  bool GetValueA(const char* name, void* value);        // type 7
  bool SetValueA(const char* name, const void* value);  // type 7, item created when missing
};

class CqStr : public CqVar {
 public:
  CqStr();
  const char* GetText();
};

class CqBuffer : public CqVar {
 public:
  CqBuffer();
  bool InitByType(int32_t nItems, int32_t itemTypeID);
  bool Free();
  int32_t nItems();
  int32_t ItemSize();
  int32_t ItemType();
  void* GetPtr();  // null, without asking the host, when there are no items
};

class CqProgBox : public CqVar {
 public:
  CqProgBox();
  bool ShowWnd();
  bool SetTitle(const char* text);
  bool SetProgress(int64_t done, int64_t total) {
    // Called once per pixel: no more than the table read and the call.
    return handle_ != 0 && qprogbox_SetProgress(handle_, done, total);
  }
};

class CqFileSel : public CqVar {
 public:
  CqFileSel();
  bool Init();
  bool GetPathA(QHANDLE stringHandle);
};

// A host function that the module calls by name.
class CqFunc : public CqVar {
 public:
  CqFunc() = default;
  ~CqFunc();
  bool GetFunc(const char* name);
  bool Attach(QHANDLE handle) override;
  bool Execute();

  CqList args_;  // the argument list, filled after the function's prototype
  CqVar rval_;   // the return value
};

// "file.TrimExt" applied to a file name; the result lands in a string variable.
bool qfile_TrimExt(QHANDLE resultHandle, const char* text);
// The host's "bmp" file format for that map.
QHANDLE qformat_GetFormatList2(QHANDLE mapHandle);
