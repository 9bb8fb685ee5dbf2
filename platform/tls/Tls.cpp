// The parts of TLS that are the same on every system: fingerprint text and
// the socket's hand-over to its TLS connection.
#include "platform/tls/Tls.h"

#include "platform/net/Socket.h"

namespace platform {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool ParseFingerprint(const std::string& text, std::string& canonical) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  const size_t length = end - begin;
  // Either 64 digits, or 32 pairs with one colon or one blank between each
  // two (the same all along).
  const bool joined = length == 32 * 3 - 1;
  if (!joined && length != 64) return false;
  const char separator = joined ? text[begin + 2] : '\0';
  if (joined && separator != ':' && separator != ' ') return false;
  unsigned char digest[32];
  size_t at = begin;
  for (size_t i = 0; i < 32; ++i) {
    if (joined && i > 0 && text[at++] != separator) return false;
    const int high = HexValue(text[at]);
    const int low = HexValue(text[at + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
    at += 2;
  }
  canonical = FormatFingerprint(digest);
  return true;
}

std::string FormatFingerprint(const unsigned char (&digest)[32]) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32 * 3 - 1);
  for (size_t i = 0; i < 32; ++i) {
    if (i > 0) text += ':';
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

std::string PinMismatch(const std::string& presented, const std::string& pinned) {
  return "the server's certificate is not the pinned one (TrustedCertificate): it has SHA-256 fingerprint " +
         presented + ", the pin is " + pinned;
}

static_assert(TlsConnection::kNothingYet == TcpSocket::kNothingYet);

bool TcpSocket::StartTls(const TlsOptions& options, const TcpSocket* resumeFrom, std::string& error) {
  if (!IsOpen()) {
    error = "no connection to secure";
    return false;
  }
  const TlsConnection* session = resumeFrom ? resumeFrom->m_tls.get() : nullptr;
  bool timedOut = false;
  std::unique_ptr<TlsConnection> tls = StartTlsClient(m_handle, options, session, error, timedOut);
  if (!tls) {
    SetFault(timedOut ? SocketFault::TimedOut : SocketFault::Failed, error);
    return false;
  }
  m_tls = std::move(tls);
  return true;
}

int TcpSocket::SendCloseAlertWithoutWaiting() {
  if (!m_tls) return 1;
  const int sent = m_tls->SendCloseAlertWithoutWaiting();
  if (sent < 0) SetTlsFault();
  return sent;
}

namespace {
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
