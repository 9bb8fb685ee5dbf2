/*
 * Loads shared modules through the dl functions and answers questions about modules already
 * mapped. A module is identified here by its base address, as dladdr reports it, whereas
 * DynamicLibrary holds the handle from dlopen; the two are not interchangeable. Load drops the
 * former module before trying the new one, so a failed load leaves nothing loaded.
 */
#include "platform/module/DynamicLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <utility>

namespace platform {
namespace {

std::string AbsolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  // Fails for a path that does not exist; the path is then passed on as given and dlopen supplies
  // the error text.
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

// An address that lies in whichever module this file is linked into.
const char kAnchor = 0;

}  // namespace

bool DynamicLibrary::Load(const std::string& path) {
  Unload();
  // Unload keeps the error text, so it is cleared here to keep an old reason from outliving a
  // successful load.
  m_error.clear();
  // An absolute path, so that dladdr later reports one to the module.
  const std::string absolute = AbsolutePath(path);
  void* handle = ::dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    m_error = why != nullptr ? why : "cannot load " + absolute;
    return false;
  }
  m_handle = handle;
  m_path = absolute;
  return true;
}

void* DynamicLibrary::Symbol(const char* name) const {
  // A null handle is RTLD_DEFAULT to glibc's dlsym, which would search the whole program instead
  // of finding nothing.
  if (m_handle == nullptr) return nullptr;
  return ::dlsym(m_handle, name);
}

void DynamicLibrary::Unload() {
  if (m_handle != nullptr) {
    ::dlclose(m_handle);
    m_handle = nullptr;
  }
  m_path.clear();
}

ModuleHandle CurrentModule() { return ModuleOfAddress(&kAnchor); }

ModuleHandle ModuleOfAddress(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

std::string ModuleFileName(ModuleHandle module) {
  if (module == nullptr) return {};
  Dl_info info{};
  // The base address lies inside the module, so dladdr accepts it like any other address in it.
  if (::dladdr(module, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    // The program itself may be listed without a name.
    char resolved[PATH_MAX];
    if (module == CurrentModule() && ::realpath("/proc/self/exe", resolved) != nullptr) return resolved;
    return {};
  }
  return AbsolutePath(info.dli_fname);
}

bool IsModuleLoaded(const std::string& path) {
  // RTLD_NOLOAD gives a handle only if the module is already loaded, but still counts a reference,
  // which must be given back or the module could not be unloaded.
  void* handle = ::dlopen(AbsolutePath(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Device and inode together identify a file, so hard links and symbolic links to it compare
  // equal.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace platform
