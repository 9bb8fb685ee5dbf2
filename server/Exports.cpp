// The module's four exported entry points. Each hands over to the module
// object, whose methods let no exception out.
#include "platform/module/ModuleEntry.h"
#include "server/Module.h"

HRESULT STDAPICALLTYPE DllCanUnloadNow() { return server::TheModule().CanUnloadNow(); }

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return server::TheModule().GetClassObject(rclsid, riid, ppv);
}

HRESULT STDAPICALLTYPE DllRegisterServer() { return server::TheModule().RegisterServer(); }

HRESULT STDAPICALLTYPE DllUnregisterServer() { return server::TheModule().UnregisterServer(); }
