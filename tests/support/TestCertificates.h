// A private certificate authority made at test time, and server
// certificates it signed, written as PEM files into a temporary directory
// that lives as long as the test program.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

struct ServerCertificate {
  std::filesystem::path certificate;  // PEM, the server's certificate alone
  std::filesystem::path key;          // PEM, its private key
  std::string fingerprint;            // SHA-256, "AB:CD:..." upper case
};

struct TestCertificates {
  std::filesystem::path caFile;  // PEM: the CA to trust (SSL_CERT_FILE)
  // For 127.0.0.1 and localhost, valid now.
  ServerCertificate server;
  // For 127.0.0.1 and localhost, expired yesterday.
  ServerCertificate expired;
  // Valid now, but only for the name "elsewhere.invalid".
  ServerCertificate otherHost;
  // Self-signed for 127.0.0.1, signed by no CA at all.
  ServerCertificate selfSigned;
  // Valid now for "*.example.test" and for "f*.example.test" (a partial
  // wildcard no name may match).
  ServerCertificate wildcard;
  ServerCertificate partialWildcard;
};

// Made once per process (RSA keys take a moment); throws std::runtime_error
// when OpenSSL cannot make them.
const TestCertificates& Certificates();

// Sets SSL_CERT_FILE to file (empty: an empty trust store, so that nothing
// chains) for the life of the object, and restores it afterwards.
class TrustStore {
 public:
  explicit TrustStore(const std::filesystem::path& file);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

 private:
  bool m_had = false;
  std::string m_old;
};

}  // namespace testsupport
