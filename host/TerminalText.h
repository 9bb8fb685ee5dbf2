// Text bound for a terminal. Replies and file names come from the server,
// and a terminal obeys the control characters in what it is given (a title
// change, a cleared screen): there they are shown escaped instead.
#pragma once

#include <string>

namespace host {

// text with every control character (C0, DEL, and C1 in its UTF-8 form) and
// every byte that is not part of valid UTF-8 written as \xHH, one per byte,
// except line ends: LF stays, CR LF becomes LF. Everything else unchanged.
std::string ForTerminal(const std::string& text);

}  // namespace host
