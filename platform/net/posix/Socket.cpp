#include "platform/net/Socket.h"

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
#include <vector>

#include "platform/net/SocketAddress.h"

namespace platform {

namespace {

int Fd(intptr_t handle) { return static_cast<int>(handle); }

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, not always in buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

using Address = socketaddress::Address<socklen_t>;

bool ResolveAll(const std::string& host, unsigned port, std::vector<Address>& out, std::string& why) {
  return socketaddress::ResolveAll(host, port, out, why, [](int rc) -> std::string {
    return rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
  });
}

bool AddressOf(int fd, bool peer, std::string& address, unsigned& port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return rc == 0 && socketaddress::NameOf(sa, address, port);
}

int FamilyOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return AF_UNSPEC;
  return sa.ss_family;
}

// 1 ready, 0 the time ran out, -1 error. milliseconds < 0 waits for ever;
// 0 means the time is already up and does not look: a peer that keeps
// sending must not keep a call alive past its deadline.
int WaitFor(int fd, short events, int milliseconds) {
  if (milliseconds == 0) return 0;
  pollfd p{fd, events, 0};
  int rc;
  do rc = poll(&p, 1, milliseconds);
  while (rc < 0 && errno == EINTR);
  return rc < 0 ? -1 : rc;
}

// Waits, within the call's next bound (wait < 0: none), until the socket is
// ready for events; false with TimedOut recorded when the bound ran out.
// A failed poll lets the call go on: its own error tells more.
bool WaitReady(const TcpSocket& socket, short events, int wait) {
  if (wait < 0 || WaitFor(Fd(socket.Handle()), events, wait) != 0) return true;
  socket.SetFault(SocketFault::TimedOut, "timed out");
  return false;
}

// The outcome of a connect already started: waits at most milliseconds.
// 1 connected, 0 the time ran out, -1 failed (errno set).
int FinishConnect(int fd, int milliseconds) {
  int ready = WaitFor(fd, POLLOUT, milliseconds);
  if (ready <= 0) return ready;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 1;
}

}  // namespace

bool SocketLayerInit() { return true; }
void SocketLayerCleanup() {}

std::string LastSystemErrorText() { return ErrnoText(errno); }

TcpSocket::~TcpSocket() { Close(); }

bool TcpSocket::CreateFamily(int family) {
  Close();
  // Not bound here: connect() picks the local port itself, sharing ports
  // among different peers and taking back ones left in TIME_WAIT, where a
  // port bound in advance stays blocked for a minute after every upload. A
  // busy client would otherwise run out of ports. listen() binds by itself.
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetFault(SocketFault::Failed, ErrnoText(errno));
    return false;
  }
  m_handle = fd;
  return true;
}

bool TcpSocket::Create() { return CreateFamily(AF_INET); }

bool TcpSocket::CreateLike(const TcpSocket& other) {
  int family = other.IsOpen() ? FamilyOf(Fd(other.m_handle)) : AF_UNSPEC;
  if (family != AF_INET && family != AF_INET6) {
    SetFault(SocketFault::Failed, "no connection to take the address family from");
    return false;
  }
  return CreateFamily(family);
}

bool TcpSocket::IsIPv6() const { return IsOpen() && FamilyOf(Fd(m_handle)) == AF_INET6; }

bool TcpSocket::Connect(const std::string& host, unsigned port) {
  std::vector<Address> addresses;
  std::string why;
  if (!ResolveAll(host, port, addresses, why)) {
    SetFault(SocketFault::NotResolved, why);
    return false;
  }
  return ConnectToAny(addresses);
}

bool TcpSocket::ConnectOnce(const void* address, unsigned length, int wait) {
  const int fd = Fd(m_handle);
  // With a bound the connect must not wait in the system call.
  if (wait >= 0 && !SetBlocking(false)) return false;
  const int rc = connect(fd, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length));
  // A blocking connect that a signal cut goes on by itself.
  const int outcome = rc == 0 ? 1 : (errno == EINPROGRESS || errno == EINTR) ? FinishConnect(fd, wait) : -1;
  if (outcome == 1) return wait < 0 || SetBlocking(true);
  if (outcome == 0)
    SetFault(SocketFault::TimedOut, "timed out");
  else
    SetFault(SocketFault::Failed, ErrnoText(errno));
  return false;
}

bool TcpSocket::StartConnect(const std::string& host, unsigned port) {
  std::vector<Address> addresses;
  std::string why;
  if (!ResolveAll(host, port, addresses, why)) {
    SetFault(SocketFault::NotResolved, why);
    return false;
  }
  const Address& to = addresses.front();
  if ((!IsOpen() || FamilyOf(Fd(m_handle)) != to.family()) && !CreateFamily(to.family())) return false;
  if (!SetBlocking(false)) return false;
  // Any error surfaces on the first send or receive.
  connect(Fd(m_handle), to.get(), to.length);
  return true;
}

bool TcpSocket::SetBlocking(bool blocking) {
  int flags = fcntl(Fd(m_handle), F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(Fd(m_handle), F_SETFL, flags) == 0;
}

bool TcpSocket::Bind(const std::string& address, unsigned port) {
  Address at;
  if (!IsOpen() || !socketaddress::FromText(FamilyOf(Fd(m_handle)) == AF_INET6, address, port, at)) return false;
  if (bind(Fd(m_handle), at.get(), at.length) == 0) return true;
  SetFault(SocketFault::Failed, ErrnoText(errno));
  return false;
}

// An unbound socket is bound to any address of its family and a free port here.
bool TcpSocket::Listen(int backlog) {
  if (IsOpen() && listen(Fd(m_handle), backlog) == 0) return true;
  SetFault(SocketFault::Failed, ErrnoText(errno));
  return false;
}

bool TcpSocket::Accept(TcpSocket& into) {
  if (!IsOpen()) return false;
  int fd;
  for (;;) {
    if (!WaitReady(*this, POLLIN, NextWaitMs())) return false;
    fd = accept4(Fd(m_handle), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) break;
  }
  if (fd < 0) {
    SetFault(SocketFault::Failed, ErrnoText(errno));
    return false;
  }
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

long TcpSocket::Send(const void* data, size_t size) {
  if (!IsOpen()) return -1;
  if (m_tls) return SendTls(data, size, NextWaitMs());
  for (;;) {
    const int wait = NextWaitMs();
    if (!WaitReady(*this, POLLOUT, wait)) return -1;
    // MSG_NOSIGNAL: a peer that has gone must not kill the host process.
    // With a limit the send itself must not wait beyond it.
    ssize_t n = send(Fd(m_handle), data, size, MSG_NOSIGNAL | (wait >= 0 ? MSG_DONTWAIT : 0));
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR || (wait >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      SetFault(SocketFault::TimedOut, "timed out");  // the system's own send limit
    else
      SetFault(SocketFault::Failed, ErrnoText(errno));
    return -1;
  }
}

long TcpSocket::SendWithoutWaiting(const void* data, size_t size) {
  if (!IsOpen()) return -1;
  if (m_tls) return m_tls->Send(data, size, false);
  ssize_t n;
  do n = send(Fd(m_handle), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    SetFault(SocketFault::Failed, ErrnoText(errno));
    return -1;
  }
  return static_cast<long>(n);
}

long TcpSocket::Receive(void* data, size_t size) {
  if (!IsOpen()) return -1;
  if (m_tls) return ReceiveTls(data, size, NextWaitMs());
  for (;;) {
    const int wait = NextWaitMs();
    if (!WaitReady(*this, POLLIN, wait)) return -1;
    ssize_t n = recv(Fd(m_handle), data, size, wait >= 0 ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR || (wait >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      SetFault(SocketFault::TimedOut, "timed out");  // the system's own receive limit
    else
      SetFault(SocketFault::Failed, ErrnoText(errno));
    return -1;
  }
}

long TcpSocket::ReceiveWithoutWaiting(void* data, size_t size) {
  if (!IsOpen()) return -1;
  if (m_tls) return m_tls->Receive(data, size, false);
  ssize_t n;
  do n = recv(Fd(m_handle), data, size, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingYet;
    SetFault(SocketFault::Failed, ErrnoText(errno));
    return -1;
  }
  return static_cast<long>(n);
}

bool TcpSocket::SetSendBufferSize(int bytes) {
  return IsOpen() && setsockopt(Fd(m_handle), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool TcpSocket::SetReceiveBufferSize(int bytes) {
  return IsOpen() && setsockopt(Fd(m_handle), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

void TcpSocket::Close() {
  m_tls.reset();
  if (IsOpen()) {
    ::close(Fd(m_handle));
    m_handle = kInvalid;
  }
}

Ready WaitReadable(const TcpSocket& a, const TcpSocket& b) {
  pollfd p[2] = {{Fd(a.Handle()), POLLIN, 0}, {Fd(b.Handle()), POLLIN, 0}};
  int rc;
  do rc = poll(p, 2, -1);
  while (rc < 0 && errno == EINTR);
  if (rc <= 0) return Ready::Failed;
  if (p[0].revents & (POLLNVAL)) return Ready::Failed;
  if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) return Ready::First;
  if (p[1].revents & POLLNVAL) return Ready::Failed;
  return Ready::Second;
}

Ready WaitWritableOrReadableWithin(const TcpSocket& writable, const TcpSocket& readable, int milliseconds) {
  pollfd p[2] = {{Fd(writable.Handle()), POLLOUT, 0}, {Fd(readable.Handle()), POLLIN, 0}};
  int rc;
  do rc = poll(p, 2, milliseconds < 0 ? -1 : milliseconds);
  while (rc < 0 && errno == EINTR);
  if (rc == 0) return Ready::TimedOut;
  if (rc < 0 || (p[0].revents | p[1].revents) & POLLNVAL) return Ready::Failed;
  if (p[1].revents & (POLLIN | POLLERR | POLLHUP)) return Ready::Second;
  if (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) return Ready::First;
  return Ready::Failed;
}

Ready WaitWritableOrReadable(const TcpSocket& writable, const TcpSocket& readable) {
  return WaitWritableOrReadableWithin(writable, readable, -1);
}

}  // namespace platform
