// The object runtime over the text registry: in-process servers loaded by
// their registered path, and type libraries registered by the keys the
// platform uses.
#include "platform/objects/ObjectRuntime.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/base/Ascii.h"
#include "platform/module/DynamicLibrary.h"
#include "platform/objects/Registry.h"
#include "platform/module/Resource.h"
#include "platform/text/Text.h"
#include "platform/objects/posix/TypeLibraryTable.h"

namespace {

// Counted per thread: the first CoInitializeEx on each thread gets S_OK and nested ones get
// S_FALSE, whatever other threads have done.
thread_local int t_initCount = 0;

// A module loaded for its class objects; kept until CoFreeUnusedLibraries
// finds that it may go.
struct LoadedServer {
  platform::DynamicLibrary library;
  // Points into the code of library, so it may be called only while this entry keeps the module
  // loaded.
  LPFNGETCLASSOBJECT getClassObject = nullptr;
};

// CoGetClassObject and CoFreeUnusedLibraries both hold lock for as long as they look at or change
// servers.
struct ServerList {
  std::mutex lock;
  std::vector<LoadedServer> servers;
};

// Never destroyed: modules still loaded at exit stay until the process ends.
ServerList& Servers() {
  static ServerList* list = new ServerList;
  return *list;
}

// Running out of memory gives an empty string instead of an exception. CLSIDFromProgID and
// LoadTypeLibEx refuse an empty string, so there it ends as an ordinary error code.
std::string Narrow(LPCOLESTR text) {
  try {
    return platform::WideToNarrow(text);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// Throws std::bad_alloc.
std::u16string Widen(const std::string& text) {
  BSTR wide = platform::NarrowToBstr(text);
  std::u16string out(wide, SysStringLen(wide));
  SysFreeString(wide);
  return out;
}

// Lower case without leading zeros, the form in which version and locale keys are spelled: 1033
// becomes "409", and version 1.10 gets the key name "1.a".
std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

std::string VersionKeyName(WORD major, WORD minor) { return Hex(major) + "." + Hex(minor); }

// Null for a system without a key name. RegisterTypeLib and UnRegisterTypeLib must test for it
// before they append the result to a path; both answer E_INVALIDARG.
const char* SystemKeyName(int syskind) {
  switch (syskind) {
    case SYS_WIN16: return "win16";
    case SYS_WIN32: return "win32";
    case SYS_MAC: return "mac";
    case SYS_WIN64: return "win64";
    default: return nullptr;
  }
}

std::string LibraryKey(REFGUID libid) { return "TypeLib\\" + platform::GuidToString(libid); }

// Keeps the final slash: "/opt/x/lib.so" gives "/opt/x/". A path without a slash gives an empty
// string.
std::string DirectoryOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool ParseVersion(const std::string& name, unsigned* major, unsigned* minor) {
  char rest = 0;
  // The extra %c catches trailing text: "1.a" converts two fields and passes with minor 10, while
  // "1.0x" converts three and is refused.
  return std::sscanf(name.c_str(), "%x.%x%c", major, minor, &rest) == 2;
}

// S_FALSE is a success code that FAILED lets through, so callers make this test before they rely
// on FAILED.
bool IsMissing(HRESULT hr) { return hr == REGDB_E_KEYMISSING || hr == S_FALSE; }

// Finds the registered file of a library version for a locale: the exact
// locale, its primary language, then the neutral one.
HRESULT FindRegisteredFile(registry::Editor& reg, REFGUID libid, WORD major, WORD minor, LCID lcid,
                           std::string* file) {
  const std::string key = LibraryKey(libid);
  std::vector<std::string> versions;
  HRESULT hr = reg.EnumKeys(key, &versions);
  if (IsMissing(hr)) return TYPE_E_LIBNOTREGISTERED;
  if (FAILED(hr)) return hr;
  // The same major version, at least the minor asked for, the highest one.
  std::string best;
  unsigned bestMinor = 0;
  for (const std::string& name : versions) {
    unsigned maj = 0, min = 0;
    // Asked for 1.2 with keys 1.1, 1.3, 1.a and 2.0, this drops 1.1 (minor too low) and 2.0 (other
    // major); 1.a then beats 1.3, because the minors are compared as the numbers 10 and 3.
    if (!ParseVersion(name, &maj, &min) || maj != major || min < minor) continue;
    // bestMinor starts at 0, so without the test for an empty best a lone version with minor 0
    // could not be chosen.
    if (best.empty() || min > bestMinor) {
      best = name;
      bestMinor = min;
    }
  }
  if (best.empty()) return TYPE_E_LIBNOTREGISTERED;
  // For locale 0x409 the keys tried are "409", then "9" (0x409 & 0x3FF), then "0".
  for (LCID candidate : {lcid, lcid & 0x3FFu, LCID{0}}) {
    hr = reg.GetValue(key + "\\" + best + "\\" + Hex(candidate) + "\\" + SystemKeyName(SYS_WIN32), "", file);
    if (SUCCEEDED(hr)) return S_OK;
    // Only a missing key moves on to the next locale. Any other failure, such as a damaged
    // registry file, is reported as it is and not as an unregistered library.
    if (!IsMissing(hr)) return hr;
  }
  return TYPE_E_LIBNOTREGISTERED;
}

}  // namespace

HRESULT CoInitializeEx(void*, DWORD) { return ++t_initCount == 1 ? S_OK : S_FALSE; }

void CoUninitialize() {
  // The test keeps an unmatched call from taking the count below zero, after which the next
  // CoInitializeEx would no longer return S_OK.
  if (t_initCount > 0) --t_initCount;
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
  if (lpszProgID == nullptr || lpclsid == nullptr) return E_INVALIDARG;
  const std::string progid = Narrow(lpszProgID);
  // A backslash would turn the name into a path to some deeper key, so it is refused before the
  // name is joined into one.
  if (progid.empty() || progid.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  std::string text;
  HRESULT hr = registry::GetValue(progid + "\\CLSID", "", &text);
  // A ProgID without a CLSID of its own is followed through CurVer, one step only: with CurVer
  // "Lib.Thing.1" under "Lib.Thing", the class is read from "Lib.Thing.1\CLSID". If CurVer gives
  // nothing usable, hr keeps the first failure.
  if (FAILED(hr) && IsMissing(hr)) {
    std::string current;
    if (SUCCEEDED(registry::GetValue(progid + "\\CurVer", "", &current)) && !current.empty() &&
        current.find('\\') == std::string::npos)
      hr = registry::GetValue(current + "\\CLSID", "", &text);
  }
  // An unreadable registry keeps its own code, so the caller can tell it from an unknown name; the
  // remaining failures become CO_E_CLASSSTRING.
  if (hr == REGDB_E_READREGDB) return hr;
  if (FAILED(hr) || !platform::GuidFromString(text, lpclsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  // Only in-process servers can be started here, so a context without that bit finds no class.
  if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  std::string path;
  const HRESULT hr = registry::GetValue("CLSID\\" + platform::GuidToString(rclsid) + "\\InprocServer32", "", &path);
  if (IsMissing(hr) || (SUCCEEDED(hr) && path.empty())) return REGDB_E_CLASSNOTREG;
  if (FAILED(hr)) return hr;

  try {
    ServerList& list = Servers();
    // Held across the call so that no other thread unloads the module
    // between the lookup and DllGetClassObject.
    std::lock_guard<std::mutex> guard(list.lock);
    LoadedServer* server = nullptr;
    for (LoadedServer& s : list.servers) {
      // The plain comparison settles the usual case. SameFile then catches another spelling of the
      // path, so that one module does not get two entries.
      if (s.library.Path() == path || platform::SameFile(s.library.Path(), path)) {
        server = &s;
        break;
      }
    }
    if (server == nullptr) {
      // The entry joins the list only after the module has loaded and its entry point is found; on
      // either early return, loaded goes out of scope and the list is unchanged.
      LoadedServer loaded;
      if (!loaded.library.Load(path)) return CO_E_DLLNOTFOUND;
      loaded.getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(loaded.library.Symbol("DllGetClassObject"));
      if (loaded.getClassObject == nullptr) return CO_E_ERRORINDLL;
      list.servers.push_back(std::move(loaded));
      // Taken after push_back, since growing the vector may move its entries. The pointer is good
      // only while the lock is held.
      server = &list.servers.back();
    }
    // Runs with the lock held, and std::mutex is not recursive: a server's DllGetClassObject must
    // not call CoGetClassObject or CoFreeUnusedLibraries on this thread.
    return server->getClassObject(rclsid, riid, ppv);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

void CoFreeUnusedLibraries() {
  ServerList& list = Servers();
  std::lock_guard<std::mutex> guard(list.lock);
  for (auto it = list.servers.begin(); it != list.servers.end();) {
    auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(it->library.Symbol("DllCanUnloadNow"));
    // A module that does not export DllCanUnloadNow cannot be asked and stays loaded. erase
    // already returns the next entry, so the iterator is advanced only for a module that stays.
    if (canUnload != nullptr && canUnload() == S_OK)
      it = list.servers.erase(it);  // unloads
    else
      ++it;
  }
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  // The server list lock was released when CoGetClassObject returned, so an object's construction
  // may itself create other objects.
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  // The factory was needed only for this call and is released whether it succeeded or not; the
  // caller gets just the pointer in *ppv.
  factory->Release();
  return hr;
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  // 39 is the 38 characters of a braced GUID (32 digits, 4 hyphens, 2 braces) and the terminator.
  // The return value counts the terminator too.
  if (lpsz == nullptr || cchMax < 39) return 0;
  const std::string text = platform::GuidToString(rguid);
  for (size_t i = 0; i < text.size(); ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
  lpsz[text.size()] = 0;
  return static_cast<int>(text.size() + 1);
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
  if (lpsz == nullptr || pclsid == nullptr) return E_INVALIDARG;
  std::string text;
  for (const OLECHAR* p = lpsz; *p != 0; ++p) {
    // Cutting a wide character down to char could make a bad string look valid: 0x017B would
    // become 0x7B, an opening brace. The length test ends the loop on an overlong string after at
    // most 39 copied characters.
    if (*p > 0x7F || text.size() > 38) return CO_E_CLASSSTRING;
    text.push_back(static_cast<char>(*p));
  }
  return platform::GuidFromString(text, pclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
  if (pptlib == nullptr) return E_POINTER;
  *pptlib = nullptr;
  if (szFile == nullptr) return E_INVALIDARG;
  const std::string file = Narrow(szFile);
  // Only the module this layer is linked into can hand out its table: the
  // table's invokers are that module's code.
  const platform::ModuleHandle self = platform::CurrentModule();
  platform::ResourceView view;
  // The exact size is checked because the data is next read as a LibraryDescription through a
  // plain cast.
  if (file.empty() || !platform::SameFile(file, platform::ModuleFileName(self)) ||
      !platform::FindModuleResource(self, "TYPELIB", 1, &view) || view.size != sizeof(platform::LibraryDescription))
    return TYPE_E_CANTLOADLIBRARY;
  ITypeLib* library = nullptr;
  HRESULT hr = platform::CreateTypeLibFromTable(static_cast<const platform::LibraryDescription*>(view.data), &library);
  if (FAILED(hr)) return hr;
  // Only REGKIND_REGISTER writes to the registry; with any other value the library is just loaded.
  // The file's own directory is registered as the help directory.
  if (regkind == REGKIND_REGISTER) {
    try {
      const std::string dir = DirectoryOf(file);
      const std::u16string wideDir = Widen(dir);
      hr = RegisterTypeLib(library, szFile, wideDir.c_str());
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
      // *pptlib is still null here, so the caller would have no means to release the library after
      // a failed registration.
      library->Release();
      return hr;
    }
  }
  *pptlib = library;
  return S_OK;
}

HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
  if (pptlib == nullptr) return E_POINTER;
  *pptlib = nullptr;
  std::string file;
  HRESULT hr = registry::RegistryRead(
      [&](registry::Editor& reg) { return FindRegisteredFile(reg, rguid, wVerMajor, wVerMinor, lcid, &file); });
  if (FAILED(hr)) return hr;
  try {
    const std::u16string wide = Widen(file);
    // REGKIND_NONE, because the path has just come from the registry and loading must not write it
    // back.
    return LoadTypeLibEx(wide.c_str(), REGKIND_NONE, pptlib);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  if (ptlib == nullptr || szFullPath == nullptr) return E_INVALIDARG;
  const platform::LibraryDescription* table = platform::TableOfTypeLib(ptlib);
  // Null means the library has no table behind it, and everything written below is taken from the
  // table.
  if (table == nullptr) return E_INVALIDARG;
  const char* system = SystemKeyName(table->targetSystem);
  if (system == nullptr) return E_INVALIDARG;
  try {
    const std::string file = Narrow(szFullPath);
    const std::string helpDir = szHelpDir != nullptr ? Narrow(szHelpDir) : std::string();
    const std::string libid = platform::GuidToString(*table->libid);
    const std::string version = VersionKeyName(table->majorVersion, table->minorVersion);
    const std::string key = LibraryKey(*table->libid) + "\\" + version;
    // All keys go into one update: if any SetValue fails, the returned hr makes RegistryUpdate
    // discard the whole tree, so no half-registered library reaches the file.
    return registry::RegistryUpdate([&](registry::Editor& reg) {
      HRESULT hr = S_OK;
      auto set = [&](const std::string& path, const std::string& name, const std::string& data) {
        // After the first failure the remaining calls do nothing, so hr still holds that failure
        // at the end.
        if (SUCCEEDED(hr)) hr = reg.SetValue(path, name, data);
      };
      set(key, "", table->helpString != nullptr && *table->helpString != '\0' ? table->helpString : table->name);
      set(key + "\\FLAGS", "", "0");
      set(key + "\\" + Hex(table->lcid) + "\\" + system, "", file);
      set(key + "\\HELPDIR", "", helpDir);
      // Interfaces callable through IDispatch go to the standard
      // automation marshaler; a dispinterface to the one for IDispatch alone.
      constexpr const char* kAutomationMarshaler = "{00020424-0000-0000-C000-000000000046}";
      constexpr const char* kDispatchMarshaler = "{00020420-0000-0000-C000-000000000046}";
      for (const platform::InterfaceDescription& itf : table->interfaces) {
        if ((itf.typeFlags & (platform::kTypeFlagDual | platform::kTypeFlagOleAutomation |
                              platform::kTypeFlagDispatchable)) == 0)
          continue;
        const char* marshaler = (itf.typeFlags & platform::kTypeFlagDual) != 0 ? kAutomationMarshaler
                                                                               : kDispatchMarshaler;
        const std::string itfKey = "Interface\\" + platform::GuidToString(*itf.iid);
        set(itfKey, "", itf.name);
        set(itfKey + "\\ProxyStubClsid", "", marshaler);
        set(itfKey + "\\ProxyStubClsid32", "", marshaler);
        set(itfKey + "\\TypeLib", "", libid);
        set(itfKey + "\\TypeLib", "Version", VersionKeyName(table->majorVersion, table->minorVersion));
      }
      return hr;
    });
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  const char* system = SystemKeyName(syskind);
  if (system == nullptr) return E_INVALIDARG;
  try {
    const std::string libid = platform::GuidToString(libID);
    const std::string libKey = LibraryKey(libID);
    const std::string versionKey = libKey + "\\" + VersionKeyName(wVerMajor, wVerMinor);
    const std::string localeKey = versionKey + "\\" + Hex(lcid);
    const std::string systemKey = localeKey + "\\" + system;

    const std::string version = VersionKeyName(wVerMajor, wVerMinor);

    return registry::RegistryUpdate([&](registry::Editor& reg) {
      std::string registered;
      // Only the presence of the value matters; the path it holds is not compared with anything.
      // The check comes before the first deletion, so an unknown registration changes nothing.
      HRESULT step = reg.GetValue(systemKey, "", &registered);
      if (IsMissing(step)) return TYPE_E_REGISTRYACCESS;
      if (FAILED(step)) return step;
      // The interface keys that name this library version as theirs. Found
      // by what they say, not by loading the registered file: only that
      // module could load it, and the caller may be a copy elsewhere.
      std::vector<std::string> interfaces;
      if (SUCCEEDED(reg.EnumKeys("Interface", &interfaces))) {
        for (const std::string& iid : interfaces) {
          const std::string itfKey = "Interface\\" + iid;
          std::string owner, ownerVersion;
          // Both the library and the version must match: an interface key that now names version
          // 1.3 stays when 1.2 is removed. Case is ignored, as it is for key names.
          if (SUCCEEDED(reg.GetValue(itfKey + "\\TypeLib", "", &owner)) && platform::SameNoCase(owner, libid.c_str()) &&
              SUCCEEDED(reg.GetValue(itfKey + "\\TypeLib", "Version", &ownerVersion)) &&
              platform::SameNoCase(ownerVersion, version.c_str())) {
            // interfaces holds copies of the names made beforehand, so deleting keys does not
            // disturb the loop.
            step = reg.DeleteKey(itfKey);
            if (FAILED(step)) return step;
          }
        }
      }
      step = reg.DeleteKey(systemKey);
      if (FAILED(step)) return step;
      // Parents go once nothing registered remains under them.
      std::vector<std::string> names;
      // The cleanup works upwards, locale, version, library, because each level can be judged
      // empty only after the one below it is gone. The results of these deletions are not checked.
      if (SUCCEEDED(reg.EnumKeys(localeKey, &names)) && names.empty()) reg.DeleteKey(localeKey);
      names.clear();
      bool versionInUse = false;
      if (SUCCEEDED(reg.EnumKeys(versionKey, &names)))
        for (const std::string& name : names)
          if (!platform::SameNoCase(name, "FLAGS") && !platform::SameNoCase(name, "HELPDIR"))
            versionInUse = true;
      // FLAGS and HELPDIR belong to the version itself and go with it. Another subkey, such as a
      // second locale "407", keeps the version key in place.
      if (!versionInUse) reg.DeleteKey(versionKey);
      names.clear();
      if (SUCCEEDED(reg.EnumKeys(libKey, &names)) && names.empty()) reg.DeleteKey(libKey);
      return S_OK;
    });
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
