// The copy steps every transfer is made of, and the whole-file copies
// through a buffer for systems (or sockets) where the kernel cannot move
// the bytes by itself.
#include "platform/net/DataSocket.h"

#include <memory>

#include "platform/net/LineChannel.h"
#include "platform/files/LocalFile.h"

namespace platform {

namespace {

// Reads the fault that the failed call left on the socket, so it must run before another call on
// that socket records a new one.
CopyOutcome FaultOutcome(const TcpSocket& socket) {
  return socket.Fault() == SocketFault::TimedOut ? CopyOutcome::TimedOut : CopyOutcome::DataFailed;
}

// Both places hold bytes already taken off the control socket, so a wait on its handle could sleep
// although a reply is here.
bool ReplyWaiting(const CopyWatch& watch) {
  return (watch.replies && watch.replies->Buffered() > 0) || (watch.control && watch.control->HasPendingTls());
}

}  // namespace

CopyOutcome AwaitData(TcpSocket& socket, bool writing, const CopyWatch& watch, const Deadline& step) {
  if (ReplyWaiting(watch)) return CopyOutcome::ServerSpoke;
  // A step whose time is up fails without looking: a peer that trickles
  // bytes no record or line completes would otherwise never run out.
  const int limit = step.LeftMs();
  // Comes after the ReplyWaiting check, so a reply already held is still reported as ServerSpoke
  // when the time is up.
  if (limit == 0) {
    socket.SetFault(SocketFault::TimedOut, "timed out");
    return CopyOutcome::TimedOut;
  }
  Ready ready;
  if (watch.control == nullptr || !watch.control->IsOpen()) {
    // Only the data connection: any sign of it lets the next step try.
    ready = writing ? WaitWritableOrReadableWithin(socket, socket, limit) : WaitReadableWithin(socket, nullptr, limit);
    // The data socket stands in both places, so Second only means that it is readable. Left as it
    // is, it would be reported as ServerSpoke though no control connection was watched.
    if (ready == Ready::Second) ready = Ready::First;
  } else {
    // When both are ready, an upload sees the reply first, since the readable side wins, while a
    // download goes on taking data, since the first socket wins.
    ready = writing ? WaitWritableOrReadableWithin(socket, *watch.control, limit)
                    : WaitReadableWithin(socket, watch.control, limit);
  }
  switch (ready) {
    case Ready::First:
      return CopyOutcome::Done;
    case Ready::Second:
      return CopyOutcome::ServerSpoke;
    case Ready::TimedOut:
      socket.SetFault(SocketFault::TimedOut, "timed out");
      return CopyOutcome::TimedOut;
    case Ready::Failed:
      break;
  }
  return CopyOutcome::DataFailed;
}

long ReceiveSome(TcpSocket& socket, void* data, size_t size, const CopyWatch& watch, CopyOutcome& why) {
  // Taken once for the whole loop: a wake-up that yields no bytes, such as part of a TLS record,
  // does not extend the time.
  const Deadline step = watch.waits.DataStep();
  for (;;) {
    const long n = socket.ReceiveWithoutWaiting(data, size);
    if (n >= 0) return n;
    // kNothingYet is negative too, so it has to be told apart from a real failure before the fault
    // is read.
    if (n != TcpSocket::kNothingYet) {
      why = FaultOutcome(socket);
      return -1;
    }
    why = AwaitData(socket, false, watch, step);
    if (why != CopyOutcome::Done) return -1;
  }
}

CopyOutcome SendEvery(TcpSocket& socket, const void* data, size_t size, const CopyWatch& watch,
                      unsigned long long& sent) {
  const char* bytes = static_cast<const char*>(data);
  Deadline step = watch.waits.DataStep();
  for (size_t done = 0; done < size;) {
    const long n = socket.SendWithoutWaiting(bytes + done, size - done);
    if (n < 0) return FaultOutcome(socket);
    if (n > 0) {
      done += static_cast<size_t>(n);
      sent += static_cast<unsigned long long>(n);
      // Progress renews the deadline, so the limit bounds each stretch without a byte sent and not
      // the whole buffer. A zero count leaves it running.
      step = watch.waits.DataStep();
      continue;
    }
    const CopyOutcome ready = AwaitData(socket, true, watch, step);
    if (ready != CopyOutcome::Done) return ready;
  }
  return CopyOutcome::Done;
}

CopyOutcome SendFileBuffered(TcpSocket& socket, LocalFile& file, unsigned long long& sent, TransferMeter* meter,
                             const CopyWatch& watch, std::string& fileError) {
  std::unique_ptr<char[]> buffer(new char[kSendPiece]);
  try {
    for (;;) {
      // Asked before each read, so a cancel leaves the file position in step with sent, and the
      // last piece is still reported before the end of the file is found.
      if (meter && !meter->Moved(sent)) return CopyOutcome::Cancelled;
      const size_t n = file.Read(buffer.get(), kSendPiece);
      if (n == 0) return CopyOutcome::Done;
      const unsigned long long before = sent;
      const CopyOutcome outcome = SendEvery(socket, buffer.get(), n, watch, sent);
      // With n = 32768 and 20000 bytes gone, the seek is 20000 - 32768 = -12768, which puts the
      // file back at the first unsent byte.
      if (outcome != CopyOutcome::Done) {
        // The unsent tail is read again first if the copy goes on.
        file.SeekRelative(static_cast<long long>(sent - before) - static_cast<long long>(n));
        return outcome;
      }
    }
  } catch (const FileError& e) {
    fileError = e.what();
    return CopyOutcome::LocalFailed;
  }
}

CopyOutcome ReceiveIntoFileBuffered(TcpSocket& socket, LocalFile& file, unsigned long long& received,
                                    TransferMeter* meter, const CopyWatch& watch, std::string& fileError) {
  std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  try {
    for (;;) {
      if (meter && !meter->Moved(received)) return CopyOutcome::Cancelled;
      CopyOutcome why = CopyOutcome::Done;
      const long n = ReceiveSome(socket, buffer.get(), kCopyBuffer, watch, why);
      if (n < 0) return why;
      // Done says only that the peer closed in an orderly way, not that the file is whole.
      if (n == 0) return CopyOutcome::Done;
      file.WriteAll(buffer.get(), static_cast<size_t>(n));
      // Counted only after the write succeeded, so a FileError leaves the failed piece out of
      // received. A ServerSpoke return holds no unwritten bytes, so nothing has to be put back.
      received += static_cast<unsigned long long>(n);
    }
  } catch (const FileError& e) {
    fileError = e.what();
    return CopyOutcome::LocalFailed;
  }
}

}  // namespace platform
