// Blocking TCP sockets over Winsock 2, IPv4 and IPv6.
#include "platform/net/Socket.h"

#include "platform/base/AutomationTypes.h"  // winsock2.h and windows.h, in that order
#include <ws2tcpip.h>

#include <climits>
#include <cstring>
#include <vector>

#include "platform/net/SocketAddress.h"
#include "platform/net/win32/WinsockLayer.h"

namespace platform {

namespace {

// A SOCKET is a pointer-sized unsigned handle (64 bits in the 64-bit
// build), not an int; the handle field keeps it whole.
static_assert(sizeof(SOCKET) <= sizeof(intptr_t));
static_assert(static_cast<intptr_t>(INVALID_SOCKET) == -1);

SOCKET Sock(intptr_t handle) { return static_cast<SOCKET>(handle); }

int Chunk(size_t size) { return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size); }

std::string CodeText(DWORD code) { return win32::SystemText(code); }

}  // namespace

std::string win32::SystemText(unsigned long code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = n > 0 && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' ||
                             result.back() == '.'))
    result.pop_back();
  return result;
}

namespace {

using Address = socketaddress::Address<int>;

bool ResolveAll(const std::string& host, unsigned port, std::vector<Address>& out, std::string& why) {
  return socketaddress::ResolveAll(host, port, out, why,
                                   [](int rc) { return CodeText(static_cast<DWORD>(rc)); });
}

bool AddressOf(SOCKET s, bool peer, std::string& address, unsigned& port) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  int rc = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  return rc == 0 && socketaddress::NameOf(sa, address, port);
}

int FamilyOf(SOCKET s) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // An unbound socket has no name yet; its protocol info still tells.
    WSAPROTOCOL_INFOW info{};
    int size = sizeof info;
    if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &size) != 0) return AF_UNSPEC;
    return info.iAddressFamily;
  }
  return sa.ss_family;
}

// 1 ready, 0 the time ran out, -1 error. milliseconds < 0 waits for ever;
// 0 means the time is already up and does not look.
// writing: wait for room to send (or a finished connect) rather than data.
int WaitFor(SOCKET s, bool writing, int milliseconds) {
  if (milliseconds == 0) return 0;
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  int n = select(0, writing ? nullptr : &ready, writing ? &ready : nullptr, &failed, milliseconds < 0 ? nullptr : &limit);
  if (n == SOCKET_ERROR) return -1;
  return n == 0 ? 0 : 1;
}

// Waits, within the call's next bound (wait < 0: none), until the socket
// can take bytes (writing) or has some; false with TimedOut recorded when
// the bound ran out.
bool WaitReady(const TcpSocket& socket, bool writing, int wait) {
  if (wait < 0 || WaitFor(Sock(socket.Handle()), writing, wait) != 0) return true;
  socket.SetFault(SocketFault::TimedOut, "timed out");
  return false;
}

}  // namespace

bool SocketLayerInit() { return win32::WinsockStart(); }
void SocketLayerCleanup() { win32::WinsockStop(); }

std::string LastSystemErrorText() { return CodeText(GetLastError()); }

TcpSocket::~TcpSocket() { Close(); }

bool TcpSocket::CreateFamily(int family) {
  Close();
  // A socket made before any Connect (a test, a listener) still needs the
  // layer; the first call takes the process's one reference.
  if (!win32::WinsockStart()) {
    SetFault(SocketFault::Failed, "the socket layer is not available");
    return false;
  }
  // Not inherited by child processes the host may start.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) s = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    SetFault(SocketFault::Failed, CodeText(static_cast<DWORD>(WSAGetLastError())));
    return false;
  }
  // Not bound here: connect() picks the local port itself and can reuse
  // ports left in TIME_WAIT, which a port bound in advance cannot. Listen
  // binds an unbound socket first.
  m_handle = static_cast<intptr_t>(s);
  return true;
}

bool TcpSocket::Create() { return CreateFamily(AF_INET); }

bool TcpSocket::CreateLike(const TcpSocket& other) {
  int family = other.IsOpen() ? FamilyOf(Sock(other.m_handle)) : AF_UNSPEC;
  if (family != AF_INET && family != AF_INET6) {
    SetFault(SocketFault::Failed, "no connection to take the address family from");
    return false;
  }
  return CreateFamily(family);
}

bool TcpSocket::IsIPv6() const { return IsOpen() && FamilyOf(Sock(m_handle)) == AF_INET6; }

bool TcpSocket::Connect(const std::string& host, unsigned port) {
  std::vector<Address> addresses;
  std::string why;
  if (!win32::WinsockStart()) {
    SetFault(SocketFault::Failed, "the socket layer is not available");
    return false;
  }
  if (!ResolveAll(host, port, addresses, why)) {
    SetFault(SocketFault::NotResolved, why);
    return false;
  }
  return ConnectToAny(addresses);
}

bool TcpSocket::ConnectOnce(const void* address, unsigned length, int wait) {
  const SOCKET s = Sock(m_handle);
  // With a bound the connect must not wait in the system call.
  if (wait >= 0 && !SetBlocking(false)) return false;
  int outcome = 1;
  if (connect(s, static_cast<const sockaddr*>(address), static_cast<int>(length)) != 0) {
    outcome = WSAGetLastError() == WSAEWOULDBLOCK ? WaitFor(s, true, wait) : -1;
    if (outcome == 1) {
      int error = 0;
      int len = sizeof error;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0 || error != 0) {
        WSASetLastError(error);
        outcome = -1;
      }
    }
  }
  if (outcome == 1) return wait < 0 || SetBlocking(true);
  if (outcome == 0)
    SetFault(SocketFault::TimedOut, "timed out");
  else
    SetFault(SocketFault::Failed, CodeText(static_cast<DWORD>(WSAGetLastError())));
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
  if ((!IsOpen() || FamilyOf(Sock(m_handle)) != to.family()) && !CreateFamily(to.family())) return false;
  if (!SetBlocking(false)) return false;
  // WSAEWOULDBLOCK is the usual answer; any real error surfaces on the
  // first send or receive.
  connect(Sock(m_handle), to.get(), to.length);
  return true;
}

bool TcpSocket::SetBlocking(bool blocking) {
  if (!IsOpen()) return false;
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(Sock(m_handle), FIONBIO, &nonBlocking) == 0;
}

bool TcpSocket::Bind(const std::string& address, unsigned port) {
  Address at;
  if (!IsOpen() || !socketaddress::FromText(FamilyOf(Sock(m_handle)) == AF_INET6, address, port, at)) return false;
  if (bind(Sock(m_handle), at.get(), at.length) == 0) return true;
  SetFault(SocketFault::Failed, CodeText(static_cast<DWORD>(WSAGetLastError())));
  return false;
}

bool TcpSocket::Listen(int backlog) {
  if (!IsOpen()) return false;
  // Winsock, unlike BSD sockets, does not bind a listener by itself.
  sockaddr_storage bound{};
  int len = sizeof bound;
  if (getsockname(Sock(m_handle), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    sockaddr_storage any{};
    int anyLength;
    if (FamilyOf(Sock(m_handle)) == AF_INET6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(any);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_any;
      anyLength = sizeof(sockaddr_in6);
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(any);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_ANY);
      anyLength = sizeof(sockaddr_in);
    }
    if (bind(Sock(m_handle), reinterpret_cast<sockaddr*>(&any), anyLength) != 0) {
      SetFault(SocketFault::Failed, CodeText(static_cast<DWORD>(WSAGetLastError())));
      return false;
    }
  }
  if (listen(Sock(m_handle), backlog) == 0) return true;
  SetFault(SocketFault::Failed, CodeText(static_cast<DWORD>(WSAGetLastError())));
  return false;
}

bool TcpSocket::Accept(TcpSocket& into) {
  if (!IsOpen()) return false;
  const int wait = NextWaitMs();
  SOCKET s;
  for (;;) {
    if (!WaitReady(*this, false, wait)) return false;
    s = accept(Sock(m_handle), nullptr, nullptr);
    // A connection reset while it waited in the queue is dropped, not fatal.
    if (s != INVALID_SOCKET || (WSAGetLastError() != WSAECONNRESET && WSAGetLastError() != WSAEINTR)) break;
  }
  if (s == INVALID_SOCKET) {
    SetFault(SocketFault::Failed, CodeText(static_cast<DWORD>(WSAGetLastError())));
    return false;
  }
  // The listener may be non-blocking; the accepted socket inherits that.
  u_long nonBlocking = 0;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  into.Close();
  into.m_handle = static_cast<intptr_t>(s);
  return true;
}

bool TcpSocket::LocalAddress(std::string& address, unsigned& port) const {
  return IsOpen() && AddressOf(Sock(m_handle), false, address, port);
}

bool TcpSocket::PeerAddress(std::string& address, unsigned& port) const {
  return IsOpen() && AddressOf(Sock(m_handle), true, address, port);
}

long TcpSocket::Send(const void* data, size_t size) {
  if (!IsOpen()) return -1;
  const int wait = NextWaitMs();
  if (m_tls) return SendTls(data, size, wait);
  if (!WaitReady(*this, true, wait)) return -1;
  // select said there is room: a send of what fits does not wait long.
  int n = send(Sock(m_handle), static_cast<const char*>(data), Chunk(size), 0);
  if (n != SOCKET_ERROR) return static_cast<long>(n);
  const int error = WSAGetLastError();
  SetFault(error == WSAETIMEDOUT ? SocketFault::TimedOut : SocketFault::Failed, CodeText(static_cast<DWORD>(error)));
  return -1;
}

long TcpSocket::SendWithoutWaiting(const void* data, size_t size) {
  if (!IsOpen()) return -1;
  if (m_tls) return m_tls->Send(data, size, false);
  // Winsock has no per-call non-blocking flag: the socket is switched for
  // the one call.
  const SOCKET s = Sock(m_handle);
  u_long on = 1, off = 0;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return -1;
  int n = send(s, static_cast<const char*>(data), Chunk(size), 0);
  const int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  ioctlsocket(s, FIONBIO, &off);
  if (n == SOCKET_ERROR) {
    if (error == WSAEWOULDBLOCK) return 0;
    SetFault(SocketFault::Failed, CodeText(static_cast<DWORD>(error)));
    return -1;
  }
  return static_cast<long>(n);
}

long TcpSocket::Receive(void* data, size_t size) {
  if (!IsOpen()) return -1;
  const int wait = NextWaitMs();
  if (m_tls) return ReceiveTls(data, size, wait);
  if (!WaitReady(*this, false, wait)) return -1;
  int n = recv(Sock(m_handle), static_cast<char*>(data), Chunk(size), 0);
  if (n != SOCKET_ERROR) return static_cast<long>(n);
  const int error = WSAGetLastError();
  SetFault(error == WSAETIMEDOUT ? SocketFault::TimedOut : SocketFault::Failed, CodeText(static_cast<DWORD>(error)));
  return -1;
}

long TcpSocket::ReceiveWithoutWaiting(void* data, size_t size) {
  if (!IsOpen()) return -1;
  if (m_tls) return m_tls->Receive(data, size, false);
  // Looks first rather than switching the socket's mode for the one call.
  const SOCKET s = Sock(m_handle);
  fd_set readable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(s, &readable);
  FD_SET(s, &failed);
  timeval now{0, 0};
  const int ready = select(0, &readable, nullptr, &failed, &now);
  if (ready == SOCKET_ERROR) return -1;
  if (ready == 0) return kNothingYet;
  return Receive(data, size);
}

bool TcpSocket::SetSendBufferSize(int bytes) {
  return IsOpen() &&
         setsockopt(Sock(m_handle), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool TcpSocket::SetReceiveBufferSize(int bytes) {
  return IsOpen() &&
         setsockopt(Sock(m_handle), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

void TcpSocket::Close() {
  m_tls.reset();
  if (IsOpen()) {
    closesocket(Sock(m_handle));
    m_handle = kInvalid;
  }
}

Ready WaitReadable(const TcpSocket& a, const TcpSocket& b) {
  return win32::WaitReadableFor(a, &b, -1);
}

Ready WaitWritableOrReadableWithin(const TcpSocket& writable, const TcpSocket& readable, int milliseconds) {
  if (!writable.IsOpen() || !readable.IsOpen()) return Ready::Failed;
  const SOCKET w = static_cast<SOCKET>(writable.Handle());
  const SOCKET r = static_cast<SOCKET>(readable.Handle());
  fd_set canWrite, canRead, failed;
  FD_ZERO(&canWrite);
  FD_ZERO(&canRead);
  FD_ZERO(&failed);
  FD_SET(w, &canWrite);
  FD_SET(w, &failed);
  FD_SET(r, &canRead);
  FD_SET(r, &failed);
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  int n = select(0, &canRead, &canWrite, &failed, milliseconds < 0 ? nullptr : &limit);
  if (n == SOCKET_ERROR) return Ready::Failed;
  if (n == 0) return Ready::TimedOut;
  if (FD_ISSET(r, &canRead) || FD_ISSET(r, &failed)) return Ready::Second;
  if (FD_ISSET(w, &canWrite) || FD_ISSET(w, &failed)) return Ready::First;
  return Ready::Failed;
}

Ready WaitWritableOrReadable(const TcpSocket& writable, const TcpSocket& readable) {
  return WaitWritableOrReadableWithin(writable, readable, -1);
}

}  // namespace platform
