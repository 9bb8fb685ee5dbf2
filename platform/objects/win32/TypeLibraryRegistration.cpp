#include "platform/objects/TypeLibraryRegistration.h"

namespace platform {

HRESULT UnregisterTypeLibrary(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  using Unregister = HRESULT(STDAPICALLTYPE*)(REFGUID, WORD, WORD, LCID, SYSKIND);
  // The module imports oleaut32 already, so it is loaded; no new load here.
  HMODULE oleaut = GetModuleHandleA("oleaut32.dll");
  FARPROC found = oleaut ? GetProcAddress(oleaut, "UnRegisterTypeLib") : nullptr;
  if (found == nullptr) return TYPE_E_CANTLOADLIBRARY;
  return reinterpret_cast<Unregister>(reinterpret_cast<void*>(found))(libid, major, minor, lcid, syskind);
}

}  // namespace platform
