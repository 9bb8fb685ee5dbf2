// The parts of the socket that are the same over every system's sockets.
#include "platform/net/Socket.h"
#include "platform/net/WaitBound.h"

namespace platform {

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

}  // namespace platform
