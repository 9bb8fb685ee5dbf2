// Servers that keep a client waiting piece by piece, each piece well within
// the time limit: a handshake one byte at a time, a reply that never ends
// or never stops coming, a data connection held open after the close
// alerts. With Timeout set each call ends within it (plus a margin for a
// busy machine) and LastError names the wait. And vsftpd, which waits for
// the client's own close alert before it ends a data connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "engine/OneShot.h"
#include "engine/FTPclient.h"
#include "tests/automation/ObjectHarness.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestCertificates.h"
#include "tests/tls/TlsTestUtil.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Certificates;
using testsupport::HostileServer;
using testsupport::TrustStore;
using transfertest::ScratchDir;

constexpr int kTimeoutSeconds = 2;
constexpr auto kLimit = std::chrono::seconds(kTimeoutSeconds);
// A bound, not a speed: the machine is shared.
constexpr auto kMargin = 1500ms;

struct HostileCase {
  const char* name;
  const char* mode;
  int security;
  // What the session does after a logon that succeeds; null when the
  // logon is what must fail.
  std::function<bool(FTPclient&, const ScratchDir&)> action;
  const char* reason;
};

const HostileCase kCases[] = {
    {"a handshake one byte every 0.1 s", "slow-handshake", 2, nullptr,
     "timed out after 2 s in the TLS handshake"},
    {"a 331- line every 0.5 s, never the last", "endless-reply", 0, nullptr,
     "timed out after 2 s waiting for the reply to USER"},
    {"one reply line that never ends, as fast as it is read", "flood", 0, nullptr,
     "timed out after 2 s waiting for the reply to USER"},
    {"a download whose data connection stays open after the close alerts", "held-after-alert", 1,
     [](FTPclient& c, const ScratchDir& d) { return c.TransferFile("f", d / "down", 1, 1) != 0; },
     "timed out after 2 s waiting for the server to end the data connection of RETR after the TLS close alerts"},
    {"an upload read to its close alert, then no reply and no end", "held-after-alert", 1,
     [](FTPclient& c, const ScratchDir& d) {
       transfertest::WriteFile(d / "up", std::string(300000, 'u'));
       return c.TransferFile("f", d / "up", 1, 0) != 0;
     },
     "timed out after 2 s waiting for the reply to STOR"},
};

TEST(HostileWaits, EachWaitEndsWithinTimeoutAndNamesItself) {
  if (auto why = HostileServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const testsupport::ServerCertificate& cert = Certificates().server;
  TrustStore trust(Certificates().caFile);
  for (const HostileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    HostileServer server(c.mode, cert.certificate, cert.key);
    ScratchDir dir;
    FTPclient client;
    client.SetTimeoutSeconds(kTimeoutSeconds);
    auto start = Clock::now();
    const bool loggedOn = tlstest::LogOnSecure(client, server.host(), server.port(), "u", "p", c.security);
    if (c.action) {
      ASSERT_TRUE(loggedOn) << client.LastError() << "\n" << server.log();
      start = Clock::now();
      EXPECT_FALSE(c.action(client, dir));
    } else {
      EXPECT_FALSE(loggedOn);
    }
    const auto took = Clock::now() - start;
    EXPECT_LT(took, kLimit + kMargin) << client.LastError();
    EXPECT_GE(took, kLimit - 100ms) << client.LastError();
    EXPECT_EQ(client.LastError().substr(0, std::string(c.reason).size()), c.reason) << client.LastError();
    EXPECT_EQ(client.FailureKind(), platform::FailureClass::TimeLimit);
    // The connection is out of step with the server: closed.
    EXPECT_EQ(client.ControlSocket(), nullptr);
  }
}

// The one-shot operations take the object's Timeout to their handshake too.
TEST(HostileWaits, OneShotHandshakeEndsWithinTheObjectsTimeout) {
  if (auto why = HostileServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const testsupport::ServerCertificate& cert = Certificates().server;
  TrustStore trust(Certificates().caFile);
  HostileServer server("slow-handshake", cert.certificate, cert.key);
  objtest::ObjectPtr object = objtest::NewObject();
  objtest::TextPool text;
  ScratchDir dir;
  ASSERT_EQ(object->put_Security(2), S_OK);
  ASSERT_EQ(object->put_Timeout(kTimeoutSeconds), S_OK);
  const VARIANT user = objtest::VText(text("u")), pass = objtest::VText(text("p")),
                port = objtest::VI4(server.port());
  LONG result = -7;
  const auto start = Clock::now();
  EXPECT_EQ(object->ExpressGetFile(text("127.0.0.1"), text("f"), user, pass, port, objtest::VI4(1),
                                   objtest::VText(text(dir / "never")), objtest::VText(text("binary")),
                                   objtest::VI4(0), &result),
            S_OK);
  const auto took = Clock::now() - start;
  EXPECT_EQ(result, 0);
  EXPECT_LT(took, kLimit + kMargin);
  BSTR why = nullptr;
  ASSERT_EQ(object->get_LastError(&why), S_OK);
  const std::string reason = objtest::A(objtest::Take(why));
  EXPECT_NE(reason.find("timed out after 2 s in the TLS handshake"), std::string::npos) << reason;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never"));
}

// A Timeout of months (3000000 s, past a signed 32-bit count of
// milliseconds) bounds nothing that works: a TLS session and a one-shot
// download both go through (the sanitized build fails on an overflow).
TEST(HostileWaits, ATimeoutOfMonthsHoldsWithoutOverflow) {
  if (auto why = testsupport::Proftpd::TlsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const testsupport::ServerCertificate& cert = Certificates().server;
  TrustStore trust(Certificates().caFile);
  testsupport::Proftpd server(testsupport::ProftpdOptions{cert.certificate, cert.key, false});
  const std::string content = transfertest::RandomBytes(100000, 12);
  transfertest::WriteFile(server.root() / "f", content);
  objtest::ObjectPtr object = objtest::NewObject();
  objtest::TextPool text;
  ScratchDir dir;
  ASSERT_EQ(object->put_Security(1), S_OK);
  ASSERT_EQ(object->put_Timeout(3000000), S_OK);
  LONG seconds = 0;
  ASSERT_EQ(object->get_Timeout(&seconds), S_OK);
  EXPECT_EQ(seconds, 3000000);
  objtest::ConnectArgs logon(server.port());
  logon.username = objtest::VText(logon.text(testsupport::kServerUser));
  logon.password = objtest::VText(logon.text(testsupport::kServerPassword));
  ASSERT_EQ(logon(*object), 1) << server.log();
  LONG result = -7;
  EXPECT_EQ(object->GetFile(text("f"), objtest::VText(text(dir / "session")), objtest::VI4(1),
                            objtest::VText(text("binary")), &result),
            S_OK);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(transfertest::ReadFile(dir / "session"), content);
  objtest::Close(*object);
  const VARIANT user = objtest::VText(text(testsupport::kServerUser)),
                pass = objtest::VText(text(testsupport::kServerPassword)), port = objtest::VI4(server.port());
  EXPECT_EQ(object->ExpressGetFile(text("127.0.0.1"), text("f"), user, pass, port, objtest::VI4(1),
                                   objtest::VText(text(dir / "express")), objtest::VText(text("binary")),
                                   objtest::VI4(0), &result),
            S_OK);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(transfertest::ReadFile(dir / "express"), content);
}

// vsftpd sends 226 only after the client's own close alert: a client that
// waited for the TCP end after the server's alert would hang here. Data
// connections resume the control connection's session, as vsftpd requires.
TEST(HostileWaits, VsftpdThatWaitsForOurCloseAlertCompletesEveryTransfer) {
  if (auto why = testsupport::Vsftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const testsupport::ServerCertificate& cert = Certificates().server;
  TrustStore trust(Certificates().caFile);
  testsupport::Vsftpd server(cert.certificate, cert.key);
  const std::string content = transfertest::RandomBytes(700001, 11);
  transfertest::WriteFile(server.root() / "down.bin", content);
  ScratchDir dir;
  transfertest::WriteFile(dir / "up.bin", content);

  FTPclient client;
  // A hang fails the test in this time instead of holding it.
  client.SetTimeoutSeconds(20);
  ASSERT_TRUE(tlstest::LogOnSecure(client, server.host(), server.port(), "anonymous", "", 1))
      << client.LastError() << "\n" << server.log();
  for (int passive : {1, 0}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    const std::string down = dir / ("down" + std::to_string(passive));
    const std::string remoteUp = "up/up" + std::to_string(passive);
    EXPECT_EQ(client.TransferFile("down.bin", down, passive, 1), 1) << client.LastError() << "\n" << server.log();
    EXPECT_EQ(transfertest::ReadFile(down), content);
    EXPECT_EQ(client.TransferFile(remoteUp, dir / "up.bin", passive, 0), 1) << client.LastError();
    EXPECT_EQ(transfertest::ReadFile(server.root() / remoteUp), content);
    std::string listing;
    EXPECT_TRUE(client.ListDirectory("", passive, 0, listing)) << client.LastError();
    EXPECT_NE(listing.find("down.bin\r\n"), std::string::npos) << listing;
  }
  client.LogOff();

  OneShotClient oneShot(platform::WaitPolicy::FromSeconds(20), {1, ""});
  ASSERT_TRUE(oneShot.OpenSession());
  ASSERT_TRUE(oneShot.Connect(server.host(), server.port(), "", "", true)) << oneShot.LastError();
  EXPECT_TRUE(oneShot.GetFile("down.bin", dir / "express", false, false)) << oneShot.LastError();
  oneShot.Close();
  EXPECT_EQ(transfertest::ReadFile(dir / "express"), content);
}

}  // namespace
