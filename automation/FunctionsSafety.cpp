// The transfer settings IFunctions3 adds (Resume, Verify, PreserveTime,
// Retries, RetryPause) and the transfer on the session that honours them.
#include <chrono>
#include <thread>

#include "automation/Functions.h"

HRESULT STDMETHODCALLTYPE Functions::get_Resume(LONG* value) noexcept { return GetSetting(m_safety.resume, value); }
HRESULT STDMETHODCALLTYPE Functions::put_Resume(LONG value) noexcept {
  m_safety.resume = value != 0;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE Functions::get_Verify(LONG* value) noexcept { return GetSetting(m_safety.verify, value); }
HRESULT STDMETHODCALLTYPE Functions::put_Verify(LONG value) noexcept {
  m_safety.verify = value != 0;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE Functions::get_PreserveTime(LONG* value) noexcept {
  return GetSetting(m_safety.preserveTime, value);
}
HRESULT STDMETHODCALLTYPE Functions::put_PreserveTime(LONG value) noexcept {
  m_safety.preserveTime = value != 0;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE Functions::get_Retries(LONG* value) noexcept { return GetSetting(m_retries, value); }
HRESULT STDMETHODCALLTYPE Functions::put_Retries(LONG value) noexcept {
  return PutCount("Retries", value, m_retries);
}
HRESULT STDMETHODCALLTYPE Functions::get_RetryPause(LONG* value) noexcept { return GetSetting(m_retryPause, value); }
HRESULT STDMETHODCALLTYPE Functions::put_RetryPause(LONG value) noexcept {
  return PutCount("RetryPause", value, m_retryPause);
}

HRESULT Functions::PutCount(const char* name, LONG value, int& setting) {
  return Guard([&] {
    if (value < 0) {
      Refuse(std::string(name) + " refused: " + std::to_string(value) + " is negative");
      throw InvalidArgument();
    }
    setting = value;
  });
}

bool Functions::LogOnAsConnected(FTPclient& client) {
  return client.LogOn(m_host, m_port, m_username, m_password, m_acct, m_fwhost, m_fwusername, m_fwpassword, m_fwport,
                      m_logontype);
}

bool Functions::LogOnAgain() {
  if (!LogOnAsConnected(m_client)) return false;
  m_client.SendCommand(IsTextWord(m_transfertype) ? "TYPE A" : "TYPE I");
  return true;
}

int Functions::TransferOnSession(const std::string& remote, const std::string& local, bool download) {
  const bool safe = m_safety.resume || m_safety.verify || m_safety.preserveTime;
  auto attempt = [&] {
    if (!safe) return m_client.TransferFile(remote, local, m_passive, download ? 1 : 0);
    return download ? m_client.SafeDownload(remote, local, m_passive, m_safety)
                    : m_client.SafeUpload(local, remote, m_passive, m_safety);
  };
  // A new session starts in the home directory: where this one stood goes
  // with it, so that relative names mean the same.
  std::string directory;
  if (m_retries > 0 && !m_host.empty() && m_client.SendCommand("PWD")) directory = QuotedDirectory(m_client.LastReply());
  int moved = attempt();
  // Retries need a session to open again: the one Connect described.
  for (int retry = 0; moved == 0 && retry < m_retries && !m_host.empty(); ++retry) {
    if (!platform::MayPass(m_client.FailureKind())) break;
    const std::string reason = m_client.LastError();
    // The broken session goes at once: a server restarting needs its port.
    m_client.LogOff();
    // The pause in short steps, so that CancelTransfer ends it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(m_retryPause);
    while (std::chrono::steady_clock::now() < until && !m_client.Watch().CancelRequested())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (m_client.Watch().CancelRequested()) return m_client.Cancelled();
    m_client.ClearFailure();
    if (!LogOnAgain() || (!directory.empty() && !m_client.Exchange("CWD " + directory))) {
      // A server still restarting refuses the connection: that may pass
      // too, and counts as an attempt.
      if (!platform::MayPass(m_client.FailureKind())) return 0;
      m_client.SetFailure(m_client.FailureKind(), reason + "; retried: " + m_client.LastError());
      continue;
    }
    moved = attempt();
  }
  return moved;
}
