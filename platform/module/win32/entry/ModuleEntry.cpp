// The module's entry routine. Compiled into the module only, never into a
// program that links the platform layer.
//
// Load starts the module object; the socket layer's start is put off until
// first need (Connect readies it, so does the first socket made), because
// WSAStartup may load further modules and this routine runs under the
// loader lock. An unload while the process goes on gives the Winsock
// reference back; at process exit the system reclaims it.
#include "platform/module/ModuleEntry.h"

#include "platform/net/win32/WinsockLayer.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      platform::win32::SetInsideLoaderLock(true);
      const bool loaded = platform::OnModuleLoad(instance);
      platform::win32::SetInsideLoaderLock(false);
      return loaded ? TRUE : FALSE;
    }
    case DLL_PROCESS_DETACH:
      if (reserved != nullptr) platform::win32::SetProcessEnding();
      platform::OnModuleUnload();
      return TRUE;
    default:  // thread attach and detach: nothing is kept per thread
      return TRUE;
  }
}
