// Runs a program with arguments, extra environment and standard input, and
// collects its exit status and output, within a deadline: a program that
// hangs is killed and reported, never waited for.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace hosttest {

struct CommandResult {
  int exitCode = -1;      // -1 when it did not exit normally
  bool timedOut = false;
  std::string out;
  std::string err;
};

// terminal: standard output and error both go to one pseudo-terminal (raw
// mode, so bytes pass unchanged) and arrive together, in order, in out.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::string& input, int timeoutSeconds = 60, bool terminal = false);

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

}  // namespace hosttest
