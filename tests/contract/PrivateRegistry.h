// A fresh directory for one test, removed afterwards, with the per-user
// registry pointed at its data/ (the test reads the registry that the code it
// runs writes).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class PrivateRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velkftp-registry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    const char* old = std::getenv("XDG_DATA_HOME");
    m_hadOld = old != nullptr;
    if (old) m_old = old;
    setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
  }
  void TearDown() override {
    if (m_hadOld) {
      setenv("XDG_DATA_HOME", m_old.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  std::string DataHome() const { return (m_dir / "data").string(); }
  std::string RegistryFile() const { return DataHome() + "/velkftp/classes.reg"; }

  std::string ReadRegistryFile() const {
    std::ifstream in(RegistryFile(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void WriteRegistryFile(const std::string& text) const {
    std::filesystem::create_directories(DataHome() + "/velkftp");
    std::ofstream(RegistryFile(), std::ios::binary) << text;
  }

  std::filesystem::path m_dir;

 private:
  std::string m_old;
  bool m_hadOld = false;
};
