// Sessions, transfers and listings over IPv6 loopback against real servers:
// EPSV and EPRT in place of PASV and PORT, byte-exact both ways.
#include <gtest/gtest.h>

#include "engine/FTPclient.h"
#include "tests/support/RealServers.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using namespace testsupport;
using transfertest::RandomBytes;
using transfertest::ReadFile;
using transfertest::ScratchDir;
using transfertest::WriteFile;

template <class Server>
void Session(Server& server, const std::string& host) {
  FTPclient client;
  ASSERT_TRUE(client.LogOn(host, server.port(), server.user(), server.password(), "", "", "", "", 21, 0))
      << client.LastError() << server.log();
  ASSERT_TRUE(client.ControlSocket()->IsIPv6());
  ScratchDir dir;
  const std::string content = RandomBytes((1u << 20) + 77, 6);
  WriteFile(dir.path() / "up.bin", content);
  // Active first: after "EPSV ALL" a server refuses PASV, PORT and EPRT,
  // so the passive round proves that EPSV went out; an IPv6 address has no
  // PORT form, so the active round needs EPRT.
  for (int passive : {0, 1}) {
    SCOPED_TRACE(passive ? "EPSV" : "EPRT");
    if (passive) {
      ASSERT_TRUE(client.SendCommand("EPSV ALL")) << client.LastError();
    }
    ASSERT_EQ(client.TransferFile("v6.bin", dir / "up.bin", passive, 0), 1) << client.LastError() << server.log();
    EXPECT_EQ(ReadFile(server.root() / "v6.bin"), content);
    ASSERT_EQ(client.TransferFile("v6.bin", dir / "down.bin", passive, 1), 1) << client.LastError();
    EXPECT_EQ(ReadFile(dir.path() / "down.bin"), content);
    std::string names;
    ASSERT_TRUE(client.ListDirectory("", passive, 0, names)) << client.LastError();
    EXPECT_EQ(names, "v6.bin\r\n");
  }
  EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastError();
  client.LogOff();
}

TEST(Ipv6, PyftpdlibOnLoopback) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PyFtpdOptions options;
  options.ipv6 = true;
  PyFtpd server(options);
  ASSERT_STREQ(server.host(), "::1");
  Session(server, "::1");
  // A literal in brackets, as in a URL.
  Session(server, "[::1]");
}

TEST(Ipv6, ProftpdOnLoopback) {
  if (auto why = Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ProftpdOptions options;
  options.ipv6 = true;
  Proftpd server(options);
  Session(server, server.host());
}

TEST(Ipv6, AServerOnlyOnIpv4IsRefusedOnIpv6) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PyFtpd server;
  FTPclient client;
  EXPECT_FALSE(client.LogOn("::1", server.port(), server.user(), server.password(), "", "", "", "", 21, 0));
  EXPECT_EQ(client.LastError(), "cannot connect to ::1 port " + std::to_string(server.port()) + ": Connection refused");
}

}  // namespace
