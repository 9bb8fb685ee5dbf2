/*
 * Checks the name and repeats partial writes, while the system's half does each open and write.
 */
#include "platform/files/AppendFile.h"

namespace platform {

bool AppendFile::Open(const std::string& path) {
  Close();
  if (path.empty() || path.find('\0') != std::string::npos) {
    m_error = "not a file name";
    return false;
  }
  return OpenForAppend(path);
}

bool AppendFile::Append(const std::string& text) {
  if (!IsOpen()) {
    m_error = "not open";
    return false;
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const size_t n = WriteSome(p, left);
    // Pieces already written stay, so a failed Append can leave part of text behind.
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace platform
