// The one-shot client on our engine, on every system: the Windows library
// has no FTP over TLS, does not bound a data connection that goes silent,
// gives no reasons or reply text, records nothing in the log and leaves
// its part file behind when the process dies.

#include "engine/OneShot.h"

#include <string>

#include "engine/DataTransfer.h"
#include "platform/files/LocalFile.h"
#include "platform/net/DataSocket.h"
#include "platform/text/Text.h"

namespace {

// The verb carries its own trailing space, so "STOR " and "a.txt" give the command "STOR a.txt".
// One ascii flag sets both the TYPE command and the text conversion, which keeps what the server
// is told in step with how the bytes are treated here.
TransferRequest Request(const char* verb, const std::string& remoteFile, bool ascii, bool passive) {
  TransferRequest request;
  request.type = ascii ? "TYPE A" : "TYPE I";
  request.command = verb + remoteFile;
  request.name = remoteFile;
  request.passive = passive;
  request.text = ascii;
  return request;
}

}  // namespace

// The safety options are copied into the client because they are passed along with each transfer,
// while the TLS settings go to the engine once and must be there before Connect opens the control
// connection.
OneShotClient::OneShotClient(platform::WaitPolicy waits, OneShotSecurity security, ProtocolLog* log)
    : m_safety(security.safety) {
  m_engine.SetWaits(waits);
  m_engine.SetProtocolLog(log);
  m_engine.SetSecurity(security.security);
  m_engine.SetTrustedCertificate(std::move(security.trustedCertificate));
}

OneShotClient::~OneShotClient() { Close(); }

bool OneShotClient::OpenSession() {
  m_session = platform::SocketLayerInit();
  return m_session;
}

bool OneShotClient::Connect(const std::string& server, unsigned port, const std::string& username,
                            const std::string& password, bool passive) {
  // OpenSession has to succeed first, and again after a Close, which drops the session flag.
  if (!m_session) return NotConnected();
  m_engine.ClearFailure();
  m_passive = passive;
  if (!m_engine.CheckSecuritySettings()) return false;
  // Only the low 16 bits count: 65557 connects to port 21.
  if (!m_engine.OpenControl(server, static_cast<int>(port & 0xFFFFu))) return false;
  // An empty user name stands for an anonymous logon.
  const bool anonymous = username.empty();
  m_loggedOn = m_engine.LogOnSequence(server, static_cast<int>(port & 0xFFFFu), anonymous ? "anonymous" : username,
                                      anonymous && password.empty() ? "anonymous@" : password, "", "", "", 0);
  // A refused logon leaves no half-open connection behind; the file methods test m_loggedOn and so
  // refuse to run.
  if (!m_loggedOn) m_engine.CloseControl();
  return m_loggedOn;
}

bool OneShotClient::PutFile(const std::string& localFile, const std::string& remoteFile, bool ascii) {
  if (!m_loggedOn) return NotConnected();
  m_engine.ClearFailure();
  // The safe path takes the local path itself and reports success as 1; every other result becomes
  // false.
  if (Safe(ascii)) return m_engine.SafeUpload(localFile, remoteFile, m_passive ? 1 : 0, m_safety) == 1;
  platform::LocalFile file;
  if (!file.OpenRead(localFile)) {
    m_engine.Fail(platform::FailureClass::LocalFile, LocalFileFailure("local file ", localFile, " cannot be read"));
    return false;
  }
  return Upload(m_engine, m_watch, Request("STOR ", remoteFile, ascii, m_passive), file, localFile) ==
         TransferResult::Done;
}

bool OneShotClient::GetFile(const std::string& remoteFile, const std::string& localFile, bool failIfExists,
                            bool ascii) {
  if (!m_loggedOn) return NotConnected();
  m_engine.ClearFailure();
  // Tested before the choice of path below, so an existing file stops both kinds of download
  // before a transfer command is sent.
  if (failIfExists && platform::FileExists(localFile)) {
    m_engine.Fail(platform::FailureClass::LocalFile, "local file " + platform::LocalPathText(localFile) + " exists");
    return false;
  }
  if (Safe(ascii)) return m_engine.SafeDownload(remoteFile, localFile, m_passive ? 1 : 0, m_safety) == 1;
  platform::LocalFile file;
  if (!file.OpenDownload(localFile, !failIfExists)) {
    m_engine.Fail(platform::FailureClass::LocalFile, LocalFileFailure("local file ", localFile, " cannot be written"));
    return false;
  }
  return Download(m_engine, m_watch, Request("RETR ", remoteFile, ascii, m_passive), file, localFile) ==
         TransferResult::Done;
}

void OneShotClient::Close() {
  // Without a connection only the flags are reset, so a second Close, or the destructor after one,
  // does no harm.
  if (m_engine.IsConnected()) {
    // Logging off clears the reason of a failure before it.
    const std::string reason = m_engine.LastError();
    const platform::FailureClass kind = m_engine.FailureKind();
    m_engine.LogOff();
    if (!reason.empty()) m_engine.SetFailure(kind, reason);
  }
  m_loggedOn = false;
  m_session = false;
}

// ASCII transfers take the plain path whatever options are set; a binary one takes the safe path
// as soon as one option is on.
bool OneShotClient::Safe(bool ascii) const {
  return !ascii && (m_safety.resume || m_safety.verify || m_safety.preserveTime);
}

// Always returns false, so that callers can record the failure and leave in one statement.
bool OneShotClient::NotConnected() {
  m_engine.SetFailure(platform::FailureClass::ConnectionLost, "not connected");
  return false;
}
