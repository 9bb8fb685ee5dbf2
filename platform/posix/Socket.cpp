/*
 * TCP over IPv4 sockets, with an optional TLS connection on top. A socket object owns one
 * descriptor, which is created first and then either connected or set to listen; Accept fills
 * another object in the same way. Sending and receiving go through m_tls when it is set and
 * straight to the kernel otherwise. Calls that a signal interrupts are repeated, so that a handler
 * in the host process does not look like a network failure. The two wait functions poll a pair of
 * sockets without a time limit and answer with the position of the ready one.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

int Fd(intptr_t handle) { return static_cast<int>(handle); }

// Dotted text first; anything else is looked up by name, first address wins.
bool Resolve(const std::string& host, unsigned port, sockaddr_in& out) {
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port & 0xFFFFu));
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
  // The lookup would stop at an embedded NUL and resolve only the part of the name before it.
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  out.sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return true;
}

// Leaves address and port untouched when it fails.
bool AddressOf(int fd, bool peer, std::string& address, unsigned& port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0 || sa.sin_family != AF_INET) return false;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text)) return false;
  address = text;
  port = ntohs(sa.sin_port);
  return true;
}

// connect() interrupted by a signal goes on in the background; wait for it.
bool FinishInterruptedConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do rc = poll(&p, 1, -1);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return false;
  // Writable means only that the attempt has ended; SO_ERROR tells how, with 0 for connected.
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

// POSIX sockets need no set-up for the process, so there is nothing to undo either.
bool SocketLayerInit() { return true; }
void SocketLayerCleanup() {}

TcpSocket::~TcpSocket() { Close(); }

bool TcpSocket::Create() {
  Close();
  // Not bound here: connect() picks the local port itself, sharing ports
  // among different peers and taking back ones left in TIME_WAIT, where a
  // port bound in advance stays blocked for a minute after every upload. A
  // busy client would otherwise run out of ports. listen() binds by itself.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  m_handle = fd;
  return true;
}

bool TcpSocket::Connect(const std::string& host, unsigned port) {
  sockaddr_in sa;
  if (!IsOpen() || !Resolve(host, port, sa)) return false;
  if (connect(Fd(m_handle), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  return errno == EINTR && FinishInterruptedConnect(Fd(m_handle));
}

// True means only that the attempt was begun. The name lookup still waits, and the socket stays
// non-blocking until SetBlocking(true).
bool TcpSocket::StartConnect(const std::string& host, unsigned port) {
  sockaddr_in sa;
  if (!IsOpen() || !Resolve(host, port, sa) || !SetBlocking(false)) return false;
  if (connect(Fd(m_handle), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  // Any other error surfaces on the first send or receive.
  return true;
}

bool TcpSocket::SetBlocking(bool blocking) {
  // The present flags are read first so that only O_NONBLOCK changes.
  int flags = fcntl(Fd(m_handle), F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(Fd(m_handle), F_SETFL, flags) == 0;
}

// Takes a dotted address only and looks up no names. With port 0 the system picks a free one,
// which LocalAddress then tells.
bool TcpSocket::Bind(const std::string& address, unsigned port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port & 0xFFFFu));
  if (!IsOpen() || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
  return bind(Fd(m_handle), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// An unbound socket is bound to any address and a free port here.
bool TcpSocket::Listen(int backlog) { return IsOpen() && listen(Fd(m_handle), backlog) == 0; }

bool TcpSocket::Accept(TcpSocket& into) {
  if (!IsOpen()) return false;
  int fd;
  // ECONNABORTED means that a queued client left before it was accepted; the listener is still
  // good, so the next one is awaited.
  do fd = accept4(Fd(m_handle), nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) return false;
  // Closed only now, so a failed accept leaves the other object's connection as it was.
  into.Close();
  into.m_handle = fd;
  return true;
}

bool TcpSocket::LocalAddress(std::string& address, unsigned& port) const {
  return IsOpen() && AddressOf(Fd(m_handle), false, address, port);
}

bool TcpSocket::PeerAddress(std::string& address, unsigned& port) const {
  return IsOpen() && AddressOf(Fd(m_handle), true, address, port);
}

// May take fewer bytes than offered; the caller has to send the rest.
long TcpSocket::Send(const void* data, size_t size) {
  if (!IsOpen()) return -1;
  if (m_tls) return m_tls->Send(data, size, true);
  ssize_t n;
  // MSG_NOSIGNAL: a peer that has gone must not kill the host process.
  do n = send(Fd(m_handle), data, size, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<long>(n);
}

long TcpSocket::SendWithoutWaiting(const void* data, size_t size) {
  if (!IsOpen()) return -1;
  if (m_tls) return m_tls->Send(data, size, false);
  ssize_t n;
  do n = send(Fd(m_handle), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  // A full send buffer is no failure: 0 says that nothing was taken and the caller may try again
  // later.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  return static_cast<long>(n);
}

// 0 means that the peer has ended its side, -1 a failure.
long TcpSocket::Receive(void* data, size_t size) {
  if (!IsOpen()) return -1;
  if (m_tls) return m_tls->Receive(data, size, true);
  ssize_t n;
  do n = recv(Fd(m_handle), data, size, 0);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<long>(n);
}

long TcpSocket::ReceiveWithoutWaiting(void* data, size_t size) {
  if (!IsOpen()) return -1;
  if (m_tls) return m_tls->Receive(data, size, false);
  ssize_t n;
  do n = recv(Fd(m_handle), data, size, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  // Needs a value of its own, since 0 already stands for the end of the stream.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kNothingYet : -1;
  return static_cast<long>(n);
}

bool TcpSocket::SetSendBufferSize(int bytes) {
  // The size is a request: Linux doubles it for its own bookkeeping, 65536 becoming 131072, and
  // caps it at a system limit.
  return IsOpen() && setsockopt(Fd(m_handle), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool TcpSocket::SetReceiveBufferSize(int bytes) {
  return IsOpen() && setsockopt(Fd(m_handle), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

void TcpSocket::Close() {
  // The TLS connection works on the same descriptor number, so it goes before that number is
  // released for reuse.
  m_tls.reset();
  if (IsOpen()) {
    ::close(Fd(m_handle));
    m_handle = kInvalid;
  }
}

// Returns 0 for a, 1 for b and -1 on failure; a wins when both are ready. Poll sees only what is
// still in the kernel: bytes that a TLS connection has already decrypted do not wake it, so
// HasPending has to be asked first.
int WaitReadable(const TcpSocket& a, const TcpSocket& b) {
  pollfd p[2] = {{Fd(a.Handle()), POLLIN, 0}, {Fd(b.Handle()), POLLIN, 0}};
  int rc;
  do rc = poll(p, 2, -1);
  while (rc < 0 && errno == EINTR);
  if (rc <= 0) return -1;
  if (p[0].revents & (POLLNVAL)) return -1;
  // An error or a hang-up counts as readable, so that the next receive reports it.
  if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) return 0;
  if (p[1].revents & POLLNVAL) return -1;
  return 1;
}

int WaitWritableOrReadable(const TcpSocket& writable, const TcpSocket& readable) {
  pollfd p[2] = {{Fd(writable.Handle()), POLLOUT, 0}, {Fd(readable.Handle()), POLLIN, 0}};
  int rc;
  do rc = poll(p, 2, -1);
  while (rc < 0 && errno == EINTR);
  if (rc <= 0 || (p[0].revents | p[1].revents) & POLLNVAL) return -1;
  // The readable socket is looked at first: the other one is writable most of the time and would
  // otherwise hide it.
  if (p[1].revents & (POLLIN | POLLERR | POLLHUP)) return 1;
  if (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) return 0;
  return -1;
}

}  // namespace platform
