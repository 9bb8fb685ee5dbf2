// TLS over OpenSSL 3: TLS 1.2 and 1.3, the system's default trust store
// (SSL_CERT_FILE and SSL_CERT_DIR honoured), host name or address checked.
// The library is loaded on the first TLS connection, not with the module: a
// process that never uses TLS does not pay the 2 MiB of resident memory its
// loading costs.
#include "platform/tls/Tls.h"
#include "platform/base/WaitBound.h"

#include <dlfcn.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace platform {

namespace {

#define VELKFTP_OPENSSL_FUNCTIONS(X)                                                                         \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_verify)                  \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_up_ref) X(SSL_new) X(SSL_free) X(SSL_set_bio)                \
  X(SSL_get0_param) X(X509_VERIFY_PARAM_set1_ip_asc) X(SSL_ctrl) X(SSL_set1_host) X(SSL_get1_session)        \
  X(SSL_set_session) X(SSL_SESSION_free) X(SSL_connect) X(SSL_get_error) X(SSL_write) X(SSL_read)            \
  X(SSL_shutdown) X(SSL_pending) X(SSL_get1_peer_certificate) X(SSL_get_verify_result) X(X509_digest)        \
  X(EVP_sha256) X(X509_free) X(X509_verify_cert_error_string) X(ERR_get_error) X(ERR_peek_error)             \
  X(ERR_clear_error) X(ERR_error_string_n) X(BIO_meth_new) X(BIO_get_new_index) X(BIO_meth_set_write)        \
  X(BIO_meth_set_read) X(BIO_meth_set_ctrl) X(BIO_meth_set_create) X(BIO_new) X(BIO_free) X(BIO_set_data)   \
  X(BIO_get_data) X(BIO_set_init) X(BIO_clear_flags) X(BIO_set_flags) X(SSL_CTX_set_options)               \
  X(SSL_set_hostflags) X(SSL_set_msg_callback) X(SSL_get_rbio)

struct OpenSsl {
#define VELKFTP_MEMBER(name) decltype(&::name) name = nullptr;
  VELKFTP_OPENSSL_FUNCTIONS(VELKFTP_MEMBER)
#undef VELKFTP_MEMBER
};

// The library, loaded once and kept; null when it cannot be, with why.
const OpenSsl* LoadOpenSsl(std::string& error) {
  static std::string failure;
  static const OpenSsl* loaded = []() -> const OpenSsl* {
    void* library = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      failure = std::string("TLS is not available: ") + (why ? why : "libssl.so.3 cannot be loaded");
      return nullptr;
    }
    static OpenSsl api;
#define VELKFTP_LOAD(name)                                                                   \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, #name));                \
  if (!api.name) {                                                                          \
    failure = "TLS is not available: libssl.so.3 has no " #name;                           \
    return nullptr;                                                                         \
  }
    VELKFTP_OPENSSL_FUNCTIONS(VELKFTP_LOAD)
#undef VELKFTP_LOAD
    return &api;
  }();
  if (!loaded) error = failure;
  return loaded;
}

// Every use comes after StartTlsClient loaded it.
const OpenSsl* Api() {
  std::string ignored;
  return LoadOpenSsl(ignored);
}

// Our own socket BIO: OpenSSL's writes with write(), which raises SIGPIPE
// in the host process when the peer has gone; ours sends with
// MSG_NOSIGNAL, can send without waiting, and bounds the handshake's waits.
struct BioState {
  int fd = -1;
  bool noWait = false;
  CallDeadline call;  // of the waiting call in progress, the handshake included
  bool ended = false;  // the peer closed TCP; OpenSSL asks, to tell a cut
  bool handshakeDone = false;
  bool renegotiationAsked = false;  // the server sent a HelloRequest
  std::string firstBytes;  // the start of what the server sent, for a reason
};

// False when the bound ran out (call.timedOut set) or poll failed.
bool WaitFor(BioState& state, short events, int bound) {
  if (bound < 0) return true;
  pollfd p{state.fd, events, 0};
  int n = 0;
  // No time left: fail without looking, or a peer that keeps sending would
  // hold the call past its deadline.
  if (bound > 0) {
    do n = ::poll(&p, 1, bound);
    while (n < 0 && errno == EINTR);
  }
  if (n == 0) {
    errno = ETIMEDOUT;
    state.call.timedOut = true;
  }
  return n > 0;
}

// A bounded call never blocks in the system call itself: it waits in poll,
// then takes what is there.
int BioWrite(BIO* bio, const char* data, int size) {
  auto* state = static_cast<BioState*>(Api()->BIO_get_data(bio));
  Api()->BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  for (;;) {
    const int bound = state->noWait ? -1 : state->call.Next(0);
    if (!WaitFor(*state, POLLOUT, bound)) return -1;
    const bool dontWait = state->noWait || bound >= 0;
    const ssize_t n = ::send(state->fd, data, static_cast<size_t>(size), MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR || (!state->noWait && dontWait && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    if (state->noWait && (errno == EAGAIN || errno == EWOULDBLOCK))
      Api()->BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int size) {
  auto* state = static_cast<BioState*>(Api()->BIO_get_data(bio));
  Api()->BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  // Refused renegotiation: OpenSSL would answer with a warning and read on
  // for data; this connection is over instead.
  if (state->renegotiationAsked) {
    errno = EPROTO;
    return -1;
  }
  for (;;) {
    const int bound = state->noWait ? -1 : state->call.Next(0);
    if (!WaitFor(*state, POLLIN, bound)) return -1;
    const bool dontWait = state->noWait || bound >= 0;
    const ssize_t n = ::recv(state->fd, data, static_cast<size_t>(size), dontWait ? MSG_DONTWAIT : 0);
    if (n > 0) {
      if (state->firstBytes.size() < 64)
        state->firstBytes.append(data, std::min<size_t>(static_cast<size_t>(n), 64 - state->firstBytes.size()));
      return static_cast<int>(n);
    }
    if (n == 0) {
      state->ended = true;
      return 0;
    }
    if (errno == EINTR || (!state->noWait && dontWait && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
    if (state->noWait && (errno == EAGAIN || errno == EWOULDBLOCK))
      Api()->BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
}

long BioControl(BIO* bio, int command, long, void*) {
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return static_cast<BioState*>(Api()->BIO_get_data(bio))->ended ? 1 : 0;
  return 0;
}

int BioCreate(BIO* bio) {
  Api()->BIO_set_init(bio, 1);
  return 1;
}

// Sees each TLS message: a server's HelloRequest after the handshake asks
// for a renegotiation, which could bring another certificate.
void WatchMessages(int writing, int, int contentType, const void* message, size_t length, SSL* ssl, void*) {
  if (writing || contentType != SSL3_RT_HANDSHAKE || length == 0) return;
  if (static_cast<const unsigned char*>(message)[0] != SSL3_MT_HELLO_REQUEST) return;
  auto* state = static_cast<BioState*>(Api()->BIO_get_data(Api()->SSL_get_rbio(ssl)));
  if (state->handshakeDone) state->renegotiationAsked = true;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = Api()->BIO_meth_new(Api()->BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velkftp socket");
    if (m) {
      Api()->BIO_meth_set_write(m, BioWrite);
      Api()->BIO_meth_set_read(m, BioRead);
      Api()->BIO_meth_set_ctrl(m, BioControl);
      Api()->BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

// The first error OpenSSL queued, in its words; clears the queue.
std::string OpenSslReason() {
  unsigned long code = Api()->ERR_get_error();
  Api()->ERR_clear_error();
  if (code == 0) return std::string();
  char text[256];
  Api()->ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { Api()->SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { Api()->SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { Api()->X509_free(x); }
};
struct SessionFree {
  void operator()(SSL_SESSION* s) const { Api()->SSL_SESSION_free(s); }
};

// One context per control connection, read from the trust store as the
// environment names it at that moment; its data connections share it.
std::unique_ptr<SSL_CTX, CtxFree> NewContext(std::string& error) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(Api()->SSL_CTX_new(Api()->TLS_client_method()));
  if (!ctx) {
    error = "TLS is not available: " + OpenSslReason();
    return nullptr;
  }
  Api()->SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // A renegotiation could change the certificate after it was checked.
  Api()->SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // The certificate is judged after the handshake, so that a rejected one
  // can be named by its fingerprint and a pinned one accepted.
  Api()->SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (Api()->SSL_CTX_set_default_verify_paths(ctx.get()) != 1) Api()->ERR_clear_error();
  Api()->SSL_CTX_ctrl(ctx.get(), SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  return ctx;
}

bool IsAddress(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

class OpenSslConnection final : public TlsConnection {
 public:
  OpenSslConnection(std::unique_ptr<SSL_CTX, CtxFree> ctx, int fd) : m_ctx(std::move(ctx)) { m_bio.fd = fd; }

  bool Handshake(const TlsOptions& options, const OpenSslConnection* resumeFrom, std::string& error,
                 bool& timedOut) {
    m_ssl.reset(Api()->SSL_new(m_ctx.get()));
    BIO* bio = SocketMethod() ? Api()->BIO_new(SocketMethod()) : nullptr;
    if (!m_ssl || !bio) {
      Api()->BIO_free(bio);
      error = "TLS is not available: " + OpenSslReason();
      return false;
    }
    Api()->BIO_set_data(bio, &m_bio);
    Api()->SSL_set_bio(m_ssl.get(), bio, bio);
    Api()->SSL_set_msg_callback(m_ssl.get(), WatchMessages);

    const std::string& name = options.peerName;
    if (IsAddress(name)) {
      Api()->X509_VERIFY_PARAM_set1_ip_asc(Api()->SSL_get0_param(m_ssl.get()), name.c_str());
    } else {
      Api()->SSL_ctrl(m_ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name.c_str()));
      Api()->SSL_set1_host(m_ssl.get(), name.c_str());
      // "f*.example.test" is no wildcard a name may match.
      Api()->SSL_set_hostflags(m_ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    if (resumeFrom) {
      std::unique_ptr<SSL_SESSION, SessionFree> session(Api()->SSL_get1_session(resumeFrom->m_ssl.get()));
      if (session) Api()->SSL_set_session(m_ssl.get(), session.get());
    }

    Api()->ERR_clear_error();
    int rc;
    {
      // One deadline for the whole handshake, however slowly it trickles in.
      BoundedCall call(m_bio.call, options.handshake);
      rc = Api()->SSL_connect(m_ssl.get());
    }
    if (rc != 1) {
      timedOut = m_bio.call.timedOut;
      const int saved = errno;
      std::string reason = OpenSslReason();
      std::string clear = ClearTextSeen(m_bio.firstBytes);
      if (!clear.empty() && m_bio.firstBytes.size() < 64) {
        // OpenSSL read a record header's worth; the rest of the line is
        // likely here already.
        char more[64];
        const ssize_t n = ::recv(m_bio.fd, more, 64 - m_bio.firstBytes.size(), MSG_DONTWAIT);
        if (n > 0) clear = ClearTextSeen(m_bio.firstBytes + std::string(more, static_cast<size_t>(n)));
      }
      if (!clear.empty()) {
        error = ClearTextAnswer(clear, options);
        return false;
      }
      if (reason.empty()) {
        reason = saved == ETIMEDOUT ? "no answer in time"
                 : saved != 0        ? std::string("connection failed (") + std::strerror(saved) + ")"
                                     : "connection closed";
      }
      error = "TLS handshake failed: " + reason;
      return false;
    }
    if (!CheckCertificate(options, error)) return false;
    m_bio.handshakeDone = true;
    return true;
  }

  long Send(const void* data, size_t size, bool wait) override {
    if (size == 0) return 0;
    if (wait) {
      BoundedCall call(m_bio.call, m_callDeadline);
      if (Flush(true) == SendOutcome::Failed) return -1;
      return Write(data, size, true);
    }
    if (m_gathered.Full(kRecord)) {
      const SendOutcome flushed = Flush(false);
      if (flushed != SendOutcome::AllOut) return flushed == SendOutcome::SocketFull ? 0 : -1;
    }
    const size_t n = m_gathered.Take(data, size, kRecord);
    if (m_gathered.Full(kRecord) && Flush(false) == SendOutcome::Failed) return -1;
    return static_cast<long>(n);
  }

  long Receive(void* data, size_t size, bool wait) override {
    if (size == 0) return 0;
    const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    Api()->ERR_clear_error();
    std::optional<BoundedCall> call;
    if (wait) call.emplace(m_bio.call, m_callDeadline);
    m_bio.noWait = !wait;
    int n = Api()->SSL_read(m_ssl.get(), data, chunk);
    m_bio.noWait = false;
    if (n > 0) return n;
    if (m_bio.call.timedOut) {
      Api()->ERR_clear_error();
      m_failure = "timed out";
      return -1;
    }
    if (m_bio.renegotiationAsked) {
      Api()->ERR_clear_error();
      m_failure = kRenegotiationRefused;
      return -1;
    }
    const int why = Api()->SSL_get_error(m_ssl.get(), n);
    if (!wait && (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE)) {
      Api()->ERR_clear_error();
      return kNothingYet;
    }
    const unsigned long code = Api()->ERR_peek_error();
    Api()->ERR_clear_error();
    // Only the close alert is an end; a bare TCP end is a cut connection.
    if (why == SSL_ERROR_ZERO_RETURN) return 0;
    const bool cut = why == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    m_failure = cut ? "the connection ended without a TLS close alert, so the data may be cut short"
                    : "TLS receive failed";
    return -1;
  }

  SendOutcome SendCloseAlertWithoutWaiting() override {
    const SendOutcome flushed = Flush(false);
    if (flushed != SendOutcome::AllOut) return flushed;
    Api()->ERR_clear_error();
    m_bio.noWait = true;
    const int rc = Api()->SSL_shutdown(m_ssl.get());
    m_bio.noWait = false;
    // A shutdown that could not send all of the alert goes on when called again.
    const int why = rc < 0 ? Api()->SSL_get_error(m_ssl.get(), rc) : SSL_ERROR_NONE;
    Api()->ERR_clear_error();
    if (rc >= 0) return SendOutcome::AllOut;
    if (why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ) return SendOutcome::SocketFull;
    m_failure = "TLS close alert not sent";
    return SendOutcome::Failed;
  }
  bool HasPending() const override { return Api()->SSL_pending(m_ssl.get()) > 0; }
  std::string Failure() const override { return m_failure; }
  void SetCallDeadline(const Deadline& deadline) override { m_callDeadline = deadline; }
  bool TimedOut() const override { return m_bio.call.timedOut; }
  bool Refused() const override { return m_bio.renegotiationAsked; }

  SSL_CTX* Context() const { return m_ctx.get(); }

 private:
  static constexpr size_t kRecord = 16 * 1024;  // TLS's largest record
  static constexpr const char* kRenegotiationRefused =
      "the server asked to renegotiate TLS, which is refused (it could change the certificate already checked)";

  // One SSL_write: the count taken, 0 when it would wait (without wait), -1.
  long Write(const void* data, size_t size, bool wait) {
    m_bio.noWait = !wait;
    const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    Api()->ERR_clear_error();
    int n = Api()->SSL_write(m_ssl.get(), data, chunk);
    m_bio.noWait = false;
    if (n > 0) return n;
    const int why = Api()->SSL_get_error(m_ssl.get(), n);
    Api()->ERR_clear_error();
    if (!wait && (why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ)) return 0;
    m_failure = m_bio.call.timedOut       ? "timed out"
                : m_bio.renegotiationAsked ? kRenegotiationRefused
                                           : "TLS send failed";
    return -1;
  }

  // Sends what was gathered; SocketFull only without wait (the next call
  // goes on with the same bytes).
  SendOutcome Flush(bool wait) {
    while (m_gathered.UnsentSize() > 0) {
      const long n = Write(m_gathered.Unsent(), m_gathered.UnsentSize(), wait);
      if (n <= 0) return n < 0 ? SendOutcome::Failed : SendOutcome::SocketFull;
      m_gathered.Sent(static_cast<size_t>(n));
    }
    return SendOutcome::AllOut;
  }

  bool CheckCertificate(const TlsOptions& options, std::string& error) {
    std::unique_ptr<X509, X509Free> certificate(Api()->SSL_get1_peer_certificate(m_ssl.get()));
    if (!certificate) {
      error = "the server sent no certificate";
      return false;
    }
    unsigned char digest[32];
    unsigned int length = 0;
    if (Api()->X509_digest(certificate.get(), Api()->EVP_sha256(), digest, &length) != 1 || length != 32) {
      error = "the server's certificate cannot be read: " + OpenSslReason();
      return false;
    }
    return JudgeCertificate(
        options, FormatFingerprint(digest),
        [this] {
          const long verdict = Api()->SSL_get_verify_result(m_ssl.get());
          return verdict == X509_V_OK ? std::string() : std::string(Api()->X509_verify_cert_error_string(verdict));
        },
        error);
  }

  std::unique_ptr<SSL_CTX, CtxFree> m_ctx;
  BioState m_bio;  // before m_ssl: the BIO refers to it until SSL_free
  std::unique_ptr<SSL, SslFree> m_ssl;
  std::string m_failure;
  Deadline m_callDeadline;
  GatheredSends m_gathered;
};

}  // namespace

std::unique_ptr<TlsConnection> StartTlsClient(intptr_t handle, const TlsOptions& options,
                                              const TlsConnection* resumeFrom, std::string& error,
                                              bool& timedOut) {
  timedOut = false;
  if (!LoadOpenSsl(error)) return nullptr;
  const auto* previous = dynamic_cast<const OpenSslConnection*>(resumeFrom);
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  if (previous) {
    Api()->SSL_CTX_up_ref(previous->Context());
    ctx.reset(previous->Context());
  } else {
    ctx = NewContext(error);
    if (!ctx) return nullptr;
  }
  auto connection = std::make_unique<OpenSslConnection>(std::move(ctx), static_cast<int>(handle));
  errno = 0;
  if (!connection->Handshake(options, previous, error, timedOut)) return nullptr;
  return connection;
}

}  // namespace platform
