// Shared by the TLS tests: a logon with TLS settings on the engine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "engine/FTPclient.h"

namespace tlstest {

inline bool LogOnSecure(FTPclient& client, const std::string& host, int port, const std::string& user,
                        const std::string& password, int security, const std::string& pinned = "") {
  client.SetSecurity(security);
  client.SetTrustedCertificate(pinned);
  return client.LogOn(host, port, user, password, "", "", "", "", 21, 0);
}

// A port that listens and never accepts: whether anyone connected.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool Connected() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

}  // namespace tlstest
