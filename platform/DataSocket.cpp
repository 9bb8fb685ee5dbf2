// The plain copy loops between a file and a socket, for systems (or
// files) where the kernel cannot move the bytes by itself.
#include "platform/DataSocket.h"

#include <memory>

#include "platform/LocalFile.h"

namespace platform {

namespace {
constexpr size_t kCopyBuffer = 1 << 20;
}  // namespace

// sent is added to, not reset, and counts only bytes the socket took; after a failed send the file
// may have been read further than that.
CopyOutcome SendFileBuffered(TcpSocket& socket, LocalFile& file, unsigned long long& sent) {
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  for (;;) {
    size_t n;
    try {
      n = file.Read(buffer.get(), kCopyBuffer);
    } catch (const FileError&) {
      return CopyOutcome::FileError;
    }
    if (n == 0) return CopyOutcome::Done;
    // With n = 1000 and a short send of k = 600, the next pass sends 400 bytes from offset 600.
    for (size_t done = 0; done < n;) {
      long k = SendQuietly(socket, buffer.get() + done, n - done);
      // Zero ends the copy too, because done would not advance.
      if (k <= 0) return socket.Fault() == SocketFault::TimedOut ? CopyOutcome::TimedOut : CopyOutcome::SocketError;
      done += static_cast<size_t>(k);
      sent += static_cast<unsigned long long>(k);
    }
  }
}

CopyOutcome ReceiveIntoFileBuffered(TcpSocket& socket, LocalFile& file, unsigned long long& received) {
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  for (;;) {
    long n = socket.Receive(buffer.get(), kCopyBuffer);
    if (n < 0) return socket.Fault() == SocketFault::TimedOut ? CopyOutcome::TimedOut : CopyOutcome::SocketError;
    if (n == 0) return CopyOutcome::Done;
    try {
      file.WriteAll(buffer.get(), static_cast<size_t>(n));
    } catch (const FileError&) {
      return CopyOutcome::FileError;
    }
    // Counted after the write, so a block that failed is left out even if part of it reached the
    // file.
    received += static_cast<unsigned long long>(n);
  }
}

}  // namespace platform
