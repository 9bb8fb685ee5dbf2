// Shared by the Winsock files of this folder only.
#pragma once

#include <string>

#include "platform/base/AutomationTypes.h"
#include "platform/net/Socket.h"

namespace platform::win32 {

// The process takes one Winsock reference, on the first call of any thread;
// later calls only report whether that worked. Stop gives it back.
bool WinsockStart();
void WinsockStop();

// Set by the module's entry routine while it runs under the loader lock.
// Starting is then put off to the first real need (WSAStartup may load
// modules, which the lock forbids), and at process exit stopping is left
// to the system.
void SetInsideLoaderLock(bool inside);
void SetProcessEnding();

// The system's words for an error code, without the trailing line end.
std::string SystemText(unsigned long code);

// select() over a and, when given and open, b. milliseconds < 0 waits
// without limit.
// A socket whose connect failed counts as readable (its error shows on the
// next receive), as do a pending connection and the peer's close.
Ready WaitReadableFor(const TcpSocket& a, const TcpSocket* b, int milliseconds);

}  // namespace platform::win32
