// The parts of the socket that are the same over every system's sockets.
#include "platform/Socket.h"

namespace platform {

// On false, part of the data may already have gone out, and the caller is not told how much.
bool TcpSocket::SendAll(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = Send(p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void TcpSocket::SetDeadlineFromNow(int milliseconds) {
  m_hasDeadline = true;
  m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

int TcpSocket::NextWaitMs() const {
  int wait = m_waitLimitMs > 0 ? m_waitLimitMs : -1;
  if (m_hasDeadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now()).count();
    // A passed deadline must give 0, since -1 means no bound.
    if (left < 0) left = 0;
    // A limit of 5000 with 1200 ms left gives 1200; without a limit, the time left is used.
    if (wait < 0 || left < wait) wait = static_cast<int>(left);
  }
  return wait;
}

}  // namespace platform
