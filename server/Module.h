// The module object: one per process, started by the load hook and stopped
// by the unload hook. It holds the module's lock count, the object map with
// its cached class objects, the shutdown functions, and the type
// description of IFunctions3 (which takes in its bases) that serves late
// binding.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/base/Mutex.h"
#include <string>
#include <utility>
#include <vector>

#include "platform/base/AutomationTypes.h"
#include "platform/module/DynamicLibrary.h"

namespace server {

// Creates an object: a plain one without outer, an aggregated one with it.
using InstanceCreator = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);
// Creates the class object that serves an instance creator.
using ClassObjectCreator = HRESULT (*)(InstanceCreator createInstance, REFIID riid, void** ppv);

struct ObjectMapEntry {
  const CLSID* clsid;
  // Applies (true) or reverses (false) the class's registration script.
  HRESULT (*updateRegistry)(bool doRegister);
  ClassObjectCreator createClassObject;
  InstanceCreator createInstance;
  IUnknown* classObject;       // cached, one owned reference; null until asked for
  DWORD registrationCookie;    // 0: an in-process module registers no running objects
  const char* (*description)();  // null description: the entry takes part in registration
  void (*classInit)(bool starting);
};

class Module {
 public:
  constexpr Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Records the module handle, zeroes the lock count and runs each entry's
  // start hook. The map ends with an entry whose clsid is null.
  void Start(platform::ModuleHandle self, ObjectMapEntry* objectMap) noexcept;
  // Releases the cached class objects, runs the entries' stop hooks, then
  // the shutdown functions (last added first).
  void Stop() noexcept;

  // The lock count: live objects, LockServer(TRUE) calls and outside
  // references to class objects. Each returns the new count.
  LONG Lock() noexcept { return ++m_lockCount; }
  LONG Unlock() noexcept { return --m_lockCount; }
  LONG LockCount() const noexcept { return m_lockCount.load(); }

  // S_OK when nothing holds the module, else S_FALSE.
  HRESULT CanUnloadNow() const noexcept { return LockCount() == 0 ? S_OK : S_FALSE; }
  // The class object for clsid, created once and cached.
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept;
  // Applies every entry's script, then registers the type library.
  HRESULT RegisterServer() noexcept;
  // Reverses them; failures are ignored.
  HRESULT UnregisterServer() noexcept;

  // Adds a function run at Stop. E_OUTOFMEMORY when it cannot be kept.
  HRESULT AddShutdownFunction(void (*function)(void*), void* argument) noexcept;

  // The type description of IFunctions3, loaded from the registered type
  // library once (and again after a failed load), with an added reference.
  HRESULT GetTypeInfo(LCID lcid, ITypeInfo** info) noexcept;
  // The class's description, looked up in the registered type library on
  // each call (script hosts ask once per object, to find its events).
  HRESULT GetClassTypeInfo(LCID lcid, ITypeInfo** info) noexcept;
  // Maps names to DISPIDs: one member name in its declared letter case from
  // a table built at load; everything else through the type description.
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) noexcept;

  platform::ModuleHandle Handle() const noexcept { return m_handle; }
  // The module file's full path; throws std::bad_alloc.
  std::string FileName() const;

 private:
  HRESULT LoadTypeInfo(LCID lcid) noexcept;
  static void ReleaseTypeInfo(void* module);

  platform::ModuleHandle m_handle = nullptr;
  ObjectMapEntry* m_objectMap = nullptr;
  std::atomic<LONG> m_lockCount{0};
  platform::Mutex m_objectMapLock;  // one-time creation of class objects
  platform::Mutex m_typeInfoLock;   // one-time load of the type description; the shutdown list
  std::vector<std::pair<void (*)(void*), void*>> m_shutdownFunctions;
  std::atomic<ITypeInfo*> m_typeInfo{nullptr};
  struct NameEntry {
    std::basic_string<OLECHAR> name;
    DISPID dispid;
  };
  std::vector<NameEntry> m_names;  // filled with m_typeInfo, read only after
};

// The module object of this module.
Module& TheModule() noexcept;

}  // namespace server
