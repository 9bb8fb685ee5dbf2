// The Internet client as the one-shot transfers use it: one session, one
// FTP connection with logon, one file each way, closed again within the
// call. Implemented on our own engine on every system
// (engine/EngineInternetClient.h).
#pragma once

#include <memory>
#include <string>

#include "platform/base/FailureClass.h"
#include "platform/net/TransferWatch.h"

namespace platform {

class InternetClient {
 public:
  virtual ~InternetClient() = default;

  // Opens the client session with the system's access settings. False when
  // none can be had.
  virtual bool OpenSession() = 0;
  // Connects to server at the low 16 bits of port and logs on; an empty
  // user name logs on anonymously. passive: data connections by PASV, else
  // by PORT. Every wait is bounded. False when either step failed.
  virtual bool ConnectFtp(const std::string& server, unsigned port, const std::string& username,
                          const std::string& password, bool passive) = 0;
  // Uploads localFile under remoteFile. ascii: the ASCII representation,
  // local line ends turned into CR LF; else bytes unchanged. True only
  // when the server confirmed the whole file.
  virtual bool PutFile(const std::string& localFile, const std::string& remoteFile, bool ascii) = 0;
  // Downloads remoteFile into localFile. The local file is replaced whole
  // and only when the download succeeded; on failure an existing file keeps
  // its contents and no partial file is left. failIfExists with localFile
  // present: nothing is downloaded, false. ascii: CR LF becomes the local
  // line end.
  virtual bool GetFile(const std::string& remoteFile, const std::string& localFile, bool failIfExists,
                       bool ascii) = 0;
  // Logs off and closes connection and session; safe at any point.
  virtual void Close() = 0;

  // Transfers from now on tell watch's handler how far they are, where the
  // client sees the data in pieces, and stop with false when its cancel is
  // raised. Null: unwatched. The watch must outlive the transfers.
  void Watch(TransferWatch* watch) { m_watch = watch; }

  // Why the last step failed, in plain words, where the client can tell;
  // else empty.
  virtual std::string LastError() const { return std::string(); }
  // The class of that failure; None where the client cannot tell.
  virtual FailureClass LastErrorClass() const { return FailureClass::None; }

 protected:
  TransferWatch* m_watch = nullptr;
};

// Whether local text files end their lines in CR LF already, so that an
// ASCII transfer moves their bytes unchanged.
inline bool LocalTextEndsInCrLf() {
#if defined(_WIN32)
  return true;
#else
  return false;
#endif
}

// Where a one-shot download lands when the caller names no local file.
inline std::string DefaultDownloadName(const std::string& remoteFile) {
#if defined(_WIN32)
  return "c:/" + remoteFile;
#else
  // No drive letters here: the remote name under the current directory.
  return remoteFile;
#endif
}

}  // namespace platform
