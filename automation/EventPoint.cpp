/*
 * Hands progress and batch events to the automation sinks that callers have advised. Advise files
 * a sink under a cookie and Unadvise takes it out, both under the lock and both telling the
 * transfer watch whether to listen. Fire and FireFileDone pack their values into variants, and
 * Call delivers these to a snapshot of the list with the lock released. The list holds one counted
 * reference to each sink in it.
 */
#include "automation/EventPoint.h"

#include <atomic>
#include <mutex>
#include <new>

#include "automation/PointEnumerator.h"
#include "platform/text/Text.h"

EventPoint::~EventPoint() {
  for (Sink& s : m_sinks) s.sink->Release();
}

HRESULT STDMETHODCALLTYPE EventPoint::QueryInterface(REFIID riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<IConnectionPoint*>(this);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EventPoint::GetConnectionInterface(IID* pIID) noexcept {
  if (pIID == nullptr) return E_POINTER;
  *pIID = DIID__IFunctionsEvents;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EventPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) noexcept {
  if (ppCPC == nullptr) return E_POINTER;
  m_owner->AddRef();
  *ppCPC = m_owner;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EventPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) noexcept {
  if (pdwCookie == nullptr) return E_POINTER;
  *pdwCookie = 0;
  if (pUnkSink == nullptr) return E_POINTER;
  // Receives a counted reference from whichever query succeeds; it moves into m_sinks and is given
  // back by Unadvise or the destructor.
  IDispatch* sink = nullptr;
  // Script hosts' sinks often answer only IDispatch.
  if (FAILED(pUnkSink->QueryInterface(DIID__IFunctionsEvents, reinterpret_cast<void**>(&sink))) || sink == nullptr) {
    sink = nullptr;
    if (FAILED(pUnkSink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&sink))) || sink == nullptr)
      return CONNECT_E_CANNOTCONNECT;
  }
  try {
    std::lock_guard<platform::Mutex> guard(m_lock);
    // m_lastCookie moves on only once the entry is stored: the first sink gets 1, and a failed
    // push_back uses up no cookie and leaves the caller's at 0.
    m_sinks.push_back({m_lastCookie + 1, sink});
    *pdwCookie = ++m_lastCookie;
    m_watch.SetListening(true);
  } catch (const std::bad_alloc&) {
    sink->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EventPoint::Unadvise(DWORD dwCookie) noexcept {
  IDispatch* gone = nullptr;
  {
    std::lock_guard<platform::Mutex> guard(m_lock);
    for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
      if (it->cookie == dwCookie) {
        gone = it->sink;
        m_sinks.erase(it);
        break;
      }
    }
    // Kept under the lock so that it cannot switch listening off just after another thread's
    // Advise has added a sink and switched it on.
    m_watch.SetListening(!m_sinks.empty());
  }
  if (gone == nullptr) return CONNECT_E_NOCONNECTION;
  // Outside the lock: the sink's last reference may run its own code.
  gone->Release();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EventPoint::EnumConnections(IEnumConnections** ppEnum) noexcept {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  try {
    std::vector<CONNECTDATA> items;
    {
      std::lock_guard<platform::Mutex> guard(m_lock);
      for (const Sink& s : m_sinks) items.push_back({s.sink, s.cookie});
    }
    *ppEnum = new ConnectionEnumerator(m_owner, std::move(items));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

void EventPoint::Fire(const std::string& file, long long done, long long total, bool nameLike) noexcept {
  BSTR name = nullptr;
  try {
    name = nameLike ? platform::LocalPathToBstr(file) : platform::NarrowToBstr(file);
  } catch (...) {
    return;
  }
  // A null BSTR counts as an empty string in Automation, so an empty name still fires; null for a
  // name with text means the conversion failed, and the event is dropped.
  if (name == nullptr && !file.empty()) return;
  // Arguments in reverse order: bytesTotal, bytesDone, file.
  VARIANT args[3];
  for (VARIANT& v : args) VariantInit(&v);
  // A double carries byte counts exactly up to 2^53.
  args[0].vt = VT_R8;
  args[0].dblVal = static_cast<double>(total);
  args[1].vt = VT_R8;
  args[1].dblVal = static_cast<double>(done);
  args[2].vt = VT_BSTR;
  args[2].bstrVal = name;
  Call(kTransferProgress, args, 3);
  SysFreeString(name);
}

void EventPoint::FireFileDone(const std::string& file, const std::string& result, const std::string& reason,
                              long long bytes) noexcept {
  BSTR texts[3] = {nullptr, nullptr, nullptr};
  try {
    // Batches name files by their local names.
    texts[0] = platform::LocalPathToBstr(file);
    texts[1] = platform::NarrowToBstr(result);
    texts[2] = platform::NarrowToBstr(reason);
  } catch (...) {
    // If the second conversion throws, texts[0] is freed and the other two are still null, which
    // SysFreeString ignores.
    for (BSTR text : texts) SysFreeString(text);
    return;
  }
  // Reverse order: bytes, reason, result, file.
  VARIANT args[4];
  for (VARIANT& v : args) VariantInit(&v);
  args[0].vt = VT_R8;
  args[0].dblVal = static_cast<double>(bytes);
  args[1].vt = VT_BSTR;
  args[1].bstrVal = texts[2];
  args[2].vt = VT_BSTR;
  args[2].bstrVal = texts[1];
  args[3].vt = VT_BSTR;
  args[3].bstrVal = texts[0];
  Call(kFileDone, args, 4);
  for (BSTR text : texts) SysFreeString(text);
}

void EventPoint::Call(DISPID event, VARIANT* args, UINT count) noexcept {
  // A copy, so that a handler may advise or unadvise while it runs.
  std::vector<IDispatch*> sinks;
  try {
    std::lock_guard<platform::Mutex> guard(m_lock);
    for (const Sink& s : m_sinks) {
      // Stored before it is counted: if push_back throws, the copy holds just the sinks already
      // counted, and the handler below releases exactly those.
      sinks.push_back(s.sink);
      s.sink->AddRef();
    }
  } catch (const std::bad_alloc&) {
    for (IDispatch* s : sinks) s->Release();
    return;
  }
  // The lock is free by now, so a handler can call Unadvise without deadlock. A sink removed by an
  // earlier handler still gets this event, kept alive by the copy's reference.
  for (IDispatch* sink : sinks) {
    DISPPARAMS params{args, nullptr, count, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    UINT argErr = 0;
    try {
      // A sink written before an event existed answers it with
      // DISP_E_MEMBERNOTFOUND, which is as good as handled.
      sink->Invoke(event, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &excep, &argErr);
    } catch (...) {
      // A sink in this process that lets an exception out: ignored too.
    }
    // The caller of Invoke owns the returned value and the exception strings, so they are freed
    // after each sink.
    VariantClear(&result);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    sink->Release();
  }
}
