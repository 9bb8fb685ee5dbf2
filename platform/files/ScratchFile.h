// A file of the process's own for data that would otherwise stay in memory
// (a long queue, the outcome of many files): in the system's temporary
// directory, without a name where the system allows it (a killed process
// leaves nothing), else removed when closed. Read and written at offsets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class ScratchFile {
 public:
  ScratchFile() = default;
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // False when no such file can be made (no writable temporary directory).
  bool Open();
  bool IsOpen() const { return m_handle != kInvalid; }
  // Every byte at offset; false on any failure (a full disk).
  bool WriteAt(long long offset, const void* data, size_t size);
  // Up to size bytes from offset (fewer at the end); -1 on failure.
  long long ReadAt(long long offset, void* data, size_t size);
  void Close();

 private:
  static constexpr intptr_t kInvalid = -1;
  intptr_t m_handle = kInvalid;
};

}  // namespace platform
