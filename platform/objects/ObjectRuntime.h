// The object runtime a client or a module needs: creating objects by class
// or program identifier from in-process servers named in the registry,
// unloading servers that allow it, identifiers in their registry text form,
// and loading and registering type libraries.
//
// On Windows these are the platform's own calls. Elsewhere this layer
// provides the same names with the same results:
// - CoGetClassObject reads CLSID\{...}\InprocServer32, loads that module
//   once per process and asks its DllGetClassObject; CoFreeUnusedLibraries
//   asks every module loaded so its DllCanUnloadNow and unloads those that
//   answer S_OK.
// - A type library is the constant table of platform/objects/TypeDescription.h that
//   a module carries as its "TYPELIB" resource 1 (platform/module/Resource.h). Its
//   entries hold the module's own code (the vtable invokers), so a library
//   can be loaded only inside the module that carries it; anywhere else
//   LoadTypeLibEx answers TYPE_E_CANTLOADLIBRARY. RegisterTypeLib writes
//   the keys the platform writes (TypeLib\{LIBID}\1.0 with FLAGS, HELPDIR
//   and 0\win32 = file, and Interface\{IID} for each dual interface);
//   LoadRegTypeLib follows them and answers TYPE_E_LIBNOTREGISTERED while
//   they are absent.
// - The type description's GetIDsOfNames and Invoke are the late-bound
//   dispatcher: names without regard to ASCII letter case, parameter names
//   for named arguments (their DISPIDs are the parameter positions from 0),
//   declared defaults for optional arguments left out or passed as VT_ERROR
//   DISP_E_PARAMNOTFOUND, VariantChangeType to VT_BSTR for BSTR parameters,
//   references followed, and these refusals, no member called:
//     DISP_E_MEMBERNOTFOUND   unknown DISPID, or a call kind the member does
//                             not have (a property put of a get-only property)
//     DISP_E_BADPARAMCOUNT    more arguments than parameters, or a required
//                             one left out
//     DISP_E_PARAMNOTOPTIONAL a required one passed as the skip marker
//     DISP_E_PARAMNOTFOUND    a named argument's DISPID is not a parameter
//                             or names one already given
//     DISP_E_TYPEMISMATCH     an argument not convertible to text for a BSTR
//                             parameter
//   For the last three *puArgErr is the argument's index in rgvarg.
#pragma once

#include <string>

#include "platform/base/AutomationTypes.h"
#include "platform/objects/TypeDescription.h"

#if !defined(_WIN32)

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | 0x10;

constexpr HRESULT TYPE_E_REGISTRYACCESS = MAKE_HR(0x8002801Cu);

enum REGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 };
enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)();

// Counted per thread; S_OK the first time on a thread, S_FALSE after.
HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
void CoUninitialize();

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);
// REGDB_E_CLASSNOTREG when the class has no InprocServer32 (or the context
// excludes in-process servers); CO_E_DLLNOTFOUND when the module cannot be
// loaded; CO_E_ERRORINDLL when it has no DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid, void** ppv);
void CoFreeUnusedLibraries();
// ProgID\CLSID, else through ProgID\CurVer; CO_E_CLASSSTRING when unknown.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);

// The 38-character form plus NUL; returns 39, or 0 when cchMax is smaller.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// CO_E_CLASSSTRING unless lpsz is exactly the 38-character form.
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);

HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// TYPE_E_REGISTRYACCESS when that version is not registered.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);

namespace platform {

// A type library over a table, outside any module: for tools and tests
// that drive the dispatcher directly. The table must outlive the library.
HRESULT CreateTypeLibFromTable(const LibraryDescription* table, ITypeLib** pptlib);

}  // namespace platform

#endif  // !_WIN32

namespace platform {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::string GuidToString(const GUID& guid);
// Parses that form (either letter case); false for anything else.
bool GuidFromString(const std::string& text, GUID* guid);

}  // namespace platform
