#include "engine/FTPclient.h"

#include "engine/ProtocolLog.h"

#include <cstdlib>
#include <span>

namespace {

// The reply digit of a line is its first character, as a signed byte, minus '0'.
int ReplyDigit(const std::string& line) { return static_cast<signed char>(line[0]) - 48; }

// The reply code reads like atol: blanks, a sign, then digits. strtol
// saturates where atol would overflow.
long ReplyCode(const std::string& line) { return std::strtol(line.c_str(), nullptr, 10); }

bool EndsMultiLineReply(const std::string& line, long code) {
  return line.size() >= 4 && line[3] == ' ' && ReplyCode(line) == code;
}

// Logon sequences: per logon type, steps of three integers — the command
// code, then the position of the next step after a 2xx reply, then after a
// 3xx reply. -2 is logged on, -1 failed.
constexpr int kLoggedOn = -2;
constexpr int kFailed = -1;

constexpr int kType0[] = {0, -2, 3, 1, -2, 6, 2, -2, -1};
constexpr int kType1[] = {3, 6, 3, 4, 6, -1, 5, -1, 9, 0, -2, 12, 1, -2, 15, 2, -2, -1};
constexpr int kType2[] = {3, 6, 3, 4, 6, -1, 6, -2, 9, 1, -2, 12, 2, -2, -1};
constexpr int kType3[] = {7, 3, 3, 0, -2, 6, 1, -2, 9, 2, -2, -1};
constexpr int kType4[] = {3, 6, 3, 4, 6, -1, 0, -2, 9, 1, -2, 12, 2, -2, -1};
constexpr int kType5[] = {6, -2, 3, 1, -2, 6, 2, -2, -1};
constexpr int kType6[] = {8, 6, 3, 4, 6, -1, 0, -2, 9, 1, -2, 12, 2, -2, -1};
constexpr int kType7[] = {9, -1, 3, 1, -2, 6, 2, -2, -1};
constexpr int kType8[] = {10, -2, 3, 11, -2, 6, 2, -2, -1};

constexpr std::span<const int> kLogonSequences[] = {kType0, kType1, kType2, kType3, kType4,
                                                     kType5, kType6, kType7, kType8};

struct LogonTexts {
  const std::string& username;
  const std::string& password;
  const std::string& acct;
  const std::string& fwusername;
  const std::string& fwpassword;
  const std::string& target;
};

std::string LogonCommand(int code, const LogonTexts& t) {
  switch (code) {
    case 0: return "USER " + t.username;
    case 1: return "PASS " + t.password;
    case 2: return "ACCT " + t.acct;
    case 3: return "USER " + t.fwusername;
    case 4: return "PASS " + t.fwpassword;
    case 5: return "SITE " + t.target;
    case 6: return "USER " + t.username + "@" + t.target;
    case 7: return "OPEN " + t.target;
    case 8: return "USER " + t.fwusername + "@" + t.target;
    case 9: return "USER " + t.username + "@" + t.target + " " + t.fwusername;
    case 10: return "USER " + t.username + "@" + t.fwusername + "@" + t.target;
    case 11: return "PASS " + t.password + "@" + t.fwpassword;
    default: return std::string();
  }
}

}  // namespace

FTPclient::FTPclient() = default;

FTPclient::~FTPclient() { CloseControl(); }

bool FTPclient::OpenControl(std::string host, int port) {
  // A second logon must not leak the first connection.
  CloseControl();
  m_pCtrlSocket = std::make_unique<platform::TcpSocket>();
  if (!m_pCtrlSocket->Create()) return false;
  if (!m_pCtrlSocket->Connect(host, static_cast<unsigned>(port))) return false;
  AttachControl(std::move(m_pCtrlSocket), host);
  return true;
}

void FTPclient::AttachControl(std::unique_ptr<platform::TcpSocket> socket, std::string host) {
  CloseControl();
  m_controlHost = std::move(host);
  m_pCtrlSocket = std::move(socket);
  m_pCtrlFile = std::make_unique<platform::SocketStream>(*m_pCtrlSocket);
  m_pArchiveIn = std::make_unique<platform::LineReader>(*m_pCtrlFile);
  m_pArchiveOut = std::make_unique<platform::LineWriter>(*m_pCtrlFile);
}

void FTPclient::CloseControl() {
  m_pArchiveOut.reset();
  m_pArchiveIn.reset();
  m_pCtrlFile.reset();
  m_pCtrlSocket.reset();
}

bool FTPclient::SendLine(std::string line) {
  if (!m_pArchiveOut) return false;
  if (m_protocolLog != nullptr) m_protocolLog->Sent(line);
  try {
    line += "\r\n";
    m_pArchiveOut->WriteString(line);
    m_pArchiveOut->Flush();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool FTPclient::ReadLine() {
  if (!m_pArchiveIn) return false;
  try {
    if (!m_pArchiveIn->ReadString(m_lastReply)) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (m_protocolLog != nullptr) m_protocolLog->Received(m_lastReply);
  if (!m_lastReply.empty()) m_replyDigit = ReplyDigit(m_lastReply);
  return true;
}

bool FTPclient::ReadReply() {
  if (!ReadLine()) return false;
  if (m_lastReply.size() < 4 || m_lastReply[3] != '-') return true;
  const long code = ReplyCode(m_lastReply);
  do {
    if (!ReadLine()) return false;
  } while (!EndsMultiLineReply(m_lastReply, code));
  return true;
}

bool FTPclient::SendCommand(std::string command) {
  if (!command.empty() && !SendLine(std::move(command))) return false;
  return ReadReply() && m_replyDigit == 2;
}

bool FTPclient::LogOn(std::string host, int port, std::string username, std::string password,
                      std::string acct, std::string fwhost, std::string fwusername,
                      std::string fwpassword, int fwport, int logontype) {
  m_lastError.clear();
  if (logontype < 0 || logontype > 8) return false;
  if (!CheckSecuritySettings()) return false;
  const bool direct = logontype == 0;
  if (!OpenControl(direct ? host : fwhost, direct ? port : fwport)) return false;
  return LogOnSequence(host, port, username, password, acct, fwusername, fwpassword, logontype);
}

bool FTPclient::LogOnSequence(const std::string& host, int port, const std::string& username,
                              const std::string& password, const std::string& acct,
                              const std::string& fwusername, const std::string& fwpassword, int logontype) {
  if (logontype < 0 || logontype > 8) return false;
  const std::string target = port == 21 ? host : host + ":" + std::to_string(port);
  if (!CheckSecuritySettings()) return false;
  if (m_security == 2 && !SecureControl()) return false;
  if (!SendCommand("")) return false;  // the greeting
  if (m_security == 1) {
    if (!SendCommand("AUTH TLS")) {
      m_lastError = "the server does not offer TLS (AUTH TLS answered: " + m_lastReply + ")";
      CloseControl();
      return false;
    }
    if (!SecureControl()) return false;
  }

  const LogonTexts texts{username, password, acct, fwusername, fwpassword, target};
  const std::span<const int> row = kLogonSequences[logontype];
  size_t position = 0;
  for (;;) {
    if (!SendLine(LogonCommand(row[position], texts))) return false;
    if (!ReadReply()) return false;
    int next;
    if (m_replyDigit == 2)
      next = row[position + 1];
    else if (m_replyDigit == 3)
      next = row[position + 2];
    else
      return false;
    if (next == kLoggedOn) return m_security == 0 || ProtectData();
    if (next == kFailed) return false;
    position = static_cast<size_t>(next);
  }
}

void FTPclient::LogOff() {
  SendLine("QUIT");
  CloseControl();
}

platform::TlsOptions FTPclient::TlsSettings() const {
  platform::TlsOptions options;
  options.peerName = m_controlHost;
  if (!m_trustedCertificate.empty()) platform::ParseFingerprint(m_trustedCertificate, options.pinned);
  options.waitLimitMs = m_timeoutSeconds > 0 ? m_timeoutSeconds * 1000 : 0;
  return options;
}

bool FTPclient::CheckSecuritySettings() {
  if (m_security < 0 || m_security > 2) {
    m_lastError = "unknown security mode " + std::to_string(m_security);
    return false;
  }
  std::string canonical;
  if (m_security != 0 && !m_trustedCertificate.empty() &&
      !platform::ParseFingerprint(m_trustedCertificate, canonical)) {
    m_lastError = "the trusted certificate is not a SHA-256 fingerprint (64 hexadecimal digits)";
    return false;
  }
  return true;
}

bool FTPclient::SecureControl() {
  std::string error;
  if (!m_pCtrlSocket || !m_pCtrlSocket->StartTls(TlsSettings(), nullptr, error)) {
    m_lastError = m_pCtrlSocket ? error : "not connected";
    // A channel that TLS was asked for and did not get must carry nothing.
    CloseControl();
    return false;
  }
  return true;
}

bool FTPclient::ProtectData() {
  // RFC 4217: PBSZ comes before PROT, and TLS has no buffer size but 0.
  if (!SendCommand("PBSZ 0") || !SendCommand("PROT P")) {
    m_lastError = "the server does not protect data connections (" + m_lastReply + ")";
    return false;
  }
  return true;
}
