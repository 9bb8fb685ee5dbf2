// What this module serves: the object map with its one class, the class's
// registration script, and the module's start and stop.
#include <new>
#include <string>

#include "VelkFTP.h"
#include "automation/Functions.h"
#include "platform/module/ModuleEntry.h"
#include "platform/objects/ObjectRuntime.h"
#include "platform/objects/Registry.h"
#include "platform/module/Resource.h"
#include "platform/net/Socket.h"
#include "server/ClassFactory.h"
#include "server/Module.h"
#include "server/ObjectShell.h"
#include "server/Registrar.h"

namespace {

constexpr int kRegistryScriptId = 102;

HRESULT CreateFunctions(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer == nullptr) return server::PlainObject<Functions>::CreateInstance(riid, ppv);
  return server::AggregatedObject<Functions>::CreateInstance(outer, riid, ppv);
}

// The script quotes its texts in single quotes, so the path's own quotes
// are doubled.
std::string QuotedForScript(const std::string& path) {
  std::string out;
  for (char c : path) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

HRESULT UpdateFunctionsRegistry(bool doRegister) {
  try {
    platform::ResourceView script;
    if (!platform::FindModuleResource(server::TheModule().Handle(), "REGISTRY", kRegistryScriptId, &script))
      return SELFREG_E_CLASS;
    const std::string modulePath = server::TheModule().FileName();
    if (modulePath.empty()) return SELFREG_E_CLASS;
    Registrar registrar;
    registrar.AddReplacement("Module", QuotedForScript(modulePath));
    const std::string text(static_cast<const char*>(script.data), script.size);
    if (doRegister) return registrar.Register(text);
    // The program identifiers are one key for 32-bit and 64-bit programs;
    // while the other word size's build of the class is registered, they
    // are still its and stay.
    const std::string otherBuild = "CLSID\\" + platform::GuidToString(CLSID_Functions) + "\\InprocServer32";
    if (registry::OtherViewKeyExists(otherBuild) == S_OK) return registrar.UnregisterBelowNoRemove(text);
    return registrar.Unregister(text);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

void FunctionsClassInit(bool) {}

server::ObjectMapEntry g_objectMap[] = {
    {&CLSID_Functions, UpdateFunctionsRegistry, server::ClassFactory::Create, CreateFunctions, nullptr, 0, nullptr,
     FunctionsClassInit},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr},
};

}  // namespace

namespace platform {

bool OnModuleLoad(ModuleHandle self) noexcept {
  server::TheModule().Start(self, g_objectMap);
  // A socket layer that cannot start does not stop the module from
  // loading; Connect starts it again on its own thread and reports there.
  try {
    (void)SocketLayerInit();
  } catch (...) {
  }
  return true;
}

void OnModuleUnload() noexcept {
  server::TheModule().Stop();
  try {
    SocketLayerCleanup();
  } catch (...) {
  }
}

}  // namespace platform
