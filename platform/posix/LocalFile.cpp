/*
 * Reads, writes and replaces local files through POSIX descriptors. An object holds one descriptor
 * and its path, and both ways of opening call Discard first. A new file is made as a hidden
 * sibling of its target, so that a rename within one file system can put it in place. Opening and
 * replacing report failure as false, while reading, writing, seeking and syncing throw FileError.
 */
#include "platform/LocalFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

std::string ErrorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unique enough across processes and calls; O_EXCL settles the rest.
std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  // The counter keeps two calls within one clock tick apart; the process id, shifted up, does so
  // for two processes.
  unsigned long long seed =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<unsigned long long>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  char text[24];
  // The mask keeps 48 bits, which fill the twelve zero-padded hex digits.
  std::snprintf(text, sizeof text, "%012llx", seed & 0xFFFFFFFFFFFFull);
  return text;
}

}  // namespace

bool LocalFile::OpenRead(const std::string& path) {
  Discard();
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st;
  // Opening a directory for reading succeeds, so the type is checked here, on the descriptor
  // itself rather than on a path that could change meanwhile.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  m_handle = fd;
  m_path = path;
  return true;
}

bool LocalFile::CreateTempBeside(const std::string& target) {
  Discard();
  if (target.empty() || target.back() == '/' || IsDirectory(target)) return false;
  std::string::size_type slash = target.rfind('/');
  // The slash stays with the directory: "in/a.txt" gives "in/" and "a.txt", hence "in/.a.txt.",
  // twelve digits and ".part". Without a slash the file lands in the current directory.
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = dir + "." + base + "." + TempSuffix() + ".part";
    // 0666 under the umask: a new download gets the bits any new file gets.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      m_handle = fd;
      m_path = path;
      m_temporary = true;
      return true;
    }
    // Only a taken name or a signal earns another try, with a new suffix.
    if (errno != EEXIST && errno != EINTR) return false;
  }
  return false;
}

// May return less than asked for; 0 is the end of the file.
size_t LocalFile::Read(void* data, size_t size) {
  if (!IsOpen()) throw FileError("read: file not open");
  for (;;) {
    ssize_t n = ::read(static_cast<int>(m_handle), data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw FileError(ErrorText("read"));
  }
}

void LocalFile::WriteAll(const void* data, size_t size) {
  if (!IsOpen()) throw FileError("write: file not open");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(m_handle), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(ErrorText("write"));
    }
    if (n == 0) throw FileError("write: no progress");
    // A write may take only part: of 10 bytes with 4 taken, the next round offers the remaining 6.
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void LocalFile::SeekRelative(long long offset) {
  if (!IsOpen()) throw FileError("seek: file not open");
  if (::lseek(static_cast<int>(m_handle), static_cast<off_t>(offset), SEEK_CUR) < 0)
    throw FileError(ErrorText("seek"));
}

void LocalFile::Sync() {
  if (!IsOpen()) throw FileError("sync: file not open");
  // These two errors mean that the file cannot be synced at all, as with a pipe, not that data was
  // lost.
  if (::fsync(static_cast<int>(m_handle)) != 0 && errno != EINVAL && errno != EROFS)
    throw FileError(ErrorText("sync"));
}

long long LocalFile::Size() const {
  struct stat st;
  if (!IsOpen() || ::fstat(static_cast<int>(m_handle), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool LocalFile::Close() {
  if (!IsOpen()) return true;
  int fd = static_cast<int>(m_handle);
  // Cleared before closing, so that a second Close cannot hit a reused descriptor number.
  m_handle = kInvalid;
  // Linux releases the descriptor even when close reports EINTR: no retry.
  return ::close(fd) == 0 || errno == EINTR;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links: a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool ReplaceFile(const std::string& source, const std::string& target, bool mayReplace) {
  if (!mayReplace) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without that flag: a hard link fails just as well on
    // an existing target.
    if (::link(source.c_str(), target.c_str()) != 0) return false;
    ::unlink(source.c_str());
    return true;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    // The rename brings in a new inode, so the old target's permission bits are copied first; mode
    // 0100640 masked with 07777 gives 0640.
    if (::chmod(source.c_str(), st.st_mode & 07777) != 0) return false;
  }
  return ::rename(source.c_str(), target.c_str()) == 0;
}

}  // namespace platform
