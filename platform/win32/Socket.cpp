// Blocking IPv4 TCP sockets over Winsock 2.
#include "platform/Socket.h"

#include "platform/AutomationTypes.h"  // winsock2.h and windows.h, in that order
#include <ws2tcpip.h>

#include <climits>
#include <cstring>

#include "platform/win32/WinsockLayer.h"

namespace platform {

namespace {

// A SOCKET is a pointer-sized unsigned handle (64 bits in the 64-bit
// build), not an int; the handle field keeps it whole.
static_assert(sizeof(SOCKET) <= sizeof(intptr_t));
static_assert(static_cast<intptr_t>(INVALID_SOCKET) == -1);

SOCKET Sock(intptr_t handle) { return static_cast<SOCKET>(handle); }

int Chunk(size_t size) { return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size); }

}  // namespace

namespace win32 {

// Dotted text first; anything else is looked up by name, first address wins.
bool Resolve(const std::string& host, unsigned port, sockaddr_in& out) {
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<u_short>(port & 0xFFFFu));
  if (host.find('\0') != std::string::npos) return false;
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  out.sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return true;
}

}  // namespace win32

namespace {

bool AddressOf(SOCKET s, bool peer, std::string& address, unsigned& port) {
  sockaddr_in sa{};
  int len = sizeof sa;
  int rc = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0 || sa.sin_family != AF_INET) return false;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text)) return false;
  address = text;
  port = ntohs(sa.sin_port);
  return true;
}

}  // namespace

bool SocketLayerInit() { return win32::WinsockStart(); }
void SocketLayerCleanup() { win32::WinsockStop(); }

TcpSocket::~TcpSocket() { Close(); }

bool TcpSocket::Create() {
  Close();
  // A socket made before any Connect (a test, a listener) still needs the
  // layer; the first call takes the process's one reference.
  if (!win32::WinsockStart()) return false;
  // Not inherited by child processes the host may start.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  // Not bound here: connect() picks the local port itself and can reuse
  // ports left in TIME_WAIT, which a port bound in advance cannot. Listen
  // binds an unbound socket first.
  m_handle = static_cast<intptr_t>(s);
  return true;
}

bool TcpSocket::Connect(const std::string& host, unsigned port) {
  sockaddr_in sa;
  if (!IsOpen() || !win32::Resolve(host, port, sa)) return false;
  return connect(Sock(m_handle), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool TcpSocket::StartConnect(const std::string& host, unsigned port) {
  sockaddr_in sa;
  if (!IsOpen() || !win32::Resolve(host, port, sa) || !SetBlocking(false)) return false;
  // WSAEWOULDBLOCK is the usual answer; any real error surfaces on the
  // first send or receive.
  connect(Sock(m_handle), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return true;
}

bool TcpSocket::SetBlocking(bool blocking) {
  if (!IsOpen()) return false;
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(Sock(m_handle), FIONBIO, &nonBlocking) == 0;
}

bool TcpSocket::Bind(const std::string& address, unsigned port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port & 0xFFFFu));
  if (!IsOpen() || address.find('\0') != std::string::npos ||
      inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    return false;
  return bind(Sock(m_handle), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool TcpSocket::Listen(int backlog) {
  if (!IsOpen()) return false;
  // Winsock, unlike BSD sockets, does not bind a listener by itself.
  sockaddr_in bound{};
  int len = sizeof bound;
  if (getsockname(Sock(m_handle), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(Sock(m_handle), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
  }
  return listen(Sock(m_handle), backlog) == 0;
}

bool TcpSocket::Accept(TcpSocket& into) {
  if (!IsOpen()) return false;
  SOCKET s;
  // A connection reset while it waited in the queue is dropped, not fatal.
  do s = accept(Sock(m_handle), nullptr, nullptr);
  while (s == INVALID_SOCKET && (WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAEINTR));
  if (s == INVALID_SOCKET) return false;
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
  if (m_tls) return m_tls->Send(data, size, true);
  int n = send(Sock(m_handle), static_cast<const char*>(data), Chunk(size), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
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
  const bool full = n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK;
  ioctlsocket(s, FIONBIO, &off);
  if (n == SOCKET_ERROR) return full ? 0 : -1;
  return static_cast<long>(n);
}

long TcpSocket::Receive(void* data, size_t size) {
  if (!IsOpen()) return -1;
  if (m_tls) return m_tls->Receive(data, size, true);
  int n = recv(Sock(m_handle), static_cast<char*>(data), Chunk(size), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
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

int WaitReadable(const TcpSocket& a, const TcpSocket& b) {
  return win32::WaitReadableFor(a, &b, -1);
}

int WaitWritableOrReadable(const TcpSocket& writable, const TcpSocket& readable) {
  if (!writable.IsOpen() || !readable.IsOpen()) return -1;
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
  if (select(0, &canRead, &canWrite, &failed, nullptr) == SOCKET_ERROR) return -1;
  if (FD_ISSET(r, &canRead) || FD_ISSET(r, &failed)) return 1;
  if (FD_ISSET(w, &canWrite) || FD_ISSET(w, &failed)) return 0;
  return -1;
}

}  // namespace platform
