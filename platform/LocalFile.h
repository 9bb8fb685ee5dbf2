// Local files as transfers use them: plain bytes, no text translation.
//
// Errors: opening, creating, closing, renaming and removing report false;
// Read, WriteAll, SeekRelative and Sync throw FileError, because they run
// inside copy loops that treat any failure of a pass alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LocalFile {
 public:
  LocalFile() = default;
  // Closes a file still open; a temporary file not committed is removed.
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Opens an existing regular file for reading. False when it does not
  // exist, is a directory or cannot be opened.
  bool OpenRead(const std::string& path);
  // Creates a new, empty temporary file for writing beside target (same
  // directory, a name no one else holds, created exclusively), so that a
  // download can be put in place by CommitTo in one step. False when the
  // directory is missing or not writable, or target is a directory.
  // Path() then names the new file; target itself is not touched.
  bool CreateTempBeside(const std::string& target);
  // Closes the temporary file and puts it in place of target, taking over
  // target's permission bits when it exists. mayReplace false: fails when
  // target exists. False leaves target as it was; the temporary file then
  // still goes when this object does.
  bool CommitTo(const std::string& target, bool mayReplace = true);

  // Up to size bytes; 0 at the end of the file.
  size_t Read(void* data, size_t size);
  // Every byte or a FileError (a full disk included).
  void WriteAll(const void* data, size_t size);
  // Moves the position by offset from where it is.
  void SeekRelative(long long offset);
  // Pushes written data to the device, so that a full disk or an I/O error
  // shows here rather than after the file has been committed.
  void Sync();
  // False when closing reported an error (data may be lost). Closing a
  // closed file is true.
  bool Close();
  // The open file's size in bytes; -1 when it cannot be told.
  long long Size() const;

  bool IsOpen() const { return m_handle != kInvalid; }
  const std::string& Path() const { return m_path; }
  // For the few callers that hand the file to the system directly.
  intptr_t Handle() const { return m_handle; }

 private:
  // Closes the file and removes it when it is a temporary not committed.
  void Discard();

  static constexpr intptr_t kInvalid = -1;
  intptr_t m_handle = kInvalid;
  std::string m_path;
  bool m_temporary = false;  // created by CreateTempBeside, not yet committed
};

// True when something exists under path (file, directory or other).
bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path);
// Puts source in place of target in one step. When target exists, source
// takes over its permission bits first; mayReplace false fails instead.
// False leaves target as it was.
bool ReplaceFile(const std::string& source, const std::string& target, bool mayReplace = true);

}  // namespace platform
