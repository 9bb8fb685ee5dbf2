// The load and unload hook of a shared module, and the declarations of the
// four entry points a server module exports.
//
// The platform's entry code (Windows: DllMain; elsewhere a constructor and
// a destructor function linked into the module only) calls OnModuleLoad
// when the module has been loaded and OnModuleUnload before it goes. The
// module defines both; they run under the system's loader lock and must
// not load or unload modules or wait for other threads.
#pragma once

#include "platform/base/AutomationTypes.h"
#include "platform/module/DynamicLibrary.h"

namespace platform {

// False refuses the load where the platform allows it (Windows).
bool OnModuleLoad(ModuleHandle self) noexcept;
void OnModuleUnload() noexcept;

}  // namespace platform

#if !defined(_WIN32)
// The module's only exported symbols. (On Windows the platform's headers
// declare them and the module definition file exports them.)
#define VELKFTP_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
VELKFTP_MODULE_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow();
VELKFTP_MODULE_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
VELKFTP_MODULE_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer();
VELKFTP_MODULE_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer();
#else
#include <olectl.h>
#endif
