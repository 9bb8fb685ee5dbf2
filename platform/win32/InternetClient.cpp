// The one-shot transfers over the system's Internet client library.
#include "platform/InternetClient.h"

#include "platform/AutomationTypes.h"
#include <wininet.h>

#include "platform/LocalFile.h"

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
    if (m_session == nullptr) return false;
    CloseConnection();
    // No user name: the library logs on anonymously.
    const char* user = username.empty() ? nullptr : username.c_str();
    const char* pass = username.empty() && password.empty() ? nullptr : password.c_str();
    m_connection = InternetConnectA(m_session, server.c_str(), static_cast<INTERNET_PORT>(port & 0xFFFFu), user, pass,
                                    INTERNET_SERVICE_FTP, passive ? INTERNET_FLAG_PASSIVE : 0, kContext);
    return m_connection != nullptr;
  }

  bool PutFile(const std::string& localFile, const std::string& remoteFile, bool ascii) override {
    if (m_connection == nullptr) return false;
    return FtpPutFileA(m_connection, localFile.c_str(), remoteFile.c_str(), TransferType(ascii), kContext) != FALSE;
  }

  bool GetFile(const std::string& remoteFile, const std::string& localFile, bool failIfExists, bool ascii) override {
    if (m_connection == nullptr) return false;
    if (failIfExists && FileExists(localFile)) return false;
    // The download lands in a new file beside the target and replaces it
    // only once complete, so a failure never costs the caller's file.
    LocalFile temp;
    if (!temp.CreateTempBeside(localFile)) return false;
    // The library writes the file by name; our handle must not be open.
    if (!temp.Close()) return false;
    if (!FtpGetFileA(m_connection, remoteFile.c_str(), temp.Path().c_str(), FALSE, FILE_ATTRIBUTE_NORMAL,
                     TransferType(ascii) | INTERNET_FLAG_RELOAD, kContext))
      return false;  // temp goes with its object
    return temp.CommitTo(localFile, !failIfExists);
  }

  void Close() override {
    CloseConnection();
    if (m_session != nullptr) {
      InternetCloseHandle(m_session);
      m_session = nullptr;
    }
  }

 private:
  // Local text already ends its lines in CR LF here: the library's ASCII
  // mode moves the bytes unchanged.
  static DWORD TransferType(bool ascii) { return ascii ? FTP_TRANSFER_TYPE_ASCII : FTP_TRANSFER_TYPE_BINARY; }

  void CloseConnection() {
    if (m_connection != nullptr) {
      InternetCloseHandle(m_connection);
      m_connection = nullptr;
    }
  }

  HINTERNET m_session = nullptr;
  HINTERNET m_connection = nullptr;
};

}  // namespace

std::unique_ptr<InternetClient> CreateInternetClient() { return std::make_unique<WinInetClient>(); }

}  // namespace platform
