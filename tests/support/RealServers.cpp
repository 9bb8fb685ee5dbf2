/*
 * Runs real FTP servers as child processes for tests. A ServerProcess owns one child, its
 * temporary directory and a PortBlock, from which proftpd and vsftpd take their control and
 * passive ports. A server class prepares a config or an argument list, lets ServerProcess spawn
 * the program in its own process group, then waits for a sign of readiness: a port file from the
 * Python servers, a listening socket for proftpd and vsftpd. Those two retry on a fresh block when
 * the child exits early, while a missed deadline throws at once. The Unavailable functions return
 * a reason or an empty string and belong before construction.
 */
#include "tests/support/RealServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace testsupport {
namespace {

// Limit for one WaitReady call. Running past it throws, so the attempt loops do not go on to
// another block after a hang.
constexpr auto kStartDeadline = 10s;
// How long Stop lets the group leader react to the stop signal before the whole group gets
// SIGKILL.
constexpr auto kStopDeadline = 3s;
constexpr auto kPollInterval = 5ms;
// Bounds the loops for proftpd and vsftpd. The first attempt uses the block taken at construction
// and each later one a new block.
constexpr int kStartAttempts = 5;

// Port blocks sit below the kernel's ephemeral range (32768 and up here), so
// ports the kernel hands out for bind(0) never land in them.
constexpr int kBlockFirstPort = 20000;
// The first port is the control port and the other 15 are the passive range: block 20000 gives
// control port 20000 and passive ports 20001 to 20015.
constexpr int kBlockSize = 16;
// (32000 - 20000) / 16 = 750 blocks; the last one starts at 31984 and ends at 31999, still below
// the ephemeral range.
constexpr int kBlockCount = (32000 - kBlockFirstPort) / kBlockSize;

const char* const kPython = "/usr/bin/python3";  // Debian's, with its packages
// Serves both as the place where the module files are looked for and as the ModulePath written
// into the configs.
const char* const kProftpdModules = "/usr/lib/proftpd";

// Resolves against the source tree named at build time, so the tree must still be there when the
// tests run. The argument has to be relative: an absolute path on the right of / would replace the
// base.
fs::path SourceFile(const char* relative) {
  return fs::path(VELKFTP_SOURCE_DIR) / relative;
}

// A file that cannot be opened reads as empty text and raises no error. Callers that parse a port
// from it therefore get 0.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole file, then sets its mode explicitly so that the umask has no say in the
// result.
void WriteText(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after close, because a full disk may show up only when the buffer is flushed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  fs::permissions(path, perms);
}

// Replaces @KEY@ marks: "Port @PORT@" with PORT = 20000 becomes "Port 20000". Marks without an
// entry stay as they are. Keys are handled in sorted order, so a value that contains the mark of a
// later key gets that one expanded too.
std::string Substitute(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string placeholder = "@" + key + "@";
    // The search resumes behind the inserted value, so a value that contains its own mark cannot
    // loop forever.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

// Tries the usual absolute paths first and then the directories in PATH, so a standard install
// wins over one found earlier in PATH. Returns an empty string when nothing executable is found;
// callers test for that.
std::string FindProgram(const std::string& name, std::initializer_list<const char*> usual) {
  for (const char* path : usual) {
    if (::access(path, X_OK) == 0) return path;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH element stands for the current directory, as in the shell.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::string ProftpdBinary() {
  return FindProgram("proftpd", {"/usr/sbin/proftpd"});
}

// "$6$..." as `openssl passwd -6` makes it; cached, each call costs a process.
std::string PasswordHash(const std::string& password) {
  // The lock is held while openssl runs, so two threads asking for the same password start one
  // process, and the second finds the cached hash. A failure throws before the cache is filled,
  // and the next call tries again.
  static std::mutex mutex;
  static std::map<std::string, std::string> cache;
  std::lock_guard lock(mutex);
  if (auto found = cache.find(password); found != cache.end()) return found->second;
  const std::string openssl = FindProgram("openssl", {"/usr/bin/openssl"});
  if (openssl.empty()) throw std::runtime_error("openssl not found");
  // The passwords are this file's own constants: no quoting needed.
  FILE* pipe = ::popen((openssl + " passwd -6 " + password).c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run openssl");
  char line[512] = {};
  // One line is all that is needed; the newline at its end is stripped below, since it would break
  // the passwd line the hash goes into.
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  std::string hash = read ? line : "";
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // The exit status catches a failed run, and the prefix test (rfind at position 0 means "starts
  // with") catches output that is not a SHA-512 crypt hash.
  if (status != 0 || hash.rfind("$6$", 0) != 0) {
    throw std::runtime_error("openssl passwd -6 failed: " + hash);
  }
  cache.emplace(password, hash);
  return hash;
}

// Falls back to "root" for a uid without an entry in the user database. The name is copied at
// once, as getpwuid hands out storage that later lookups may overwrite.
std::string UserName(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return "root";
}

std::string GroupName(gid_t gid) {
  if (const group* entry = ::getgrgid(gid)) return entry->gr_name;
  return "root";
}

// Tests by binding and closing again, so the answer holds only for that moment. Another program
// can take the port before the server binds it, which is why the proftpd and vsftpd starts can
// retry.
bool CanBind(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As the servers bind: a port in TIME_WAIT is usable.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Whether something listens on 127.0.0.1:port. Reads the kernel's socket
// table instead of connecting: a probe connection to proftpd would cost the
// next real one its post-session stall.
bool IsListening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  // Without a readable /proc table the connect probe is all that is left, with the cost named
  // above.
  if (!table) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }
  char wanted[32], wanted6[64];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  // ::1 is printed as four 32-bit words, and the same byte order turns the last one into 01000000.
  // Listeners on a wildcard address match neither pattern.
  std::snprintf(wanted6, sizeof wanted6, "00000000000000000000000001000000:%04X", static_cast<unsigned>(port));
  std::ifstream table6("/proc/net/tcp6");
  // If tcp6 cannot be opened, because IPv6 is off for example, its reads fail at once and the loop
  // just ends.
  for (std::ifstream* t : {&table, &table6}) {
    std::string line;
    std::getline(*t, line);  // header
    while (std::getline(*t, line)) {
      // The first four columns are the slot number, the local address, the remote address and the
      // state. Checking the state matters, since an established connection on the port has the
      // same local address.
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if ((local == wanted || local == wanted6) && state == "0A") return true;  // 0A: LISTEN
    }
  }
  return false;
}

// A block of kBlockSize consecutive loopback ports held by this process
// through an flock on a per-block file, so parallel test processes never
// pick the same block. The lock goes when the descriptor closes, even on a
// crash.
class PortBlock {
 public:
  // Walks once around the blocks from a random start and keeps the first one that it can lock and
  // whose ports can all be bound. Throws when the round ends without one.
  PortBlock() {
    const fs::path dir = fs::temp_directory_path() / "velkftp-ports";
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    // Test processes of different users share this directory, so it is open to everyone, with the
    // sticky bit as in /tmp. Errors are ignored because the directory may belong to another user
    // already; a real problem shows up when the lock files are opened.
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit, ignored);
    // A random start spreads parallel processes over the range, so they seldom compete for the
    // same locks.
    const int start = static_cast<int>(std::random_device{}() % kBlockCount);
    for (int i = 0; i < kBlockCount; ++i) {
      const int block = (start + i) % kBlockCount;
      // Block 3, for example, starts at 20000 + 3 * 16 = 20048.
      const uint16_t base = static_cast<uint16_t>(kBlockFirstPort + block * kBlockSize);
      const fs::path lockPath = dir / ("block-" + std::to_string(base));
      // Read-only is enough for flock, and works on another user's file.
      const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      // LOCK_NB skips a block that is in use instead of waiting for it. An flock belongs to the
      // open file, so two PortBlocks within one process exclude each other as well.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      // The lock is known only to these tests. The bind check finds ports taken by unrelated
      // programs or by a server still running from earlier.
      bool free = true;
      for (int p = 0; p < kBlockSize && free; ++p) free = CanBind(static_cast<uint16_t>(base + p));
      if (!free) {
        ::close(fd);
        continue;
      }
      // The open descriptor is the lock, so it has to stay open as long as the ports are in use.
      m_fd = fd;
      m_base = base;
      return;
    }
    throw std::runtime_error("no free block of loopback ports under " + dir.string());
  }
  // Closing releases the lock, but the file stays. Deleting it would let one process lock the old
  // inode while another locks a new file of the same name, and both would hold the block.
  ~PortBlock() { ::close(m_fd); }
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;

  uint16_t first() const { return m_base; }
  // Inclusive: a block starting at 20000 ends at 20015.
  uint16_t last() const { return static_cast<uint16_t>(m_base + kBlockSize - 1); }

 private:
  int m_fd = -1;
  uint16_t m_base = 0;
};

}  // namespace

// One server child: its temporary directory, its port block and its
// process group. Stopping signals the whole group, so proftpd's session
// processes go too.
class ServerProcess {
 public:
  ServerProcess() {
    // mkdtemp fills in the X characters in place and creates the directory with access for the
    // owner alone.
    std::string pattern = (fs::temp_directory_path() / "velkftp-server-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    m_dir = pattern;
    // The destructor does not run for an object whose constructor throws, so the directory must be
    // removed here if no block can be had.
    try {
      m_root = m_dir / "root";
      fs::create_directory(m_root);
      m_ports = std::make_unique<PortBlock>();
    } catch (...) {
      std::error_code ignored;
      fs::remove_all(m_dir, ignored);
      throw;
    }
  }

  // The server has to be gone before its directory is removed, or it could still write there. The
  // port block is a member and so is released after this body, when nothing of ours listens on it
  // any more.
  ~ServerProcess() {
    Stop();
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const fs::path& dir() const { return m_dir; }
  const fs::path& root() const { return m_root; }
  const PortBlock& ports() const { return *m_ports; }
  uint16_t port() const { return m_port; }
  // Set by the server classes once the server is ready; port() is 0 until then.
  void set_port(uint16_t port) { m_port = port; }

  // Another block, for a retry after the previous one's port was taken.
  void RenewPorts() {
    // The new block is taken while the old one is still locked, so it cannot turn out to be the
    // same block again. If none is free, the old one is kept and the exception passes on.
    auto next = std::make_unique<PortBlock>();
    m_ports = std::move(next);
  }

  // Registers a file for Log and may be called before the file exists. Duplicates are dropped
  // because Spawn registers output.log on each start.
  void AddLog(fs::path path) {
    if (std::find(m_logs.begin(), m_logs.end(), path) == m_logs.end()) {
      m_logs.push_back(std::move(path));
    }
  }

  // Joins the registered logs under a header with the file name, in order of registration. Files
  // not written yet are left out.
  std::string Log() const {
    std::string text;
    for (const auto& path : m_logs) {
      if (!fs::exists(path)) continue;
      text += "--- " + path.filename().string() + "\n" + ReadText(path);
    }
    return text;
  }

  // Starts argv[0] with output to "output.log" in the directory.
  void Spawn(const std::vector<std::string>& args) {
    // Built before fork, as allocating memory is not allowed in the child. The pointers refer to
    // the strings in args, and execv requires the null at the end. execv does not search PATH, so
    // args[0] must be a path.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const fs::path outputPath = m_dir / "output.log";
    AddLog(outputPath);
    // Appending keeps the output of earlier attempts, so after a retry or a restart Log shows the
    // earlier runs too.
    const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (output < 0 || input < 0) {
      if (output >= 0) ::close(output);
      if (input >= 0) ::close(input);
      throw std::runtime_error("cannot open the server's output files");
    }
    // Remembered before fork so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = ::getpid();
    // Linux sends this signal when the thread that forked ends, not just when the process does.
    // Call Spawn from a thread that lives as long as the server is needed.
    const int deathSignal = m_stopSignal;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here: the test may have threads.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, deathSignal);  // a crashed test leaves no server
      // If the parent died before prctl took effect, the death signal would not come any more. The
      // child then has a different parent, and gives up here.
      if (::getppid() != parent) ::_exit(126);
      // A signal mask survives exec. If the test thread had SIGTERM blocked, the server would
      // inherit that and not react to Stop.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(input, 0);
      ::dup2(output, 1);
      ::dup2(output, 2);
      ::close_range(3, ~0U, 0);  // the test's own sockets stay the test's
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(output);
    ::close(input);
    // Thrown after both descriptors are closed, so a failed fork leaks nothing, and m_pid still
    // says that no child runs.
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    ::setpgid(pid, pid);  // also here, so Stop never races the child's own call
    // Replaces the previous id without stopping that process, so Stop must come before a second
    // Spawn.
    m_pid = pid;
  }

  // True once the child has exited (it stays unreaped until Stop).
  bool Exited() const {
    // Without a child the answer is true, so WaitReady does not sit out its deadline for nothing.
    if (m_pid <= 0) return true;
    siginfo_t info{};
    // WNOWAIT leaves the exited child as a zombie, which keeps its process id and group id from
    // being reused before Stop signals the group. With WNOHANG a running child also gives 0, but
    // leaves si_pid at zero, hence the comparison below. A waitid error counts as exited.
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return true;
    }
    return info.si_pid == m_pid;
  }

  // Waits for ready() with a deadline; false when the child exited first.
  template <typename Ready>
  bool WaitReady(Ready ready) {
    // Three outcomes: true when ready, false when the child has exited, and an exception carrying
    // the logs when time runs out. In the last case the child still runs and is left to Stop or
    // the destructor.
    const auto deadline = Clock::now() + kStartDeadline;
    while (Clock::now() < deadline) {
      if (ready()) return true;
      if (Exited()) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
    throw std::runtime_error("server not ready within the deadline:\n" + Log());
  }

  // Call before Spawn: the child takes the same signal as its parent-death signal when it starts.
  void set_stop_signal(int signal) { m_stopSignal = signal; }

  void Stop() {
    // Makes repeated calls harmless and guards the kill below: with m_pid at -1, the negated id
    // would be 1, the init process.
    if (m_pid <= 0) return;
    ::kill(-m_pid, m_stopSignal);
    // The wait covers the leader alone. Session processes that outlive it are caught by the
    // SIGKILL to the group.
    const auto deadline = Clock::now() + kStopDeadline;
    while (!Exited() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The unreaped leader keeps the group id ours while the rest is swept.
    ::kill(-m_pid, SIGKILL);
    int status = 0;
    // Reaps the leader and so gives up the process id. A signal handler in the test may interrupt
    // the wait, which is then repeated.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }

 private:
  fs::path m_dir;
  fs::path m_root;
  // Held by pointer because a PortBlock can be neither copied nor moved, while RenewPorts has to
  // exchange it.
  std::unique_ptr<PortBlock> m_ports;
  std::vector<fs::path> m_logs;
  pid_t m_pid = -1;
  uint16_t m_port = 0;
  int m_stopSignal = SIGTERM;
};

namespace {

// The range without the control port, "20001-20015" for the block at 20000.
std::string PassivePortRange(const PortBlock& ports) {
  return std::to_string(ports.first() + 1) + "-" + std::to_string(ports.last());
}

// A proftpd AuthUserFile with one user, and its group file. The home must
// belong to the uid.
void WriteProftpdUsers(const fs::path& dir, const std::string& user,
                       const std::string& password, const fs::path& home) {
  // The server runs as the user of the test, so the login gets the same ids and owns the files the
  // test creates.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // The passwd format name:hash:uid:gid:comment:home:shell, with the comment left empty.
  const std::string line = user + ":" + PasswordHash(password) + ":" + std::to_string(uid) +
                           ":" + std::to_string(gid) + "::" + home.string() + ":/bin/false\n";
  // proftpd refuses world-readable credential files.
  const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  WriteText(dir / "passwd", line, ownerOnly);
  WriteText(dir / "group", GroupName(gid) + ":x:" + std::to_string(gid) + ":\n", ownerOnly);
}

// Runs proftpd on the config made by makeConfig for the process's current
// block, retrying on a fresh block when the port turns out to be taken.
void StartProftpd(ServerProcess& process, const std::vector<std::string>& extraArgs,
                  const std::function<std::string()>& makeConfig,
                  const std::vector<std::string>& launcher = {}) {
  const fs::path config = process.dir() / "proftpd.conf";
  const fs::path pidFile = process.dir() / "proftpd.pid";
  // proftpd takes 400 ms to act on SIGTERM and keeps nothing worth a clean
  // shutdown.
  process.set_stop_signal(SIGKILL);
  std::string failures;
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    // The block has changed by the time makeConfig runs, so the config must be made anew in each
    // attempt and not once before the loop.
    if (attempt > 1) process.RenewPorts();
    std::error_code ignored;
    // A killed proftpd leaves its pid file behind, and an old one would pass the readiness check
    // below for the wrong process.
    fs::remove(pidFile, ignored);
    WriteText(config, makeConfig(), fs::perms::owner_read | fs::perms::owner_write);
    const uint16_t port = process.ports().first();
    // The launcher goes in front of the proftpd command and has to replace itself by exec. -n
    // keeps proftpd in the foreground, so the spawned process stays the server and Exited notices
    // when it ends.
    std::vector<std::string> args = launcher;
    args.insert(args.end(), {ProftpdBinary(), "-n", "-q", "-c", config.string()});
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process.Spawn(args);
    // The pid file appears only after the listening socket is bound, so a
    // listener on the port that is not ours does not count.
    if (process.WaitReady([&] { return fs::exists(pidFile) && IsListening(port); })) {
      process.set_port(port);
      return;
    }
    // Reached when the child exited before it was ready. The logs are collected now, as the next
    // attempt adds to the same files.
    failures += "attempt " + std::to_string(attempt) + " on port " + std::to_string(port) +
                " failed:\n" + process.Log() + "\n";
    // The child has exited but is not reaped yet; this also clears any processes left in its group
    // before the next Spawn.
    process.Stop();
  }
  throw std::runtime_error("proftpd did not start:\n" + failures);
}

}  // namespace

// ---- PyFtpd

std::string PyFtpd::Unavailable() {
  // A static local, so the probe's Python process runs once per test process and later calls reuse
  // the answer.
  static const std::string why = [] () -> std::string {
    if (::access(kPython, X_OK) != 0) return std::string(kPython) + " not found";
    if (!fs::exists(SourceFile("tests/servers/pyftpd_server.py"))) {
      return "tests/servers/pyftpd_server.py not found";
    }
    // Importing the module in the same interpreter that runs the server also shows an install that
    // is there but broken.
    const std::string probe = std::string(kPython) + " -c 'import pyftpdlib' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) return "python3-pyftpdlib is not installed";
    return {};
  }();
  return why;
}

std::string PyFtpd::TlsUnavailable() {
  // Asks the general question first, so a missing Python or pyftpdlib is reported as such and not
  // as missing TLS support.
  if (std::string why = Unavailable(); !why.empty()) return why;
  static const std::string why = [] () -> std::string {
    const std::string probe = std::string(kPython) + " -c 'import OpenSSL' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) return "python3-openssl is not installed";
    return {};
  }();
  return why;
}

PyFtpd::PyFtpd(PyFtpdOptions options)
    : m_options(std::move(options)), m_process(std::make_unique<ServerProcess>()) {
  // Turns the options into arguments for the script, reserves a port and launches. Options at
  // their neutral value (empty, false or 0) add no argument, which leaves the choice to the
  // script; machineListings works the other way round and adds one when false.
  const fs::path portFile = m_process->dir() / "port";
  std::vector<std::string> args = {kPython,
                                   SourceFile("tests/servers/pyftpd_server.py").string(),
                                   "--root", m_process->root().string(),
                                   "--user", kServerUser,
                                   "--password", kServerPassword,
                                   "--passive", PassivePortRange(m_process->ports()),
                                   "--port-file", portFile.string()};
  if (!m_options.account.empty()) {
    args.push_back("--account");
    args.push_back(m_options.account);
  }
  if (m_options.permitForeignAddresses) args.push_back("--permit-foreign-addresses");
  if (m_options.throttleBytesPerSecond > 0) {
    args.push_back("--throttle");
    args.push_back(std::to_string(m_options.throttleBytesPerSecond));
  }
  if (m_options.ipv6) args.insert(args.end(), {"--host", "::1"});
  if (!m_options.machineListings) args.push_back("--no-machine-listings");
  if (m_options.ownerWithBlank) args.push_back("--owner-with-blank");
  if (m_options.maxConnectionsPerIp > 0) {
    args.push_back("--max-connections-per-ip");
    args.push_back(std::to_string(m_options.maxConnectionsPerIp));
  }
  if (!m_options.refuseDeleteOf.empty()) args.insert(args.end(), {"--refuse-delete", m_options.refuseDeleteOf});
  // The certificate decides about TLS; a key without a certificate is ignored.
  if (!m_options.tlsCertificate.empty()) {
    args.insert(args.end(), {"--tls-cert", m_options.tlsCertificate.string(), "--tls-key", m_options.tlsKey.string()});
  }
  // Reserved before the server binds it too (both with SO_REUSEADDR; a
  // bound socket that does not listen is no conflict for a listening one).
  const int family = m_options.ipv6 ? AF_INET6 : AF_INET;
  // Held open but not listening until the destructor runs. It keeps the kernel from handing the
  // port to someone else between Kill and Restart, so the server comes back on the same port.
  m_portHold = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Large enough for either address family. Its port stays zero, which lets the kernel choose one;
  // getsockname then writes the chosen port back here.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (m_options.ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    length = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a4;
  }
  if (m_portHold < 0 || ::setsockopt(m_portHold, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(m_portHold, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(m_portHold, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, because close may change errno. The socket is closed by hand, as the destructor
    // does not run after a throwing constructor.
    const int error = errno;
    if (m_portHold >= 0) ::close(m_portHold);
    throw std::system_error(error, std::generic_category(), "reserving the server's port");
  }
  const uint16_t port = ntohs(m_options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  args.insert(args.end(), {"--listen-port", std::to_string(port)});
  // Kept for Restart, port included.
  m_args = args;
  // When the launch fails, the socket needs the same closing by hand, while m_process is a
  // finished member and cleans up by itself.
  try {
    Launch(args);
  } catch (...) {
    ::close(m_portHold);
    throw;
  }
}

void PyFtpd::Launch(const std::vector<std::string>& args) {
  const fs::path portFile = m_process->dir() / "port";
  std::error_code ignored;
  // A port file from before a restart would make the new server look ready at once.
  fs::remove(portFile, ignored);
  m_process->Spawn(args);
  // The file is renamed into place once the server listens.
  if (!m_process->WaitReady([&] { return fs::exists(portFile); })) {
    throw std::runtime_error("pyftpd_server.py exited at start:\n" + m_process->Log());
  }
  const int port = std::atoi(ReadText(portFile).c_str());
  // atoi gives 0 for empty or non-numeric text, so a file without a usable number ends up here as
  // well.
  if (port <= 0 || port > 65535) throw std::runtime_error("bad port file:\n" + m_process->Log());
  m_process->set_port(static_cast<uint16_t>(port));
}

// Stops the process but keeps the directory, the root's contents and the reserved port, so that
// Restart can bring back the same server.
void PyFtpd::Kill() { m_process->Stop(); }

void PyFtpd::Restart() {
  // Expects Kill to have run first, since launching overwrites the id of a process that is still
  // running.
  const std::vector<std::string>& args = m_args;
  // The killed server's connections may hold the port a moment longer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      Launch(args);
      return;
    } catch (const std::runtime_error&) {
      // Reaps the failed child, so that the next Launch starts from a clean state.
      m_process->Stop();
      // Looked at after a failed launch, so there is at least one attempt, and the last error is
      // the one the caller sees. system_error derives from runtime_error, so a failed fork is
      // retried too.
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

PyFtpd::~PyFtpd() {
  // The server goes first; the port must stay reserved until nothing listens on it.
  m_process.reset();
  if (m_portHold >= 0) ::close(m_portHold);
}

uint16_t PyFtpd::port() const { return m_process->port(); }
const fs::path& PyFtpd::root() const { return m_process->root(); }
// The first port of the block stays unused: pyftpdlib binds its own.
uint16_t PyFtpd::passiveLow() const { return static_cast<uint16_t>(m_process->ports().first() + 1); }
uint16_t PyFtpd::passiveHigh() const { return m_process->ports().last(); }
std::string PyFtpd::log() const { return m_process->Log(); }

// ---- Proftpd

std::string Proftpd::Unavailable() {
  if (ProftpdBinary().empty()) return "proftpd not found (install proftpd-core)";
  // PasswordHash needs openssl for the user file, so without it the constructor would throw.
  if (FindProgram("openssl", {"/usr/bin/openssl"}).empty()) return "openssl not found";
  return {};
}

std::string Proftpd::FakeTimeProgram() { return FindProgram("faketime", {"/usr/bin/faketime"}); }

std::string Proftpd::FakeTimeUnavailable() {
  if (std::string why = Unavailable(); !why.empty()) return why;
  if (FakeTimeProgram().empty()) return "faketime not found (install faketime)";
  return {};
}

std::string Proftpd::TlsUnavailable() {
  if (std::string why = Unavailable(); !why.empty()) return why;
  // Looks for the module file only; whether proftpd can load it shows at the start.
  if (!fs::exists(fs::path(kProftpdModules) / "mod_tls.so")) return "mod_tls.so not found (install proftpd-mod-crypto)";
  return {};
}

Proftpd::Proftpd(ProftpdOptions options) : m_ipv6(options.ipv6), m_process(std::make_unique<ServerProcess>()) {
  ServerProcess& process = *m_process;
  // Must come before the start. The login's home is the served root, which the test's user owns
  // because ServerProcess created it.
  WriteProftpdUsers(process.dir(), kServerUser, kServerPassword, process.root());
  process.AddLog(process.dir() / "proftpd.log");
  std::string templ = ReadText(SourceFile("tests/servers/proftpd.conf.in"));
  auto replaceLine = [&templ](const std::string& from, const std::string& to) {
    // Searches for the text at the end of a line, so "UseIPv6 off" does not match a longer
    // setting. Throws when the template no longer has the line, rather than starting a server
    // without the requested option. The newline itself stays in place.
    const size_t at = templ.find(from + "\n");
    if (at == std::string::npos) throw std::runtime_error("proftpd.conf.in has no line " + from);
    templ.replace(at, from.size(), to);
  };
  if (options.ipv6) {
    replaceLine("DefaultAddress 127.0.0.1", "DefaultAddress ::1");
    replaceLine("UseIPv6 off", "UseIPv6 on");
  }
  // Only root may chroot; without it a session starts in the home, which
  // is the same directory, named by its full path.
  if (::geteuid() != 0) replaceLine("DefaultRoot ~", "# DefaultRoot needs root");
  if (!options.machineListings) templ += "\nFactsAdvertise off\n";
  if (options.digests)
    templ += "\nModulePath " + std::string(kProftpdModules) +
             "\nLoadModule mod_digest.c\nDigestEngine on\nAllowStoreRestart on\n";
  // The zone reaches the server through its environment, which also holds
  // after the chroot; env and faketime keep the server in the process group
  // that stopping kills.
  std::vector<std::string> launcher;
  // TimesGMT off makes proftpd show file times in its local zone; with the default of GMT the TZ
  // value would not show in listings.
  if (!options.timeZone.empty()) {
    templ += "\nTimesGMT off\n";
    launcher = {"/usr/bin/env", "TZ=" + options.timeZone};
  }
  if (!options.fakeTime.empty()) {
    // env has to come first, since it is what reads the NAME=value words. With both options the
    // command is: /usr/bin/env TZ=zone NO_FAKE_STAT=1 faketime -f time proftpd and its arguments.
    if (launcher.empty()) launcher = {"/usr/bin/env"};
    // Only the clock: stat's file times stay the real ones.
    launcher.insert(launcher.end(), {"NO_FAKE_STAT=1", FakeTimeProgram(), "-f", options.fakeTime});
  }
  // Appended before the marks are replaced, so @DIR@ in this block is filled in together with
  // those of the template.
  if (!options.tlsCertificate.empty()) {
    process.AddLog(process.dir() / "tls.log");
    templ += "\nModulePath " + std::string(kProftpdModules) +
             "\nLoadModule mod_tls.c\n"
             "TLSEngine on\n"
             "TLSRequired on\n"
             "TLSProtocol TLSv1.2 TLSv1.3\n"
             "TLSVerifyClient off\n"
             "TLSLog @DIR@/tls.log\n"
             "TLSRSACertificateFile " + options.tlsCertificate.string() + "\n" +
             "TLSRSACertificateKeyFile " + options.tlsKey.string() + "\n" +
             (options.implicitTls ? "TLSOptions UseImplicitSSL\n" : "");
  }
  // StartProftpd calls this once per attempt. templ is left unchanged, so each call fills in the
  // ports of the block held at that moment.
  StartProftpd(process, {}, [&] {
    return Substitute(templ, {{"DIR", process.dir().string()},
                              {"PORT", std::to_string(process.ports().first())},
                              {"PASSIVE_LOW", std::to_string(process.ports().first() + 1)},
                              {"PASSIVE_HIGH", std::to_string(process.ports().last())},
                              {"RUN_USER", UserName(::geteuid())},
                              {"RUN_GROUP", GroupName(::getegid())}});
  }, launcher);
}

Proftpd::~Proftpd() = default;

uint16_t Proftpd::port() const { return m_process->port(); }
const fs::path& Proftpd::root() const { return m_process->root(); }
// As root the session is chrooted into its home and sees it as "/". Otherwise the client sees the
// full path, so expected paths must be built from this value.
std::string Proftpd::seenRoot() const { return ::geteuid() == 0 ? "/" : root().string(); }
uint16_t Proftpd::passiveLow() const { return static_cast<uint16_t>(m_process->ports().first() + 1); }
uint16_t Proftpd::passiveHigh() const { return m_process->ports().last(); }
std::string Proftpd::log() const { return m_process->Log(); }

// ---- ProftpdProxy

std::string ProftpdProxy::Unavailable() {
  // Reports what is missing for a plain proftpd first, then the extra modules, then the need for
  // root.
  if (std::string why = Proftpd::Unavailable(); !why.empty()) return why;
  for (const char* module : {"mod_proxy.so", "mod_tls.so"}) {
    if (!fs::exists(fs::path(kProftpdModules) / module)) {
      return std::string(module) + " not found (install proftpd-mod-proxy, proftpd-mod-crypto)";
    }
  }
  if (::geteuid() != 0) return "the proxy must run as root";
  return {};
}

ProftpdProxy::ProftpdProxy(ProxyMethod method, uint16_t backendPort, std::string backendUser,
                           std::string backendPassword)
    : m_method(method), m_backendPort(backendPort), m_process(std::make_unique<ServerProcess>()) {
  ServerProcess& process = *m_process;
  fs::create_directory(process.dir() / "tables");
  // Sets the mode explicitly, so the directory is private to its owner whatever the umask.
  fs::permissions(process.dir() / "tables", fs::perms::owner_all);
  // The proxy user's home; the logon chroots into the tables directory.
  WriteProftpdUsers(process.dir(), kProxyUser, kProxyPassword, process.root());
  process.AddLog(process.dir() / "proftpd.log");
  process.AddLog(process.dir() / "proxy.log");

  // Stays empty for the reverse proxy, so @METHOD@ becomes an empty text there.
  const char* forwardMethod = "";
  switch (method) {
    case ProxyMethod::UserAtHost: forwardMethod = "user@host"; break;
    case ProxyMethod::ProxyUserThenUserAtHost: forwardMethod = "proxyuser,user@host"; break;
    case ProxyMethod::ProxyUserAtHostThenUser: forwardMethod = "proxyuser@host,user"; break;
    case ProxyMethod::ReverseWithProxyAuth: break;
  }
  // -D defines a name that the config can test with IfDefine, which lets one template serve both
  // the forward and the reverse proxy.
  const bool reverse = method == ProxyMethod::ReverseWithProxyAuth;
  const std::string templ = ReadText(SourceFile("tests/servers/proftpd-proxy.conf.in"));
  StartProftpd(process, {"-D", reverse ? "PROXY_REVERSE" : "PROXY_FORWARD"}, [&] {
    return Substitute(templ, {{"DIR", process.dir().string()},
                              {"PORT", std::to_string(process.ports().first())},
                              {"PASSIVE_LOW", std::to_string(process.ports().first() + 1)},
                              {"PASSIVE_HIGH", std::to_string(process.ports().last())},
                              {"METHOD", forwardMethod},
                              {"BACKEND_USER", backendUser},
                              {"BACKEND_PASSWORD", backendPassword},
                              {"BACKEND_PORT", std::to_string(m_backendPort)}});
  });
}

ProftpdProxy::~ProftpdProxy() = default;

int ProftpdProxy::logonType() const {
  // There is no default case, so the compiler can warn when a new ProxyMethod is left out. The -1
  // below covers values outside the enumeration.
  switch (m_method) {
    case ProxyMethod::UserAtHost: return 5;
    case ProxyMethod::ProxyUserThenUserAtHost: return 2;
    case ProxyMethod::ProxyUserAtHostThenUser: return 6;
    case ProxyMethod::ReverseWithProxyAuth: return 4;
  }
  return -1;
}

uint16_t ProftpdProxy::port() const { return m_process->port(); }
// Names the server behind the proxy and not the proxy's own port.
std::string ProftpdProxy::target() const {
  return std::string(kServerHost) + ":" + std::to_string(m_backendPort);
}
uint16_t ProftpdProxy::passiveLow() const {
  return static_cast<uint16_t>(m_process->ports().first() + 1);
}
uint16_t ProftpdProxy::passiveHigh() const { return m_process->ports().last(); }
std::string ProftpdProxy::log() const { return m_process->Log(); }

// ---- TlsFaultServer

std::string TlsFaultServer::Content() {
  // 1 MiB in which the byte at offset i is i modulo 256: offset 300 holds 300 - 256 = 44. The
  // expected byte at an offset can thus be worked out without a reference file.
  std::string bytes(1u << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i & 255);
  return bytes;
}

// Turns the flag into a list of one or no option and leaves the start to the other constructor.
TlsFaultServer::TlsFaultServer(const fs::path& certificate, const fs::path& key, bool stallGreeting)
    : TlsFaultServer(certificate, key,
                     stallGreeting ? std::vector<std::string>{"--stall-greeting"} : std::vector<std::string>{}) {}

TlsFaultServer::TlsFaultServer(const fs::path& certificate, const fs::path& key,
                               const std::vector<std::string>& options)
    : m_process(std::make_unique<ServerProcess>()) {
  const fs::path portFile = m_process->dir() / "port";
  std::vector<std::string> command{kPython, SourceFile("tests/servers/tls_fault_server.py").string(), "--cert",
                                   certificate.string(), "--key", key.string(), "--port-file", portFile.string()};
  command.insert(command.end(), options.begin(), options.end());
  // The loop stops one short of the end, so a --host without a value behind it is passed on but
  // not read here. If the option occurs twice, the last value counts; without it m_host keeps its
  // initial value.
  for (size_t i = 0; i + 1 < options.size(); ++i)
    if (options[i] == "--host") m_host = options[i + 1];
  m_process->Spawn(command);
  // An early exit is not retried here: the script reports its port through the file, so there is
  // no block to change.
  if (!m_process->WaitReady([&] { return fs::exists(portFile); })) {
    throw std::runtime_error("tls_fault_server.py exited at start:\n" + m_process->Log());
  }
  m_process->set_port(static_cast<uint16_t>(std::atoi(ReadText(portFile).c_str())));
}

TlsFaultServer::~TlsFaultServer() = default;
uint16_t TlsFaultServer::port() const { return m_process->port(); }
std::string TlsFaultServer::log() const { return m_process->Log(); }

}  // namespace testsupport

namespace testsupport {

// ---- HostileServer

HostileServer::HostileServer(const std::string& mode, const fs::path& certificate, const fs::path& key)
    : m_process(std::make_unique<ServerProcess>()) {
  const fs::path portFile = m_process->dir() / "port";
  std::vector<std::string> command{kPython, SourceFile("tests/servers/hostile_server.py").string(), "--mode", mode,
                                   "--port-file", portFile.string()};
  // An empty certificate path leaves out both TLS arguments, even when a key is given.
  if (!certificate.empty()) command.insert(command.end(), {"--cert", certificate.string(), "--key", key.string()});
  m_process->Spawn(command);
  if (!m_process->WaitReady([&] { return fs::exists(portFile); })) {
    throw std::runtime_error("hostile_server.py exited at start:\n" + m_process->Log());
  }
  m_process->set_port(static_cast<uint16_t>(std::atoi(ReadText(portFile).c_str())));
}

HostileServer::~HostileServer() = default;
uint16_t HostileServer::port() const { return m_process->port(); }
std::string HostileServer::log() const { return m_process->Log(); }

// ---- Vsftpd

namespace {

// Where the unpacked vsftpd and its libraries live, laid out like a root file system inside the
// source tree.
fs::path VsftpdPeers() { return SourceFile("build-peers/root"); }

}  // namespace

std::string Vsftpd::Unavailable() {
  if (!fs::exists(VsftpdPeers() / "usr/sbin/vsftpd")) return "vsftpd is not unpacked (run scripts/unpack-peers)";
  if (::geteuid() != 0) return "vsftpd must run as root";
  if (::getpwnam("daemon") == nullptr) return "no user \"daemon\" for vsftpd's anonymous sessions";
  return {};
}

Vsftpd::Vsftpd(const fs::path& certificate, const fs::path& key) : m_process(std::make_unique<ServerProcess>()) {
  ServerProcess& process = *m_process;
  // Checked again, since nothing forces a caller to ask Unavailable first. The entry lies in
  // storage that a later lookup may overwrite, so its ids are used just below.
  const passwd* daemon = ::getpwnam("daemon");
  if (daemon == nullptr) throw std::runtime_error("no user daemon");
  fs::create_directory(process.dir() / "empty");
  // The root itself is closed to the anonymous user, so this directory, handed over to daemon, is
  // where uploads can go.
  fs::create_directory(process.root() / "up");
  if (::chown((process.root() / "up").c_str(), daemon->pw_uid, daemon->pw_gid) != 0) {
    throw std::system_error(errno, std::generic_category(), "chown up");
  }
  // Not writable by the anonymous user, or vsftpd refuses to serve it.
  fs::permissions(process.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  // The process directory is private; vsftpd's anonymous user must reach the root.
  fs::permissions(process.dir(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  process.AddLog(process.dir() / "vsftpd.log");
  // The libraries come from the unpacked tree too, as the system need not have them installed.
  const std::string libraries = (VsftpdPeers() / "lib/x86_64-linux-gnu").string() + ":" +
                                (VsftpdPeers() / "usr/lib/x86_64-linux-gnu").string();
  const std::string templ = ReadText(SourceFile("tests/servers/vsftpd.conf.in"));
  const fs::path config = process.dir() / "vsftpd.conf";
  std::string failures;
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    // The same scheme as in StartProftpd: a new block means a new control port and passive range,
    // so the config is written again in each attempt.
    if (attempt > 1) process.RenewPorts();
    const uint16_t port = process.ports().first();
    WriteText(config,
              Substitute(templ, {{"PORT", std::to_string(port)},
                                 {"PASSIVE_LOW", std::to_string(port + 1)},
                                 {"PASSIVE_HIGH", std::to_string(process.ports().last())},
                                 {"ROOT", process.root().string()},
                                 {"DIR", process.dir().string()},
                                 {"CERT", certificate.string()},
                                 {"KEY", key.string()},
                                 {"REUSE", "YES"}}),
              fs::perms::owner_read | fs::perms::owner_write);
    // The environment reaches it through env, which finds the libraries.
    process.Spawn({"/usr/bin/env", "LD_LIBRARY_PATH=" + libraries, (VsftpdPeers() / "usr/sbin/vsftpd").string(),
                   config.string()});
    // False means that vsftpd exited, for instance because the port was taken after the block had
    // been checked.
    if (process.WaitReady([&] { return IsListening(port); })) {
      process.set_port(port);
      return;
    }
    failures += "attempt " + std::to_string(attempt) + " on port " + std::to_string(port) + " failed:\n" +
                process.Log() + "\n";
    process.Stop();
  }
  throw std::runtime_error("vsftpd did not start:\n" + failures);
}

Vsftpd::~Vsftpd() = default;
uint16_t Vsftpd::port() const { return m_process->port(); }
const fs::path& Vsftpd::root() const { return m_process->root(); }
std::string Vsftpd::log() const { return m_process->Log(); }

}  // namespace testsupport
