// TLS against real servers that require it on control and data connections
// (proftpd also requires data connections to resume the control session):
// byte-exact round trips, explicit and implicit, passive and active.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "engine/OneShot.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestCertificates.h"
#include "tests/tls/TlsTestUtil.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using namespace testsupport;
using namespace transfertest;
using transfertest::Digest;  // not the engine's

// What a test needs of a running server, whatever its class. The start functions in the table fill
// it with copies of host, port and root, and the test body then works through these fields alone,
// so a new server needs only a new row in kCases.
struct AnyServer {
  std::string host;
  int port;
  std::filesystem::path root;
  std::function<std::string()> log;
};

// One row per server and TLS mode. start fills the AnyServer and returns the server's owner as
// shared_ptr<void>; the type is gone but the right destructor still runs, because the pointer
// keeps the deleter it was made with.
struct Case {
  const char* name;
  int security;
  std::function<std::string()> unavailable;
  std::function<std::shared_ptr<void>(AnyServer&)> start;
};

// implicit must agree with the row's security: false goes with 1, true with 2.
std::shared_ptr<void> StartProftpd(AnyServer& out, bool implicit) {
  const ServerCertificate& cert = Certificates().server;
  auto server = std::make_shared<Proftpd>(ProftpdOptions{cert.certificate, cert.key, implicit});
  // The lambda holds its own shared_ptr, so log() stays valid for as long as the AnyServer does.
  out = {server->host(), server->port(), server->root(), [server] { return server->log(); }};
  return server;
}

const Case kCases[] = {
    {"proftpd explicit", 1, [] { return Proftpd::TlsUnavailable(); },
     [](AnyServer& s) { return StartProftpd(s, false); }},
    {"proftpd implicit", 2, [] { return Proftpd::TlsUnavailable(); },
     [](AnyServer& s) { return StartProftpd(s, true); }},
    {"pyftpdlib explicit", 1, [] { return PyFtpd::TlsUnavailable(); },
     [](AnyServer& out) -> std::shared_ptr<void> {
       const ServerCertificate& cert = Certificates().server;
       PyFtpdOptions options;
       options.tlsCertificate = cert.certificate;
       options.tlsKey = cert.key;
       auto server = std::make_shared<PyFtpd>(options);
       out = {server->host(), server->port(), server->root(), [server] { return server->log(); }};
       return server;
     }},
};

TEST(TlsRealServer, RoundTripsExplicitImplicitPassiveActive) {
  TrustStore trust(Certificates().caFile);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A server that cannot run is a failure here, not a skip as in the one-shot tests below; the
    // remaining rows still run.
    if (auto why = c.unavailable(); !why.empty()) {
      ADD_FAILURE() << "cannot run: " << why;
      continue;
    }
    AnyServer server;
    // Declared before the client, so the client is destroyed first, also when an ASSERT leaves the
    // test early.
    std::shared_ptr<void> keep = c.start(server);
    FTPclient client;
    ASSERT_TRUE(tlstest::LogOnSecure(client, server.host, server.port, kServerUser, kServerPassword, c.security))
        << client.LastError() << " / " << client.LastReply() << "\n" << server.log();
    // ControlSocket() is null after a failed logon, so this relies on the ASSERT above.
    EXPECT_TRUE(client.ControlSocket()->IsEncrypted());
    ScratchDir dir;
    for (int passive : {1, 0}) {
      // An empty file, one byte more than 4096, and 3145728 bytes (3 MiB).
      for (size_t size : {size_t{0}, size_t{4097}, size_t{3} << 20}) {
        SCOPED_TRACE((passive ? "passive, " : "active, ") + std::to_string(size) + " bytes");
        const std::string name = "f" + std::to_string(passive) + "-" + std::to_string(size);
        // The second argument differs between the modes: for 4097 bytes it is 4098 passive and
        // 4097 active.
        const std::string content = RandomBytes(size, static_cast<uint32_t>(size + passive));
        WriteFile(dir.path() / name, content);
        // The last argument 0 uploads and 1 downloads; the upload comes first because the download
        // below fetches the same name.
        ASSERT_EQ(client.TransferFile(name, dir / name, passive, 0), 1)
            << client.LastError() << " / " << client.LastReply() << "\n" << server.log();
        // The server's own copy is checked before the download, so that an upload and a download
        // that err in opposite ways cannot cancel out.
        EXPECT_EQ(Digest(ReadFile(server.root / name)), Digest(content));
        ASSERT_EQ(client.TransferFile(name, dir / (name + ".back"), passive, 1), 1)
            << client.LastError() << " / " << client.LastReply() << "\n" << server.log();
        EXPECT_EQ(Digest(ReadFile(dir.path() / (name + ".back"))), Digest(content));
      }
    }
    // Listings travel over the same protected data connections.
    for (int passive : {1, 0}) {
      for (int details : {0, 1}) {
        SCOPED_TRACE(std::string(passive ? "passive" : "active") + (details ? " listing with details" : " listing"));
        std::string listing;
        ASSERT_TRUE(client.ListDirectory("", passive, details, listing)) << client.LastError();
        // One name from the passive round and one from the active, both on the server by now, so
        // each listing must show both. The line end in the pattern means the name must close its
        // line, with details too.
        for (const char* name : {"f1-4097\r\n", "f0-3145728\r\n"}) {
          EXPECT_NE(listing.find(name), std::string::npos) << listing;
        }
        if (details) {
          EXPECT_NE(listing.find("file\t4097\t"), std::string::npos) << listing;
        }
      }
    }
    // After 12 transfers and 4 listings the control connection must still be in step, each reply
    // matched to its command.
    EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastReply();
    client.LogOff();
  }
}

}  // namespace

namespace {

// The one-shot client over TLS, binary and ASCII, against the strict server.
TEST(TlsRealServer, OneShotBinaryAndAscii) {
  if (auto why = Proftpd::TlsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TrustStore trust(Certificates().caFile);
  const ServerCertificate& cert = Certificates().server;
  Proftpd server(ProftpdOptions{cert.certificate, cert.key, false});
  ScratchDir dir;
  // 1048583 bytes, an odd count that fills no even-sized buffer exactly at the end.
  const std::string binary = RandomBytes((1u << 20) + 7, 99);
  // Bare line feeds and an empty line: the ascii case passes only if both the server's file and
  // the one fetched back have these same line ends.
  const std::string text = "line one\nline two\n\nlast line\n";
  struct OneShot {
    const char* name;
    // A reference to the strings above, which must outlive the table.
    const std::string& content;
    bool ascii;
  } cases[] = {{"binary", binary, false}, {"ascii", text, true}};
  for (const OneShot& c : cases) {
    for (bool passive : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (passive ? ", passive" : ", active"));
      const std::string name = std::string(c.name) + (passive ? "-p" : "-a");
      WriteFile(dir.path() / name, c.content);
      // A fresh client for each direction, taken through OpenSession, Connect, one transfer and
      // Close. Security is 1 and the pin is empty, so the server's certificate has to pass through
      // the trusted test CA.
      OneShotClient up(OneShotWaits(), {1, ""});
      ASSERT_TRUE(up.OpenSession());
      ASSERT_TRUE(up.Connect(server.host(), server.port(), server.user(), server.password(), passive))
          << up.LastError() << "\n" << server.log();
      EXPECT_TRUE(up.PutFile(dir / name, name, c.ascii)) << up.LastError() << "\n" << server.log();
      up.Close();
      EXPECT_EQ(Digest(ReadFile(server.root() / name)), Digest(c.content));

      OneShotClient down(OneShotWaits(), {1, ""});
      ASSERT_TRUE(down.OpenSession());
      ASSERT_TRUE(down.Connect(server.host(), server.port(), server.user(), server.password(), passive))
          << down.LastError();
      EXPECT_TRUE(down.GetFile(name, dir / (name + ".back"), false, c.ascii)) << down.LastError();
      down.Close();
      EXPECT_EQ(Digest(ReadFile(dir.path() / (name + ".back"))), Digest(c.content));
    }
  }
}

TEST(TlsRealServer, OneShotRefusesAnUntrustedServerAndSaysWhy) {
  if (auto why = Proftpd::TlsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TrustStore trust(Certificates().caFile);
  // The test CA is trusted here as well, but this certificate is self-signed, so that trust does
  // not cover it.
  const ServerCertificate& cert = Certificates().selfSigned;
  Proftpd server(ProftpdOptions{cert.certificate, cert.key, true});
  OneShotClient client(OneShotWaits(), {2, ""});
  ASSERT_TRUE(client.OpenSession());
  EXPECT_FALSE(client.Connect(server.host(), server.port(), server.user(), server.password(), true));
  // The error must carry the very fingerprint that the second client below pins.
  EXPECT_NE(client.LastError().find(cert.fingerprint), std::string::npos) << client.LastError();
  client.Close();

  // Pinned, the same server is fine.
  OneShotClient pinned(OneShotWaits(), {2, cert.fingerprint});
  // Server and security are unchanged and only the pin is new, which shows that the refusal above
  // was about trust and not about a server that could not be reached.
  ASSERT_TRUE(pinned.OpenSession());
  EXPECT_TRUE(pinned.Connect(server.host(), server.port(), server.user(), server.password(), true))
      << pinned.LastError();
  pinned.Close();
}

}  // namespace
