// For checks that a failure leaves the last reply alone: a client that has
// heard a reply from a server of its own and let the channel go again.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/FTPclient.h"
#include "tests/support/FakeFtpServer.h"

inline void HearReply(FTPclient& client, const std::string& reply) {
  testsupport::FakeFtpServer srv;
  srv.Send(reply + "\r\n").WaitForClientClose().Start();
  ASSERT_TRUE(client.OpenControl("127.0.0.1", srv.port()));
  ASSERT_TRUE(client.ReadReply());
  client.CloseControl();
  EXPECT_TRUE(srv.Verify());
}
