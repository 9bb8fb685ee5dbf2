// The shells that make a class deriving from IFunctions3 a counted object:
// the reference count, the interface table, aggregation, and IDispatch
// served from the module's type description.
//
// T provides the members of IFunctions3 (its bases' among them) and
//   HRESULT FinalConstruct(IUnknown* controllingUnknown) noexcept;
//   void FinalRelease() noexcept;
//   HRESULT QueryMarshaler(REFIID riid, void** ppv) noexcept;
//
// Life of an object: constructed (count 0, module lock count raised), final
// construction, handed out (count 1); at the last Release the count is held
// at 1 for the length of the teardown, FinalRelease runs, the module lock
// count is lowered, and then T's members go.
#pragma once

#include <atomic>
#include <new>

#include "VelkFTP.h"
#include "platform/base/AutomationTypes.h"
#include "server/Module.h"

namespace server {

// The interface table, searched in order; IUnknown is the first entry.
// IFunctions3 extends IFunctions2, which extends IFunctions: all three are
// the same pointer;
// IProvideClassInfo2 extends IProvideClassInfo likewise.
enum class InterfaceAnswer { Self, ConnectionPoints, ClassInfo, Marshaler };
struct InterfaceEntry {
  const IID* iid;
  InterfaceAnswer answer;
};
inline const InterfaceEntry kFunctionsInterfaces[] = {
    {&IID_IFunctions3, InterfaceAnswer::Self},
    {&IID_IFunctions2, InterfaceAnswer::Self},
    {&IID_IFunctions, InterfaceAnswer::Self},
    {&IID_IDispatch, InterfaceAnswer::Self},
    {&IID_IConnectionPointContainer, InterfaceAnswer::ConnectionPoints},
    {&IID_IProvideClassInfo2, InterfaceAnswer::ClassInfo},
    {&IID_IProvideClassInfo, InterfaceAnswer::ClassInfo},
    {&IID_IMarshal, InterfaceAnswer::Marshaler},
};

// T with IDispatch and the table walk; the count lives in the shells below.
template <class T>
class DispatchedObject : public T {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) noexcept override {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  // The one description, whatever the index.
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID lcid, ITypeInfo** ppTInfo) noexcept override {
    if (ppTInfo == nullptr) return E_POINTER;
    return TheModule().GetTypeInfo(lcid, ppTInfo);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgDispId) noexcept override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return TheModule().GetIDsOfNames(rgszNames, cNames, lcid, rgDispId);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                   UINT* puArgErr) noexcept override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    HRESULT hr = TheModule().GetTypeInfo(lcid, &info);
    if (FAILED(hr)) return hr;
    hr = info->Invoke(static_cast<IFunctions3*>(this), dispIdMember, wFlags, pDispParams, pVarResult, pExcepInfo,
                      puArgErr);
    info->Release();
    return hr;
  }

  // The class's description from the registered type library (its
  // implemented interfaces, and the event interface as default source).
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** ppTI) noexcept override {
    if (ppTI == nullptr) return E_POINTER;
    return TheModule().GetClassTypeInfo(LOCALE_USER_DEFAULT, ppTI);
  }
  // GUIDKIND_DEFAULT_SOURCE_DISP_IID: the event dispinterface; other kinds
  // E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD dwGuidKind, GUID* pGUID) noexcept override {
    if (pGUID == nullptr) return E_POINTER;
    if (dwGuidKind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
      *pGUID = GUID{};
      return E_INVALIDARG;
    }
    *pGUID = DIID__IFunctionsEvents;
    return S_OK;
  }

  // Walks the table. *ppv must already be cleared; a match carries one
  // reference, taken through the object's own AddRef.
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) noexcept {
    if (riid == IID_IUnknown) return Answer(kFunctionsInterfaces[0], ppv);
    for (const InterfaceEntry& entry : kFunctionsInterfaces)
      if (*entry.iid == riid) return Answer(entry, ppv);
    return E_NOINTERFACE;
  }

 private:
  HRESULT Answer(const InterfaceEntry& entry, void** ppv) noexcept {
    switch (entry.answer) {
      case InterfaceAnswer::Marshaler: return this->QueryMarshaler(*entry.iid, ppv);
      case InterfaceAnswer::ConnectionPoints: *ppv = static_cast<IConnectionPointContainer*>(this); break;
      case InterfaceAnswer::ClassInfo: *ppv = static_cast<IProvideClassInfo2*>(this); break;
      case InterfaceAnswer::Self: *ppv = static_cast<IFunctions3*>(this); break;
    }
    static_cast<IFunctions3*>(this)->AddRef();
    return S_OK;
  }
};

// A stand-alone object: its own count, its own identity.
template <class T>
class PlainObject final : public DispatchedObject<T> {
 public:
  static HRESULT CreateInstance(REFIID riid, void** ppv) noexcept {
    PlainObject* object = nullptr;
    try {
      object = new PlainObject();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
    // Held at 1 so that references taken and dropped during final
    // construction cannot destroy the object.
    object->m_refs = 1;
    HRESULT hr = object->FinalConstruct(static_cast<IFunctions*>(object));
    object->m_refs = 0;
    if (SUCCEEDED(hr)) hr = object->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete object;
    return hr;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return this->InternalQueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 private:
  PlainObject() { TheModule().Lock(); }
  ~PlainObject() {
    m_refs = 1;
    this->FinalRelease();
    TheModule().Unlock();
  }

  std::atomic<ULONG> m_refs{0};
};

// The part of an aggregate that the outer object sees through its
// interfaces: IUnknown calls go to the outer object.
template <class T>
class ContainedObject final : public DispatchedObject<T> {
 public:
  explicit ContainedObject(IUnknown* outer) : m_outer(outer) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    HRESULT hr = m_outer->QueryInterface(riid, ppv);
    if (FAILED(hr) && m_outer != static_cast<IUnknown*>(static_cast<IFunctions*>(this))) {
      *ppv = nullptr;
      hr = this->InternalQueryInterface(riid, ppv);
    }
    return hr;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return m_outer->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() noexcept override { return m_outer->Release(); }

 private:
  IUnknown* m_outer;  // not counted: it owns us
};

// The inner, non-delegating unknown of an aggregate: the outer object
// holds it, and its count governs the contained object's life.
template <class T>
class AggregatedObject final : public IUnknown {
 public:
  static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept {
    AggregatedObject* object = nullptr;
    try {
      object = new AggregatedObject(outer);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
    HRESULT hr = object->m_contained.FinalConstruct(outer);
    if (SUCCEEDED(hr)) hr = object->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete object;
    return hr;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      AddRef();
      *ppv = static_cast<IUnknown*>(this);
      return S_OK;
    }
    return m_contained.InternalQueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 private:
  explicit AggregatedObject(IUnknown* outer) : m_contained(outer) { TheModule().Lock(); }
  ~AggregatedObject() {
    m_refs = 1;
    m_contained.FinalRelease();
    TheModule().Unlock();
  }

  std::atomic<ULONG> m_refs{0};
  ContainedObject<T> m_contained;
};

}  // namespace server
