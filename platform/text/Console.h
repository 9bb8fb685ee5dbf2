// The host's standard streams: whether each goes to a terminal (where bytes
// can be control sequences the terminal obeys) or to a file or pipe; its
// width; and the user's interrupt.
#pragma once

namespace platform {

enum class StandardStream { Output, Error };

bool IsTerminal(StandardStream stream);
// The width of the terminal behind stream in columns; 80 when it cannot be
// told.
int TerminalColumns(StandardStream stream);

// From now on the user's interrupt (Ctrl-C) calls handler instead of ending
// the program, once: a second interrupt ends it as usual. handler must be
// async-signal-safe (on POSIX it runs in a signal handler, on Windows on a
// thread of the system's).
void CatchInterrupt(void (*handler)());
// The interrupt ends the program again.
void ReleaseInterrupt();

}  // namespace platform
