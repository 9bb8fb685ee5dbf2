// The one-shot client of ExpressPutFile and ExpressGetFile: one FTP
// connection with logon (type 0), one file each way, closed again within
// the call; every wait bounded, the exchange recorded in the caller's log.
#pragma once

#include <string>

#include "engine/FTPclient.h"
#include "platform/base/FailureClass.h"
#include "platform/base/WaitBound.h"
#include "platform/net/TransferWatch.h"

class ProtocolLog;

// The limits without a Timeout: 20 s to reach the server (control or data),
// 60 s for every other wait.
inline platform::WaitPolicy OneShotWaits() { return platform::WaitPolicy::Limits(20000, 60000); }

// The engine's TLS settings for the one connection (see FTPclient).
struct OneShotSecurity {
  int security = 0;  // 0 none, 1 explicit TLS, 2 implicit TLS
  std::string trustedCertificate;
  // Resume, Verify and PreserveTime for a binary transfer (see
  // FTPclient::SafeDownload); ASCII transfers move as they always did.
  FTPclient::TransferSafety safety{};
};

class OneShotClient {
 public:
  // log: where the exchange is recorded (not owned; null for none).
  explicit OneShotClient(platform::WaitPolicy waits = OneShotWaits(), OneShotSecurity security = {},
                         ProtocolLog* log = nullptr);
  // Logs off what is still open.
  ~OneShotClient();
  OneShotClient(const OneShotClient&) = delete;
  OneShotClient& operator=(const OneShotClient&) = delete;

  // Readies the system's socket layer. False when it cannot be had.
  bool OpenSession();
  // Connects to server at the low 16 bits of port and logs on; an empty
  // user name logs on anonymously. passive: data connections by PASV, else
  // by PORT. False when either step failed.
  bool Connect(const std::string& server, unsigned port, const std::string& username, const std::string& password,
               bool passive);
  // Uploads localFile under remoteFile. ascii: the ASCII representation,
  // local line ends turned into CR LF; else bytes unchanged. True only
  // when the server confirmed the whole file.
  bool PutFile(const std::string& localFile, const std::string& remoteFile, bool ascii);
  // Downloads remoteFile into localFile. The local file is replaced whole
  // and only when the download succeeded; on failure an existing file keeps
  // its contents and no partial file is left. failIfExists with localFile
  // present: nothing is downloaded, false. ascii: CR LF becomes the local
  // line end.
  bool GetFile(const std::string& remoteFile, const std::string& localFile, bool failIfExists, bool ascii);
  // Logs off and closes the connection, keeping the reason of a failure
  // before it; safe at any point.
  void Close();

  // Transfers from now on tell watch's handler how far they are and stop
  // with false when its cancel is raised. Null: unwatched. The watch must
  // outlive the transfers.
  void Watch(platform::TransferWatch* watch) { m_watch = watch; }

  // Why the last step failed, in plain words; empty when none did.
  std::string LastError() const { return m_engine.LastError(); }
  // The class of that failure.
  platform::FailureClass LastErrorClass() const { return m_engine.FailureKind(); }

 private:
  bool Safe(bool ascii) const;
  bool NotConnected();

  FTPclient m_engine;
  FTPclient::TransferSafety m_safety;
  platform::TransferWatch* m_watch = nullptr;
  bool m_session = false;
  bool m_loggedOn = false;
  bool m_passive = false;
};
