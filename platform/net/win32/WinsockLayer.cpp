/*
 * Holds the process's one Winsock reference and waits with select() for one or two sockets to
 * become readable. Starting and stopping share a flag under a reader/writer lock. Two atomic flags
 * override them: one makes a start report success without starting anything, the other makes a
 * stop do nothing.
 */
#include "platform/net/win32/WinsockLayer.h"

#include <atomic>

namespace platform::win32 {

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;
bool g_started = false;  // guarded by g_lock
std::atomic<bool> g_insideLoaderLock{false};
std::atomic<bool> g_processEnding{false};

}  // namespace

void SetInsideLoaderLock(bool inside) { g_insideLoaderLock = inside; }
void SetProcessEnding() { g_processEnding = true; }

bool WinsockStart() {
  // Put off, not refused: the next call outside the lock starts it.
  if (g_insideLoaderLock) return true;
  AcquireSRWLockShared(&g_lock);
  bool started = g_started;
  ReleaseSRWLockShared(&g_lock);
  if (started) return true;
  AcquireSRWLockExclusive(&g_lock);
  // Looked at again because another thread may have started Winsock between the two locks. A
  // failed start leaves the flag false, so the next call tries again.
  if (!g_started) {
    WSADATA data;
    g_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  started = g_started;
  ReleaseSRWLockExclusive(&g_lock);
  return started;
}

void WinsockStop() {
  if (g_processEnding) return;
  AcquireSRWLockExclusive(&g_lock);
  if (g_started) {
    WSACleanup();
    g_started = false;
  }
  ReleaseSRWLockExclusive(&g_lock);
}

Ready WaitReadableFor(const TcpSocket& a, const TcpSocket* b, int milliseconds) {
  if (!a.IsOpen()) return Ready::Failed;
  const SOCKET sa = static_cast<SOCKET>(a.Handle());
  const bool withB = b != nullptr && b->IsOpen();
  const SOCKET sb = withB ? static_cast<SOCKET>(b->Handle()) : INVALID_SOCKET;
  fd_set readable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(sa, &readable);
  FD_SET(sa, &failed);
  if (withB) {
    FD_SET(sb, &readable);
    FD_SET(sb, &failed);
  }
  // 2500 ms becomes 2 s and 500000 us; a negative time never uses this limit.
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  int n = select(0, &readable, nullptr, &failed, milliseconds < 0 ? nullptr : &limit);
  if (n == SOCKET_ERROR) return Ready::Failed;
  if (n == 0) return Ready::TimedOut;
  // When both sockets are ready, a is reported and b waits for a later call.
  if (FD_ISSET(sa, &readable) || FD_ISSET(sa, &failed)) return Ready::First;
  if (withB && (FD_ISSET(sb, &readable) || FD_ISSET(sb, &failed))) return Ready::Second;
  return Ready::Failed;
}

}  // namespace platform::win32
