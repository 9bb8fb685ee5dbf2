/*
 * Keeps temporary data in a file that exists only as long as its handle. Open must succeed before
 * WriteAt or ReadAt do anything; both take an explicit offset, so callers need not keep a file
 * position. Close, also run by the destructor and at the start of Open, discards the contents.
 */
#include "platform/files/ScratchFile.h"

#include <string>

#include "platform/base/AutomationTypes.h"

namespace platform {
namespace {

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

ScratchFile::~ScratchFile() { Close(); }

bool ScratchFile::Open() {
  Close();
  wchar_t dir[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  // A result above MAX_PATH is the length needed, and dir was then not filled.
  if (n == 0 || n > MAX_PATH) return false;
  wchar_t path[MAX_PATH + 1];
  // With 0 as the number, the system picks an unused name and creates the file. CreateFileW below
  // therefore reopens an existing file, and if that fails the empty file has to be deleted by
  // hand.
  if (GetTempFileNameW(dir, L"vft", 0, path) == 0) return false;
  // Kept in the cache where it fits, gone when the handle closes (or the
  // process ends).
  HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DeleteFileW(path);
    return false;
  }
  m_handle = reinterpret_cast<intptr_t>(h);
  return true;
}

bool ScratchFile::WriteAt(long long offset, const void* data, size_t size) {
  if (!IsOpen()) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // On a handle opened without overlapped mode this only carries the position. Offset
    // 0x140000000 splits into high 1 and low 0x40000000.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // One call takes a 32-bit count, so larger blocks go in pieces of 1 GiB.
    const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(H(m_handle), p, piece, &done, &at) || done == 0) return false;
    p += done;
    size -= done;
    offset += done;
  }
  return true;
}

// Returns the bytes read, fewer than size when the file ends first and 0 when offset is at or past
// the end; -1 means failure, even if earlier pieces were read.
long long ScratchFile::ReadAt(long long offset, void* data, size_t size) {
  if (!IsOpen()) return -1;
  char* p = static_cast<char*>(data);
  size_t total = 0;
  while (total < size) {
    OVERLAPPED at = {};
    const long long from = offset + static_cast<long long>(total);
    at.Offset = static_cast<DWORD>(from & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    const size_t left = size - total;
    const DWORD piece = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!ReadFile(H(m_handle), p + total, piece, &done, &at)) {
      // A read at an explicit position reports the end of the file as an error, so it is told
      // apart from a real failure here.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (done == 0) break;
    total += done;
  }
  return static_cast<long long>(total);
}

void ScratchFile::Close() {
  if (!IsOpen()) return;
  CloseHandle(H(m_handle));
  m_handle = kInvalid;
}

}  // namespace platform
