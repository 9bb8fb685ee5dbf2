#include "server/Module.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "VelkFTP.h"
#include "platform/base/Ascii.h"
#include "platform/module/DynamicLibrary.h"
#include "platform/module/ModuleLocks.h"
#include "platform/objects/ObjectRuntime.h"
#include "platform/objects/Registry.h"
#include "platform/objects/TypeLibraryRegistration.h"
#include "platform/text/Text.h"
#include "contract/Contract.h"

namespace server {
namespace {

// Never destroyed: at process exit the C++ destructors of a module run
// before its unload hook, which still needs the module object. Stop leaves
// nothing allocated behind.
union ModuleStorage {
  constexpr ModuleStorage() : module() {}
  ~ModuleStorage() {}
  Module module;
};
constinit ModuleStorage g_storage;

// Owns one BSTR of a file path. The module's path comes in the form of
// local file names, which on Windows may hold characters the ANSI code page
// lacks; the narrow text conversion would lose them.
class PathBstr {
 public:
  explicit PathBstr(const std::string& path) : m_text(platform::LocalPathToBstr(path)) {}
  ~PathBstr() { SysFreeString(m_text); }
  PathBstr(const PathBstr&) = delete;
  PathBstr& operator=(const PathBstr&) = delete;
  BSTR get() const { return m_text; }

 private:
  BSTR m_text;
};

// The type library from the module file, else from the file beside it with
// the extension ".tlb". *loadedFrom tells which path loaded.
HRESULT LoadModuleTypeLib(const std::string& modulePath, ITypeLib** library, std::string* loadedFrom) {
  *loadedFrom = modulePath;
  HRESULT hr = LoadTypeLibEx(PathBstr(modulePath).get(), REGKIND_NONE, library);
  if (SUCCEEDED(hr)) return hr;
  std::string tlb = modulePath;
  const size_t dot = tlb.find_last_of('.');
  if (dot != std::string::npos) tlb.erase(dot);
  tlb += ".tlb";
  *loadedFrom = tlb;
  return LoadTypeLibEx(PathBstr(tlb).get(), REGKIND_NONE, library);
}

std::string HelpDirectoryOf(const std::string& path) {
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

}  // namespace

Module& TheModule() noexcept { return g_storage.module; }

void Module::Start(platform::ModuleHandle self, ObjectMapEntry* objectMap) noexcept {
  m_handle = self;
  m_objectMap = objectMap;
  m_lockCount = 0;
  // A type description or library a caller holds runs this module's code.
  platform::SetModuleLockFunctions([] { TheModule().Lock(); }, [] { TheModule().Unlock(); });
  for (ObjectMapEntry* e = m_objectMap; e != nullptr && e->clsid != nullptr; ++e)
    if (e->classInit != nullptr) e->classInit(true);
}

void Module::Stop() noexcept {
  for (ObjectMapEntry* e = m_objectMap; e != nullptr && e->clsid != nullptr; ++e) {
    if (e->classObject != nullptr) {
      e->classObject->Release();
      e->classObject = nullptr;
    }
    if (e->classInit != nullptr) e->classInit(false);
  }
  std::vector<std::pair<void (*)(void*), void*>> functions;
  {
    std::lock_guard<platform::Mutex> guard(m_typeInfoLock);
    functions.swap(m_shutdownFunctions);
  }
  for (auto it = functions.rbegin(); it != functions.rend(); ++it) it->first(it->second);
  m_objectMap = nullptr;
}

HRESULT Module::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  for (ObjectMapEntry* e = m_objectMap; e != nullptr && e->clsid != nullptr; ++e) {
    if (e->createClassObject == nullptr || *e->clsid != rclsid) continue;
    // Tested again under the lock: another thread may have created it.
    std::atomic_ref<IUnknown*> cached(e->classObject);
    if (cached.load(std::memory_order_acquire) == nullptr) {
      std::lock_guard<platform::Mutex> guard(m_objectMapLock);
      if (cached.load(std::memory_order_relaxed) == nullptr) {
        IUnknown* created = nullptr;
        const HRESULT hr = e->createClassObject(e->createInstance, IID_IUnknown, reinterpret_cast<void**>(&created));
        if (FAILED(hr)) return hr;
        cached.store(created, std::memory_order_release);
      }
    }
    return cached.load(std::memory_order_acquire)->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

std::string Module::FileName() const { return platform::ModuleFileName(m_handle); }

namespace {

// The key of one version of the library, as the system's type-library
// registration names it.
std::string LibraryVersionKey(const platform::LibraryDescription& table, unsigned minor) {
  char version[24];
  std::snprintf(version, sizeof version, "%x.%x", static_cast<unsigned>(table.majorVersion), minor);
  return "TypeLib\\" + platform::GuidToString(*table.libid) + "\\" + version;
}

std::string LocaleKeyName(const platform::LibraryDescription& table) {
  char locale[16];
  std::snprintf(locale, sizeof locale, "%lx", static_cast<unsigned long>(table.lcid));
  return locale;
}

const char* OwnSystemName(const platform::LibraryDescription& table) {
  return table.targetSystem == platform::kSysWin64 ? "win64" : "win32";
}

// The key of the library's registration for one target system.
std::string LibrarySystemKey(const platform::LibraryDescription& table, const char* system) {
  return LibraryVersionKey(table, table.minorVersion) + "\\" + LocaleKeyName(table) + "\\" + system;
}

// An earlier release registered the library as an older minor version. An
// entry of such a version that names this module is stale: the module holds
// only the present version, which serves a request for an older one. It
// goes, and the version's key with its last entry, so that unregistering
// leaves nothing behind and tools listing libraries show no missing one. An
// entry naming another file belongs to another install and stays.
void RemoveEarlierEntriesOfThisModule(registry::Editor& editor, const platform::LibraryDescription& table,
                                      const std::string& modulePath) {
  for (unsigned minor = 0; minor < table.minorVersion; ++minor) {
    const std::string version = LibraryVersionKey(table, minor);
    const std::string locale = version + "\\" + LocaleKeyName(table);
    const std::string entry = locale + "\\" + OwnSystemName(table);
    std::string file;
    if (FAILED(editor.GetValue(entry, "", &file)) || !platform::SameFile(file, modulePath)) continue;
    (void)editor.DeleteKey(entry);
    std::vector<std::string> names;
    if (SUCCEEDED(editor.EnumKeys(locale, &names)) && names.empty()) (void)editor.DeleteKey(locale);
    names.clear();
    if (FAILED(editor.EnumKeys(version, &names))) continue;
    bool locales = false;
    for (const std::string& name : names)
      locales = locales || !(platform::SameNoCase(name, "FLAGS") || platform::SameNoCase(name, "HELPDIR"));
    if (!locales) (void)editor.DeleteKey(version);
  }
}

// The 32-bit and the 64-bit build register the one library, each under its
// own target system. While the other's entry is there, only this build's
// goes: the library's keys (its interfaces' among them) still serve the
// other. True when that was the case.
bool RemoveOnlyOwnSystemEntry(registry::Editor& editor, const platform::LibraryDescription& table) {
  const char* own = OwnSystemName(table);
  const std::string ownKey = LibrarySystemKey(table, own);
  const std::string systems = ownKey.substr(0, ownKey.rfind('\\'));
  std::vector<std::string> names;
  if (FAILED(editor.EnumKeys(systems, &names))) return false;
  bool others = false;
  for (const std::string& name : names) others = others || !platform::SameNoCase(name, own);
  if (others) (void)editor.DeleteKey(ownKey);
  return others;
}

}  // namespace

HRESULT Module::RegisterServer() noexcept {
  // One update for every key: no reader, and no unregistering at the same
  // time, ever finds the class without its type library, or half of either.
  try {
    return registry::RegistryUpdate([this](registry::Editor& editor) -> HRESULT {
      try {
        for (ObjectMapEntry* e = m_objectMap; e != nullptr && e->clsid != nullptr; ++e) {
          if (e->description != nullptr && e->description() != nullptr) continue;
          const HRESULT hr = e->updateRegistry(true);
          if (FAILED(hr)) return hr;
        }
        const std::string modulePath = FileName();
        ITypeLib* library = nullptr;
        std::string loadedFrom;
        HRESULT hr = LoadModuleTypeLib(modulePath, &library, &loadedFrom);
        if (FAILED(hr)) return hr;
        hr = RegisterTypeLib(library, PathBstr(loadedFrom).get(), PathBstr(HelpDirectoryOf(loadedFrom)).get());
        library->Release();
        if (SUCCEEDED(hr)) RemoveEarlierEntriesOfThisModule(editor, contract::VelkFtpTypeLibrary(), modulePath);
        return hr;
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    });
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Module::UnregisterServer() noexcept {
  try {
    (void)registry::RegistryUpdate([this](registry::Editor& editor) -> HRESULT {
      try {
        for (ObjectMapEntry* e = m_objectMap; e != nullptr && e->clsid != nullptr; ++e) {
          if (e->description != nullptr && e->description() != nullptr) continue;
          (void)e->updateRegistry(false);
        }
        ITypeLib* library = nullptr;
        std::string loadedFrom;
        if (SUCCEEDED(LoadModuleTypeLib(FileName(), &library, &loadedFrom))) {
          // The library's identity is the contract's; the type library this
          // module loads is that contract.
          const platform::LibraryDescription& table = contract::VelkFtpTypeLibrary();
          // Earlier versions first: the system's unregistration then removes
          // the library's key once no version is left.
          RemoveEarlierEntriesOfThisModule(editor, table, FileName());
          if (!RemoveOnlyOwnSystemEntry(editor, table))
            (void)platform::UnregisterTypeLibrary(*table.libid, table.majorVersion, table.minorVersion, table.lcid,
                                                  static_cast<SYSKIND>(table.targetSystem));
          library->Release();
        }
      } catch (const std::bad_alloc&) {
        // Nothing more to undo.
      }
      return S_OK;
    });
  } catch (const std::bad_alloc&) {
    // Nothing more to undo.
  }
  return S_OK;
}

HRESULT Module::AddShutdownFunction(void (*function)(void*), void* argument) noexcept {
  try {
    std::lock_guard<platform::Mutex> guard(m_typeInfoLock);
    m_shutdownFunctions.emplace_back(function, argument);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Module::LoadTypeInfo(LCID lcid) noexcept {
  if (m_typeInfo.load(std::memory_order_acquire) != nullptr) return S_OK;
  std::lock_guard<platform::Mutex> guard(m_typeInfoLock);
  if (m_typeInfo.load(std::memory_order_relaxed) != nullptr) return S_OK;
  const platform::LibraryDescription& table = contract::VelkFtpTypeLibrary();
  ITypeLib* library = nullptr;
  HRESULT hr = LoadRegTypeLib(*table.libid, table.majorVersion, table.minorVersion, lcid, &library);
  if (FAILED(hr)) return hr;
  ITypeInfo* info = nullptr;
  // The default interface's description also serves IFunctions' members.
  hr = library->GetTypeInfoOfGuid(IID_IFunctions3, &info);
  library->Release();
  if (FAILED(hr)) return hr;
  try {
    m_names.clear();
    for (const platform::InterfaceDescription* itf = &contract::Functions3Interface(); itf != nullptr;
         itf = itf->base) {
      for (const platform::MemberDescription& m : itf->members) {
        std::basic_string<OLECHAR> name;
        for (const char* p = m.name; *p != '\0'; ++p) name.push_back(static_cast<OLECHAR>(*p));
        m_names.push_back({std::move(name), m.dispid});
      }
    }
    m_shutdownFunctions.emplace_back(&Module::ReleaseTypeInfo, this);
  } catch (const std::bad_alloc&) {
    m_names.clear();
    info->Release();
    return E_OUTOFMEMORY;
  }
  // The cache alone does not keep the module loaded.
  platform::KeepInModule(info);
  m_typeInfo.store(info, std::memory_order_release);
  return S_OK;
}

void Module::ReleaseTypeInfo(void* module) {
  auto* self = static_cast<Module*>(module);
  std::lock_guard<platform::Mutex> guard(self->m_typeInfoLock);
  if (ITypeInfo* info = self->m_typeInfo.exchange(nullptr)) {
    platform::ReturnFromModule(info);
    info->Release();
  }
  std::vector<NameEntry>().swap(self->m_names);
}

HRESULT Module::GetTypeInfo(LCID lcid, ITypeInfo** info) noexcept {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  const HRESULT hr = LoadTypeInfo(lcid);
  if (FAILED(hr)) return hr;
  ITypeInfo* loaded = m_typeInfo.load(std::memory_order_acquire);
  loaded->AddRef();
  *info = loaded;
  return S_OK;
}

HRESULT Module::GetClassTypeInfo(LCID lcid, ITypeInfo** info) noexcept {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  const platform::LibraryDescription& table = contract::VelkFtpTypeLibrary();
  ITypeLib* library = nullptr;
  HRESULT hr = LoadRegTypeLib(*table.libid, table.majorVersion, table.minorVersion, lcid, &library);
  if (FAILED(hr)) return hr;
  hr = library->GetTypeInfoOfGuid(*table.coclasses[0].clsid, info);
  library->Release();
  return hr;
}

HRESULT Module::GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) noexcept {
  if (names == nullptr || ids == nullptr) return E_INVALIDARG;
  const HRESULT hr = LoadTypeInfo(lcid);
  if (FAILED(hr)) return hr;
  if (count == 1 && names[0] != nullptr) {
    const std::basic_string_view<OLECHAR> asked(names[0]);
    for (const NameEntry& entry : m_names) {
      if (entry.name == asked) {
        ids[0] = entry.dispid;
        return S_OK;
      }
    }
  }
  return m_typeInfo.load(std::memory_order_acquire)->GetIDsOfNames(names, count, ids);
}

}  // namespace server
