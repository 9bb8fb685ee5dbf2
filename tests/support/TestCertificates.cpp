/*
 * Builds a small set of test certificates with OpenSSL on first use: one CA and six server
 * certificates that differ in validity, names or signer, written as PEM under a fresh temporary
 * directory. Certificates() is the way in; its function-local statics hold the directory and the
 * finished paths, so later calls return the same set and normal process exit removes the files.
 * Failures caught by Check surface as std::runtime_error. TrustStore stands apart and only swaps
 * an environment variable for its own lifetime.
 */
#include "tests/support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

// The context supplies issuer and subject to values that depend on them: "hash" for the subject
// key identifier is computed from cert's public key, so that key must be set before this is
// called.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still belongs to this function and is freed here; -1
  // appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by issuer (itself when issuerKey is null), valid from
// notBeforeDays to notAfterDays around now.
Cert MakeCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial,
                     long notBeforeDays, long notAfterDays, const char* altNames, bool ca) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are seconds from now: -30 and -1 days become -2592000 and -86400, a certificate that
  // ended a day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterDays * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  // A certificate without an issuer names itself, so its subject has to be filled in before this
  // point.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  }
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the fields and extensions set above.
  Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// Writes the certificate when cert is not null, otherwise the key, unencrypted because no cipher
// is passed.
void WritePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "fopen");
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, so that a failed write throws without leaking the handle.
  std::fclose(f);
  Check(ok, "PEM write");
}

std::string Fingerprint(X509* cert) {
  unsigned char digest[32];
  unsigned int length = 0;
  Check(X509_digest(cert, EVP_sha256(), digest, &length) == 1 && length == 32, "X509_digest");
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // High nibble first: byte 0xAB gives "AB". 32 bytes make 64 digits and 31 colons, 95 characters.
  for (unsigned i = 0; i < 32; ++i) {
    if (i) text += ':';
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

ServerCertificate Save(const fs::path& dir, const char* name, X509* cert, EVP_PKEY* key) {
  ServerCertificate out;
  out.certificate = dir / (std::string(name) + ".pem");
  out.key = dir / (std::string(name) + ".key");
  WritePem(out.certificate, cert, nullptr);
  WritePem(out.key, nullptr, key);
  out.fingerprint = Fingerprint(cert);
  return out;
}

// Removes the tree when destroyed, so a copy would delete it under the original. The error_code
// overload keeps the destructor from throwing.
struct Directory {
  fs::path path;
  ~Directory() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// All six server certificates share serverKey, so only two RSA keys are generated; serials 1 to 7
// stay distinct.
TestCertificates Make(const fs::path& dir) {
  Key caKey(EVP_RSA_gen(2048));
  Key serverKey(EVP_RSA_gen(2048));
  Check(caKey && serverKey, "RSA key generation");
  const char* names = "IP:127.0.0.1,IP:::1,DNS:localhost";
  Cert ca = MakeCertificate("VelkFTP test CA", caKey.get(), nullptr, nullptr, 1, -1, 30, nullptr, true);
  Cert server = MakeCertificate("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), 2, -1, 30, names, false);
  Cert expired = MakeCertificate("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), 3, -30, -1, names, false);
  Cert other = MakeCertificate("elsewhere.invalid", serverKey.get(), ca.get(), caKey.get(), 4, -1, 30,
                               "DNS:elsewhere.invalid", false);
  Cert self = MakeCertificate("127.0.0.1", serverKey.get(), nullptr, nullptr, 5, -1, 30, names, false);
  Cert wildcard = MakeCertificate("example.test", serverKey.get(), ca.get(), caKey.get(), 6, -1, 30,
                                  "DNS:*.example.test", false);
  Cert partial = MakeCertificate("example.test", serverKey.get(), ca.get(), caKey.get(), 7, -1, 30,
                                 "DNS:f*.example.test", false);

  TestCertificates out;
  out.caFile = dir / "ca.pem";
  WritePem(out.caFile, ca.get(), nullptr);
  out.server = Save(dir, "server", server.get(), serverKey.get());
  out.expired = Save(dir, "expired", expired.get(), serverKey.get());
  out.otherHost = Save(dir, "other-host", other.get(), serverKey.get());
  out.selfSigned = Save(dir, "self-signed", self.get(), serverKey.get());
  out.wildcard = Save(dir, "wildcard", wildcard.get(), serverKey.get());
  out.partialWildcard = Save(dir, "partial-wildcard", partial.get(), serverKey.get());
  return out;
}

}  // namespace

const TestCertificates& Certificates() {
  static Directory dir = [] {
    std::string pattern = (fs::temp_directory_path() / "velkftp-pki-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real path afterwards.
    Check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    return Directory{pattern};
  }();
  // Initialized after dir, whose path it needs. If Make throws, dir stays and the next call tries
  // again in the same directory.
  static const TestCertificates made = Make(dir.path);
  return made;
}

TrustStore::TrustStore(const fs::path& file) {
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  if (const char* old = ::getenv("SSL_CERT_FILE")) {
    m_had = true;
    m_old = old;
  }
  // An empty file is an empty store: nothing chains.
  ::setenv("SSL_CERT_FILE", file.empty() ? "/dev/null" : file.c_str(), 1);
}

TrustStore::~TrustStore() {
  // m_had tells a variable that was set but empty from one that was absent, so each state is
  // restored exactly.
  if (m_had)
    ::setenv("SSL_CERT_FILE", m_old.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace testsupport
