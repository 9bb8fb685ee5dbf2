// Peers that break TLS: a refused AUTH TLS, clear text where TLS belongs,
// silence instead of a handshake, a renegotiation, a data connection
// refused or cut without a close alert.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "tests/support/FakeFtpServer.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestCertificates.h"
#include "tests/tls/TlsTestUtil.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeFtpServer;

struct HandshakeFault {
  const char* name;
  int security;
  void (*script)(FakeFtpServer&);
  const char* reason;
  int timeoutSeconds;
};

const HandshakeFault kFaults[] = {
    {"AUTH TLS refused", 1,
     [](FakeFtpServer& s) { s.Send("220 plain only\r\n").Expect("AUTH TLS").Send("500 AUTH not understood\r\n").WaitForClientClose();
     },
     "AUTH TLS", 0},
    {"AUTH TLS answered 4xx", 1,
     [](FakeFtpServer& s) { s.Send("220 plain only\r\n").Expect("AUTH TLS").Send("431 not now\r\n").WaitForClientClose();
     }, "AUTH TLS", 0},
    {"garbage instead of a handshake", 1,
     [](FakeFtpServer& s) {
       s.Send("220 hi\r\n").Expect("AUTH TLS").Send("234 go\r\n").Send(std::string(300, 'x') + "\r\n");
     },
     "handshake", 0},
    {"plain greeting where TLS was expected", 2, [](FakeFtpServer& s) { s.Send("220 plain greeting\r\n"); },
     "answered in clear text (\"220 plain greeting\"), not with TLS; perhaps it expects explicit TLS (Security = 1)",
     0},
    // Read after the handshake, the second line would pass for the reply to
    // USER: every reply after it one behind.
    {"a reply in clear after the 234", 1,
     [](FakeFtpServer& s) {
       s.Send("220 hi\r\n").Expect("AUTH TLS").Send("234 Proceed\r\n230 logged in\r\n").WaitForClientClose();
     },
     "in clear after its reply to AUTH TLS", 0},
    {"handshake never answered, Timeout set", 1,
     [](FakeFtpServer& s) { s.Send("220 hi\r\n").Expect("AUTH TLS").Send("234 go\r\n").Sleep(4s); }, "in time", 1},
};

TEST(TlsFaults, BrokenHandshakesFailAndNothingFollowsInClear) {
  for (const HandshakeFault& f : kFaults) {
    SCOPED_TRACE(f.name);
    FakeFtpServer server;
    server.SetStepTimeout(8s);
    f.script(server);
    // A refused AUTH TLS ends with WaitForClientClose: any byte the client
    // sends before it closes (a USER in clear) fails Verify.
    server.Start();
    FTPclient client;
    client.SetTimeoutSeconds(f.timeoutSeconds);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tlstest::LogOnSecure(client, "127.0.0.1", server.port(), "bob", "secret", f.security));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(client.LastError().find(f.reason), std::string::npos) << client.LastError();
    EXPECT_EQ(client.ControlSocket(), nullptr);
    if (f.timeoutSeconds > 0) {
      EXPECT_LT(took, 3500ms);
    }
    ASSERT_TRUE(server.Verify());
    // Whatever the script expected is all there was: no USER, no PASS.
    for (const std::string& line : server.transcript()) EXPECT_EQ(line, "AUTH TLS");
  }
}

// Against the scripted TLS server (tests/servers/tls_fault_server.py),
// skipped where it cannot run, with the test CA trusted while a test lasts.
class TlsServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::TlsFaultServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    m_trust.emplace(testsupport::Certificates().caFile);
  }

 private:
  std::optional<testsupport::TrustStore> m_trust;
};

// TLS 1.2 after PASS: the server asks for a new handshake, where it would
// show another certificate (one the pin or the trust store never passed).
TEST_F(TlsServerFaults, RenegotiationIsRefused) {
  const testsupport::TestCertificates& certs = testsupport::Certificates();
  testsupport::TlsFaultServer server(certs.server.certificate, certs.server.key,
                                     {"--renegotiate", certs.selfSigned.certificate.string()});
  FTPclient client;
  client.SetTimeoutSeconds(20);  // a fault, not the time limit, must end it
  EXPECT_FALSE(tlstest::LogOnSecure(client, server.host(), server.port(), "u", "p", 1, certs.server.fingerprint));
  EXPECT_NE(client.LastError().find("asked to renegotiate TLS, which is refused"), std::string::npos)
      << client.LastError() << "\n" << server.log();
  EXPECT_EQ(client.FailureKind(), platform::FailureClass::Tls);
}

// A server that wants the data connection to resume the session says so
// on the control connection; its words are the reason, not our side's
// broken handshake.
TEST_F(TlsServerFaults, RefusedDataHandshakeGivesTheServersReply) {
  const testsupport::ServerCertificate& cert = testsupport::Certificates().server;
  testsupport::TlsFaultServer server(cert.certificate, cert.key);
  FTPclient client;
  ASSERT_TRUE(tlstest::LogOnSecure(client, server.host(), server.port(), "u", "p", 1)) << client.LastError();
  transfertest::ScratchDir dir;
  const std::string local = dir / "kept";
  transfertest::WriteFile(local, "what was here before");
  EXPECT_EQ(client.TransferFile("reuse", local, 1, 1), 0);
  EXPECT_EQ(client.LastError().rfind("the server answered RETR: 522 SSL connection failed: session reuse required", 0),
            0u)
      << client.LastError();
  EXPECT_NE(client.LastError().find("data connection: TLS handshake failed"), std::string::npos) << client.LastError();
  EXPECT_EQ(client.FailureKind(), platform::FailureClass::Tls);
  EXPECT_EQ(transfertest::ReadFile(local), "what was here before");
  EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastError();
}

TEST_F(TlsServerFaults, DownloadCutWithoutCloseAlertFailsAndKeepsTheLocalFile) {
  const testsupport::ServerCertificate& cert = testsupport::Certificates().server;
  testsupport::TlsFaultServer server(cert.certificate, cert.key);
  FTPclient client;
  ASSERT_TRUE(tlstest::LogOnSecure(client, server.host(), server.port(), "u", "p", 1))
      << client.LastError() << "\n" << server.log();
  transfertest::ScratchDir dir;
  const std::string local = dir / "kept";
  transfertest::WriteFile(local, "what was here before");

  EXPECT_EQ(client.TransferFile("cut", local, 1, 1), 0);
  EXPECT_NE(client.LastError().find("close alert"), std::string::npos) << client.LastError();
  EXPECT_EQ(transfertest::ReadFile(local), "what was here before");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"kept"});

  // The same server's proper ending passes: the cut is what failed above.
  client.ClearFailure();
  EXPECT_EQ(client.TransferFile("whole", local, 1, 1), 1) << client.LastError() << "\n" << server.log();
  EXPECT_EQ(transfertest::ReadFile(local), testsupport::TlsFaultServer::Content());
}

// A server that refuses an upload on the control connection and leaves the
// data connection open, unread, must not hold the upload: not while the
// data goes out, nor while the last gathered record and the close alert do.
// Without a time limit, so only the reply can end it.
TEST_F(TlsServerFaults, UploadRefusedWhileTheDataConnectionStaysOpenEnds) {
  const testsupport::ServerCertificate& cert = testsupport::Certificates().server;
  std::optional<testsupport::TlsFaultServer> server(std::in_place, cert.certificate, cert.key);
  transfertest::ScratchDir dir;
  FTPclient client;
  ASSERT_TRUE(tlstest::LogOnSecure(client, server->host(), server->port(), "u", "p", 1)) << client.LastError();
  // Sizes below and above what the socket buffers hold.
  for (size_t kib : {100, 1000, 3000, 9000, 30000}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const std::string local = dir / ("up" + std::to_string(kib));
    transfertest::WriteFile(local, std::string(kib << 10, 'u'));
    auto upload = std::async(std::launch::async, [&] { return client.TransferFile("refused", local, 1, 0); });
    if (upload.wait_for(20s) != std::future_status::ready) {
      server.reset();  // ends the wait, so that the test can end
      upload.wait();
      FAIL() << "the upload still waited 20 s after the 552";
    }
    EXPECT_EQ(upload.get(), 0);
    EXPECT_EQ(client.LastReply().substr(0, 3), "552") << client.LastReply();
    ASSERT_TRUE(client.SendCommand("NOOP")) << client.LastReply();
    EXPECT_EQ(client.LastReply().substr(0, 3), "200") << client.LastReply();
  }
  client.LogOff();
}

// The time limit bounds a whole record, not only its first byte: a greeting
// whose record stops halfway must not hold Connect.
TEST_F(TlsServerFaults, RecordCutShortWithTimeoutSetEndsInTime) {
  const testsupport::ServerCertificate& cert = testsupport::Certificates().server;
  testsupport::TlsFaultServer server(cert.certificate, cert.key, /*stallGreeting=*/true);
  FTPclient client;
  client.SetTimeoutSeconds(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tlstest::LogOnSecure(client, server.host(), server.port(), "u", "p", 2)) << server.log();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3500ms);
  EXPECT_NE(client.LastError().find("timed out after 1 s"), std::string::npos) << client.LastError();
  EXPECT_EQ(client.ControlSocket(), nullptr);
}

}  // namespace
