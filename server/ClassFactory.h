// The class object: creates objects through the object map's instance
// creator. It answers IUnknown and IClassFactory only.
//
// Its count moves under a lock so that the module lock count follows it
// exactly once per crossing of 1 and 2: the object map's own reference is
// the first and never keeps the module loaded; any outside references
// together count once.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/base/AutomationTypes.h"
#include "server/Module.h"

namespace server {

class ClassFactory final : public IClassFactory {
 public:
  // The object map's class-object creator: a new class object asked for
  // riid. E_OUTOFMEMORY when it cannot be allocated.
  static HRESULT Create(InstanceCreator createInstance, REFIID riid, void** ppv) noexcept;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override;
  ULONG STDMETHODCALLTYPE Release() noexcept override;

  // E_POINTER for a null ppv; with an outer unknown, anything but IUnknown
  // is CLASS_E_NOAGGREGATION. *ppv is cleared on every failure.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept override;
  // TRUE raises the module lock count, FALSE lowers it.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) noexcept override;

 private:
  explicit ClassFactory(InstanceCreator createInstance) : m_createInstance(createInstance) {}
  ~ClassFactory() = default;

  std::atomic<ULONG> m_refs{0};
  InstanceCreator m_createInstance;
  std::mutex m_cacheLock;  // across each count change
};

}  // namespace server
