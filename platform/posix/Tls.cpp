// TLS over OpenSSL 3: TLS 1.2 and 1.3, the system's default trust store
// (SSL_CERT_FILE and SSL_CERT_DIR honoured), host name or address checked.
#include "platform/Tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Our own socket BIO: OpenSSL's writes with write(), which raises SIGPIPE
// in the host process when the peer has gone; ours sends with
// MSG_NOSIGNAL, can send without waiting, and bounds the handshake's waits.
struct BioState {
  int fd = -1;
  // Set by Send and Receive for the length of one OpenSSL call.
  bool noWait = false;
  int limitMs = 0;  // each wait; 0 none
  bool ended = false;  // the peer closed TCP; OpenSSL asks, to tell a cut
};

bool WaitFor(int fd, short events, int limitMs) {
  // Without a limit there is no poll; the send or recv that follows does the waiting itself.
  if (limitMs <= 0) return true;
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, limitMs);
  while (n < 0 && errno == EINTR);
  // A poll that runs out leaves errno alone; Handshake reads this value to report "no answer in
  // time".
  if (n == 0) errno = ETIMEDOUT;
  return n > 0;
}

int BioWrite(BIO* bio, const char* data, int size) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!state->noWait && !WaitFor(state->fd, POLLOUT, state->limitMs)) return -1;
  ssize_t n;
  do n = ::send(state->fd, data, static_cast<size_t>(size), MSG_NOSIGNAL | (state->noWait ? MSG_DONTWAIT : 0));
  while (n < 0 && errno == EINTR);
  // The retry flag is what makes SSL_get_error answer WANT_WRITE. Without it a full buffer would
  // look like a broken connection, and Send would return -1 instead of 0.
  if (n < 0 && state->noWait && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return n < 0 ? -1 : static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!state->noWait && !WaitFor(state->fd, POLLIN, state->limitMs)) return -1;
  ssize_t n;
  do n = ::recv(state->fd, data, static_cast<size_t>(size), state->noWait ? MSG_DONTWAIT : 0);
  while (n < 0 && errno == EINTR);
  if (n < 0 && state->noWait && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  // BioControl passes this on as end of file, from which OpenSSL tells a cut connection from other
  // read errors.
  if (n == 0) state->ended = true;
  return n < 0 ? -1 : static_cast<int>(n);
}

long BioControl(BIO* bio, int command, long, void*) {
  // Nothing is buffered here, but the handshake flushes its messages and takes any answer but
  // success as a failure.
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return static_cast<BioState*>(BIO_get_data(bio))->ended ? 1 : 0;
  return 0;
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  // Built once, on first use, and kept for the life of the process. If that fails the pointer
  // stays null, which Handshake checks.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velkftp socket");
    if (m) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioControl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

// The first error OpenSSL queued, in its words; clears the queue.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// These deleters let unique_ptr hold OpenSSL's counted objects, so that an early return drops its
// reference.
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};

// One context per control connection, read from the trust store as the
// environment names it at that moment; its data connections share it.
std::unique_ptr<SSL_CTX, CtxFree> NewContext(std::string& error) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    error = "TLS is not available: " + OpenSslReason();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // The certificate is judged after the handshake, so that a rejected one
  // can be named by its fingerprint and a pinned one accepted.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // A trust store that cannot be set up does not end the attempt, as a pinned certificate can
  // still match. The queue is cleared so that this error is not reported as the reason of a later
  // one.
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();
  // A write may end after one record, so 40000 bytes can come back as 16384. A repeated write may
  // also pass its data at another address, which OpenSSL would otherwise reject.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

bool IsAddress(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// One client connection on a borrowed descriptor, which nothing here closes. Handshake has to
// succeed before data is moved.
class OpenSslConnection final : public TlsConnection {
 public:
  OpenSslConnection(std::unique_ptr<SSL_CTX, CtxFree> ctx, int fd, int limitMs) : m_ctx(std::move(ctx)) {
    m_bio.fd = fd;
    m_bio.limitMs = limitMs;
  }

  bool Handshake(const TlsOptions& options, const OpenSslConnection* resumeFrom, std::string& error) {
    m_ssl.reset(SSL_new(m_ctx.get()));
    BIO* bio = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
    if (!m_ssl || !bio) {
      // The SSL object takes over the BIO only in SSL_set_bio, so until then it must be freed by
      // hand; a null one is accepted.
      BIO_free(bio);
      error = "TLS is not available: " + OpenSslReason();
      return false;
    }
    // The BIO keeps the address of m_bio, so this object must not move while the connection lives.
    BIO_set_data(bio, &m_bio);
    SSL_set_bio(m_ssl.get(), bio, bio);

    const std::string& name = options.peerName;
    // An address is matched against the certificate's IP entries. It is not sent as a server name,
    // because that TLS extension carries host names only.
    if (IsAddress(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl.get()), name.c_str());
    } else {
      SSL_set_tlsext_host_name(m_ssl.get(), name.c_str());
      SSL_set1_host(m_ssl.get(), name.c_str());
    }
    // A data connection offers the control connection's session again, which some FTP servers
    // demand as proof that both come from the same client. No session simply means a full
    // handshake.
    if (resumeFrom) {
      std::unique_ptr<SSL_SESSION, SessionFree> session(SSL_get1_session(resumeFrom->m_ssl.get()));
      if (session) SSL_set_session(m_ssl.get(), session.get());
    }

    ERR_clear_error();
    int rc = SSL_connect(m_ssl.get());
    if (rc != 1) {
      // Saved at once, as the calls below may change errno.
      const int saved = errno;
      std::string reason = OpenSslReason();
      // OpenSSL has no text for a plain socket failure, so errno supplies it; 0 there means that
      // the peer just closed.
      if (reason.empty()) {
        reason = saved == ETIMEDOUT ? "no answer in time"
                 : saved != 0        ? std::string("connection failed (") + std::strerror(saved) + ")"
                                     : "connection closed";
      }
      error = "TLS handshake failed: " + reason;
      return false;
    }
    if (!CheckCertificate(options, error)) return false;
    // Later waits are the socket's own business (its time limit, if any).
    m_bio.limitMs = 0;
    return true;
  }

  long Send(const void* data, size_t size, bool wait) override {
    if (size == 0) return 0;
    m_bio.noWait = !wait;
    // OpenSSL takes an int, so one call is cut to 1 GiB: of 3 GiB offered at most 1073741824 bytes
    // go out, and the caller sends the rest.
    const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    ERR_clear_error();
    int n = SSL_write(m_ssl.get(), data, chunk);
    m_bio.noWait = false;
    if (n > 0) return n;
    const int why = SSL_get_error(m_ssl.get(), n);
    ERR_clear_error();
    // Either direction can hold up a TLS write. After 0 the caller must offer the same bytes
    // again, since OpenSSL may already hold them encrypted in an unfinished record.
    if (!wait && (why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ)) return 0;
    m_failure = "TLS send failed";
    return -1;
  }

  long Receive(void* data, size_t size, bool wait) override {
    if (size == 0) return 0;
    const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    ERR_clear_error();
    m_bio.noWait = !wait;
    int n = SSL_read(m_ssl.get(), data, chunk);
    m_bio.noWait = false;
    if (n > 0) return n;
    const int why = SSL_get_error(m_ssl.get(), n);
    if (!wait && (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE)) {
      ERR_clear_error();
      return kNothingYet;
    }
    // Looked at before the queue is cleared, because the test for a cut connection needs the
    // reason.
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    // Only the close alert is an end; a bare TCP end is a cut connection.
    if (why == SSL_ERROR_ZERO_RETURN) return 0;
    const bool cut = why == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    m_failure = cut ? "the connection ended without a TLS close alert, so the data may be cut short"
                    : "TLS receive failed";
    return -1;
  }

  // 0 from SSL_shutdown means that our alert is out and the peer's has not come yet; that is
  // enough here, and the peer's is not awaited.
  bool SendCloseAlert() override {
    ERR_clear_error();
    int rc = SSL_shutdown(m_ssl.get());
    ERR_clear_error();
    return rc >= 0;
  }

  // Counts bytes already decrypted, which a poll on the socket cannot show.
  bool HasPending() const override { return SSL_pending(m_ssl.get()) > 0; }
  std::string Failure() const override { return m_failure; }

  SSL_CTX* Context() const { return m_ctx.get(); }

 private:
  bool CheckCertificate(const TlsOptions& options, std::string& error) {
    std::unique_ptr<X509, X509Free> certificate(SSL_get1_peer_certificate(m_ssl.get()));
    if (!certificate) {
      error = "the server sent no certificate";
      return false;
    }
    unsigned char digest[32];
    unsigned int length = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1 || length != 32) {
      error = "the server's certificate cannot be read: " + OpenSslReason();
      return false;
    }
    const std::string fingerprint = FormatFingerprint(digest);
    // A pinned match decides alone, before chain, dates or host name count, so a self-signed
    // certificate can pass. A mismatch is not final: the ordinary verdict below still applies. The
    // pin must be written exactly as FormatFingerprint writes it.
    if (!options.pinned.empty() && fingerprint == options.pinned) return true;
    // With SSL_VERIFY_NONE a client still checks the chain and the name set in Handshake; it only
    // goes on regardless and keeps the verdict for this call.
    const long verdict = SSL_get_verify_result(m_ssl.get());
    if (verdict == X509_V_OK) return true;
    error = std::string("the server's certificate is not trusted (") + X509_verify_cert_error_string(verdict) +
            (options.pinned.empty() ? "" : "; it is not the trusted certificate either") +
            "); SHA-256 fingerprint " + fingerprint;
    return false;
  }

  std::unique_ptr<SSL_CTX, CtxFree> m_ctx;
  BioState m_bio;  // before m_ssl: the BIO refers to it until SSL_free
  std::unique_ptr<SSL, SslFree> m_ssl;
  std::string m_failure;
};

}  // namespace

std::unique_ptr<TlsConnection> StartTlsClient(intptr_t handle, const TlsOptions& options,
                                              const TlsConnection* resumeFrom, std::string& error) {
  // Null when there is nothing to resume from, which leads to a new context.
  const auto* previous = dynamic_cast<const OpenSslConnection*>(resumeFrom);
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  if (previous) {
    // The new owner frees one reference, so one is added first; otherwise the control connection
    // would be left with a freed context.
    SSL_CTX_up_ref(previous->Context());
    ctx.reset(previous->Context());
  } else {
    ctx = NewContext(error);
    if (!ctx) return nullptr;
  }
  auto connection = std::make_unique<OpenSslConnection>(std::move(ctx), static_cast<int>(handle), options.waitLimitMs);
  // Handshake takes a non-zero errno as the cause of a failure, so an old value must not linger.
  errno = 0;
  if (!connection->Handshake(options, previous, error)) return nullptr;
  return connection;
}

}  // namespace platform
