// velkftp: registers a server module and runs calls on a VelkFTP.Functions
// object, late-bound, the way a script host does.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "VelkFTP.h"
#include "host/CallSyntax.h"
#include "host/ProgressBar.h"
#include "platform/objects/AutomationTypes.h"
#include "platform/text/Console.h"
#include "platform/module/DynamicLibrary.h"
#include "platform/module/ModuleVersion.h"
#include "platform/objects/ObjectRuntime.h"
#include "platform/objects/Registry.h"
#include "platform/text/Text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // an operation reported failure (result 0)
constexpr int kExitError = 2;   // usage, loading, creation or dispatch error

const char kHelp[] =
    "usage: velkftp register MODULE\n"
    "       velkftp unregister MODULE\n"
    "       velkftp run [--keep-going] [--trace] [--timeout SECONDS]\n"
    "                   [--progress | --no-progress] [CALL ...]\n"
    "       velkftp --version [MODULE]\n"
    "       velkftp --help\n"
    "\n"
    "register, unregister\n"
    "  Load the server module (e.g. build/VelkFTP.so) and call its DllRegisterServer\n"
    "  or DllUnregisterServer. The registry is a per-user text file under\n"
    "  ${XDG_DATA_HOME:-$HOME/.local/share}/velkftp/.\n"
    "\n"
    "run\n"
    "  Create one \"VelkFTP.Functions\" object and make the calls on it in order,\n"
    "  late-bound. Each CALL argument is one call; without any, one call is read\n"
    "  from each line of standard input (blank lines and ' comments are skipped).\n"
    "\n"
    "  A call is written like a script's call statement: the operation's name, then\n"
    "  comma-separated arguments, optionally in parentheses:\n"
    "    \"text\"        a string (\"\" inside for one double quote)\n"
    "    42, -1        a decimal integer\n"
    "    True, False   a boolean\n"
    "    (nothing)     a skipped argument, which gets its declared default\n"
    "    name:=value   a named argument, after the positional ones\n"
    "  A bare ReturnMessage reads the reply text of the last operation; a property\n"
    "  is set as a script sets it: Timeout = 30, LogFile = \"/tmp/session.log\".\n"
    "\n"
    "  Each call that has a result prints it on its own line as soon as it returns:\n"
    "  integers in decimal, texts as they are (a listing line by line); Close and\n"
    "  assignments print nothing. On a terminal, control characters in texts are\n"
    "  shown as \\xHH; a file or pipe gets the bytes unchanged. Calls holding a\n"
    "  password are best given on standard input: a command line is visible to\n"
    "  every local user.\n"
    "\n"
    "  --keep-going     go on after an operation that failed\n"
    "  --trace          the protocol exchange on standard error, passwords masked\n"
    "  --timeout SECS   Timeout = SECS before the first call: every wait is bounded\n"
    "  --progress       a progress line on standard error during transfers (file,\n"
    "                   bytes, percent, rate, time left), even with --trace; never\n"
    "                   when standard error is no terminal. The default: on a\n"
    "                   terminal, unless --trace writes there\n"
    "  --no-progress    no progress line\n"
    "\n"
    "  Ctrl-C during a transfer cancels it (CancelTransfer): the local file stays\n"
    "  as it was, the reason is shown and no further call runs (exit status 1). A\n"
    "  second Ctrl-C ends velkftp at once.\n"
    "\n"
    "--version\n"
    "  The component's version, read from the module file: MODULE, or the one\n"
    "  registered for VelkFTP.Functions.\n"
    "\n"
    "exit status\n"
    "  0  every call dispatched and every integer result was 1\n"
    "  1  an operation returned 0 (or an empty text with a reason): why it failed\n"
    "     (LastError) goes to standard error and no further call runs, unless\n"
    "     --keep-going is given\n"
    "  2  a usage error, a module or object that cannot be loaded or created, a\n"
    "     dispatch error (unknown name, wrong argument count, type mismatch) or a\n"
    "     refused property value\n"
    "\n"
    "example\n"
    "  velkftp register build/VelkFTP.so\n"
    "  velkftp run 'Connect \"127.0.0.1\", 2121, \"user\", \"secret\"' \\\n"
    "              'GetCurrentDirectory' 'GetFile \"readme.txt\", \"/tmp/readme.txt\", 1' \\\n"
    "              'ExecuteCommand \"NOOP\"' 'Close'\n"
    "  printf '%s\\n' 'Connect \"127.0.0.1\", port:=2121' 'ReturnMessage' 'Close' | velkftp run\n";

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

std::string Describe(HRESULT hr) {
  struct Known {
    HRESULT hr;
    const char* text;
  };
  static const Known kKnown[] = {
      {E_OUTOFMEMORY, "out of memory"},
      {E_INVALIDARG, "invalid argument"},
      {E_FAIL, "unspecified failure"},
      {E_NOINTERFACE, "interface not supported"},
      {REGDB_E_CLASSNOTREG, "class not registered"},
      {REGDB_E_READREGDB, "the registry cannot be read"},
      {REGDB_E_WRITEREGDB, "the registry cannot be written"},
      {REGDB_E_KEYMISSING, "registry key missing"},
      {CO_E_CLASSSTRING, "program identifier not registered"},
      {CO_E_DLLNOTFOUND, "the server module cannot be loaded"},
      {CO_E_ERRORINDLL, "the server module has no class object entry point"},
      {CLASS_E_CLASSNOTAVAILABLE, "class not available from the module"},
      {TYPE_E_LIBNOTREGISTERED, "type library not registered"},
      {TYPE_E_CANTLOADLIBRARY, "type library cannot be loaded"},
      {DISP_E_EXCEPTION, "exception (for registration: a malformed registration script)"},
      {SELFREG_E_TYPELIB, "type library registration failed"},
      {SELFREG_E_CLASS, "class registration failed"},
  };
  for (const Known& k : kKnown) {
    if (k.hr == hr) return Hex(hr) + " (" + k.text + ")";
  }
  return Hex(hr);
}

// Adds the registry's own explanation when the store itself is at fault.
std::string RegistryDetail() {
  HRESULT hr = registry::KeyExists("CLSID");
  if (FAILED(hr)) return "\nvelkftp: " + registry::RegistryLastError();
  return "";
}

// One line to standard output or error, flushed at once so that a long
// session shows each result as it comes, in order with the messages. On a
// terminal, control characters from the server are shown, not obeyed.
void Line(std::ostream& stream, const std::string& text) {
  const bool toTerminal = platform::IsTerminal(&stream == &std::cout ? platform::StandardStream::Output
                                                                      : platform::StandardStream::Error);
  stream << (toTerminal ? platform::EscapeControls(text, true) : text) << std::endl;
}

int Usage(const std::string& message) {
  std::cerr << "velkftp: " << message << "\nTry 'velkftp --help'.\n";
  return kExitError;
}

class ComScope {
 public:
  ComScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  HRESULT hr() const { return m_hr; }

 private:
  HRESULT m_hr;
};

int RegisterModule(const std::string& path, bool registering) {
  const char* entry = registering ? "DllRegisterServer" : "DllUnregisterServer";
  ComScope com;
  platform::DynamicLibrary module;
  if (!module.Load(path)) {
    std::cerr << "velkftp: cannot load " << path << ": " << module.Error() << "\n";
    return kExitError;
  }
  using Entry = HRESULT(STDAPICALLTYPE*)();
  auto fn = reinterpret_cast<Entry>(module.Symbol(entry));
  if (!fn) {
    std::cerr << "velkftp: " << module.Path() << " is not a server module: it exports no " << entry << "\n";
    return kExitError;
  }
  const HRESULT hr = fn();
  if (FAILED(hr)) {
    std::cerr << "velkftp: " << entry << " in " << module.Path() << " failed: " << Describe(hr) << RegistryDetail()
              << "\n";
    return kExitFailed;
  }
  // Unregistration reports success whatever happened; a registry that
  // cannot be read cannot have been changed. (What another process
  // registers meanwhile is no failure of this one.)
  if (!registering) {
    const std::string detail = RegistryDetail();
    if (!detail.empty()) {
      std::cerr << "velkftp: nothing was unregistered: the registry cannot be read" << detail << "\n";
      return kExitFailed;
    }
  }
  std::cout << (registering ? "registered " : "unregistered ") << module.Path() << " (registry "
            << registry::RegistryLocation() << ")\n";
  return kExitOk;
}

// The version the module file carries: the given one, or the one registered
// for VelkFTP.Functions.
int PrintVersion(const std::vector<std::string>& modules) {
  std::string path;
  if (!modules.empty()) {
    path = modules[0];
  } else {
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(u"VelkFTP.Functions", &clsid);
    if (SUCCEEDED(hr)) hr = registry::GetValue("CLSID\\" + platform::GuidToString(clsid) + "\\InprocServer32", "", &path);
    if (FAILED(hr) || path.empty()) {
      std::cerr << "velkftp: VelkFTP.Functions is not registered (" << Describe(hr) << RegistryDetail()
                << "); name the module: velkftp --version PATH/VelkFTP.so\n";
      return kExitError;
    }
  }
  std::string version;
  if (!platform::ReadModuleVersion(path, &version)) {
    std::cerr << "velkftp: " << path << " carries no version (not a VelkFTP module, or not readable)\n";
    return kExitError;
  }
  std::cout << "VelkFTP " << version << " (" << path << ")\n";
  return kExitOk;
}

// One VARIANT per argument, cleared on every path.
class ArgumentList {
 public:
  ArgumentList() = default;
  ArgumentList(const ArgumentList&) = delete;
  ArgumentList& operator=(const ArgumentList&) = delete;
  ~ArgumentList() {
    for (VARIANT& v : m_args) VariantClear(&v);
  }
  void Resize(size_t n) {
    m_args.resize(n);
    for (VARIANT& v : m_args) VariantInit(&v);
  }
  VARIANT* data() { return m_args.data(); }
  VARIANT& operator[](size_t i) { return m_args[i]; }

 private:
  std::vector<VARIANT> m_args;
};

void SetArgument(const host::CallArgument& a, VARIANT* v) {
  switch (a.kind) {
    case host::CallArgument::Kind::Skipped:
      v->vt = VT_ERROR;
      v->scode = DISP_E_PARAMNOTFOUND;
      break;
    case host::CallArgument::Kind::Text:
      v->bstrVal = platform::NarrowToBstr(a.text);
      v->vt = VT_BSTR;
      break;
    case host::CallArgument::Kind::Integer:
      // Scripts pass small literals as 16-bit integers; so do we.
      if (a.isShort) {
        v->vt = VT_I2;
        v->iVal = static_cast<SHORT>(a.integer);
      } else {
        v->vt = VT_I4;
        v->lVal = a.integer;
      }
      break;
    case host::CallArgument::Kind::Boolean:
      v->vt = VT_BOOL;
      v->boolVal = a.boolean ? VARIANT_TRUE : VARIANT_FALSE;
      break;
  }
}

struct BstrName {
  BSTR bstr;
  explicit BstrName(const std::string& s) : bstr(platform::NarrowToBstr(s)) {}
  BstrName(const BstrName&) = delete;
  BstrName& operator=(const BstrName&) = delete;
  BstrName(BstrName&& o) noexcept : bstr(o.bstr) { o.bstr = nullptr; }
  ~BstrName() { SysFreeString(bstr); }
};

// Set by the interrupt handler; the run stops after the call in progress.
std::atomic<bool> g_interrupted{false};
// What the interrupt cancels; set while the object lives.
std::atomic<IFunctions2*> g_cancelTarget{nullptr};

void OnInterrupt() {
  g_interrupted.store(true);
  // Lock-free all the way down: a flag and a socket shutdown.
  if (IFunctions2* target = g_cancelTarget.load()) target->CancelTransfer();
}

// The sink velkftp connects: it draws the transfer's progress line on
// standard error, and wipes it when the call is over.
class ProgressSink final : public IDispatch {
 public:
  explicit ProgressSink(int width) : m_bar(width) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != DIID__IFunctionsEvents) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  // Lives on the stack of RunCalls, which unadvises it before it goes.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n == nullptr) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  // TransferProgress(file, bytesDone, bytesTotal), arguments last first.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    if (id != 1) return DISP_E_MEMBERNOTFOUND;
    if (p == nullptr || p->cArgs != 3 || p->rgvarg[2].vt != VT_BSTR || p->rgvarg[1].vt != VT_R8 ||
        p->rgvarg[0].vt != VT_R8)
      return DISP_E_TYPEMISMATCH;
    try {
      Write(m_bar.Update(platform::WideToNarrow(p->rgvarg[2].bstrVal), p->rgvarg[1].dblVal, p->rgvarg[0].dblVal,
                         host::ProgressBar::Clock::now()));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  void Clear() { Write(m_bar.Clear()); }

 private:
  static void Write(const std::string& text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  host::ProgressBar m_bar;
  std::atomic<ULONG> m_refs{0};
};

class Runner {
 public:
  Runner(IDispatch* object, bool keepGoing, ProgressSink* progress = nullptr)
      : m_object(object), m_keepGoing(keepGoing), m_progress(progress) {}

  // Runs one written call; where names it in messages ("call 2", "line 5").
  // Returns false when the run must stop now.
  bool Run(const std::string& text, const std::string& where) {
    host::Call call;
    std::string error;
    const host::ParseResult parsed = host::ParseCall(text, &call, &error);
    if (parsed == host::ParseResult::Empty) return true;
    // Never the text itself: it may hold a password.
    if (parsed == host::ParseResult::Error)
      return Stop(where + (call.name.empty() ? "" : " (" + call.name + ")") + ": " + error);
    m_label = where + " (" + call.name + ")";
    if (call.assignment) return Assign(call.name, call.args[0]);

    // The member's DISPID, then one per named argument.
    std::vector<BstrName> names;
    names.emplace_back(call.name);
    std::vector<size_t> namedIndex;  // written positions of the named arguments
    for (size_t i = 0; i < call.args.size(); ++i) {
      if (!call.args[i].name.empty()) {
        names.emplace_back(call.args[i].name);
        namedIndex.push_back(i);
      }
    }
    std::vector<LPOLESTR> nameArray;
    for (auto& n : names) nameArray.push_back(n.bstr);
    std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
    HRESULT hr = m_object->GetIDsOfNames(IID_NULL, nameArray.data(), static_cast<UINT>(nameArray.size()),
                                         LOCALE_USER_DEFAULT, ids.data());
    if (FAILED(hr)) {
      if (hr == DISP_E_UNKNOWNNAME && ids[0] != DISPID_UNKNOWN) {
        std::string unknown;
        for (size_t i = 1; i < ids.size(); ++i) {
          if (ids[i] == DISPID_UNKNOWN) unknown += (unknown.empty() ? "" : ", ") + call.args[namedIndex[i - 1]].name;
        }
        return Stop(m_label + ": " + call.name + " has no parameter named " + unknown);
      }
      if (hr == DISP_E_UNKNOWNNAME) return Stop(m_label + ": unknown operation " + call.name);
      return Stop(m_label + ": the name lookup failed: " + Describe(hr));
    }

    // Named arguments first, in the order of their DISPIDs; then the
    // positional ones, last first.
    const size_t namedCount = namedIndex.size();
    const size_t positionalCount = call.args.size() - namedCount;
    ArgumentList args;
    args.Resize(call.args.size());
    std::vector<size_t> writtenPosition(call.args.size());
    for (size_t k = 0; k < namedCount; ++k) {
      SetArgument(call.args[namedIndex[k]], &args[k]);
      writtenPosition[k] = namedIndex[k];
    }
    for (size_t j = 0; j < positionalCount; ++j) {
      const size_t slot = namedCount + (positionalCount - 1 - j);
      SetArgument(call.args[j], &args[slot]);
      writtenPosition[slot] = j;
    }
    std::vector<DISPID> namedIds(ids.begin() + 1, ids.end());
    DISPPARAMS params{args.data(), namedIds.empty() ? nullptr : namedIds.data(),
                      static_cast<UINT>(call.args.size()), static_cast<UINT>(namedCount)};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    UINT argErr = 0;
    // A bare name is read as a property when it is one: its value is shown,
    // not judged as an operation's result.
    bool property = false;
    if (call.args.empty()) {
      hr = m_object->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &params, &result, &excep,
                            &argErr);
      property = hr != DISP_E_MEMBERNOTFOUND;
    }
    if (!property)
      hr = m_object->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                            &result, &excep, &argErr);
    // The call is over: its progress line goes before anything is printed.
    if (m_progress) m_progress->Clear();
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (FAILED(hr)) {
      const std::string arg =
          argErr < writtenPosition.size() ? "argument " + std::to_string(writtenPosition[argErr] + 1) : "an argument";
      switch (hr) {
        case DISP_E_BADPARAMCOUNT:
          return Stop(m_label + ": wrong number of arguments (" + std::to_string(call.args.size()) + " given)");
        case DISP_E_TYPEMISMATCH:
          return Stop(m_label + ": type mismatch in " + arg);
        case DISP_E_PARAMNOTOPTIONAL:
          return Stop(m_label + ": " + arg + " is required and cannot be left out");
        case DISP_E_PARAMNOTFOUND:
          return Stop(m_label + ": " + arg + " names a parameter that is not there or is given twice");
        case DISP_E_MEMBERNOTFOUND:
          return Stop(m_label + ": " + call.name + " cannot be called this way");
        case DISP_E_EXCEPTION:
          // The member itself failed; the dispatcher hands on its HRESULT.
          return Stop(m_label + ": the call failed: " + Describe(excep.scode));
        default:
          return Stop(m_label + ": the call failed: " + Describe(hr));
      }
    }
    return Report(&result, property);
  }

  int exitCode() const { return m_exit; }

  // Sets a property, as `name = value` does; label names the setting in
  // messages. False when the run must stop.
  bool Assign(const std::string& name, const host::CallArgument& value, const std::string& label = "") {
    if (!label.empty()) m_label = label;
    BstrName member(name);
    LPOLESTR names[] = {member.bstr};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = m_object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (hr == DISP_E_UNKNOWNNAME) return Stop(m_label + ": unknown property " + name);
    if (FAILED(hr)) return Stop(m_label + ": the name lookup failed: " + Describe(hr));
    ArgumentList args;
    args.Resize(1);
    SetArgument(value, &args[0]);
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{args.data(), &put, 1, 1};
    EXCEPINFO excep{};
    hr = m_object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, &excep, nullptr);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    switch (hr) {
      case S_OK:
        return true;
      case DISP_E_EXCEPTION: {
        const std::string why = TextProperty("LastError");
        return Stop(m_label + ": " + (why.empty() ? name + " refused the value: " + Describe(excep.scode) : why));
      }
      case DISP_E_MEMBERNOTFOUND:
        return Stop(m_label + ": " + name + " cannot be assigned");
      case DISP_E_TYPEMISMATCH:
        return Stop(m_label + ": type mismatch in the value assigned to " + name);
      default:
        return Stop(m_label + ": the assignment failed: " + Describe(hr));
    }
  }

 private:
  bool Report(VARIANT* result, bool property) {
    bool keepOn = true;
    if (result->vt == VT_I4 || result->vt == VT_I2) {
      const long value = result->vt == VT_I4 ? result->lVal : result->iVal;
      Line(std::cout, std::to_string(value));
      if (value != 1 && !property) {
        Line(std::cerr, "velkftp: " + m_label + " returned " + std::to_string(value) + ": " + Reason());
        m_exit = kExitFailed;
        keepOn = m_keepGoing;
      }
    } else if (result->vt != VT_EMPTY) {
      VARIANT text;
      VariantInit(&text);
      if (result->vt == VT_BSTR || SUCCEEDED(VariantChangeType(&text, result, 0, VT_BSTR))) {
        const std::string value = platform::WideToNarrow(result->vt == VT_BSTR ? result->bstrVal : text.bstrVal);
        // A listing's lines end in CR LF already.
        const bool ended = value.size() >= 2 && value.compare(value.size() - 2, 2, "\r\n") == 0;
        Line(std::cout, ended ? value.substr(0, value.size() - 2) : value);
        // An empty text is a failure when the object says why.
        if (value.empty() && !property) {
          const std::string why = TextProperty("LastError");
          if (!why.empty()) {
            Line(std::cerr, "velkftp: " + m_label + " gave no text: " + why);
            m_exit = kExitFailed;
            keepOn = m_keepGoing;
          }
        }
      } else {
        Line(std::cout, "(result of type " + std::to_string(result->vt) + ")");
      }
      VariantClear(&text);
    }
    VariantClear(result);
    return keepOn;
  }

  // Why the last operation failed: LastError, else (a module without it,
  // or one that gave no reason) the reply text.
  std::string Reason() {
    const std::string why = TextProperty("LastError");
    if (!why.empty()) return why;
    const std::string reply = TextProperty("ReturnMessage");
    return reply.empty() ? "(no reply text)" : reply;
  }

  // A text property's value; "" when it cannot be read.
  std::string TextProperty(const char* property) {
    BstrName name(property);
    LPOLESTR names[] = {name.bstr};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(m_object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return "";
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT v;
    VariantInit(&v);
    std::string text;
    if (SUCCEEDED(m_object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &v, nullptr,
                                   nullptr)) &&
        v.vt == VT_BSTR) {
      text = platform::WideToNarrow(v.bstrVal);
    }
    VariantClear(&v);
    return text;
  }

  bool Stop(const std::string& message) {
    Line(std::cerr, "velkftp: " + message);
    m_exit = kExitError;
    return false;
  }

  IDispatch* m_object;
  bool m_keepGoing;
  ProgressSink* m_progress;
  int m_exit = kExitOk;
  std::string m_label;
};

// Connects sink to the object's events for as long as it lives.
class Advised {
 public:
  Advised(IDispatch* object, IDispatch* sink) {
    IConnectionPointContainer* container = nullptr;
    if (FAILED(object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) ||
        container == nullptr)
      return;
    if (FAILED(container->FindConnectionPoint(DIID__IFunctionsEvents, &m_point))) m_point = nullptr;
    container->Release();
    if (m_point != nullptr && FAILED(m_point->Advise(sink, &m_cookie))) {
      m_point->Release();
      m_point = nullptr;
    }
  }
  ~Advised() {
    if (m_point == nullptr) return;
    m_point->Unadvise(m_cookie);
    m_point->Release();
  }
  Advised(const Advised&) = delete;
  Advised& operator=(const Advised&) = delete;

 private:
  IConnectionPoint* m_point = nullptr;
  DWORD m_cookie = 0;
};

struct RunOptions {
  bool keepGoing = false;
  bool trace = false;
  int timeout = -1;  // -1: left as the object has it
  enum class Progress { Default, On, Off } progress = Progress::Default;
};

int RunCalls(const std::vector<std::string>& calls, const RunOptions& options) {
  ComScope com;
  const std::u16string progId = u"VelkFTP.Functions";
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
  if (FAILED(hr)) {
    const std::string detail = RegistryDetail();
    if (!detail.empty()) {
      std::cerr << "velkftp: cannot look up VelkFTP.Functions: " << Describe(hr) << detail << "\n";
    } else {
      std::cerr << "velkftp: VelkFTP.Functions is not registered (" << Describe(hr) << "; registry "
                << registry::RegistryLocation() << ")\nvelkftp: register it first: velkftp register PATH/VelkFTP.so\n";
    }
    return kExitError;
  }
  IDispatch* object = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object));
  if (FAILED(hr) || !object) {
    std::cerr << "velkftp: cannot create VelkFTP.Functions: " << Describe(hr) << RegistryDetail() << "\n";
    return kExitError;
  }
  int exitCode = kExitOk;
  {
    // A progress line only where someone watches; by default not over the
    // trace, which also goes to standard error.
    const bool onTerminal = platform::IsTerminal(platform::StandardStream::Error);
    const bool showProgress = onTerminal && (options.progress == RunOptions::Progress::On ||
                                             (options.progress == RunOptions::Progress::Default && !options.trace));
    ProgressSink sink(platform::TerminalColumns(platform::StandardStream::Error));
    std::unique_ptr<Advised> advised;
    if (showProgress) advised = std::make_unique<Advised>(object, &sink);
    IFunctions2* cancel = nullptr;
    if (FAILED(object->QueryInterface(IID_IFunctions2, reinterpret_cast<void**>(&cancel)))) cancel = nullptr;
    g_cancelTarget.store(cancel);
    platform::CatchInterrupt(&OnInterrupt);

    Runner runner(object, options.keepGoing, showProgress ? &sink : nullptr);
    host::CallArgument value;
    bool ready = true;
    if (options.trace) {
      // The log appends to whatever standard error is: terminal, pipe or file.
      value.kind = host::CallArgument::Kind::Text;
      value.text = "/dev/stderr";
      ready = runner.Assign("LogFile", value, "--trace");
    }
    if (ready && options.timeout >= 0) {
      value = host::CallArgument{};
      value.kind = host::CallArgument::Kind::Integer;
      value.integer = options.timeout;
      ready = runner.Assign("Timeout", value, "--timeout");
    }
    if (!ready) {
      // The runner has said why.
    } else if (!calls.empty()) {
      for (size_t i = 0; i < calls.size() && !g_interrupted.load(); ++i) {
        if (!runner.Run(calls[i], "call " + std::to_string(i + 1))) break;
      }
    } else {
      std::string line;
      for (size_t n = 1; !g_interrupted.load() && std::getline(std::cin, line); ++n) {
        if (!runner.Run(line, "line " + std::to_string(n))) break;
      }
    }
    exitCode = runner.exitCode();
    platform::ReleaseInterrupt();
    g_cancelTarget.store(nullptr);
    if (cancel != nullptr) cancel->Release();
    if (g_interrupted.load()) {
      // A cancelled transfer has said so already; anything else was cut short.
      if (exitCode == kExitOk) std::cerr << "velkftp: interrupted\n";
      if (exitCode != kExitError) exitCode = kExitFailed;
    }
  }
  object->Release();
  CoFreeUnusedLibraries();
  return exitCode;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command given");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kHelp;
    return kExitOk;
  }
  if (command == "--version") {
    if (args.size() > 2) return Usage("--version takes at most one MODULE");
    return PrintVersion(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (command == "register" || command == "unregister") {
    if (args.size() != 2) return Usage(command + " needs exactly one MODULE");
    if (args[1] == "--help") {
      std::cout << kHelp;
      return kExitOk;
    }
    return RegisterModule(args[1], command == "register");
  }
  if (command == "run") {
    RunOptions options;
    size_t i = 1;
    for (; i < args.size(); ++i) {
      if (args[i] == "--keep-going") {
        options.keepGoing = true;
      } else if (args[i] == "--trace") {
        options.trace = true;
      } else if (args[i] == "--progress") {
        options.progress = RunOptions::Progress::On;
      } else if (args[i] == "--no-progress") {
        options.progress = RunOptions::Progress::Off;
      } else if (args[i] == "--timeout") {
        if (i + 1 >= args.size()) return Usage("--timeout needs a number of seconds");
        const std::string& text = args[++i];
        char* end = nullptr;
        errno = 0;
        const long seconds = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || seconds < 0 || seconds > 2147483647L)
          return Usage("--timeout needs a whole number of seconds from 0 up, not '" + text + "'");
        options.timeout = static_cast<int>(seconds);
      } else if (args[i] == "--help") {
        std::cout << kHelp;
        return kExitOk;
      } else if (args[i] == "--") {
        ++i;
        break;
      } else if (args[i].size() > 1 && args[i].compare(0, 2, "--") == 0) {
        return Usage("unknown option " + args[i]);
      } else {
        break;
      }
    }
    return RunCalls(std::vector<std::string>(args.begin() + static_cast<long>(i), args.end()), options);
  }
  return Usage("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "velkftp: out of memory\n";
    return kExitError;
  }
}
