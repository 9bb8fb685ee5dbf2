// Blocking IPv4 TCP sockets: the only door to the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <memory>
#include <string>

#include "platform/Tls.h"

namespace platform {

// Readies the socket layer for the calling thread; false when it cannot be
// made ready. Safe to call any number of times.
bool SocketLayerInit();
// Releases what module start took (Windows: the WSAStartup reference).
void SocketLayerCleanup();

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // An IPv4 stream socket on any local address, with a port the system
  // chooses (at the latest when it connects or listens).
  bool Create();
  // Host as dotted IPv4 text, else resolved by name (first address). Only
  // the low 16 bits of port are used. Blocks until connected or failed.
  bool Connect(const std::string& host, unsigned port);
  // Starts a connection without waiting; a failure shows on the first
  // Send or Receive after SetBlocking(true). False only when no attempt
  // could be started (bad address text, no socket).
  bool StartConnect(const std::string& host, unsigned port);
  bool SetBlocking(bool blocking);
  // Binds to the local address given as dotted text, port 0 for a free one.
  bool Bind(const std::string& address, unsigned port);
  // Binds an unbound socket to any address and a free port first.
  bool Listen(int backlog);
  // Waits without a limit for one connection and attaches it to into.
  bool Accept(TcpSocket& into);

  // Dotted-decimal address and host-order port.
  bool LocalAddress(std::string& address, unsigned& port) const;
  bool PeerAddress(std::string& address, unsigned& port) const;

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
  // False with error saying why; the socket then stays plain and connected.
  bool StartTls(const TlsOptions& options, const TcpSocket* resumeFrom, std::string& error);
  bool IsEncrypted() const { return m_tls != nullptr; }
  // Sends the TLS close alert; true at once on a plain socket.
  bool SendCloseAlert();
  // Decrypted bytes waiting inside the TLS layer, which no wait sees.
  bool HasPendingTls() const;
  // Why TLS last failed on this socket (a cut connection, a bad record);
  // empty when it did not.
  std::string TlsFailure() const;

 private:
  static constexpr intptr_t kInvalid = -1;
  intptr_t m_handle = kInvalid;
  std::unique_ptr<TlsConnection> m_tls;  // ended before the handle closes
};

// Waits without a time limit until a or b is readable (data, a pending
// connection, or the peer's close). Returns 0 for a, 1 for b, -1 on error.
int WaitReadable(const TcpSocket& a, const TcpSocket& b);
// Waits without a time limit until `writable` can take more bytes (or has
// failed) or `readable` has something to read. Returns 0 for the first, 1
// for the second (which wins when both are ready), -1 on error.
int WaitWritableOrReadable(const TcpSocket& writable, const TcpSocket& readable);

}  // namespace platform
