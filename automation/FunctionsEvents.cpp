// The object as a connection-point container: one point, for the events.
#include <new>
#include <vector>

#include "automation/PointEnumerator.h"
#include "automation/Functions.h"

// Hands a client the object's one event source, m_events, either through an enumerator or by its
// interface id, and clears the out pointer first so that a failure leaves null.
HRESULT STDMETHODCALLTYPE Functions::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) noexcept {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  try {
    *ppEnum = new PointEnumerator(static_cast<IConnectionPointContainer*>(this),
                                  std::vector<IConnectionPoint*>{&m_events});
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT STDMETHODCALLTYPE Functions::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) noexcept {
  if (ppCP == nullptr) return E_POINTER;
  *ppCP = nullptr;
  if (riid != DIID__IFunctionsEvents) return CONNECT_E_NOCONNECTION;
  // Counted before the pointer goes out, as COM asks; the caller releases it.
  m_events.AddRef();
  *ppCP = &m_events;
  return S_OK;
}
