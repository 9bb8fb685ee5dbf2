// The four transfer operations: PutFile and GetFile over the object's own
// connection, ExpressPutFile and ExpressGetFile each on a connection of
// its own through the one-shot client on our engine.

#include "automation/Functions.h"
#include "engine/OneShot.h"
#include "platform/base/Ascii.h"
#include "platform/files/LocalFile.h"
#include "platform/text/Text.h"

namespace {

// Only crossing the line between "text" and every other word sends
// anything, and the reply is not examined: the transfer begins with its
// own TYPE I regardless.
void SettleRepresentation(FTPclient& client, std::string& stored, const std::string& word,
                          bool (*selectsText)(const std::string&)) {
  // With "text" stored, an empty word crosses the line and sends TYPE I; a second empty word then
  // sends nothing.
  const bool wantText = selectsText(word);
  if (wantText == selectsText(stored)) return;
  // Has to follow what the server was told, because LogOnAgain picks the TYPE for a new session
  // from this word.
  stored = word;
  client.SendCommand(wantText ? "TYPE A" : "TYPE I");
}

// Our own engine on every system, with the session's settings and log;
// without a Timeout, the one-shot operations' own finite limits.
// Resume, Verify and PreserveTime apply to a binary one-shot transfer too.
OneShotClient OneShotLike(const FTPclient& engine, const FTPclient::TransferSafety& safety) {
  // The engine lends only its settings and its log: the one-shot client makes its own connection
  // and leaves the session's alone.
  const platform::WaitPolicy waits = engine.Waits();
  return OneShotClient(waits.Bounded() ? waits : OneShotWaits(),
                       {engine.Security(), engine.TrustedCertificate(), safety}, engine.ProtocolLogger());
}

}  // namespace

HRESULT STDMETHODCALLTYPE Functions::PutFile(BSTR localfile, BSTR remotefile, VARIANT passive,
                                             VARIANT transfertype, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string local = ReadPath(localfile);
    std::string remote = ReadText(remotefile);
    // The local name, path and all, stands in for a missing remote one,
    // as the text any other remote name is.
    if (remote.empty()) remote = ReadText(localfile);
    // Checked after the local name may have stepped in, so that a substituted name is held to the
    // same limits.
    if (!FitsCommandLine(remote, "remotefile")) return;
    std::string word;
    int passiveFlag = 0;
    if (!ReadIntegerArgument(passive, "passive", passiveFlag) ||
        !ReadTextArgument(transfertype, "transfertype", word))
      return;
    // The remote name comes first in both directions; the flag after the names says whether this
    // is a download.
    SessionTransfer(remote, local, false, passiveFlag, word, result);
  });
}

HRESULT STDMETHODCALLTYPE Functions::GetFile(BSTR remotefile, VARIANT localfile, VARIANT passive,
                                             VARIANT transfertype, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string remote = ReadText(remotefile);
    std::string local, word;
    int passiveFlag = 0;
    if (!ReadPathArgument(localfile, "localfile", local) || !ReadIntegerArgument(passive, "passive", passiveFlag) ||
        !ReadTextArgument(transfertype, "transfertype", word))
      return;
    // Relative to the current directory, directory part of the remote name kept.
    if (local.empty()) local = ReadPath(remotefile);
    if (!FitsCommandLine(remote, "remotefile")) return;
    SessionTransfer(remote, local, true, passiveFlag, word, result);
  });
}

// The common end of PutFile and GetFile, reached once their arguments have passed. It settles the
// representation, runs the transfer with its retries and reports the outcome through Settle. The
// word is taken by value because it is lowered here.
void Functions::SessionTransfer(const std::string& remote, const std::string& local, bool download,
                                int passiveFlag, std::string word, LONG* result) {
  platform::MakeAsciiLower(word);
  // Set before the transfer, as TransferOnSession reads the mode from this member and not from an
  // argument.
  m_passive = passiveFlag;
  SettleRepresentation(m_client, m_transfertype, word, &IsTextWord);
  // Comes after the TYPE command, whose reply does not count: a failure it left must not be
  // reported as the transfer's.
  m_client.ClearFailure();
  // The message names the source side, the remote file for a download and the local one for an
  // upload.
  Settle(TransferOnSession(remote, local, download), result,
         download ? "the download of " + remote + " failed" : "the upload of " + local + " failed");
}

// Makes the connection for ExpressPutFile and ExpressGetFile, calls move on it once logged on, and
// closes it. The failure text is used only when move returns false. False means that the reason
// has already been recorded, so the callers only set their result.
bool Functions::OneShotTransfer(const std::string& host, int portNumber, const std::string& user,
                                const std::string& pass, bool passive,
                                const std::function<bool(OneShotClient&)>& move,
                                const std::string& failure) {
  // A cancel left from earlier work would make an ordinary failure below look like a cancelled
  // transfer.
  m_client.Watch().ClearCancel();
  OneShotClient client = OneShotLike(m_client, m_safety);
  // Nothing has been opened when this fails, so this exit does not call Close; the later ones do.
  if (!client.OpenSession()) {
    Failed(platform::FailureClass::Other, "the socket layer cannot be started");
    return false;
  }
  // The one-shot client shares the object's watch, so CancelTransfer on the object reaches this
  // connection too.
  client.Watch(&m_client.Watch());
  if (!client.Connect(host, static_cast<unsigned>(portNumber), user, pass, passive)) {
    Failed(platform::FailureClass::Other,
           "the connection or logon to " + host + " port " + std::to_string(portNumber) + " failed");
    // The error is taken from the client while it is still open, before Close can change what it
    // holds.
    KeepOneShotError(client);
    client.Close();
    return false;
  }
  const bool moved = move(client);
  if (!moved) {
    Failed(platform::FailureClass::Other, failure);
    KeepOneShotError(client);
    // Comes last so that "cancelled" replaces the general failure. A transfer that finished in
    // spite of a late cancel still counts as moved.
    if (m_client.Watch().CancelRequested()) Failed(platform::FailureClass::Cancelled, "cancelled");
  }
  client.Close();
  return moved;
}

HRESULT STDMETHODCALLTYPE Functions::ExpressPutFile(BSTR server, BSTR localfile, BSTR remotefilename,
                                                    VARIANT username, VARIANT password, VARIANT port,
                                                    VARIANT passive, VARIANT transfertype, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string host = ReadText(server);
    const std::string local = ReadPath(localfile);
    const std::string remote = ReadText(remotefilename);
    std::string user, pass, word;
    int portNumber = 0, passiveFlag = 0;
    if (!ReadTextArgument(username, "username", user) || !ReadTextArgument(password, "password", pass) ||
        !ReadIntegerArgument(port, "port", portNumber) || !ReadIntegerArgument(passive, "passive", passiveFlag) ||
        !ReadTextArgument(transfertype, "transfertype", word))
      return;
    if (!FitsCommandLine(user, "username") || !FitsCommandLine(pass, "password") ||
        !FitsCommandLine(remote, "remotefilename"))
      return;
    m_transfertype = word;
    // Lowered so that "ASCII" and "ascii" both pass the comparison made for the transfer below.
    platform::MakeAsciiLower(m_transfertype);

    // Nothing to send: do not even connect.
    {
      // The inner block ends the probe's life before the transfer opens the same file by name.
      platform::LocalFile probe;
      if (!probe.OpenRead(local)) {
        Failed(platform::FailureClass::LocalFile, "cannot open local file " + platform::LocalPathText(local));
        return;
      }
    }
    const bool moved = OneShotTransfer(host, portNumber, user, pass, passiveFlag != 0,
                                       [&](OneShotClient& client) {
                                         // The lambda holds references to this call's locals,
                                         // which is sound because OneShotTransfer runs it before
                                         // it returns.
                                         return client.PutFile(local, remote, m_transfertype == "ascii");
                                       },
                                       "the upload of " + local + " to " + host + " failed");
    *result = moved ? 1 : 0;
  });
}

HRESULT STDMETHODCALLTYPE Functions::ExpressGetFile(BSTR server, BSTR remotefile, VARIANT username,
                                                    VARIANT password, VARIANT port, VARIANT passive,
                                                    VARIANT localfilename, VARIANT transfertype,
                                                    VARIANT failifexists, LONG* result) noexcept {
  return Operation(result, [&] {
    const std::string host = ReadText(server);
    const std::string remote = ReadText(remotefile);
    std::string user, pass, local, word;
    int portNumber = 0, passiveFlag = 0, failFlag = 0;
    if (!ReadTextArgument(username, "username", user) || !ReadTextArgument(password, "password", pass) ||
        !ReadIntegerArgument(port, "port", portNumber) || !ReadIntegerArgument(passive, "passive", passiveFlag) ||
        !ReadPathArgument(localfilename, "localfilename", local) ||
        !ReadTextArgument(transfertype, "transfertype", word) ||
        !ReadIntegerArgument(failifexists, "failifexists", failFlag))
      return;
    // Filled in before the checks on the local file, so they test the name that will really be
    // written.
    if (local.empty()) local = platform::DefaultDownloadName(ReadPath(remotefile));
    if (!FitsCommandLine(user, "username") || !FitsCommandLine(pass, "password") ||
        !FitsCommandLine(remote, "remotefile"))
      return;
    m_transfertype = word;
    platform::MakeAsciiLower(m_transfertype);

    // The file stays as it is and nothing is fetched.
    if (failFlag != 0 && platform::FileExists(local)) {
      Failed(platform::FailureClass::LocalFile,
             "local file " + platform::LocalPathText(local) + " exists and failifexists is set");
      return;
    }
    // Where a plain write would fail, do not even connect.
    if (platform::LocalFile::DownloadRefused(local, failFlag == 0)) {
      Failed(platform::FailureClass::LocalFile, LocalFileFailure("local file ", local, " cannot be written"));
      return;
    }
    const bool moved = OneShotTransfer(host, portNumber, user, pass, passiveFlag != 0,
                                       [&](OneShotClient& client) {
                                         return client.GetFile(remote, local, failFlag != 0, m_transfertype == "ascii");
                                       },
                                       "the download of " + remote + " from " + host + " failed");
    *result = moved ? 1 : 0;
  });
}
