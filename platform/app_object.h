// A minimal application class for the module's one application object. The
// Windows class library is not available to us, so this stands in for its
// application class: a name (none for a library) and the start-up hook that
// the library frame calls once the object exists.
#pragma once

class CWinApp {
 public:
  explicit CWinApp(const char* appName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // Per-instance start-up; the default does nothing and succeeds.
  virtual bool InitInstance();

  const char* pszAppName_;
};

// The application object of this library, null before it is constructed and
// after it is destroyed.
CWinApp* AfxGetApp();
