// The Internet client of the one-shot transfers, built on our own engine
// on every system: logon type 0 on a connection of its own, with every
// wait bounded, the exchange recorded in the caller's log.
#pragma once

#include <memory>
#include <string>

#include "platform/InternetClient.h"

struct InternetTimeLimits {
  int connectMs = 20000;  // reaching the server, control or data
  int waitMs = 60000;     // each reply, accept, send or receive
};

// The engine's TLS settings for the one connection (see FTPclient).
struct OneShotSecurity {
  int security = 0;  // 0 none, 1 explicit TLS, 2 implicit TLS
  std::string trustedCertificate;
};

class ProtocolLog;

// log: where the exchange is recorded (not owned; null for none).
std::unique_ptr<platform::InternetClient> CreateEngineInternetClient(InternetTimeLimits limits = {},
                                                                     OneShotSecurity security = {},
                                                                     ProtocolLog* log = nullptr);
