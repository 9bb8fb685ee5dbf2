#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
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

bool IsSocketErrno(int e) {
  return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == EAGAIN || e == EWOULDBLOCK ||
         e == ETIMEDOUT || e == ECONNABORTED || e == ENOTSOCK || e == EHOSTUNREACH || e == ENETDOWN ||
         e == ENETUNREACH || e == ECONNREFUSED;
}

// sendfile has no MSG_NOSIGNAL: hold SIGPIPE back on this thread for the
// call and swallow one that our own send raised.
class QuietPipe {
 public:
  QuietPipe() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &m_old);
  }
  ~QuietPipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!m_wasPending && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }

 private:
  sigset_t m_old;
  bool m_wasPending = false;
};

constexpr size_t kBigChunk = 1 << 20;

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
  if (n < 0 || ::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error == 0) return true;
  char buffer[256];
  socket.SetFault(SocketFault::Failed, strerror_r(error, buffer, sizeof buffer));
  return false;
}

int WaitReadableWithin(const TcpSocket& a, const TcpSocket* b, int milliseconds) {
  pollfd p[2] = {{Fd(a), POLLIN, 0}, {b ? Fd(*b) : -1, POLLIN, 0}};
  int n;
  do n = ::poll(p, b ? 2 : 1, milliseconds);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (n == 0) return -2;
  if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return 0;
  if (p[0].revents & POLLNVAL) return -1;
  if (b && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) return 1;
  return -1;
}

void WakeBlockedReceive(TcpSocket& socket) noexcept {
  // Only the receiving half: shutting down the sending half would tell the
  // peer that an upload is complete.
  if (socket.IsOpen()) ::shutdown(Fd(socket), SHUT_RD);
}

void ResetOnClose(TcpSocket& socket) {
  if (!socket.IsOpen()) return;
  linger abort{1, 0};
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

bool ShutdownSending(TcpSocket& socket) { return socket.IsOpen() && ::shutdown(Fd(socket), SHUT_WR) == 0; }

long SendQuietly(TcpSocket& socket, const void* data, size_t size) {
  // Send never raises SIGPIPE and honours the socket's wait limit.
  return socket.Send(data, size);
}

CopyOutcome SendFileContents(TcpSocket& socket, LocalFile& file, unsigned long long& sent, TransferMeter* meter) {
  // The kernel would send the file's bytes as they are.
  if (socket.IsEncrypted()) return SendFileBuffered(socket, file, sent, meter);
  QuietPipe quiet;
  const size_t piece = meter && meter->Told() ? TransferMeter::kWatchedPiece : kBigChunk;
  for (;;) {
    if (meter && !meter->Moved(sent)) return CopyOutcome::Stopped;
    ssize_t n = ::sendfile(Fd(socket), Fd(file), nullptr, piece);
    if (n > 0) {
      sent += static_cast<unsigned long long>(n);
      continue;
    }
    if (n == 0) return CopyOutcome::Done;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return CopyOutcome::TimedOut;
    // Nothing sent yet and the pair is one sendfile cannot serve.
    if ((errno == EINVAL || errno == ENOSYS) && sent == 0) return SendFileBuffered(socket, file, sent, meter);
    return IsSocketErrno(errno) ? CopyOutcome::SocketError : CopyOutcome::FileError;
  }
}

CopyOutcome ReceiveIntoFile(TcpSocket& socket, LocalFile& file, unsigned long long& received, TransferMeter* meter) {
  if (socket.IsEncrypted()) return ReceiveIntoFileBuffered(socket, file, received, meter);
  Pipe pipe;
  if (!pipe.ok()) return ReceiveIntoFileBuffered(socket, file, received, meter);
  for (;;) {
    if (meter && !meter->Moved(received)) return CopyOutcome::Stopped;
    // Whole chunks even while watched: a receive returns what has come.
    ssize_t n = ::splice(Fd(socket), nullptr, pipe.in(), nullptr, kBigChunk, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && received == 0)
      return ReceiveIntoFileBuffered(socket, file, received, meter);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return CopyOutcome::TimedOut;
    if (n < 0) return CopyOutcome::SocketError;
    if (n == 0) return CopyOutcome::Done;
    for (ssize_t left = n; left > 0;) {
      ssize_t k = ::splice(pipe.out(), nullptr, Fd(file), nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        // A file system without splice support: drain the pipe by hand.
        if (k < 0 && errno == EINVAL) {
          char buffer[65536];
          ssize_t r = ::read(pipe.out(), buffer, sizeof buffer);
          if (r <= 0) return CopyOutcome::FileError;
          try {
            file.WriteAll(buffer, static_cast<size_t>(r));
          } catch (const FileError&) {
            return CopyOutcome::FileError;
          }
          k = r;
        } else {
          return CopyOutcome::FileError;
        }
      }
      left -= k;
    }
    received += static_cast<unsigned long long>(n);
  }
}

}  // namespace platform
