// The Internet client of the one-shot transfers, built on our own engine:
// logon type 0 on a connection of its own, with every wait bounded.
#pragma once

#include <memory>

#include "platform/InternetClient.h"

struct InternetTimeLimits {
  int connectMs = 20000;  // reaching the server, control or data
  int waitMs = 60000;     // each reply, accept, send or receive
};

std::unique_ptr<platform::InternetClient> CreateEngineInternetClient(InternetTimeLimits limits = {});
