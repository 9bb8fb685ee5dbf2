// Data-connection helpers beyond the plain socket: time-limited waits for
// callers that want them, and whole-file copies between a socket and a
// local file done by the system where it can (no bytes through user space).
#pragma once

#include <string>

#include "platform/files/LocalFile.h"
#include "platform/net/Socket.h"
#include "platform/net/TransferWatch.h"

namespace platform {

// Every later send and receive on socket fails (-1) once it has waited
// milliseconds; 0 removes the limit.
bool SetSocketTimeLimit(TcpSocket& socket, int milliseconds);
// Waits at most milliseconds for a connection started by StartConnect to
// complete; false when it failed or the time ran out (the socket's Fault()
// tells which).
bool WaitConnected(TcpSocket& socket, int milliseconds);
// As WaitReadable, but b may be null and the wait ends after milliseconds
// (0: just looks). 0 for a, 1 for b, -2 when the time ran out, -1 on error.
// When both are readable, a wins.
int WaitReadableWithin(const TcpSocket& a, const TcpSocket* b, int milliseconds);

// Makes the coming Close() abort the connection (the peer sees a reset, not
// an orderly end), so a half-sent upload cannot pass for a whole one.
void ResetOnClose(TcpSocket& socket);

// Ends our direction of the connection (TCP FIN) and keeps it readable.
bool ShutdownSending(TcpSocket& socket);

// Stopped: the meter's transfer was cancelled. TimedOut: a send or receive
// waited longer than the socket's limit.
enum class CopyOutcome { Done, SocketError, FileError, Stopped, TimedOut };

// With a meter, each copy tells it the running count after every piece and
// stops when it answers false; sends go in pieces of
// TransferMeter::kWatchedPiece while a handler listens (a send waits until
// its piece is gone, a receive returns what has come). Without a meter a
// copy goes as fast as it can.

// Sends the file from its current position to its end.
CopyOutcome SendFileContents(TcpSocket& socket, LocalFile& file, unsigned long long& sent,
                             TransferMeter* meter = nullptr);
// Receives until the peer closes and writes everything to file.
CopyOutcome ReceiveIntoFile(TcpSocket& socket, LocalFile& file, unsigned long long& received,
                            TransferMeter* meter = nullptr);

// The same through a plain buffer, one chunk at a time: what the two above
// fall back to where the kernel cannot copy by itself.
CopyOutcome SendFileBuffered(TcpSocket& socket, LocalFile& file, unsigned long long& sent,
                             TransferMeter* meter = nullptr);
CopyOutcome ReceiveIntoFileBuffered(TcpSocket& socket, LocalFile& file, unsigned long long& received,
                                    TransferMeter* meter = nullptr);

// One send of at most size bytes that never raises a signal when the peer
// has gone: the count sent, or -1.
long SendQuietly(TcpSocket& socket, const void* data, size_t size);

}  // namespace platform
