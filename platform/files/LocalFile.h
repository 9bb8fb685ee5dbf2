// Local files as transfers use them: plain bytes, no text translation.
//
// Paths are narrow text: UTF-8 bytes on Linux; on Windows the caller's
// UTF-16 name kept unit for unit (see LocalPathFromWide in platform/text/Text.h),
// opened with the system's wide file functions.
//
// Errors: opening, creating, closing, committing and removing report false;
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
  // Closes what is still open; a download not committed leaves its target
  // as it was (and a target that did not exist does not appear).
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Opens an existing regular file for reading. False when it does not
  // exist, is a directory or cannot be opened.
  bool OpenRead(const std::string& path);
  // Opens path for writing as a file of its own that outlives this object
  // (a resumable download's part): created when missing; keep: written on
  // at its end, else emptied first. False when it cannot be.
  bool OpenPart(const std::string& path, bool keep);

  // Readies a download into target, which succeeds exactly where a plain
  // write of target would: target is opened for writing first, without
  // truncating it (a symbolic link is followed to the file it names, even
  // one not there yet), so a read-only file, a missing directory or a
  // directory that cannot take a new file refuses here, before anything is
  // fetched. Nothing visible changes until CommitDownload:
  //  - a target not there yet is filled as a file without a name where the
  //    system has them (else a hidden temporary beside it) and named at the
  //    commit;
  //  - a regular file with one link is filled as a new file beside it and
  //    swapped in at the commit, keeping its permission bits (less
  //    set-user-ID and set-group-ID), its owner and group where allowed and,
  //    on Windows, its attributes, security and streams;
  //  - a file with more than one link, or one in a directory that takes no
  //    new file, is filled as a temporary (beside it, else in the system's
  //    temporary directory) and copied into the file itself at the commit;
  //  - a device or a pipe is written directly.
  // mayReplace false: an existing target refuses, and the commit does not
  // replace one that appeared meanwhile. byName: the content goes into a
  // temporary file with a name (Path()), for a writer that opens it by name
  // once this object's handle is closed (Close()).
  bool OpenDownload(const std::string& target, bool mayReplace = true, bool byName = false);
  // True when OpenDownload(target, mayReplace) would refuse, for a caller
  // that must know before it connects; nothing stays open or created. On
  // Linux a device or pipe is judged by its permission alone, not opened
  // (closing a pipe would end its reader's stream).
  static bool DownloadRefused(const std::string& target, bool mayReplace);
  // Puts the downloaded content into the target as OpenDownload planned.
  // False leaves an existing target as it was (except a copy into the file
  // itself that failed halfway) and creates none.
  bool CommitDownload();

  // Up to size bytes; 0 at the end of the file.
  size_t Read(void* data, size_t size);
  // Every byte or a FileError (a full disk included).
  void WriteAll(const void* data, size_t size);
  // Moves the position by offset from where it is.
  void SeekRelative(long long offset);
  // Pushes written data to the device, so that a full disk or an I/O error
  // shows here rather than after the file has been committed.
  void Sync();
  // Sync for a download whose commit replaces or writes into a file that
  // exists: only there is anything lost when the system fails before the
  // data reaches the disk. A new file is left to the system's own pace.
  void SyncBeforeCommit();
  // Closes the handle that reads or writes. False when closing reported an
  // error (data may be lost). Closing a closed file is true.
  bool Close();
  // The open file's size in bytes; -1 when it cannot be told.
  long long Size() const;

  bool IsOpen() const { return m_handle != kInvalid; }
  // The file being read, or a download's named temporary file (empty when
  // it has no name).
  const std::string& Path() const { return m_path; }
  // For the few callers that hand the file to the system directly.
  intptr_t Handle() const { return m_handle; }

 private:
  enum class Plan : unsigned char { None, Direct, Create, Replace, CopyInto };

  // Closes everything and removes a named temporary file.
  void Discard();
  // The calling thread's last system error, which the reason of a refused
  // open quotes: kept across the clean-up after it, and set where the
  // refusal is ours alone (no call failed) so that none is quoted that
  // belongs to something else.
  enum class Refusal : unsigned char { BadName, IsDirectory, ReadOnly, Exists };
  static unsigned long SystemError();
  static void SetSystemError(unsigned long code);
  static void SetRefusal(Refusal why);
  // Whether OpenDownload would refuse, the system's error kept for the reason.
  static bool OpenWouldFail(const std::string& target, bool mayReplace);
  // The system's halves of OpenDownload and CommitDownload.
  bool PlanDownload(const std::string& target, bool byName);
  bool CommitPlanned();
  void CloseTarget();

  static constexpr intptr_t kInvalid = -1;
  intptr_t m_handle = kInvalid;  // where reads and writes go
  intptr_t m_target = kInvalid;  // the target itself, kept open for a copy into it
  std::string m_path;            // as Path()
  std::string m_targetPath;      // the target, links followed
  Plan m_plan = Plan::None;
  bool m_mayReplace = true;
};

// True when something exists under path (file, directory or other).
bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path);
// Sets a file's modification time to unixSeconds (UTC); false when it
// cannot be.
bool SetModificationTime(const std::string& path, long long unixSeconds);
// A file's modification time in seconds since 1970 (UTC).
bool ModificationTime(const std::string& path, long long& unixSeconds);

// Whether local text files end their lines in CR LF already, so that an
// ASCII transfer moves their bytes unchanged.
inline bool LocalTextEndsInCrLf() {
#if defined(_WIN32)
  return true;
#else
  return false;
#endif
}

// Where a one-shot download lands when the caller names no local file.
inline std::string DefaultDownloadName(const std::string& remoteFile) {
#if defined(_WIN32)
  return "c:/" + remoteFile;
#else
  // No drive letters here: the remote name under the current directory.
  return remoteFile;
#endif
}

namespace testing {
// False makes downloads fill named temporary files, as on a file system
// without unnamed ones; true (the default) uses unnamed ones where the
// system has them. Windows has none either way.
void AllowUnnamedFiles(bool allowed);
}  // namespace testing

}  // namespace platform
