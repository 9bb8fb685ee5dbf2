// A local text file that lines are appended to, as a protocol log keeps
// it: opened once, each Append written at the end of the file whatever
// else writes there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens path for appending, creating it when missing. False with Error()
  // saying why (the system's own words).
  bool Open(const std::string& path);
  // Writes every byte of text at the end of the file. False with Error().
  bool Append(const std::string& text);
  void Close();
  bool IsOpen() const { return m_handle != kInvalid; }
  const std::string& Error() const { return m_error; }

 private:
  // What differs between the systems: opening a checked name, and one write
  // (how many bytes went, 0 with m_error set when it failed).
  bool OpenForAppend(const std::string& path);
  size_t WriteSome(const char* p, size_t size);

  static constexpr intptr_t kInvalid = -1;
  intptr_t m_handle = kInvalid;
  std::string m_error;
};

}  // namespace platform
