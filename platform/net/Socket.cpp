// The parts of the socket that are the same over every system's sockets,
// its hand-over to a TLS connection included.
#include "platform/net/Socket.h"
#include "platform/base/WaitBound.h"

namespace platform {

bool TcpSocket::SendAll(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Each Send may be short and has its own wait, so the wait limit bounds one pass and only a
    // set deadline bounds the whole loop. A count of 0 ends it as a failure, since retrying could
    // spin forever.
    long n = Send(p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

static_assert(TlsConnection::kNothingYet == TcpSocket::kNothingYet);

bool TcpSocket::StartTls(const TlsOptions& options, const TcpSocket* resumeFrom, std::string& error) {
  if (!IsOpen()) {
    error = "no connection to secure";
    return false;
  }
  // A resumeFrom socket that is still plain gives null here, the same as passing none.
  const TlsConnection* session = resumeFrom ? resumeFrom->m_tls.get() : nullptr;
  bool timedOut = false;
  std::unique_ptr<TlsConnection> tls = StartTlsClient(m_handle, options, session, error, timedOut);
  if (!tls) {
    SetFault(timedOut ? SocketFault::TimedOut : SocketFault::Failed, error);
    return false;
  }
  // Set only after a finished handshake: IsEncrypted() tests this pointer, so a failed attempt
  // leaves the socket counted as plain.
  m_tls = std::move(tls);
  return true;
}

SendOutcome TcpSocket::SendCloseAlertWithoutWaiting() {
  if (!m_tls) return SendOutcome::AllOut;
  const SendOutcome sent = m_tls->SendCloseAlertWithoutWaiting();
  if (sent == SendOutcome::Failed) SetTlsFault();
  return sent;
}

namespace {
// Takes what NextWaitMs yields: -1 gives no bound, 0 a deadline already past, 5000 one five
// seconds ahead.
Deadline CallDeadlineOf(int wait) { return wait < 0 ? Deadline() : wait == 0 ? Deadline::Expired() : Deadline::In(wait); }
}  // namespace

long TcpSocket::SendTls(const void* data, size_t size, int wait) {
  m_tls->SetCallDeadline(CallDeadlineOf(wait));
  const long sent = m_tls->Send(data, size, true);
  if (sent < 0) SetTlsFault();
  return sent;
}

long TcpSocket::ReceiveTls(void* data, size_t size, int wait) {
  m_tls->SetCallDeadline(CallDeadlineOf(wait));
  const long got = m_tls->Receive(data, size, true);
  if (got < 0) SetTlsFault();
  return got;
}

// The timeout is tested first so that callers such as FaultOutcome can tell it from a broken
// connection. Being const, it relies on the fault fields being mutable.
void TcpSocket::SetTlsFault() const {
  if (m_tls->TimedOut())
    SetFault(SocketFault::TimedOut, "timed out");
  else if (m_tls->Refused())
    SetFault(SocketFault::TlsRefused, m_tls->Failure());
  else
    SetFault(SocketFault::Failed, m_tls->Failure().empty() ? "TLS failed" : m_tls->Failure());
}

bool TcpSocket::HasPendingTls() const { return m_tls && m_tls->HasPending(); }

std::string TcpSocket::TlsFailure() const { return m_tls ? m_tls->Failure() : std::string(); }

}  // namespace platform
