// Which server certificates a TLS logon accepts: without a pin a chain to
// the trust store valid for the host, with one exactly the pinned
// certificate; everything else is refused before the user name goes out,
// with the fingerprint in the error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "platform/net/Socket.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestCertificates.h"
#include "tests/tls/TlsTestUtil.h"

namespace {

using namespace testsupport;

// "ab12..." without colons, lower case: pins may be written either way.
std::string Bare(std::string fingerprint) {
  fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'), fingerprint.end());
  for (char& c : fingerprint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fingerprint;
}

struct TrustCase {
  const char* name;
  const ServerCertificate& (*certificate)();
  bool trustCa;
  const char* host;
  std::string (*pin)();
  bool accepted;
  const char* reason;  // part of the error when refused
};

const ServerCertificate& Good() { return Certificates().server; }
const ServerCertificate& SelfSigned() { return Certificates().selfSigned; }
const ServerCertificate& Expired() { return Certificates().expired; }
const ServerCertificate& OtherHost() { return Certificates().otherHost; }
const ServerCertificate& Wildcard() { return Certificates().wildcard; }
const ServerCertificate& PartialWildcard() { return Certificates().partialWildcard; }
std::string NoPin() { return ""; }

const TrustCase kTrustCases[] = {
    {"chain to the trusted CA, by address", Good, true, "127.0.0.1", NoPin, true, ""},
    {"chain to the trusted CA, by name", Good, true, "localhost", NoPin, true, ""},
    {"CA not in the trust store", Good, false, "127.0.0.1", NoPin, false, "not trusted"},
    {"self-signed", SelfSigned, true, "127.0.0.1", NoPin, false, "self-signed"},
    {"self-signed, pinned with colons", SelfSigned, true, "127.0.0.1", [] { return SelfSigned().fingerprint; }, true, ""},
    {"self-signed, pinned bare and lower case", SelfSigned, false, "127.0.0.1", [] { return Bare(SelfSigned().fingerprint); },
     true, ""},
    {"self-signed, another certificate pinned", SelfSigned, true, "127.0.0.1", [] { return Good().fingerprint; }, false,
     "not the pinned one"},
    // A pin restricts: a certificate the system trusts is not the pinned one.
    {"trusted chain, another certificate pinned", Good, true, "127.0.0.1", [] { return SelfSigned().fingerprint; },
     false, "not the pinned one"},
    // The pinned certificate is taken on the pin alone.
    {"expired, pinned", Expired, true, "127.0.0.1", [] { return Expired().fingerprint; }, true, ""},
    {"valid for another host, pinned", OtherHost, true, "127.0.0.1", [] { return OtherHost().fingerprint; }, true, ""},
    {"valid for another host", OtherHost, true, "127.0.0.1", NoPin, false, "mismatch"},
    {"expired", Expired, true, "127.0.0.1", NoPin, false, "expired"},
};

TEST(TlsTrust, AcceptsWhatChainsOrIsPinnedAndNamesTheRest) {
  if (auto why = PyFtpd::TlsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const TrustCase& c : kTrustCases) {
    SCOPED_TRACE(c.name);
    const ServerCertificate& cert = c.certificate();
    PyFtpdOptions options;
    options.tlsCertificate = cert.certificate;
    options.tlsKey = cert.key;
    PyFtpd server(options);
    TrustStore trust(c.trustCa ? Certificates().caFile : std::filesystem::path());
    FTPclient client;
    const bool ok = tlstest::LogOnSecure(client, c.host, server.port(), server.user(), server.password(), 1, c.pin());
    EXPECT_EQ(ok, c.accepted) << client.LastError() << "\n" << server.log();
    if (c.accepted) {
      EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastReply();
      continue;
    }
    EXPECT_NE(client.LastError().find(c.reason), std::string::npos) << client.LastError();
    EXPECT_NE(client.LastError().find("SHA-256 fingerprint " + cert.fingerprint), std::string::npos)
        << client.LastError();
    if (!c.pin().empty()) {
      EXPECT_NE(client.LastError().find("the pin is " + c.pin()), std::string::npos) << client.LastError();
    }
    // Refused before the logon: the channel is gone, so no USER went out.
    EXPECT_EQ(client.ControlSocket(), nullptr);
  }
}

TEST(TlsTrust, SettingsThatCannotWorkFailBeforeConnecting) {
  const std::string pin = Good().fingerprint;
  const struct {
    const char* pin;
    int security;
    const char* reason;
  } cases[] = {
      {"zz", 1, "fingerprint"},
      {"AB:CD", 2, "fingerprint"},
      {"not a fingerprint at all", 0, "fingerprint"},
      // A pin promises a checked server; in clear there is none.
      {pin.c_str(), 0, "Security is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    tlstest::Listener server;
    FTPclient client;
    EXPECT_FALSE(tlstest::LogOnSecure(client, "127.0.0.1", server.port, "u", "p", c.security, c.pin));
    EXPECT_NE(client.LastError().find(c.reason), std::string::npos) << client.LastError();
    EXPECT_EQ(client.ControlSocket(), nullptr);
    EXPECT_FALSE(server.Connected()) << "a connection was made";
  }
}

// The name a certificate is checked for, and the name sent in the hello
// (SNI): a host name both; an address, brackets or not, only as an address.
TEST(TlsTrust, NamesAndAddressesAreCheckedEachAsWhatTheyAre) {
  if (auto why = TlsFaultServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TrustStore trust(Certificates().caFile);
  const struct {
    const char* name;         // what Connect is given
    const char* listen;       // where the server is
    const ServerCertificate& (*certificate)();
    bool accepted;
    const char* sni;  // what the server heard, when accepted
  } cases[] = {
      {"fa.example.test", "127.0.0.1", Wildcard, true,
       "fa.example.test"},
      {"fa.example.test", "127.0.0.1", PartialWildcard,
       false, ""},
      {"localhost", "127.0.0.1", Good, true, "localhost"},
      {"127.0.0.1", "127.0.0.1", Good, true, "none"},
      {"[::1]", "::1", Good, true, "none"},
      {"::1", "::1", Good, true, "none"},
      {"[::1]", "::1", OtherHost, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.listen);
    TlsFaultServer server(c.certificate().certificate, c.certificate().key, {"--host", c.listen});
    // Names that no resolver knows: the connection is made to the server,
    // the name handed over as the host that Connect was given.
    auto socket = std::make_unique<platform::TcpSocket>();
    ASSERT_TRUE(socket->Connect(server.host(), server.port())) << socket->ErrorText();
    FTPclient client;
    client.SetSecurity(1);
    client.AttachControl(std::move(socket), c.name);
    const bool ok = client.LogOnSequence(c.name, server.port(), "u", "p", "", "", "", 0);
    EXPECT_EQ(ok, c.accepted) << client.LastError() << "\n" << server.log();
    if (!ok) {
      EXPECT_NE(client.LastError().find("mismatch"), std::string::npos) << client.LastError();
      continue;
    }
    ASSERT_TRUE(client.SendCommand("SITE SNI")) << client.LastError();
    EXPECT_EQ(client.LastReply(), std::string("200 SNI: ") + c.sni);
  }
}

}  // namespace
