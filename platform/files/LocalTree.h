// Local directories as batches of files walk them: the entries of one
// directory, creating and removing directories, and setting a file's
// modification time. Paths as platform/LocalFile takes them.
#pragma once

#include <functional>
#include <string>

namespace platform {

struct LocalEntry {
  enum class Kind { File, Directory, Link, Other };
  std::string name;
  // A symbolic link (or, on Windows, a reparse point) to a regular file is
  // a File with its target's size and time; one to a directory is a Link,
  // which a walk does not follow (no loops); anything else (a device, a
  // dangling link) is Other.
  Kind kind = Kind::Other;
  long long size = 0;
  // Seconds since 1970-01-01 UTC.
  long long modified = 0;
};

// The entries of dir, without "." and "..", in no set order, one at a time
// (a directory of any size). False with why (the name and the system's
// words) when it cannot be read.
bool ForEachLocalEntry(const std::string& dir, const std::function<void(const LocalEntry&)>& take, std::string& why);
// What path is (kind, size, time), links followed as above; false when
// nothing is there.
bool LocalEntryOf(const std::string& path, LocalEntry& entry);
// Whether the name itself is a symbolic link (on Windows a reparse point),
// whatever it points to, dangling too.
bool IsLocalLink(const std::string& path);
// Creates dir and any missing parents; true when it exists as a directory
// afterwards. why: the system's words on failure.
bool MakeLocalDirectories(const std::string& dir, std::string& why);
// Removes an empty directory.
bool RemoveLocalDirectory(const std::string& dir);
// Sets path's modification (and access) time; false when it cannot.
bool SetLocalFileTime(const std::string& path, long long modified);
// The characters that separate a local path's components: "/" on Linux,
// "\\/" on Windows.
const char* LocalSeparators();

}  // namespace platform
