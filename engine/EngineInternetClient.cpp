// The one-shot client on our engine: the only one where the platform has no
// Internet client library of its own, and the one for TLS and for a time
// limit everywhere (the Windows library has no FTP over TLS and does not
// bound a data connection that goes silent).

#include "engine/EngineInternetClient.h"

#include <string>

#include "engine/DataConnection.h"
#include "engine/FTPclient.h"
#include "engine/LineEnds.h"
#include "platform/net/DataSocket.h"
#include "platform/files/LocalFile.h"
#include "platform/text/Text.h"

namespace {

// The size of one read in the two text loops; progress is reported and a stop noticed once after
// each such piece.
constexpr size_t kTextChunk = 64 * 1024;

// Only the socket's own TimedOut fault counts as a time limit; every other fault, and a send that
// moved nothing without one, is reported as SocketError.
platform::CopyOutcome SocketOutcome(const platform::TcpSocket& socket) {
  return socket.Fault() == platform::SocketFault::TimedOut ? platform::CopyOutcome::TimedOut
                                                            : platform::CopyOutcome::SocketError;
}

// A socket may take fewer bytes than offered, so the loop resumes where the last send ended: of
// 100000 bytes with 60000 taken, the next call offers the 40000 from offset 60000. A result of 0
// ends the loop as a failure, since it would otherwise spin without progress. Empty input is Done
// at once.
platform::CopyOutcome SendAll(platform::TcpSocket& socket, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    long n = platform::SendQuietly(socket, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return SocketOutcome(socket);
    done += static_cast<size_t>(n);
  }
  return platform::CopyOutcome::Done;
}

// Counts local bytes, so that an upload's count ends at the file's size.
platform::CopyOutcome SendText(platform::TcpSocket& socket, platform::LocalFile& file, platform::TransferMeter& meter,
                               std::string& fileError) {
  // One converter serves the whole file, not each piece, so a line end that straddles two reads
  // passes through the same object.
  ToNetworkLineEnds convert;
  std::string buffer(kTextChunk, '\0'), converted;
  unsigned long long moved = 0;
  try {
    for (;;) {
      size_t n = file.Read(buffer.data(), buffer.size());
      if (n == 0) return platform::CopyOutcome::Done;
      convert.Convert(buffer.data(), n, converted);
      platform::CopyOutcome sent = SendAll(socket, converted);
      if (sent != platform::CopyOutcome::Done) return sent;
      // Adds n, what was read from the file, not converted.size(), and only once the whole
      // converted piece has gone out.
      moved += n;
      if (!meter.Moved(moved)) return platform::CopyOutcome::Stopped;
    }
  } catch (const platform::FileError& e) {
    // The outcome carries no text, so the reason of a local failure goes back through fileError;
    // network failures return by value and leave it empty.
    fileError = e.what();
    return platform::CopyOutcome::FileError;
  }
}

// Counts network bytes, the ones the server's announced size counts.
platform::CopyOutcome ReceiveText(platform::TcpSocket& socket, platform::LocalFile& file,
                                  platform::TransferMeter& meter, std::string& fileError) {
  FromNetworkLineEnds convert;
  std::string buffer(kTextChunk, '\0'), converted;
  unsigned long long moved = 0;
  try {
    for (;;) {
      long n = socket.Receive(buffer.data(), buffer.size());
      if (n < 0) return SocketOutcome(socket);
      // The server ends the file by closing the data connection, so 0 leaves the loop for the
      // Finish step instead of returning.
      if (n == 0) break;
      convert.Convert(buffer.data(), static_cast<size_t>(n), converted);
      file.WriteAll(converted.data(), converted.size());
      moved += static_cast<unsigned long long>(n);
      if (!meter.Moved(moved)) return platform::CopyOutcome::Stopped;
    }
    // What the converter still holds back after the last piece belongs to the file too; without
    // this step the end of the text could be lost.
    convert.Finish(converted);
    file.WriteAll(converted.data(), converted.size());
  } catch (const platform::FileError& e) {
    fileError = e.what();
    return platform::CopyOutcome::FileError;
  }
  return platform::CopyOutcome::Done;
}

// Drives one FTPclient through one connection. The calls must come in order: OpenSession,
// ConnectFtp, then PutFile or GetFile; m_session and m_loggedOn refuse a call made too early with
// "not connected". A transfer opens the local file first, sets the type, runs a DataConnection
// under a TransferMeter, and succeeds only if both the copy and the data connection's Finish do.
class EngineInternetClient final : public platform::InternetClient {
 public:
  EngineInternetClient(platform::WaitPolicy waits, OneShotSecurity security) {
    m_engine.m_waits = waits;
    m_engine.m_security = security.security;
    m_engine.m_trustedCertificate = std::move(security.trustedCertificate);
  }
  ~EngineInternetClient() override { Close(); }

  bool OpenSession() override {
    m_session = platform::SocketLayerInit();
    return m_session;
  }

  bool ConnectFtp(const std::string& server, unsigned port, const std::string& username,
                  const std::string& password, bool passive) override {
    if (!m_session) return NotConnected();
    m_engine.m_lastError.clear();
    m_passive = passive;
    // The mask keeps the low 16 bits, so 65557 is taken as port 21.
    if (!m_engine.OpenControl(server, static_cast<int>(port & 0xFFFFu))) return false;
    // An empty user name stands for an anonymous logon.
    const bool anonymous = username.empty();
    m_loggedOn = m_engine.LogOnSequence(server, static_cast<int>(port & 0xFFFFu), anonymous ? "anonymous" : username,
                                        anonymous && password.empty() ? "anonymous@" : password, "", "", "", 0);
    // A refused logon can leave the connection open. Closing it here keeps Close from sending QUIT
    // later, and the reason in m_lastError survives.
    if (!m_loggedOn) m_engine.CloseControl();
    return m_loggedOn;
  }

  bool PutFile(const std::string& localFile, const std::string& remoteFile, bool ascii) override {
    if (!m_loggedOn) return NotConnected();
    m_engine.m_lastError.clear();
    platform::LocalFile file;
    // Opened before any command goes out, so an unreadable local file never leads to a STOR.
    if (!file.OpenRead(localFile)) {
      m_engine.Fail(platform::FailureClass::LocalFile, LocalFileFailure("local file ", localFile, " cannot be read"));
      return false;
    }
    if (!m_engine.Exchange(ascii ? "TYPE A" : "TYPE I") || Cancelled()) return false;
    DataConnection data(m_engine, m_passive);
    if (!data.Begin("STOR " + remoteFile)) return false;
    platform::TransferMeter meter(m_watch, remoteFile, file.Size());
    bool copied = !meter.Cancelled() && data.Open();
    if (copied) {
      platform::WatchedData watched(m_watch, data.Socket());
      meter.Start();
      std::string fileError;
      platform::CopyOutcome outcome;
      // Text is converted only where local line ends differ from the network's CR LF; otherwise
      // ASCII and binary files take the same byte-for-byte path.
      if (ascii && !platform::LocalTextEndsInCrLf()) {
        outcome = SendText(data.Socket(), file, meter, fileError);
      } else {
        unsigned long long sent = 0;
        outcome = platform::SendFileContents(data.Socket(), file, sent, &meter);
        meter.Moved(sent);
      }
      meter.End();
      if (!meter.Cancelled()) data.CopyFailed(outcome, localFile, fileError);
      copied = outcome == platform::CopyOutcome::Done;
    }
    // Read once, before Finish, so that the result rests on the state at the end of the copy.
    // Finish runs in every case, with false when the data did not all go out.
    const bool cancelled = meter.Cancelled();
    const bool closed = data.Finish(copied && !cancelled);
    if (cancelled) return false;
    if (closed) return true;
    // Fail keeps an earlier reason, so this text appears only if nothing more exact was recorded.
    m_engine.Fail(platform::FailureClass::ConnectionLost, "the upload did not complete");
    return false;
  }

  bool GetFile(const std::string& remoteFile, const std::string& localFile, bool failIfExists,
               bool ascii) override {
    if (!m_loggedOn) return NotConnected();
    m_engine.m_lastError.clear();
    if (failIfExists && platform::FileExists(localFile)) {
      m_engine.Fail(platform::FailureClass::LocalFile, "local file " + platform::LocalPathText(localFile) + " exists");
      return false;
    }
    platform::LocalFile file;
    if (!file.OpenDownload(localFile, !failIfExists)) {
      m_engine.Fail(platform::FailureClass::LocalFile, LocalFileFailure("local file ", localFile, " cannot be written"));
      return false;
    }
    if (!m_engine.Exchange(ascii ? "TYPE A" : "TYPE I") || Cancelled()) return false;
    DataConnection data(m_engine, m_passive);
    if (!data.Begin("RETR " + remoteFile)) return false;
    platform::TransferMeter meter(m_watch, remoteFile, data.AnnouncedSize());
    bool copied = !meter.Cancelled() && data.Open();
    if (copied) {
      platform::WatchedData watched(m_watch, data.Socket());
      meter.Start();
      std::string fileError;
      platform::CopyOutcome outcome;
      if (ascii && !platform::LocalTextEndsInCrLf()) {
        outcome = ReceiveText(data.Socket(), file, meter, fileError);
      } else {
        unsigned long long received = 0;
        outcome = platform::ReceiveIntoFile(data.Socket(), file, received, &meter);
        meter.Moved(received);
      }
      meter.End();
      if (outcome == platform::CopyOutcome::Done) {
        try {
          // Sync runs while the outcome can still change: a failure to write the data out becomes
          // a FileError, and the download is then not committed.
          file.Sync();
        } catch (const platform::FileError& e) {
          fileError = e.what();
          outcome = platform::CopyOutcome::FileError;
        }
      }
      if (!meter.Cancelled()) data.CopyFailed(outcome, localFile, fileError);
      copied = outcome == platform::CopyOutcome::Done;
    }
    // A cancelled download still finishes the data connection but returns before CommitDownload,
    // and no failure text is added for it.
    if (meter.Cancelled()) {
      data.Finish(false);
      return false;
    }
    if (!data.Finish(copied)) {
      m_engine.Fail(platform::FailureClass::ConnectionLost, "the download did not complete");
      return false;
    }
    // The last step on purpose: the local file is committed only after the copy and the server's
    // side have both succeeded.
    if (file.CommitDownload()) return true;
    m_engine.Fail(platform::FailureClass::LocalFile, LocalFileFailure("the downloaded data could not be put into local file ", localFile, ""));
    return false;
  }

  bool Cancelled() const { return m_watch && m_watch->CancelRequested(); }
  std::string LastError() const override { return m_engine.m_lastError; }
  platform::FailureClass LastErrorClass() const override { return m_engine.FailureKind(); }

  void Close() override {
    if (m_engine.m_pArchiveOut) {
      // Logging off clears the reason of a failure before it.
      const std::string reason = m_engine.m_lastError;
      const platform::FailureClass kind = m_engine.m_lastErrorClass;
      m_engine.LogOff();
      m_engine.m_lastError = reason;
      m_engine.m_lastErrorClass = kind;
    }
    // Clearing both flags means that OpenSession must run again before another ConnectFtp.
    m_loggedOn = false;
    m_session = false;
  }

 private:
  // Uses SetFailure, not Fail, because the callers come here before clearing m_lastError; Fail
  // would leave the reason of an older call standing.
  bool NotConnected() {
    m_engine.SetFailure(platform::FailureClass::ConnectionLost, "not connected");
    return false;
  }

  FTPclient m_engine;
  bool m_session = false;
  bool m_loggedOn = false;
  bool m_passive = false;
};

}  // namespace

std::unique_ptr<platform::InternetClient> CreateEngineInternetClient(platform::WaitPolicy waits,
                                                                     OneShotSecurity security) {
  return std::make_unique<EngineInternetClient>(waits, std::move(security));
}
