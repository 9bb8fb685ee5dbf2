#include "platform/files/AppendFile.h"

#include "platform/base/AutomationTypes.h"
#include "platform/files/win32/WidePath.h"

namespace platform {
namespace {

std::string SystemText(DWORD code) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  if (message.empty()) message = "system error " + std::to_string(code);
  return message;
}

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

bool AppendFile::Open(const std::string& path) {
  Close();
  if (path.empty() || path.find('\0') != std::string::npos) {
    m_error = "not a file name";
    return false;
  }
  // FILE_APPEND_DATA alone: every write lands at the current end.
  const std::wstring wide = WidePath(path);
  HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    m_error = SystemText(GetLastError());
    return false;
  }
  m_handle = reinterpret_cast<intptr_t>(h);
  return true;
}

bool AppendFile::Append(const std::string& text) {
  if (!IsOpen()) {
    m_error = "not open";
    return false;
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD done = 0;
    const DWORD want = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
    if (!WriteFile(H(m_handle), p, want, &done, nullptr)) {
      m_error = SystemText(GetLastError());
      return false;
    }
    p += done;
    left -= done;
  }
  return true;
}

void AppendFile::Close() {
  if (IsOpen()) CloseHandle(H(m_handle));
  m_handle = kInvalid;
}

}  // namespace platform
