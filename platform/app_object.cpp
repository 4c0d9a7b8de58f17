/*
 * Each constructed application object replaces the last as AfxGetApp's answer.
 */
#include "platform/app_object.h"

namespace {
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp(const char* appName) : pszAppName_(appName) { g_app = this; }

CWinApp::~CWinApp() {
  // An older object's destruction leaves a newer one registered.
  if (g_app == this) g_app = nullptr;
}

bool CWinApp::InitInstance() { return true; }

CWinApp* AfxGetApp() { return g_app; }
