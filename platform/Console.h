// The host's standard streams: whether each goes to a terminal (where bytes
// can be control sequences the terminal obeys) or to a file or pipe.
#pragma once

namespace platform {

enum class StandardStream { Output, Error };

bool IsTerminal(StandardStream stream);

}  // namespace platform
