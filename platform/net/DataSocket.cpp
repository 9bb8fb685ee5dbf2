// The plain copy loops between a file and a socket, for systems (or
// files) where the kernel cannot move the bytes by itself.
#include "platform/net/DataSocket.h"

#include <memory>

#include "platform/files/LocalFile.h"

namespace platform {

namespace {
constexpr size_t kCopyBuffer = 1 << 20;
}  // namespace

CopyOutcome SendFileBuffered(TcpSocket& socket, LocalFile& file, unsigned long long& sent, TransferMeter* meter) {
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  const size_t piece = meter && meter->Told() ? TransferMeter::kWatchedPiece : kCopyBuffer;
  for (;;) {
    if (meter && !meter->Moved(sent)) return CopyOutcome::Stopped;
    size_t n;
    try {
      n = file.Read(buffer.get(), piece);
    } catch (const FileError&) {
      return CopyOutcome::FileError;
    }
    if (n == 0) return CopyOutcome::Done;
    for (size_t done = 0; done < n;) {
      long k = SendQuietly(socket, buffer.get() + done, n - done);
      if (k <= 0) return socket.Fault() == SocketFault::TimedOut ? CopyOutcome::TimedOut : CopyOutcome::SocketError;
      done += static_cast<size_t>(k);
      sent += static_cast<unsigned long long>(k);
    }
  }
}

CopyOutcome ReceiveIntoFileBuffered(TcpSocket& socket, LocalFile& file, unsigned long long& received,
                                    TransferMeter* meter) {
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  for (;;) {
    if (meter && !meter->Moved(received)) return CopyOutcome::Stopped;
    long n = socket.Receive(buffer.get(), kCopyBuffer);
    if (n < 0) return socket.Fault() == SocketFault::TimedOut ? CopyOutcome::TimedOut : CopyOutcome::SocketError;
    if (n == 0) return CopyOutcome::Done;
    try {
      file.WriteAll(buffer.get(), static_cast<size_t>(n));
    } catch (const FileError&) {
      return CopyOutcome::FileError;
    }
    received += static_cast<unsigned long long>(n);
  }
}

}  // namespace platform
