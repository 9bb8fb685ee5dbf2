// The one-shot transfers over the system's Internet client library.
#include "platform/oneshot/InternetClient.h"

#include "platform/base/AutomationTypes.h"
#include <wininet.h>

#include "platform/files/LocalFile.h"
#include "platform/files/win32/WidePath.h"

namespace platform {
namespace {

// The context value every call of a one-shot transfer carries.
constexpr DWORD_PTR kContext = 1;
// No wait of the library may hang a script for ever.
constexpr DWORD kTimeLimitMs = 60000;

class WinInetClient final : public InternetClient {
 public:
  ~WinInetClient() override { Close(); }

  bool OpenSession() override {
    Close();
    // The module's name stands for the agent; the system's configured
    // access (direct or by proxy) applies.
    m_session = InternetOpenA("VelkFTP", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (m_session == nullptr) return false;
    for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT,
                         INTERNET_OPTION_DATA_SEND_TIMEOUT, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT}) {
      DWORD limit = kTimeLimitMs;
      InternetSetOptionA(m_session, option, &limit, sizeof limit);
    }
    return true;
  }

  bool ConnectFtp(const std::string& server, unsigned port, const std::string& username, const std::string& password,
                  bool passive) override {
    m_class = FailureClass::None;
    if (m_session == nullptr) return Failed(FailureClass::Other);
    CloseConnection();
    // No user name: the library logs on anonymously.
    const char* user = username.empty() ? nullptr : username.c_str();
    const char* pass = username.empty() && password.empty() ? nullptr : password.c_str();
    m_connection = InternetConnectA(m_session, server.c_str(), static_cast<INTERNET_PORT>(port & 0xFFFFu), user, pass,
                                    INTERNET_SERVICE_FTP, passive ? INTERNET_FLAG_PASSIVE : 0, kContext);
    return m_connection != nullptr || LibraryFailed(true);
  }

  bool PutFile(const std::string& localFile, const std::string& remoteFile, bool ascii) override {
    m_class = FailureClass::None;
    if (m_connection == nullptr) return Failed(FailureClass::ConnectionLost);
    if (Watched()) return PutInPieces(localFile, remoteFile, ascii);
    const std::wstring local = WidePath(localFile);
    if (local.empty()) return Failed(FailureClass::LocalFile);
    return FtpPutFileW(m_connection, local.c_str(), RemoteName(remoteFile).c_str(), TransferType(ascii), kContext) !=
               FALSE ||
           LibraryFailed(false);
  }

  bool GetFile(const std::string& remoteFile, const std::string& localFile, bool failIfExists, bool ascii) override {
    m_class = FailureClass::None;
    if (m_connection == nullptr) return Failed(FailureClass::ConnectionLost);
    if (failIfExists && FileExists(localFile)) return Failed(FailureClass::LocalFile);
    // Refused where a plain write would be; the library fills a hidden file
    // of ours by name, which takes the target's place only once complete.
    if (Watched()) return GetInPieces(remoteFile, localFile, failIfExists, ascii);
    LocalFile file;
    if (!file.OpenDownload(localFile, !failIfExists, true) || !file.Close()) return Failed(FailureClass::LocalFile);
    const std::wstring temp = WidePath(file.Path());
    // The temporary file is hidden: creating over it must say so.
    if (!FtpGetFileW(m_connection, RemoteName(remoteFile).c_str(), temp.c_str(), FALSE, FILE_ATTRIBUTE_HIDDEN,
                     TransferType(ascii) | INTERNET_FLAG_RELOAD, kContext))
      return LibraryFailed(false);  // the temporary goes with its object
    return file.CommitDownload() || Failed(FailureClass::LocalFile);
  }

  FailureClass LastErrorClass() const override { return m_class; }

  void Close() override {
    CloseConnection();
    if (m_session != nullptr) {
      InternetCloseHandle(m_session);
      m_session = nullptr;
    }
  }

 private:
  // With someone listening, the file moves through an open FTP file of the
  // library's, piece by piece, so that each piece can be told and a cancel
  // honoured between two; otherwise in the library's one call.
  bool Watched() const { return m_watch != nullptr && m_watch->progress && m_watch->Listening(); }

  bool PutInPieces(const std::string& localFile, const std::string& remoteFile, bool ascii) {
    LocalFile file;
    if (!file.OpenRead(localFile)) return Failed(FailureClass::LocalFile);
    HINTERNET remote = FtpOpenFileW(m_connection, RemoteName(remoteFile).c_str(), GENERIC_WRITE,
                                    TransferType(ascii), kContext);
    if (remote == nullptr) return LibraryFailed(false);
    TransferMeter meter(m_watch, remoteFile, file.Size());
    meter.Start();
    bool moved = true;
    unsigned long long count = 0;
    try {
      for (;;) {
        const size_t n = file.Read(m_buffer, sizeof m_buffer);
        if (n == 0) break;
        DWORD written = 0;
        if (!InternetWriteFile(remote, m_buffer, static_cast<DWORD>(n), &written) || written != n) {
          LibraryFailed(false);
          moved = false;
          break;
        }
        count += n;
        if (!meter.Moved(count)) {
          moved = false;
          break;
        }
      }
    } catch (const FileError&) {
      Failed(FailureClass::LocalFile);
      moved = false;
    }
    meter.End();
    // Closing ends the upload; the library reads the server's reply there.
    const bool closed = InternetCloseHandle(remote) != FALSE || LibraryFailed(false);
    if (meter.Cancelled()) return Failed(FailureClass::Cancelled, true);
    return moved && closed;
  }

  bool GetInPieces(const std::string& remoteFile, const std::string& localFile, bool failIfExists, bool ascii) {
    LocalFile file;
    if (!file.OpenDownload(localFile, !failIfExists)) return Failed(FailureClass::LocalFile);
    HINTERNET remote = FtpOpenFileW(m_connection, RemoteName(remoteFile).c_str(), GENERIC_READ,
                                    TransferType(ascii) | INTERNET_FLAG_RELOAD, kContext);
    if (remote == nullptr) return LibraryFailed(false);  // the temporary goes with its object
    // The library keeps the preliminary reply to itself: the size is unknown.
    TransferMeter meter(m_watch, remoteFile, -1);
    meter.Start();
    bool moved = true;
    unsigned long long count = 0;
    try {
      for (;;) {
        DWORD got = 0;
        if (!InternetReadFile(remote, m_buffer, sizeof m_buffer, &got)) {
          LibraryFailed(false);
          moved = false;
          break;
        }
        if (got == 0) break;
        file.WriteAll(m_buffer, got);
        count += got;
        if (!meter.Moved(count)) {
          moved = false;
          break;
        }
      }
      if (moved) file.Sync();
    } catch (const FileError&) {
      Failed(FailureClass::LocalFile);
      moved = false;
    }
    meter.End();
    const bool closed = InternetCloseHandle(remote) != FALSE || LibraryFailed(false);
    if (meter.Cancelled()) return Failed(FailureClass::Cancelled, true);
    if (!moved || !closed) return false;
    return file.CommitDownload() || Failed(FailureClass::LocalFile);
  }

  // Local text already ends its lines in CR LF here: the library's ASCII
  // mode moves the bytes unchanged.
  static DWORD TransferType(bool ascii) { return ascii ? FTP_TRANSFER_TYPE_ASCII : FTP_TRANSFER_TYPE_BINARY; }

  // The remote name goes out as the narrow functions would send it: the
  // ANSI text widened back by the same code page.
  static std::wstring RemoteName(const std::string& ansi) {
    std::wstring wide;
    const int length = static_cast<int>(ansi.size());
    int size = length > 0 ? MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, nullptr, 0) : 0;
    if (size <= 0) return wide;
    wide.resize(static_cast<size_t>(size));
    size = MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, wide.data(), size);
    wide.resize(size > 0 ? static_cast<size_t>(size) : 0);
    return wide;
  }

  // Records the class of a failure (the first one of the call, unless
  // overriding); false for the caller to return.
  bool Failed(FailureClass kind, bool overriding = false) {
    if (m_class == FailureClass::None || overriding) m_class = kind;
    return false;
  }
  // The class of the library's last error. An extended error carries the
  // server's reply: its digit classes it (a 5xx while logging on is the
  // logon refused).
  bool LibraryFailed(bool loggingOn) {
    const DWORD error = GetLastError();
    switch (error) {
      case ERROR_INTERNET_NAME_NOT_RESOLVED: return Failed(FailureClass::NameResolution);
      case ERROR_INTERNET_CANNOT_CONNECT: return Failed(FailureClass::ConnectFailed);
      case ERROR_INTERNET_TIMEOUT: return Failed(FailureClass::TimeLimit);
      case ERROR_INTERNET_CONNECTION_ABORTED:
      case ERROR_INTERNET_CONNECTION_RESET:
      case ERROR_FTP_DROPPED: return Failed(FailureClass::ConnectionLost);
      case ERROR_INTERNET_LOGIN_FAILURE: return Failed(FailureClass::LogonRefused);
      case ERROR_INTERNET_OPERATION_CANCELLED: return Failed(FailureClass::Cancelled);
      case ERROR_INTERNET_EXTENDED_ERROR: {
        DWORD code = 0;
        char text[512];
        DWORD length = sizeof text;
        if (!InternetGetLastResponseInfoA(&code, text, &length) || length == 0) return Failed(FailureClass::Other);
        const int digit = text[0] - '0';
        if (loggingOn && digit == 5) return Failed(FailureClass::LogonRefused);
        return Failed(ReplyFailureClass(digit));
      }
      default: return Failed(FailureClass::Other);
    }
  }

  void CloseConnection() {
    if (m_connection != nullptr) {
      InternetCloseHandle(m_connection);
      m_connection = nullptr;
    }
  }

  HINTERNET m_session = nullptr;
  HINTERNET m_connection = nullptr;
  FailureClass m_class = FailureClass::None;
  char m_buffer[64 * 1024];
};

}  // namespace

std::unique_ptr<InternetClient> CreateInternetClient() { return std::make_unique<WinInetClient>(); }

}  // namespace platform
