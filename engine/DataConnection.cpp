#include "engine/DataConnection.h"

#include <chrono>
#include <limits>

#include "engine/PasvReply.h"
#include "platform/DataSocket.h"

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
      char c = line[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUnit[k]) break;
    }
    if (kUnit[k] == '\0') return value;
  }
  return -1;
}

DataConnection::DataConnection(FTPclient& client, bool passive, int waitLimitMs)
    : m_client(client), m_passive(passive), m_limit(waitLimitMs) {}

bool DataConnection::Begin(const std::string& transferCommand) {
  FTPclient& c = m_client;
  if (!c.m_pCtrlSocket) return false;
  if (m_passive) {
    if (!c.SendCommand("PASV")) return false;
    std::string namedAddress;
    int namedPort = 0;
    if (!ParsePasvReply(c.m_lastReply, namedAddress, namedPort)) return false;
    // The address in the reply is only the server's word: following it would
    // let a server aim us at any host. Its port is used on the peer we
    // already talk to.
    unsigned controlPort = 0;
    if (!c.m_pCtrlSocket->PeerAddress(m_peerAddress, controlPort)) return false;
    m_peerPort = static_cast<unsigned>(namedPort) & 0xFFFFu;
  } else {
    std::string localAddress, wildcard;
    unsigned ignored = 0, listenPort = 0;
    if (!c.m_pCtrlSocket->LocalAddress(localAddress, ignored)) return false;
    // Only on the address the server already reaches us at.
    if (!m_listener.Create() || !m_listener.Bind(localAddress, 0) || !m_listener.Listen(5)) return false;
    if (!m_listener.LocalAddress(wildcard, listenPort)) return false;
    if (!c.SendCommand("PORT " + FormatPortArgument(localAddress, listenPort))) return false;
  }

  if (!c.SendLine(transferCommand)) return false;

  if (m_passive) {
    if (!m_data.Create()) return false;
    // Started before the preliminary reply (some servers wait for it to
    // answer) and not examined: a connection that fails shows later.
    m_data.StartConnect(m_peerAddress, m_peerPort);
  }
  if (!c.ReadReply() || c.m_replyDigit != 1) return false;
  m_announcedSize = SizeInReply(c.m_lastReply);
  return true;
}

bool DataConnection::Open() {
  FTPclient& c = m_client;
  if (m_passive) {
    if (m_limit > 0 && !platform::WaitConnected(m_data, m_limit)) return false;
  } else {
    if (!c.m_pArchiveIn || !c.m_pCtrlSocket) return false;
    std::string serverAddress;
    unsigned serverPort = 0;
    if (!c.m_pCtrlSocket->PeerAddress(serverAddress, serverPort)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limit);
    for (;;) {
      // A server that cannot connect back says so on the control connection;
      // that reply must end a wait that otherwise has no limit. A connection
      // already queued wins: the closing reply of a short transfer can come
      // before we accept.
      bool replyWaiting = c.m_pArchiveIn->Buffered() > 0 || c.m_pCtrlSocket->HasPendingTls();
      if (!replyWaiting) {
        int which;
        if (m_limit > 0) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) return false;
          which = platform::WaitReadableWithin(m_listener, c.m_pCtrlSocket.get(), static_cast<int>(left.count()));
        } else {
          which = platform::WaitReadable(m_listener, *c.m_pCtrlSocket);
        }
        if (which < 0) return false;
        replyWaiting = which == 1;
      }
      if (replyWaiting && platform::WaitReadableWithin(m_listener, nullptr, 0) != 0) {
        c.ReadReply();
        m_answered = true;
        return false;
      }
      if (!m_listener.Accept(m_data)) return false;
      // Anyone who can reach the port could offer the file's content: only
      // the server's own host may.
      std::string from;
      unsigned fromPort = 0;
      if (m_data.PeerAddress(from, fromPort) && from == serverAddress) break;
      m_data.Close();
    }
    m_listener.Close();
  }
  if (!m_data.SetBlocking(true)) return false;
  if (m_limit > 0 && !platform::SetSocketTimeLimit(m_data, m_limit)) return false;
  return !c.m_pCtrlSocket || !c.m_pCtrlSocket->IsEncrypted() || Secure();
}

bool DataConnection::Secure() {
  FTPclient& c = m_client;
  platform::TlsOptions options = c.TlsSettings();
  if (m_limit > 0) options.waitLimitMs = m_limit;
  // Servers refuse a data connection that does not resume the control
  // connection's session: it proves the same client opened both.
  std::string error;
  if (m_data.StartTls(options, c.m_pCtrlSocket.get(), error)) return true;
  c.m_lastError = "data connection: " + error;
  return false;
}

bool DataConnection::Finish(bool copied) {
  // A download ends with the server's close alert (Receive returned 0
  // only on it); either way ours goes before the TCP close.
  if (copied && m_data.IsEncrypted()) copied = CloseTls();
  if (!copied) platform::ResetOnClose(m_data);
  m_data.Close();
  m_listener.Close();
  if (m_closingReplyRead) return copied && m_client.m_replyDigit == 2;
  if (m_answered) return false;
  m_answered = true;
  return m_client.SendCommand("") && copied;
}

bool DataConnection::CloseTls() {
  if (!m_data.SendCloseAlert()) return false;
  platform::ShutdownSending(m_data);
  // The server may have sent records we never read (TLS 1.3 session
  // tickets after the handshake of an upload); closing over unread bytes
  // resets the connection, and a reset can cost the server the end of the
  // file. So read until the server closes, or until it speaks on the
  // control connection (then it has everything).
  FTPclient& c = m_client;
  char scratch[4096];
  while (c.m_pArchiveIn && c.m_pArchiveIn->Buffered() == 0 && c.m_pCtrlSocket) {
    if (!m_data.HasPendingTls() && platform::WaitReadable(m_data, *c.m_pCtrlSocket) != 0) break;
    if (m_data.Receive(scratch, sizeof scratch) <= 0) break;
  }
  return true;
}
