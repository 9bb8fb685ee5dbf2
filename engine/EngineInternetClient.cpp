// The one-shot client on our engine: the only one where the platform has no
// Internet client library of its own, and the one for TLS everywhere (the
// Windows library has no FTP over TLS).

#include "engine/EngineInternetClient.h"

#include <string>

#include "engine/DataConnection.h"
#include "engine/FTPclient.h"
#include "engine/LineEnds.h"
#include "platform/DataSocket.h"
#include "platform/LocalFile.h"

namespace {

constexpr size_t kTextChunk = 64 * 1024;

bool SendAll(platform::TcpSocket& socket, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    long n = platform::SendQuietly(socket, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Counts local bytes, so that an upload's count ends at the file's size.
bool SendText(platform::TcpSocket& socket, platform::LocalFile& file, platform::TransferMeter& meter) {
  ToNetworkLineEnds convert;
  std::string buffer(kTextChunk, '\0'), converted;
  unsigned long long moved = 0;
  try {
    for (;;) {
      size_t n = file.Read(buffer.data(), buffer.size());
      if (n == 0) return true;
      convert.Convert(buffer.data(), n, converted);
      if (!SendAll(socket, converted)) return false;
      moved += n;
      if (!meter.Moved(moved)) return false;
    }
  } catch (const platform::FileError&) {
    return false;
  }
}

// Counts network bytes, the ones the server's announced size counts.
bool ReceiveText(platform::TcpSocket& socket, platform::LocalFile& file, platform::TransferMeter& meter) {
  FromNetworkLineEnds convert;
  std::string buffer(kTextChunk, '\0'), converted;
  unsigned long long moved = 0;
  try {
    for (;;) {
      long n = socket.Receive(buffer.data(), buffer.size());
      if (n < 0) return false;
      if (n == 0) break;
      convert.Convert(buffer.data(), static_cast<size_t>(n), converted);
      file.WriteAll(converted.data(), converted.size());
      moved += static_cast<unsigned long long>(n);
      if (!meter.Moved(moved)) return false;
    }
    convert.Finish(converted);
    file.WriteAll(converted.data(), converted.size());
  } catch (const platform::FileError&) {
    return false;
  }
  return true;
}

class EngineInternetClient final : public platform::InternetClient {
 public:
  EngineInternetClient(InternetTimeLimits limits, OneShotSecurity security) : m_limits(limits) {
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
    if (!m_session) return false;
    m_engine.CloseControl();
    m_passive = passive;
    // The engine's own connect waits without a limit; build its channel here
    // so that every wait of this client is bounded.
    auto socket = std::make_unique<platform::TcpSocket>();
    if (!platform::ConnectWithin(*socket, server, port & 0xFFFFu, m_limits.connectMs)) return false;
    if (!platform::SetSocketTimeLimit(*socket, m_limits.waitMs)) return false;
    m_engine.AttachControl(std::move(socket), server);
    // An empty user name stands for an anonymous logon.
    const bool anonymous = username.empty();
    m_loggedOn = m_engine.LogOnSequence(server, static_cast<int>(port & 0xFFFFu), anonymous ? "anonymous" : username,
                                        anonymous && password.empty() ? "anonymous@" : password, "", "", "", 0);
    if (!m_loggedOn) m_engine.CloseControl();
    return m_loggedOn;
  }

  bool PutFile(const std::string& localFile, const std::string& remoteFile, bool ascii) override {
    if (!m_loggedOn) return false;
    platform::LocalFile file;
    if (!file.OpenRead(localFile)) return false;
    if (!m_engine.SendCommand(ascii ? "TYPE A" : "TYPE I") || Cancelled()) return false;
    DataConnection data(m_engine, m_passive, m_limits.waitMs);
    if (!data.Begin("STOR " + remoteFile)) return false;
    platform::TransferMeter meter(m_watch, remoteFile, file.Size());
    bool copied = !meter.Cancelled() && data.Open();
    if (copied) {
      platform::WatchedData watched(m_watch, data.Socket());
      meter.Start();
      if (ascii) {
        copied = SendText(data.Socket(), file, meter);
      } else {
        unsigned long long sent = 0;
        copied = platform::SendFileContents(data.Socket(), file, sent, &meter) == platform::CopyOutcome::Done;
        meter.Moved(sent);
      }
      meter.End();
    }
    const bool cancelled = meter.Cancelled();
    return data.Finish(copied && !cancelled) && !cancelled;
  }

  bool GetFile(const std::string& remoteFile, const std::string& localFile, bool failIfExists,
               bool ascii) override {
    if (!m_loggedOn) return false;
    if (failIfExists && platform::FileExists(localFile)) return false;
    platform::LocalFile file;
    if (!file.OpenDownload(localFile, !failIfExists)) return false;
    if (!m_engine.SendCommand(ascii ? "TYPE A" : "TYPE I") || Cancelled()) return false;
    DataConnection data(m_engine, m_passive, m_limits.waitMs);
    if (!data.Begin("RETR " + remoteFile)) return false;
    platform::TransferMeter meter(m_watch, remoteFile, data.AnnouncedSize());
    bool copied = !meter.Cancelled() && data.Open();
    if (copied) {
      platform::WatchedData watched(m_watch, data.Socket());
      meter.Start();
      if (ascii) {
        copied = ReceiveText(data.Socket(), file, meter);
      } else {
        unsigned long long received = 0;
        copied = platform::ReceiveIntoFile(data.Socket(), file, received, &meter) == platform::CopyOutcome::Done;
        meter.Moved(received);
      }
      meter.End();
    }
    if (meter.Cancelled()) {
      data.Finish(false);
      return false;
    }
    if (copied) {
      try {
        file.Sync();
      } catch (const platform::FileError&) {
        copied = false;
      }
    }
    if (!data.Finish(copied)) return false;
    return file.CommitDownload();
  }

  bool Cancelled() const { return m_watch && m_watch->CancelRequested(); }
  std::string LastError() const override { return m_engine.m_lastError; }

  void Close() override {
    if (m_engine.m_pArchiveOut) m_engine.LogOff();
    m_loggedOn = false;
    m_session = false;
  }

 private:
  InternetTimeLimits m_limits;
  FTPclient m_engine;
  bool m_session = false;
  bool m_loggedOn = false;
  bool m_passive = false;
};

}  // namespace

std::unique_ptr<platform::InternetClient> CreateEngineInternetClient(InternetTimeLimits limits,
                                                                     OneShotSecurity security) {
  return std::make_unique<EngineInternetClient>(limits, std::move(security));
}
