/*
 * Loads a shared library for the lifetime of an object and looks up its symbols by name, through
 * the Windows loader or dlopen. A failed load throws, so a constructed object holds an open
 * handle, and pointers from find die with it.
 */
#include "qarvo/host/plugin_library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qarvo::host {

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
#ifdef _WIN32
  handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
  if (!handle_)
    throw PluginError(path + ": cannot load (error " + std::to_string(GetLastError()) + ")");
#else
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    throw PluginError(path + ": cannot load: " + (why ? why : "unknown error"));
  }
#endif
}

PluginLibrary::~PluginLibrary() {
#ifdef _WIN32
  if (handle_) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
  if (handle_) dlclose(handle_);
#endif
}

void* PluginLibrary::find(const char* name) const {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
  // Clears any older error, so a dlerror call after the lookup speaks of this name.
  dlerror();
  return dlsym(handle_, name);
#endif
}

}  // namespace qarvo::host
