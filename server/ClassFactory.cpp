/*
 * Makes the class object that hands creation requests to a stored creator function. Create starts
 * it with no references, and its QueryInterface takes the first, which the object map keeps.
 * AddRef and Release then tie later references to the module's lock count.
 */
#include "server/ClassFactory.h"

#include <new>

namespace server {

HRESULT ClassFactory::Create(InstanceCreator createInstance, REFIID riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  auto* factory = new (std::nothrow) ClassFactory(createInstance);
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  // The failed query added no reference; Release would wrap the zero count instead of deleting.
  if (FAILED(hr)) delete factory;
  return hr;
}

HRESULT ClassFactory::QueryInterface(REFIID riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  *ppv = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

ULONG ClassFactory::AddRef() noexcept {
  std::lock_guard<std::mutex> guard(m_cacheLock);
  const ULONG count = ++m_refs;
  // A first client moves the count from 1 to 2 and locks; a second, 2 to 3, does not.
  if (count == 2) TheModule().Lock();
  return count;
}

ULONG ClassFactory::Release() noexcept {
  ULONG count;
  {
    std::lock_guard<std::mutex> guard(m_cacheLock);
    count = --m_refs;
    if (count == 1) TheModule().Unlock();
  }
  // The mutex is a member, so its guard must end before the deletion.
  if (count == 0) delete this;
  return count;
}

HRESULT ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // An outer object needs the inner one's own IUnknown to control its lifetime.
  if (pUnkOuter != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  return m_createInstance(pUnkOuter, riid, ppv);
}

// Each TRUE needs a matching FALSE, or CanUnloadNow keeps returning S_FALSE.
HRESULT ClassFactory::LockServer(BOOL fLock) noexcept {
  if (fLock)
    TheModule().Lock();
  else
    TheModule().Unlock();
  return S_OK;
}

}  // namespace server
