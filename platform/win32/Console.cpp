/*
 * Asks the C runtime whether stdout or stderr is a character device.
 */
#include "platform/Console.h"

#include <io.h>
#include <stdio.h>

namespace platform {

bool IsTerminal(StandardStream stream) {
  return _isatty(_fileno(stream == StandardStream::Output ? stdout : stderr)) != 0;
}

}  // namespace platform
