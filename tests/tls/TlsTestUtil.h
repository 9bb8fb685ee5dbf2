// Shared by the TLS tests: a logon with TLS settings on the engine.
#pragma once

#include <string>

#include "engine/FTPclient.h"

namespace tlstest {

inline bool LogOnSecure(FTPclient& client, const std::string& host, int port, const std::string& user,
                        const std::string& password, int security, const std::string& pinned = "") {
  client.m_security = security;
  client.m_trustedCertificate = pinned;
  return client.LogOn(host, port, user, password, "", "", "", "", 21, 0);
}

}  // namespace tlstest
