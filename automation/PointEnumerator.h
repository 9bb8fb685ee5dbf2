// The two enumerators a connection-point container hands out: of its
// points, and of a point's connections. Each holds a snapshot of its items
// (counted) and a reference to the object, so the object and the module
// stay while an enumerator lives.
#pragma once

#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "platform/base/AutomationTypes.h"

namespace enumeration {

inline void Hold(IConnectionPoint* p) { p->AddRef(); }
inline void Drop(IConnectionPoint* p) { p->Release(); }
inline void Hold(const CONNECTDATA& c) { c.pUnk->AddRef(); }
inline void Drop(const CONNECTDATA& c) { c.pUnk->Release(); }

template <class Interface, class Item, const IID& kIid>
class Enumerator final : public Interface {
 public:
  // Takes a reference to owner and to each item; throws std::bad_alloc.
  Enumerator(IUnknown* owner, std::vector<Item> items, size_t position = 0)
      : m_owner(owner), m_items(std::move(items)), m_position(position) {
    m_owner->AddRef();
    for (const Item& item : m_items) Hold(item);
  }
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != kIid) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  // Each item handed out carries a reference for the caller.
  HRESULT STDMETHODCALLTYPE Next(ULONG count, Item* items, ULONG* fetched) noexcept override {
    if (items == nullptr || (count != 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    for (; n < count && m_position < m_items.size(); ++n, ++m_position) {
      items[n] = m_items[m_position];
      Hold(items[n]);
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) noexcept override {
    const size_t left = m_items.size() - m_position;
    m_position += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() noexcept override {
    m_position = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(Interface** copy) noexcept override {
    if (copy == nullptr) return E_POINTER;
    *copy = nullptr;
    try {
      *copy = new Enumerator(m_owner, m_items, m_position);
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  ~Enumerator() {
    for (const Item& item : m_items) Drop(item);
    m_owner->Release();
  }

  std::atomic<ULONG> m_refs{1};
  IUnknown* m_owner;
  std::vector<Item> m_items;
  size_t m_position;
};

}  // namespace enumeration

using ConnectionEnumerator = enumeration::Enumerator<IEnumConnections, CONNECTDATA, IID_IEnumConnections>;
using PointEnumerator = enumeration::Enumerator<IEnumConnectionPoints, IConnectionPoint*, IID_IEnumConnectionPoints>;
