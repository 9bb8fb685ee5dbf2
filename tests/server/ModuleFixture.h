// Loads the built module the way a client process does: its entry points
// by name, its objects through the object runtime and a private registry.
// Every test must leave nothing holding the module: TearDown unloads it
// and fails when it stays loaded, so each test starts with a fresh module.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "VelkFTP.h"
#include "platform/module/DynamicLibrary.h"
#include "platform/objects/ObjectRuntime.h"
#include "tests/contract/PrivateRegistry.h"
#include "tests/server/DispatchCall.h"

namespace servertest {

inline const char* ModuleFile() { return VELKFTP_MODULE_FILE; }

// Connect early-bound, every argument given as such a caller must (user u,
// password p, on 127.0.0.1); the operation's result, -1 when it gave none.
inline LONG ConnectEarly(IFunctions* object, int port) {
  BSTR host = platform::NarrowToBstr("127.0.0.1");
  VARIANT args[] = {IntValue(port), TextValue("u"), TextValue("p"), TextValue(""), TextValue(""),
                    TextValue(""), TextValue(""), IntValue(21), IntValue(0), TextValue("binary"), IntValue(0)};
  LONG result = -1;
  EXPECT_EQ(object->Connect(host, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8],
                            args[9], args[10], &result),
            S_OK);
  SysFreeString(host);
  for (VARIANT& v : args) VariantClear(&v);
  return result;
}

class ModuleFixture : public PrivateRegistry {
 protected:
  void SetUp() override {
    PrivateRegistry::SetUp();
    ASSERT_FALSE(platform::IsModuleLoaded(ModuleFile())) << "an earlier test left the module loaded";
    ASSERT_TRUE(m_module.Load(ModuleFile())) << m_module.Error();
    m_canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(m_module.Symbol("DllCanUnloadNow"));
    m_getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(m_module.Symbol("DllGetClassObject"));
    m_register = reinterpret_cast<LPFNCANUNLOADNOW>(m_module.Symbol("DllRegisterServer"));
    m_unregister = reinterpret_cast<LPFNCANUNLOADNOW>(m_module.Symbol("DllUnregisterServer"));
    ASSERT_TRUE(m_canUnloadNow && m_getClassObject && m_register && m_unregister);
  }

  void TearDown() override {
    m_module.Unload();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(platform::IsModuleLoaded(ModuleFile())) << "something still holds the module";
    PrivateRegistry::TearDown();
  }

  HRESULT CanUnloadNow() { return m_canUnloadNow(); }
  HRESULT Register() { return m_register(); }
  HRESULT Unregister() { return m_unregister(); }

  // The class object straight from the module's export.
  IClassFactory* ClassFactory() {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(m_getClassObject(CLSID_Functions, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    return factory;
  }

  // A new object, early-bound, without anything registered.
  IFunctions* NewObject() {
    IClassFactory* factory = ClassFactory();
    if (factory == nullptr) return nullptr;
    IFunctions* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IFunctions, reinterpret_cast<void**>(&object)), S_OK);
    factory->Release();
    return object;
  }

  platform::DynamicLibrary m_module;
  LPFNCANUNLOADNOW m_canUnloadNow = nullptr;
  LPFNGETCLASSOBJECT m_getClassObject = nullptr;
  LPFNCANUNLOADNOW m_register = nullptr;
  LPFNCANUNLOADNOW m_unregister = nullptr;
};

}  // namespace servertest
