// Loads a plug-in library by path and resolves its exports by exact,
// unmangled name, as the transcoder host does.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace qarvo::host {

class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PluginLibrary {
 public:
  // Throws PluginError with the loader's message when the library cannot be loaded.
  explicit PluginLibrary(const std::string& path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::string& path() const { return path_; }

  // The export's address, or null when the library has no such export.
  void* find(const char* name) const;

  // The export as a function pointer; throws PluginError naming the library
  // and the export when it is missing.
  template <class Fn>
  Fn require(const char* name) const {
    void* p = find(name);
    if (!p) throw PluginError(path_ + ": missing export " + name);
    return reinterpret_cast<Fn>(p);
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace qarvo::host
