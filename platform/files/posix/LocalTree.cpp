/*
 * Lists, describes and creates local directories through POSIX calls. ForEachLocalEntry and
 * LocalEntryOf fill in the name themselves and leave kind, size and time to Describe, which looks
 * at the link first and then at what it points to. Where a function takes why, it is written only
 * on failure.
 */
#include "platform/files/LocalTree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {
namespace {

bool Describe(const std::string& path, LocalEntry& entry) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  const bool link = S_ISLNK(st.st_mode);
  // A link whose target cannot be reached is still an entry: it becomes Other, with size and
  // modified left untouched.
  if (link && ::stat(path.c_str(), &st) != 0) {
    entry.kind = LocalEntry::Kind::Other;
    return true;
  }
  entry.size = static_cast<long long>(st.st_size);
  entry.modified = static_cast<long long>(st.st_mtime);
  // For a link, st now describes the target: a link to a file is File with the target's size,
  // while a link to a directory is Link, distinct from a real directory.
  if (S_ISREG(st.st_mode))
    entry.kind = LocalEntry::Kind::File;
  else if (S_ISDIR(st.st_mode))
    entry.kind = link ? LocalEntry::Kind::Link : LocalEntry::Kind::Directory;
  else
    entry.kind = LocalEntry::Kind::Other;
  return true;
}

}  // namespace

bool ForEachLocalEntry(const std::string& dir, const std::function<void(const LocalEntry&)>& take, std::string& why) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
  if (!handle) {
    why = "local directory " + dir + " cannot be read: " + std::strerror(errno);
    return false;
  }
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so
    // whatever take left there is cleared first.
    errno = 0;
    const dirent* item = ::readdir(handle.get());
    if (item == nullptr) break;
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    LocalEntry entry;
    entry.name = name;
    // Gone between the two calls: as if never seen.
    if (Describe(prefix + name, entry)) take(entry);
  }
  if (errno != 0) {
    why = "local directory " + dir + " cannot be read: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool LocalEntryOf(const std::string& path, LocalEntry& entry) {
  const std::string::size_type slash = path.find_last_of('/');
  entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
  return Describe(path, entry);
}

bool IsLocalLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool MakeLocalDirectories(const std::string& dir, std::string& why) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    why = "local path " + dir + " is not a directory";
    return false;
  }
  const std::string::size_type slash = dir.find_last_of('/');
  // Parents come first: /a/b recurses into /a and stops there, as its only slash is at 0.
  if (slash != std::string::npos && slash > 0 && !MakeLocalDirectories(dir.substr(0, slash), why)) return false;
  // Another process may have made it since the stat.
  if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return true;
  why = "local directory " + dir + " cannot be created: " + std::strerror(errno);
  return false;
}

bool RemoveLocalDirectory(const std::string& dir) { return ::rmdir(dir.c_str()) == 0; }

bool SetLocalFileTime(const std::string& path, long long modified) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(modified);
  times[0].tv_usec = times[1].tv_usec = 0;
  return ::utimes(path.c_str(), times) == 0;
}

const char* LocalSeparators() { return "/"; }

}  // namespace platform
