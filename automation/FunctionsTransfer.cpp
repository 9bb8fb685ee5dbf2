// The four transfer operations: PutFile and GetFile over the object's own
// connection, ExpressPutFile and ExpressGetFile each on a connection of
// its own through the platform's Internet client.

#include "automation/functions.h"
#include "engine/EngineInternetClient.h"
#include "platform/InternetClient.h"
#include "platform/LocalFile.h"

namespace {

// Only crossing the line between "text" and every other word sends
// anything, and the reply is not examined: the transfer begins with its
// own TYPE I regardless.
void SettleRepresentation(FTPclient& client, std::string& stored, const std::string& word,
                          bool (*selectsText)(const std::string&)) {
  const bool wantText = selectsText(word);
  if (wantText == selectsText(stored)) return;
  stored = word;
  client.SendCommand(wantText ? "TYPE A" : "TYPE I");
}

// The platform's Internet client, or with TLS asked for our own engine's:
// the Windows library has no FTP over TLS.
std::unique_ptr<platform::InternetClient> OneShotClient(const FTPclient& engine) {
  if (engine.m_security == 0) return platform::CreateInternetClient();
  InternetTimeLimits limits;
  if (engine.m_timeoutSeconds > 0) limits.connectMs = limits.waitMs = engine.m_timeoutSeconds * 1000;
  return CreateEngineInternetClient(limits, {engine.m_security, engine.m_trustedCertificate});
}

}  // namespace

HRESULT STDMETHODCALLTYPE Functions::PutFile(BSTR localfile, BSTR remotefile, VARIANT passive,
                                             VARIANT transfertype, LONG* result) noexcept {
  if (result == nullptr) return E_POINTER;
  *result = 0;
  return Guard([&] {
    const std::string local = ReadText(localfile);
    std::string remote = ReadText(remotefile);
    // The local name, path and all, stands in for a missing remote one.
    if (remote.empty()) remote = local;
    if (HasLineBreak(remote)) return;
    std::string word;
    int passiveFlag = 0;
    if (!ReadOptionalInteger(passive, passiveFlag) || !ReadOptionalText(transfertype, word)) return;
    MakeLower(word);
    m_passive = passiveFlag;
    SettleRepresentation(m_client, m_transfertype, word, &IsTextWord);
    *result = m_client.TransferFile(remote, local, m_passive, 0) ? 1 : 0;
    KeepLastReply();
    KeepEngineError();
  });
}

HRESULT STDMETHODCALLTYPE Functions::GetFile(BSTR remotefile, VARIANT localfile, VARIANT passive,
                                             VARIANT transfertype, LONG* result) noexcept {
  if (result == nullptr) return E_POINTER;
  *result = 0;
  return Guard([&] {
    const std::string remote = ReadText(remotefile);
    std::string local, word;
    int passiveFlag = 0;
    if (!ReadOptionalText(localfile, local) || !ReadOptionalInteger(passive, passiveFlag) ||
        !ReadOptionalText(transfertype, word))
      return;
    // Relative to the current directory, directory part of the remote name kept.
    if (local.empty()) local = remote;
    if (HasLineBreak(remote)) return;
    MakeLower(word);
    m_passive = passiveFlag;
    SettleRepresentation(m_client, m_transfertype, word, &IsTextWord);
    *result = m_client.TransferFile(remote, local, m_passive, 1) ? 1 : 0;
    KeepLastReply();
    KeepEngineError();
  });
}

HRESULT STDMETHODCALLTYPE Functions::ExpressPutFile(BSTR server, BSTR localfile, BSTR remotefilename,
                                                    VARIANT username, VARIANT password, VARIANT port,
                                                    VARIANT passive, VARIANT transfertype, LONG* result) noexcept {
  if (result == nullptr) return E_POINTER;
  *result = 0;
  return Guard([&] {
    const std::string host = ReadText(server);
    const std::string local = ReadText(localfile);
    const std::string remote = ReadText(remotefilename);
    std::string user, pass, word;
    int portNumber = 0, passiveFlag = 0;
    if (!ReadOptionalText(username, user) || !ReadOptionalText(password, pass) ||
        !ReadOptionalInteger(port, portNumber) || !ReadOptionalInteger(passive, passiveFlag) ||
        !ReadOptionalText(transfertype, word))
      return;
    if (HasLineBreak(user) || HasLineBreak(pass) || HasLineBreak(remote)) return;
    m_transfertype = word;
    MakeLower(m_transfertype);

    // Nothing to send: do not even connect.
    {
      platform::LocalFile probe;
      if (!probe.OpenRead(local)) return;
    }
    std::unique_ptr<platform::InternetClient> client = OneShotClient(m_client);
    if (!client || !client->OpenSession()) return;
    if (!client->ConnectFtp(host, static_cast<unsigned>(portNumber), user, pass, passiveFlag != 0)) {
      KeepOneShotError(*client);
      client->Close();
      return;
    }
    const bool moved = client->PutFile(local, remote, m_transfertype == "ascii");
    KeepOneShotError(*client);
    client->Close();
    *result = moved ? 1 : 0;
  });
}

HRESULT STDMETHODCALLTYPE Functions::ExpressGetFile(BSTR server, BSTR remotefile, VARIANT username,
                                                    VARIANT password, VARIANT port, VARIANT passive,
                                                    VARIANT localfilename, VARIANT transfertype,
                                                    VARIANT failifexists, LONG* result) noexcept {
  if (result == nullptr) return E_POINTER;
  *result = 0;
  return Guard([&] {
    const std::string host = ReadText(server);
    const std::string remote = ReadText(remotefile);
    std::string user, pass, local, word;
    int portNumber = 0, passiveFlag = 0, failFlag = 0;
    if (!ReadOptionalText(username, user) || !ReadOptionalText(password, pass) ||
        !ReadOptionalInteger(port, portNumber) || !ReadOptionalInteger(passive, passiveFlag) ||
        !ReadOptionalText(localfilename, local) || !ReadOptionalText(transfertype, word) ||
        !ReadOptionalInteger(failifexists, failFlag))
      return;
    if (local.empty()) local = platform::DefaultDownloadName(remote);
    if (HasLineBreak(user) || HasLineBreak(pass) || HasLineBreak(remote)) return;
    m_transfertype = word;
    MakeLower(m_transfertype);

    // The file stays as it is and nothing is fetched.
    if (failFlag != 0 && platform::FileExists(local)) return;
    std::unique_ptr<platform::InternetClient> client = OneShotClient(m_client);
    if (!client || !client->OpenSession()) return;
    if (!client->ConnectFtp(host, static_cast<unsigned>(portNumber), user, pass, passiveFlag != 0)) {
      KeepOneShotError(*client);
      client->Close();
      return;
    }
    const bool moved = client->GetFile(remote, local, failFlag != 0, m_transfertype == "ascii");
    KeepOneShotError(*client);
    client->Close();
    *result = moved ? 1 : 0;
  });
}
