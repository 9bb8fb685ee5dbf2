/*
 * Asks isatty whether standard output or error is a terminal; failure gives false.
 */
#include "platform/Console.h"

#include <unistd.h>

namespace platform {

bool IsTerminal(StandardStream stream) {
  return ::isatty(stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace platform
