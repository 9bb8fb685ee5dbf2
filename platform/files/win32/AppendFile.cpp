/*
 * Appends bytes to a file through a Win32 handle kept as an integer in m_handle. WriteSome may
 * take only part of what it is given, so its caller has to go on from the returned count. When
 * opening or writing fails, m_error holds a readable reason.
 */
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

bool AppendFile::OpenForAppend(const std::string& path) {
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

size_t AppendFile::WriteSome(const char* p, size_t size) {
  DWORD done = 0;
  // WriteFile counts in 32 bits: a size of 0x100000000 cast directly would become 0, so larger
  // requests are cut to 0x10000000 bytes.
  const DWORD want = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
  if (!WriteFile(H(m_handle), p, want, &done, nullptr)) {
    m_error = SystemText(GetLastError());
    return 0;
  }
  // A return of 0 thus comes with m_error set, even where the system reported success.
  if (done == 0) m_error = "nothing was written";
  return done;
}

void AppendFile::Close() {
  if (IsOpen()) CloseHandle(H(m_handle));
  m_handle = kInvalid;
}

}  // namespace platform
