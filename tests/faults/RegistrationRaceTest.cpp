// Many velkftp processes registering and unregistering the module at once,
// on one registry file, while another reader keeps looking: every version
// of the file it sees is whole and holds either all of the module's keys or
// none, and a key of someone else's survives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/objects/Registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kVelkftp = std::string(VELKFTP_BINARY_DIR) + "/velkftp";
const std::string kModule = std::string(VELKFTP_BINARY_DIR) + "/VelkFTP.so";
constexpr int kProcesses = 16;
constexpr int kRunsEach = 6;

// Every key and value of one consistent version of the registry.
void Dump(registry::Editor& e, const std::string& path, std::set<std::string>& out) {
  // Values go in as path|name=data and each subkey as its bare path, so a key without values still
  // leaves an entry. A value v holding d under A\B becomes "A\B|v=d".
  std::vector<std::string> values, keys;
  if (e.EnumValues(path, &values) == S_OK) {
    for (const std::string& v : values) {
      std::string data;
      e.GetValue(path, v, &data);
      out.insert(path + "|" + v + "=" + data);
    }
  }
  if (e.EnumKeys(path, &keys) == S_OK) {
    for (const std::string& k : keys) {
      // The root is the empty path, so a top-level key must not get a leading backslash.
      const std::string sub = path.empty() ? k : path + "\\" + k;
      out.insert(sub);
      Dump(e, sub, out);
    }
  }
}

HRESULT Snapshot(std::set<std::string>& out) {
  out.clear();
  // The whole walk runs inside one RegistryRead callback. With a call per key, another process
  // could write in between and the set would mix two versions.
  return registry::RegistryRead([&](registry::Editor& e) {
    Dump(e, "", out);
    return S_OK;
  });
}

// Exit status of velkftp with args, or -1; bounded, a hang is killed.
int RunVelkftp(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = kVelkftp;
  argv.push_back(program.data());
  // posix_spawn wants writable char pointers. They point into these copies, which must neither
  // grow nor go away before the spawn.
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; standard error is inherited, so a failing child's message
  // still reaches the test log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which lets the loop look at the deadline. Once it
    // returns the pid, the child is reaped as well.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class RegistrationRace : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp with m_dir still empty, which is how TearDown knows that the
    // environment was never changed.
    if (::access(kVelkftp.c_str(), X_OK) != 0 || !fs::exists(kModule)) GTEST_SKIP() << "velkftp or the module not built";
    char pattern[] = "/tmp/velkftp-race-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) m_old = old;
    // Tells an unset variable from one set to an empty string, so that TearDown restores exactly
    // what was there.
    m_hadOld = old != nullptr;
    // Shared with the children through the environment.
    setenv("XDG_DATA_HOME", m_dir.c_str(), 1);
  }
  void TearDown() override {
    if (m_dir.empty()) return;
    if (m_hadOld) setenv("XDG_DATA_HOME", m_old.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  std::string m_dir, m_old;
  bool m_hadOld = false;
};

TEST_F(RegistrationRace, EveryVersionHoldsAllOfTheModuleOrNone) {
  ASSERT_EQ(registry::SetValue("Other.Thing\\CLSID", "", "{not ours}"), S_OK);
  std::set<std::string> none, all;
  ASSERT_EQ(Snapshot(none), S_OK);
  ASSERT_EQ(RunVelkftp({"register", kModule}), 0);
  ASSERT_EQ(Snapshot(all), S_OK);
  ASSERT_EQ(RunVelkftp({"unregister", kModule}), 0);
  // Parent keys it created may stay; the module's own keys are gone.
  std::set<std::string> before = none;
  // Taken again because the state after unregistering, leftover parent keys included, is the one
  // the race returns to.
  ASSERT_EQ(Snapshot(none), S_OK);
  for (const std::string& entry : before) EXPECT_EQ(none.count(entry), 1u) << "lost: " << entry;
  // Guards the test itself: were the two states nearly alike, a half-written version could hardly
  // be told from them.
  ASSERT_GT(all.size(), none.size() + 5);

  std::atomic<bool> running{true};
  std::atomic<int> versions{0};
  // Reader and workers all call check, so they only collect messages under this lock; the main
  // thread reports them after the joins.
  std::mutex badMutex;
  std::vector<std::string> bad;
  auto check = [&](const char* who) {
    std::set<std::string> seen;
    const HRESULT hr = Snapshot(seen);
    if (hr == S_OK && (seen == all || seen == none)) return;
    std::string what = std::string(who) + ": ";
    if (hr != S_OK) {
      what += "unreadable registry: " + registry::RegistryLastError();
    } else {
      what += std::to_string(seen.size()) + " entries, neither all (" + std::to_string(all.size()) +
              ") nor none (" + std::to_string(none.size()) + ")";
    }
    std::lock_guard lock(badMutex);
    bad.push_back(what);
  };
  std::thread reader([&] {
    while (running) {
      check("reader");
      ++versions;
    }
  });

  // Each worker writes only its own slot, so the counts need no lock.
  std::vector<int> failedRuns(kProcesses, 0);
  {
    // jthread joins on destruction: the end of this block waits for all workers, and only then is
    // the reader told to stop.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kProcesses; ++w) {
      workers.emplace_back([&, w] {
        for (int run = 0; run < kRunsEach; ++run) {
          // Neighbouring workers start with opposite actions and alternate: worker 0 registers on
          // run 0, worker 1 unregisters, and on run 1 they swap. Repeating what another process
          // has just done must also exit with 0.
          if (RunVelkftp({(w + run) % 2 ? "unregister" : "register", kModule}) != 0) ++failedRuns[w];
          // Other processes may have changed the registry since, so either state is accepted here,
          // not just the one this run asked for.
          check("after a step");
        }
      });
    }
  }
  running = false;
  reader.join();

  for (int w = 0; w < kProcesses; ++w) EXPECT_EQ(failedRuns[w], 0) << "process slot " << w;
  for (const std::string& b : bad) ADD_FAILURE() << b;
  EXPECT_GT(versions.load(), 0);
  std::string other;
  EXPECT_EQ(registry::GetValue("Other.Thing\\CLSID", "", &other), S_OK);
  EXPECT_EQ(other, "{not ours}");
}

}  // namespace
