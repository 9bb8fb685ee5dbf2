// The velkftp command's two ways of working, over one late-bound object:
// `run`, a script host of call statements, and the commands on ftp://
// addresses (get, put, ls, ...).
#pragma once

#include <string>
#include <vector>

namespace host {

// Exit statuses besides the failure classes (1 to 14) the object reports.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;     // a failure of no known class
constexpr int kExitUsage = 2;      // the call or command line can never work as written
constexpr int kExitInterrupted = 130;

struct RunOptions {
  bool keepGoing = false;
  bool trace = false;
  int timeout = -1;  // -1: left as the object has it
  enum class Progress { Default, On, Off } progress = Progress::Default;
};

int RunCalls(const std::vector<std::string>& calls, const RunOptions& options);

// Whether word is one of the commands on addresses.
bool IsUrlCommand(const std::string& word);
// Runs that command with the arguments after it.
int RunUrlCommand(const std::string& command, const std::vector<std::string>& args);

// The exit status for the class a failure was given (LastErrorCode): the
// class itself, 130 for a cancel, 1 for none known.
int ExitStatusForClass(long code);

}  // namespace host
