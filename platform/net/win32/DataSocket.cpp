// Data-connection helpers over Winsock. The copies go through a buffer:
// TransmitFile would spare the copy but is limited on client editions of
// the system, and a buffered loop behaves the same everywhere.
#include "platform/net/DataSocket.h"

#include "platform/base/AutomationTypes.h"

#include <climits>
#include <memory>

#include "platform/net/win32/WinsockLayer.h"

namespace platform {
namespace {

SOCKET Sock(const TcpSocket& s) { return static_cast<SOCKET>(s.Handle()); }

// Waits for a non-blocking connect to finish; true when it succeeded.
bool AwaitConnect(SOCKET s, int milliseconds) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  int n = select(0, nullptr, &writable, &failed, milliseconds < 0 ? nullptr : &limit);
  if (n <= 0 || FD_ISSET(s, &failed)) return false;
  int error = 0;
  int len = sizeof error;
  return getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error == 0;
}

}  // namespace

bool SetSocketTimeLimit(TcpSocket& socket, int milliseconds) {
  if (!socket.IsOpen() || milliseconds < 0) return false;
  DWORD limit = static_cast<DWORD>(milliseconds);
  const char* value = reinterpret_cast<const char*>(&limit);
  return setsockopt(Sock(socket), SOL_SOCKET, SO_RCVTIMEO, value, sizeof limit) == 0 &&
         setsockopt(Sock(socket), SOL_SOCKET, SO_SNDTIMEO, value, sizeof limit) == 0;
}

bool WaitConnected(TcpSocket& socket, int milliseconds) {
  if (!socket.IsOpen()) return false;
  if (!AwaitConnect(Sock(socket), milliseconds)) {
    // AwaitConnect does not say which; a second look without waiting does.
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(Sock(socket), &writable);
    timeval none{0, 0};
    int error = 0;
    int len = sizeof error;
    getsockopt(Sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
    if (error == 0 && select(0, nullptr, &writable, nullptr, &none) == 0)
      socket.SetFault(SocketFault::TimedOut, "timed out");
    else
      socket.SetFault(SocketFault::Failed, win32::SystemText(static_cast<unsigned long>(error)));
    return false;
  }
  return socket.SetBlocking(true);
}

Ready WaitReadableWithin(const TcpSocket& a, const TcpSocket* b, int milliseconds) {
  return win32::WaitReadableFor(a, b, milliseconds);
}

void WakeBlockedReceive(TcpSocket& socket) noexcept {
  // Only the receiving half: shutting down the sending half would tell the
  // peer that an upload is complete.
  if (socket.IsOpen()) shutdown(Sock(socket), SD_RECEIVE);
}

void ResetOnClose(TcpSocket& socket) {
  if (!socket.IsOpen()) return;
  linger abort{1, 0};
  setsockopt(Sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
}

bool ShutdownSending(TcpSocket& socket) { return socket.IsOpen() && shutdown(Sock(socket), SD_SEND) == 0; }

long SendQuietly(TcpSocket& socket, const void* data, size_t size) {
  // No signal exists to raise here; a plain send is already quiet.
  return socket.Send(data, size);
}

CopyOutcome SendFileContents(TcpSocket& socket, LocalFile& file, unsigned long long& sent, TransferMeter* meter,
                             const CopyWatch& watch, std::string& fileError) {
  return SendFileBuffered(socket, file, sent, meter, watch, fileError);
}

CopyOutcome ReceiveIntoFile(TcpSocket& socket, LocalFile& file, unsigned long long& received, TransferMeter* meter,
                            const CopyWatch& watch, std::string& fileError) {
  return ReceiveIntoFileBuffered(socket, file, received, meter, watch, fileError);
}

}  // namespace platform
