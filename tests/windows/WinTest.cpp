// Checks of the Windows module that scripts cannot make, run under Wine by
// run_wine_tests.py. Each mode prints one "FAIL" line per failed check and,
// when it got to its end, WINTEST-END (REGISTRY-END for the registry
// mode); the exit code is the failure count.
//
//   registry absent|registered MODULE32 absent|registered MODULE64
//   com MODULE HOST PORT USER PASSWORD LOCALDIR CONTRACTDIR
//   notypelib MODULE HOST PORT USER PASSWORD
//   trust-root PEMFILE   (the test CA into the user's root store)
//   names   (a batch's local and wire names; NAMES-END)
#include "platform/base/AutomationTypes.h"

#include <olectl.h>
#include <wincrypt.h>
#include <winver.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "VelkFTP.h"
#include "platform/files/LocalFile.h"
#include "platform/files/LocalNames.h"
#include "platform/objects/Registry.h"
#include "platform/net/Socket.h"
#include "contract/Contract.h"

namespace {

// Main turns this into the exit code. A plain int is enough because the second thread started in
// CheckFreeThreaded makes no CHECK of its own.
int g_failures = 0;

// Counts the failure and goes on, so that one run reports as many failures as it can. The flush
// gets the line out at once; it would otherwise sit in the buffer and be lost if a later check
// crashed the process.
void Fail(int line, const char* what, const std::string& detail) {
  ++g_failures;
  std::printf("FAIL line %d: %s%s%s\n", line, what, detail.empty() ? "" : " -- ", detail.c_str());
  std::fflush(stdout);
}

// The condition is evaluated first and detail only when it is false, so detail may use values that
// the condition's own call has just filled in. The do-while makes the macro one statement, which
// lets it stand between if and else. A comma in the condition outside round parentheses would
// split it into two macro arguments.
#define CHECK(cond, detail)                     \
  do {                                          \
    if (!(cond)) Fail(__LINE__, #cond, detail); \
  } while (0)

// HRESULT is signed, and the cast to unsigned long fits the format: E_INVALIDARG comes out as
// 0x80070057. The text takes ten characters and a terminator of the sixteen.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// The first call only measures. With length -1 it counts the terminator too: "abc" gives n = 4 and
// a string of three, and the second call writes its fourth character onto the string's own
// terminator. An empty text gives n = 1 and needs no second call; a failed conversion gives 0 and
// an empty string.
std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, w.data(), n);
  return w;
}

// The same two steps as Wide but from UTF-8, for texts written as UTF-8 bytes in the source
// whatever the machine's ANSI code page is.
std::wstring Utf16(const char* utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w.data(), n);
  return w;
}

// Null gives the empty string, as a null BSTR stands for an empty one. Characters the ANSI code
// page lacks are lost in the conversion, so checks about such names compare the wide text itself
// and use this for messages only.
std::string Narrow(const wchar_t* w) {
  if (w == nullptr) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_ACP, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// The text has the braces that registry keys use: 38 characters and a terminator, which fit the
// 40.
std::string GuidText(REFGUID g) {
  wchar_t text[40];
  StringFromGUID2(g, text, 40);
  return Narrow(text);
}

// Owned automation values -----------------------------------------------

struct Bstr {
  // Public so that a call can write its result through &b. The pointer must still be null at that
  // moment, because the old string would be overwritten without being freed; this is why the
  // checks below declare a fresh Bstr for each result.
  BSTR b;
  explicit Bstr(const std::string& s) : b(SysAllocString(Wide(s).c_str())) {}
  Bstr() : b(nullptr) {}
  ~Bstr() { SysFreeString(b); }
  // A copy would hold the same BSTR, and both destructors would free it.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  std::string str() const { return Narrow(b); }
};

// One VARIANT with its contents. Members that take a VARIANT by value get the bare v, and the Var
// has to live until the call returns, because the copy passed shares its BSTR.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  explicit Var(LONG n) {
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
  }
  explicit Var(const std::string& s) {
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(Wide(s).c_str());
  }
  // The value by which COM marks an optional argument as left out: type VT_ERROR with the code
  // DISP_E_PARAMNOTFOUND.
  static Var Missing() {
    Var m;
    m.v.vt = VT_ERROR;
    m.v.scode = DISP_E_PARAMNOTFOUND;
    return m;
  }
  // VariantCopy duplicates the BSTR, so each Var frees a string of its own. Lists of Var given in
  // braces are copied into their vectors through this constructor. The const_cast is for headers
  // that declare the source without const; it is only read.
  Var(const Var& o) {
    VariantInit(&v);
    VariantCopy(&v, const_cast<VARIANT*>(&o.v));
  }
  Var& operator=(const Var&) = delete;
  ~Var() { VariantClear(&v); }
};

// Holds one COM reference and releases it at the end of the scope. Copying is forbidden because
// the copy would release a reference it never took.
template <class T>
struct Ptr {
  T* p = nullptr;
  Ptr() = default;
  ~Ptr() { reset(); }
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  // The pointer is set to null after the release, so a second reset, or the destructor after it,
  // does nothing.
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  // Gives up any reference held before handing out the address, so one Ptr can take several
  // results in turn. Callers whose function wants a typed pointer cast the result back.
  void** out() {
    reset();
    return reinterpret_cast<void**>(&p);
  }
  T* operator->() const { return p; }
};

// Registry ---------------------------------------------------------------

using Values = std::map<std::string, std::string>;  // value name ("" default) -> text
using Tree = std::map<std::string, Values>;         // key path -> its values

// Every key under HKCR\path (path itself included) with its values; false
// when path does not exist.
bool Dump(const std::string& path, Tree& out) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  // Makes the entry even if the key turns out to have no values, so an empty key shows in the tree
  // and can be compared, as the expected tree does with the class's Programmable key.
  Values& values = out[path];
  // Values are asked for by index until the call fails, which it does past the last one. The
  // lengths are both input and output and so are set anew in each round; otherwise the length of
  // one name would limit the next.
  for (DWORD i = 0;; ++i) {
    char name[512];
    BYTE data[4096];
    // One byte less than the buffer is offered, which leaves room for the terminator written
    // below. The registry does not promise that stored text ends in one.
    DWORD nameLen = sizeof name, dataLen = sizeof data - 1, type = 0;
    if (RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen) != ERROR_SUCCESS) break;
    data[dataLen] = 0;
    // A value of another type becomes a text such as "<type 4>", which cannot equal the expected
    // string, so a wrong type fails the comparison and shows in its message.
    std::string text = type == REG_SZ ? std::string(reinterpret_cast<char*>(data)) : "<type " + std::to_string(type) + ">";
    values[std::string(name, nameLen)] = text;
  }
  // The children's names are collected first and the key is closed before going down, so the
  // recursion holds no chain of open keys.
  std::vector<std::string> children;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD nameLen = sizeof name;
    if (RegEnumKeyExA(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(name, nameLen);
  }
  RegCloseKey(key);
  for (const std::string& child : children) Dump(path + "\\" + child, out);
  return true;
}

bool KeyExists(const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Builds the detail text of the registry checks, one line for each key, with @ for a key's default
// value as in registry scripts.
std::string Describe(const Tree& tree) {
  std::string out;
  for (const auto& [path, values] : tree) {
    out += "\n    [" + path + "]";
    for (const auto& [name, data] : values) out += " " + (name.empty() ? std::string("@") : name) + "=" + data;
  }
  return out;
}

// What is registered for 32-bit and for 64-bit programs. Each view is read
// by the build of this program of its own word size, as that word size's
// script hosts see it (under Wine a 64-bit program asking for the 32-bit
// view explicitly misses the keys the views share).
struct Registered {
  bool win32 = false, win64 = false;
  // The paths the registration is expected to have written, one for each build of the module.
  std::string module32, module64;
};

// The class keys live in each view apart; the program identifiers and the
// type library's keys are one for both, the library holding one entry per
// target system.
void CheckRegistry(const Registered& state) {
  // The word size of this program decides which view HKCR shows it, so each of the two builds
  // checks its own half of the state given on the command line.
  const bool is64 = sizeof(void*) == 8;
  const bool registered = is64 ? state.win64 : state.win32;
  // The keys both views share must exist as long as one of the two builds is registered, and
  // disappear only with the second.
  const bool any = state.win32 || state.win64;
  const std::string& module = is64 ? state.module64 : state.module32;
  const std::string where = is64 ? "64-bit view: " : "32-bit view: ";
  const std::string clsid = GuidText(CLSID_Functions);
  const std::string libid = GuidText(LIBID_VELKFTPLib);
  const std::string iid = GuidText(IID_IFunctions);
  const std::string iid2 = GuidText(IID_IFunctions2);
  const std::string iid3 = GuidText(IID_IFunctions3);
  const platform::LibraryDescription& table = contract::VelkFtpTypeLibrary();
  // The version as it appears in the key's path: major 1 and minor 2 would give "1.2".
  const std::string ours = std::to_string(table.majorVersion) + "." + std::to_string(table.minorVersion);
  const std::string classKey = "CLSID\\" + clsid;
  const std::string libKey = "TypeLib\\" + libid;
  // Left empty when nothing is registered, so that the comparison below then demands that no key
  // is left at all.
  Tree expected;
  if (any) {
    expected = {
        {"VelkFTP.Functions.1", {{"", "Functions Class"}}},
        {"VelkFTP.Functions.1\\CLSID", {{"", clsid}}},
        {"VelkFTP.Functions", {{"", "Functions Class"}}},
        {"VelkFTP.Functions\\CLSID", {{"", clsid}}},
        {"VelkFTP.Functions\\CurVer", {{"", "VelkFTP.Functions.1"}}},
    };
  }
  if (registered) {
    expected.insert({
        {classKey, {{"", "Functions Class"}}},
        {classKey + "\\ProgID", {{"", "VelkFTP.Functions.1"}}},
        {classKey + "\\VersionIndependentProgID", {{"", "VelkFTP.Functions"}}},
        {classKey + "\\Programmable", {}},
        {classKey + "\\InprocServer32", {{"", module}, {"ThreadingModel", "Free"}}},
        {classKey + "\\TypeLib", {{"", libid}}},
    });
  }
  // Dump adds nothing for a path that does not exist, so keys properly removed are simply absent
  // from this tree.
  Tree actual;
  for (const char* root : {"VelkFTP.Functions.1", "VelkFTP.Functions"}) Dump(root, actual);
  Dump(classKey, actual);
  // Removing the class must take only its own key, not the parent that it shares with the other
  // classes of the system.
  CHECK(KeyExists("CLSID"), where + "the shared CLSID key stays");
  // Whole trees are compared, so a key or value too many fails as well as a missing or different
  // one.
  CHECK(actual == expected, where + "expected:" + Describe(expected) + "\n  actual:" + Describe(actual));

  Tree lib;
  Dump(libKey, lib);
  // An earlier version's entry naming this module (PlantEarlierVersion) is
  // gone after every registration step.
  for (const auto& [key, values] : lib)
    CHECK(key.rfind(libKey + "\\1.0", 0) != 0 && key.rfind(libKey + "\\1.1", 0) != 0,
          where + "an earlier version's key stays: " + key);
  // Below the version comes the language, 0 for neutral, and below that one key for each target
  // system with the module's path as its default value.
  const std::string entries = libKey + "\\" + ours + "\\0\\";
  for (const auto& [system, on, path] : {std::tuple{"win32", state.win32, state.module32},
                                         std::tuple{"win64", state.win64, state.module64}}) {
    // The index operator on a map adds an empty entry for a missing key. The other branch uses
    // find instead, so that the test for an empty library further down still speaks of the
    // registry and not of entries made here.
    if (on)
      CHECK(lib[entries + system][""] == path, where + system + " entry:" + Describe(lib));
    else
      CHECK(lib.find(entries + system) == lib.end(), where + "no " + system + " entry:" + Describe(lib));
  }
  if (registered) {
    const std::string version = libKey + "\\" + ours;
    CHECK(lib[version][""] == table.helpString, where + Describe(lib));
    // Only the loader's own "has a disk image" bit may be set.
    const std::string flags = lib[version + "\\FLAGS"][""];
    CHECK(flags == "0" || flags == "8", where + Describe(lib));
    for (const auto& [key, name] :
         {std::pair{iid, "IFunctions"}, std::pair{iid2, "IFunctions2"}, std::pair{iid3, "IFunctions3"}}) {
      Tree itf;
      // COM reads these keys when it has to build a proxy for the interface from the type library.
      CHECK(Dump("Interface\\" + key, itf), where + "interface keys for cross-apartment calls: " + name);
      CHECK(itf["Interface\\" + key][""] == name, where + Describe(itf));
      CHECK(itf["Interface\\" + key + "\\TypeLib"]["Version"] == ours, where + Describe(itf));
    }
  }
  // With both builds gone, neither the library's key nor the keys of the three interfaces may
  // remain.
  if (!any) {
    CHECK(lib.empty(), where + "type library unregistered:" + Describe(lib));
    CHECK(!KeyExists("Interface\\" + iid), where + "interface keys removed");
    CHECK(!KeyExists("Interface\\" + iid2), where + "interface keys removed");
    CHECK(!KeyExists("Interface\\" + iid3), where + "interface keys removed");
  }
}

// What earlier releases (library versions 1.0 and 1.1) registered for this
// word size, naming module: the next registration step must remove them.
bool PlantEarlierVersion(const std::string& module) {
  // Only the entry for this program's word size is planted, so the module path given has to be of
  // the same size.
  const char* system = sizeof(void*) == 8 ? "win64" : "win32";
  for (const char* number : {"1.0", "1.1"}) {
    const std::string version = "TypeLib\\" + GuidText(LIBID_VELKFTPLib) + "\\" + number;
    // The first write that fails ends the planting with false, and main turns that into exit code
    // 1.
    if (registry::SetValue(version, "", std::string("VelkFTP ") + number + " Type Library") != S_OK ||
        registry::SetValue(version + "\\FLAGS", "", "0") != S_OK ||
        registry::SetValue(version + "\\0\\" + system, "", module) != S_OK ||
        registry::SetValue(version + "\\HELPDIR", "", "C:\\") != S_OK)
      return false;
  }
  return true;
}

// The module's own entry points ---------------------------------------------

using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using RegisterFn = HRESULT(STDAPICALLTYPE*)();

// The module reached through LoadLibrary, without COM in between, so that its entry points can be
// called directly. It is not unloaded again, and the pointers stay valid for the rest of the run.
struct Module {
  HMODULE h = nullptr;
  CanUnloadFn canUnload = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  RegisterFn registerServer = nullptr;
  // When loading fails the pointers stay null and ok() says so. The casts go through void* because
  // the type GetProcAddress returns and the wanted ones are unrelated function types.
  explicit Module(const std::string& path) {
    h = LoadLibraryA(path.c_str());
    if (!h) return;
    canUnload = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(h, "DllCanUnloadNow")));
    getClassObject =
        reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(h, "DllGetClassObject")));
    registerServer = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(h, "DllRegisterServer")));
  }
  // Has to be asked before the pointers are used: loading may fail, and so may the search for one
  // single entry point.
  bool ok() const { return h && canUnload && getClassObject && registerServer; }
};

void CheckExports(HMODULE h) {
  static const char* const kNames[] = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                       "DllUnregisterServer"};
  // The order of kNames is the order of the ordinals: DllCanUnloadNow is 1 and DllUnregisterServer
  // is 4. Looking each up both ways shows that name and ordinal lead to the same function.
  for (int i = 0; i < 4; ++i) {
    FARPROC byName = GetProcAddress(h, kNames[i]);
    FARPROC byOrdinal = GetProcAddress(h, MAKEINTRESOURCEA(i + 1));
    CHECK(byName != nullptr && byName == byOrdinal, std::string(kNames[i]) + " by ordinal " + std::to_string(i + 1));
  }
  // A module handle is the address at which the image is mapped, so the headers can be read in
  // memory and each relative address in them is added to it.
  auto* base = reinterpret_cast<const BYTE*>(h);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  // The layout of this program's own word size: the 64-bit module's
  // optional header is the wider one.
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  // The lookups above would not notice a fifth export; the counts in the export directory do.
  CHECK(exports->NumberOfFunctions == 4 && exports->NumberOfNames == 4 && exports->Base == 1,
        "exactly four exports from ordinal 1: " + std::to_string(exports->NumberOfFunctions) + " functions, " +
            std::to_string(exports->NumberOfNames) + " names");
}

// An outer object for aggregation: counts its references and answers one
// interface of its own.
const IID kOuterOnly = {0x3B0D3C6A, 0x2F7E, 0x4C11, {0x9A, 0x51, 0x6D, 0x0E, 0x42, 0x7B, 0x18, 0x90}};

// It lives on the stack, so its count is only looked at and never destroys it. QueryInterface
// answers for IUnknown and kOuterOnly itself and passes other questions to the inner object, as an
// aggregating object does.
struct Outer : IUnknown {
  LONG refs = 1;
  IUnknown* inner = nullptr;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == kOuterOnly) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    // This is the inner object's own unknown, which answers for itself. The interfaces got through
    // it pass their questions back to this outer object.
    if (inner) return inner->QueryInterface(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs); }
  ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&refs); }
  virtual ~Outer() = default;
};

// Follows the module's reference counting from a fresh load through class object, server lock,
// plain object and aggregate, and asks DllCanUnloadNow after each step. The answers hold only if
// nothing else in the process uses the module yet, so this has to run before the first
// CoCreateInstance.
void CheckModule(const std::string& path) {
  Module m(path);
  CHECK(m.ok(), "module loads with its entry points");
  if (!m.ok()) return;
  CheckExports(m.h);
  CHECK(m.canUnload() == S_OK, "fresh module may unload");

  IClassFactory* cf = nullptr;
  IClassFactory* cf2 = nullptr;
  CHECK(m.getClassObject(CLSID_Functions, IID_IClassFactory, reinterpret_cast<void**>(&cf)) == S_OK && cf, "");
  CHECK(m.getClassObject(CLSID_Functions, IID_IClassFactory, reinterpret_cast<void**>(&cf2)) == S_OK && cf2 == cf,
        "one class object");
  if (!cf || !cf2) return;
  // S_FALSE is the answer that means the module must stay, S_OK the one that it may go.
  CHECK(m.canUnload() == S_FALSE, "outside references to the class object hold the module");
  cf2->Release();
  CHECK(m.canUnload() == S_FALSE, "one outside reference still holds it");
  // Starts as a value that is not null, so the check can tell that the failing call has set the
  // pointer to null and not merely left it alone. The same is done before the refusals below.
  void* none = reinterpret_cast<void*>(1);
  CHECK(m.getClassObject(IID_IFunctions, IID_IClassFactory, &none) == CLASS_E_CLASSNOTAVAILABLE && !none,
        "another class identifier");
  CHECK(m.getClassObject(CLSID_Functions, IID_IClassFactory, nullptr) == E_POINTER, "null out pointer");
  none = reinterpret_cast<void*>(1);
  CHECK(m.getClassObject(CLSID_Functions, IID_IDispatch, &none) == E_NOINTERFACE && !none, "class object answers "
                                                                                            "IUnknown and "
                                                                                            "IClassFactory only");

  // The lock is taken before the last reference is released, so at the check that follows the lock
  // alone holds the module.
  cf->LockServer(TRUE);
  cf->Release();
  CHECK(m.canUnload() == S_FALSE, "LockServer(TRUE) holds the module");
  // The class object's reference is gone, so it is fetched again for the call that takes the lock
  // back.
  m.getClassObject(CLSID_Functions, IID_IClassFactory, reinterpret_cast<void**>(&cf));
  cf->LockServer(FALSE);
  cf->Release();
  CHECK(m.canUnload() == S_OK, "LockServer(FALSE) and the last release let it go");

  // A plain object: identity, refusals, the marshaler, counting.
  m.getClassObject(CLSID_Functions, IID_IClassFactory, reinterpret_cast<void**>(&cf));
  IFunctions* f = nullptr;
  CHECK(cf->CreateInstance(nullptr, IID_IFunctions, reinterpret_cast<void**>(&f)) == S_OK && f, "");
  none = reinterpret_cast<void*>(1);
  CHECK(cf->CreateInstance(nullptr, IID_ISupportErrorInfo, &none) == E_NOINTERFACE && !none, "");
  CHECK(cf->CreateInstance(nullptr, IID_IFunctions, nullptr) == E_POINTER, "");
  // The factory goes first, which leaves the object created from it as the only thing that can
  // hold the module.
  cf->Release();
  CHECK(m.canUnload() == S_FALSE, "a live object holds the module");
  if (f) {
    IUnknown* unk = nullptr;
    IDispatch* disp = nullptr;
    IMarshal* marshal = nullptr;
    CHECK(f->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)) == S_OK, "");
    CHECK(f->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)) == S_OK, "");
    // Late-bound and early-bound callers thus work on the same table of entry points; the slot
    // checks further down use the pointer in just this way.
    CHECK(static_cast<void*>(unk) == static_cast<void*>(f) && static_cast<void*>(disp) == static_cast<void*>(f),
          "IUnknown, IDispatch and IFunctions are one pointer");
    CHECK(f->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&marshal)) == S_OK && marshal, "");
    if (marshal) {
      IUnknown* back = nullptr;
      // By COM's identity rule an object gives the same IUnknown whichever of its interfaces is
      // asked, and that includes the marshaler.
      marshal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back));
      CHECK(back == unk, "the marshaler's IUnknown is the object's");
      if (back) back->Release();
      marshal->Release();
    }
    for (const IID* refused : {&IID_ISupportErrorInfo, &IID_IClassFactory, &IID_IStream}) {
      none = reinterpret_cast<void*>(1);
      CHECK(f->QueryInterface(*refused, &none) == E_NOINTERFACE && !none, GuidText(*refused));
    }
    CHECK(f->QueryInterface(IID_IDispatch, nullptr) == E_POINTER, "");
    if (unk) unk->Release();
    if (disp) disp->Release();
    // The references taken above have been released by now, so the one from CreateInstance is
    // left: AddRef makes it 2 and Release brings it back to 1.
    CHECK(f->AddRef() == 2 && f->Release() == 1, "counts as it goes");
    UINT count = 0;
    CHECK(f->GetTypeInfoCount(&count) == S_OK && count == 1, "");
    CHECK(f->GetTypeInfo(0, 0, nullptr) == E_POINTER, "");
    CHECK(f->Release() == 0, "last release");
  }
  CHECK(m.canUnload() == S_OK, "released object lets the module go");

  // Aggregation.
  m.getClassObject(CLSID_Functions, IID_IClassFactory, reinterpret_cast<void**>(&cf));
  Outer outer;
  none = reinterpret_cast<void*>(1);
  // COM allows an aggregated object to be asked for nothing but IUnknown at its creation, since
  // the outer object needs the one interface that does not lead back to itself.
  CHECK(cf->CreateInstance(&outer, IID_IDispatch, &none) == CLASS_E_NOAGGREGATION && !none, "");
  CHECK(cf->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)) == S_OK && outer.inner, "");
  cf->Release();
  if (outer.inner) {
    IFunctions* inner = nullptr;
    // The counts below are compared with this value and not with a fixed number.
    const LONG before = outer.refs;
    CHECK(outer.inner->QueryInterface(IID_IFunctions, reinterpret_cast<void**>(&inner)) == S_OK && inner, "");
    CHECK(outer.refs == before + 1, "the contained object counts on the outer");
    void* viaInner = nullptr;
    // The outer object answers kOuterOnly itself, so the pointer that comes back is the outer's
    // address. Had the inner object answered, the call would have failed.
    CHECK(inner && inner->QueryInterface(kOuterOnly, &viaInner) == S_OK && viaInner == &outer,
          "the contained object's questions go to the outer first");
    // Gives back the reference that Outer::QueryInterface added, so that the balance checked below
    // is right.
    if (viaInner) outer.Release();
    IUnknown* unk = nullptr;
    CHECK(inner && inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)) == S_OK &&
              unk == static_cast<IUnknown*>(&outer),
          "IUnknown of a contained object is the outer");
    if (unk) unk->Release();
    if (inner) inner->Release();
    CHECK(outer.refs == before, "balanced");
    CHECK(m.canUnload() == S_FALSE, "an aggregated object holds the module");
    // The member is set to null before the last release, so that the outer object no longer passes
    // questions to an inner one that is being destroyed.
    IUnknown* innerUnknown = outer.inner;
    outer.inner = nullptr;
    CHECK(innerUnknown->Release() == 0, "the inner unknown's last release");
  }
  CHECK(m.canUnload() == S_OK, "after the aggregate is gone");
}

// The type library against the contract table -----------------------------

// One dual interface: its dispatch half, its table of entry points from
// firstSlot on, and every member against the contract table.
void CheckInterface(ITypeLib* lib, const platform::InterfaceDescription& itf, size_t firstSlot) {
  Ptr<ITypeInfo> dispatch;
  // For a dual interface this gives the dispatch half, whose kind is TKIND_DISPATCH. The half with
  // the table of entry points is reached from it further down.
  HRESULT hr = lib->GetTypeInfoOfGuid(*itf.iid, reinterpret_cast<ITypeInfo**>(dispatch.out()));
  CHECK(SUCCEEDED(hr), std::string(itf.name) + ": " + Hex(hr));
  if (!dispatch.p) return;
  TYPEATTR* ta = nullptr;
  dispatch->GetTypeAttr(&ta);
  const WORD dualBits = TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE;
  CHECK(ta->guid == *itf.iid && ta->typekind == TKIND_DISPATCH && (ta->wTypeFlags & dualBits) == dualBits,
        "dispatch half of the dual interface, flags " + std::to_string(ta->wTypeFlags));
  // Each attribute block is returned to the description it came from before ta is used for the
  // next one.
  dispatch->ReleaseTypeAttr(ta);
  Bstr itfName, itfDoc;
  dispatch->GetDocumentation(MEMBERID_NIL, &itfName.b, &itfDoc.b, nullptr, nullptr);
  CHECK(itfName.str() == itf.name && itfDoc.str() == itf.helpString, itfName.str());

  // The table of entry points: the interface half of the dual interface.
  HREFTYPE ref = 0;
  Ptr<ITypeInfo> vtbl;
  // The index -1 is the documented way from the dispatch half of a dual interface to its other
  // half.
  dispatch->GetRefTypeOfImplType(-1, &ref);
  dispatch->GetRefTypeInfo(ref, reinterpret_cast<ITypeInfo**>(vtbl.out()));
  if (!vtbl.p) return;
  vtbl->GetTypeAttr(&ta);
  // Copied out because the block is given back before the loop over the members needs the count.
  const size_t funcs = ta->cFuncs;
  const size_t slots = firstSlot + itf.members.size();
  CHECK(ta->typekind == TKIND_INTERFACE && ta->wTypeFlags == itf.typeFlags, "flags " + std::to_string(ta->wTypeFlags));
  // The size of the table counts the inherited entries too. For IFunctions with its ten members
  // that is 7 + 10 = 17 slots: 68 bytes in a 32-bit process, 136 in a 64-bit one.
  CHECK(funcs == itf.members.size() && ta->cImplTypes == 1 && ta->cbSizeVft == slots * sizeof(void*),
        std::string(itf.name) + ": " + std::to_string(slots) + " slots, " + std::to_string(funcs) + " own, vft " +
            std::to_string(ta->cbSizeVft));
  vtbl->ReleaseTypeAttr(ta);
  Ptr<ITypeInfo> base;
  vtbl->GetRefTypeOfImplType(0, &ref);
  vtbl->GetRefTypeInfo(ref, reinterpret_cast<ITypeInfo**>(base.out()));
  Bstr baseName;
  if (base.p) base->GetDocumentation(MEMBERID_NIL, &baseName.b, nullptr, nullptr, nullptr);
  CHECK(baseName.str() == itf.baseName, baseName.str());

  // Bounded by both counts, so that a library with too few or too many members is reported by the
  // check above and does not lead to reading past either list.
  for (size_t i = 0; i < funcs && i < itf.members.size(); ++i) {
    const platform::MemberDescription& want = itf.members[i];
    FUNCDESC* fd = nullptr;
    vtbl->GetFuncDesc(static_cast<UINT>(i), &fd);
    const std::string who = want.name;
    const bool hasResult = want.resultType != platform::ResultType::None;
    const INVOKEKIND kind = want.kind == platform::MemberKind::PropertyGet   ? INVOKE_PROPERTYGET
                            : want.kind == platform::MemberKind::PropertyPut ? INVOKE_PROPERTYPUT
                                                                             : INVOKE_FUNC;
    CHECK(fd->memid == want.dispid, who);
    // The offset is in bytes: slot 9 is at 36 with 4-byte pointers and at 72 with 8-byte ones.
    CHECK(fd->oVft == static_cast<SHORT>((firstSlot + i) * sizeof(void*)), who + " slot");
    CHECK(fd->invkind == kind, who);
    CHECK(fd->callconv == CC_STDCALL && fd->funckind == FUNC_PUREVIRTUAL && fd->wFuncFlags == 0, who);
    CHECK(fd->elemdescFunc.tdesc.vt == VT_HRESULT, who);
    // The function itself returns an HRESULT, so a member that has a result carries it as one more
    // parameter at the end.
    CHECK(static_cast<size_t>(fd->cParams) == want.params.size() + (hasResult ? 1 : 0), who);
    // Names are looked up by DISPID, which a property's put shares with
    // its get: the get's names answer for both.
    if (want.kind != platform::MemberKind::PropertyPut) {
      BSTR names[20] = {};
      UINT got = 0;
      vtbl->GetNames(fd->memid, names, 20, &got);
      // GetNames puts the member's own name first and the parameters after it, the result
      // parameter included.
      std::vector<std::string> expectNames{want.name};
      for (const auto& p : want.params) expectNames.push_back(p.name);
      if (hasResult) expectNames.push_back(want.resultName);
      std::vector<std::string> gotNames;
      for (UINT k = 0; k < got; ++k) {
        gotNames.push_back(Narrow(names[k]));
        SysFreeString(names[k]);
      }
      CHECK(gotNames == expectNames, who + " parameter names");
    }
    for (size_t k = 0; k < want.params.size() && k < static_cast<size_t>(fd->cParams); ++k) {
      const platform::ParamDescription& p = want.params[k];
      const ELEMDESC& e = fd->lprgelemdescParam[k];
      const USHORT flags = e.paramdesc.wParamFlags;
      const std::string where = who + "." + p.name;
      const VARTYPE vt = p.type == platform::ParamType::Bstr   ? VT_BSTR
                         : p.type == platform::ParamType::Long ? VT_I4
                                                               : VT_VARIANT;
      CHECK(e.tdesc.vt == vt, where);
      if (!p.optional) {
        // A required parameter must be marked as input and nothing else; the checks of defaults
        // below do not apply to it.
        CHECK(flags == PARAMFLAG_FIN, where + " flags " + std::to_string(flags));
        continue;
      }
      CHECK(flags == (PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT), where + " flags " + std::to_string(flags));
      // The next line reads through this pointer. A wrong flag has been reported already, so the
      // default is just left unread.
      if (!(flags & PARAMFLAG_FHASDEFAULT) || !e.paramdesc.pparamdescex) continue;
      const VARIANT& d = e.paramdesc.pparamdescex->varDefaultValue;
      CHECK(d.vt == p.defaultType, where + " default type " + std::to_string(d.vt));
      if (d.vt == VT_I4) CHECK(d.lVal == p.defaultNumber, where + " default " + std::to_string(d.lVal));
      if (d.vt == VT_BSTR) CHECK(Narrow(d.bstrVal) == p.defaultText, where + " default " + Narrow(d.bstrVal));
    }
    // The result parameter is a pointer, so its value type stands one level down: a LONG* is
    // described as VT_PTR leading to VT_I4.
    if (hasResult && static_cast<size_t>(fd->cParams) == want.params.size() + 1) {
      const ELEMDESC& r = fd->lprgelemdescParam[want.params.size()];
      // VT_EMPTY stands for a description that is no pointer at all, and it matches none of the
      // three result types.
      const VARTYPE pointee = r.tdesc.vt == VT_PTR && r.tdesc.lptdesc ? r.tdesc.lptdesc->vt : static_cast<VARTYPE>(VT_EMPTY);
      const VARTYPE result = want.resultType == platform::ResultType::Long     ? VT_I4
                             : want.resultType == platform::ResultType::Double ? VT_R8
                                                                               : VT_BSTR;
      CHECK(pointee == result, who + " result type");
      CHECK(r.paramdesc.wParamFlags == (PARAMFLAG_FOUT | PARAMFLAG_FRETVAL), who + " result flags");
    }
    // The parameter descriptions read above are part of this block, so it is released only after
    // their last use.
    vtbl->ReleaseFuncDesc(fd);
    Bstr help;
    // Preset to a value that shows if the call does not write it.
    DWORD helpContext = 99;
    vtbl->GetDocumentation(want.dispid, nullptr, &help.b, &helpContext, nullptr);
    CHECK(help.str() == want.helpString && helpContext == want.helpContext, who + " help: " + help.str());
  }
}

// The dispinterface as the compiled library holds it: its identifier, its
// one member and that member's parameter names and types.
void CheckEventInterface(ITypeInfo* info, const platform::InterfaceDescription& itf) {
  TYPEATTR* ta = nullptr;
  info->GetTypeAttr(&ta);
  // Unlike the interfaces above this one must not be dual: a sink gets its events through Invoke
  // alone.
  CHECK(ta->guid == *itf.iid && ta->typekind == TKIND_DISPATCH && (ta->wTypeFlags & TYPEFLAG_FDUAL) == 0 &&
            ta->cFuncs == itf.members.size(),
        "event dispinterface attributes, flags " + std::to_string(ta->wTypeFlags) + ", " +
            std::to_string(ta->cFuncs) + " members");
  info->ReleaseTypeAttr(ta);
  for (size_t i = 0; i < itf.members.size(); ++i) {
    const platform::MemberDescription& m = itf.members[i];
    FUNCDESC* fd = nullptr;
    // A failed call would leave fd null, so the member is reported as missing and the loop goes on
    // to the next one.
    if (FAILED(info->GetFuncDesc(static_cast<UINT>(i), &fd))) {
      CHECK(false, std::string(m.name) + ": no description");
      continue;
    }
    // Members of a pure dispinterface are described as FUNC_DISPATCH and return nothing, where
    // those of the dual interfaces are FUNC_PUREVIRTUAL and return an HRESULT.
    CHECK(fd->memid == m.dispid && fd->invkind == INVOKE_FUNC && fd->funckind == FUNC_DISPATCH &&
              fd->cParams == static_cast<SHORT>(m.params.size()) && fd->elemdescFunc.tdesc.vt == VT_VOID,
          std::string(m.name) + " memid " + std::to_string(fd->memid) + " params " + std::to_string(fd->cParams));
    for (SHORT p = 0; p < fd->cParams && static_cast<size_t>(p) < m.params.size(); ++p) {
      const VARTYPE want = m.params[p].type == platform::ParamType::Double ? VT_R8 : VT_BSTR;
      CHECK(fd->lprgelemdescParam[p].tdesc.vt == want, std::string(m.params[p].name) + " type");
    }
    BSTR names[8] = {};
    UINT count = 0;
    info->GetNames(fd->memid, names, 8, &count);
    CHECK(count == m.params.size() + 1 && Narrow(names[0]) == m.name, "names of " + std::string(m.name));
    // Index 0 is the member's own name, so parameter n - 1 of the table answers to name n.
    for (UINT n = 1; n < count && n <= m.params.size(); ++n)
      CHECK(Narrow(names[n]) == m.params[n - 1].name, Narrow(names[n]));
    for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
    info->ReleaseFuncDesc(fd);
  }
}

// Loads the library through its registration, so the module has to be registered, and holds it
// against the contract table from the outside in: library, class, event source, then the three
// interfaces member by member.
void CheckTypeLibrary() {
  const platform::LibraryDescription& table = contract::VelkFtpTypeLibrary();
  // Everything below compares the library with the table. This ties the table to the identifiers
  // that compiled callers use, so that the two cannot be wrong together.
  CHECK(*table.libid == LIBID_VELKFTPLib && *table.coclasses[0].clsid == CLSID_Functions &&
            *contract::FunctionsInterface().iid == IID_IFunctions &&
            *contract::Functions2Interface().iid == IID_IFunctions2 &&
            *contract::Functions3Interface().iid == IID_IFunctions3,
        "the table names the generated identifiers");
  Ptr<ITypeLib> lib;
  // A caller that asks for 1.0 gets the library that extends it.
  HRESULT hr = LoadRegTypeLib(LIBID_VELKFTPLib, 1, 0, 0, reinterpret_cast<ITypeLib**>(lib.out()));
  CHECK(SUCCEEDED(hr), Hex(hr));
  if (!lib.p) return;
  TLIBATTR* la = nullptr;
  lib->GetLibAttr(&la);
  CHECK(la->guid == *table.libid && la->lcid == table.lcid && la->syskind == table.targetSystem &&
            la->wMajorVerNum == table.majorVersion && la->wMinorVerNum == table.minorVersion &&
            (la->wLibFlags & (LIBFLAG_FRESTRICTED | LIBFLAG_FCONTROL | LIBFLAG_FHIDDEN)) == 0,
        "library attributes: lcid " + std::to_string(la->lcid) + " syskind " + std::to_string(la->syskind) +
            " version " + std::to_string(la->wMajorVerNum) + "." + std::to_string(la->wMinorVerNum) + " flags " +
            std::to_string(la->wLibFlags));
  lib->ReleaseTLibAttr(la);
  Bstr name, doc, helpFile;
  DWORD context = 99;
  lib->GetDocumentation(-1, &name.b, &doc.b, &context, &helpFile.b);
  CHECK(name.str() == table.name && doc.str() == table.helpString && context == 0 && helpFile.b == nullptr,
        name.str() + " / " + doc.str());
  // One description for the class and one for each interface in the table.
  CHECK(lib->GetTypeInfoCount() == 1 + table.interfaces.size(), std::to_string(lib->GetTypeInfoCount()));

  // The coclass: IFunctions3 its default, IFunctions2 and IFunctions still implemented.
  const platform::CoclassDescription& cc = table.coclasses[0];
  Ptr<ITypeInfo> coclass;
  lib->GetTypeInfoOfGuid(*cc.clsid, reinterpret_cast<ITypeInfo**>(coclass.out()));
  if (!coclass.p) return;
  TYPEATTR* ta = nullptr;
  coclass->GetTypeAttr(&ta);
  // The event source counts as one more implemented type of the class, listed after the ordinary
  // interfaces.
  const size_t sources = cc.defaultSource != nullptr ? 1 : 0;
  CHECK(ta->typekind == TKIND_COCLASS && ta->guid == *cc.clsid && ta->wTypeFlags == cc.typeFlags &&
            ta->cImplTypes == cc.interfaces.size() + sources,
        "coclass attributes, flags " + std::to_string(ta->wTypeFlags) + ", " + std::to_string(ta->cImplTypes) +
            " interfaces");
  coclass->ReleaseTypeAttr(ta);
  Bstr ccName, ccDoc;
  coclass->GetDocumentation(MEMBERID_NIL, &ccName.b, &ccDoc.b, nullptr, nullptr);
  CHECK(ccName.str() == cc.name && ccDoc.str() == cc.helpString, ccName.str());
  for (size_t i = 0; i < cc.interfaces.size(); ++i) {
    const platform::InterfaceDescription& itf = *cc.interfaces[i];
    INT implFlags = -1;
    coclass->GetImplTypeFlags(static_cast<UINT>(i), &implFlags);
    // The default is recognised by the address of its description, so the table must name the same
    // object in both places.
    const INT wantFlags = &itf == cc.defaultInterface ? IMPLTYPEFLAG_FDEFAULT : 0;
    CHECK(implFlags == wantFlags, std::string(itf.name) + " flags " + std::to_string(implFlags));
    HREFTYPE ref = 0;
    Ptr<ITypeInfo> implemented;
    coclass->GetRefTypeOfImplType(static_cast<UINT>(i), &ref);
    coclass->GetRefTypeInfo(ref, reinterpret_cast<ITypeInfo**>(implemented.out()));
    Bstr implName;
    if (implemented.p) implemented->GetDocumentation(MEMBERID_NIL, &implName.b, nullptr, nullptr, nullptr);
    CHECK(implName.str() == itf.name, implName.str());
  }

  // After them, the events: the default source, found as script hosts
  // find it.
  if (sources) {
    const UINT index = static_cast<UINT>(cc.interfaces.size());
    INT implFlags = -1;
    coclass->GetImplTypeFlags(index, &implFlags);
    CHECK(implFlags == (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE), "source flags " + std::to_string(implFlags));
    HREFTYPE ref = 0;
    Ptr<ITypeInfo> source;
    coclass->GetRefTypeOfImplType(index, &ref);
    coclass->GetRefTypeInfo(ref, reinterpret_cast<ITypeInfo**>(source.out()));
    CHECK(source.p != nullptr, "the source's description");
    if (source.p) CheckEventInterface(source.p, *cc.defaultSource);
  }

  // IFunctions exactly as before, in slots 7-16; IFunctions2 from 17 on,
  // IFunctions3 from 28 on.
  CheckInterface(lib.p, contract::FunctionsInterface(), 7);
  CheckInterface(lib.p, contract::Functions2Interface(), 7 + contract::FunctionsInterface().members.size());
  CheckInterface(lib.p, contract::Functions3Interface(),
                 7 + contract::FunctionsInterface().members.size() + contract::Functions2Interface().members.size());
}

// Resources ------------------------------------------------------------------

struct VersionNode {
  // One entry of the version resource's tree. Value points into the block that was parsed, so a
  // node must not outlive that buffer.
  std::wstring key;
  const BYTE* value = nullptr;
  // Counted in characters for text and in bytes for binary data; type tells which, with 1 for
  // text.
  WORD valueLength = 0;
  WORD type = 0;
  std::vector<VersionNode> children;
};

// One node of a version block (length, value length, type, key, value,
// children, each aligned to 4 bytes); false when it does not fit.
bool ParseVersion(const BYTE* base, const BYTE* p, const BYTE* end, VersionNode& node) {
  // Rounds up to a multiple of 4, counted from the start of the block and not from the address in
  // memory: offset 6 becomes 8, and 8 stays 8.
  auto align = [base](const BYTE* q) { return base + ((q - base + 3) & ~3); };
  // The three 16-bit fields at the head of a node take 6 bytes. They are copied out with memcpy,
  // which sets no condition on their alignment.
  if (end - p < 6) return false;
  WORD length, valueLength, type;
  std::memcpy(&length, p, 2);
  std::memcpy(&valueLength, p + 2, 2);
  std::memcpy(&type, p + 4, 2);
  const BYTE* nodeEnd = p + length;
  // The node must hold at least its own head and must not reach beyond its parent's end, which the
  // recursion passes in as end.
  if (length < 6 || nodeEnd > end) return false;
  const BYTE* q = p + 6;
  while (q + 2 <= nodeEnd) {
    wchar_t c;
    std::memcpy(&c, q, 2);
    q += 2;
    if (c == 0) break;
    node.key.push_back(c);
  }
  q = align(q);
  node.type = type;
  node.valueLength = valueLength;
  node.value = q;
  // Text length is in 16-bit characters and is doubled to get bytes; a binary value's length is in
  // bytes already.
  q += type == 1 ? valueLength * 2 : valueLength;
  q = align(q);
  while (q < nodeEnd) {
    VersionNode child;
    if (!ParseVersion(base, q, nodeEnd, child)) return false;
    WORD childLength;
    // Read a second time because the child node does not keep its length. The next child begins at
    // the aligned end of this one, and the loop stops when that reaches the end of the parent.
    std::memcpy(&childLength, q, 2);
    node.children.push_back(std::move(child));
    q = align(q + childLength);
  }
  return true;
}

// A file that cannot be opened gives the empty string, so the caller checks for that as well as
// for equality.
std::string ReadWholeFile(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string data(GetFileSize(h, nullptr), '\0');
  DWORD got = 0;
  ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &got, nullptr);
  CloseHandle(h);
  // Cut to the bytes really read, so a short read does not leave zeros at the end.
  data.resize(got);
  return data;
}

void CheckResources(const std::string& module, const std::string& contractDir) {
  // Loaded as data only: resources can be read this way without running the module's code.
  HMODULE h = LoadLibraryExA(module.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  CHECK(h != nullptr, module);
  if (!h) return;
  const WORD english = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  CHECK(FindResourceExA(h, "TYPELIB", MAKEINTRESOURCEA(1), english), "TYPELIB 1 in language 1033");
  CHECK(FindResourceExA(h, reinterpret_cast<LPCSTR>(RT_VERSION), MAKEINTRESOURCEA(1), english), "version block");
  // String resources are stored in blocks of sixteen, numbered from 1. String 100 is therefore in
  // block 100 / 16 + 1 = 7.
  CHECK(FindResourceExA(h, reinterpret_cast<LPCSTR>(RT_STRING), MAKEINTRESOURCEA(100 / 16 + 1), english),
        "string table");
  HRSRC script = FindResourceExA(h, "REGISTRY", MAKEINTRESOURCEA(102), english);
  CHECK(script != nullptr, "REGISTRY 102 in language 1033");
  if (script) {
    // Resource data carries no terminator, so its length has to come from SizeofResource.
    const char* data = static_cast<const char*>(LockResource(LoadResource(h, script)));
    const std::string embedded(data, SizeofResource(h, script));
    const std::string source = ReadWholeFile(contractDir + "\\VelkFTP.rgs");
    CHECK(!source.empty() && embedded == source, "the script is VelkFTP.rgs byte for byte");
  }
  char text[64] = {};
  LoadStringA(h, 100, text, sizeof text);
  CHECK(std::string(text) == "VelkFTP", text);
  FreeLibrary(h);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(module.c_str(), &ignored);
  std::vector<BYTE> block(size);
  CHECK(size > 0 && GetFileVersionInfoA(module.c_str(), 0, size, block.data()), "version block readable");
  // Without a version block there is nothing to parse below, and the failure is already counted.
  if (size == 0) return;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The pointer returned leads into block, so block must stay as it is while the fields are read.
  VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len);
  // Each 32-bit field holds two parts of the version: 0x00010000 is 1 and 0, 0x00000001 is 0 and
  // 1, together 1.0.0.1.
  CHECK(fixed && fixed->dwFileVersionMS == 0x00010000 && fixed->dwFileVersionLS == 0x00000001 &&
            fixed->dwProductVersionMS == 0x00010000 && fixed->dwProductVersionLS == 0x00000001,
        "version 1.0.0.1");
  WORD* translation = nullptr;
  VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len);
  CHECK(translation && len == 4 && translation[0] == 0x0409 && translation[1] == 1200, "translation 0409/1200");

  // The string table's entries in stored order, from the raw block.
  VersionNode root;
  // VerQueryValue only looks up values by name. The order and the number of the entries can be
  // seen only by walking the raw block.
  CHECK(ParseVersion(block.data(), block.data(), block.data() + size, root), "block parses");
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::wstring> tables;
  for (const VersionNode& child : root.children) {
    if (child.key != L"StringFileInfo") continue;
    for (const VersionNode& table : child.children) {
      tables.push_back(table.key);
      for (const VersionNode& s : table.children) {
        // The stored length may count terminators as part of the value, so zeros at the end are
        // dropped before the texts are compared.
        std::wstring value(reinterpret_cast<const wchar_t*>(s.value), s.valueLength);
        while (!value.empty() && value.back() == 0) value.pop_back();
        entries.emplace_back(Narrow(s.key.c_str()), Narrow(value.c_str()));
      }
    }
  }
  CHECK(tables.size() == 1 && tables[0] == L"040904B0", "one string table, 040904B0");
  const char* const order[] = {"CompanyName",      "FileDescription", "FileVersion",    "InternalName",
                               "LegalCopyright",   "OriginalFilename", "ProductName",   "ProductVersion",
                               "OLESelfRegister"};
  // LegalCopyright is left out on purpose of this map: the loop below then asks only that it has
  // some text.
  std::map<std::string, std::string> fixedValues = {
      {"CompanyName", ""},          {"FileDescription", "VelkFTP Module"}, {"FileVersion", "1, 0, 0, 1"},
      {"InternalName", "VelkFTP"},  {"OriginalFilename", "VelkFTP.DLL"},  {"ProductName", "VelkFTP Module"},
      {"ProductVersion", "1, 0, 0, 1"}, {"OLESelfRegister", ""}};
  CHECK(entries.size() == 9, std::to_string(entries.size()) + " entries");
  for (size_t i = 0; i < entries.size() && i < 9; ++i) {
    CHECK(entries[i].first == order[i], entries[i].first + " at " + std::to_string(i));
    auto it = fixedValues.find(entries[i].first);
    if (it != fixedValues.end()) CHECK(entries[i].second == it->second, entries[i].first + "=" + entries[i].second);
    else CHECK(!entries[i].second.empty(), entries[i].first + " has a text");
  }
}

// Late binding from C++ ---------------------------------------------------

DISPID IdOf(IDispatch* d, std::vector<std::wstring> names, std::vector<DISPID>* all = nullptr,
            HRESULT* result = nullptr) {
  // The names are taken by value because GetIDsOfNames wants writable strings; these pointers lead
  // into that copy.
  std::vector<LPOLESTR> p;
  for (auto& n : names) p.push_back(n.data());
  // Preset to -99, so an ID that the call does not fill in cannot pass for a real one.
  std::vector<DISPID> ids(names.size(), -99);
  HRESULT hr = d->GetIDsOfNames(IID_NULL, p.data(), static_cast<UINT>(p.size()), 0, ids.data());
  if (result) *result = hr;
  if (all) *all = ids;
  return SUCCEEDED(hr) ? ids[0] : -99;
}

// Invoke with positional args (given first to last) and named ones.
HRESULT Call(IDispatch* d, DISPID id, WORD flags, std::vector<Var> positional, std::vector<std::pair<DISPID, Var>> named,
             Var* result) {
  // Invoke wants the named arguments first and the positional ones after them in reverse. PutFile
  // with a local and a remote name and a named transfertype goes out as transfertype, remote,
  // local, with the single ID of transfertype beside them.
  std::vector<VARIANT> args;
  std::vector<DISPID> names;
  for (auto& [n, v] : named) {
    // A plain copy of the VARIANT that shares its string. The Var objects in the two parameter
    // lists still own it and live until Invoke has returned.
    args.push_back(v.v);
    names.push_back(n);
  }
  for (auto it = positional.rbegin(); it != positional.rend(); ++it) args.push_back(it->v);
  DISPPARAMS params{args.data(), names.data(), static_cast<UINT>(args.size()), static_cast<UINT>(names.size())};
  UINT err = 0;
  return d->Invoke(id, IID_NULL, 0, flags, &params, result ? &result->v : nullptr, nullptr, &err);
}

// Works as a script host does, through IDispatch alone: names to IDs, named and positional
// arguments, defaults, and the errors for wrong calls. It leaves Timeout at 0 and the session
// closed, as the checks after it expect.
void CheckLateBinding(IDispatch* d, const std::string& host, LONG port, const std::string& user,
                      const std::string& pass, const std::string& dir) {
  for (const wchar_t* spelling : {L"Connect", L"connect", L"CONNECT"})
    CHECK(IdOf(d, {spelling}) == 3, Narrow(spelling));
  // The numbers compared here are part of the contract: a program that has stored a DISPID goes on
  // using it.
  CHECK(IdOf(d, {L"ReturnMessage"}) == 7, "");
  HRESULT hr = S_OK;
  IdOf(d, {L"Disconnect"}, nullptr, &hr);
  CHECK(hr == DISP_E_UNKNOWNNAME, Hex(hr));
  std::vector<DISPID> ids;
  IdOf(d, {L"PutFile", L"TRANSFERTYPE", L"localfile"}, &ids, &hr);
  // A parameter's ID is its position counted from 0, so localfile is 0 and transfertype 3, while 9
  // is the member itself. The extra parentheses keep the macro from splitting at the commas of the
  // list.
  CHECK(hr == S_OK && ids == (std::vector<DISPID>{9, 3, 0}), "parameter names, any case");
  const DISPID transfertype = ids[1];
  // Past the IDs themselves, members are called as a script host calls
  // them: by the ID their name gives.
  const DISPID connect = IdOf(d, {L"Connect"}), putFile = IdOf(d, {L"PutFile"}),
               returnMessage = IdOf(d, {L"ReturnMessage"}), timeout = IdOf(d, {L"Timeout"}),
               setDirectory = IdOf(d, {L"SetCurrentDirectory"}), executeCommand = IdOf(d, {L"ExecuteCommand"}),
               getDirectory = IdOf(d, {L"GetCurrentDirectory"}), close = IdOf(d, {L"Close"});

  // Connect with every argument named and out of order.
  IdOf(d, {L"Connect", L"password", L"host", L"USERNAME", L"port"}, &ids);
  Var r;
  hr = Call(d, connect, DISPATCH_METHOD, {},
            {{ids[1], Var(pass)}, {ids[2], Var(host)}, {ids[3], Var(user)}, {ids[4], Var(port)}},
            &r);
  CHECK(hr == S_OK && r.v.vt == VT_I4 && r.v.lVal == 1, "named Connect: " + Hex(hr));

  // Positional names, transfertype named: passive gets its default 0.
  Var r2;
  hr = Call(d, putFile, DISPATCH_METHOD, {Var(dir + "\\up.bin"), Var(std::string("exe_named.bin"))},
            {{transfertype, Var(std::string("binary"))}},
            &r2);
  CHECK(hr == S_OK && r2.v.vt == VT_I4 && r2.v.lVal == 1, "PutFile with a named transfertype: " + Hex(hr));

  Var msg;
  hr = Call(d, returnMessage, DISPATCH_PROPERTYGET, {}, {}, &msg);
  // The last reply is the closing one of the upload just made.
  CHECK(hr == S_OK && msg.v.vt == VT_BSTR && Narrow(msg.v.bstrVal).rfind("226", 0) == 0, "ReturnMessage read");
  // A property put passes its new value as an argument named by this special ID.
  DISPID put = DISPID_PROPERTYPUT;
  Var value(std::string("x"));
  DISPPARAMS putParams{&value.v, &put, 1, 1};
  hr = d->Invoke(returnMessage, IID_NULL, 0, DISPATCH_PROPERTYPUT, &putParams, nullptr, nullptr, nullptr);
  CHECK(hr == DISP_E_MEMBERNOTFOUND, "ReturnMessage has no put: " + Hex(hr));

  // IFunctions2's properties through the same IDispatch.
  CHECK(IdOf(d, {L"timeout"}) == 20 && IdOf(d, {L"LastError"}) == 21 && IdOf(d, {L"ListDirectory"}) == 22 &&
            IdOf(d, {L"CancelTransfer"}) == 26,
        "the new members' names");
  Var seconds(45);
  DISPPARAMS timeoutPut{&seconds.v, &put, 1, 1};
  hr = d->Invoke(timeout, IID_NULL, 0, DISPATCH_PROPERTYPUT, &timeoutPut, nullptr, nullptr, nullptr);
  CHECK(hr == S_OK, "Timeout put: " + Hex(hr));
  Var limit;
  hr = Call(d, timeout, DISPATCH_PROPERTYGET, {}, {}, &limit);
  CHECK(hr == S_OK && limit.v.vt == VT_I4 && limit.v.lVal == 45, "Timeout reads back: " + Hex(hr));
  Var negative(-3);
  DISPPARAMS negativePut{&negative.v, &put, 1, 1};
  EXCEPINFO excep{};
  hr = d->Invoke(timeout, IID_NULL, 0, DISPATCH_PROPERTYPUT, &negativePut, nullptr, &excep, nullptr);
  // Through Invoke a member's own failure arrives as DISP_E_EXCEPTION with the real code in the
  // EXCEPINFO. The same refusal called by slot returns E_INVALIDARG directly, as
  // CheckFunctions2Slots checks.
  CHECK(hr == DISP_E_EXCEPTION && excep.scode == E_INVALIDARG,
        "a negative Timeout is refused: " + Hex(hr) + " " + Hex(excep.scode));
  // The strings in the EXCEPINFO belong to the caller. The struct began as zeros, and freeing a
  // null string does nothing.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  // Back to no limit: the transfers that follow must not be cut short, and CheckFunctions2Slots
  // expects to read 0 from this same object first.
  Var zeroSeconds(0);
  DISPPARAMS zeroPut{&zeroSeconds.v, &put, 1, 1};
  d->Invoke(timeout, IID_NULL, 0, DISPATCH_PROPERTYPUT, &zeroPut, nullptr, nullptr, nullptr);

  Var ignored;
  hr = Call(d, setDirectory, DISPATCH_METHOD, {Var(std::string("a")), Var(std::string("b"))}, {}, &ignored);
  CHECK(hr == DISP_E_BADPARAMCOUNT, "SetCurrentDirectory takes one: " + Hex(hr));
  CHECK(Call(d, setDirectory, DISPATCH_METHOD, {}, {}, &ignored) == DISP_E_BADPARAMCOUNT,
        "SetCurrentDirectory needs one");
  // VT_NULL is what a script's Null becomes, which is not the same as an argument left out.
  Var null;
  null.v.vt = VT_NULL;
  hr = Call(d, executeCommand, DISPATCH_METHOD, {null}, {}, &ignored);
  CHECK(hr == DISP_E_TYPEMISMATCH, "NULL for a text parameter: " + Hex(hr));
  CHECK(Call(d, 99, DISPATCH_METHOD, {}, {}, &ignored) == DISP_E_MEMBERNOTFOUND, "unknown DISPID");

  // Defaults of the anonymous logon: host and port only.
  Var r3;
  hr = Call(d, connect, DISPATCH_METHOD, {Var(host), Var(port)}, {}, &r3);
  CHECK(hr == S_OK && r3.v.vt == VT_I4 && r3.v.lVal == 1, "Connect(host, port) logs on anonymously: " + Hex(hr));
  Var dirName;
  CHECK(Call(d, getDirectory, DISPATCH_METHOD, {}, {}, &dirName) == S_OK && dirName.v.vt == VT_BSTR &&
            Narrow(dirName.v.bstrVal) == "/",
        "anonymous directory");
  // Also shows that a caller may pass no place for the result.
  Call(d, close, DISPATCH_METHOD, {}, {}, nullptr);
}

// Early binding through the slots themselves -------------------------------

template <class Fn>
Fn Slot(IFunctions* f, int slot) {
  // A COM interface pointer leads to an object whose first field is the address of its table of
  // entry points, so a slot number alone finds the function. Slots 0 to 6 belong to IUnknown and
  // IDispatch; the module's own begin at 7.
  void** vtable = *reinterpret_cast<void***>(f);
  return reinterpret_cast<Fn>(vtable[slot]);
}

using Put7 = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, BSTR, BSTR, VARIANT, VARIANT, VARIANT, VARIANT, VARIANT,
                                         LONG*);
using Get8 = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, BSTR, VARIANT, VARIANT, VARIANT, VARIANT, VARIANT,
                                         VARIANT, VARIANT, LONG*);
using Connect9 = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, VARIANT, VARIANT, VARIANT, VARIANT, VARIANT,
                                             VARIANT, VARIANT, VARIANT, VARIANT, VARIANT, VARIANT, LONG*);
using Text10 = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR*);
using Close11 = HRESULT(STDMETHODCALLTYPE*)(IFunctions*);
using Command12 = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, BSTR*);
using Cd14 = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, LONG*);
using File15 = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, BSTR, VARIANT, VARIANT, LONG*);
using File16 = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, VARIANT, VARIANT, VARIANT, LONG*);

// Logs on through slot 9 and not through the declared member, so a member that moved in the table
// would be noticed. The HRESULT goes out through hr, and the return value is the call's result, or
// -1 if the call never wrote one. The temporary Var objects live until the whole call has ended.
LONG EarlyConnect(IFunctions* f, const std::string& host, LONG port, const std::string& user, const std::string& pass,
                  HRESULT* hr) {
  Bstr h(host);
  Var empty(std::string(""));
  LONG result = -1;
  *hr = Slot<Connect9>(f, 9)(f, h.b, Var(port).v, Var(user).v, Var(pass).v, empty.v, empty.v, empty.v, empty.v,
                            Var(21).v, Var(0).v, Var(std::string("binary")).v, Var(0).v, &result);
  return result;
}

// The same logon through the declared member, for checks of what the
// members do rather than where they sit.
LONG ConnectByName(IFunctions* f, const std::string& host, LONG port, const std::string& user,
                   const std::string& pass, HRESULT* hr) {
  Bstr h(host);
  Var empty(std::string(""));
  LONG result = -1;
  *hr = f->Connect(h.b, Var(port).v, Var(user).v, Var(pass).v, empty.v, empty.v, empty.v, empty.v, Var(21).v,
                   Var(0).v, Var(std::string("binary")).v, Var(0).v, &result);
  return result;
}

// Uses each slot from 7 to 16 as a compiled client would, with the calling convention and types
// written out by hand. It returns to the root directory and leaves early.bin in dir, which
// CheckLocalFiles and CheckFunctions3Slots read later.
void CheckEarlyBinding(IFunctions* f, const std::string& host, LONG port, const std::string& user,
                       const std::string& pass, const std::string& dir) {
  HRESULT hr;
  CHECK(EarlyConnect(f, host, port, user, pass, &hr) == 1 && hr == S_OK, "slot 9 Connect");
  Bstr pwd;
  CHECK(Slot<Text10>(f, 10)(f, &pwd.b) == S_OK && pwd.str() == "/", "slot 10 GetCurrentDirectory: " + pwd.str());
  LONG r = -1;
  CHECK(Slot<Cd14>(f, 14)(f, Bstr("sub").b, &r) == S_OK && r == 1, "slot 14 SetCurrentDirectory");
  Bstr pwd2;
  Slot<Text10>(f, 10)(f, &pwd2.b);
  CHECK(pwd2.str() == "/sub", pwd2.str());
  // Back to the root, so that the remote names in the transfers below mean the files there.
  Slot<Cd14>(f, 14)(f, Bstr("/").b, &r);
  Bstr reply, message;
  CHECK(Slot<Command12>(f, 12)(f, Bstr("NOOP").b, &reply.b) == S_OK && reply.str().rfind("200", 0) == 0,
        "slot 12 ExecuteCommand: " + reply.str());
  CHECK(Slot<Text10>(f, 13)(f, &message.b) == S_OK && message.str() == reply.str(), "slot 13 ReturnMessage");
  Var passive(1), binary(std::string("binary"));
  // Set to -1 before a call, so a result that was not written differs from both success, 1, and
  // failure, 0.
  r = -1;
  CHECK(Slot<File15>(f, 15)(f, Bstr(dir + "\\up.bin").b, Bstr("exe_early.bin").b, passive.v, binary.v, &r) == S_OK &&
            r == 1,
        "slot 15 PutFile");
  r = -1;
  CHECK(Slot<File16>(f, 16)(f, Bstr("down.bin").b, Var(dir + "\\early.bin").v, passive.v, binary.v, &r) == S_OK &&
            r == 1,
        "slot 16 GetFile");
  // An early-bound caller's skip marker is not replaced by the default.
  r = -1;
  CHECK(Slot<File15>(f, 15)(f, Bstr(dir + "\\up.bin").b, Bstr("exe_marker.bin").b, Var::Missing().v, binary.v, &r) ==
                S_OK &&
            r == 0,
        "VT_ERROR reaches the operation unreplaced");
  CHECK(Slot<File15>(f, 15)(f, Bstr(dir + "\\up.bin").b, Bstr("exe_null.bin").b, passive.v, binary.v, nullptr) ==
            E_POINTER,
        "null result pointer");
  Var empty(std::string(""));
  r = -1;
  // The one-shot operations at slots 7 and 8 carry host, logon and port in each call, where slots
  // 15 and 16 use the session opened above.
  CHECK(Slot<Put7>(f, 7)(f, Bstr(host).b, Bstr(dir + "\\up.bin").b, Bstr("exe_express.bin").b, Var(user).v,
                         Var(pass).v, Var(port).v, passive.v, binary.v, &r) == S_OK &&
            r == 1,
        "slot 7 ExpressPutFile");
  r = -1;
  CHECK(Slot<Get8>(f, 8)(f, Bstr(host).b, Bstr("down.bin").b, Var(user).v, Var(pass).v, Var(port).v, passive.v,
                         Var(dir + "\\early_express.bin").v, binary.v, Var(0).v, &r) == S_OK &&
            r == 1,
        "slot 8 ExpressGetFile");
  CHECK(Slot<Close11>(f, 11)(f) == S_OK, "slot 11 Close");
}

// Local files as a plain write treats them, by their UTF-16 names ------------

struct WBstr {
  // The same ownership as Bstr, but made from UTF-16, so a name need not pass through the ANSI
  // code page.
  BSTR b;
  explicit WBstr(const std::wstring& s) : b(SysAllocString(s.c_str())) {}
  ~WBstr() { SysFreeString(b); }
  WBstr(const WBstr&) = delete;
  WBstr& operator=(const WBstr&) = delete;
};

// A path argument for the members that take a VARIANT, with its characters kept as they are.
Var WVar(const std::wstring& s) {
  Var v;
  v.v.vt = VT_BSTR;
  v.v.bstrVal = SysAllocString(s.c_str());
  return v;
}

// A file that cannot be opened gives a text that none of the expected contents equals, so the
// comparison fails with a visible reason. Sharing for writing lets it read a file that another
// handle still has open for writing.
std::string ReadAll(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return "(cannot open)";
  std::string all;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) all.append(buffer, got);
  CloseHandle(h);
  return all;
}

// CREATE_ALWAYS empties a file that is already there. Success needs the full count written, not
// merely a call that succeeded.
bool WriteAll(const std::wstring& path, const std::string& data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr) && done == data.size();
  CloseHandle(h);
  return ok;
}

// The file's identity on its volume; 0 when it cannot be opened.
unsigned long long FileIndex(const std::wstring& path) {
  // Asking for no access is enough to query a file's information, and the wide sharing keeps this
  // from getting in the way of other handles.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  // The system gives the index in two halves of 32 bits; the high one is shifted up and joined
  // with the low one.
  return ok ? (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow : 0;
}

// The path has to end in a backslash, because the pattern is simply appended. No match and a
// directory that cannot be read both give an empty list.
std::vector<std::wstring> Leftovers(const std::wstring& dir) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((dir + L"*.part").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.push_back(found.cFileName);
  while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

// The downloads of GetFile and ExpressGetFile onto files a plain write would
// refuse, keep or share; the transfers of names the ANSI code page lacks.
void CheckLocalFiles(IFunctions* f, const std::string& host, LONG port, const std::string& user,
                     const std::string& pass, const std::string& dir) {
  // Asked for early because the checks below need LastError and LogFile, which IFunctions does not
  // have.
  Ptr<IFunctions2> f2;
  CHECK(f->QueryInterface(IID_IFunctions2, f2.out()) == S_OK && f2.p, "IFunctions2");
  if (!f2.p) return;
  HRESULT hr;
  CHECK(ConnectByName(f, host, port, user, pass, &hr) == 1, "Connect for the local-file checks");
  const std::wstring d = Wide(dir) + L"\\";
  const std::wstring jp = L"\u65E5\u672C";  // beyond any single-byte code page
  Var passive(1), binary(std::string("binary")), zero(0);
  LONG r = -1;
  // Nothing in this program creates the local file of this name: it has to be in the directory
  // before the run.
  CHECK(f->PutFile(WBstr(d + jp + L".txt").b, Bstr("exe_jp_up.txt").b, passive.v, binary.v, &r) == S_OK &&
            r == 1,
        "PutFile of a name beyond the code page");
  r = -1;
  CHECK(f->GetFile(Bstr("down.bin").b, WVar(d + jp + L"_get.bin").v, passive.v, binary.v, &r) == S_OK &&
            r == 1,
        "GetFile into a name beyond the code page");
  r = -1;
  CHECK(f->ExpressPutFile(Bstr(host).b, WBstr(d + jp + L".txt").b, Bstr("exe_jp_express.txt").b, Var(user).v,
                         Var(pass).v, Var(port).v, passive.v, binary.v, &r) == S_OK &&
            r == 1,
        "ExpressPutFile of a name beyond the code page");
  r = -1;
  CHECK(f->ExpressGetFile(Bstr(host).b, Bstr("down.bin").b, Var(user).v, Var(pass).v, Var(port).v, passive.v,
                         WVar(d + jp + L"_express.bin").v, binary.v, zero.v, &r) == S_OK &&
            r == 1,
        "ExpressGetFile into a name beyond the code page");
  // A reason naming a local file names it whole, a character beyond the
  // code page included, while the rest of LastError is text as before.
  const std::wstring absent = d + L"caf\u00E9_" + jp + L"_missing.txt";
  // Each failure is tried through the session and through the one-shot operation, and LastError
  // must name the file in both. The search is made in the wide text, since Narrow would lose the
  // characters in question.
  for (bool express : {false, true}) {
    r = -1;
    hr = express ? f->ExpressPutFile(Bstr(host).b, WBstr(absent).b, Bstr("never.txt").b, Var(user).v, Var(pass).v,
                                    Var(port).v, passive.v, binary.v, &r)
                 : f->PutFile(WBstr(absent).b, Bstr("never.txt").b, passive.v, binary.v, &r);
    Bstr why;
    f2->get_LastError(&why.b);
    CHECK(hr == S_OK && r == 0 && why.b != nullptr && std::wstring(why.b).find(absent) != std::wstring::npos,
          std::string(express ? "ExpressPutFile" : "PutFile") + " of a missing file beyond the code page names it: " +
              why.str());
  }
  // A target refused before anything is sent gives the system's words for
  // the refusal, never those of some earlier call ("completed successfully").
  const std::wstring folder = d + L"a_folder";
  // Its result is not checked: after an earlier run the folder may be there already, which serves
  // as well.
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring locked = d + L"locked.bin";
  WriteAll(locked, "locked");
  SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY);
  for (const std::wstring& target : {folder, locked}) {
    for (bool express : {false, true}) {
      // Clears the thread's last error, so that a reason built from a stale code would read as
      // success and fail the comparison below.
      SetLastError(ERROR_SUCCESS);
      r = -1;
      hr = express ? f->ExpressGetFile(Bstr(host).b, Bstr("down.bin").b, Var(user).v, Var(pass).v, Var(port).v,
                                      passive.v, WVar(target).v, binary.v, zero.v, &r)
                   : f->GetFile(Bstr("down.bin").b, WVar(target).v, passive.v, binary.v, &r);
      Bstr why;
      f2->get_LastError(&why.b);
      // The system's text for a refused access depends on its language, so it is fetched at run
      // time. The full stop and line end it comes with are cut off before it is searched for in
      // the reason.
      std::string denied(256, '\0');
      denied.resize(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   ERROR_ACCESS_DENIED, 0, denied.data(), static_cast<DWORD>(denied.size()), nullptr));
      while (!denied.empty() && (denied.back() == '\n' || denied.back() == '\r' || denied.back() == '.'))
        denied.pop_back();
      CHECK(hr == S_OK && r == 0 && !denied.empty() && why.str().find("cannot be written: " + denied) != std::string::npos,
            std::string(express ? "ExpressGetFile" : "GetFile") + " onto " +
                (target == folder ? "a directory" : "a read-only file") + " says why: " + why.str());
    }
  }
  // Without this the read-only file would stand in the way of deleting the directory or of writing
  // the file again.
  SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);

  const std::string old = "old contents", down = ReadAll(d + L"early.bin");  // the early-bound download
  struct Case {
    const wchar_t* name;
    DWORD attributes;  // set on the old file; 0: no file before
    bool hardLink;     // a second name for the old file
    LONG result;
  };
  const Case cases[] = {
      {L"readonly", FILE_ATTRIBUTE_READONLY, false, 0},
      {L"hidden", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, false, 1},
      {L"linked", FILE_ATTRIBUTE_NORMAL, true, 1},
      {L"fresh", 0, false, 1},
  };
  // The prefix x_ or g_ gives each of the two operations target files of its own, so the second
  // does not start from what the first has left.
  for (bool express : {false, true}) {
    for (const Case& c : cases) {
      const std::wstring target = d + (express ? L"x_" : L"g_") + c.name, partner = target + L"_partner";
      const std::string label =
          Narrow(((express ? L"ExpressGetFile onto " : L"GetFile onto ") + std::wstring(c.name)).c_str());
      if (c.attributes != 0) {
        CHECK(WriteAll(target, old), label);
        // Not every file system has hard links. Such a case is noted in the output and left out,
        // and is not counted as a failure.
        if (c.hardLink && !CreateHardLinkW(partner.c_str(), target.c_str(), nullptr)) {
          std::printf("note: %s: no hard links here, left out\n", label.c_str());
          continue;
        }
        SetFileAttributesW(target.c_str(), c.attributes);
        // The same for attributes: they are read back, because a file system may accept the call
        // and not keep them.
        if (c.attributes != FILE_ATTRIBUTE_NORMAL && (GetFileAttributesW(target.c_str()) & c.attributes) != c.attributes) {
          std::printf("note: %s: attributes do not stick here, left out\n", label.c_str());
          continue;
        }
      }
      // The identity before the download, compared afterwards to tell a file written into from a
      // file replaced by a new one. It is 0 for the case without an old file, which that
      // comparison leaves out.
      const unsigned long long before = FileIndex(target);
      Bstr noop;
      // Gives the session a last reply that is known, for the check that a refused target sends
      // nothing.
      if (!express) f->ExecuteCommand(Bstr("NOOP").b, &noop.b);
      r = -1;
      if (express) {
        hr = f->ExpressGetFile(Bstr(host).b, Bstr("down.bin").b, Var(user).v, Var(pass).v, Var(port).v, passive.v,
                              WVar(target).v, binary.v, zero.v, &r);
      } else {
        hr = f->GetFile(Bstr("down.bin").b, WVar(target).v, passive.v, binary.v, &r);
      }
      CHECK(hr == S_OK && r == c.result, label + ": result " + std::to_string(r));
      CHECK(ReadAll(target) == (c.result == 1 ? down : old), label + ": contents");
      if (!express && c.result == 0) {
        // Refused before anything was sent: the last reply is still the NOOP's.
        Bstr message;
        f->get_ReturnMessage(&message.b);
        CHECK(message.str() == noop.str(), label + ": nothing sent, last reply " + message.str());
      }
      const DWORD now = GetFileAttributesW(target.c_str());
      if (c.attributes != 0) {
        // Only these two are compared, because the system may set others by itself, such as the
        // archive bit on a file that was written.
        const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
        CHECK((now & kept) == (c.attributes & kept), label + ": attributes kept, now " + std::to_string(now));
      } else {
        CHECK(now != INVALID_FILE_ATTRIBUTES && !(now & FILE_ATTRIBUTE_HIDDEN), label + ": a plain visible file");
      }
      if (c.hardLink) CHECK(ReadAll(partner) == down, label + ": the other name sees the new contents");
      // A file with one name is replaced by a new one; one with two is written into.
      if (c.attributes != 0 && c.result == 1)
        CHECK((FileIndex(target) == before) == c.hardLink, label + (c.hardLink ? ": same file" : ": a new file"));
      // Takes the read-only mark away again, so that the file can be overwritten or deleted later.
      SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
  }
  // An alternate stream of the replaced file stays where the file system has them.
  const std::wstring streamed = d + L"streamed";
  WIN32_FIND_DATAW found;
  HANDLE asFile = INVALID_HANDLE_VALUE;
  // Where a stream name makes a file of its own there are no streams.
  const bool streams = WriteAll(streamed, old) && WriteAll(streamed + L":meta", "meta") &&
                       (asFile = FindFirstFileW((streamed + L":meta").c_str(), &found)) == INVALID_HANDLE_VALUE;
  // The search found a file whose name contains the colon: the file system took the stream for an
  // ordinary file, so streams is false, and only the search handle is left to close.
  if (asFile != INVALID_HANDLE_VALUE) FindClose(asFile);
  if (streams) {
    r = -1;
    CHECK(f->GetFile(Bstr("down.bin").b, WVar(streamed).v, passive.v, binary.v, &r) == S_OK && r == 1,
          "GetFile onto a file with a stream");
    CHECK(ReadAll(streamed + L":meta") == "meta", "the stream is kept");
  } else {
    std::printf("note: no alternate streams here, left out\n");
  }
  // A short name at the end of a path near the system's limit: the
  // temporary file's name must not need more room than the target's.
  const std::wstring deep = d + std::wstring(d.size() < 236 ? 236 - d.size() : 1, L'n');
  // With d of 40 characters, 196 letters make the folder's path 236 long, and the backslash with
  // "told" brings the target to 241. That is within the usual limit of 260 but leaves no room for
  // a long addition to the name.
  if (CreateDirectoryW(deep.c_str(), nullptr)) {
    for (bool existing : {false, true}) {
      const std::wstring target = deep + L"\\t" + (existing ? L"old" : L"new");
      if (existing) WriteAll(target, old);
      r = -1;
      CHECK(f->GetFile(Bstr("down.bin").b, WVar(target).v, passive.v, binary.v, &r) == S_OK && r == 1,
            std::string("GetFile into a long path, ") + (existing ? "existing file" : "new file"));
      CHECK(ReadAll(target) == down, "long path: contents");
    }
  } else {
    std::printf("note: no directory of %u characters here, left out\n", static_cast<unsigned>(deep.size()));
  }
  // The protocol log is a local file too (LogFile, slots 21 and 22).
  const std::wstring log = d + jp + L".log";
  CHECK(f2->put_LogFile(WBstr(log).b) == S_OK, "LogFile beyond the code page");
  Bstr noopReply, logName;
  // Something has to be written while the log is on, and the text NOOP is then looked for in the
  // file.
  f->ExecuteCommand(Bstr("NOOP").b, &noopReply.b);
  CHECK(f2->get_LogFile(&logName.b) == S_OK && logName.b != nullptr && log == logName.b,
        "LogFile reads back the same name");
  // An empty name switches the log off, before the file is read and so that later checks write
  // nothing more to it.
  f2->put_LogFile(WBstr(L"").b);
  CHECK(ReadAll(log).find("NOOP") != std::string::npos, "the log under that name has the NOOP");
  // Counted once at the end, after refused, replaced, linked and long-path downloads alike.
  const std::vector<std::wstring> left = Leftovers(d);
  CHECK(left.empty(), "no temporary file is left: " + (left.empty() ? std::string() : Narrow(left[0].c_str())));
  CHECK(f->Close() == S_OK, "Close after the local-file checks");
}

// The entry points IFunctions2 adds, called by slot number.
using GetLong = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, LONG*);
using PutLong = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, LONG);
using GetText = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR*);
using PutText = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR);
using List20 = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, VARIANT, VARIANT, VARIANT, BSTR*);
using Cancel27 = HRESULT(STDMETHODCALLTYPE*)(IFunctions*);

// Takes each slot from 17 to 27 in turn on the object the earlier checks have used. Each setting
// is put back after its check, so that the logon and the listings below run without limit, log or
// pin.
void CheckFunctions2Slots(IFunctions* f, const std::string& host, LONG port, const std::string& user,
                          const std::string& pass) {
  Ptr<IFunctions2> f2;
  CHECK(f->QueryInterface(IID_IFunctions2, f2.out()) == S_OK && static_cast<IFunctions*>(f2.p) == f,
        "IFunctions2 is the same object");
  LONG n = -1;
  // Expects 0 because CheckLateBinding, which had set 45 on this object, put it back.
  CHECK(Slot<GetLong>(f, 17)(f, &n) == S_OK && n == 0, "slot 17 Timeout get: " + std::to_string(n));
  CHECK(Slot<PutLong>(f, 18)(f, 25) == S_OK, "slot 18 Timeout put");
  CHECK(Slot<GetLong>(f, 17)(f, &n) == S_OK && n == 25, "Timeout reads back: " + std::to_string(n));
  CHECK(Slot<PutLong>(f, 18)(f, -1) == E_INVALIDARG, "a negative Timeout is refused");
  Bstr why;
  // The refusal just above must have left its reason, and that reason names the property.
  CHECK(Slot<GetText>(f, 19)(f, &why.b) == S_OK && why.str().find("Timeout") != std::string::npos,
        "slot 19 LastError: " + why.str());
  CHECK(Slot<PutLong>(f, 18)(f, 0) == S_OK, "no limit again");
  Bstr log;
  CHECK(Slot<PutText>(f, 22)(f, Bstr("C:\\session.log").b) == S_OK, "slot 22 LogFile put");
  CHECK(Slot<GetText>(f, 21)(f, &log.b) == S_OK && log.str() == "C:\\session.log", "slot 21 LogFile get: " + log.str());
  CHECK(Slot<PutText>(f, 22)(f, Bstr("").b) == S_OK, "log off again");
  CHECK(Slot<PutLong>(f, 24)(f, 1) == S_OK && Slot<GetLong>(f, 23)(f, &n) == S_OK && n == 1, "slots 23/24 Security");
  CHECK(Slot<PutLong>(f, 24)(f, 3) == E_INVALIDARG, "Security 3 is refused");
  // Put back before the logon below, which is to run with the setting the other checks use.
  CHECK(Slot<PutLong>(f, 24)(f, 0) == S_OK, "Security back to 0");
  Bstr pin, kept;
  const std::string fingerprint(64, 'a');
  CHECK(Slot<PutText>(f, 26)(f, Bstr(fingerprint).b) == S_OK && Slot<GetText>(f, 25)(f, &pin.b) == S_OK &&
            pin.str() == fingerprint,
        "slots 25/26 TrustedCertificate: " + pin.str());
  // A refused value must not disturb the setting: the read that follows still gives the 64 letters
  // set before.
  CHECK(Slot<PutText>(f, 26)(f, Bstr("AB:CD").b) == E_INVALIDARG && Slot<GetText>(f, 25)(f, &kept.b) == S_OK &&
            kept.str() == fingerprint,
        "a pin that is no fingerprint is refused, the one before kept: " + kept.str());
  Slot<PutText>(f, 26)(f, Bstr("").b);
  CHECK(Slot<Cancel27>(f, 27)(f) == S_OK, "slot 27 CancelTransfer with nothing in progress");
  Var none(std::string("")), zero(0);
  // The null result pointer is refused before any session exists, so this needs no server.
  CHECK(Slot<List20>(f, 20)(f, none.v, zero.v, zero.v, nullptr) == E_POINTER, "slot 20 ListDirectory: null result");
  HRESULT hr = S_OK;
  CHECK(EarlyConnect(f, host, port, user, pass, &hr) == 1 && hr == S_OK, "Connect for the listing");
  Bstr details;
  Var sub(std::string("sub")), one(1);
  CHECK(Slot<List20>(f, 20)(f, sub.v, one.v, one.v, &details.b) == S_OK, "slot 20 ListDirectory");
  const std::string line = details.str();
  // The line begins with the type, the size 7 and their tabs, 7 characters, and ends with a tab,
  // the name and the line end, 12 characters. A length above 20 therefore means that something
  // stands between the two, and it also keeps substr within the text.
  CHECK(line.rfind("file\t7\t", 0) == 0 && line.size() > 20 && line.substr(line.size() - 12) == "\tinner.txt\r\n",
        "one detailed line for sub/inner.txt: " + line);
  Bstr names;
  CHECK(Slot<List20>(f, 20)(f, none.v, zero.v, zero.v, &names.b) == S_OK &&
            names.str().find("down.bin\r\n") != std::string::npos && names.str().find("sub\r\n") != std::string::npos,
        "the names of the current directory, active: " + names.str());
  Bstr missing, reason;
  Var nowhere(std::string("no such dir"));
  // A listing that fails gives S_OK and an empty text, so a caller learns of the failure only from
  // LastError, read next.
  CHECK(Slot<List20>(f, 20)(f, nowhere.v, one.v, one.v, &missing.b) == S_OK && missing.str().empty(),
        "a missing directory lists nothing");
  CHECK(Slot<GetText>(f, 19)(f, &reason.b) == S_OK && !reason.str().empty(), "and LastError says why");
  Slot<Close11>(f, 11)(f);
}

// Declared here because the check of the continued download needs it; the definition is with the
// events further down.
double LocalSize(const std::string& path);

// The entry points IFunctions3 adds, called by slot number, against the
// live server: each remote file operation, its result and its failure class.
using PathLong = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, LONG*);
using TwoPathsLong = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, BSTR, LONG*);
using PathFlagLong = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, VARIANT, LONG*);
using PathDouble = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, double*);
using PathText = HRESULT(STDMETHODCALLTYPE*)(IFunctions*, BSTR, BSTR*);

// The steps build on one another: the directory made first takes an upload, which is dated,
// renamed and deleted before the tree is removed. The second half sets up a partial download by
// hand and lets GetFile finish it from early.bin's beginning.
void CheckFunctions3Slots(IFunctions* f, const std::string& host, LONG port, const std::string& user,
                          const std::string& pass, const std::string& dir) {
  Ptr<IFunctions3> f3;
  CHECK(f->QueryInterface(IID_IFunctions3, f3.out()) == S_OK && static_cast<IFunctions*>(f3.p) == f,
        "IFunctions3 is the same object");
  // Reads the failure class of the call before it. In the conditions below it stands after the
  // call, and && keeps that order, so it speaks of the right call.
  auto code = [&] {
    LONG n = -1;
    CHECK(Slot<GetLong>(f, 28)(f, &n) == S_OK, "slot 28 LastErrorCode");
    return n;
  };
  LONG r = -1;
  // Has to come before the logon, since the missing session is what is being tested.
  CHECK(Slot<PathLong>(f, 30)(f, Bstr("w3.bin").b, &r) == S_OK && r == 0 && code() == 6,
        "slot 30 DeleteFile without a session: 0, class 6");
  HRESULT hr = S_OK;
  // The class is 0 again after a success, although the call before it had left 6.
  CHECK(EarlyConnect(f, host, port, user, pass, &hr) == 1 && hr == S_OK && code() == 0, "Connect for the files");
  Var one(1), zero(0), binary(std::string("binary"));
  CHECK(Slot<PathFlagLong>(f, 32)(f, Bstr("w3/a/b").b, one.v, &r) == S_OK && r == 1, "slot 32 MakeDirectory, parents");
  CHECK(Slot<File15>(f, 15)(f, Bstr(dir + "\\up.bin").b, Bstr("w3/a/b/f.bin").b, one.v, binary.v, &r) == S_OK && r == 1,
        "an upload into the new directory");
  CHECK(Slot<PathLong>(f, 34)(f, Bstr("w3/a/b/f.bin").b, &r) == S_OK && r == 1, "slot 34 FileExists");
  // Neither the true size nor the -1 that means failure, so a result that was not written is
  // noticed.
  double size = -7;
  CHECK(Slot<PathDouble>(f, 35)(f, Bstr("down.bin").b, &size) == S_OK && size == 300000, "slot 35 FileSize");
  CHECK(Slot<PathDouble>(f, 35)(f, Bstr("missing.bin").b, &size) == S_OK && size == -1 && code() == 10,
        "FileSize of a missing file: -1, class 10");
  // A leap day one second and a bit before midnight: a mistake in the calendar or in the time zone
  // would change the date read back below.
  CHECK(Slot<TwoPathsLong>(f, 37)(f, Bstr("w3/a/b/f.bin").b, Bstr("2024-02-29T23:59:58Z").b, &r) == S_OK && r == 1,
        "slot 37 SetFileTime");
  Bstr stamp;
  CHECK(Slot<PathText>(f, 36)(f, Bstr("w3/a/b/f.bin").b, &stamp.b) == S_OK && stamp.str() == "2024-02-29T23:59:58Z",
        "slot 36 FileTime reads it back: " + stamp.str());
  CHECK(Slot<TwoPathsLong>(f, 31)(f, Bstr("w3/a/b/f.bin").b, Bstr("w3/g.bin").b, &r) == S_OK && r == 1,
        "slot 31 RenameFile");
  // For FileExists an absent file is a regular answer, so the class stays 0, where FileSize of a
  // missing file reports 10.
  CHECK(Slot<PathLong>(f, 34)(f, Bstr("w3/a/b/f.bin").b, &r) == S_OK && r == 0 && code() == 0,
        "the old name is absent: 0, no failure");
  // The directory still holds g.bin and the folder a, and the flag 0 asks for no recursion.
  CHECK(Slot<PathFlagLong>(f, 33)(f, Bstr("w3").b, zero.v, &r) == S_OK && r == 0 && code() == 10,
        "slot 33 RemoveDirectory refuses a full directory");
  Bstr text;
  CHECK(Slot<GetText>(f, 29)(f, &text.b) == S_OK && text.str().substr(0, 3) == "550", "slot 29 ReplyText: " + text.str());
  CHECK(Slot<PathLong>(f, 30)(f, Bstr("w3/g.bin").b, &r) == S_OK && r == 1, "DeleteFile");
  CHECK(Slot<PathFlagLong>(f, 33)(f, Bstr("w3").b, one.v, &r) == S_OK && r == 1, "RemoveDirectory, recursive");
  CHECK(Slot<PathLong>(f, 34)(f, Bstr("w3").b, &r) == S_OK && r == 0, "the tree is gone");
  CHECK(Slot<PathDouble>(f, 35)(f, Bstr("down.bin").b, nullptr) == E_POINTER, "a null result pointer");

  // The transfer settings, slots 46-55, and a part continued by Resume: the
  // first 1000 bytes of down.bin with what was recorded of it then.
  for (int slot = 46; slot < 56; slot += 2) {
    // A property's read and write stand side by side, the read at the even slot: 46 and 47 are the
    // first of the five pairs, 54 and 55 the last.
    LONG value = -1;
    CHECK(Slot<PutLong>(f, slot + 1)(f, 1) == S_OK && Slot<GetLong>(f, slot)(f, &value) == S_OK && value == 1,
          "slots " + std::to_string(slot) + "/" + std::to_string(slot + 1));
  }
  CHECK(Slot<PutLong>(f, 53)(f, -1) == E_INVALIDARG, "a negative Retries is refused");
  // These two go back to 0 at once. The other three settings stay at 1 for the download below and
  // are put back after it.
  Slot<PutLong>(f, 53)(f, 0);
  Slot<PutLong>(f, 55)(f, 0);
  // The server's time for the file goes into the record beside the part, in the form FileTime
  // gives it.
  Bstr when;
  Slot<PathText>(f, 36)(f, Bstr("down.bin").b, &when.b);
  const std::string local = dir + "\\resumed.bin", part = local + ".velkftp-part";
  {
    // The beginning of the file is taken from the copy that CheckEarlyBinding downloaded, so the
    // part agrees with what the server holds.
    std::string whole;
    FILE* in = _wfopen(Wide(dir + "\\early.bin").c_str(), L"rb");
    if (in) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) whole.append(buffer, n);
      std::fclose(in);
    }
    FILE* out = _wfopen(Wide(part).c_str(), L"wb");
    FILE* info = _wfopen(Wide(part + ".info").c_str(), L"wb");
    if (out && info && whole.size() > 1000) {
      std::fwrite(whole.data(), 1, 1000, out);
      // Three lines, each with its line end: the remote name, the full size and the time, here
      // beginning with down.bin and 300000.
      const std::string facts = "down.bin\n" + std::to_string(whole.size()) + "\n" + when.str() + "\n";
      std::fwrite(facts.data(), 1, facts.size(), info);
    }
    // Both files are closed before GetFile is called, so that what was written is on disk and no
    // handle of this program is in its way.
    if (out) std::fclose(out);
    if (info) std::fclose(info);
    CHECK(whole.size() == 300000, "early.bin, the earlier download, to take a part of");
  }
  Var localName(local);
  CHECK(Slot<File16>(f, 16)(f, Bstr("down.bin").b, localName.v, one.v, binary.v, &r) == S_OK && r == 1,
        "a download that continues a part");
  // LocalSize gives -2 for a file that does not exist, which is how the second half shows that the
  // part is gone.
  CHECK(LocalSize(local) == 300000 && LocalSize(part) == -2, "the whole file, and no part left");
  Slot<PutLong>(f, 47)(f, 0);
  Slot<PutLong>(f, 49)(f, 0);
  Slot<PutLong>(f, 51)(f, 0);
  Slot<Close11>(f, 11)(f);
}

// Events ---------------------------------------------------------------------

struct Event {
  std::string file;
  // As doubles, because that is how the event carries them; total may be -1 when the size was not
  // known.
  double done, total;
  std::wstring wide;  // file as it came
};

// A sink as script hosts build them: IDispatch alone, the event by DISPID.
// Lives on the stack; the count only shows who still holds it.
struct Sink : IDispatch {
  std::vector<Event> events;
  // What Invoke returns once it has recorded the event. The second sink in CheckEvents sets a
  // failure here to show that it has no effect on the transfer.
  HRESULT answer = S_OK;
  // Counts the calls that are not a well-formed TransferProgress. FileDone, which this sink does
  // not know, is counted here too.
  int malformed = 0;
  // Starts at 0 and not at 1, because the sink's owner is the stack. What it shows is the
  // references held by others, and it has to be 0 again after Unadvise.
  LONG refs = 0;
  // Answers for IUnknown and IDispatch alone; the events' own interface is refused, so the events
  // have to come through plain IDispatch.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs)); }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    // Arguments arrive last to first: index 2 is the file, 1 the count done and 0 the total.
    // Number, types and call flag have to match exactly.
    if (id != 1 || flags != DISPATCH_METHOD || !p || p->cArgs != 3 || p->rgvarg[2].vt != VT_BSTR ||
        p->rgvarg[1].vt != VT_R8 || p->rgvarg[0].vt != VT_R8) {
      ++malformed;
      return DISP_E_MEMBERNOTFOUND;
    }
    // The name is kept in both forms. The wide one takes its length from the BSTR and keeps
    // characters that Narrow would lose.
    events.push_back({Narrow(p->rgvarg[2].bstrVal), p->rgvarg[1].dblVal, p->rgvarg[0].dblVal,
                      std::wstring(p->rgvarg[2].bstrVal, SysStringLen(p->rgvarg[2].bstrVal))});
    return answer;
  }
};

// Gives -2 for a missing file, distinct from the -1 that FileSize and an unknown total use. It
// returns a double so that it can be compared with the events' counts directly; whole numbers up
// to 2 to the power 53 are exact in one.
double LocalSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return -2;
  return static_cast<double>((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// Starts at 0, never goes back, ends at size, one name, one total.
void CheckEventRun(const std::vector<Event>& events, const std::string& what, const std::string& file, double size,
                   bool totalMayBeUnknown) {
  CHECK(events.size() >= 2, what + ": " + std::to_string(events.size()) + " events");
  if (events.size() < 2) return;
  // The first event's total is the measure for the others. It must be the true size, or -1 where
  // the caller allows an unknown one.
  const double total = events.front().total;
  CHECK(total == size || (totalMayBeUnknown && total == -1), what + ": total " + std::to_string(total));
  CHECK(events.front().done == 0 && events.back().done == size, what + ": last " + std::to_string(events.back().done));
  // Collected in one flag, so that a long run of bad events gives one failure line and not
  // hundreds.
  bool inOrder = true;
  for (size_t i = 0; i < events.size(); ++i)
    inOrder = inOrder && events[i].file == file && events[i].total == total && (i == 0 || events[i].done >= events[i - 1].done);
  CHECK(inOrder, what + ": every event for " + file + ", counts never going back");
}

// First finds the event interface by the two ways open to a host, then connects two sinks and runs
// each kind of transfer. The events of one transfer are cut out of the common list by remembering
// its length beforehand.
void CheckEvents(IFunctions* f, const std::string& host, LONG port, const std::string& user, const std::string& pass,
                 const std::string& dir) {
  Ptr<IProvideClassInfo2> info;
  CHECK(f->QueryInterface(IID_IProvideClassInfo2, info.out()) == S_OK && info.p, "IProvideClassInfo2");
  if (info.p) {
    GUID source{};
    CHECK(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source) == S_OK && source == DIID__IFunctionsEvents,
          "GetGUID gives the event interface: " + GuidText(source));
    // What a script host does with the class description: find the
    // default source among the implemented types.
    Ptr<ITypeInfo> coclass;
    CHECK(info->GetClassInfo(reinterpret_cast<ITypeInfo**>(coclass.out())) == S_OK && coclass.p, "GetClassInfo");
    bool found = false;
    TYPEATTR* ta = nullptr;
    if (coclass.p && SUCCEEDED(coclass->GetTypeAttr(&ta))) {
      CHECK(ta->typekind == TKIND_COCLASS && ta->guid == CLSID_Functions, "the class's own description");
      for (UINT i = 0; i < ta->cImplTypes; ++i) {
        INT flags = 0;
        HREFTYPE ref = 0;
        Ptr<ITypeInfo> impl;
        coclass->GetImplTypeFlags(i, &flags);
        // The class lists its ordinary interfaces too; only the entry marked as both default and
        // source is the one for events.
        if (flags != (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) continue;
        coclass->GetRefTypeOfImplType(i, &ref);
        coclass->GetRefTypeInfo(ref, reinterpret_cast<ITypeInfo**>(impl.out()));
        TYPEATTR* ia = nullptr;
        if (impl.p && SUCCEEDED(impl->GetTypeAttr(&ia))) {
          found = ia->guid == DIID__IFunctionsEvents;
          impl->ReleaseTypeAttr(ia);
        }
      }
      coclass->ReleaseTypeAttr(ta);
    }
    CHECK(found, "the class description names the event interface as its default source");
  }

  Ptr<IConnectionPointContainer> container;
  CHECK(f->QueryInterface(IID_IConnectionPointContainer, container.out()) == S_OK && container.p,
        "IConnectionPointContainer");
  if (!container.p) return;
  Ptr<IConnectionPoint> point;
  CHECK(container->FindConnectionPoint(DIID__IFunctionsEvents, reinterpret_cast<IConnectionPoint**>(point.out())) ==
                S_OK &&
            point.p,
        "FindConnectionPoint");
  IConnectionPoint* none = nullptr;
  CHECK(container->FindConnectionPoint(IID_IDispatch, &none) == CONNECT_E_NOCONNECTION && !none, "one point only");
  if (!point.p) return;
  // Both sinks are connected for the same transfers. The second answers each event it records with
  // E_FAIL, and its list is later compared in length with the first one's.
  Sink heard, failing;
  failing.answer = E_FAIL;
  DWORD cookie = 0, failingCookie = 0;
  CHECK(point->Advise(&heard, &cookie) == S_OK && cookie != 0, "Advise");
  CHECK(point->Advise(&failing, &failingCookie) == S_OK && failingCookie != cookie, "a second sink");

  HRESULT hr;
  CHECK(EarlyConnect(f, host, port, user, pass, &hr) == 1, "Connect for the events");
  Var passive(1), binary(std::string("binary"));
  LONG r = -1;
  const std::string down = dir + "\\events_down.bin";
  CHECK(f->GetFile(Bstr("down.bin").b, Var(down).v, passive.v, binary.v, &r) == S_OK && r == 1, "GetFile with sinks");
  CheckEventRun(heard.events, "download", "down.bin", LocalSize(down), true);
  // Where the download's events end, and so where those of the upload begin.
  const size_t downloadEvents = heard.events.size();
  r = -1;
  CHECK(f->PutFile(Bstr(dir + "\\up.bin").b, Bstr("events_up.bin").b, passive.v, binary.v, &r) == S_OK && r == 1,
        "PutFile with sinks");
  // The size of a file that is sent is known from the start, so here the total may not be -1.
  CheckEventRun(std::vector<Event>(heard.events.begin() + static_cast<long>(downloadEvents), heard.events.end()),
                "upload", "events_up.bin", LocalSize(dir + "\\up.bin"), false);
  // The one-shot operations, piece by piece through the one-shot client.
  size_t mark = heard.events.size();
  const std::string expressDown = dir + "\\events_express.bin";
  r = -1;
  CHECK(f->ExpressGetFile(Bstr(host).b, Bstr("down.bin").b, Var(user).v, Var(pass).v, Var(port).v, passive.v,
                          Var(expressDown).v, binary.v, Var(0).v, &r) == S_OK &&
            r == 1,
        "ExpressGetFile with sinks");
  CheckEventRun(std::vector<Event>(heard.events.begin() + static_cast<long>(mark), heard.events.end()),
                "one-shot download", "down.bin", LocalSize(expressDown), true);
  mark = heard.events.size();
  r = -1;
  CHECK(f->ExpressPutFile(Bstr(host).b, Bstr(dir + "\\up.bin").b, Bstr("events_express_up.bin").b, Var(user).v,
                          Var(pass).v, Var(port).v, passive.v, binary.v, &r) == S_OK &&
            r == 1,
        "ExpressPutFile with sinks");
  CheckEventRun(std::vector<Event>(heard.events.begin() + static_cast<long>(mark), heard.events.end()),
                "one-shot upload", "events_express_up.bin", LocalSize(dir + "\\up.bin"), false);
  // No batch has run yet, so neither sink can have met an event it does not know.
  CHECK(failing.events.size() == heard.events.size() && heard.malformed + failing.malformed == 0,
        "a failing sink is told the same and disturbs nothing");

  // A batch with today's sinks: TransferProgress for its file as before,
  // and FileDone (DISPID 2), which these sinks do not know and answer with
  // DISP_E_MEMBERNOTFOUND, disturbs nothing. Then two connections, whose
  // files are told on this thread too.
  Ptr<IFunctions3> f3;
  CHECK(f->QueryInterface(IID_IFunctions3, reinterpret_cast<void**>(f3.out())) == S_OK && f3.p, "IFunctions3");
  if (f3.p) {
    // Remembered again, since the sinks go on adding to the same lists.
    mark = heard.events.size();
    const std::string batchDir = dir + "\\batch";
    r = -1;
    CHECK(f3->GetFiles(Bstr("down.bin").b, Bstr(batchDir).b, Var(0).v, passive.v, &r) == S_OK && r == 1,
          "GetFiles with today's sinks");
    // The listing that found the file is told too, under its own name.
    std::vector<Event> ofFile;
    for (size_t i = mark; i < heard.events.size(); ++i)
      if (heard.events[i].file == "down.bin") ofFile.push_back(heard.events[i]);
    CheckEventRun(ofFile, "batch download", "down.bin", LocalSize(batchDir + "\\down.bin"), true);
    LONG count = -1;
    CHECK(f3->get_BatchCount(&count) == S_OK && count == 1, "BatchCount " + std::to_string(count));
    // One file means one FileDone, which each sink answered with DISP_E_MEMBERNOTFOUND and counted
    // as malformed.
    CHECK(heard.malformed == 1 && failing.malformed == 1, "FileDone reached each sink once, unknown and harmless");
    CHECK(f3->put_Connections(0) == E_INVALIDARG && f3->put_Connections(2) == S_OK, "Connections 0 refused, 2 taken");
    r = -1;
    // The batch folder was filled by the GetFiles above, so the pattern finds down.bin and the
    // result is 1.
    CHECK(f3->PutFiles(Bstr(batchDir + "\\*.bin").b, Bstr("batch_up").b, Var(0).v, passive.v, &r) == S_OK && r == 1,
          "PutFiles over two connections");
    BSTR results = nullptr;
    // One line for the file: name, outcome, an empty field and the size, with tabs between them
    // and a line end.
    CHECK(f3->get_BatchResults(&results) == S_OK && Narrow(results) == "down.bin\tdone\t\t" +
              std::to_string(static_cast<long long>(LocalSize(batchDir + "\\down.bin"))) + "\r\n",
          "BatchResults: " + Narrow(results));
    SysFreeString(results);
    // Back to one connection for the batch that follows.
    f3->put_Connections(1);
    // A name beyond the code page goes to this UTF-8 server in UTF-8, and
    // TransferProgress names it as it is.
    const std::wstring jpFile = std::wstring(L"\u65E5\u672C") + L".txt";
    r = -1;
    CHECK(f3->PutFiles(WBstr(Wide(dir) + L"\\" + jpFile).b, Bstr("batch_jp").b, Var(0).v, passive.v, &r) == S_OK &&
              r == 1,
          "PutFiles of a name beyond the code page");
    const std::wstring told = L"batch_jp/" + jpFile;
    bool named = false;
    // Compares the end of the wide name, so a path in front of it does not matter. The narrow form
    // would not do here, as it may have lost the two characters.
    for (const Event& e : heard.events)
      named = named || (e.wide.size() >= told.size() &&
                        e.wide.compare(e.wide.size() - told.size(), told.size(), told) == 0);
    CHECK(named, "TransferProgress names batch_jp/ and the name beyond the code page");
  }

  CHECK(point->Unadvise(cookie) == S_OK && point->Unadvise(failingCookie) == S_OK, "Unadvise");
  // The same cookie a second time must be refused, since its connection has ended.
  CHECK(point->Unadvise(cookie) == CONNECT_E_NOCONNECTION, "a cookie is good once");
  const size_t before = heard.events.size();
  r = -1;
  CHECK(f->GetFile(Bstr("down.bin").b, Var(down).v, passive.v, binary.v, &r) == S_OK && r == 1, "GetFile without");
  // The counts began at 0, so 0 here means that the object has released the references it took at
  // Advise.
  CHECK(heard.events.size() == before && heard.refs == 0 && failing.refs == 0, "unadvised sinks hear nothing more");
  f->Close();
}

// A reference handed to another apartment is the direct pointer.
void CheckFreeThreaded(IFunctions* f) {
  IStream* stream = nullptr;
  // Packs the reference in a form that another thread may unpack once. The object's own marshaler
  // decides whether that gives the pointer itself or a proxy.
  HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IFunctions, f, &stream);
  CHECK(hr == S_OK, Hex(hr));
  if (!stream) return;
  void* seen = nullptr;
  // The new thread enters an apartment of its own, while main runs in the multithreaded one. An
  // object without a free-threaded marshaler would be seen from there through a proxy.
  std::thread other([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IFunctions* there = nullptr;
    // This call also releases the stream, whether it succeeds or not, so stream is not used again.
    if (CoGetInterfaceAndReleaseStream(stream, IID_IFunctions, reinterpret_cast<void**>(&there)) == S_OK) {
      seen = there;
      there->Release();
    }
    CoUninitialize();
  });
  // The thread has ended before seen is read, so the two threads never touch it at the same time.
  other.join();
  CHECK(seen == f, "another apartment gets the object itself, not a proxy");
}

// The Windows socket calls an active transfer relies on: a listener bound to
// one local address is not reached through another; a connection from a
// third address shows that address (the transfer closes such a one); a
// receive that must not wait comes back at once when nothing has arrived.
void CheckDataListener() {
  platform::TcpSocket listener;
  std::string address;
  unsigned port = 0;
  CHECK(listener.Create() && listener.Bind("127.0.0.1", 0) && listener.Listen(5) &&
            listener.LocalAddress(address, port) && address == "127.0.0.1",
        "listener on 127.0.0.1, got " + address);
  {
    platform::TcpSocket elsewhere;
    CHECK(elsewhere.Create() && !elsewhere.Connect("127.0.0.2", port), "the port answered on 127.0.0.2");
  }
  platform::TcpSocket foreign, accepted;
  CHECK(foreign.Create() && foreign.Bind("127.0.0.2", 0) && foreign.Connect("127.0.0.1", port),
        "connecting from 127.0.0.2");
  std::string from;
  unsigned fromPort = 0;
  CHECK(listener.Accept(accepted) && accepted.PeerAddress(from, fromPort) && from == "127.0.0.2",
        "the accepted connection's peer, got " + from);
  char byte = 0;
  // kNothingYet has to be distinct from 0, because 0 means that the peer has closed; both answers
  // are checked further down.
  CHECK(accepted.ReceiveWithoutWaiting(&byte, 1) == platform::TcpSocket::kNothingYet, "nothing has arrived yet");
  CHECK(foreign.SendAll("x", 1), "sending one byte");
  long got = 0;
  // The byte may take a moment to arrive. The loop asks up to 200 times, 10 ms apart, and so gives
  // up after about two seconds.
  for (int i = 0; i < 200 && (got = accepted.ReceiveWithoutWaiting(&byte, 1)) == platform::TcpSocket::kNothingYet; ++i)
    Sleep(10);
  CHECK(got == 1 && byte == 'x', "the byte arrives, got " + std::to_string(got));
  foreign.Close();
  for (int i = 0; i < 200 && (got = accepted.ReceiveWithoutWaiting(&byte, 1)) == platform::TcpSocket::kNothingYet; ++i)
    Sleep(10);
  CHECK(got == 0, "the peer's close reads as 0, got " + std::to_string(got));
}

// The registry layer's text beyond the ANSI code page: it lands as the
// exact UTF-16 (read back here with the system's own wide call) and reads
// back in the narrow form it was given; text that is not UTF-8 is still
// taken in the ANSI code page.
void CheckRegistryText() {
  // A key of the test's own directly under HKCR. The keys of the cases lie below it, so one
  // deletion at the end removes them together.
  const std::string top = "VelkFTP.WinTest";
  struct Case {
    const char* key;
    const char* name;
    const char* data;
    // The expected UTF-16 is written out by hand and not converted from data, so an error in the
    // conversion cannot hide itself.
    const wchar_t* stored;
    const char* readBack;  // null: data
  };
  std::vector<Case> cases = {
      {"plain", "Value", "Z:\\it's here\\VelkFTP.DLL", L"Z:\\it's here\\VelkFTP.DLL", nullptr},
      // "Юлия", "日本", C:\Users\Юлия\日本\VelkFTP.DLL
      {"\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f", "\xe6\x97\xa5\xe6\x9c\xac",
       "C:\\Users\\\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f\\\xe6\x97\xa5\xe6\x9c\xac\\VelkFTP.DLL",
       L"C:\\Users\\\u042e\u043b\u0438\u044f\\\u65e5\u672c\\VelkFTP.DLL", nullptr},
      // Beyond the basic plane: a surrogate pair.
      {"astral", "", "\xf0\x9f\x93\x81 folder", L"\xd83d\xdcc1 folder", nullptr},
  };
  // The byte E9 alone is not valid UTF-8 and is é only in code page 1252, so the case is added
  // just there. It reads back as C3 A9, the UTF-8 form of the same letter.
  if (GetACP() == 1252) cases.push_back({"ansi", "ansi", "caf\xe9", L"caf\u00e9", "caf\xc3\xa9"});
  for (const Case& c : cases) {
    const std::string path = top + "\\" + c.key;
    CHECK(registry::SetValue(path, c.name, c.data) == S_OK, std::string(c.key) + ": " + registry::RegistryLastError());
    // Key and value names are UTF-8 or ASCII in every case.
    const std::wstring key = L"VelkFTP.WinTest\\" + Utf16(c.key), name = Utf16(c.name);
    // Read with the system's wide function, which goes round the layer under test: two mistakes
    // that cancel out between SetValue and GetValue would show here.
    wchar_t stored[512] = {};
    // The size is given in bytes, not in characters.
    DWORD size = sizeof stored;
    const LONG rc = RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name.empty() ? nullptr : name.c_str(),
                                 RRF_RT_REG_SZ, nullptr, stored, &size);
    CHECK(rc == ERROR_SUCCESS && std::wstring(stored) == c.stored,
          std::string(c.key) + ": the stored UTF-16 differs, error " + std::to_string(rc));
    std::string data;
    CHECK(registry::GetValue(path, c.name, &data) == S_OK && data == (c.readBack ? c.readBack : c.data),
          std::string(c.key) + ": read back " + std::to_string(data.size()) + " bytes");
    std::vector<std::string> names;
    CHECK(registry::EnumValues(path, &names) == S_OK && names == std::vector<std::string>{c.name},
          std::string(c.key) + ": the value's name as listed");
  }
  std::vector<std::string> keys;
  // Listed before the deletion. Equal counts here and a search for each key below together show
  // that the list holds exactly the keys written.
  CHECK(registry::EnumKeys(top, &keys) == S_OK && keys.size() == cases.size(), "the keys as listed");
  for (const Case& c : cases)
    CHECK(std::find(keys.begin(), keys.end(), c.key) != keys.end(), std::string(c.key) + ": listed");
  CHECK(registry::DeleteKey(top) == S_OK && registry::KeyExists(top) == S_FALSE, "the keys are gone");
}

// A download's temporary file goes with its handle, as when the process
// dies in the middle: no part file is left for anyone to clear up; a
// committed one stays.
void CheckTemporaryGoesWithItsHandle(const std::string& dir) {
  for (bool commit : {false, true}) {
    const std::string target = dir + (commit ? "\\kept.bin" : "\\vanish.bin");
    platform::LocalFile file;
    CHECK(file.OpenDownload(target), "a download's file can be readied in " + dir);
    file.WriteAll("part", 4);
    // Until the commit, Path() names the temporary file and not the target; it is kept because it
    // is looked up again after the handle is closed.
    const std::wstring temp = Wide(file.Path());
    CHECK(!temp.empty() && GetFileAttributesW(temp.c_str()) != INVALID_FILE_ATTRIBUTES,
          "the download fills a temporary file: " + file.Path());
    if (commit) {
      // The target has to exist after the commit. It is then deleted, so that both rounds leave
      // the directory as they found it.
      CHECK(file.CommitDownload() && GetFileAttributesW(Wide(target).c_str()) != INVALID_FILE_ATTRIBUTES,
            "a committed download stays");
      DeleteFileW(Wide(target).c_str());
      continue;
    }
    // What the system does with the handles of a process that dies.
    CloseHandle(reinterpret_cast<HANDLE>(file.Handle()));
    CHECK(GetFileAttributesW(temp.c_str()) == INVALID_FILE_ATTRIBUTES, "no part file is left behind");
    // The target must not come into being from an unfinished download.
    CHECK(GetFileAttributesW(Wide(target).c_str()) == INVALID_FILE_ATTRIBUTES, "and no target appears");
  }
}

// The order matters. CheckModule needs a module that nothing uses yet, the type library has to be
// registered, and the checks from CheckLateBinding on share one object and the files in dir, each
// relying on the settings and downloads the earlier ones left.
int RunCom(char** argv) {
  const std::string module = argv[2], host = argv[3], user = argv[5], pass = argv[6], dir = argv[7];
  const LONG port = std::atol(argv[4]);
  CheckModule(module);
  CheckResources(module, argv[8]);
  CheckTypeLibrary();
  CheckDataListener();
  CheckRegistryText();
  CheckTemporaryGoesWithItsHandle(dir);

  CLSID byName{};
  // Both names must lead to the same class identifier, the one without a number being the one that
  // stays the same from version to version.
  CHECK(CLSIDFromProgID(L"VelkFTP.Functions", &byName) == S_OK && byName == CLSID_Functions, "ProgID");
  CHECK(CLSIDFromProgID(L"VelkFTP.Functions.1", &byName) == S_OK && byName == CLSID_Functions, "versioned ProgID");
  Ptr<IFunctions> f;
  HRESULT hr = CoCreateInstance(CLSID_Functions, nullptr, CLSCTX_INPROC_SERVER, IID_IFunctions, f.out());
  CHECK(hr == S_OK && f.p, "CoCreateInstance: " + Hex(hr));
  // Without an object none of the remaining checks can run; the failure has been counted already.
  if (!f.p) return g_failures;
  CheckLateBinding(f.p, host, port, user, pass, dir);
  CheckEarlyBinding(f.p, host, port, user, pass, dir);
  CheckLocalFiles(f.p, host, port, user, pass, dir);
  CheckFunctions2Slots(f.p, host, port, user, pass);
  CheckFunctions3Slots(f.p, host, port, user, pass, dir);
  CheckEvents(f.p, host, port, user, pass, dir);
  CheckFreeThreaded(f.p);
  return g_failures;
}

// Takes the type library's registration away, shows that late binding then fails while calls by
// slot still work, and registers the module again. One and the same object is used before and
// after, so the last check is about an object whose first attempt to load the description has
// failed.
int RunNoTypeLib(char** argv) {
  const std::string module = argv[2], host = argv[3], user = argv[5], pass = argv[6];
  const LONG port = std::atol(argv[4]);
  // The target system of this build, needed to remove the entry of the right word size.
  const SYSKIND own = static_cast<SYSKIND>(contract::VelkFtpTypeLibrary().targetSystem);
  const platform::LibraryDescription& table = contract::VelkFtpTypeLibrary();
  HRESULT hr = UnRegisterTypeLib(LIBID_VELKFTPLib, table.majorVersion, table.minorVersion, 0, own);
  CHECK(hr == S_OK, "type library unregistered: " + Hex(hr));
  // A 64-bit program falls back on the 32-bit entry where its own is
  // missing, so the other build's entry goes too (when it is there).
  (void)UnRegisterTypeLib(LIBID_VELKFTPLib, table.majorVersion, table.minorVersion, 0,
                          own == SYS_WIN64 ? SYS_WIN32 : SYS_WIN64);
  Ptr<IFunctions> f;
  hr = CoCreateInstance(CLSID_Functions, nullptr, CLSCTX_INPROC_SERVER, IID_IFunctions, f.out());
  CHECK(hr == S_OK && f.p, Hex(hr));
  if (!f.p) return g_failures;
  IdOf(f.p, {L"Connect"}, nullptr, &hr);
  CHECK(FAILED(hr), "GetIDsOfNames fails without the library: " + Hex(hr));
  Var r;
  // The DISPID is given as a number, because looking up the name is just what cannot work here.
  hr = Call(f.p, 3, DISPATCH_METHOD, {Var(host), Var(port), Var(user), Var(pass)}, {}, &r);
  // The result must still be empty: the failure comes from the missing description and not from a
  // logon that was tried.
  CHECK(FAILED(hr) && r.v.vt == VT_EMPTY, "late-bound Connect fails before the operation: " + Hex(hr));
  ITypeInfo* info = nullptr;
  CHECK(FAILED(f->GetTypeInfo(0, 0, &info)) && info == nullptr, "no type description");
  CHECK(EarlyConnect(f.p, host, port, user, pass, &hr) == 1 && hr == S_OK, "early-bound Connect works");
  f->Close();
  // Registered again, the next late-bound call loads the description.
  Module m(module);
  // Called through the module's own entry point, which puts back the entry removed above.
  CHECK(m.ok() && m.registerServer() == S_OK, "DllRegisterServer");
  CHECK(IdOf(f.p, {L"Connect"}) == 3, "a failed load is tried again on the next call");
  return g_failures;
}

// Trust for the TLS checks that need a chain: Wine's Schannel takes the
// user's root store, and asks no one before it adds to it.
// Listed names the system would read as another file, a device or a
// stream; and local names sent in UTF-8 or, only where it holds them
// exactly, the code page.
void CheckLocalNames() {
  // Bare dots, names ending in a dot or a blank, device names in any case and with an extension,
  // and characters that Windows forbids or reads as a separator or stream. "a\x01" and "b" are
  // separate literals because the escape would otherwise take the b in as another hexadecimal
  // digit.
  for (const char* bad : {"", ".", "..", "...", ".. ", "x.", "y ", "CON", "con", "NUL.txt", "com1", "COM1.log", "LPT9",
                          "CON .txt", "AUX", "conin$", "a:b", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a\\b", "a/b",
                          "a\x01" "b", "tab\tname"}) {
    std::string local;
    if (platform::LocalNameOf(bad, local)) Fail(__LINE__, "a listed name is refused", std::string(bad) + " -> " + local);
  }
  struct Held {
    const char* listed;
    const char* local;
  };
  // Near misses of the refusals above: a dot inside or in front is allowed, CONSOLE and COM10 only
  // begin like devices, and names beyond ASCII pass unchanged.
  for (const Held& held : {Held{"a.b", "a.b"}, Held{".hidden", ".hidden"}, Held{"..a", "..a"},
                           Held{"CONSOLE", "CONSOLE"}, Held{"COM10", "COM10"}, Held{"name with space", "name with space"},
                           Held{"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
                           Held{"\xe5\x90\x8d\xe5\x89\x8d.csv", "\xe5\x90\x8d\xe5\x89\x8d.csv"}}) {
    std::string local;
    if (!platform::LocalNameOf(held.listed, local) || local != held.local)
      Fail(__LINE__, "a listed name is held as itself", std::string(held.listed) + " -> " + local);
  }
  // The system counts names alike whatever their case, beyond ASCII too.
  struct Alike {
    const char* a;
    const char* b;
    bool same;
  };
  // The second pair differs only in the case of é, which a comparison limited to ASCII would miss.
  // The third makes sure that different names do not share a key.
  for (const Alike& c : {Alike{"Report.txt", "rEPORT.TXT", true}, Alike{"caf\xc3\xa9", "CAF\xc3\x89", true},
                         Alike{"a.txt", "b.txt", false}, Alike{"\xe5\x90\x8d", "\xe5\x90\x8d", true}}) {
    if ((platform::LocalNameKey(c.a) == platform::LocalNameKey(c.b)) != c.same)
      Fail(__LINE__, "names alike but for case share a key", std::string(c.a) + " / " + c.b);
  }
  const bool western = GetACP() == 1252;
  if (!western) std::printf("note: ANSI code page %u; its own cases skipped\n", GetACP());
  // Bytes no UTF-8 are read in the code page, as creating the file would.
  std::string local;
  // The lone byte E9 is é in code page 1252, so the local name has the two bytes C3 A9 in its
  // place.
  if (western && (!platform::LocalNameOf("caf\xe9.txt", local) || local != "caf\xc3\xa9.txt"))
    Fail(__LINE__, "code page bytes become the local name they create", local);

  struct Sent {
    const char* local;
    // What the callback below answers, standing in for a server that does or does not take UTF-8.
    bool utf8;
    // Whether a wire name must come out at all; if not, wire is not compared.
    bool sent;
    const char* wire;
  };
  const Sent cases[] = {
      {"plain.txt", false, true, "plain.txt"},
      {"caf\xc3\xa9.txt", true, true, "caf\xc3\xa9.txt"},
      {"caf\xc3\xa9.txt", false, true, "caf\xe9.txt"},
      {"\xe5\x90\x8d\xe5\x89\x8d.csv", true, true, "\xe5\x90\x8d\xe5\x89\x8d.csv"},
      // Beyond the code page, and one a best fit would turn into "a".
      {"\xe5\x90\x8d\xe5\x89\x8d.csv", false, false, ""},
      {"\xc4\x81.txt", false, false, ""},
      // A lone surrogate is no UTF-8.
      {"x\xed\xa0\x80", true, false, ""},
  };
  for (const Sent& c : cases) {
    // Cases that go through the code page have their expected bytes written for 1252, so elsewhere
    // only the plain ASCII one is run.
    if (!c.utf8 && !western && std::string(c.local) != "plain.txt") continue;
    std::string wire;
    bool asked = false;
    // The callback notes that it was called. That lets the last check see whether the server's
    // features were asked for, and not just what came of it.
    const bool sent = platform::WireNameOf(c.local, [&] { asked = true; return c.utf8; }, wire);
    const std::string what = std::string(c.local) + (c.utf8 ? " (UTF8)" : " (code page)");
    if (sent != c.sent || (sent && wire != c.wire)) Fail(__LINE__, "the wire name", what + " -> " + wire);
    // Of the names in the table only plain.txt is pure ASCII. It reads the same in both encodings,
    // so nothing needs to be asked.
    if (asked != (std::string(c.local) != "plain.txt"))
      Fail(__LINE__, "the server's features asked only beyond ASCII", what);
  }
}

// Reads the PEM file, decodes it to its binary form and adds it to the current user's root store.
// Any step that fails gives false, which main turns into exit code 1.
bool TrustRoot(const char* pemFile) {
  std::FILE* file = std::fopen(pemFile, "rb");
  if (!file) return false;
  std::string pem;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) pem.append(buffer, n);
  std::fclose(file);
  DWORD size = 0;
  // Called twice: without a buffer it only gives the size needed, and the second call fills a
  // buffer of that size.
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return false;
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
    return false;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return false;
  // Replacing an entry that is already there lets the same certificate be added again on a later
  // run.
  const bool added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  CertCloseStore(store, 0);
  return added;
}

}  // namespace

// Picks the mode by its name and the exact number of arguments, so a call with one too many or too
// few ends in the usage line. The END line is printed only when the chosen mode has returned,
// which tells the caller a finished run from one that crashed.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Enters the multithreaded apartment for the whole run; CheckFreeThreaded relies on this thread
  // not being in a single-threaded one.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int failures;
  if (mode == "registry" && argc == 6) {
    // The members are filled in the order win32, win64, module32, module64, while the command line
    // gives state and path in pairs. That is why argv[4] comes before argv[3].
    CheckRegistry({std::string(argv[2]) == "registered", std::string(argv[4]) == "registered", argv[3], argv[5]});
    failures = g_failures;
    std::printf("REGISTRY-END\n");
  } else if (mode == "plant-earlier" && argc == 3) {
    failures = PlantEarlierVersion(argv[2]) ? 0 : 1;
    std::printf("PLANT-END\n");
  } else if (mode == "com" && argc == 9) {
    failures = RunCom(argv);
    std::printf("WINTEST-END\n");
  } else if (mode == "notypelib" && argc == 7) {
    failures = RunNoTypeLib(argv);
    std::printf("WINTEST-END\n");
  } else if (mode == "names" && argc == 2) {
    CheckLocalNames();
    failures = g_failures;
    std::printf("NAMES-END\n");
  } else if (mode == "trust-root" && argc == 3) {
    failures = TrustRoot(argv[2]) ? 0 : 1;
    std::printf("TRUST-END\n");
  } else {
    std::printf("usage: velkftp_wintest registry|plant-earlier|com|notypelib|trust-root ...\n");
    // A fixed exit code for a wrong call, returned before the line with the failure count.
    return 100;
  }
  std::printf("%d failed\n", failures);
  std::fflush(stdout);
  CoUninitialize();
  return failures;
}
