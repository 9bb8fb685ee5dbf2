// A socket listening on a port the system picks, for tests that need a
// port where a connection is refused, or one that is taken and never
// answers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/net/Socket.h"

namespace testsupport {

inline void ListenOnSomePort(platform::TcpSocket& socket, int backlog, unsigned& port) {
  ASSERT_TRUE(socket.Create());
  ASSERT_TRUE(socket.Listen(backlog));
  std::string address;
  ASSERT_TRUE(socket.LocalAddress(address, port));
}

}  // namespace testsupport
