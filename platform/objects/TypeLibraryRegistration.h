// Removing a type library's registration. On Windows the call is looked up
// by name in oleaut32.dll at run time, as older systems lack it; where it
// cannot be found the library stays registered and the result says so.
#pragma once

#include "platform/base/AutomationTypes.h"
#include "platform/objects/ObjectRuntime.h"

namespace platform {

#if defined(_WIN32)
// TYPE_E_CANTLOADLIBRARY when oleaut32.dll offers no UnRegisterTypeLib.
HRESULT UnregisterTypeLibrary(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
#else
inline HRESULT UnregisterTypeLibrary(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  return UnRegisterTypeLib(libid, major, minor, lcid, syskind);
}
#endif

}  // namespace platform
