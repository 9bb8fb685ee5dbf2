// Where a download may write and what it leaves behind, against a real
// server, as root and as an unprivileged user: each download runs in a
// process of its own (download_as), so that it can be another user's or be
// killed halfway.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <thread>

#include "tests/support/FakeFtpServer.h"
#include "tests/support/RealServers.h"
#include "tests/transfer/TransferTestUtil.h"

// Drives download_as through a table of targets and checks what is left on disk. Each Case
// arranges its target in a new Scene, Helper spawns the program on it and reports exit status and
// printed text, and the case's check then looks at the files. The parent must be root, because
// Scene gives files away with chown and Helper changes user through setpriv; otherwise the tests
// skip. The whole table runs once for each Way. Two separate tests use Scene and Helper without
// the table, for a file the server refuses and for a process killed in mid-transfer.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::PyFtpd;
using transfertest::Digest;
using transfertest::ReadFile;
using transfertest::ScratchDir;
using transfertest::WriteFile;
namespace fs = std::filesystem;

// chown and the ownership checks use these numbers while setpriv is given the names nobody and
// nogroup, so both must mean the same ids or the helper could not write in its own directory.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const std::string kOld = "old contents";

std::string WhyNotRoot() {
  if (::geteuid() != 0) return "needs root: switches to user nobody and gives files away";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "needs setpriv (util-linux)";
  return "";
}

// Owns one child process. pid is positive only while there is a child still to be reaped; it is -1
// after a failed spawn and once Wait has collected the status.
struct Helper {
  pid_t pid = -1;
  std::string outPath;

  // Starts download_as, as nobody when asked; its output goes to a file.
  Helper(const std::vector<std::string>& args, bool asNobody, const std::string& out) : outPath(out) {
    std::vector<std::string> argv;
    // setpriv executes the command in its own place, so pid is the download's own and a signal
    // sent to it reaches the download. Root's supplementary groups are cleared because they could
    // still grant access that nobody lacks.
    if (asNobody) argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argv.push_back(DOWNLOAD_AS);
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers are taken only once argv is complete: a later push_back could move the strings
    // and leave them dangling.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is opened in the child before setpriv runs, hence still as root. That is why the
    // output can go to the scene's top directory, where nobody may create nothing.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawn does not search PATH, so the first argument must be a path. After a failure pid
    // is unspecified; setting it to -1 makes Wait return -1 at once.
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Helper() {
    // The test matters: kill with pid -1 would signal every process root may reach.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status, or -1 when it did not end within the deadline (it is
  // killed then) or was killed.
  int Wait(std::chrono::seconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (pid > 0) {
      // With WNOHANG the call returns 0 while the child runs, which leads to the deadline check
      // and a short sleep.
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        // Once reaped, the number may be given to another process, so the destructor must not
        // signal it.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // pid stays positive here, so the destructor is what ends and reaps a child that overran its
      // deadline.
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  std::string Output() const { return ReadFile(outPath); }
};

// Looks at a symbolic link itself, not at what it names. On failure the test is marked failed and
// the caller gets a zeroed structure.
struct stat Lstat(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

mode_t CurrentUmask() {
  // The mask can only be read by setting it, so the old one is put back at once. It belongs to the
  // whole process: a file made by another thread in between would get 022.
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The scratch tree of one case: top (root's, 0755: nobody cannot create
// in it) and top/own (nobody's).
struct Scene {
  // Declared before own, whose initial value is built from it.
  ScratchDir top;
  std::string own;
  std::string content;  // what the server sends

  Scene() : own(top / "own") {
    // Others need search permission on top, or nobody could not reach own beneath it.
    fs::permissions(top.path(), fs::perms(0755));
    fs::create_directory(own);
    EXPECT_EQ(::chown(own.c_str(), kNobody, kNogroup), 0);
  }
  std::string In(const std::string& name) const { return own + "/" + name; }
  // A file of ours with the old contents, given to uid/gid with mode.
  std::string Old(const std::string& path, mode_t mode, uid_t uid = kNobody, gid_t gid = kNogroup) const {
    WriteFile(path, kOld);
    // chown comes before chmod because Linux clears the set-ID bits of an executable when its
    // owner is set. In the other order a 06755 file would start as 0755 and the cases about
    // dropped bits would prove nothing.
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::vector<std::string> OwnNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(own)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets callers compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// One row of the table. An empty name from setup means the case cannot be arranged on this machine
// and is left out; check runs only when the exit status was the expected one.
struct Case {
  const char* name;
  bool asNobody;
  std::function<std::string(Scene&)> setup;  // returns the local name
  int result;                                // 1, or 0 refused before anything was sent
  std::function<void(Scene&, const std::string& local)> check;
};

// Digests keep a failure's message short.
void IsNew(Scene& s, const std::string& path) { EXPECT_EQ(Digest(ReadFile(path)), Digest(s.content)) << path; }
void IsOld(Scene&, const std::string& path) { EXPECT_EQ(ReadFile(path), kOld) << path; }

// Built on the first call and shared by later ones. The lambdas capture nothing, so what a case
// changes lives in its Scene alone.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"new file: mode of any new file", true, [](Scene& s) { return s.In("fresh"); }, 1,
       [](Scene& s, const std::string& local) {
         IsNew(s, local);
         // The child inherits this process's mask, so it can be computed here: with 022 the
         // expected mode is 0666 & ~022 = 0644.
         EXPECT_EQ(Lstat(local).st_mode & 07777, 0666u & ~CurrentUmask());
         EXPECT_EQ(Lstat(local).st_uid, kNobody);
         EXPECT_EQ(s.OwnNames(), std::vector<std::string>{"fresh"});
       }},
      {"read-only file refuses", true, [](Scene& s) { return s.Old(s.In("ro"), 0444); }, 0, IsOld},
      {"writable file in a directory the user cannot write", true,
       [](Scene& s) { return s.Old(s.top / "mine", 0644); }, 1,
       [](Scene& s, const std::string& local) {
         IsNew(s, local);
         // Exactly these two names also shows that no temporary file stayed behind; the test
         // removes out.txt before the check.
         EXPECT_EQ(s.top.Names(), (std::vector<std::string>{"mine", "own"}));
       }},
      {"new file in a directory the user cannot write refuses", true, [](Scene& s) { return s.top / "none"; }, 0,
       [](Scene&, const std::string& local) { EXPECT_FALSE(fs::exists(fs::symlink_status(local))); }},
      {"missing directory refuses", true, [](Scene& s) { return s.In("no/such"); }, 0,
       [](Scene& s, const std::string&) { EXPECT_TRUE(s.OwnNames().empty()); }},
      {"symbolic link is written through", true,
       [](Scene& s) {
         s.Old(s.In("real"), 0640);
         // A relative target is resolved from the link's own directory, so this names the file
         // beside it.
         fs::create_symlink("real", s.In("link"));
         return s.In("link");
       },
       1,
       [](Scene& s, const std::string& local) {
         EXPECT_TRUE(fs::is_symlink(local));
         IsNew(s, s.In("real"));
         EXPECT_EQ(Lstat(s.In("real")).st_mode & 07777, 0640u);
         EXPECT_EQ(s.OwnNames(), (std::vector<std::string>{"link", "real"}));
       }},
      {"dangling symbolic link creates the file it names", true,
       [](Scene& s) {
         fs::create_symlink("later", s.In("dangle"));
         return s.In("dangle");
       },
       1,
       [](Scene& s, const std::string& local) {
         EXPECT_TRUE(fs::is_symlink(local));
         IsNew(s, s.In("later"));
       }},
      {"hard link keeps its partner", true,
       [](Scene& s) {
         s.Old(s.In("a"), 0644);
         fs::create_hard_link(s.In("a"), s.In("b"));
         return s.In("a");
       },
       1,
       [](Scene& s, const std::string&) {
         // The download wrote to a and the content is read through b: replacing a by a renamed
         // file would leave b with the old contents and the two with different inodes.
         IsNew(s, s.In("b"));
         EXPECT_EQ(Lstat(s.In("a")).st_ino, Lstat(s.In("b")).st_ino);
         EXPECT_EQ(s.OwnNames(), (std::vector<std::string>{"a", "b"}));
       }},
      {"set-user-ID and set-group-ID bits are dropped", true, [](Scene& s) { return s.Old(s.In("suid"), 06755); },
       1,
       [](Scene& s, const std::string& local) {
         IsNew(s, local);
         // Of 06755 the 06000 part must go and the 0755 part stay.
         EXPECT_EQ(Lstat(local).st_mode & 07777, 0755u);
       }},
      {"another user's file in a sticky directory", true,
       [](Scene& s) {
         const std::string shared = s.top / "shared";
         fs::create_directory(shared);
         // With the sticky bit nobody may create files here but not rename over or remove root's.
         // The 0666 file can thus only be updated in place, and so keeps its owner.
         fs::permissions(shared, fs::perms(01777));
         return s.Old(shared + "/theirs", 0666, 0, 0);
       },
       1,
       [](Scene& s, const std::string& local) {
         IsNew(s, local);
         EXPECT_EQ(Lstat(local).st_uid, 0u);
         EXPECT_EQ(fs::path(local).parent_path().filename(), "shared");
         EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(local).parent_path()), fs::directory_iterator()), 1);
       }},
      {"name of 255 bytes replaced", true, [](Scene& s) { return s.Old(s.In(std::string(255, 'n')), 0644); }, 1,
       [](Scene& s, const std::string& local) { IsNew(s, local); }},
      {"name of 250 bytes created", true, [](Scene& s) { return s.In(std::string(250, 'c')); }, 1,
       [](Scene& s, const std::string& local) {
         IsNew(s, local);
         // A 250-byte name leaves five bytes of the usual limit of 255, little room for a
         // temporary name built by adding to it.
         EXPECT_EQ(s.OwnNames().size(), 1u);
       }},
      {"name longer than the file system takes refuses", true, [](Scene& s) { return s.In(std::string(256, 'l')); }, 0,
       [](Scene& s, const std::string&) { EXPECT_TRUE(s.OwnNames().empty()); }},
      {"pipe is written directly", true,
       [](Scene& s) {
         EXPECT_EQ(::mkfifo(s.In("fifo").c_str(), 0666), 0);
         EXPECT_EQ(::chown(s.In("fifo").c_str(), kNobody, kNogroup), 0);
         return s.In("fifo");
       },
       1,
       [](Scene&, const std::string& local) { EXPECT_TRUE(S_ISFIFO(Lstat(local).st_mode)); }},
      {"device is written directly", true,
       [](Scene& s) {
         // Making a device node can be refused even to root, as in a container; the empty name
         // then skips the case.
         if (::mknod(s.In("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return std::string();
         // mknod's mode is reduced by the umask, and the node belongs to root, so nobody needs the
         // write bit for others restored.
         EXPECT_EQ(::chmod(s.In("null").c_str(), 0666), 0);
         return s.In("null");
       },
       1, [](Scene&, const std::string& local) { EXPECT_TRUE(S_ISCHR(Lstat(local).st_mode)); }},
      {"root keeps another user's owner, group and mode", false,
       [](Scene& s) { return s.Old(s.In("theirs"), 0640); }, 1,
       [](Scene& s, const std::string& local) {
         IsNew(s, local);
         const struct stat st = Lstat(local);
         // A replacement file made by root would belong to root, so owner, group and mode must
         // have been carried over or the file written in place.
         EXPECT_EQ(st.st_uid, kNobody);
         EXPECT_EQ(st.st_gid, kNogroup);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
       }},
      {"root writes a read-only file as a plain write does", false,
       [](Scene& s) { return s.Old(s.In("ro"), 0444, 0, 0); }, 1,
       [](Scene& s, const std::string& local) {
         IsNew(s, local);
         EXPECT_EQ(Lstat(local).st_mode & 07777, 0444u);
       }},
      {"root drops set-user-ID too", false, [](Scene& s) { return s.Old(s.In("suid"), 06755, 0, 0); }, 1,
       [](Scene& s, const std::string& local) {
         IsNew(s, local);
         EXPECT_EQ(Lstat(local).st_mode & 07777, 0755u);
       }},
      {"root: hard link keeps its partner", false,
       [](Scene& s) {
         s.Old(s.In("a"), 0644, 0, 0);
         fs::create_hard_link(s.In("a"), s.In("b"));
         return s.In("a");
       },
       1, [](Scene& s, const std::string&) { IsNew(s, s.In("b")); }},
      {"root: device is written directly", false,
       [](Scene& s) {
         if (::mknod(s.In("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) return std::string();
         return s.In("null");
       },
       1, [](Scene&, const std::string& local) { EXPECT_TRUE(S_ISCHR(Lstat(local).st_mode)); }},
  };
  return cases;
}

// The pipe's reader, open before the download starts (so that the
// download's open does not wait) and reading until the download has ended.
class PipeReader {
 public:
  // Without O_NONBLOCK this open would wait for a writer, which is started only after the reader
  // exists.
  explicit PipeReader(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK)) {
    m_thread = std::thread([this] {
      char buf[4096];
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (m_fd >= 0 && std::chrono::steady_clock::now() < end) {
        // Returns 0 when no writer has the pipe open, before the download as well as after it, and
        // -1 when a writer has sent nothing yet. Neither can end the loop by itself; m_done must
        // be set too.
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n > 0) {
          m_read.append(buf, static_cast<size_t>(n));
        } else if (m_done) {
          break;
        } else {
          std::this_thread::sleep_for(2ms);
        }
      }
    });
  }
  // What came through once the writer is gone.
  std::string Finish() {
    // Call this after the download has ended. The join comes before m_read is used, so the string
    // needs no lock.
    m_done = true;
    m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    return m_read;
  }
  ~PipeReader() {
    // Destroying a thread that is still joinable would terminate the program, for instance when a
    // test leaves early.
    if (m_thread.joinable()) Finish();
  }

 private:
  int m_fd;
  std::atomic<bool> m_done{false};
  std::string m_read;
  std::thread m_thread;
};

// Which way the download goes and what kind of temporary file it may use.
struct Way {
  const char* name;
  std::vector<std::string> options;  // for download_as
};

void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

class DownloadTargets : public ::testing::TestWithParam<Way> {};

TEST_P(DownloadTargets, SucceedsExactlyWhereAPlainWriteWould) {
  if (auto why = WhyNotRoot(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const Way& way = GetParam();
  PyFtpd server;
  const std::string content = transfertest::RandomBytes(70000, 11);
  WriteFile(server.root() / "new.bin", content);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.content = content;
    const std::string local = c.setup(scene);
    if (local.empty()) {
      std::printf("note: %s: not possible here, left out\n", c.name);
      continue;
    }
    std::vector<std::string> args = {server.host(), std::to_string(server.port()), server.user(),
                                     server.password(), "new.bin", local};
    args.insert(args.end(), way.options.begin(), way.options.end());
    struct stat before{};
    std::unique_ptr<PipeReader> reader;
    // The reader must exist before the Helper below starts. A target that is not there yet fails
    // lstat and gets none.
    if (::lstat(local.c_str(), &before) == 0 && S_ISFIFO(before.st_mode)) reader = std::make_unique<PipeReader>(local);
    Helper helper(args, c.asNobody, scene.top / "out.txt");
    const int status = helper.Wait();
    const std::string piped = reader ? reader->Finish() : "";
    const std::string out = helper.Output();
    fs::remove(scene.top / "out.txt");
    // The exit status turns the result round: result 1 is status 0 and result 0 is status 1. A
    // failed logon (2) or a timeout (-1) matches neither.
    EXPECT_EQ(status, c.result == 1 ? 0 : 1) << out << server.log();
    if (status != (c.result == 1 ? 0 : 1)) continue;
    // A refusal comes before anything is sent: the last reply is the logon's.
    if (c.result == 0 && way.options != std::vector<std::string>{"oneshot"}) {
      // download_as prints the result and then the last reply, so "0 230" is a refusal with the
      // logon as the last exchange. The one-shot client prints the number alone and is exempt.
      EXPECT_EQ(out.substr(0, 5), "0 230") << out;
      EXPECT_NE(out.find("cannot be written"), std::string::npos) << out;
    }
    if (reader) {
      EXPECT_EQ(Digest(piped), Digest(content));
    }
    c.check(scene, local);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, DownloadTargets,
                         ::testing::Values(Way{"Unnamed", {}}, Way{"Named", {"named"}}, Way{"OneShot", {"oneshot"}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DownloadTarget, RefusedServerLeavesNoNewFile) {
  if (auto why = WhyNotRoot(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PyFtpd server;
  for (bool asNobody : {true, false}) {
    Scene scene;
    Helper helper({server.host(), std::to_string(server.port()), server.user(), server.password(), "absent",
                   scene.In("absent")},
                  asNobody, scene.top / "out.txt");
    EXPECT_EQ(helper.Wait(), 1);
    // Here the last reply is the server's 550, not the logon's 230: the local target was accepted
    // and the request did go out.
    EXPECT_EQ(helper.Output().substr(0, 5), "0 550") << helper.Output();
    EXPECT_TRUE(scene.OwnNames().empty());
  }
}

// A process killed in the middle of a download leaves nothing: the content
// so far has no name.
TEST(DownloadTarget, KilledProcessLeavesNothing) {
  if (auto why = WhyNotRoot(); !why.empty()) GTEST_SKIP() << why;
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing target" : "new target");
    Scene scene;
    const std::string local = existing ? scene.Old(scene.In("t"), 0644) : scene.In("t");
    testsupport::FakeFtpServer srv;
    srv.SetStepTimeout(20s);
    srv.ListenPassive()
        .Send("220 hi\r\n")
        .Expect("USER u")
        .Send("331 pw\r\n")
        .Expect("PASS p")
        .Send("230 in\r\n")
        .Expect("TYPE I")
        .Send("200 ok\r\n")
        .Expect("PASV")
        .Send("227 Entering Passive Mode ({PASV})\r\n")
        .Expect("RETR f")
        .AcceptData()
        .Send("150 here\r\n")
        .SendData(std::string(100000, 'x'))
        .Sleep(15s);
    srv.Start();
    Helper helper({"127.0.0.1", std::to_string(srv.port()), "u", "p", "f", local}, true, scene.top / "out.txt");
    // Wait until the data is on its way, then a little longer for it to land.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (srv.transcript().size() < 5 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    // Five is the number of commands the script expects: USER, PASS, TYPE, PASV and RETR. Stopping
    // here also keeps the kill below from running with pid -1 when the spawn failed.
    ASSERT_EQ(srv.transcript().size(), 5u);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(helper.pid, SIGTERM), 0);
    // -1 because a signal ended the process; 0 or 1 would mean the download finished by itself,
    // though the script holds the transfer open for 15 seconds.
    EXPECT_EQ(helper.Wait(), -1);
    // The helper's out.txt lies in top, not in own, so only the target or a leftover could appear
    // here.
    EXPECT_EQ(scene.OwnNames(), existing ? std::vector<std::string>{"t"} : std::vector<std::string>{});
    if (existing) {
      EXPECT_EQ(ReadFile(local), kOld);
    }
  }
}

}  // namespace
