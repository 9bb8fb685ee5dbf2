// Local files through the Win32 file API, by ANSI path.
#include "platform/LocalFile.h"

#include "platform/AutomationTypes.h"

#include <atomic>
#include <cstdio>

namespace platform {
namespace {

// Wraps one Win32 file handle for reading, or for writing a temporary file that later takes its
// target's place. CreateTempBeside makes the file in the target's own directory, WriteAll and Sync
// fill it, and ReplaceFile moves a finished file over its target. Opening, closing and moving
// report failure by their result, while reading, writing, seeking and syncing throw FileError. The
// handle is kept as an integer, with kInvalid once closed.
HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Reads the thread's last error, so it must run before another system call can overwrite it.
std::string ErrorText(const char* what) {
  char text[64];
  std::snprintf(text, sizeof text, "%s: system error %lu", what, static_cast<unsigned long>(GetLastError()));
  return text;
}

bool IsDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Unique enough across processes and calls; CREATE_NEW settles the rest.
std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // Within one process the counter keeps names apart even in the same clock tick: multiplying by
  // an odd number keeps different counts different in the 48 bits used.
  unsigned long long seed = static_cast<unsigned long long>(now.QuadPart) ^
                            (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                            (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  char text[24];
  std::snprintf(text, sizeof text, "%012llx", seed & 0xFFFFFFFFFFFFull);
  return text;
}

}  // namespace

bool LocalFile::OpenRead(const std::string& path) {
  Discard();
  // A path with an embedded NUL would be cut short by c_str() and name another file.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // A directory cannot be opened without backup semantics: it fails here.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  m_handle = reinterpret_cast<intptr_t>(h);
  m_path = path;
  return true;
}

bool LocalFile::CreateTempBeside(const std::string& target) {
  Discard();
  if (target.empty() || target.find('\0') != std::string::npos || IsSeparator(target.back()) ||
      target.back() == ':' || IsDirectory(target))
    return false;
  // The separator stays with the directory: "C:\out\a.txt" splits into "C:\out\" and "a.txt",
  // giving "C:\out\.a.txt.<12 hex digits>.part". A bare name leaves dir empty, meaning the current
  // directory.
  std::string::size_type cut = target.find_last_of("/\\:");
  std::string dir = cut == std::string::npos ? std::string() : target.substr(0, cut + 1);
  std::string base = cut == std::string::npos ? target : target.substr(cut + 1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = dir + "." + base + "." + TempSuffix() + ".part";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      m_handle = reinterpret_cast<intptr_t>(h);
      m_path = path;
      m_temporary = true;
      return true;
    }
    DWORD error = GetLastError();
    // Only a name collision is worth another suffix; a missing directory or denied access would
    // fail the same way each time.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

size_t LocalFile::Read(void* data, size_t size) {
  if (!IsOpen()) throw FileError("read: file not open");
  // The API counts in 32 bits, so one call asks for at most 1 GiB. The result may be shorter than
  // size, and 0 means the end of the file.
  DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(H(m_handle), data, want, &got, nullptr)) throw FileError(ErrorText("read"));
  return got;
}

void LocalFile::WriteAll(const void* data, size_t size) {
  if (!IsOpen()) throw FileError("write: file not open");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Larger blocks go out in pieces: 2.5 GiB takes at least three writes. If a later one throws,
    // the earlier pieces stay in the file.
    DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(H(m_handle), p, want, &done, nullptr)) throw FileError(ErrorText("write"));
    // Without this, a write that succeeds with no bytes would loop for ever.
    if (done == 0) throw FileError("write: no progress");
    p += done;
    size -= done;
  }
}

void LocalFile::SeekRelative(long long offset) {
  if (!IsOpen()) throw FileError("seek: file not open");
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  if (!SetFilePointerEx(H(m_handle), distance, nullptr, FILE_CURRENT)) throw FileError(ErrorText("seek"));
}

void LocalFile::Sync() {
  if (!IsOpen()) throw FileError("sync: file not open");
  if (!FlushFileBuffers(H(m_handle))) {
    DWORD error = GetLastError();
    // Devices that keep no buffers refuse the request; nothing is lost.
    if (error != ERROR_INVALID_FUNCTION && error != ERROR_INVALID_HANDLE) throw FileError(ErrorText("sync"));
  }
}

long long LocalFile::Size() const {
  LARGE_INTEGER size;
  if (!IsOpen() || !GetFileSizeEx(H(m_handle), &size)) return -1;
  return static_cast<long long>(size.QuadPart);
}

bool LocalFile::Close() {
  if (!IsOpen()) return true;
  HANDLE h = H(m_handle);
  // Cleared before the close, so even a failed CloseHandle is not tried twice. The path and the
  // temporary mark stay, so the file can still be named and committed.
  m_handle = kInvalid;
  return CloseHandle(h) != 0;
}

// True for a directory as well.
bool FileExists(const std::string& path) {
  return !path.empty() && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

bool ReplaceFile(const std::string& source, const std::string& target, bool mayReplace) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing target.
  if (!mayReplace) return MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    // A read-only target stays: MoveFileEx refuses to replace it.
    if (attributes & FILE_ATTRIBUTE_READONLY) return false;
    // The moved file brings its own attributes along, so the target's are put on the source first.
    // When none of these is set, the source keeps what it has.
    const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (kept != 0 && !SetFileAttributesA(source.c_str(), kept)) return false;
  }
  // No copying is allowed for, so a move to another volume fails. Write-through holds the return
  // back until the move is done on disk.
  return MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace platform
