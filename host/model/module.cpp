// Loading and binding a module: a shared library found by path, or the
// exports of a module linked into this program.
#include <cstdio>

#include "host/model/impl.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qhost {

namespace {
#ifdef _WIN32
// The decorated stdcall names of the exports: "_name@<bytes of arguments>".
std::string DecoratedName(const char* name) {
  const std::string n = name;
  int bytes = 8;  // the (hRval, hArgs) entry points
  if (n == "qorGetApiVersion" || n == "qorUnloadAPI" || n == "qorInitPlugin") bytes = 0;
  return "_" + n + "@" + std::to_string(bytes);
}
#endif
}  // namespace

void Host::Impl::CloseModule() {
  if (module == nullptr) return;
  if (bound) {
    if (auto unload = reinterpret_cast<PFN_qorUnloadAPI>(Export("qorUnloadAPI"))) unload();
    bound = false;
  }
  resolver = nullptr;
#ifdef _WIN32
  FreeLibrary(static_cast<HMODULE>(module));
#else
  dlclose(module);
#endif
  module = nullptr;
}

bool Host::LoadModule(const std::string& path, std::string* error) {
  impl_->CloseModule();
  impl_->resolver = nullptr;
#ifdef _WIN32
  HMODULE m = LoadLibraryA(path.c_str());
  if (m == nullptr) {
    if (error) *error = path + ": cannot load the library (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  impl_->module = m;
  impl_->resolver = [m](const char* name) -> void* {
    // Only the decorated names, as the real host finds them: a DLL that
    // exports plain names would not load there either.
    FARPROC p = GetProcAddress(m, DecoratedName(name).c_str());
    return reinterpret_cast<void*>(p);
  };
#else
  void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m == nullptr) {
    const char* why = dlerror();
    if (error) *error = why ? std::string(why) : path + ": cannot load the library";
    return false;
  }
  impl_->module = m;
  impl_->resolver = [m](const char* name) -> void* { return dlsym(m, name); };
#endif
  for (const char* name : {"qorGetApiVersion", "qorInitAPI", "qorUnloadAPI", "qorInitPlugin"}) {
    if (impl_->Export(name) == nullptr) {
      if (error) *error = path + ": the library does not export " + name;
      impl_->CloseModule();
      return false;
    }
  }
  return true;
}

void Host::UseExports(std::function<void*(const char* name)> resolver) {
  impl_->CloseModule();
  impl_->resolver = std::move(resolver);
}

void* Host::Export(const char* name) const { return name ? impl_->Export(name) : nullptr; }

bool Host::BindModule(std::string* error) {
  auto init = reinterpret_cast<PFN_qorInitAPI>(impl_->Export("qorInitAPI"));
  auto plugin = reinterpret_cast<PFN_qorInitPlugin>(impl_->Export("qorInitPlugin"));
  if (init == nullptr || plugin == nullptr) {
    if (error) *error = init == nullptr ? "the module has no qorInitAPI" : "the module has no qorInitPlugin";
    return false;
  }
  if (!init(Lookup(), PluginID())) {
    if (error) *error = "qorInitAPI failed";
    return false;
  }
  impl_->bound = true;
  if (!plugin()) {
    if (error) *error = "qorInitPlugin failed";
    return false;
  }
  return true;
}

}  // namespace qhost
