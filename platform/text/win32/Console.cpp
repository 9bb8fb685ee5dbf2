/*
 * Answers whether a standard stream is a console and how wide, and hands the first Ctrl-C or
 * Ctrl-Break to a registered handler. The system calls OnControl on its own thread, so the state
 * shared with CatchInterrupt is atomic.
 */
#include "platform/text/Console.h"

#include <io.h>
#include <stdio.h>

#include <atomic>

#include "platform/base/AutomationTypes.h"

namespace platform {
namespace {

std::atomic<void (*)()> g_interruptHandler{nullptr};
std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  // Once: the next interrupt takes the default way out.
  if (g_interrupted.exchange(true)) return FALSE;
  if (void (*handler)() = g_interruptHandler.load()) handler();
  return TRUE;
}

}  // namespace

bool IsTerminal(StandardStream stream) {
  return _isatty(_fileno(stream == StandardStream::Output ? stdout : stderr)) != 0;
}

int TerminalColumns(StandardStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE h = GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (!GetConsoleScreenBufferInfo(h, &info)) return 80;
  // Right is inclusive: Left 0 and Right 119 make 120 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void CatchInterrupt(void (*handler)()) {
  g_interruptHandler.store(handler);
  // Arms OnControl again, or an interrupt caught earlier would let the next one end the program.
  g_interrupted.store(false);
  SetConsoleCtrlHandler(&OnControl, TRUE);
}

void ReleaseInterrupt() {
  SetConsoleCtrlHandler(&OnControl, FALSE);
  g_interruptHandler.store(nullptr);
}

}  // namespace platform
