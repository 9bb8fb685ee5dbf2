/*
 * Lists, inspects and changes local files and directories through the system's wide calls. Paths
 * come in narrow and pass through WidePath; one that comes out empty is refused before the file
 * system is asked. For listing and for single entries, size and time are filled from the found
 * data first, then Describe settles the kind and, for a link to a file, replaces both with the
 * target's. Failure is a false result; listing and directory creation also explain it in why.
 */
#include "platform/files/LocalTree.h"

#include <cstdio>
#include <memory>

#include "platform/base/AutomationTypes.h"
#include "platform/files/win32/WidePath.h"

namespace platform {
namespace {

std::string SystemError() {
  // The text needs at most 24 bytes: 13 for the words, 10 digits and the terminator.
  char text[48];
  std::snprintf(text, sizeof text, "system error %lu", static_cast<unsigned long>(GetLastError()));
  return text;
}

// FILETIME counts 100 ns steps from 1601-01-01.
constexpr long long kEpochDifference = 11644473600LL;

// 116444736000000000 ticks divide to 11644473600 seconds and give 0, the start of 1970. Fractions
// of a second are dropped.
long long UnixTime(const FILETIME& time) {
  const unsigned long long ticks = (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<long long>(ticks / 10000000ULL) - kEpochDifference;
}

// The reverse of UnixTime, for times from 1601 on. The difference is added while the value is
// still signed, so that dates before 1970 are not negative when they become unsigned.
FILETIME FileTime(long long unixTime) {
  const unsigned long long ticks = static_cast<unsigned long long>(unixTime + kEpochDifference) * 10000000ULL;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// Expects entry.size and entry.modified to be set from the path itself; they stay so except for a
// link that leads to a file.
void Describe(const std::wstring& path, DWORD attributes, LocalEntry& entry) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Through the link: a file counts as one, a directory is not followed.
    WIN32_FILE_ATTRIBUTE_DATA target;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &target)) {
      entry.kind = LocalEntry::Kind::Other;
      return;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      entry.kind = LocalEntry::Kind::Link;
      return;
    }
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so the handle is the target's and its size and
    // time can be read. Asking for attributes only, and sharing everything, lets this work while
    // others have the file open. A link whose target is gone fails here and becomes Other.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) {
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      entry.kind = LocalEntry::Kind::Other;
      return;
    }
    CloseHandle(file);
    entry.kind = LocalEntry::Kind::File;
    // The high half counts units of 4 GiB: high 1 and low 5 make 4294967301. The widening must
    // come before the shift, which would otherwise be done in 32 bits.
    entry.size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    entry.modified = UnixTime(info.ftLastWriteTime);
    return;
  }
  entry.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? LocalEntry::Kind::Directory : LocalEntry::Kind::File;
}

}  // namespace

// Calls take for each entry as it is found, so when this returns false partway, the entries before
// the failure have been delivered. An empty dir means the current directory.
bool ForEachLocalEntry(const std::string& dir, const std::function<void(const LocalEntry&)>& take, std::string& why) {
  std::wstring wide = WidePath(dir.empty() ? std::string(".") : dir);
  if (wide.empty()) {
    why = "local directory " + dir + " cannot be read: the name is not valid";
    return false;
  }
  // wide serves both as the start of the search pattern and as the prefix of each entry's path, so
  // it must end in a separator.
  if (wide.back() != L'\\' && wide.back() != L'/') wide += L'\\';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((wide + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    why = "local directory " + dir + " cannot be read: " + SystemError();
    return false;
  }
  // Closed however take leaves.
  std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> closer(search, &FindClose);
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    LocalEntry entry;
    entry.name = NarrowPath(name.c_str(), name.size());
    entry.size = static_cast<long long>((static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
    entry.modified = UnixTime(found.ftLastWriteTime);
    Describe(wide + name, found.dwFileAttributes, entry);
    take(entry);
  } while (FindNextFileW(search, &found));
  // FindNextFileW returns zero at the end of the listing as well as on failure; only the error
  // code tells them apart.
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) {
    why = "local directory " + dir + " cannot be read: " + SystemError();
    return false;
  }
  return true;
}

bool LocalEntryOf(const std::string& path, LocalEntry& entry) {
  const std::wstring wide = WidePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return false;
  const std::string::size_type slash = path.find_last_of("\\/");
  // "C:\data\a.txt" gives "a.txt". The name is cut from the caller's text, not asked of the
  // system, so it keeps the caller's letter case.
  entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
  entry.size = static_cast<long long>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  entry.modified = UnixTime(data.ftLastWriteTime);
  Describe(wide, data.dwFileAttributes, entry);
  return true;
}

bool IsLocalLink(const std::string& path) {
  const std::wstring wide = WidePath(path);
  if (wide.empty()) return false;
  // Only links and junctions: a cloud placeholder or a deduplicated file is
  // a reparse point too, and a file like any other.
  WIN32_FIND_DATAW data;
  // Used instead of an attribute query because the find data carry the reparse tag, in
  // dwReserved0, which has meaning only when the reparse attribute is set.
  HANDLE found = FindFirstFileW(wide.c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return false;
  FindClose(found);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

// Creates missing parents first by calling itself on the shorter path, and stops at the first one
// that exists. A parent that is a file, or that cannot be made, ends the whole call with its own
// reason in why; directories made before that remain.
bool MakeLocalDirectories(const std::string& dir, std::string& why) {
  const std::wstring wide = WidePath(dir);
  if (wide.empty()) {
    why = "local directory " + dir + " cannot be created: the name is not valid";
    return false;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    why = "local path " + dir + " is not a directory";
    return false;
  }
  // For "C:\a\b" this recurses to "C:\a", whose separator follows the colon, so the drive is not
  // tried.
  const std::string::size_type slash = dir.find_last_of("\\/");
  // "C:" and "\\server\share" are no directories to create.
  if (slash != std::string::npos && slash > 0 && dir[slash - 1] != ':' &&
      !MakeLocalDirectories(dir.substr(0, slash), why))
    return false;
  // Another process may have made the directory since the check above. A path with a trailing
  // separator also arrives here already made, by the recursion.
  if (CreateDirectoryW(wide.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
  why = "local directory " + dir + " cannot be created: " + SystemError();
  return false;
}

// RemoveDirectoryW takes only an empty directory, so contents must be removed first.
bool RemoveLocalDirectory(const std::string& dir) {
  const std::wstring wide = WidePath(dir);
  return !wide.empty() && RemoveDirectoryW(wide.c_str()) != 0;
}

bool SetLocalFileTime(const std::string& path, long long modified) {
  const std::wstring wide = WidePath(path);
  if (wide.empty()) return false;
  // The backup flag is what allows a directory to be opened, so its time can be set too.
  HANDLE file = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const FILETIME time = FileTime(modified);
  // The null leaves the creation time alone; last access and last write both get the new time.
  const bool set = SetFileTime(file, nullptr, &time, &time) != 0;
  CloseHandle(file);
  return set;
}

const char* LocalSeparators() { return "\\/"; }

}  // namespace platform
