/*
 * Moves a data connection's bytes on Linux and sets how its socket waits, wakes and closes. A
 * download goes from socket to pipe to file by splice, without passing through a buffer here; an
 * encrypted socket, a failed pipe or a refused first splice hands it to the buffered copy, which
 * uploads take as well. During the splice loop the socket is non-blocking, so the waiting is done
 * in AwaitData under the watch's step limit. Splice errors on the connection are recorded on the
 * socket, those on the file in fileError.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/net/DataSocket.h"

namespace platform {
namespace {

int Fd(const TcpSocket& s) { return static_cast<int>(s.Handle()); }
int Fd(const LocalFile& f) { return static_cast<int>(f.Handle()); }

// Both the pipe size asked for and the most one splice takes from the socket: 1048576 bytes.
constexpr size_t kBigChunk = 1 << 20;

// Owns both ends of a pipe; when none could be made both are -1, so ok() is false and nothing is
// closed.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(m_fd, O_CLOEXEC) != 0) m_fd[0] = m_fd[1] = -1;
    else ::fcntl(m_fd[1], F_SETPIPE_SZ, static_cast<int>(kBigChunk));  // a hint; may be refused
  }
  ~Pipe() {
    if (m_fd[0] >= 0) ::close(m_fd[0]);
    if (m_fd[1] >= 0) ::close(m_fd[1]);
  }
  bool ok() const { return m_fd[0] >= 0; }
  int in() const { return m_fd[1]; }
  int out() const { return m_fd[0]; }

 private:
  int m_fd[2];
};

}  // namespace

bool SetSocketTimeLimit(TcpSocket& socket, int milliseconds) {
  if (!socket.IsOpen() || milliseconds < 0) return false;
  // 1500 ms becomes 1 s and 500000 microseconds; 0 removes the limit, since a zero timeval means
  // no timeout.
  timeval tv{milliseconds / 1000, static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
  return ::setsockopt(Fd(socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(Fd(socket), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool WaitConnected(TcpSocket& socket, int milliseconds) {
  if (!socket.IsOpen()) return false;
  pollfd p{Fd(socket), POLLOUT, 0};
  int n;
  do n = ::poll(&p, 1, milliseconds);
  while (n < 0 && errno == EINTR);
  if (n == 0) {
    socket.SetFault(SocketFault::TimedOut, "timed out");
    return false;
  }
  int error = 0;
  socklen_t len = sizeof error;
  // Writable only says that the connect has ended; SO_ERROR says how. If poll failed, getsockopt
  // is skipped and errno is still poll's.
  if (n < 0 || ::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error == 0) return true;
  char buffer[256];
  socket.SetFault(SocketFault::Failed, strerror_r(error, buffer, sizeof buffer));
  return false;
}

Ready WaitReadableWithin(const TcpSocket& a, const TcpSocket* b, int milliseconds) {
  pollfd p[2] = {{Fd(a), POLLIN, 0}, {b ? Fd(*b) : -1, POLLIN, 0}};
  int n;
  do n = ::poll(p, b ? 2 : 1, milliseconds);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Ready::Failed;
  if (n == 0) return Ready::TimedOut;
  // Hangup and error count as ready, so that the caller's next receive meets them. When both
  // sockets are ready, a wins.
  if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return Ready::First;
  if (p[0].revents & POLLNVAL) return Ready::Failed;
  if (b && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) return Ready::Second;
  return Ready::Failed;
}

void WakeBlockedReceive(TcpSocket& socket) noexcept {
  // Only the receiving half: shutting down the sending half would tell the
  // peer that an upload is complete.
  if (socket.IsOpen()) ::shutdown(Fd(socket), SHUT_RD);
}

void ResetOnClose(TcpSocket& socket) {
  if (!socket.IsOpen()) return;
  // Linger on with zero seconds: close drops unsent data and resets the connection instead of
  // ending it in order.
  linger abort{1, 0};
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

bool ShutdownSending(TcpSocket& socket) { return socket.IsOpen() && ::shutdown(Fd(socket), SHUT_WR) == 0; }

long SendQuietly(TcpSocket& socket, const void* data, size_t size) {
  // Send never raises SIGPIPE and honours the socket's wait limit.
  return socket.Send(data, size);
}

namespace {

// A watched copy waits in poll, not in the system call that moves the bytes.
class NonBlockingFor {
 public:
  NonBlockingFor(TcpSocket& socket, bool on) : m_socket(socket), m_on(on) {
    if (m_on) m_socket.SetBlocking(false);
  }
  // Runs on every way out of the copy and leaves the socket blocking, whatever its mode was
  // before.
  ~NonBlockingFor() {
    if (m_on) m_socket.SetBlocking(true);
  }
  NonBlockingFor(const NonBlockingFor&) = delete;
  NonBlockingFor& operator=(const NonBlockingFor&) = delete;

 private:
  TcpSocket& m_socket;
  bool m_on;
};

std::string ErrnoWords(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

CopyOutcome SendFileContents(TcpSocket& socket, LocalFile& file, unsigned long long& sent, TransferMeter* meter,
                             const CopyWatch& watch, std::string& fileError) {
  // Not sendfile: on loopback against proftpd and vsftpd it took 1.2 to 1.4
  // times as long as sends of 4 to 64 KiB from a buffer (docs/benchmarks.md).
  return SendFileBuffered(socket, file, sent, meter, watch, fileError);
}

CopyOutcome ReceiveIntoFile(TcpSocket& socket, LocalFile& file, unsigned long long& received, TransferMeter* meter,
                            const CopyWatch& watch, std::string& fileError) {
  // Splice takes the bytes as they come off the connection, which here would be ciphertext.
  if (socket.IsEncrypted()) return ReceiveIntoFileBuffered(socket, file, received, meter, watch, fileError);
  Pipe pipe;
  if (!pipe.ok()) return ReceiveIntoFileBuffered(socket, file, received, meter, watch, fileError);
  NonBlockingFor mode(socket, true);
  const unsigned flags = SPLICE_F_MOVE | SPLICE_F_MORE | SPLICE_F_NONBLOCK;
  for (;;) {
    if (meter && !meter->Moved(received)) return CopyOutcome::Cancelled;
    // Whole chunks even while a handler listens: a receive returns what has come.
    ssize_t n = ::splice(Fd(socket), nullptr, pipe.in(), nullptr, kBigChunk, flags);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      // With nothing received yet, the buffered copy can still start at the first byte.
      if ((error == EINVAL || error == ENOSYS) && received == 0)
        return ReceiveIntoFileBuffered(socket, file, received, meter, watch, fileError);
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // The pipe is empty at each new receive, so this error means the socket has no data, not
        // that the pipe is full.
        const CopyOutcome ready = AwaitData(socket, false, watch, watch.waits.DataStep());
        if (ready != CopyOutcome::Done) return ready;
        continue;
      }
      socket.SetFault(SocketFault::Failed, ErrnoWords(error));
      return CopyOutcome::DataFailed;
    }
    if (n == 0) return CopyOutcome::Done;
    for (ssize_t left = n; left > 0;) {
      ssize_t k = ::splice(pipe.out(), nullptr, Fd(file), nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == EINVAL) {
        // A file system without splice support: drain the pipe by hand.
        char buffer[65536];
        // Takes at most 65536 bytes, then the loop tries splice again: with 100000 left, a full
        // read leaves 34464.
        const ssize_t r = ::read(pipe.out(), buffer, sizeof buffer);
        if (r <= 0) {
          fileError = "write: the data could not be moved";
          return CopyOutcome::LocalFailed;
        }
        try {
          file.WriteAll(buffer, static_cast<size_t>(r));
        } catch (const FileError& e) {
          fileError = e.what();
          return CopyOutcome::LocalFailed;
        }
        k = r;
      } else if (k <= 0) {
        // A splice that moved nothing sets no errno, so EIO stands in.
        fileError = "write: " + ErrnoWords(k < 0 ? errno : EIO);
        return CopyOutcome::LocalFailed;
      }
      left -= k;
    }
    // Counted only when the whole chunk has left the pipe; the next Moved reports it, even if the
    // data then ends.
    received += static_cast<unsigned long long>(n);
  }
}

}  // namespace platform
