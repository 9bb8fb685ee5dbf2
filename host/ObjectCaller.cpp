/*
 * Drives the VelkFTP.Functions object through late-bound IDispatch calls. HostObject::Create looks
 * up and creates the object, then wraps it in an ObjectCaller, which turns a parsed Call into
 * VARIANTs and an HRESULT into a message. ProgressSink receives the object's events through
 * Advised and draws to stderr, while an interrupt reaches the object through g_cancelTarget.
 * BeforeOutput must run before other output, so that the progress line is wiped and the trace
 * flushed first. The destructor undoes all this in a fixed order.
 */
#include "host/ObjectCaller.h"

#include <cstdio>
#include <new>
#include <vector>

#include "host/StdStreams.h"
#include "platform/text/Console.h"
#include "platform/objects/ObjectRuntime.h"
#include "platform/objects/Registry.h"
#include "platform/text/Text.h"

namespace host {

// Atomic because OnInterrupt sets it outside the normal flow of control, while BeforeOutput reads
// it.
std::atomic<bool> g_interrupted{false};

namespace {

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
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
  // Meant to be called once, on an empty list: VariantInit overwrites each element without freeing
  // what it held.
  void Resize(size_t n) {
    m_args.resize(n);
    for (VARIANT& v : m_args) VariantInit(&v);
  }
  VARIANT* data() { return m_args.data(); }
  VARIANT& operator[](size_t i) { return m_args[i]; }

 private:
  std::vector<VARIANT> m_args;
};

// Expects an initialised VARIANT. Text allocates a BSTR that belongs to *v from then on, and
// ArgumentList frees it.
void SetArgument(const CallArgument& a, VARIANT* v) {
  switch (a.kind) {
    case CallArgument::Kind::Skipped:
      // This pair is how Automation marks an argument left out, so that the callee can apply its
      // default.
      v->vt = VT_ERROR;
      v->scode = DISP_E_PARAMNOTFOUND;
      break;
    case CallArgument::Kind::Text:
      // The type is set after the string: if the conversion threw, *v would still be empty and
      // VariantClear would not free a stray pointer.
      v->bstrVal = platform::NarrowToBstr(a.text);
      v->vt = VT_BSTR;
      break;
    case CallArgument::Kind::Integer:
      // Scripts pass small literals as 16-bit integers; so do we.
      if (a.isShort) {
        v->vt = VT_I2;
        v->iVal = static_cast<SHORT>(a.integer);
      } else {
        v->vt = VT_I4;
        v->lVal = a.integer;
      }
      break;
    case CallArgument::Kind::Boolean:
      v->vt = VT_BOOL;
      v->boolVal = a.boolean ? VARIANT_TRUE : VARIANT_FALSE;
      break;
  }
}

// Owns one BSTR for the length of a call. The move constructor empties its source, so a growing
// vector of names does not free a string twice.
struct BstrName {
  BSTR bstr;
  explicit BstrName(const std::string& s) : bstr(platform::NarrowToBstr(s)) {}
  BstrName(const BstrName&) = delete;
  BstrName& operator=(const BstrName&) = delete;
  BstrName(BstrName&& o) noexcept : bstr(o.bstr) { o.bstr = nullptr; }
  ~BstrName() { SysFreeString(bstr); }
};

// The caller of Invoke owns these strings. SysFreeString accepts null, so a zeroed EXCEPINFO that
// was never filled is fine here.
void FreeException(EXCEPINFO* e) {
  SysFreeString(e->bstrSource);
  SysFreeString(e->bstrDescription);
  SysFreeString(e->bstrHelpFile);
}

// What the interrupt cancels; set while the object lives.
std::atomic<IFunctions2*> g_cancelTarget{nullptr};

// The flag is set before the cancel, so code that sees the transfer stop can already tell why.
void OnInterrupt() {
  g_interrupted.store(true);
  // Lock-free all the way down: a flag and a socket shutdown.
  if (IFunctions2* target = g_cancelTarget.load()) target->CancelTransfer();
}

void WriteError(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// A code in the table yields both forms, E_FAIL for example "0x80004005 (unspecified failure)";
// any other yields the hexadecimal form alone.
std::string DescribeHresult(HRESULT hr) {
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

// Probes the registry to tell one that cannot be read from a class that is just not registered.
// The text begins with a line break so it can be appended to a message; "" means the probe did not
// fail.
std::string RegistryDetail() {
  HRESULT hr = registry::KeyExists("CLSID");
  if (FAILED(hr)) return "\nvelkftp: " + registry::RegistryLastError();
  return "";
}

CallArgument TextArgument(const std::string& text) {
  CallArgument a;
  a.kind = CallArgument::Kind::Text;
  a.text = text;
  return a;
}

CallArgument IntegerArgument(int32_t value) {
  CallArgument a;
  a.kind = CallArgument::Kind::Integer;
  a.integer = value;
  // The range of a 16-bit integer: 32767 is passed as VT_I2, 32768 as VT_I4.
  a.isShort = value >= -32768 && value <= 32767;
  return a;
}

CallArgument BooleanArgument(bool value) {
  CallArgument a;
  a.kind = CallArgument::Kind::Boolean;
  a.boolean = value;
  return a;
}

CallArgument NamedArgument(const std::string& name, CallArgument value) {
  value.name = name;
  return value;
}

HRESULT STDMETHODCALLTYPE ProgressSink::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // All three identifiers get the same IDispatch pointer, since the events arrive through Invoke.
  if (riid != IID_IUnknown && riid != IID_IDispatch && riid != DIID__IFunctionsEvents) return E_NOINTERFACE;
  *ppv = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ProgressSink::GetTypeInfoCount(UINT* n) {
  if (n == nullptr) return E_POINTER;
  *n = 0;
  return S_OK;
}

// TransferProgress(file, bytesDone, bytesTotal) and a batch's
// FileDone(file, result, reason, bytes), arguments last first; other events
// are not ours to draw.
HRESULT STDMETHODCALLTYPE ProgressSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                                               UINT*) {
  if (id == 2) {
    // With the arguments reversed, rgvarg[2] is the result and rgvarg[0] the byte count. Types are
    // checked before the union is read.
    if (p == nullptr || p->cArgs != 4 || p->rgvarg[2].vt != VT_BSTR || p->rgvarg[0].vt != VT_R8)
      return DISP_E_TYPEMISMATCH;
    // A C++ exception must not cross the COM boundary into the object that raised the event, so it
    // becomes an HRESULT.
    try {
      if (platform::WideToNarrow(p->rgvarg[2].bstrVal) == "done") m_bar.FileDone(p->rgvarg[0].dblVal);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  if (id != 1) return S_OK;
  // Here rgvarg[2] is the file, rgvarg[1] the bytes done and rgvarg[0] the total.
  if (p == nullptr || p->cArgs != 3 || p->rgvarg[2].vt != VT_BSTR || p->rgvarg[1].vt != VT_R8 ||
      p->rgvarg[0].vt != VT_R8)
    return DISP_E_TYPEMISMATCH;
  try {
    WriteError(m_bar.Update(platform::WideToNarrow(p->rgvarg[2].bstrVal), p->rgvarg[1].dblVal, p->rgvarg[0].dblVal,
                            ProgressBar::Clock::now()));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void ProgressSink::Clear(size_t extra) {
  std::string wipe = m_bar.Clear();
  // The wipe text is taken as spaces between two carriage returns, hence the 2. With 40 spaces and
  // extra 2, the new wipe has 42 spaces.
  const size_t shown = wipe.empty() ? 0 : wipe.size() - 2;
  if (extra > 0) wipe = "\r" + std::string(shown + extra, ' ') + "\r";
  WriteError(wipe);
}

// Failure is silent: without a connection point m_point stays null, the transfer runs without
// progress and the destructor has nothing to undo.
Advised::Advised(IDispatch* object, IDispatch* sink) {
  IConnectionPointContainer* container = nullptr;
  if (FAILED(object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) ||
      container == nullptr)
    return;
  if (FAILED(container->FindConnectionPoint(DIID__IFunctionsEvents, &m_point))) m_point = nullptr;
  container->Release();
  if (m_point != nullptr && FAILED(m_point->Advise(sink, &m_cookie))) {
    // A point that refused the sink is dropped, so the destructor never calls Unadvise with a
    // cookie that was not issued.
    m_point->Release();
    m_point = nullptr;
  }
}

Advised::~Advised() {
  if (m_point == nullptr) return;
  m_point->Unadvise(m_cookie);
  m_point->Release();
}

bool ObjectCaller::Has(const std::string& name) {
  BstrName member(name);
  LPOLESTR names[] = {member.bstr};
  DISPID id = DISPID_UNKNOWN;
  return SUCCEEDED(m_object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
}

// Makes the call in three steps: resolve the member and parameter names together, lay out the
// arguments as IDispatch wants them, then invoke and translate a failure. *property tells the
// caller whether *result is a property's value or an operation's result. Named arguments must come
// after the positional ones in call.args.
bool ObjectCaller::Invoke(const Call& call, VARIANT* result, bool* property, std::string* error) {
  *property = false;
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
  // ids[0] is the member and ids[i] the parameter in names[i], which was written at namedIndex[i -
  // 1].
  std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
  HRESULT hr = m_object->GetIDsOfNames(IID_NULL, nameArray.data(), static_cast<UINT>(nameArray.size()),
                                       LOCALE_USER_DEFAULT, ids.data());
  if (FAILED(hr)) {
    // The member itself was found, so only parameter names are unknown, and each of those is left
    // as DISPID_UNKNOWN.
    if (hr == DISP_E_UNKNOWNNAME && ids[0] != DISPID_UNKNOWN) {
      std::string unknown;
      for (size_t i = 1; i < ids.size(); ++i) {
        if (ids[i] == DISPID_UNKNOWN) unknown += (unknown.empty() ? "" : ", ") + call.args[namedIndex[i - 1]].name;
      }
      *error = call.name + " has no parameter named " + unknown;
      return false;
    }
    // The word itself is not shown: a password typed on the wrong line
    // would be.
    if (hr == DISP_E_UNKNOWNNAME) {
      *error = "unknown operation (not a name of VelkFTP.Functions; the word is not shown, in case it is a secret)";
      return false;
    }
    *error = "the name lookup failed: " + DescribeHresult(hr);
    return false;
  }

  // Named arguments first, in the order of their DISPIDs; then the
  // positional ones, last first.
  const size_t namedCount = namedIndex.size();
  const size_t positionalCount = call.args.size() - namedCount;
  ArgumentList args;
  args.Resize(call.args.size());
  // Maps each slot back to the place where its argument was written, for the error messages.
  std::vector<size_t> writtenPosition(call.args.size());
  for (size_t k = 0; k < namedCount; ++k) {
    SetArgument(call.args[namedIndex[k]], &args[k]);
    writtenPosition[k] = namedIndex[k];
  }
  for (size_t j = 0; j < positionalCount; ++j) {
    // For `Connect "h", , "u", password:="p"` the named argument takes slot 0 and the three
    // positional ones slots 3, 2 and 1. An error in slot 1 is thus reported as argument 3.
    const size_t slot = namedCount + (positionalCount - 1 - j);
    SetArgument(call.args[j], &args[slot]);
    writtenPosition[slot] = j;
  }
  // In the same order as the named slots filled above, because both follow namedIndex.
  std::vector<DISPID> namedIds(ids.begin() + 1, ids.end());
  DISPPARAMS params{args.data(), namedIds.empty() ? nullptr : namedIds.data(), static_cast<UINT>(call.args.size()),
                    static_cast<UINT>(namedCount)};
  EXCEPINFO excep{};
  UINT argErr = 0;
  // A bare name is read as a property when it is one: its value is shown,
  // not judged as an operation's result.
  if (call.args.empty()) {
    hr = m_object->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &params, result, &excep,
                          &argErr);
    *property = hr != DISP_E_MEMBERNOTFOUND;
  }
  // Reached with arguments, or when the bare name proved to be no property. A getter that failed
  // in another way has set *property, so the member is not invoked a second time.
  if (!*property)
    hr = m_object->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                          result, &excep, &argErr);
  // Only the strings are freed; the numeric scode stays readable for the message below.
  FreeException(&excep);
  if (SUCCEEDED(hr)) return true;
  const std::string arg =
      argErr < writtenPosition.size() ? "argument " + std::to_string(writtenPosition[argErr] + 1) : "an argument";
  switch (hr) {
    case DISP_E_BADPARAMCOUNT:
      *error = "wrong number of arguments (" + std::to_string(call.args.size()) + " given)";
      break;
    case DISP_E_TYPEMISMATCH:
      *error = "type mismatch in " + arg;
      break;
    case DISP_E_PARAMNOTOPTIONAL:
      *error = arg + " is required and cannot be left out";
      break;
    case DISP_E_PARAMNOTFOUND:
      *error = arg + " names a parameter that is not there or is given twice";
      break;
    case DISP_E_MEMBERNOTFOUND:
      *error = call.name + " cannot be called this way";
      break;
    case DISP_E_EXCEPTION:
      // The member itself failed; the dispatcher hands on its HRESULT.
      *error = "the call failed: " + DescribeHresult(excep.scode);
      break;
    default:
      *error = "the call failed: " + DescribeHresult(hr);
  }
  return false;
}

// Unlike Invoke, this may name the member in its message, and it never includes the value.
bool ObjectCaller::Assign(const std::string& name, const CallArgument& value, std::string* error) {
  BstrName member(name);
  LPOLESTR names[] = {member.bstr};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = m_object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (hr == DISP_E_UNKNOWNNAME) {
    *error = "unknown property " + name;
    return false;
  }
  if (FAILED(hr)) {
    *error = "the name lookup failed: " + DescribeHresult(hr);
    return false;
  }
  ArgumentList args;
  args.Resize(1);
  SetArgument(value, &args[0]);
  // A property put passes the new value as a named argument with this reserved DISPID; IDispatch
  // requires it.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{args.data(), &put, 1, 1};
  EXCEPINFO excep{};
  hr = m_object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, &excep, nullptr);
  FreeException(&excep);
  switch (hr) {
    case S_OK:
      return true;
    case DISP_E_EXCEPTION: {
      // The object's own LastError text is preferred; the HRESULT is described only when that is
      // empty.
      const std::string why = Text("LastError");
      *error = why.empty() ? name + " refused the value: " + DescribeHresult(excep.scode) : why;
      return false;
    }
    case DISP_E_MEMBERNOTFOUND:
      *error = name + " cannot be assigned";
      return false;
    case DISP_E_TYPEMISMATCH:
      *error = "type mismatch in the value assigned to " + name;
      return false;
    default:
      *error = "the assignment failed: " + DescribeHresult(hr);
      return false;
  }
}

// Returns "" alike for an unknown property, a failed read, a value that is not a string and an
// empty string; callers cannot tell these apart.
std::string ObjectCaller::Text(const char* property) {
  BstrName name(property);
  LPOLESTR names[] = {name.bstr};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(m_object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return "";
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  Value v;
  std::string text;
  if (SUCCEEDED(m_object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &v.v, nullptr,
                                 nullptr)) &&
      v.v.vt == VT_BSTR) {
    text = platform::WideToNarrow(v.v.bstrVal);
  }
  return text;
}

// Accepts 16-bit and 32-bit integers. On false, *value is left untouched.
bool ObjectCaller::Integer(const char* property, long* value) {
  BstrName name(property);
  LPOLESTR names[] = {name.bstr};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(m_object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  Value v;
  if (FAILED(m_object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &v.v, nullptr,
                              nullptr)))
    return false;
  if (v.v.vt == VT_I4) {
    *value = v.v.lVal;
  } else if (v.v.vt == VT_I2) {
    *value = v.v.iVal;
  } else {
    return false;
  }
  return true;
}

// Falls back from LastError to ReturnMessage and then to a fixed text, so the result is never
// empty.
std::string ObjectCaller::Reason() {
  const std::string why = Text("LastError");
  if (!why.empty()) return why;
  const std::string reply = Text("ReturnMessage");
  return reply.empty() ? "(no reply text)" : reply;
}

// The order of the members matters, since they are destroyed in reverse: the relay first, then the
// connection before the sink it points to, and the ComScope last.
struct HostObject::Parts {
  ComScope com;
  std::unique_ptr<ProgressSink> sink;
  std::unique_ptr<Advised> advised;
  std::unique_ptr<platform::ErrorStreamRelay> relay;
  bool wipedEcho = false;
};

HostObject::HostObject() = default;

bool HostObject::Create() {
  // Parts contains the ComScope, so it is made before the first COM call below.
  m_parts = std::make_unique<Parts>();
  const std::u16string progId = u"VelkFTP.Functions";
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
  if (FAILED(hr)) {
    const std::string detail = RegistryDetail();
    if (!detail.empty()) {
      host::err << "velkftp: cannot look up VelkFTP.Functions: " << DescribeHresult(hr) << detail << "\n";
    } else {
      host::err << "velkftp: VelkFTP.Functions is not registered (" << DescribeHresult(hr) << "; registry "
                << registry::RegistryLocation() << ")\nvelkftp: register it first: velkftp register PATH/VelkFTP.so\n";
    }
    return false;
  }
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&m_object));
  if (FAILED(hr) || !m_object) {
    m_object = nullptr;
    host::err << "velkftp: cannot create VelkFTP.Functions: " << DescribeHresult(hr) << RegistryDetail() << "\n";
    return false;
  }
  m_caller = std::make_unique<ObjectCaller>(m_object);
  // IFunctions2 is optional. Without it an interrupt only sets g_interrupted and cancels nothing.
  if (FAILED(m_object->QueryInterface(IID_IFunctions2, reinterpret_cast<void**>(&m_cancel)))) m_cancel = nullptr;
  // Stored before the handler is installed, so even the first interrupt finds its target. The
  // pointer carries no reference of its own; m_cancel holds it.
  g_cancelTarget.store(m_cancel);
  platform::CatchInterrupt(&OnInterrupt);
  return true;
}

// Needs a successful Create. Does nothing when stderr is not a terminal, so redirected output gets
// no progress line.
void HostObject::ShowProgress(bool show) {
  if (!show || !platform::IsTerminal(platform::StandardStream::Error)) return;
  m_parts->sink = std::make_unique<ProgressSink>(platform::TerminalColumns(platform::StandardStream::Error));
  m_parts->advised = std::make_unique<Advised>(m_object, m_parts->sink.get());
}

bool HostObject::StartTrace(std::string* error) {
  m_parts->relay = std::make_unique<platform::ErrorStreamRelay>();
  // The relay has to be running first, because its path is what the object is given as LogFile.
  if (!m_parts->relay->Start(error)) {
    m_parts->relay.reset();
    return false;
  }
  return m_caller->Assign("LogFile", TextArgument(m_parts->relay->Path()), error);
}

void HostObject::BeforeOutput() {
  if (m_parts == nullptr) return;
  // After Ctrl-C the terminal has echoed "^C" where the cursor stood: the
  // wipe covers it too, once.
  const bool echoed = g_interrupted.load() && !m_parts->wipedEcho &&
                      platform::IsTerminal(platform::StandardStream::Error);
  if (echoed) m_parts->wipedEcho = true;
  // The progress line is wiped before the relay is flushed, so that trace lines do not land on top
  // of it. The 2 is the width of "^C".
  if (m_parts->sink) {
    m_parts->sink->Clear(echoed ? 2 : 0);
  } else if (echoed) {
    WriteError("\r  \r");
  }
  if (m_parts->relay) m_parts->relay->Flush();
}

HostObject::~HostObject() {
  // The handler goes first and the target is cleared before m_cancel is released, so an interrupt
  // does not reach a released object.
  platform::ReleaseInterrupt();
  g_cancelTarget.store(nullptr);
  if (m_parts) {
    // Disconnects the sink while the object is still alive; the sink itself is freed later, with
    // Parts.
    m_parts->advised.reset();
    if (m_parts->relay) m_parts->relay->Flush();
  }
  if (m_cancel != nullptr) m_cancel->Release();
  m_caller.reset();
  if (m_object != nullptr) m_object->Release();
  // The module stays loaded until the process ends: unloading it here would
  // only drop its TLS library's context unfreed (a leak report under the
  // sanitizers), and the command ends next.
  // The object has closed its log: the relay copies the rest and stops;
  // then the runtime goes.
  m_parts.reset();
}

}  // namespace host
