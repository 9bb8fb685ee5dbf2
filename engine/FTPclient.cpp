/*
 * Runs the control connection of an FTP session: connecting, TLS, logon, and the exchange of
 * commands and replies. Commands go out through SendLine and answers come back through ReadReply,
 * with Exchange joining the two; the logon walks a table of steps chosen by logon type. SendLine
 * notes what a command will change (type, restart marker, directory), and the reply reader
 * confirms type and marker once the server has answered, so each command's reply must be read
 * before the next command's notes are made. The first failure recorded stays in m_lastError until
 * it is cleared or overwritten, and a timeout closes the connection.
 */
#include "engine/FTPclient.h"

#include <climits>
#include <cstdlib>
#include <span>

#include "engine/ProtocolLog.h"
#include "platform/net/DataSocket.h"
#include "platform/text/Text.h"
#include "platform/base/Ascii.h"

using platform::FailureClass;

namespace {

// The reply digit of a line is its first character, as a signed byte, minus '0'.
int DigitOf(const std::string& line) { return static_cast<signed char>(line[0]) - 48; }

// The reply code reads like atol: blanks, a sign, then digits. strtol
// saturates where atol would overflow.
long ReplyCode(const std::string& line) { return std::strtol(line.c_str(), nullptr, 10); }

// The name a certificate must be valid for: an IPv6 literal without the
// brackets or the zone that only this host understands.
std::string CertificateName(const std::string& host) {
  // For example "[fe80::1%eth0]" loses its brackets and then its zone, giving "fe80::1". The zone
  // is cut only if the name also holds a colon, so a '%' in any other name stays.
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const std::string::size_type zone = name.find('%');
  if (zone != std::string::npos && name.find(':') != std::string::npos) name.erase(zone);
  return name;
}

// Whether a restart marker's text means "from the start" (REST 0).
bool IsZeroMarker(const std::string& marker) {
  // "0" and "000" count as zero; an empty marker does not, since it names no position.
  return !marker.empty() && marker.find_first_not_of('0') == std::string::npos;
}

// For code 220, "220 Ready" ends the reply, while "220-More" fails on its fourth character and
// "331 x" on its code. A bare "220" is too short to end one.
bool EndsMultiLineReply(const std::string& line, long code) {
  return line.size() >= 4 && line[3] == ' ' && ReplyCode(line) == code;
}

// What one logon step sends.
enum class Send {
  User,                  // USER username
  Pass,                  // PASS password
  Acct,                  // ACCT acct
  FwUser,                // USER fwusername
  FwPass,                // PASS fwpassword
  SiteTarget,            // SITE host[:port]
  UserAtTarget,          // USER username@host[:port]
  OpenTarget,            // OPEN host[:port]
  FwUserAtTarget,        // USER fwusername@host[:port]
  UserAtTargetFwUser,    // USER username@host[:port] fwusername
  UserAtFwUserAtTarget,  // USER username@fwusername@host[:port]
  PassAtFwPass,          // PASS password@fwpassword
};

// Where a reply leads: the step after this one, the one after that, or the end.
enum class Then { Next, SkipNext, LoggedOn, Refused };

// One row of a logon table: what to send, and where a 2xx or a 3xx answer leads. The rows run in
// order unless SkipNext jumps over one.
struct LogonStep {
  Send send;
  Then after2xx;
  Then after3xx;  // any other reply is refused
};

// A server that needs no password answers USER with 2xx and the logon is over; 3xx moves on to
// PASS and, if asked again, to ACCT. A 3xx after ACCT is refused, as there is nothing left to
// send.
constexpr LogonStep kDirect[] = {
    {Send::User, Then::LoggedOn, Then::Next},
    {Send::Pass, Then::LoggedOn, Then::Next},
    {Send::Acct, Then::LoggedOn, Then::Refused},
};
// If the firewall accepts its user name with 2xx, SkipNext goes from step 0 to step 2, past the
// firewall password, straight to SITE. SITE itself must be answered with 3xx; a 2xx there counts
// as a refusal.
constexpr LogonStep kFirewallThenSite[] = {
    {Send::FwUser, Then::SkipNext, Then::Next},
    {Send::FwPass, Then::Next, Then::Refused},
    {Send::SiteTarget, Then::Refused, Then::Next},
    {Send::User, Then::LoggedOn, Then::Next},
    {Send::Pass, Then::LoggedOn, Then::Next},
    {Send::Acct, Then::LoggedOn, Then::Refused},
};
constexpr LogonStep kFirewallThenUserAtTarget[] = {
    {Send::FwUser, Then::SkipNext, Then::Next},
    {Send::FwPass, Then::Next, Then::Refused},
    {Send::UserAtTarget, Then::LoggedOn, Then::Next},
    {Send::Pass, Then::LoggedOn, Then::Next},
    {Send::Acct, Then::LoggedOn, Then::Refused},
};
// OPEN leads to USER after either 2xx or 3xx, because reaching the target is not yet a logon.
constexpr LogonStep kOpenTarget[] = {
    {Send::OpenTarget, Then::Next, Then::Next},
    {Send::User, Then::LoggedOn, Then::Next},
    {Send::Pass, Then::LoggedOn, Then::Next},
    {Send::Acct, Then::LoggedOn, Then::Refused},
};
// No step here names the target host: after the firewall logon, USER goes out with the plain user
// name.
constexpr LogonStep kFirewallThenUser[] = {
    {Send::FwUser, Then::SkipNext, Then::Next},
    {Send::FwPass, Then::Next, Then::Refused},
    {Send::User, Then::LoggedOn, Then::Next},
    {Send::Pass, Then::LoggedOn, Then::Next},
    {Send::Acct, Then::LoggedOn, Then::Refused},
};
constexpr LogonStep kUserAtTarget[] = {
    {Send::UserAtTarget, Then::LoggedOn, Then::Next},
    {Send::Pass, Then::LoggedOn, Then::Next},
    {Send::Acct, Then::LoggedOn, Then::Refused},
};
constexpr LogonStep kFirewallAtTargetThenUser[] = {
    {Send::FwUserAtTarget, Then::SkipNext, Then::Next},
    {Send::FwPass, Then::Next, Then::Refused},
    {Send::User, Then::LoggedOn, Then::Next},
    {Send::Pass, Then::LoggedOn, Then::Next},
    {Send::Acct, Then::LoggedOn, Then::Refused},
};
// The single USER line carries the target and the firewall user, as in "USER bob@host fw", and
// only a 3xx lets the logon go on to the password.
constexpr LogonStep kUserAtTargetFwUser[] = {
    {Send::UserAtTargetFwUser, Then::Refused, Then::Next},
    {Send::Pass, Then::LoggedOn, Then::Next},
    {Send::Acct, Then::LoggedOn, Then::Refused},
};
// Both accounts travel in two lines: the user names joined by '@' before the target, then the two
// passwords joined the same way.
constexpr LogonStep kUserAtFwUserAtTarget[] = {
    {Send::UserAtFwUserAtTarget, Then::LoggedOn, Then::Next},
    {Send::PassAtFwPass, Then::LoggedOn, Then::Next},
    {Send::Acct, Then::LoggedOn, Then::Refused},
};

// By logon type, 0 to 8.
constexpr std::span<const LogonStep> kLogonSequences[] = {
    kDirect,                    // 0
    kFirewallThenSite,          // 1
    kFirewallThenUserAtTarget,  // 2
    kOpenTarget,                // 3
    kFirewallThenUser,          // 4
    kUserAtTarget,              // 5
    kFirewallAtTargetThenUser,  // 6
    kUserAtTargetFwUser,        // 7
    kUserAtFwUserAtTarget,      // 8
};

// Holds references only, so the strings must outlive it; RunLogon builds it from its own
// parameters and its local target.
struct LogonTexts {
  const std::string& username;
  const std::string& password;
  const std::string& acct;
  const std::string& fwusername;
  const std::string& fwpassword;
  const std::string& target;
};

std::string LogonCommand(Send send, const LogonTexts& t) {
  switch (send) {
    case Send::User: return "USER " + t.username;
    case Send::Pass: return "PASS " + t.password;
    case Send::Acct: return "ACCT " + t.acct;
    case Send::FwUser: return "USER " + t.fwusername;
    case Send::FwPass: return "PASS " + t.fwpassword;
    case Send::SiteTarget: return "SITE " + t.target;
    case Send::UserAtTarget: return "USER " + t.username + "@" + t.target;
    case Send::OpenTarget: return "OPEN " + t.target;
    case Send::FwUserAtTarget: return "USER " + t.fwusername + "@" + t.target;
    case Send::UserAtTargetFwUser: return "USER " + t.username + "@" + t.target + " " + t.fwusername;
    case Send::UserAtFwUserAtTarget: return "USER " + t.username + "@" + t.fwusername + "@" + t.target;
    case Send::PassAtFwPass: return "PASS " + t.password + "@" + t.fwpassword;
  }
  // Reached only with a value outside the enum; each enumerator returns above.
  return std::string();
}

}  // namespace

std::string WaitLimitText(long long milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
  // Adding 1000 and dropping the first digit keeps leading zeros: 1050 ms has the remainder 50,
  // becomes "1050", then "050", so the text is "1.050" and, once trimmed, "1.05 s". The remainder
  // is not 0 here, so trimming stops at a digit before it reaches the point.
  std::string text = std::to_string(milliseconds / 1000) + "." + std::to_string(milliseconds % 1000 + 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

std::string LocalFileFailure(const std::string& before, const std::string& path, const std::string& after) {
  // Fetched before the path is turned into text, since a later call could replace the system's
  // last error.
  const std::string system = platform::LastSystemErrorText();
  return before + platform::LocalPathText(path) + after + ": " + system;
}

FTPclient::FTPclient() = default;

FTPclient::~FTPclient() { CloseControl(); }

bool FTPclient::OpenControl(std::string host, int port) {
  // A second logon must not leak the first connection.
  CloseControl();
  {
    // An Abandon that came before the connection was opened must stop it here; m_abandonable is
    // still null then, so there was no socket to wake.
    std::lock_guard<platform::Mutex> guard(m_abandonLock);
    if (m_abandoned) {
      Fail(FailureClass::ConnectionLost, "the connection was no longer needed");
      return false;
    }
  }
  m_pCtrlSocket = std::make_unique<platform::TcpSocket>();
  if (!m_pCtrlSocket->Create()) {
    Fail(FailureClass::Other, "cannot create a socket: " + m_pCtrlSocket->ErrorText());
    return false;
  }
  const platform::WaitPolicy waits = Waits();
  // One deadline over every address the name has.
  m_pCtrlSocket->SetDeadline(waits.Connect());
  const unsigned portNumber = static_cast<unsigned>(port) & 0xFFFFu;
  const bool connected = m_pCtrlSocket->Connect(host, portNumber);
  m_pCtrlSocket->ClearDeadline();
  if (!connected) {
    // The socket's fault picks the failure class, so that a caller can tell a wrong name from a
    // silent host and from a refused connection.
    const std::string where = host + " port " + std::to_string(portNumber);
    switch (m_pCtrlSocket->Fault()) {
      case platform::SocketFault::NotResolved:
        Fail(FailureClass::NameResolution, "cannot resolve host " + host + ": " + m_pCtrlSocket->ErrorText());
        break;
      case platform::SocketFault::TimedOut:
        Fail(FailureClass::TimeLimit, "timed out after " + WaitLimitText(waits.ConnectLimitMs()) + " connecting to " + where);
        break;
      default:
        Fail(FailureClass::ConnectFailed, "cannot connect to " + where + ": " + m_pCtrlSocket->ErrorText());
        break;
    }
    return false;
  }
  // The socket is moved into the argument first, so the CloseControl inside AttachControl finds
  // m_pCtrlSocket empty and cannot destroy the new connection.
  AttachControl(std::move(m_pCtrlSocket), host);
  return true;
}

// Bytes already taken off the network, either in the line reader or in the TLS layer. Waiting on
// the socket alone would miss them.
bool FTPclient::ReplyHeld() const {
  return (m_pArchiveIn && m_pArchiveIn->Buffered() > 0) || (m_pCtrlSocket && m_pCtrlSocket->HasPendingTls());
}

bool FTPclient::ReplyWaiting() const {
  // A limit of 0 only looks and does not block. The held bytes are asked about first, as they need
  // no look at the socket.
  return ReplyHeld() ||
         (m_pCtrlSocket && platform::WaitReadableWithin(*m_pCtrlSocket, nullptr, 0) == platform::Ready::First);
}

void FTPclient::AttachControl(std::unique_ptr<platform::TcpSocket> socket, std::string host) {
  CloseControl();
  m_controlHost = std::move(host);
  m_pCtrlSocket = std::move(socket);
  // Built from the socket upwards, since the stream refers to the socket and the reader and writer
  // refer to the stream.
  m_pCtrlFile = std::make_unique<platform::SocketStream>(*m_pCtrlSocket);
  m_pArchiveIn = std::make_unique<platform::LineReader>(*m_pCtrlFile);
  m_pArchiveOut = std::make_unique<platform::LineWriter>(*m_pCtrlFile);
  std::lock_guard<platform::Mutex> guard(m_abandonLock);
  m_abandonable = m_pCtrlSocket.get();
  // Closes the gap between the check in OpenControl and this point: an Abandon in between could
  // only set the flag, so the wake-up it could not give is given now.
  if (m_abandoned) platform::WakeBlockedReceive(*m_pCtrlSocket);
}

// Meant to be called while another thread waits on the connection. It sets the flag and wakes the
// receive but frees nothing; the lock keeps CloseControl from destroying the socket during the
// wake-up.
void FTPclient::Abandon() {
  std::lock_guard<platform::Mutex> guard(m_abandonLock);
  m_abandoned = true;
  if (m_abandonable) platform::WakeBlockedReceive(*m_abandonable);
}

void FTPclient::CloseControl() {
  {
    std::lock_guard<platform::Mutex> guard(m_abandonLock);
    // Cleared under the lock before the socket goes, so that Abandon never holds a pointer to a
    // destroyed one.
    m_abandonable = nullptr;
  }
  // Taken down in the reverse order of AttachControl, each object before the one it refers to.
  // Everything below is knowledge about this one connection and would be wrong for the next. The
  // failure reason is left alone, so callers may close first and report afterwards.
  m_pArchiveOut.reset();
  m_pArchiveIn.reset();
  m_pCtrlFile.reset();
  m_pCtrlSocket.reset();
  m_pendingVerb.clear();
  m_features = Features{};
  m_unknownChecksums.clear();
  m_representation = 0;
  m_typeReplyDue = false;
  m_sessionRoot.clear();
  m_directoryMoved = false;
  m_restartMarker.clear();
  m_restReplyDue = false;
  m_earlyPassive.clear();
  m_clock = ServerClock::Unknown;
  m_clockTries = 0;
}

// Keeps the first reason, usually the cause, and ignores later ones that follow from it. A new
// operation must therefore clear m_lastError first; SetFailure is for replacing it.
void FTPclient::Fail(FailureClass kind, const std::string& why) {
  if (m_lastError.empty()) SetFailure(kind, why);
}

void FTPclient::SetFailure(FailureClass kind, const std::string& why) {
  m_lastError = why;
  m_lastErrorClass = kind;
}

void FTPclient::TimedOut(const std::string& waitingFor, long long limitMs) {
  // The text is complete before CloseControl clears the state. The connection cannot be kept: a
  // reply that came late would be taken for the answer to the next command. A limitMs of 0 or less
  // stands for the general limit.
  Fail(FailureClass::TimeLimit, "timed out after " + WaitLimitText(limitMs > 0 ? limitMs : Waits().LimitMs()) + " " + waitingFor);
  CloseControl();
}

FailureClass FTPclient::StreamFailureClass() const {
  const bool refused = m_pCtrlSocket && m_pCtrlSocket->Fault() == platform::SocketFault::TlsRefused;
  return refused ? FailureClass::Tls : FailureClass::ConnectionLost;
}

void FTPclient::FailWithReply() {
  const FailureClass kind = platform::ReplyFailureClass(m_replyDigit);
  // No command has been sent before the greeting, so an empty verb means that the greeting itself
  // was the refusal.
  if (m_pendingVerb.empty())
    Fail(kind, "the server's greeting: " + m_lastReply);
  else
    Fail(kind, "the server answered " + m_pendingVerb + ": " + m_lastReply);
}

void FTPclient::FailLogonWithReply() {
  // A 5xx during logon gets its own class. The call below then changes nothing, because Fail keeps
  // the first reason; for other digits it sets the general class.
  if (m_replyDigit == 5) Fail(FailureClass::LogonRefused, "the server answered " + m_pendingVerb + ": " + m_lastReply);
  FailWithReply();
}

platform::WaitPolicy FTPclient::Waits() const {
  // Explicit limits in m_waits, when present, replace the ones made from m_timeoutSeconds.
  return m_waits ? *m_waits : platform::WaitPolicy::FromSeconds(m_timeoutSeconds);
}

bool FTPclient::SendLine(std::string line) {
  if (!m_pArchiveOut) {
    Fail(FailureClass::ConnectionLost, "not connected");
    return false;
  }
  // A passive request sent early that the next file did not use: its reply
  // comes before the answer to this line.
  if (!m_earlyPassive.empty() && !TakeEarlyPassive()) return false;
  // The verb as the server reads it; a reason names only the verb, never
  // the arguments, which may be a password.
  size_t verbEnd = 0;
  m_pendingVerb = CommandVerb(line, &verbEnd);
  NoteRestart(line, verbEnd);
  NoteType(line, verbEnd);
  // A server may announce other features to the user logged on.
  if (m_pendingVerb == "USER" || m_pendingVerb == "REIN") m_features = Features{};
  // Set when the command is sent, whatever the reply, so a later PWD is no longer taken for the
  // session's starting directory.
  if (m_pendingVerb == "CWD" || m_pendingVerb == "CDUP" || m_pendingVerb == "XCWD" || m_pendingVerb == "XCUP" ||
      m_pendingVerb == "SMNT" || m_pendingVerb == "REIN")
    m_directoryMoved = true;
  // The whole line is one wait, however few bytes the peer takes at a time.
  const platform::WaitPolicy waits = Waits();
  m_pCtrlSocket->SetWaitLimit(waits.StepMs());
  m_pCtrlSocket->SetDeadline(waits.Send());
  if (m_protocolLog != nullptr) m_protocolLog->Sent(line);
  try {
    line += "\r\n";
    m_pArchiveOut->WriteString(line);
    m_pArchiveOut->Flush();
    m_pCtrlSocket->ClearDeadline();
    return true;
  } catch (const platform::StreamTimeout&) {
    // The deadline needs no clearing on this path, since TimedOut closes the connection.
    TimedOut("sending " + m_pendingVerb);
  } catch (const std::exception& e) {
    m_pCtrlSocket->ClearDeadline();
    Fail(StreamFailureClass(), "cannot send " + m_pendingVerb + ": " + e.what());
  }
  return false;
}

bool FTPclient::ReadLine() { return ReadLineBy(Waits().Reply()); }

bool FTPclient::ReadLineBy(const platform::Deadline& deadline) {
  if (!m_pArchiveIn) {
    Fail(FailureClass::ConnectionLost, "not connected");
    return false;
  }
  // Two bounds apply together: the step limit for a single wait and the deadline for the whole
  // line.
  m_pCtrlSocket->SetWaitLimit(Waits().StepMs());
  m_pCtrlSocket->SetDeadline(deadline);
  bool read = false;
  try {
    read = m_pArchiveIn->ReadString(m_lastReply);
  } catch (const platform::StreamTimeout&) {
    TimedOut(m_pendingVerb.empty() ? "waiting for the server's greeting" : "waiting for the reply to " + m_pendingVerb);
    return false;
  } catch (const std::exception& e) {
    m_pCtrlSocket->ClearDeadline();
    Fail(StreamFailureClass(), std::string("cannot read the server's reply: ") + e.what());
    return false;
  }
  m_pCtrlSocket->ClearDeadline();
  if (!read) {
    Fail(FailureClass::ConnectionLost, "the server closed the connection");
    return false;
  }
  if (m_protocolLog != nullptr) m_protocolLog->Received(m_lastReply);
  if (!m_lastReply.empty()) m_replyDigit = DigitOf(m_lastReply);
  return true;
}

bool FTPclient::ReadReply(const platform::Deadline& by) { return ReadReplyLines(nullptr, by); }

bool FTPclient::ReadReplyLines(std::string* lines, const platform::Deadline& by) {
  // One deadline from the first byte to the last line: a server that
  // keeps sending continuation lines must not hold the call for ever.
  const platform::Deadline deadline = Waits().Reply().Sooner(by);
  if (!ReadLineBy(deadline)) return false;
  if (lines) *lines = m_lastReply + "\n";
  // Only a '-' in the fourth place opens a multi-line reply; anything else, a short line included,
  // is complete as it stands.
  if (m_lastReply.size() < 4 || m_lastReply[3] != '-') {
    m_replyText = m_lastReply;
    // The first successful PWD before any change of directory gives the session root; later ones
    // leave it as it is.
    if (m_replyDigit == 2 && !m_directoryMoved && m_sessionRoot.empty() && (m_pendingVerb == "PWD" || m_pendingVerb == "XPWD"))
      m_sessionRoot = QuotedDirectory(m_lastReply);
  } else {
    // Every line for ReplyText, within a bound a server cannot push past;
    // the last line always, as ReturnMessage has it.
    constexpr size_t kMaxReplyText = 1u << 20;
    std::string text = m_lastReply;
    bool lastKept = true;
    const long code = ReplyCode(m_lastReply);
    do {
      if (!ReadLineBy(deadline)) return false;
      if (lines) *lines += m_lastReply + "\n";
      // The 2 stands for the CR LF put before each added line. A line that would pass 1048576
      // bytes is left out but still read, so the end of the reply is found and the next command
      // meets its own answer.
      lastKept = text.size() + m_lastReply.size() + 2 <= kMaxReplyText;
      if (lastKept) text += "\r\n" + m_lastReply;
    } while (!EndsMultiLineReply(m_lastReply, code));
    if (!lastKept) text += "\r\n" + m_lastReply;
    m_replyText = std::move(text);
  }
  if (m_typeReplyDue) {
    m_typeReplyDue = false;
    // The type counts as set only after a 2xx; otherwise it stays unknown, as NoteType left it,
    // and the next binary transfer sends TYPE again.
    if (m_replyDigit == 2) m_representation = m_typeAsked;
  }
  if (m_restReplyDue) {
    m_restReplyDue = false;
    // Accepted: the next transfer starts there. Refused: what the server
    // held before stays.
    if (ReplyCode(m_lastReply) == 350) m_restartMarker = IsZeroMarker(m_restArgument) ? "" : m_restArgument;
  }
  return true;
}

// Resets what is known of the transfer type before the command goes out, so that a failed exchange
// leaves "unknown" rather than an outdated type.
void FTPclient::NoteType(const std::string& line, size_t verbEnd) {
  m_typeReplyDue = false;
  // A new session on the same connection starts from the server's default.
  if (m_pendingVerb == "REIN" || m_pendingVerb == "USER") m_representation = 0;
  if (m_pendingVerb != "TYPE") return;
  // Unknown until the reply says; only I and A (non-print) are told apart.
  m_representation = 0;
  std::string argument;
  for (size_t i = verbEnd; i < line.size(); ++i)
    if (line[i] != ' ' && line[i] != '\t') argument += platform::AsciiUpper(line[i]);
  // Blanks are dropped and letters raised first: "type a n" gives "AN" and so 'A', while "L 8"
  // gives "L8" and stays unknown.
  m_typeAsked = argument == "I" ? 'I' : (argument == "A" || argument == "AN") ? 'A' : 0;
  m_typeReplyDue = m_typeAsked != 0;
}

bool FTPclient::SendEarlyPassive(const std::string& verb) {
  if (!m_earlyOffer || m_earlyRefused || !m_earlyPassive.empty() || m_typeEveryTransfer || m_representation != 'I' ||
      !m_restartMarker.empty() || !m_pArchiveOut || !m_earlyOffer())
    return false;
  const std::string transferVerb = m_pendingVerb;
  const bool sent = SendLine(verb);
  // The reply still outstanding belongs to the transfer, so a failure must name that verb and not
  // the early one.
  m_pendingVerb = transferVerb;
  // Set only after SendLine, which would otherwise try to read the reply to a request not yet
  // sent.
  if (sent) m_earlyPassive = verb;
  return sent;
}

bool FTPclient::TakeEarlyPassive() {
  // Takes over the verb so that a failure names the passive request. True means only that a reply
  // was read; its digit may still be a refusal.
  m_pendingVerb = m_earlyPassive;
  m_earlyPassive.clear();
  return ReadReply();
}

bool FTPclient::ExchangeTransferType() {
  // Saves a round trip when the server has already confirmed TYPE I, unless every transfer is to
  // send it.
  if (!m_typeEveryTransfer && m_representation == 'I') return true;
  return Exchange("TYPE I");
}

void FTPclient::NoteRestart(const std::string& line, size_t verbEnd) {
  m_restReplyDue = false;
  if (m_pendingVerb == "REST") {
    size_t from = line.find_first_not_of(" \t", verbEnd);
    std::string argument = from == std::string::npos ? std::string() : line.substr(from);
    while (!argument.empty() && (argument.back() == ' ' || argument.back() == '\t')) argument.pop_back();
    // Kept aside until the reply: "REST 1000" changes m_restartMarker only when 350 arrives.
    m_restArgument = argument;
    m_restReplyDue = true;
  } else if (m_pendingVerb == "RETR" || m_pendingVerb == "STOR") {
    // Servers drop the marker there, whatever the reply; STOU and APPE may
    // refuse and keep it (pyftpdlib), so they do not count.
    m_restartMarker.clear();
  }
}

// Starts a new operation by forgetting the old reason; Exchange is for steps within one, where the
// first reason must last.
bool FTPclient::SendCommand(std::string command) {
  m_lastError.clear();
  return Exchange(std::move(command));
}

bool FTPclient::Exchange(std::string command) {
  // An empty command sends nothing and only reads a reply, which is how the greeting is fetched.
  if (!command.empty() && !SendLine(std::move(command))) return false;
  if (!ReadReply()) return false;
  if (m_replyDigit == 2) return true;
  FailWithReply();
  return false;
}

bool FTPclient::LogOn(std::string host, int port, std::string username, std::string password,
                      std::string acct, std::string fwhost, std::string fwusername,
                      std::string fwpassword, int fwport, int logontype) {
  m_lastError.clear();
  if (!CheckLogonType(logontype) || !CheckSecuritySettings()) return false;
  const bool direct = logontype == 0;
  // With a firewall type the connection goes to the firewall, and host and port reach it only
  // inside the logon commands.
  if (!OpenControl(direct ? host : fwhost, direct ? port : fwport)) return false;
  return RunLogon(host, port, username, password, acct, fwusername, fwpassword, logontype);
}

bool FTPclient::IsLogonType(int logontype) { return logontype >= 0 && logontype <= 8; }

bool FTPclient::CheckLogonType(int logontype) {
  // RunLogon uses the number as an index without a check of its own, so both public ways into it
  // pass here first.
  if (IsLogonType(logontype)) return true;
  Fail(FailureClass::Argument, "logon type " + std::to_string(logontype) + " is not one of 0 to 8");
  return false;
}

bool FTPclient::LogOnSequence(const std::string& host, int port, const std::string& username,
                              const std::string& password, const std::string& acct,
                              const std::string& fwusername, const std::string& fwpassword, int logontype) {
  return CheckLogonType(logontype) &&
         RunLogon(host, port, username, password, acct, fwusername, fwpassword, logontype);
}

bool FTPclient::RunLogon(const std::string& host, int port, const std::string& username,
                         const std::string& password, const std::string& acct, const std::string& fwusername,
                         const std::string& fwpassword, int logontype) {
  // The default port is left out: port 21 gives "host", port 2121 gives "host:2121".
  const std::string target = port == 21 ? host : host + ":" + std::to_string(port);
  if (!CheckSecuritySettings()) return false;
  // Implicit TLS starts before the greeting is read, explicit TLS only after AUTH TLS has been
  // accepted.
  if (m_security == 2 && !SecureControl()) return false;
  if (!Exchange("")) return false;  // the greeting
  if (m_security == 1) {
    if (!Exchange("AUTH TLS")) {
      SetFailure(FailureClass::Tls, "the server does not offer TLS (AUTH TLS answered: " + m_lastReply + ")");
      CloseControl();
      return false;
    }
    // Bytes that came with the reply were sent before TLS, by anyone on
    // the path: read after the handshake they would pass for its replies.
    if (m_pArchiveIn->Buffered() > 0) {
      SetFailure(FailureClass::Tls, "the server sent " + std::to_string(m_pArchiveIn->Buffered()) +
                                        " bytes in clear after its reply to AUTH TLS, before the TLS handshake; "
                                        "they may have been injected, so the connection is closed");
      CloseControl();
      return false;
    }
    if (!SecureControl()) return false;
  }

  const LogonTexts texts{username, password, acct, fwusername, fwpassword, target};
  const std::span<const LogonStep> steps = kLogonSequences[logontype];
  // A 2xx or 3xx looks up the next move in the row, and any other digit is a refusal. Each table
  // ends with ACCT, which leads only to LoggedOn or Refused, so the loop does not run off the end.
  for (size_t step = 0; step < steps.size();) {
    if (!SendLine(LogonCommand(steps[step].send, texts))) return false;
    if (!ReadReply()) return false;
    const Then then = m_replyDigit == 2   ? steps[step].after2xx
                      : m_replyDigit == 3 ? steps[step].after3xx
                                          : Then::Refused;
    // Without TLS the logon is complete here; with it, success also needs the server to agree to
    // protect the data connections.
    if (then == Then::LoggedOn) return m_security == 0 || ProtectData();
    if (then == Then::Refused) break;
    step += then == Then::SkipNext ? 2 : 1;
  }
  FailLogonWithReply();
  return false;
}

void FTPclient::LogOff() {
  // The reply to QUIT is not waited for, and a failed send is ignored; the connection is closed
  // either way.
  SendLine("QUIT");
  CloseControl();
  // Logging off cannot fail: a QUIT that could not go out changes nothing.
  m_lastError.clear();
}

platform::TlsOptions FTPclient::TlsSettings() const {
  platform::TlsOptions options;
  // Taken from the host actually connected to, which is the firewall for logon types that use one.
  options.peerName = CertificateName(m_controlHost);
  if (!m_trustedCertificate.empty()) platform::ParseFingerprint(m_trustedCertificate, options.pinned);
  if (m_security == 2) options.clearTextAdvice = "perhaps it expects explicit TLS (Security = 1)";
  options.handshake = Waits().Handshake();
  return options;
}

bool FTPclient::CheckSecuritySettings() {
  if (m_security < 0 || m_security > 2) {
    SetFailure(FailureClass::Argument, "unknown security mode " + std::to_string(m_security));
    return false;
  }
  if (m_trustedCertificate.empty()) return true;
  std::string canonical;
  // Parsed here only to refuse a malformed fingerprint before anything is sent; TlsSettings parses
  // it again for use.
  if (!platform::ParseFingerprint(m_trustedCertificate, canonical)) {
    SetFailure(FailureClass::Argument, "the trusted certificate is not a SHA-256 fingerprint (64 hexadecimal digits)");
    return false;
  }
  // A pin promises a checked server; without TLS there is nothing to check.
  if (m_security == 0) {
    SetFailure(FailureClass::Argument,
               "TrustedCertificate is set but Security is 0 (no TLS): the certificate could not be checked, so "
               "nothing was sent; set Security to 1 or 2, or clear TrustedCertificate");
    return false;
  }
  return true;
}

bool FTPclient::SecureControl() {
  std::string error;
  if (!m_pCtrlSocket || !m_pCtrlSocket->StartTls(TlsSettings(), nullptr, error)) {
    // A timeout is told apart so that it gets the time limit class and names the handshake;
    // TimedOut also closes the connection.
    if (m_pCtrlSocket && m_pCtrlSocket->Fault() == platform::SocketFault::TimedOut) {
      TimedOut("in the TLS handshake (" + error + ")");
      return false;
    }
    if (m_pCtrlSocket)
      SetFailure(FailureClass::Tls, error);
    else
      SetFailure(FailureClass::ConnectionLost, "not connected");
    // A channel that TLS was asked for and did not get must carry nothing.
    CloseControl();
    return false;
  }
  return true;
}

bool FTPclient::ProtectData() {
  // RFC 4217: PBSZ comes before PROT, and TLS has no buffer size but 0.
  for (const char* command : {"PBSZ 0", "PROT P"}) {
    // Zero marks "no reply yet". If it is still 0 after a failure, the connection broke and its
    // reason stands; a digit of 3 or more is a real refusal, reported as a TLS failure.
    m_replyDigit = 0;
    if (SendCommand(command)) continue;
    // A refusal is the server's word; a connection that failed keeps its
    // own reason.
    if (m_replyDigit >= 3)
      SetFailure(FailureClass::Tls, "the server does not protect data connections (" + m_lastReply + ")");
    return false;
  }
  return true;
}
