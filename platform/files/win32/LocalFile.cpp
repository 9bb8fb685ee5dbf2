// Local files through the wide Win32 file functions, by the caller's
// UTF-16 name (platform/files/win32/WidePath.h).
#include "platform/files/LocalFile.h"

#include "platform/base/AutomationTypes.h"
#include "platform/files/win32/WidePath.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace platform {
namespace {

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t I(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

std::string ErrorText(const char* what) {
  char text[64];
  std::snprintf(text, sizeof text, "%s: system error %lu", what, static_cast<unsigned long>(GetLastError()));
  return text;
}

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The directory part with its separator ("" for a bare name).
std::wstring DirectoryOf(const std::wstring& path) {
  const std::wstring::size_type cut = path.find_last_of(L"/\\:");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

// A short name of fixed length whatever the target's.
std::wstring TempName() {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  unsigned long long seed = static_cast<unsigned long long>(now.QuadPart) ^
                            (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                            (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  char text[32];
  std::snprintf(text, sizeof text, ".velkftp-%012llx.part", seed & 0xFFFFFFFFFFFFull);
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

// Near the system's path limit only the extended form reaches a file, so
// that a temporary name longer than the target's still fits.
std::wstring Extended(const std::wstring& path) {
  if (path.size() < MAX_PATH - 1 || path.rfind(L"\\\\?\\", 0) == 0) return path;
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return path;
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Marks the file for deletion when its last handle closes (vanish) or
// takes the mark back; false where the file system cannot.
bool DeleteOnLastClose(HANDLE h, bool vanish) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = vanish ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// A new hidden file in dir under a name no one else holds. vanish: it is
// deleted when its handle closes, even by a process that dies, until
// the commit takes that back.
HANDLE CreateTemporary(const std::wstring& dir, std::wstring& path, bool vanish) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::wstring candidate = Extended(dir + TempName());
    HANDLE h = CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      path = candidate;
      if (vanish) DeleteOnLastClose(h, true);
      return h;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

std::wstring SystemTempDirectory() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  return n > 0 && n <= MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

// The name a symbolic link or junction finally leads to.
std::wstring FinalPath(HANDLE h, const std::wstring& fallback) {
  std::vector<wchar_t> buffer(1024);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    if (n == 0) return fallback;
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(n + 1);
  }
  return fallback;
}

bool WriteWhole(HANDLE h, const char* data, DWORD size) {
  while (size > 0) {
    DWORD done = 0;
    if (!WriteFile(h, data, size, &done, nullptr) || done == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}

bool Rewind(HANDLE h) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != 0;
}

// What the replaced file's attributes give the new content; the rest
// (read-only refused earlier, directory, reparse point) never applies.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

bool LocalFile::OpenRead(const std::string& path) {
  Discard();
  const std::wstring wide = WidePath(path);
  if (wide.empty()) {
    SetRefusal(Refusal::BadName);
    return false;
  }
  // A directory cannot be opened without backup semantics: it fails here.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  m_handle = I(h);
  m_path = path;
  return true;
}

bool LocalFile::OpenPart(const std::string& path, bool keep) {
  Discard();
  const std::wstring wide = WidePath(path);
  if (wide.empty()) return false;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, keep ? OPEN_ALWAYS : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER none;
  none.QuadPart = 0;
  if (!SetFilePointerEx(h, none, nullptr, FILE_END)) {
    CloseHandle(h);
    return false;
  }
  m_handle = I(h);
  return true;
}

bool LocalFile::PlanDownload(const std::string& target, bool byName) {
  const std::wstring wide = WidePath(target);
  if (wide.empty() || IsSeparator(wide.back()) || wide.back() == L':') {
    SetRefusal(Refusal::BadName);
    return false;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      SetRefusal(Refusal::IsDirectory);
      return false;
    }
    // A plain write refuses a read-only file whoever asks.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetRefusal(Refusal::ReadOnly);
      return false;
    }
  }
  // Without truncating: this only asks whether a plain write may write here.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    m_target = I(h);
    if (!m_mayReplace) {
      SetRefusal(Refusal::Exists);
      return false;
    }
    const std::wstring path =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FinalPath(h, wide) : wide;
    m_targetPath = NarrowPath(path.data(), path.size());
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    if (!disk && !byName) {
      m_plan = Plan::Direct;
      m_handle = m_target;
      m_target = kInvalid;
      return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool oneLink = disk && (!GetFileInformationByHandle(h, &info) || info.nNumberOfLinks <= 1);
    std::wstring temp;
    HANDLE t = CreateTemporary(DirectoryOf(path), temp, !byName);
    if (t != INVALID_HANDLE_VALUE && oneLink) {
      // The system's replace call opens the target itself.
      CloseTarget();
      m_plan = Plan::Replace;
      m_handle = I(t);
      m_path = NarrowPath(temp.data(), temp.size());
      return true;
    }
    // Replacing would break the link or find no room beside the target:
    // fill a copy, then write it into the file itself.
    if (t == INVALID_HANDLE_VALUE) t = CreateTemporary(SystemTempDirectory(), temp, !byName);
    if (t == INVALID_HANDLE_VALUE) return false;
    m_plan = Plan::CopyInto;
    m_handle = I(t);
    m_path = NarrowPath(temp.data(), temp.size());
    return true;
  }
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  // Nothing there yet: see that a plain write could create it, and take the
  // probe back at once.
  HANDLE probe = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  CloseHandle(probe);
  DeleteFileW(wide.c_str());
  std::wstring temp;
  HANDLE t = CreateTemporary(DirectoryOf(wide), temp, !byName);
  if (t == INVALID_HANDLE_VALUE) return false;
  m_targetPath = target;
  m_plan = Plan::Create;
  m_handle = I(t);
  m_path = NarrowPath(temp.data(), temp.size());
  return true;
}

bool LocalFile::DownloadRefused(const std::string& target, bool mayReplace) {
  return OpenWouldFail(target, mayReplace);
}

bool LocalFile::CommitPlanned() {
  const std::wstring target = WidePath(m_targetPath);
  const std::wstring temp = WidePath(m_path);
  switch (m_plan) {
    case Plan::None:
      return false;
    case Plan::Direct:
      return Close();
    case Plan::Create: {
      if (IsOpen()) DeleteOnLastClose(H(m_handle), false);
      if (!Close()) return false;
      // A new file as a plain write makes it: visible, archive bit set.
      SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_ARCHIVE);
      const DWORD flags = MOVEFILE_WRITE_THROUGH | (m_mayReplace ? MOVEFILE_REPLACE_EXISTING : 0);
      return MoveFileExW(temp.c_str(), target.c_str(), flags) != 0;
    }
    case Plan::Replace: {
      if (IsOpen()) DeleteOnLastClose(H(m_handle), false);
      if (!Close()) return false;
      const DWORD attributes = GetFileAttributesW(target.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_READONLY)) {
        const DWORD kept = attributes & kKeptAttributes;
        SetFileAttributesW(temp.c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
        // Security descriptor, streams and the rest of the target stay.
        if (ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
          return true;
      }
      m_plan = Plan::CopyInto;
      return CommitPlanned();
    }
    case Plan::CopyInto: {
      if (!IsOpen()) {
        HANDLE h = CreateFileW(temp.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        m_handle = I(h);
      }
      if (m_target == kInvalid) {
        HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        m_target = I(h);
      }
      HANDLE from = H(m_handle), to = H(m_target);
      if (!Rewind(from) || !Rewind(to)) return false;
      std::vector<char> buffer(1 << 16);
      for (;;) {
        DWORD got = 0;
        if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return false;
        if (got == 0) break;
        if (!WriteWhole(to, buffer.data(), got)) return false;
      }
      if (GetFileType(to) == FILE_TYPE_DISK && !SetEndOfFile(to)) return false;
      if (!FlushFileBuffers(to)) {
        const DWORD error = GetLastError();
        if (error != ERROR_INVALID_FUNCTION && error != ERROR_INVALID_HANDLE) return false;
      }
      Close();
      DeleteFileW(temp.c_str());
      m_path.clear();
      return true;
    }
  }
  return false;
}

void LocalFile::CloseTarget() {
  if (m_target == kInvalid) return;
  CloseHandle(H(m_target));
  m_target = kInvalid;
}

size_t LocalFile::Read(void* data, size_t size) {
  if (!IsOpen()) throw FileError("read: file not open");
  DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(H(m_handle), data, want, &got, nullptr)) throw FileError(ErrorText("read"));
  return got;
}

void LocalFile::WriteAll(const void* data, size_t size) {
  if (!IsOpen()) throw FileError("write: file not open");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(H(m_handle), p, want, &done, nullptr)) throw FileError(ErrorText("write"));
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
  m_handle = kInvalid;
  return CloseHandle(h) != 0;
}

bool FileExists(const std::string& path) {
  const std::wstring wide = WidePath(path);
  return !wide.empty() && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const std::string& path) {
  const std::wstring wide = WidePath(path);
  return !wide.empty() && DeleteFileW(wide.c_str()) != 0;
}

bool ModificationTime(const std::string& path, long long& unixSeconds) {
  const std::wstring wide = WidePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return false;
  const unsigned long long ticks =
      (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  unixSeconds = static_cast<long long>(ticks / 10000000ULL) - 11644473600LL;
  return true;
}

bool SetModificationTime(const std::string& path, long long unixSeconds) {
  const std::wstring wide = WidePath(path);
  if (wide.empty()) return false;
  HANDLE h = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // 100-nanosecond steps since 1601-01-01.
  const unsigned long long ticks = (static_cast<unsigned long long>(unixSeconds) + 11644473600ULL) * 10000000ULL;
  FILETIME when;
  when.dwLowDateTime = static_cast<DWORD>(ticks);
  when.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const bool set = ::SetFileTime(h, nullptr, nullptr, &when) != 0;
  CloseHandle(h);
  return set;
}

unsigned long LocalFile::SystemError() { return GetLastError(); }
void LocalFile::SetSystemError(unsigned long code) { SetLastError(code); }
void LocalFile::SetRefusal(Refusal why) {
  switch (why) {
    case Refusal::BadName: SetLastError(ERROR_INVALID_NAME); return;
    // What the system itself answers a write to a directory.
    case Refusal::IsDirectory: SetLastError(ERROR_ACCESS_DENIED); return;
    case Refusal::ReadOnly: SetLastError(ERROR_ACCESS_DENIED); return;
    case Refusal::Exists: SetLastError(ERROR_FILE_EXISTS); return;
  }
}

// Windows has no unnamed files: every temporary has a name.
void testing::AllowUnnamedFiles(bool) {}

}  // namespace platform
