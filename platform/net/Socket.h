// Blocking TCP sockets over IPv4 and IPv6: the only door to the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/tls/Tls.h"
#include "platform/base/WaitBound.h"

namespace platform {

// Readies the socket layer for the calling thread; false when it cannot be
// made ready. Safe to call any number of times.
bool SocketLayerInit();
// Releases what module start took (Windows: the WSAStartup reference).
void SocketLayerCleanup();

// Why the last failed call on a socket failed.
enum class SocketFault {
  None,
  NotResolved,  // the host text is no address and no name that resolves
  TimedOut,     // a wait ran out of the socket's limit
  Failed,       // the system reported an error (ErrorText() has its words)
  TlsRefused,   // TLS refused what the peer asked for (a renegotiation)
};

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // An IPv4 stream socket on any local address, with a port the system
  // chooses (at the latest when it connects or listens).
  bool Create();
  // A stream socket of the same address family as other (a listener for a
  // data connection beside the control connection's family).
  bool CreateLike(const TcpSocket& other);
  // Host as an IPv4 or IPv6 literal (an IPv6 one also in brackets), else
  // every address the name resolves to, tried in the resolver's order until
  // one connects; the socket is remade in each address's family as needed.
  // Only the low 16 bits of port are used. Blocks until connected or failed,
  // each attempt at most the wait limit.
  bool Connect(const std::string& host, unsigned port);
  // Starts a connection to the first address of host without waiting; a
  // failure shows on the first Send or Receive after SetBlocking(true).
  // False only when no attempt could be started (bad address text, no socket).
  bool StartConnect(const std::string& host, unsigned port);
  bool SetBlocking(bool blocking);
  // Binds to the local address given as numeric text of the socket's family,
  // port 0 for a free one.
  bool Bind(const std::string& address, unsigned port);
  // Binds an unbound socket to any address and a free port first.
  bool Listen(int backlog);
  // Waits (at most the wait limit) for one connection and attaches it to into.
  bool Accept(TcpSocket& into);

  // Numeric address text (dotted IPv4, or IPv6 without brackets, a
  // link-local one with "%" and its zone's number) and host-order port.
  bool LocalAddress(std::string& address, unsigned& port) const;
  bool PeerAddress(std::string& address, unsigned& port) const;
  // Whether the socket is an IPv6 one.
  bool IsIPv6() const;

  // 0 (the default): no wait has a time limit. Otherwise each later
  // Connect attempt, Accept, Send and Receive waits at most milliseconds,
  // then fails with Fault() TimedOut. The limit stays through Create.
  void SetWaitLimit(int milliseconds) { m_waitLimitMs = milliseconds; }
  int WaitLimit() const { return m_waitLimitMs; }
  // Until ClearDeadline, all waits together end by deadline (and each
  // still within the wait limit): the bound of one whole reply, or of one
  // connect over every address of a name. Once it has passed, a call that
  // would wait fails with TimedOut even when bytes are there to take.
  void SetDeadline(const Deadline& deadline) { m_deadline = deadline; }
  void ClearDeadline() { m_deadline = Deadline(); }

  // Why the last call that failed did, and the system's words for it.
  // A call that succeeds leaves both alone.
  SocketFault Fault() const { return m_fault; }
  const std::string& ErrorText() const { return m_errorText; }

  // One send; the count sent (may be short), or -1 on error.
  long Send(const void* data, size_t size);
  // Sends every byte; false on error.
  bool SendAll(const void* data, size_t size);
  // One send that never waits: the count sent (may be short), 0 when the
  // send buffer is full, -1 on error.
  long SendWithoutWaiting(const void* data, size_t size);
  // One receive: at least one byte, 0 when the peer closed, -1 on error.
  long Receive(void* data, size_t size);
  // One receive that never waits: as Receive, or kNothingYet when no byte
  // has arrived.
  static constexpr long kNothingYet = -2;
  long ReceiveWithoutWaiting(void* data, size_t size);

  bool SetSendBufferSize(int bytes);
  bool SetReceiveBufferSize(int bytes);

  void Close();
  bool IsOpen() const { return m_handle != kInvalid; }

  // For the few callers that must wait on several sockets at once.
  intptr_t Handle() const { return m_handle; }

  // TLS ------------------------------------------------------------------
  // Runs a TLS client handshake over the connected socket (resuming
  // resumeFrom's session when given); from then on Send, SendAll,
  // SendWithoutWaiting and Receive carry TLS records, and Receive returns 0
  // only after the peer's close alert (an end without one is an error).
  // False with error saying why (Fault() TimedOut when the handshake ran
  // out of options.handshake); the socket then stays plain and connected.
  bool StartTls(const TlsOptions& options, const TcpSocket* resumeFrom, std::string& error);
  bool IsEncrypted() const { return m_tls != nullptr; }
  // Sends what the TLS layer gathered and the TLS close alert, without
  // waiting (all out at once on a plain socket).
  SendOutcome SendCloseAlertWithoutWaiting();
  // Decrypted bytes waiting inside the TLS layer, which no wait sees.
  bool HasPendingTls() const;
  // Why TLS last failed on this socket (a cut connection, a bad record);
  // empty when it did not.
  std::string TlsFailure() const;

  // The milliseconds the next wait may take: -1 none, else the wait limit
  // cut to what is left before the deadline (0 when it has passed).
  int NextWaitMs() const { return NextWait(m_waitLimitMs, m_deadline); }
  // Records a failure for Fault() and ErrorText().
  void SetFault(SocketFault fault, std::string text) const {
    m_fault = fault;
    m_errorText = std::move(text);
  }

 private:
  bool CreateFamily(int family);
  // Connect's walk over every address of a name, the same on every system
  // (SocketAddress.h): each in a socket of its family until one connects.
  template <class Address>
  bool ConnectToAny(const std::vector<Address>& addresses);
  // One attempt of it, the system's part: connected within wait
  // milliseconds (< 0: no limit), else false with the fault recorded.
  bool ConnectOnce(const void* address, unsigned length, int wait);
  // Records why the TLS layer's last call failed.
  void SetTlsFault() const;
  // A waiting Send or Receive over TLS: the whole call within wait
  // milliseconds (-1: no bound, 0: none left), a failure recorded.
  long SendTls(const void* data, size_t size, int wait);
  long ReceiveTls(void* data, size_t size, int wait);

  static constexpr intptr_t kInvalid = -1;
  intptr_t m_handle = kInvalid;
  int m_waitLimitMs = 0;
  Deadline m_deadline;
  mutable SocketFault m_fault = SocketFault::None;
  mutable std::string m_errorText;
  std::unique_ptr<TlsConnection> m_tls;  // ended before the handle closes
};

// What a wait on two sockets found: the first ready, the second, the time
// ran out, or the wait itself failed.
enum class Ready { First, Second, TimedOut, Failed };

// Waits without a time limit until a or b is readable (data, a pending
// connection, or the peer's close); a wins when both are.
Ready WaitReadable(const TcpSocket& a, const TcpSocket& b);
// Waits without a time limit until `writable` can take more bytes (or has
// failed) or `readable` has something to read; `readable` wins when both are.
Ready WaitWritableOrReadable(const TcpSocket& writable, const TcpSocket& readable);
// As WaitWritableOrReadable, ending after milliseconds (< 0: no limit).
Ready WaitWritableOrReadableWithin(const TcpSocket& writable, const TcpSocket& readable, int milliseconds);

// The text of the calling thread's last system error (errno, or the last
// error code on Windows), for messages about local files and the like.
std::string LastSystemErrorText();

}  // namespace platform
