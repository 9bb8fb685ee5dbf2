// The Internet client of the one-shot transfers, built on our own engine:
// logon type 0 on a connection of its own, with every wait bounded.
#pragma once

#include <memory>

#include "platform/InternetClient.h"

struct InternetTimeLimits {
  int connectMs = 20000;  // reaching the server, control or data
  int waitMs = 60000;     // each reply, accept, send or receive
};

// convertLineEnds: ASCII transfers turn local LF into CR LF and back
// (where local text already ends its lines in CR LF, bytes move unchanged).
std::unique_ptr<platform::InternetClient> CreateEngineInternetClient(
    InternetTimeLimits limits = {}, bool convertLineEnds = !platform::LocalTextEndsInCrLf());

// The client of a one-shot transfer with Timeout = timeoutSeconds (0: none
// set). Without a limit, the system's own Internet client where there is
// one; with a limit, or where there is none, the engine's, whose every
// wait ends after timeoutSeconds (the system's client cannot bound a data
// connection that goes silent).
std::unique_ptr<platform::InternetClient> CreateOneShotClient(int timeoutSeconds);
