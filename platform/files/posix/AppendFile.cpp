#include "platform/files/AppendFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool AppendFile::Open(const std::string& path) {
  Close();
  if (path.empty() || path.find('\0') != std::string::npos) {
    m_error = "not a file name";
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    m_error = std::strerror(errno);
    return false;
  }
  m_handle = fd;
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
    const ssize_t n = ::write(static_cast<int>(m_handle), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      m_error = std::strerror(errno);
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void AppendFile::Close() {
  if (IsOpen()) ::close(static_cast<int>(m_handle));
  m_handle = kInvalid;
}

}  // namespace platform
