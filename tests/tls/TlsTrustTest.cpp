// Which server certificates a TLS logon accepts: a chain to the trust store
// valid for the host, or the pinned fingerprint; everything else is
// refused before the user name goes out, with the fingerprint in the error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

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
     "not the trusted certificate"},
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
    EXPECT_EQ(ok, c.accepted) << client.m_lastError << "\n" << server.log();
    if (c.accepted) {
      EXPECT_TRUE(client.SendCommand("NOOP")) << client.m_lastReply;
      continue;
    }
    EXPECT_NE(client.m_lastError.find(c.reason), std::string::npos) << client.m_lastError;
    EXPECT_NE(client.m_lastError.find("SHA-256 fingerprint " + cert.fingerprint), std::string::npos)
        << client.m_lastError;
    // Refused before the logon: the channel is gone, so no USER went out.
    EXPECT_EQ(client.m_pCtrlSocket, nullptr);
  }
}

TEST(TlsTrust, MalformedPinFailsBeforeConnecting) {
  for (const char* pin : {"zz", "AB:CD", "not a fingerprint at all"}) {
    SCOPED_TRACE(pin);
    FTPclient client;
    // Port 9 on loopback: nothing should even be tried.
    EXPECT_FALSE(tlstest::LogOnSecure(client, "127.0.0.1", 9, "u", "p", 1, pin));
    EXPECT_NE(client.m_lastError.find("fingerprint"), std::string::npos) << client.m_lastError;
    EXPECT_EQ(client.m_pCtrlSocket, nullptr);
  }
}

}  // namespace
