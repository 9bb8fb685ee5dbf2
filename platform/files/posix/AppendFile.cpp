/*
 * Does the opening, single writes and closing on a POSIX descriptor held in m_handle.
 */
#include "platform/files/AppendFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool AppendFile::OpenForAppend(const std::string& path) {
  // O_APPEND puts each write at the current end, even after another process has appended.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    m_error = std::strerror(errno);
    return false;
  }
  m_handle = fd;
  return true;
}

size_t AppendFile::WriteSome(const char* p, size_t size) {
  for (;;) {
    const ssize_t n = ::write(static_cast<int>(m_handle), p, size);
    if (n > 0) return static_cast<size_t>(n);
    // A signal interrupted the call before any byte went, so repeating it duplicates nothing.
    if (n < 0 && errno == EINTR) continue;
    m_error = n < 0 ? std::strerror(errno) : "nothing was written";
    return 0;
  }
}

void AppendFile::Close() {
  if (IsOpen()) ::close(static_cast<int>(m_handle));
  m_handle = kInvalid;
}

}  // namespace platform
