#include "engine/DataConnection.h"

#include <chrono>
#include <limits>

#include "engine/PasvReply.h"
#include "engine/ProtocolLog.h"
#include "platform/net/DataSocket.h"
#include "platform/text/Text.h"
#include "platform/base/Ascii.h"

long long SizeInReply(const std::string& line) {
  for (std::string::size_type open = line.find('('); open != std::string::npos; open = line.find('(', open + 1)) {
    std::string::size_type i = open + 1;
    long long value = 0;
    std::string::size_type digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
      if (value > (std::numeric_limits<long long>::max() - 9) / 10) return -1;
      value = value * 10 + (line[i] - '0');
    }
    if (digits == 0) continue;
    while (i < line.size() && line[i] == ' ') ++i;
    static const char kUnit[] = "bytes)";
    std::string::size_type k = 0;
    for (; kUnit[k] != '\0' && i + k < line.size(); ++k) {
      if (platform::AsciiLower(line[i + k]) != kUnit[k]) break;
    }
    if (kUnit[k] == '\0') return value;
  }
  return -1;
}

DataConnection::DataConnection(FTPclient& client, bool passive)
    : m_client(client), m_passive(passive), m_waits(client.Waits()) {}

bool DataConnection::Begin(const std::string& transferCommand, long long restartAt) {
  FTPclient& c = m_client;
  m_verb = CommandVerb(transferCommand);
  if (!c.ControlSocket()) {
    c.Fail(platform::FailureClass::ConnectionLost, "not connected");
    return false;
  }
  // RFC 2428's commands where the control connection is IPv6; on IPv4 the
  // classic ones, which every server knows.
  const bool extended = c.ControlSocket()->IsIPv6();
  if (m_passive) {
    int namedPort = 0;
    const std::string verb = extended ? "EPSV" : "PASV";
    auto named = [&] {
      std::string namedAddress;
      return extended ? ParseEpsvReply(c.LastReply(), namedPort) : ParsePasvReply(c.LastReply(), namedAddress, namedPort);
    };
    // One sent early, at the end of the previous file, is used when its
    // reply is what a passive reply must be; else it is set aside, and
    // this connection asks again (and no more early).
    bool have = false;
    if (c.EarlyPassivePending()) {
      if (!c.TakeEarlyPassive()) return false;
      have = c.ReplyDigit() == 2 && named();
      if (!have) c.RefuseEarlyPassive();
    }
    if (!have) {
      if (!c.Exchange(verb)) return false;
      if (!named()) {
        c.Fail(platform::FailureClass::Protocol,
               (extended ? "the reply to EPSV names no port: " : "the reply to PASV names no address: ") + c.LastReply());
        return false;
      }
    }
    // The address in the reply is only the server's word: following it would
    // let a server aim us at any host. Its port is used on the peer we
    // already talk to.
    unsigned controlPort = 0;
    if (!c.ControlSocket()->PeerAddress(m_peerAddress, controlPort)) {
      c.Fail(platform::FailureClass::ConnectionLost, "cannot tell the server's address");
      return false;
    }
    m_peerPort = static_cast<unsigned>(namedPort) & 0xFFFFu;
  } else {
    std::string localAddress, wildcard;
    unsigned ignored = 0, listenPort = 0;
    if (!c.ControlSocket()->LocalAddress(localAddress, ignored)) {
      c.Fail(platform::FailureClass::ConnectionLost, "cannot tell the local address of the control connection");
      return false;
    }
    // Only on the address the server already reaches us at.
    if (!m_listener.CreateLike(*c.ControlSocket()) || !m_listener.Bind(localAddress, 0) || !m_listener.Listen(5) ||
        !m_listener.LocalAddress(wildcard, listenPort)) {
      c.Fail(platform::FailureClass::Other, "cannot listen for the data connection: " + m_listener.ErrorText());
      return false;
    }
    const std::string announce = extended ? "EPRT " + FormatEprtArgument(localAddress, listenPort, true)
                                          : "PORT " + FormatPortArgument(localAddress, listenPort);
    if (!c.Exchange(announce)) return false;
  }

  if (restartAt > 0) {
    if (!c.SendLine("REST " + std::to_string(restartAt)) || !c.ReadReply()) return false;
    if (c.ReplyDigit() != 3) {
      c.FailWithReply();
      return false;
    }
  }
  if (m_passive) {
    // Under way while the command goes out and is answered, so that the two
    // round trips overlap; made only now that nothing can refuse before the
    // command (a REST), so that no connection is left in the server's queue
    // for a transfer that never came. Not examined here: one that fails
    // shows in Open, after the server's reply (which may say why).
    if (!m_data.CreateLike(*c.ControlSocket())) {
      c.Fail(platform::FailureClass::Other, "cannot create the data socket: " + m_data.ErrorText());
      return false;
    }
    m_data.StartConnect(m_peerAddress, m_peerPort);
  }
  if (!c.SendLine(transferCommand)) return false;
  if (!c.ReadReply()) return false;
  if (c.ReplyDigit() != 1) {
    c.FailWithReply();
    return false;
  }
  m_announcedSize = SizeInReply(c.LastReply());
  return true;
}

bool DataConnection::Open() {
  FTPclient& c = m_client;
  const std::string where = m_peerAddress + " port " + std::to_string(m_peerPort);
  if (m_passive) {
    const platform::Deadline connected = m_waits.Connect();
    if (connected.Bounded() && !platform::WaitConnected(m_data, connected.LeftMs())) {
      if (m_data.Fault() == platform::SocketFault::TimedOut)
        c.TimedOut("connecting the data connection of " + m_verb + " to " + where, m_waits.ConnectLimitMs());
      else
        c.Fail(platform::FailureClass::ConnectFailed, "cannot open the data connection to " + where + ": " + m_data.ErrorText());
      return false;
    }
  } else {
    if (!c.ReplyReader() || !c.ControlSocket()) {
      c.Fail(platform::FailureClass::ConnectionLost, "not connected");
      return false;
    }
    std::string serverAddress;
    unsigned serverPort = 0;
    if (!c.ControlSocket()->PeerAddress(serverAddress, serverPort)) {
      c.Fail(platform::FailureClass::ConnectionLost, "cannot tell the server's address");
      return false;
    }
    const platform::Deadline deadline = m_waits.DataStep();
    for (;;) {
      // A server that cannot connect back says so on the control connection;
      // that reply must end a wait that otherwise has no limit. A connection
      // already queued wins: the closing reply of a short transfer can come
      // before we accept.
      bool replyWaiting = c.ReplyHeld();
      if (!replyWaiting) {
        platform::Ready which = platform::Ready::TimedOut;
        if (deadline.Bounded()) {
          const int left = deadline.LeftMs();
          if (left > 0) which = platform::WaitReadableWithin(m_listener, c.ControlSocket(), left);
        } else {
          which = platform::WaitReadable(m_listener, *c.ControlSocket());
        }
        if (which == platform::Ready::TimedOut) {
          c.TimedOut("waiting for the server to open the data connection of " + m_verb);
          return false;
        }
        if (which == platform::Ready::Failed) {
          c.Fail(platform::FailureClass::ConnectionLost, "waiting for the data connection failed");
          return false;
        }
        replyWaiting = which == platform::Ready::Second;
      }
      if (replyWaiting && platform::WaitReadableWithin(m_listener, nullptr, 0) != platform::Ready::First) {
        if (c.ReadReply()) c.FailWithReply();
        m_answered = true;
        return false;
      }
      if (!m_listener.Accept(m_data)) {
        c.Fail(platform::FailureClass::ConnectFailed, "cannot accept the data connection: " + m_listener.ErrorText());
        return false;
      }
      // Anyone who can reach the port could offer the file's content: only
      // the server's own host may.
      std::string from;
      unsigned fromPort = 0;
      if (m_data.PeerAddress(from, fromPort) && from == serverAddress) break;
      m_data.Close();
    }
    m_listener.Close();
  }
  if (!m_data.SetBlocking(true)) {
    c.Fail(platform::FailureClass::Other, "cannot set up the data connection");
    return false;
  }
  const int step = m_waits.StepMs();
  m_data.SetWaitLimit(step);
  // The system's own limits as well, for copies the kernel makes itself.
  if (step > 0 && !platform::SetSocketTimeLimit(m_data, step)) return false;
  return !c.ControlSocket() || !c.ControlSocket()->IsEncrypted() || Secure();
}

bool DataConnection::Secure() {
  FTPclient& c = m_client;
  platform::TlsOptions options = c.TlsSettings();
  options.handshake = m_waits.Handshake();
  options.clearTextAdvice.clear();  // the control connection's mode is not in question here
  // Servers refuse a data connection that does not resume the control
  // connection's session: it proves the same client opened both.
  std::string error;
  if (m_data.StartTls(options, c.ControlSocket(), error)) return true;
  if (m_data.Fault() == platform::SocketFault::TimedOut) {
    c.TimedOut("in the TLS handshake of the data connection of " + m_verb + " (" + error + ")");
    return false;
  }
  m_tlsFailure = "data connection: " + error;
  c.SetFailure(platform::FailureClass::Tls, m_tlsFailure);
  return false;
}

platform::CopyWatch DataConnection::Watch() const {
  return platform::CopyWatch{m_client.ControlSocket(), m_client.ReplyReader(), m_waits};
}

bool DataConnection::ReplyWaiting() const { return m_client.ReplyWaiting(); }

void DataConnection::CopyFailed(platform::CopyOutcome outcome) {
  FTPclient& c = m_client;
  switch (outcome) {
    case platform::CopyOutcome::Done:
    case platform::CopyOutcome::Cancelled:
    case platform::CopyOutcome::ServerSpoke:
    case platform::CopyOutcome::LocalFailed:
      return;
    case platform::CopyOutcome::TimedOut:
      c.TimedOut(m_verb == "STOR" ? "sending data of STOR" : "waiting for data of " + m_verb);
      return;
    case platform::CopyOutcome::DataFailed:
      c.Fail(platform::FailureClass::ConnectionLost, "the data connection of " + m_verb + " failed: " + m_data.ErrorText());
      return;
  }
}

bool DataConnection::Finish(bool copied) {
  // From the last byte of data the server has one time limit for the rest:
  // the close alerts, its end of the connection and the closing reply.
  const platform::Deadline end = m_waits.CloseAlert();
  // A download ends with the server's close alert (Receive returned 0
  // only on it); either way ours goes before the TCP close.
  if (copied && m_data.IsEncrypted()) copied = CloseTls(end);
  if (!copied) platform::ResetOnClose(m_data);
  m_data.Close();
  m_listener.Close();
  if (m_closingReplyRead) return copied && m_client.ReplyDigit() == 2;
  if (m_answered) return false;
  m_answered = true;
  // A wait that ran out has closed the control connection: no reply to read.
  if (!m_client.ReplyReader()) return false;
  // All the data came and the server closed its end: the next file's
  // passive request may go before this reply is read.
  const bool early = copied && m_earlyNext && m_passive && m_client.ControlSocket() &&
                     m_client.SendEarlyPassive(m_client.ControlSocket()->IsIPv6() ? "EPSV" : "PASV");
  if (!m_client.ReadReply(end)) return false;
  if (m_client.ReplyDigit() != 2) {
    if (early) m_client.RefuseEarlyPassive();
    // A server that refused the handshake (a session not resumed, say)
    // tells why in its reply; our side only saw the connection go.
    if (!m_tlsFailure.empty())
      m_client.SetFailure(platform::FailureClass::Tls,
                          "the server answered " + m_verb + ": " + m_client.LastReply() + " (" + m_tlsFailure + ")");
    else
      m_client.FailWithReply();
    return false;
  }
  return copied && m_tlsFailure.empty();
}

bool DataConnection::CloseTls(const platform::Deadline& deadline) {
  FTPclient& c = m_client;
  const auto ranOut = [&] {
    c.TimedOut("waiting for the server to end the data connection of " + m_verb + " after the TLS close alerts");
    return false;
  };
  // The last gathered record and the alert go out as the data did, watching
  // the control connection: a server that has refused the file may never
  // read them, and its reply must end the wait.
  for (;;) {
    const platform::SendOutcome sent = m_data.SendCloseAlertWithoutWaiting();
    if (sent == platform::SendOutcome::Failed) return false;
    if (sent == platform::SendOutcome::AllOut) break;
    if (!c.ControlSocket() || !c.ReplyReader() || c.ReplyReader()->Buffered() > 0) return false;
    const int left = deadline.LeftMs();
    if (left == 0) return ranOut();
    // Room now, or the server spoke, the limit ran out, the wait failed.
    const platform::Ready ready = platform::WaitWritableOrReadableWithin(m_data, *c.ControlSocket(), left);
    if (ready == platform::Ready::TimedOut) return ranOut();
    if (ready != platform::Ready::First) return false;
  }
  platform::ShutdownSending(m_data);
  // The server may have sent records we never read (TLS 1.3 session
  // tickets after the handshake of an upload); closing over unread bytes
  // resets the connection, and a reset can cost the server the end of the
  // file. So read until the server closes, or until it speaks on the
  // control connection (then it has everything).
  char scratch[4096];
  // Never a waiting receive here: one that has taken a ticket record goes on
  // to wait for application data that a server done with us never sends.
  while (c.ReplyReader() && c.ReplyReader()->Buffered() == 0 && c.ControlSocket()) {
    if (!m_data.HasPendingTls()) {
      const int left = deadline.LeftMs();
      if (left == 0) return ranOut();
      const platform::Ready ready = left < 0 ? platform::WaitReadable(m_data, *c.ControlSocket())
                                             : platform::WaitReadableWithin(m_data, c.ControlSocket(), left);
      if (ready == platform::Ready::TimedOut) return ranOut();
      if (ready != platform::Ready::First) break;
    }
    const long got = m_data.ReceiveWithoutWaiting(scratch, sizeof scratch);
    if (got == platform::TcpSocket::kNothingYet) continue;
    if (got <= 0) break;
  }
  return true;
}
