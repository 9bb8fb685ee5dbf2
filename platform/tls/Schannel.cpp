// TLS over Schannel through SSPI: the system's own TLS and its certificate
// store. Data connections resume the control connection's session by
// sharing its credentials handle and target name (Schannel keeps the cache).
#include "platform/tls/Tls.h"
#include "platform/base/WaitBound.h"

#include "platform/base/AutomationTypes.h"  // winsock2.h and windows.h, in that order
#include <ws2tcpip.h>

#define SECURITY_WIN32
#include <bcrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

namespace platform {

namespace {

// SECURITY_FLAG_IGNORE_CERT_CN_INVALID, from the Internet client's header.
constexpr DWORD kIgnoreNameMismatch = 0x00001000;

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

std::string Hex(unsigned long value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 15];
  return text;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// Waits for the socket; false when the limit ran out or select failed.
// limitMs 0 just looks.
bool WaitSocket(SOCKET s, bool forWriting, int limitMs) {
  fd_set set, failed;
  FD_ZERO(&set);
  FD_ZERO(&failed);
  FD_SET(s, &set);
  FD_SET(s, &failed);
  timeval limit{limitMs / 1000, (limitMs % 1000) * 1000};
  int n = select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, &failed, limitMs < 0 ? nullptr : &limit);
  return n > 0;
}

// Sends every byte. With a bound (milliseconds, >= 0) the socket is
// non-blocking for the while, so that no send waits past it; timedOut then
// tells a bound that ran out.
bool SendRaw(SOCKET s, const char* data, size_t size, int bound, bool& timedOut) {
  timedOut = false;
  if (bound < 0) {
    while (size > 0) {
      int n = send(s, data, size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size), 0);
      if (n == SOCKET_ERROR || n == 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  const Deadline deadline = bound == 0 ? Deadline::Expired() : Deadline::In(bound);
  u_long on = 1, off = 0;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return false;
  bool sent = true;
  while (size > 0) {
    // No time left: fail without looking, or a peer that keeps reading
    // would hold the call past its deadline.
    const int left = deadline.LeftMs();
    if (left == 0 || !WaitSocket(s, true, left)) {
      timedOut = true;
      sent = false;
      break;
    }
    int n = send(s, data, size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size), 0);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n == SOCKET_ERROR || n == 0) {
      sent = false;
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  ioctlsocket(s, FIONBIO, &off);
  return sent;
}

// Sends what the socket takes now without waiting: sent counts it; false on
// an error.
bool SendNow(SOCKET s, const char* data, size_t size, size_t& sent) {
  sent = 0;
  u_long on = 1, off = 0;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return false;
  bool ok = true;
  while (sent < size) {
    const size_t left = size - sent;
    int n = send(s, data + sent, left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left), 0);
    if (n == SOCKET_ERROR) {
      ok = WSAGetLastError() == WSAEWOULDBLOCK;
      break;
    }
    if (n == 0) break;
    sent += static_cast<size_t>(n);
  }
  ioctlsocket(s, FIONBIO, &off);
  return ok;
}

// One credentials handle per control connection, shared with its data
// connections: Schannel resumes sessions per handle and target name.
struct Credentials {
  CredHandle handle{};
  bool valid = false;
  ~Credentials() {
    if (valid) FreeCredentialsHandle(&handle);
  }
};

std::shared_ptr<Credentials> NewCredentials(std::string& error) {
  auto credentials = std::make_shared<Credentials>();
  SCHANNEL_CRED settings{};
  settings.dwVersion = SCHANNEL_CRED_VERSION;
  // We judge the certificate ourselves after the handshake, so that a
  // rejected one can be named by its fingerprint and a pinned one accepted.
  settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  // TLS 1.2 and 1.3; systems that do not know 1.3 refuse the pair, and get 1.2 alone.
  for (DWORD protocols : {DWORD(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT), DWORD(SP_PROT_TLS1_2_CLIENT)}) {
    settings.grbitEnabledProtocols = protocols;
    TimeStamp expiry;
    SECURITY_STATUS status = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                                       nullptr, &settings, nullptr, nullptr, &credentials->handle,
                                                       &expiry);
    if (status == SEC_E_OK) {
      credentials->valid = true;
      return credentials;
    }
    error = "TLS is not available (Schannel " + Hex(static_cast<unsigned long>(status)) + ")";
  }
  return nullptr;
}

bool Sha256(const BYTE* data, DWORD size, unsigned char (&digest)[32]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return false;
  const bool ok = BCryptHash(algorithm, nullptr, 0, const_cast<BYTE*>(data), size, digest, 32) == 0;
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

// The address a literal names, as the certificate holds it (4 or 16
// bytes); empty for a host name.
std::string AddressBytes(const std::string& name) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return std::string();
  std::string bytes;
  if (found->ai_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    bytes.assign(reinterpret_cast<const char*>(&a->sin_addr), 4);
  } else if (found->ai_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    bytes.assign(reinterpret_cast<const char*>(&a->sin6_addr), 16);
  }
  freeaddrinfo(found);
  return bytes;
}

bool RunningOnWine() {
  static const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Whether the certificate names the address among its IP entries: some
// systems' checks (Wine's) look at host names only.
bool NamesAddress(PCCERT_CONTEXT certificate, const std::string& address) {
  const CERT_INFO* info = certificate->pCertInfo;
  PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (!extension) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
            std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  LocalFree(names);
  return found;
}

std::string ChainError(DWORD code) {
  switch (code) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT): return "it does not chain to a trusted root";
    case static_cast<DWORD>(CERT_E_CHAINING): return "its chain cannot be built";
    case static_cast<DWORD>(CERT_E_EXPIRED): return "it has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "host name mismatch";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return "it is not meant for servers";
    case static_cast<DWORD>(CRYPT_E_REVOKED): return "it has been revoked";
    default: return "chain error " + Hex(code);
  }
}

class SchannelConnection final : public TlsConnection {
 public:
  SchannelConnection(SOCKET s, std::shared_ptr<Credentials> credentials, std::string target)
      : m_socket(s), m_credentials(std::move(credentials)), m_target(std::move(target)) {}

  ~SchannelConnection() override {
    if (m_phase != Phase::NoContext) DeleteSecurityContext(&m_context);
  }

  const std::shared_ptr<Credentials>& Creds() const { return m_credentials; }

  // The name Schannel is given: it sends it as SNI and keys its session
  // cache by it. Windows sends no address as SNI, and resumes sessions by
  // it; Wine's sends one, and keeps no cache, so there it gets none.
  char* Target() const {
    if (m_target.empty() || (RunningOnWine() && !AddressBytes(m_target).empty())) return nullptr;
    return const_cast<char*>(m_target.c_str());
  }

  bool Handshake(const TlsOptions& options, std::string& error, bool& timedOut) {
    SECURITY_STATUS status;
    bool read = true;
    {
      // One deadline for the whole handshake, however slowly it trickles in.
      BoundedCall call(m_call, options.handshake);
      status = Step(nullptr, 0, error);
      while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
             status == SEC_I_INCOMPLETE_CREDENTIALS) {
        if (status != SEC_I_INCOMPLETE_CREDENTIALS && (m_in.empty() || status == SEC_E_INCOMPLETE_MESSAGE)) {
          // Clear text never completes the record its first bytes seem to
          // announce: waiting for the rest could last for ever.
          read = ReadMore(error) && ClearTextSeen(m_firstBytes).empty();
          if (!read) break;
        }
        status = Step(m_in.data(), m_in.size(), error);
      }
      timedOut = m_call.timedOut;
    }
    if (!read || status != SEC_E_OK) {
      const std::string clear = ClearTextSeen(m_firstBytes);
      if (!clear.empty()) {
        error = ClearTextAnswer(clear, options);
      } else if (error.empty()) {
        error = "TLS handshake failed (Schannel " + Hex(static_cast<unsigned long>(status)) + ")";
      }
      return false;
    }
    if (QueryContextAttributesA(&m_context, SECPKG_ATTR_STREAM_SIZES, &m_sizes) != SEC_E_OK) {
      error = "TLS handshake failed: no stream sizes";
      return false;
    }
    m_phase = Phase::Open;
    if (!CheckCertificate(options, error)) return false;
    SecPkgContext_ConnectionInfo connection{};
    if (QueryContextAttributesA(&m_context, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK)
      m_tls13 = (connection.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
    return true;
  }

  long Send(const void* data, size_t size, bool wait) override {
    if (size == 0) return 0;
    if (wait) {
      BoundedCall call(m_call, m_callDeadline);
      if (Flush(true) == SendOutcome::Failed) return -1;
      const size_t chunk = size < m_sizes.cbMaximumMessage ? size : m_sizes.cbMaximumMessage;
      if (!Encrypt(static_cast<const char*>(data), chunk)) return -1;
      return SendPending(true) == SendOutcome::Failed ? -1 : static_cast<long>(chunk);
    }
    // A record that does not go out at once waits in m_pending: a send that
    // blocked until the peer read would never end with a peer that stopped
    // reading.
    const size_t record = m_sizes.cbMaximumMessage;
    if (m_pendingAt < m_pending.size() || m_gathered.Full(record)) {
      const SendOutcome flushed = Flush(false);
      if (flushed != SendOutcome::AllOut) return flushed == SendOutcome::SocketFull ? 0 : -1;
    }
    return static_cast<long>(m_gathered.Take(data, size, record));
  }

  long Receive(void* data, size_t size, bool wait) override {
    if (size == 0) return 0;
    std::optional<BoundedCall> call;
    if (wait) call.emplace(m_call, m_callDeadline);
    for (;;) {
      if (m_plainAt < m_plain.size()) {
        const size_t n = size < m_plain.size() - m_plainAt ? size : m_plain.size() - m_plainAt;
        std::memcpy(data, m_plain.data() + m_plainAt, n);
        m_plainAt += n;
        return static_cast<long>(n);
      }
      if (m_phase == Phase::PeerClosed) return 0;
      if (!m_in.empty()) {
        const Decryption decrypted = Decrypt();
        if (decrypted == Decryption::Failed) return -1;
        if (decrypted == Decryption::Progressed) continue;
      }
      if (!wait && !WaitSocket(m_socket, false, 0)) return kNothingYet;
      std::string error;
      if (!ReadMore(error)) {
        // Some Schannels (Wine's) hand the close alert over as an empty
        // record instead of SEC_I_CONTEXT_EXPIRED; an end right after one
        // is that close. A cut after data still shows as one.
        if (m_phase == Phase::Ended && m_lastRecordEmpty && m_in.empty()) {
          m_phase = Phase::PeerClosed;
          return 0;
        }
        m_failure = error;
        return -1;
      }
    }
  }

  SendOutcome SendCloseAlertWithoutWaiting() override {
    // The alert follows what was gathered, once, through the same pending
    // bytes, so that no send waits for a peer that has stopped reading.
    if (!m_alertMade) {
      if (!EncryptGathered()) return SendOutcome::Failed;
      if (!MakeCloseAlert()) {
        m_failure = "TLS close alert not sent";
        return SendOutcome::Failed;
      }
      m_alertMade = true;
    }
    return SendPending(false);
  }

 private:
  // Appends the close alert to m_pending.
  bool MakeCloseAlert() {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer in{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc inDescription{SECBUFFER_VERSION, 1, &in};
    if (ApplyControlToken(&m_context, &inDescription) != SEC_E_OK) return false;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &out};
    ULONG flags = 0;
    SECURITY_STATUS status = InitializeSecurityContextA(&m_credentials->handle, &m_context, Target(), kContextFlags, 0,
                                                        0, nullptr, 0, nullptr, &outDescription, &flags, nullptr);
    if (out.pvBuffer) {
      AppendPending(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
      FreeContextBuffer(out.pvBuffer);
    }
    return !FAILED(status);
  }

 public:
  bool HasPending() const override { return m_plainAt < m_plain.size() || !m_in.empty(); }
  std::string Failure() const override { return m_failure; }
  void SetCallDeadline(const Deadline& deadline) override { m_callDeadline = deadline; }
  bool TimedOut() const override { return m_call.timedOut; }
  bool Refused() const override { return m_renegotiationRefused; }

 private:
  // The bound of the next wait: -1 none, else milliseconds (0: none left).
  int Bound() const { return m_call.Next(0); }

  bool Put(const char* data, size_t size) {
    bool timedOut = false;
    const bool sent = SendRaw(m_socket, data, size, Bound(), timedOut);
    if (timedOut) m_call.timedOut = true;
    return sent;
  }

  // Encrypts size bytes (at most one record's worth) onto m_pending.
  bool Encrypt(const char* data, size_t size) {
    std::vector<char> record(m_sizes.cbHeader + size + m_sizes.cbTrailer);
    std::memcpy(record.data() + m_sizes.cbHeader, data, size);
    SecBuffer buffers[4] = {
        {m_sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<ULONG>(size), SECBUFFER_DATA, record.data() + m_sizes.cbHeader},
        {m_sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + m_sizes.cbHeader + size},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&m_context, 0, &description, 0) != SEC_E_OK) {
      m_failure = "TLS send failed";
      return false;
    }
    AppendPending(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    return true;
  }

  // Queues encrypted bytes behind those not yet sent, dropping the sent.
  void AppendPending(const char* data, size_t size) {
    if (m_pendingAt == m_pending.size()) {
      m_pending.clear();
      m_pendingAt = 0;
    }
    m_pending.insert(m_pending.end(), data, data + size);
  }

  // Sends the encrypted bytes not yet out; SocketFull only without wait.
  SendOutcome SendPending(bool wait) {
    if (m_pendingAt < m_pending.size()) {
      const char* from = m_pending.data() + m_pendingAt;
      const size_t size = m_pending.size() - m_pendingAt;
      if (wait) {
        if (!Put(from, size)) {
          m_failure = m_call.timedOut ? "timed out" : "TLS send failed";
          return SendOutcome::Failed;
        }
        m_pendingAt = m_pending.size();
      } else {
        size_t sent = 0;
        if (!SendNow(m_socket, from, size, sent)) {
          m_failure = "TLS send failed";
          return SendOutcome::Failed;
        }
        m_pendingAt += sent;
        if (m_pendingAt < m_pending.size()) return SendOutcome::SocketFull;
      }
    }
    m_pending.clear();
    m_pendingAt = 0;
    return SendOutcome::AllOut;
  }

  // Makes a record of what was gathered and sends what is pending: as
  // SendPending.
  SendOutcome Flush(bool wait) {
    if (m_gathered.UnsentSize() > 0) {
      if (m_pendingAt < m_pending.size()) {
        const SendOutcome earlier = SendPending(wait);
        if (earlier != SendOutcome::AllOut) return earlier;
      }
      if (!EncryptGathered()) return SendOutcome::Failed;
    }
    return SendPending(wait);
  }

  // Makes a record of what small sends gathered, behind m_pending.
  bool EncryptGathered() {
    const size_t size = m_gathered.UnsentSize();
    if (size == 0) return true;
    const bool made = Encrypt(m_gathered.Unsent(), size);
    m_gathered.Sent(size);
    return made;
  }

  // One call of the handshake; sends what Schannel hands out and keeps the
  // bytes it did not use.
  SECURITY_STATUS Step(const char* input, size_t size, std::string& error) {
    SecBuffer in[2] = {{static_cast<ULONG>(size), SECBUFFER_TOKEN, const_cast<char*>(input)},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &out};
    ULONG flags = 0;
    SECURITY_STATUS status = InitializeSecurityContextA(
        &m_credentials->handle, m_phase != Phase::NoContext ? &m_context : nullptr, Target(), kContextFlags, 0, 0,
        input ? &inDescription : nullptr, 0, m_phase != Phase::NoContext ? nullptr : &m_context,
        &outDescription, &flags, nullptr);
    if (m_phase == Phase::NoContext && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED))
      m_phase = Phase::Handshaking;
    if (out.pvBuffer) {
      if (out.cbBuffer > 0 && !Put(static_cast<const char*>(out.pvBuffer), out.cbBuffer)) {
        error = m_call.timedOut ? "TLS handshake failed: no answer in time" : "TLS handshake failed: connection broken";
        status = SEC_E_INTERNAL_ERROR;
      }
      FreeContextBuffer(out.pvBuffer);
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) return status;
    if (input) {
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer <= m_in.size())
        m_in.erase(m_in.begin(), m_in.end() - in[1].cbBuffer);
      else
        m_in.clear();
    }
    return status;
  }

  bool ReadMore(std::string& error) {
    const int bound = Bound();
    // No time left: fail without looking, or a peer that keeps sending
    // would hold the call past its deadline.
    if (bound == 0 || (bound > 0 && !WaitSocket(m_socket, false, bound))) {
      m_call.timedOut = true;
      error = HandshakeDone() ? "timed out" : "TLS handshake failed: no answer in time";
      return false;
    }
    char buffer[16 * 1024 + 512];
    int n = recv(m_socket, buffer, sizeof buffer, 0);
    if (n == 0) {
      error = HandshakeDone() ? "the connection ended without a TLS close alert, so the data may be cut short"
                              : "TLS handshake failed: connection closed";
      if (HandshakeDone()) m_phase = Phase::Ended;
      return false;
    }
    if (n == SOCKET_ERROR) {
      error = HandshakeDone() ? "TLS receive failed" : "TLS handshake failed: connection broken";
      return false;
    }
    if (m_firstBytes.size() < 64)
      m_firstBytes.append(buffer, std::min<size_t>(static_cast<size_t>(n), 64 - m_firstBytes.size()));
    m_in.insert(m_in.end(), buffer, buffer + n);
    return true;
  }

  bool HandshakeDone() const { return m_phase >= Phase::Open; }

  // Whether the first record in m_in looks like a close alert from its
  // clear header: an alert record (TLS 1.2), or in TLS 1.3, where every
  // record says application data, one just long enough for an alert (two
  // bytes, the inner type, a 16-byte tag). Only asked of a record that
  // decrypted to nothing.
  bool HoldsCloseAlert() const {
    if (m_in.size() < 5) return false;
    const unsigned type = static_cast<unsigned char>(m_in[0]);
    const unsigned length = static_cast<unsigned>(static_cast<unsigned char>(m_in[3])) << 8 |
                            static_cast<unsigned char>(m_in[4]);
    return type == 21 || (type == 23 && length == 2 + 1 + 16);
  }

  // What decrypting the first whole record in m_in came to: plain bytes,
  // the peer's close or more records to decrypt (Progressed); a record not
  // whole yet, or nothing left (NeedsMore); an error (Failed).
  enum class Decryption { Progressed, NeedsMore, Failed };
  Decryption Decrypt() {
    SecBuffer buffers[4] = {{static_cast<ULONG>(m_in.size()), SECBUFFER_DATA, m_in.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    const bool closeAlert = HoldsCloseAlert();
    SECURITY_STATUS status = DecryptMessage(&m_context, &description, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Decryption::NeedsMore;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      m_phase = Phase::PeerClosed;
      m_in.clear();
      return Decryption::Progressed;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
      m_failure = "TLS receive failed (Schannel " + Hex(static_cast<unsigned long>(status)) + ")";
      return Decryption::Failed;
    }
    std::vector<char> plain, extra;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0)
        plain.assign(static_cast<char*>(b.pvBuffer), static_cast<char*>(b.pvBuffer) + b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0)
        extra.assign(static_cast<char*>(b.pvBuffer), static_cast<char*>(b.pvBuffer) + b.cbBuffer);
    }
    m_in.swap(extra);
    // Before TLS 1.3 the server's handshake messages after the first
    // handshake are a renegotiation, which could bring another certificate.
    if (status == SEC_I_RENEGOTIATE && !m_tls13) {
      m_renegotiationRefused = true;
      m_failure = "the server asked to renegotiate TLS, which is refused (it could change the certificate already "
                  "checked)";
      return Decryption::Failed;
    }
    if (status == SEC_I_RENEGOTIATE) {
      // TLS 1.3 messages after the handshake (session tickets): Schannel
      // wants them through the handshake call.
      std::string ignored;
      SECURITY_STATUS s = Step(m_in.empty() ? nullptr : m_in.data(), m_in.size(), ignored);
      if (FAILED(s)) {
        m_failure = "TLS receive failed (Schannel " + Hex(static_cast<unsigned long>(s)) + ")";
        return Decryption::Failed;
      }
    }
    m_lastRecordEmpty = status == SEC_E_OK && plain.empty();
    // Some Schannels (Wine's) hand the peer's close alert over as a record
    // that decrypts to nothing, not as SEC_I_CONTEXT_EXPIRED. It is the end
    // at once: a server may wait for our own alert before it closes.
    if (m_lastRecordEmpty && closeAlert) {
      m_phase = Phase::PeerClosed;
      m_in.clear();
      return Decryption::Progressed;
    }
    m_plain.swap(plain);
    m_plainAt = 0;
    return m_plain.empty() && m_in.empty() ? Decryption::NeedsMore : Decryption::Progressed;
  }

  bool CheckCertificate(const TlsOptions& options, std::string& error) {
    PCCERT_CONTEXT certificate = nullptr;
    if (QueryContextAttributesA(&m_context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK ||
        !certificate) {
      error = "the server sent no certificate";
      return false;
    }
    unsigned char digest[32];
    if (!Sha256(certificate->pbCertEncoded, certificate->cbCertEncoded, digest)) {
      CertFreeCertificateContext(certificate);
      error = "the server's certificate cannot be read";
      return false;
    }
    const bool trusted = JudgeCertificate(
        options, FormatFingerprint(digest), [&] { return ChainRefusal(certificate, options); }, error);
    CertFreeCertificateContext(certificate);
    return trusted;
  }

  // Why the system does not trust the certificate's chain for the peer;
  // empty when it does.
  std::string ChainRefusal(PCCERT_CONTEXT certificate, const TlsOptions& options) {
    // An address is checked against the certificate's IP entries here, the
    // chain by the system without a name.
    const std::string address = AddressBytes(options.peerName);
    std::string why;
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    LPSTR serverUsage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = serverUsage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chainPara, 0, nullptr,
                                 &chain)) {
      why = "its chain cannot be built";
    } else {
      std::wstring name = Wide(options.peerName);
      HTTPSPolicyCallbackData ssl{};
      ssl.cbStruct = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      if (address.empty()) {
        ssl.pwszServerName = name.data();
      } else {
        ssl.fdwChecks = kIgnoreNameMismatch;
      }
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS verdict{};
      verdict.cbSize = sizeof verdict;
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict))
        why = "its chain cannot be checked";
      else if (verdict.dwError != 0)
        why = ChainError(verdict.dwError);
      else if (!address.empty() && !NamesAddress(certificate, address))
        why = "it is not valid for the address " + options.peerName;
      CertFreeCertificateChain(chain);
    }
    return why;
  }

  SOCKET m_socket;
  std::shared_ptr<Credentials> m_credentials;
  std::string m_target;
  // How far the connection has come; each phase follows the one before.
  enum class Phase {
    NoContext,    // Schannel has made no context yet
    Handshaking,  // a context, no stream sizes yet
    Open,         // records go both ways
    Ended,        // the TCP connection ended, no close alert seen (yet)
    PeerClosed,   // the peer's close alert came: Receive gives 0
  };
  Phase m_phase = Phase::NoContext;
  CtxtHandle m_context{};
  SecPkgContext_StreamSizes m_sizes{};
  Deadline m_callDeadline;
  CallDeadline m_call;  // of the waiting call in progress
  std::vector<char> m_in;     // received, not yet decrypted
  std::vector<char> m_plain;  // decrypted, not yet handed out
  GatheredSends m_gathered;
  std::vector<char> m_pending;   // encrypted, not yet sent from m_pendingAt
  size_t m_pendingAt = 0;
  bool m_alertMade = false;  // our own close alert, which does not end the peer's direction
  size_t m_plainAt = 0;
  bool m_lastRecordEmpty = false;  // the last record decrypted to nothing
  bool m_tls13 = false;
  bool m_renegotiationRefused = false;
  std::string m_firstBytes;  // the start of what the server sent, for a reason
  std::string m_failure;
};

}  // namespace

std::unique_ptr<TlsConnection> StartTlsClient(intptr_t handle, const TlsOptions& options,
                                              const TlsConnection* resumeFrom, std::string& error,
                                              bool& timedOut) {
  timedOut = false;
  const auto* previous = dynamic_cast<const SchannelConnection*>(resumeFrom);
  std::shared_ptr<Credentials> credentials = previous ? previous->Creds() : NewCredentials(error);
  if (!credentials) return nullptr;
  auto connection =
      std::make_unique<SchannelConnection>(static_cast<SOCKET>(handle), std::move(credentials), options.peerName);
  if (!connection->Handshake(options, error, timedOut)) return nullptr;
  return connection;
}

}  // namespace platform
