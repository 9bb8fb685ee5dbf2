// Loading modules by path, and knowing which module running code is in.
#pragma once

#include <string>

namespace platform {

// Paths are narrow: UTF-8 on Linux; on Windows the form of local file names
// (every UTF-16 unit kept, ANSI text accepted too), so that a module in a
// folder named beyond the ANSI code page still finds and names itself.

// Identifies a loaded module (Windows: its HMODULE; elsewhere the address
// at which it is mapped). Valid while the module stays loaded.
using ModuleHandle = void*;

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  // Unloads what it loaded.
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

  // Loads the module at path, made absolute first so that the module later
  // knows its own full path. Unloads what was loaded before. False, with
  // Error() saying why, when it cannot be loaded.
  bool Load(const std::string& path);
  // The address of an exported symbol; null when absent or nothing loaded.
  void* Symbol(const char* name) const;
  // Drops this reference to the module; the system unloads it with the
  // last one, running its unload hook.
  void Unload();
  bool IsLoaded() const { return m_handle != nullptr; }
  // The absolute path that was loaded ("" when nothing is).
  const std::string& Path() const { return m_path; }
  const std::string& Error() const { return m_error; }

 private:
  void* m_handle = nullptr;
  std::string m_path;
  std::string m_error;
};

// The module that holds this copy of the platform layer: the program, or
// the shared module it is linked into.
ModuleHandle CurrentModule();
// The module containing address; null when none does.
ModuleHandle ModuleOfAddress(const void* address);
// The full path of the module's file, symbolic links resolved; "" when it
// cannot be found.
std::string ModuleFileName(ModuleHandle module);
// True while the module file at path is loaded in this process.
bool IsModuleLoaded(const std::string& path);
// True when both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace platform
