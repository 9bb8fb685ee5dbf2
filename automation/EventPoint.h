// The one connection point of a Functions object: the sinks of
// _IFunctionsEvents that callers advise, and the calls of TransferProgress
// on each of them.
#pragma once

#include <string>
#include <vector>

#include "VelkFTP.h"
#include "platform/base/AutomationTypes.h"
#include "platform/base/Mutex.h"
#include "platform/net/TransferWatch.h"

class EventPoint final : public IConnectionPoint {
 public:
  // owner: the object's container; the point's references count on it, so
  // the point lives exactly as long as the object. watch: told to listen
  // while at least one sink is advised.
  EventPoint(IConnectionPointContainer* owner, platform::TransferWatch& watch) noexcept
      : m_owner(owner), m_watch(watch) {}
  // Releases the sinks still advised.
  ~EventPoint();
  EventPoint(const EventPoint&) = delete;
  EventPoint& operator=(const EventPoint&) = delete;

  // Answers IUnknown and IConnectionPoint only (a point has an identity of
  // its own); AddRef and Release go to the owner.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override;
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return m_owner->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() noexcept override { return m_owner->Release(); }

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) noexcept override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) noexcept override;
  // Keeps one reference to the sink's _IFunctionsEvents (or, failing that,
  // IDispatch) under a new cookie, never 0. A sink with neither:
  // CONNECT_E_CANNOTCONNECT.
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) noexcept override;
  // CONNECT_E_NOCONNECTION for a cookie not advised. A sink may unadvise
  // itself, or another, from inside its handler.
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) noexcept override;
  // The advised sinks, in the order they were advised.
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) noexcept override;

  // Calls TransferProgress(file, done, total) through IDispatch::Invoke on
  // each sink advised when the call begins, on the calling thread. What a
  // sink answers is ignored: a failing sink neither stops the others nor
  // the transfer.
  // nameLike: file is a batch's remote path, shown as a local name is
  // (UTF-8 as the characters it spells, other bytes in the code page).
  void Fire(const std::string& file, long long done, long long total, bool nameLike = false) noexcept;
  // Calls FileDone(file, result, reason, bytes) the same way: one file of a
  // batch is decided.
  void FireFileDone(const std::string& file, const std::string& result, const std::string& reason,
                    long long bytes) noexcept;

  // The events' dispatch identifiers in _IFunctionsEvents.
  static constexpr DISPID kTransferProgress = 1;
  static constexpr DISPID kFileDone = 2;

 private:
  // Invokes event with args (in reverse order) on each sink advised now.
  void Call(DISPID event, VARIANT* args, UINT count) noexcept;

  struct Sink {
    DWORD cookie;
    IDispatch* sink;  // counted
  };

  IConnectionPointContainer* m_owner;  // not counted: it owns us
  platform::TransferWatch& m_watch;
  platform::Mutex m_lock;  // guards the two below
  std::vector<Sink> m_sinks;
  DWORD m_lastCookie = 0;
};
