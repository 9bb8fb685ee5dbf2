// Module paths take the wide calls and the narrow form of local file names
// (WidePath.h): a module may sit in a folder named beyond the ANSI code
// page, a user's profile say, and its path must survive into the registry.
#include "platform/module/DynamicLibrary.h"

#include "platform/base/AutomationTypes.h"
#include "platform/files/win32/WidePath.h"

#include <utility>

namespace platform {
namespace {

std::wstring AbsolutePath(const std::string& path) {
  const std::wstring wide = WidePath(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n > 32768) return wide;
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);  // n counts the NUL it needs
  }
}

std::string LastErrorText() {
  DWORD code = GetLastError();
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "system error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// An address that lies in whichever module this file is linked into.
const char kAnchor = 0;

}  // namespace

bool DynamicLibrary::Load(const std::string& path) {
  Unload();
  m_error.clear();
  const std::wstring wide = AbsolutePath(path);
  const std::string absolute = NarrowPath(wide.data(), wide.size());
  // The module's own directory first for its dependencies, as the system
  // loader does for a module named by full path.
  HMODULE handle = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (handle == nullptr) {
    m_error = "cannot load " + absolute + ": " + LastErrorText();
    return false;
  }
  m_handle = handle;
  m_path = absolute;
  return true;
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (m_handle == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

void DynamicLibrary::Unload() {
  if (m_handle != nullptr) {
    FreeLibrary(static_cast<HMODULE>(m_handle));
    m_handle = nullptr;
  }
  m_path.clear();
}

ModuleHandle CurrentModule() { return ModuleOfAddress(&kAnchor); }

ModuleHandle ModuleOfAddress(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<const char*>(address), &module))
    return nullptr;
  return module;
}

std::string ModuleFileName(ModuleHandle module) {
  if (module == nullptr) return {};
  // The path may exceed MAX_PATH; grow until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return NarrowPath(buffer.data(), n);
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

bool IsModuleLoaded(const std::string& path) {
  // Looks the module up without loading it or changing its count.
  return GetModuleHandleW(AbsolutePath(path).c_str()) != nullptr;
}

bool SameFile(const std::string& a, const std::string& b) {
  auto open = [](const std::string& path) {
    return CreateFileW(WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };
  HANDLE ha = open(a);
  if (ha == INVALID_HANDLE_VALUE) return false;
  HANDLE hb = open(b);
  if (hb == INVALID_HANDLE_VALUE) {
    CloseHandle(ha);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  bool same = GetFileInformationByHandle(ha, &ia) && GetFileInformationByHandle(hb, &ib) &&
              ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
              ia.nFileIndexLow == ib.nFileIndexLow;
  CloseHandle(ha);
  CloseHandle(hb);
  return same;
}

}  // namespace platform
