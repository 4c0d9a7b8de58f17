// The module's application object. It takes no part in the host interface:
// it exists from the library's load to its unload.
#pragma once

#include "platform/app_object.h"

class CVantrelApp : public CWinApp {
 public:
  CVantrelApp();
  bool InitInstance() override;
};

extern CVantrelApp theApp;
// True once the library's start-up has run InitInstance on theApp.
bool VantrelAppStarted();
