// TLS client connections over a connected TcpSocket, done by the system's
// own TLS (OpenSSL on Linux, Schannel on Windows). The socket owns its TLS
// connection: after TcpSocket::StartTls its Send and Receive carry records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/WaitBound.h"

namespace platform {

// A SHA-256 fingerprint as users write it: 64 hexadecimal digits in any
// case, either run together or as 32 pairs joined by colons or by single
// blanks, with blanks around the whole allowed. On success canonical is the upper-case,
// colon-joined form that FormatFingerprint gives.
bool ParseFingerprint(const std::string& text, std::string& canonical);
std::string FormatFingerprint(const unsigned char (&digest)[32]);

// The reason a pinned connection fails on another certificate: both
// fingerprints, canonical.
std::string PinMismatch(const std::string& presented, const std::string& pinned);

struct TlsOptions {
  // The host name or address (without brackets) the server's certificate
  // must be valid for. A name goes out as SNI; an address never does.
  std::string peerName;
  // Canonical fingerprint of the one certificate accepted: set, the
  // server's must be exactly this one, and its chain, name and dates are
  // not looked at; empty accepts what the system trusts for peerName.
  std::string pinned;
  // Added to the reason when the server answers the handshake in clear
  // text (an FTP greeting): what the caller may have got wrong.
  std::string clearTextAdvice;
  // The whole handshake ends by then, however the peer cuts its records.
  Deadline handshake;
};

// The verdict on the server's certificate, whose canonical fingerprint is
// given: with a pin the fingerprint alone decides and the chain is not
// looked at; without one, chainRefusal is asked why the system does not
// trust the chain for the peer (empty when it does). False with error
// saying why, the fingerprint named.
bool JudgeCertificate(const TlsOptions& options, const std::string& fingerprint,
                      const std::function<std::string()>& chainRefusal, std::string& error);

// What a send that does not wait got done: every byte out, or the socket
// takes no more for now (call again with the same bytes when it can), or
// an error.
enum class SendOutcome { AllOut, SocketFull, Failed };

// The start of what a server sent instead of TLS, as printable text up to
// its first line end; empty when it may be TLS (a record begins with a
// content type from 20 to 24, clear text never does).
std::string ClearTextSeen(const std::string& firstBytes);
// Why a handshake failed on such an answer: its words and the caller's
// advice (TlsOptions::clearTextAdvice).
std::string ClearTextAnswer(const std::string& clear, const TlsOptions& options);

// Plaintext of sends that may not wait, gathered into one record before it
// is encrypted: a record per small send (an upload's pieces) costs the
// server a decryption and a read each, and made uploads twice as slow.
// Each backend keeps one and hands the bytes on its own way.
class GatheredSends {
 public:
  // Takes what fits of size bytes into a record of at most record bytes.
  size_t Take(const void* data, size_t size, size_t record);
  bool Full(size_t record) const { return m_bytes.size() >= record; }
  // The gathered bytes not yet handed on.
  const char* Unsent() const { return m_bytes.data() + m_sent; }
  size_t UnsentSize() const { return m_bytes.size() - m_sent; }
  // n more of them have been; once all have, the record starts anew.
  void Sent(size_t n);

 private:
  std::vector<char> m_bytes;
  size_t m_sent = 0;
};

class TlsConnection {
 public:
  virtual ~TlsConnection() = default;

  // Sends up to size bytes: the count taken (may be short), -1 on error.
  // Without wait: 0 when the socket cannot take more now; the next call
  // must then offer the same bytes again.
  virtual long Send(const void* data, size_t size, bool wait) = 0;
  // At least one byte; 0 only after the peer's close alert; -1 on an error,
  // including the connection ending without a close alert. Without wait:
  // kNothingYet when no whole record has arrived.
  static constexpr long kNothingYet = -2;
  virtual long Receive(void* data, size_t size, bool wait) = 0;
  // Sends what small sends gathered, then our close alert, without
  // waiting.
  virtual SendOutcome SendCloseAlertWithoutWaiting() = 0;
  // Decrypted bytes waiting that a wait on the socket would not see.
  virtual bool HasPending() const = 0;
  // Why the last Send or Receive failed; empty when none did.
  virtual std::string Failure() const = 0;
  // Bounds each later waiting Send and Receive as a whole: a record that
  // arrives in pieces, or goes out in pieces, must be through by deadline
  // (none: no bound). A call that runs out fails with TimedOut() true.
  virtual void SetCallDeadline(const Deadline& deadline) = 0;
  virtual bool TimedOut() const = 0;
  // The last failure was a refusal of ours (the server asked to
  // renegotiate), not a fault of the connection.
  virtual bool Refused() const = 0;
};

// Runs the client handshake on the connected socket handle, resuming
// resumeFrom's session when given (data connections resume the control
// connection's). Checks the certificate: the pinned fingerprint when one
// is set, else a trusted chain valid now for options.peerName. Refuses a
// renegotiation later on. Null on failure, with error saying why (a
// rejected certificate's fingerprint included); timedOut tells a handshake
// that ran out of options.handshake.
std::unique_ptr<TlsConnection> StartTlsClient(intptr_t handle, const TlsOptions& options,
                                              const TlsConnection* resumeFrom, std::string& error,
                                              bool& timedOut);

}  // namespace platform
