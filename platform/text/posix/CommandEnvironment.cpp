/*
 * Carries bytes from a pipe to standard error, finds the home directory, reads a file only its
 * owner may touch and asks for a secret without echo. The relay's thread and Flush both drain the
 * pipe through CopyAvailable under one mutex. The file read and the prompt give their reason in
 * *why; the prompt also borrows the terminal settings and four signal handlers and gives them back
 * before it returns.
 */
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/text/Console.h"

namespace platform {

struct ErrorStreamRelay::State {
  int readEnd = -1;
  // Kept open for the relay's whole life: Path() names this descriptor, and while it is open the
  // read end never sees end of file.
  int writeEnd = -1;
  int stopRead = -1;
  int stopWrite = -1;
  std::mutex copying;
  std::thread thread;

  // Copies what the pipe holds now; under the mutex, so Flush knows that
  // once it holds it, nothing read is still unwritten.
  bool CopyAvailable() {
    char buf[8192];
    while (true) {
      const ssize_t n = ::read(readEnd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // True when the pipe is empty for now (EAGAIN), false on end of file or another error, which
      // ends Run.
      if (n <= 0) return n < 0 && errno == EAGAIN;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(STDERR_FILENO, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // standard error is gone: the bytes are dropped, the writer never blocks
        done += w;
      }
    }
  }

  void Run() {
    while (true) {
      pollfd fds[2] = {{readEnd, POLLIN, 0}, {stopRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is looked at before the data, so bytes still in the pipe are not copied here; the
      // destructor calls Flush first for that reason.
      if (fds[1].revents != 0) return;
      std::lock_guard<std::mutex> lock(copying);
      if (!CopyAvailable()) return;
    }
  }
};

// Only the read end is made non-blocking: CopyAvailable has to return, and free the mutex, once
// the pipe is empty. On failure m_state stays null, which turns Flush and the destructor into
// no-ops.
bool ErrorStreamRelay::Start(std::string* error) {
  int data[2], stop[2];
  if (::pipe2(data, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    ::close(data[0]);
    ::close(data[1]);
    return false;
  }
  ::fcntl(data[0], F_SETFL, ::fcntl(data[0], F_GETFL) | O_NONBLOCK);
  m_state = new State;
  m_state->readEnd = data[0];
  m_state->writeEnd = data[1];
  m_state->stopRead = stop[0];
  m_state->stopWrite = stop[1];
  try {
    m_state->thread = std::thread([s = m_state] { s->Run(); });
  } catch (const std::system_error& e) {
    *error = e.what();
    for (int fd : {data[0], data[1], stop[0], stop[1]}) ::close(fd);
    delete m_state;
    m_state = nullptr;
    return false;
  }
  // Descriptor 4 gives "/dev/fd/4". The name holds only inside this process, as O_CLOEXEC closes
  // the descriptor on exec.
  m_path = "/dev/fd/" + std::to_string(data[1]);
  return true;
}

// Drains the pipe on the caller's thread. Taking the mutex waits out a copy in progress in Run, so
// bytes already read there are written before those drained here.
void ErrorStreamRelay::Flush() {
  if (m_state == nullptr) return;
  std::lock_guard<std::mutex> lock(m_state->copying);
  m_state->CopyAvailable();
}

ErrorStreamRelay::~ErrorStreamRelay() {
  if (m_state == nullptr) return;
  Flush();
  const char stop = 1;
  while (::write(m_state->stopWrite, &stop, 1) < 0 && errno == EINTR) {
  }
  m_state->thread.join();
  for (int fd : {m_state->readEnd, m_state->writeEnd, m_state->stopRead, m_state->stopWrite}) ::close(fd);
  delete m_state;
}

std::string HomeDirectory() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

PrivateFileRead ReadPrivateFile(const std::string& path, std::string* text, std::string* why) {
  text->clear();
  why->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return PrivateFileRead::Missing;
    *why = std::strerror(errno);
    return PrivateFileRead::Failed;
  }
  struct stat st {};
  // The open file is judged, not the name, which could be swapped meanwhile.
  if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    ::close(fd);
    return PrivateFileRead::Failed;
  }
  if (st.st_uid != ::getuid()) {
    *why = "it belongs to user id " + std::to_string(st.st_uid) + ", not to you";
    ::close(fd);
    return PrivateFileRead::Exposed;
  }
  // Mode 0644 leaves 0044 under this mask, so the file is Exposed and *why shows 0644; 0600 leaves
  // 0 and passes.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = std::string("its mode is ") + mode + ", which lets others read or change it (chmod 600 it)";
    ::close(fd);
    return PrivateFileRead::Exposed;
  }
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      ::close(fd);
      return PrivateFileRead::Failed;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    // Checked after each append: exactly 1 MiB passes, and on Failed text still holds what was
    // read.
    if (text->size() > (1u << 20)) {
      *why = "it is larger than 1 MiB";
      ::close(fd);
      return PrivateFileRead::Failed;
    }
  }
  ::close(fd);
  return PrivateFileRead::Read;
}

namespace {

// The signal that arrived at the prompt, for the reading loop to stop on.
volatile sig_atomic_t g_promptSignal = 0;

void NoteSignal(int sig) { g_promptSignal = sig; }

}  // namespace

bool ReadSecretFromTerminal(const std::string& prompt, std::string* secret, std::string* why) {
  secret->clear();
  if (::isatty(STDIN_FILENO) != 1) {
    *why = "standard input is no terminal";
    return false;
  }
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = std::string("the terminal cannot be opened: ") + std::strerror(errno);
    return false;
  }
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    *why = std::string("the terminal cannot be set: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  termios quiet = saved;
  // ECHONL goes too, as in canonical mode it echoes the line end even without ECHO. ICANON leaves
  // line editing to the terminal, so the read gets the line as corrected.
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
  quiet.c_lflag |= ICANON;
  // No SA_RESTART: the read returns, echo is restored, and then the signal
  // is raised again for whatever handled it before.
  g_promptSignal = 0;
  struct sigaction note {};
  note.sa_handler = &NoteSignal;
  sigemptyset(&note.sa_mask);
  struct sigaction oldInt {}, oldTerm {}, oldQuit {}, oldHup {};
  ::sigaction(SIGINT, &note, &oldInt);
  ::sigaction(SIGTERM, &note, &oldTerm);
  ::sigaction(SIGQUIT, &note, &oldQuit);
  ::sigaction(SIGHUP, &note, &oldHup);
  bool ok = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  if (!ok) *why = std::string("the terminal cannot be set: ") + std::strerror(errno);
  if (ok) {
    for (size_t done = 0; done < prompt.size();) {
      const ssize_t w = ::write(fd, prompt.data() + done, prompt.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    char c;
    while (true) {
      // Tested before the read so that a signal caught while the prompt was written does not lead
      // into a wait, and again after it because the signal may have ended the read.
      const ssize_t n = g_promptSignal != 0 ? -1 : ::read(fd, &c, 1);
      if (g_promptSignal != 0) {
        *why = "interrupted";
        ok = false;
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::string("the terminal cannot be read: ") + std::strerror(errno);
        ok = false;
        break;
      }
      // End of input also ends the answer: what was typed so far, perhaps nothing, is returned
      // with true.
      if (n == 0 || c == '\n') break;
      if (c != '\r') *secret += c;
      if (secret->size() > 4096) {
        *why = "the answer is longer than 4096 bytes";
        ok = false;
        break;
      }
    }
    // The line end the user typed was not echoed.
    while (::write(fd, "\n", 1) < 0 && errno == EINTR) {
    }
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::close(fd);
  if (!ok) secret->clear();
  // Comes last, with echo and the old handlers restored: under the default action the process ends
  // here. A signal noted after the line was complete is passed on as well.
  if (g_promptSignal != 0) ::raise(g_promptSignal);
  return ok;
}

}  // namespace platform
