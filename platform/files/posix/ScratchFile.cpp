/*
 * Keeps scratch data in a temporary file without a name, so the system frees it once the
 * descriptor closes, even if the process dies. WriteAt and ReadAt take explicit offsets and do not
 * depend on a file position; both fail while no file is open.
 */
#include "platform/files/ScratchFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

std::string TempDirectory() {
  // A relative or empty TMPDIR is passed over for /tmp.
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

}  // namespace

ScratchFile::~ScratchFile() { Close(); }

bool ScratchFile::Open() {
  Close();
  const std::string dir = TempDirectory();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string pattern = dir + "/velkftp-scratch-XXXXXX";
    fd = ::mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0) return false;
    ::unlink(pattern.c_str());
  }
  m_handle = fd;
  return true;
}

bool ScratchFile::WriteAt(long long offset, const void* data, size_t size) {
  if (!IsOpen()) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(static_cast<int>(m_handle), p, size, static_cast<off_t>(offset));
    // Interrupted by a signal before anything was written: the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

long long ScratchFile::ReadAt(long long offset, void* data, size_t size) {
  if (!IsOpen()) return -1;
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(static_cast<int>(m_handle), p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file gives a short count: asking for 100 bytes at offset 70 of a 100-byte file
    // returns 30.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

void ScratchFile::Close() {
  if (!IsOpen()) return;
  ::close(static_cast<int>(m_handle));
  m_handle = kInvalid;
}

}  // namespace platform
