#include "plugin/app.h"

CVantrelApp::CVantrelApp() : CWinApp(nullptr) {}

bool CVantrelApp::InitInstance() {
  CWinApp::InitInstance();
  return true;
}

// Constructed when the library is loaded, destroyed when it is unloaded.
CVantrelApp theApp;

namespace {
// The library frame's start-up: once the object exists, its InitInstance runs.
// Declared after theApp in this file, so it is initialised after it.
const bool g_started = theApp.InitInstance();
}  // namespace

bool VantrelAppStarted() { return g_started; }
