/*
 * Logs an FTPclient on to real FTP servers, pyftpdlib and ProFTPD, first directly and then through
 * a ProFTPD proxy with four logon methods. Each test asks the server classes it needs whether they
 * are unavailable and skips with the returned reason, so a machine without them reports a skip and
 * not a failure. Right credentials must log on, and a wrong password or account must end in a 5xx
 * reply.
 */
#include <gtest/gtest.h>

#include "engine/FTPclient.h"
#include "tests/support/RealServers.h"

using namespace testsupport;

namespace {

template <class Server>
void CheckDirectLogon(Server& server) {
  FTPclient good;
  // After the password come the account, then the proxy's host, user, password, port and logon
  // type. An empty host with type 0 is the direct logon.
  EXPECT_TRUE(good.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0))
      << good.LastReply();
  // Must stand before PWD, whose reply replaces this one. Only the code is compared, because the
  // text after it differs between servers.
  EXPECT_EQ(good.LastReply().substr(0, 3), "230");
  EXPECT_TRUE(good.SendCommand("PWD")) << good.LastReply();
  good.LogOff();

  FTPclient bad;
  EXPECT_FALSE(bad.LogOn(server.host(), server.port(), server.user(), "wrong", "", "", "", "", 21, 0));
  // 5 is the class of permanent refusals, so any 5xx code the server picks will do.
  EXPECT_EQ(bad.ReplyDigit(), 5) << bad.LastReply();
  EXPECT_TRUE(bad.ControlSocket()) << "a refused logon keeps the connection";
  bad.LogOff();
}

TEST(RealLogon, Type0AgainstPyftpdlib) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PyFtpd server;
  CheckDirectLogon(server);
}

TEST(RealLogon, Type0AgainstProftpd) {
  if (auto why = Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Proftpd server;
  CheckDirectLogon(server);
}

TEST(RealLogon, Type0ThreeStepsWithAccount) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PyFtpdOptions options;
  options.account = "acct42";
  PyFtpd server(options);
  FTPclient client;
  EXPECT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "acct42", "", "", "",
                           21, 0))
      << client.LastReply();
  client.LogOff();
  // User and password are right here, so only the account can cause the refusal.
  FTPclient wrong;
  EXPECT_FALSE(wrong.LogOn(server.host(), server.port(), server.user(), server.password(), "other", "", "", "",
                           21, 0));
  EXPECT_EQ(wrong.ReplyDigit(), 5);
}

class ThroughProxy : public ::testing::TestWithParam<ProxyMethod> {};

TEST_P(ThroughProxy, LogsOnToTheServerBehindIt) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = ProftpdProxy::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PyFtpd backend;
  // Something only the backend has, to prove where we ended up.
  std::filesystem::create_directory(backend.root() / "behind-the-proxy");
  // The backend is built first because the proxy needs its port, and is destroyed last.
  ProftpdProxy proxy(GetParam(), backend.port());

  FTPclient client;
  ASSERT_TRUE(client.LogOn(backend.host(), backend.port(), backend.user(), backend.password(), "", proxy.host(),
                           proxy.user(), proxy.password(), proxy.port(), proxy.logonType()))
      << client.LastReply() << "\n" << proxy.log();
  EXPECT_TRUE(client.SendCommand("CWD behind-the-proxy")) << client.LastReply();
  client.LogOff();

  // The proxy's own credentials stay right, so the refusal tested is the backend's.
  FTPclient refused;
  EXPECT_FALSE(refused.LogOn(backend.host(), backend.port(), backend.user(), "wrong", "", proxy.host(),
                             proxy.user(), proxy.password(), proxy.port(), proxy.logonType()));
  EXPECT_EQ(refused.ReplyDigit(), 5) << refused.LastReply();
  refused.LogOff();
}

INSTANTIATE_TEST_SUITE_P(LogonTypes, ThroughProxy,
                         ::testing::Values(ProxyMethod::UserAtHost, ProxyMethod::ProxyUserThenUserAtHost,
                                           ProxyMethod::ProxyUserAtHostThenUser,
                                           ProxyMethod::ReverseWithProxyAuth),
                         [](const auto& tpi) {
                           // GoogleTest needs unique suffixes: a method added above without its
                           // own case would become a second "Type4".
                           switch (tpi.param) {
                             case ProxyMethod::UserAtHost: return std::string("Type5");
                             case ProxyMethod::ProxyUserThenUserAtHost: return std::string("Type2");
                             case ProxyMethod::ProxyUserAtHostThenUser: return std::string("Type6");
                             default: return std::string("Type4");
                           }
                         });

}  // namespace
