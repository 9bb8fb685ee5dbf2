// The host's standard streams: whether each goes to a terminal (where bytes
// can be control sequences the terminal obeys) or to a file or pipe; its
// width; and the user's interrupt.
#pragma once

#include <string>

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

// What the velkftp command of the Linux build needs beyond the streams.
// POSIX only: the Windows build has no command.
namespace platform {

// A pipe that a thread copies to the standard error this process already
// holds, byte for byte: Path() is a name a component can open and append
// to as to a file, while what it writes lands on the open stream, whatever
// that is (a file shared with standard output, a pipe, a socket), instead
// of a second opening of it that would write over standard output's lines.
class ErrorStreamRelay {
 public:
  ErrorStreamRelay() = default;
  ~ErrorStreamRelay();  // copies what is left, then stops
  ErrorStreamRelay(const ErrorStreamRelay&) = delete;
  ErrorStreamRelay& operator=(const ErrorStreamRelay&) = delete;

  // False with *error (the system's words) when no pipe or thread is had.
  bool Start(std::string* error);
  const std::string& Path() const { return m_path; }
  // Returns when every byte written to the pipe before the call has
  // reached standard error, so that what is printed next comes after it.
  void Flush();

 private:
  struct State;
  State* m_state = nullptr;
  std::string m_path;
};

// The user's home directory: $HOME, else the user database's; "" when
// neither says.
std::string HomeDirectory();

enum class PrivateFileRead { Read, Missing, Exposed, Failed };
// Reads a file that holds secrets (a ~/.netrc). Exposed, with the content
// left unread, when it belongs to another user or its group or others may
// read or write it; *why then says its owner or mode. Failed with the
// system's words. Missing when there is no such file.
PrivateFileRead ReadPrivateFile(const std::string& path, std::string* text, std::string* why);

// Shows prompt on the controlling terminal and reads one line there
// without echo, the line end dropped; echo is restored on every way out. A
// signal that ends a prompt (Ctrl-C) makes it give up with *why
// "interrupted", echo back on, and is then raised again for the handler it
// found. False with *why when standard input is no terminal or the
// terminal cannot be read.
bool ReadSecretFromTerminal(const std::string& prompt, std::string* secret, std::string* why);

}  // namespace platform
