// Small helpers shared by the transfer tests: scratch directories, file
// contents, digests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace transfertest {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    m_path = fs::temp_directory_path() / ("velkftp-transfer-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(m_path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return (m_path / name).string(); }
  // Names in the directory, to show that no temporary file was left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_path)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path m_path;
};

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

// FNV-1a 64 with the size: enough to tell two files apart in a message.
inline std::string Digest(const std::string& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  std::ostringstream s;
  s << bytes.size() << ":" << std::hex << h;
  return s.str();
}

// The progress events of one transfer (any record with file, done and
// total): one start at 0, counts never going back, the last at size, every
// event naming file and carrying total.
template <class Event, class Number>
void ExpectWellFormedRun(const std::vector<Event>& events, const std::string& file, Number size, Number total) {
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().done, 0);
  EXPECT_EQ(events.back().done, size);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].file, file);
    EXPECT_EQ(events[i].total, total) << "event " << i;
    if (i > 0) {
      EXPECT_GE(events[i].done, events[i - 1].done) << "event " << i;
    }
  }
}

}  // namespace transfertest
