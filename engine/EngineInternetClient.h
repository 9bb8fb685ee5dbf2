// The Internet client of the one-shot transfers, built on our own engine
// on every system: logon type 0 on a connection of its own, with every
// wait bounded, the exchange recorded in the caller's log.
#pragma once

#include <memory>
#include <string>

#include "engine/FTPclient.h"
#include "platform/oneshot/InternetClient.h"
#include "platform/base/WaitBound.h"

// The limits without a Timeout: 20 s to reach the server (control or data),
// 60 s for every other wait.
inline platform::WaitPolicy OneShotWaits() { return platform::WaitPolicy::Limits(20000, 60000); }

// The engine's TLS settings for the one connection (see FTPclient).
struct OneShotSecurity {
  int security = 0;  // 0 none, 1 explicit TLS, 2 implicit TLS
  std::string trustedCertificate;
  // Resume, Verify and PreserveTime for a binary transfer (see
  // FTPclient::SafeDownload); ASCII transfers move as they always did.
  FTPclient::TransferSafety safety{};
};

class ProtocolLog;

// log: where the exchange is recorded (not owned; null for none).
std::unique_ptr<platform::InternetClient> CreateEngineInternetClient(platform::WaitPolicy waits = OneShotWaits(),
                                                                     OneShotSecurity security = {},
                                                                     ProtocolLog* log = nullptr);
