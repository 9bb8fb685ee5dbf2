#include "platform/files/LocalFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

std::atomic<bool> g_unnamedAllowed{true};

std::string ErrorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int Fd(intptr_t handle) { return static_cast<int>(handle); }

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

std::string DirectoryOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The file a plain open of path reaches: symbolic links at the last
// component followed, even to a name that does not exist yet (a plain write
// creates it there). Directories on the way resolve as the system does.
bool FollowLinks(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    for (;;) {
      n = ::readlink(path.c_str(), text.data(), text.size());
      if (n < 0) return false;
      if (static_cast<size_t>(n) < text.size()) break;
      text.resize(text.size() * 2);
    }
    std::string link(text.data(), static_cast<size_t>(n));
    if (link.empty()) return false;
    path = link[0] == '/' ? link : Join(DirectoryOf(path), link);
  }
  errno = ELOOP;
  return false;
}

// A short name of fixed length whatever the target's, so that a target as
// long as the system allows still has room beside it.
std::string TempName() {
  static std::atomic<unsigned> counter{0};
  unsigned long long seed =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<unsigned long long>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  char text[32];
  std::snprintf(text, sizeof text, ".velkftp-%012llx.part", seed & 0xFFFFFFFFFFFFull);
  return text;
}

// A new file with a name no one else holds, created exclusively in dir.
int CreateNamed(const std::string& dir, mode_t mode, std::string& path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = Join(dir, TempName());
    int fd = OpenRetrying(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// A file in dir that has no name until it is linked in, so that a process
// killed halfway leaves nothing behind; named (path set) where the file
// system has no such files or a writer needs a name.
int CreateTemporary(const std::string& dir, mode_t mode, bool byName, std::string& path) {
  path.clear();
  // Linking an unnamed file in goes through /proc unless the process may
  // link by descriptor.
  // Asked once: whether /proc is there does not change while the process runs.
  static const bool procThere = ::access("/proc/self/fd", X_OK) == 0;
  if (!byName && g_unnamedAllowed.load() && procThere) {
    int fd = OpenRetrying(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno == EACCES || errno == EROFS || errno == ENOENT || errno == ENOTDIR) return -1;
  }
  return CreateNamed(dir, mode, path);
}

bool LinkUnnamed(int fd, const std::string& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives an unnamed file a fresh name in dir.
bool NameUnnamed(int fd, const std::string& dir, std::string& path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = Join(dir, TempName());
    if (LinkUnnamed(fd, candidate)) {
      path = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that flag: a hard link fails just as well on an
  // existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool WriteAllAt(int fd, const char* data, size_t size, off_t at) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

std::string SystemTempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

// A plain write by anyone but a privileged process clears these two bits;
// new content never inherits them.
constexpr mode_t kKeptBits = 01777;

}  // namespace

bool LocalFile::OpenRead(const std::string& path) {
  Discard();
  int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  m_handle = fd;
  m_path = path;
  return true;
}

bool LocalFile::OpenPart(const std::string& path, bool keep) {
  Discard();
  // At the end rather than O_APPEND: the kernel's copy into a file (splice)
  // refuses a file opened for appending. Readable by its owner alone, as
  // the data may be private; the target keeps its own rights.
  int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (keep ? 0 : O_TRUNC), 0600);
  if (fd < 0) return false;
  if (::lseek(fd, 0, SEEK_END) < 0) {
    ::close(fd);
    return false;
  }
  m_handle = fd;
  return true;
}

bool LocalFile::PlanDownload(const std::string& target, bool byName) {
  std::string path = target;
  if (!FollowLinks(path)) return false;
  m_targetPath = path;
  const std::string dir = DirectoryOf(path);
  // No O_CREAT, no O_TRUNC: this only asks whether a plain write may write
  // here. A pipe waits for its reader as a plain write would.
  int fd = OpenRetrying(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    m_target = fd;
    struct stat st;
    if (!m_mayReplace) {
      SetRefusal(Refusal::Exists);
      return false;
    }
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) && !byName) {
      m_plan = Plan::Direct;
      m_handle = fd;
      m_target = kInvalid;
      return true;
    }
    // Private until it takes the target's bits at the commit.
    int temp = CreateTemporary(dir, 0600, byName, m_path);
    if (temp >= 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      m_plan = Plan::Replace;
      m_handle = temp;
      return true;
    }
    // Renaming would break the link, replace a device or pipe, or find no
    // room beside the target: fill a copy, then write it into the file.
    if (temp < 0) temp = CreateTemporary(SystemTempDirectory(), 0600, byName, m_path);
    if (temp < 0) return false;
    m_plan = Plan::CopyInto;
    m_handle = temp;
    return true;
  }
  if (errno != ENOENT) return false;
  // Nothing there yet. 0666 under the umask: the bits any new file gets.
  int temp = CreateTemporary(dir, 0666, byName, m_path);
  if (temp < 0) return false;
  m_plan = Plan::Create;
  m_handle = temp;
  // A file without a name proves the directory takes new files, and the
  // lookup above the length of the name; the file systems that have such
  // files take any other name. Elsewhere see that a plain write could create
  // it, and take the probe back at once.
  if (m_path.empty()) return true;
  int probe = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (probe < 0) return false;
  ::close(probe);
  ::unlink(path.c_str());
  return true;
}

bool LocalFile::DownloadRefused(const std::string& target, bool mayReplace) {
  std::string path = target;
  struct stat st;
  if (!target.empty() && FollowLinks(path) && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode))
    return !mayReplace || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
  return OpenWouldFail(target, mayReplace);
}

bool LocalFile::CommitPlanned() {
  const std::string dir = DirectoryOf(m_targetPath);
  switch (m_plan) {
    case Plan::None:
      return false;
    case Plan::Direct:
      return Close();
    case Plan::Create:
      if (m_path.empty()) {
        if (!IsOpen()) return false;
        if (LinkUnnamed(Fd(m_handle), m_targetPath)) return Close();
        // Someone else created it meanwhile: a plain write would overwrite.
        if (errno != EEXIST || !m_mayReplace || !NameUnnamed(Fd(m_handle), dir, m_path)) return false;
      }
      if (!Close()) return false;
      if (!m_mayReplace) return RenameNoReplace(m_path, m_targetPath);
      return ::rename(m_path.c_str(), m_targetPath.c_str()) == 0;
    case Plan::Replace: {
      struct stat st;
      if (!IsOpen() && !m_path.empty()) m_handle = OpenRetrying(m_path.c_str(), O_RDWR | O_CLOEXEC);
      if (!IsOpen() || ::fstat(Fd(m_target), &st) != 0) return false;
      const int fd = Fd(m_handle);
      // Owner and group where the process may give them; a user may still
      // give the group of the file when it is one of theirs.
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
      if (::fchmod(fd, st.st_mode & kKeptBits) == 0 && (!m_path.empty() || NameUnnamed(fd, dir, m_path)) &&
          ::rename(m_path.c_str(), m_targetPath.c_str()) == 0) {
        m_path.clear();
        return Close();
      }
      // A sticky directory keeps another user's file from being renamed
      // over, though the user may write it: write into it instead.
      m_plan = Plan::CopyInto;
      return CommitPlanned();
    }
    case Plan::CopyInto: {
      if (!IsOpen() && !m_path.empty()) m_handle = OpenRetrying(m_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (!IsOpen() || m_target == kInvalid) return false;
      const int from = Fd(m_handle), to = Fd(m_target);
      std::vector<char> buffer(1 << 16);
      off_t at = 0;
      for (;;) {
        ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!WriteAllAt(to, buffer.data(), static_cast<size_t>(n), at)) return false;
        at += n;
      }
      struct stat st;
      if (::ftruncate(to, at) != 0) return false;
      if (::fstat(to, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 06000) != 0)
        (void)::fchmod(to, st.st_mode & kKeptBits);
      if (::fsync(to) != 0 && errno != EINVAL && errno != EROFS) return false;
      if (!m_path.empty()) {
        Close();
        RemoveFile(m_path);
        m_path.clear();
      }
      return true;
    }
  }
  return false;
}

void LocalFile::CloseTarget() {
  if (m_target == kInvalid) return;
  ::close(Fd(m_target));
  m_target = kInvalid;
}

size_t LocalFile::Read(void* data, size_t size) {
  if (!IsOpen()) throw FileError("read: file not open");
  for (;;) {
    ssize_t n = ::read(Fd(m_handle), data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw FileError(ErrorText("read"));
  }
}

void LocalFile::WriteAll(const void* data, size_t size) {
  if (!IsOpen()) throw FileError("write: file not open");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(Fd(m_handle), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(ErrorText("write"));
    }
    if (n == 0) throw FileError("write: no progress");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void LocalFile::SeekRelative(long long offset) {
  if (!IsOpen()) throw FileError("seek: file not open");
  if (::lseek(Fd(m_handle), static_cast<off_t>(offset), SEEK_CUR) < 0) throw FileError(ErrorText("seek"));
}

void LocalFile::Sync() {
  if (!IsOpen()) throw FileError("sync: file not open");
  if (::fsync(Fd(m_handle)) != 0 && errno != EINVAL && errno != EROFS) throw FileError(ErrorText("sync"));
}

long long LocalFile::Size() const {
  struct stat st;
  if (!IsOpen() || ::fstat(static_cast<int>(m_handle), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool LocalFile::Close() {
  if (!IsOpen()) return true;
  int fd = Fd(m_handle);
  m_handle = kInvalid;
  // Linux releases the descriptor even when close reports EINTR: no retry.
  return ::close(fd) == 0 || errno == EINTR;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool ModificationTime(const std::string& path, long long& unixSeconds) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  unixSeconds = static_cast<long long>(st.st_mtime);
  return true;
}

bool SetModificationTime(const std::string& path, long long unixSeconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(unixSeconds);
  times[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

void testing::AllowUnnamedFiles(bool allowed) { g_unnamedAllowed.store(allowed); }

unsigned long LocalFile::SystemError() { return static_cast<unsigned long>(errno); }
void LocalFile::SetSystemError(unsigned long code) { errno = static_cast<int>(code); }
void LocalFile::SetRefusal(Refusal why) {
  switch (why) {
    case Refusal::BadName: errno = ENOENT; return;
    case Refusal::IsDirectory: errno = EISDIR; return;
    case Refusal::ReadOnly: errno = EACCES; return;
    case Refusal::Exists: errno = EEXIST; return;
  }
}

}  // namespace platform
