#include "platform/text/Console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<void (*)()> g_interruptHandler{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

void OnInterrupt(int) {
  // Once: the next interrupt takes the default way out.
  signal(SIGINT, SIG_DFL);
  if (void (*handler)() = g_interruptHandler.load()) handler();
}

int Fd(StandardStream stream) { return stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

bool IsTerminal(StandardStream stream) { return ::isatty(Fd(stream)) == 1; }

int TerminalColumns(StandardStream stream) {
  winsize size{};
  if (::ioctl(Fd(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void CatchInterrupt(void (*handler)()) {
  g_interruptHandler.store(handler);
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait that the handler's cancel does not end by itself
  // still returns to its caller.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
}

void ReleaseInterrupt() {
  signal(SIGINT, SIG_DFL);
  g_interruptHandler.store(nullptr);
}

}  // namespace platform
