// Security and TrustedCertificate on the object: a session and the one-shot
// operations over TLS against the strict server, and a refusal the caller
// can act on (LastError gives the fingerprint to pin).
#include <gtest/gtest.h>

#include <cctype>

#include "tests/automation/ObjectHarness.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestCertificates.h"
#include "tests/tls/TlsTestUtil.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using namespace objtest;
using namespace testsupport;
using transfertest::RandomBytes;
using transfertest::ReadFile;
using transfertest::ScratchDir;
using transfertest::WriteFile;

struct Logon : ConnectArgs {
  explicit Logon(uint16_t serverPort) : ConnectArgs(serverPort) {
    username = VText(text(kServerUser));
    password = VText(text(kServerPassword));
  }
};

TEST(TlsObject, PinnedSelfSignedServerSessionAndOneShots) {
  if (auto why = Proftpd::TlsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TrustStore trust(Certificates().caFile);
  const ServerCertificate& cert = Certificates().selfSigned;
  Proftpd server(ProftpdOptions{cert.certificate, cert.key, false});
  ObjectPtr object = NewObject();
  ScratchDir dir;
  TextPool text;

  // Not trusted: refused, and the error names the certificate.
  ASSERT_EQ(object->put_Security(1), S_OK);
  EXPECT_EQ(Logon(server.port())(*object), 0);
  const std::string refused = LastError(*object);
  EXPECT_NE(refused.find(cert.fingerprint), std::string::npos) << refused;

  // Pinned: a whole session, byte for byte.
  ASSERT_EQ(object->put_TrustedCertificate(text(cert.fingerprint)), S_OK);
  ASSERT_EQ(Logon(server.port())(*object), 1) << LastError(*object) << "\n" << server.log();
  const std::string content = RandomBytes(4097, 7);
  WriteFile(dir.path() / "up", content);
  LONG result = -7;
  EXPECT_EQ(object->PutFile(text(dir / "up"), text("up"), VI4(1), VText(text("binary")), &result), S_OK);
  EXPECT_EQ(result, 1) << LastError(*object) << "\n" << server.log();
  EXPECT_EQ(ReadFile(server.root() / "up"), content);
  EXPECT_EQ(object->GetFile(text("up"), VText(text(dir / "down")), VI4(0), VText(text("binary")), &result), S_OK);
  EXPECT_EQ(result, 1) << LastError(*object);
  EXPECT_EQ(ReadFile(dir.path() / "down"), content);
  Close(*object);

  // The one-shot operations take the same settings.
  const std::string big = RandomBytes(3u << 20, 8);
  WriteFile(dir.path() / "big", big);
  const VARIANT user = VText(text(kServerUser)), pass = VText(text(kServerPassword)), port = VI4(server.port());
  EXPECT_EQ(object->ExpressPutFile(text("127.0.0.1"), text(dir / "big"), text("big"), user, pass, port, VI4(1),
                                   VText(text("binary")), &result),
            S_OK);
  EXPECT_EQ(result, 1) << LastError(*object) << "\n" << server.log();
  EXPECT_EQ(ReadFile(server.root() / "big"), big);
  EXPECT_EQ(object->ExpressGetFile(text("127.0.0.1"), text("big"), user, pass, port, VI4(0),
                                   VText(text(dir / "big.back")), VText(text("binary")), VI4(0), &result),
            S_OK);
  EXPECT_EQ(result, 1) << LastError(*object);
  EXPECT_EQ(ReadFile(dir.path() / "big.back"), big);

  // Without the pin the one-shot refuses too, and says why.
  ASSERT_EQ(object->put_TrustedCertificate(text("")), S_OK);
  EXPECT_EQ(object->ExpressGetFile(text("127.0.0.1"), text("big"), user, pass, port, VI4(1),
                                   VText(text(dir / "never")), VText(text("binary")), VI4(0), &result),
            S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_NE(LastError(*object).find(cert.fingerprint), std::string::npos) << LastError(*object);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never"));
}

// A pin that is no fingerprint is refused where it is set, as a negative
// Timeout is; one that cannot be checked (no TLS) fails the connection and
// the one-shot operations before anything goes out.
TEST(TlsObject, TrustedCertificateIsCheckedWhenSetAndAgainstSecurity) {
  ObjectPtr object = NewObject();
  TextPool text;
  const std::string pin = Certificates().server.fingerprint;
  std::string spaced = pin;
  for (char& c : spaced) c = c == ':' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(object->put_TrustedCertificate(text(spaced)), S_OK);
  for (const std::string& bad : {std::string("zz"), pin.substr(3), pin + ":00", "SHA256:" + pin}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(object->put_TrustedCertificate(text(bad)), E_INVALIDARG);
    EXPECT_NE(LastError(*object).find("TrustedCertificate refused"), std::string::npos) << LastError(*object);
    BSTR kept = nullptr;
    ASSERT_EQ(object->get_TrustedCertificate(&kept), S_OK);
    EXPECT_EQ(A(Take(kept)), spaced);
  }

  // Security stays 0: nothing may reach the server.
  tlstest::Listener nobody;
  EXPECT_EQ(Logon(nobody.port)(*object), 0);
  EXPECT_NE(LastError(*object).find("TrustedCertificate is set but Security is 0"), std::string::npos)
      << LastError(*object);
  LONG result = -7;
  ScratchDir dir;
  const VARIANT user = VText(text(kServerUser)), pass = VText(text(kServerPassword)), port = VI4(nobody.port);
  EXPECT_EQ(object->ExpressGetFile(text("127.0.0.1"), text("any"), user, pass, port, VI4(1),
                                   VText(text(dir / "never")), VText(text("binary")), VI4(0), &result),
            S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_NE(LastError(*object).find("Security is 0"), std::string::npos) << LastError(*object);
  EXPECT_FALSE(nobody.Connected()) << "a connection was made";

  ASSERT_EQ(object->put_TrustedCertificate(text("")), S_OK);
  PyFtpd server;
  EXPECT_EQ(Logon(server.port())(*object), 1) << LastError(*object);
}

}  // namespace
