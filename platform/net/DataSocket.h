// Data-connection helpers beyond the plain socket: time-limited waits for
// callers that want them, and whole-file copies between a socket and a
// local file done by the system where it can (no bytes through user space).
#pragma once

#include <string>

#include "platform/files/LocalFile.h"
#include "platform/net/Socket.h"
#include "platform/net/TransferWatch.h"
#include "platform/base/WaitBound.h"

namespace platform {

// Every later send and receive on socket fails (-1) once it has waited
// milliseconds; 0 removes the limit.
bool SetSocketTimeLimit(TcpSocket& socket, int milliseconds);
// Waits at most milliseconds for a connection started by StartConnect to
// complete; false when it failed or the time ran out (the socket's Fault()
// tells which).
bool WaitConnected(TcpSocket& socket, int milliseconds);
// As WaitReadable, but b may be null and the wait ends after milliseconds
// (0: just looks, TimedOut when nothing is there).
Ready WaitReadableWithin(const TcpSocket& a, const TcpSocket* b, int milliseconds);

// Makes the coming Close() abort the connection (the peer sees a reset, not
// an orderly end), so a half-sent upload cannot pass for a whole one.
void ResetOnClose(TcpSocket& socket);

// Ends our direction of the connection (TCP FIN) and keeps it readable.
bool ShutdownSending(TcpSocket& socket);

// How a copy over a data connection ended. Cancelled: the meter's transfer
// was cancelled. TimedOut: a wait for the data connection ran out.
// ServerSpoke: a reply came on the control connection (the copy can go on
// once the caller has read it). DataFailed: the data connection failed.
// LocalFailed: the local side failed (its words in the FileError).
enum class CopyOutcome { Done, Cancelled, TimedOut, ServerSpoke, DataFailed, LocalFailed };

class LineReader;

// What a copy watches while it waits for the data connection: the control
// connection, where any reply ends the wait (a server that gives up says
// so there and may never close the data connection), and the bound of each
// wait. Without control only the data connection is waited on.
struct CopyWatch {
  const TcpSocket* control = nullptr;
  // The control connection's reader: a reply it holds already no wait sees.
  const LineReader* replies = nullptr;
  // Each step (one receive of what comes, one send until a byte more has
  // gone) ends by its DataStep deadline, however the bytes are cut.
  WaitPolicy waits;
};

// Each copy tells the meter, when given, the running count after every
// piece and stops when it answers false; sends go in pieces of
// TransferMeter::kWatchedPiece while a handler listens. The counts are in
// and out: a copy that ended with ServerSpoke goes on where it stopped when
// called again. A copy with a watch makes the socket non-blocking for its
// duration and waits only when the data connection would block.

// Sends the file from its current position to its end. FileError from the
// file is caught: LocalFailed, its words in fileError.
CopyOutcome SendFileContents(TcpSocket& socket, LocalFile& file, unsigned long long& sent, TransferMeter* meter,
                             const CopyWatch& watch, std::string& fileError);
// Receives until the peer closes and writes everything to file.
CopyOutcome ReceiveIntoFile(TcpSocket& socket, LocalFile& file, unsigned long long& received, TransferMeter* meter,
                            const CopyWatch& watch, std::string& fileError);

// The steps the copies are made of, for callers whose bytes pass through
// the program (a listing, a line-end conversion, a running checksum).
// One receive of what has come, waiting (watched) until something has: the
// count, 0 when the peer closed, or -1 with why.
long ReceiveSome(TcpSocket& socket, void* data, size_t size, const CopyWatch& watch, CopyOutcome& why);
// Sends every byte, waiting (watched) whenever the socket takes no more;
// sent grows by what went out.
CopyOutcome SendEvery(TcpSocket& socket, const void* data, size_t size, const CopyWatch& watch,
                      unsigned long long& sent);

// Waits, watched and at most until step, until the data connection can
// take more (writing) or has something: Done when it can, else why not.
CopyOutcome AwaitData(TcpSocket& socket, bool writing, const CopyWatch& watch, const Deadline& step);

// The two whole-file copies through a buffer: what the kernel's copy falls
// back to, and every upload (sends of kSendPiece kept the servers measured
// busier than larger ones or sendfile did).
constexpr size_t kCopyBuffer = 256 * 1024;
constexpr size_t kSendPiece = 32 * 1024;
CopyOutcome SendFileBuffered(TcpSocket& socket, LocalFile& file, unsigned long long& sent, TransferMeter* meter,
                             const CopyWatch& watch, std::string& fileError);
CopyOutcome ReceiveIntoFileBuffered(TcpSocket& socket, LocalFile& file, unsigned long long& received,
                                    TransferMeter* meter, const CopyWatch& watch, std::string& fileError);

// One send of at most size bytes that never raises a signal when the peer
// has gone: the count sent, or -1.
long SendQuietly(TcpSocket& socket, const void* data, size_t size);

}  // namespace platform
