// The velkftp command end to end: registration into a private registry, and
// whole sessions against a real FTP server, as a script would run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/objects/Registry.h"
#include "tests/contract/PrivateRegistry.h"
#include "tests/host/CommandRunner.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/RealServers.h"
#include "tests/support/TextLines.h"

namespace {

namespace fs = std::filesystem;
using hosttest::CommandResult;

// Both paths come from a build-time macro, so the tests run the command and module of this build,
// not whatever is on the search path.
const std::string kVelkftp = std::string(VELKFTP_BINARY_DIR) + "/velkftp";
const std::string kModule = std::string(VELKFTP_BINARY_DIR) + "/VelkFTP.so";
const std::string kClassKey = "CLSID\\{96F04E16-6B1B-4013-B8EB-22DAD19D7AC5}";

using hosttest::ReadFile;
using hosttest::WriteFile;

// Writes a string as a literal of the call language, doubling each inner quote: a"b becomes
// "a""b". Paths and passwords pasted into a call need this to stay one argument.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

using testsupport::Lines;

// A velkftp run and what must come of it.
struct RunCase {
  const char* what;
  std::vector<std::string> args;
  // Statuses used here: 0 success, 1 a failed registration, 2 a usage, lookup or call error, 6 not
  // connected, 7 timed out, 9 a refused logon, 10 a 550 from the server.
  int exitCode;
  // Standard output as whole lines, compared exactly. An empty result still prints its line, so
  // {""} means one empty result and {} means nothing was printed.
  std::vector<std::string> out;
  std::string err;  // part of standard error; "" for none at all
};

// Each child process gets DataHome() as its XDG_DATA_HOME, so what it registers lands in the
// registry that the test reads directly through registry:: calls, and successive runs within one
// test share it.
class VelkftpCommandTest : public PrivateRegistry {
 protected:
  // Takes args by value because the program's path is inserted in front. A run past 60 seconds is
  // recorded as a failure, yet the result is still returned so that the caller's checks can show
  // its output.
  CommandResult Velkftp(std::vector<std::string> args, const std::string& input = "", bool terminal = false) {
    args.insert(args.begin(), kVelkftp);
    CommandResult r = hosttest::RunCommand(args, {{"XDG_DATA_HOME", DataHome()}}, input, 60, terminal);
    EXPECT_FALSE(r.timedOut) << "velkftp did not finish";
    return r;
  }

  // ASSERT_EQ needs a void function and leaves only this helper, so a failed registration marks
  // the test as failed but does not end the calling test.
  void Register() {
    CommandResult r = Velkftp({"register", kModule});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // Does not register the module itself: a case that reaches an operation or property needs
  // Register() to have run first. Each case is a process of its own, so no property or connection
  // carries over to the next.
  void ExpectRun(const RunCase& c) {
    SCOPED_TRACE(c.what);
    CommandResult r = Velkftp(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(Lines(r.out), c.out) << r.out;
    // Searching for an empty string would match any output, so the case that expects silence needs
    // an exact comparison.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
};

TEST_F(VelkftpCommandTest, RegisterAndUnregister) {
  CommandResult r = Velkftp({"register", kModule});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("registered " + fs::canonical(kModule).string()), std::string::npos) << r.out;
  std::string path;
  ASSERT_EQ(registry::GetValue(kClassKey + "\\InprocServer32", "", &path), S_OK);
  EXPECT_EQ(path, fs::canonical(kModule).string());

  // Twice leaves one set of keys.
  std::vector<std::string> before;
  // The key lists are compared as vectors, so the second registration may neither add a key nor
  // change their order.
  ASSERT_EQ(registry::EnumKeys(kClassKey, &before), S_OK);
  ASSERT_EQ(Velkftp({"register", kModule}).exitCode, 0);
  std::vector<std::string> after;
  ASSERT_EQ(registry::EnumKeys(kClassKey, &after), S_OK);
  EXPECT_EQ(after, before);

  r = Velkftp({"unregister", kModule});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // S_FALSE is itself a success code, so these checks compare exact values: S_FALSE for a key that
  // is gone, S_OK for one that exists. The shared CLSID parent must outlive the removal of the
  // class beneath it.
  EXPECT_EQ(registry::KeyExists(kClassKey), S_FALSE);
  EXPECT_EQ(registry::KeyExists("CLSID"), S_OK);
  EXPECT_EQ(registry::KeyExists("VelkFTP.Functions"), S_FALSE);

  // With the keys gone, the run fails at looking up the class, before any call is made.
  r = Velkftp({"run", "Close"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("VelkFTP.Functions is not registered"), std::string::npos) << r.err;

  // Unregistering again (nothing registered) still succeeds.
  EXPECT_EQ(Velkftp({"unregister", kModule}).exitCode, 0);
}

TEST_F(VelkftpCommandTest, ADamagedRegistryIsReportedAndKept) {
  // This is where the command keeps its registry below the private data home. Nothing has been
  // registered yet, so the directories must be made by hand.
  const fs::path file = m_dir / "data" / "velkftp" / "classes.reg";
  fs::create_directories(file.parent_path());
  WriteFile(file, "not a registry\n");
  CommandResult r = Velkftp({"register", kModule});
  // The module loads and its registration function fails, which gives 1; the run below cannot get
  // its object at all, which gives 2.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("DllRegisterServer"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("damaged at line 1"), std::string::npos) << r.err;
  r = Velkftp({"run", "Close"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("cannot look up VelkFTP.Functions"), std::string::npos) << r.err;
  // Unregistering cannot change a registry it cannot read, and says so.
  r = Velkftp({"unregister", kModule});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("nothing was unregistered"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("damaged at line 1"), std::string::npos) << r.err;
  // Neither of the registration commands nor the run may rewrite the file, even though each of
  // them met the damage.
  EXPECT_EQ(ReadFile(file), "not a registry\n");
}

// The version printed is the one the module file carries, which is the
// contract's version block.
TEST_F(VelkftpCommandTest, VersionComesFromTheModule) {
  std::string block = ReadFile(fs::path(VELKFTP_SOURCE_DIR) / "contract" / "VelkFTP.rc");
  block = block.substr(block.find(" FILEVERSION ") + 13);
  block = block.substr(0, block.find('\n'));
  for (char& c : block)
    if (c == ',') c = '.';
  const std::string module = fs::canonical(kModule).string();
  const std::string expected = "VelkFTP " + block + " (" + module + ")\n";

  // Without a path the module is found through its registration, so this fails until Register()
  // below; with a path, as in the next run, no registration is needed.
  CommandResult r = Velkftp({"--version"});
  EXPECT_EQ(r.exitCode, 2) << "nothing registered yet";
  EXPECT_NE(r.err.find("not registered"), std::string::npos) << r.err;
  r = Velkftp({"--version", module});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  Register();
  r = Velkftp({"--version"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  // The command's own binary serves as a file that exists but holds no version block.
  r = Velkftp({"--version", kVelkftp});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("carries no version"), std::string::npos) << r.err;
}

TEST_F(VelkftpCommandTest, UsageAndModuleErrors) {
  // A file that exists but is no shared library, to set beside missing.so, which does not exist.
  WriteFile(m_dir / "not-a-module.so", "plain text");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* err;
  };
  // None of these cases needs a registered module, so Register() is not called. The libm case
  // loads properly and fails only at the missing export, which separates that error from "cannot
  // load".
  const Case kCases[] = {
      {{}, 2, "no command given"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"register"}, 2, "register needs exactly one MODULE"},
      {{"register", (m_dir / "missing.so").string()}, 2, "cannot load"},
      {{"register", (m_dir / "not-a-module.so").string()}, 2, "cannot load"},
      {{"register", "/lib/x86_64-linux-gnu/libm.so.6"}, 2, "exports no DllRegisterServer"},
      {{"run", "--bogus"}, 2, "unknown option --bogus"},
      {{"run", "--timeout"}, 2, "--timeout needs a number of seconds"},
      {{"run", "--timeout", "-3", "Close"}, 2, "a whole number of seconds from 0 up, not '-3'"},
      {{"run", "--timeout", "5s", "Close"}, 2, "not '5s'"},
  };
  for (const Case& c : kCases) {
    CommandResult r = Velkftp(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  CommandResult help = Velkftp({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* part : {"register MODULE", "--keep-going", "--version", "--trace", "--timeout SECONDS", "name:=value",
                           "Timeout = 30", "LastError", "ReturnMessage", "example"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
}

TEST_F(VelkftpCommandTest, PropertiesAreAssignedAsScriptsAssignThem) {
  Register();
  // Assignments print nothing and reads print one line each, so the first case makes six calls and
  // expects three lines. In the refused case the read that follows must not run, hence no output.
  const RunCase kCases[] = {
      {"assigned and read back",
       {"run", "Timeout = 30", "Timeout", "LogFile = \"\"", "LogFile", "Security=1", "Security"},
       0, {"30", "", "1"}, ""},
      {"--timeout before the first call", {"run", "--timeout", "7", "Timeout"}, 0, {"7"}, ""},
      {"a refused value stops the run with the object's reason", {"run", "Timeout = -1", "Timeout"}, 2, {},
       "call 1 (Timeout): Timeout refused: -1 is negative"},
      {"a read-only property", {"run", "ReturnMessage = \"x\""}, 2, {}, "ReturnMessage cannot be assigned"},
      {"a method", {"run", "Close = 1"}, 2, {}, "Close cannot be assigned"},
      {"an unknown property", {"run", "Timeuot = 1"}, 2, {}, "unknown property Timeuot"},
      {"a value of the wrong kind", {"run", "Timeout = \"soon\""}, 2, {}, "type mismatch in the value assigned"},
  };
  for (const RunCase& c : kCases) ExpectRun(c);
}

// Adds a live FTP server to the registered command. Tests reach its files through root(), so they
// can check what a session did on the server's side and not just what the command reported.
class VelkftpSessionTest : public VelkftpCommandTest {
 protected:
  void SetUp() override {
    // A skip here leaves m_server null and the test body does not run. TearDown still does, and
    // resetting a null pointer is harmless.
    if (auto why = testsupport::PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    VelkftpCommandTest::SetUp();
    Register();
    m_server = std::make_unique<testsupport::PyFtpd>();
  }
  void TearDown() override {
    m_server.reset();
    VelkftpCommandTest::TearDown();
  }

  // As text, because the port is pasted into the calls.
  std::string Port() const { return std::to_string(m_server->port()); }

  std::unique_ptr<testsupport::PyFtpd> m_server;
};

TEST_F(VelkftpSessionTest, ASessionWithDefaultsFromTheCommandLine) {
  // Only host and port given: anonymous logon with the declared defaults,
  // then the reply to Connect's TYPE I. The anonymous user may not write.
  CommandResult r = Velkftp({"run", "Connect \"127.0.0.1\", " + Port(), "ReturnMessage", "GetCurrentDirectory",
                             "ExecuteCommand \"MKD made\"", "Close"});
  ASSERT_EQ(r.exitCode, 0) << r.err << "\nserver:\n" << m_server->log();
  const std::vector<std::string> out = Lines(r.out);
  // Four results for five calls, since Close prints nothing. This must be an ASSERT because the
  // lines below index into the vector.
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0], "1");
  EXPECT_EQ(out[1].substr(0, 4), "200 ");
  EXPECT_EQ(out[2], "/");
  // ExecuteCommand returns the server's reply as its result, whatever the code, so a 550 here
  // leaves the exit status at 0, unlike a failed SetCurrentDirectory.
  EXPECT_EQ(out[3].substr(0, 4), "550 ");
  EXPECT_FALSE(fs::exists(m_server->root() / "made"));
  EXPECT_EQ(r.err, "");
}

TEST_F(VelkftpSessionTest, NamedArgumentsDirectoriesAndTransfersFromStandardInput) {
  std::string bytes;
  // 7 is odd, so i * 7 modulo 256 passes through every byte value once in each 256 steps, 16 times
  // in all. The data therefore holds NUL, CR and LF, and a transfer that converted line ends would
  // change it.
  for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 7) & 0xff);
  fs::create_directory(m_server->root() / "sub");
  // The different endings, "down" and "up", keep the two files apart, so a transfer that delivered
  // the wrong one would show.
  WriteFile(m_server->root() / "sub" / "down.bin", bytes + "down");
  const fs::path upload = m_dir / "up.bin";
  const fs::path download = m_dir / "got.bin";
  WriteFile(upload, bytes + "up");

  // Covers a comment line, a blank line and a comment after a call, none of which may yield a
  // result. The upload leaves the mode at its default and the download asks for passive.
  const std::string script =
      "' a whole session, one call per line\n"
      "Connect host:=\"127.0.0.1\", port:=" + Port() + ", username:=" + Quoted(m_server->user()) +
      ", password:=" + Quoted(m_server->password()) + "\n"
      "\n"
      "SetCurrentDirectory \"sub\"\n"
      "GetCurrentDirectory\n"
      "PutFile " + Quoted(upload.string()) + ", \"up.bin\"   ' active, binary by default\n"
      "GetFile \"down.bin\", " + Quoted(download.string()) + ", passive:=1\n"
      "ExecuteCommand \"SIZE up.bin\"\n"
      "Close\n";
  CommandResult r = Velkftp({"run"}, script);
  ASSERT_EQ(r.exitCode, 0) << r.err << "\nserver:\n" << m_server->log();
  // One line for each call but Close. The size is 4096 bytes plus the two of "up", so the last
  // line reads "213 4098".
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"1", "1", "/sub", "1", "1", "213 " + std::to_string(bytes.size() + 2)}))
      << r.out;
  EXPECT_EQ(ReadFile(m_server->root() / "sub" / "up.bin"), bytes + "up");
  EXPECT_EQ(ReadFile(download), bytes + "down");
}

TEST_F(VelkftpSessionTest, ExitStatusAndMessages) {
  const std::string connectBad = "Connect \"127.0.0.1\", " + Port() + ", \"alice\", \"wrong\"";
  // A failing call ends the run, so the first case prints only Connect's 0 and never reaches
  // ReturnMessage; with --keep-going both calls run and the status is still 9. Columns count from
  // 1 within the call: in GetFile "a the name fills 1 to 7, the space is 8 and the open quote is
  // 9. Messages show the first argument of most calls, but for ExecuteCommand just the verb, since
  // the rest may be a password.
  const RunCase kCases[] = {
      {"an operation result 0 stops the run", {"run", connectBad, "ReturnMessage"}, 9, {"0"}, "530 "},
      {"unless --keep-going", {"run", "--keep-going", connectBad, connectBad}, 9, {"0", "0"},
       "call 2 (Connect \"127.0.0.1\") returned 0: "},
      {"parameter count", {"run", "ReturnMessage", "Close 1", "ReturnMessage"}, 2, {""},
       "call 2 (Close 1): wrong number of arguments (1 given)"},
      {"missing required argument", {"run", "Connect"}, 2, {}, "wrong number of arguments (0 given)"},
      {"skipped required argument", {"run", "PutFile , \"b\""}, 2, {}, "argument 1 is required"},
      {"an unknown name is not echoed (it may be a password)", {"run", "Conect \"h\""}, 2, {}, "call 1: unknown operation"},
      {"unknown parameter name", {"run", "Connect host:=\"h\", bogus:=1"}, 2, {}, "no parameter named bogus"},
      {"syntax", {"run", "GetFile \"a"}, 2, {}, "call 1 (GetFile): column 9: string without a closing"},
      {"names ignore case", {"run", "returnmessage", "RETURNMESSAGE"}, 0, {"", ""}, ""},
      {"shell quotes are a comment, and the message says so", {"run", "PutFile 'a', 'b'"}, 2, {},
       "call 1 (PutFile): wrong number of arguments (0 given) (a ' starts a comment, at column 9: strings are "
       "written in double quotes"},
      {"a failure names the call and its file", {"run", "GetFile \"missing.txt\", \"x\""}, 6, {"0"},
       "call 1 (GetFile \"missing.txt\") returned 0: not connected"},
      {"a command is named by its verb only", {"run", "ExecuteCommand \"PASS hunter2\""}, 6, {""},
       "call 1 (ExecuteCommand \"PASS ...\") gave no text: "},
      {"an operation's reason is LastError", {"run", "SetCurrentDirectory \"a\nb\""}, 2, {"0"},
       "call 1 (SetCurrentDirectory \"a\\x0ab\") returned 0: directory refused: it holds a line break"},
  };
  for (const RunCase& c : kCases) ExpectRun(c);
}

// A password in a call that cannot be parsed stays out of the message.
TEST_F(VelkftpCommandTest, ASyntaxErrorShowsNoArgument) {
  Register();
  // The stray x after the last string is what makes the line unparsable. The message may give the
  // operation's name and a column, but none of the text.
  CommandResult r = Velkftp({"run"}, "Connect \"127.0.0.1\", 21, \"u\", \"hunter2\" x\n");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("line 1 (Connect): column"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  // Nor is a word that is no operation: it may be a password typed on the
  // wrong line.
  r = Velkftp({"run"}, "Hunter2\nHunter2 x\n");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("line 1: unknown operation"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Hunter2"), std::string::npos) << r.err;
  r = Velkftp({"run", "--keep-going"}, "Hunter2 x\n");
  EXPECT_NE(r.err.find("line 1: column"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Hunter2"), std::string::npos) << r.err;
}

// Server text reaches a file or pipe byte for byte; on a terminal its
// control characters are shown, not obeyed, the trace's included. Results
// and messages arrive in order, each as its call ends.
TEST(VelkftpOutput, ServerTextOnATerminalIsEscaped) {
  // Holds a window title sequence, a clear-screen sequence and the one-byte form of ESC [. The
  // literal is split after \x9b because a hex escape takes in all the hex digits that follow and
  // would swallow the 1.
  const std::string title = "\x1b]0;owned\x07\x1b[2J\x9b" "1m ok";
  // The carriage return is part of the text: the server adds its own CR LF after it, so the reply
  // holds one CR more than its line ending.
  const std::string refusal = "550 \x1b[31mno\r";
  const std::string message = "velkftp: call 3 (SetCurrentDirectory \"x\") returned 0: ";
  const std::string escapedResults = "1\n200 \\x1b]0;owned\\x07\\x1b[2J\\x9b1m ok\n0\n";
  // On a terminal both output streams arrive together in r.out, which is why the terminal checks
  // below look for the error message there and not in r.err.
  const struct {
    const char* name;
    bool terminal, trace;
  } kWays[] = {{"pipe", false, false}, {"terminal", true, false}, {"terminal with trace", true, true}};
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.name);
    // mkdtemp writes the chosen name into this array, so it must be writable. This test has no
    // fixture, so each way makes, registers into and removes a data home of its own.
    char pattern[] = "/tmp/velkftp-tty-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string data = std::string(pattern) + "/data";
    const std::vector<std::pair<std::string, std::string>> env = {{"XDG_DATA_HOME", data}};
    ASSERT_EQ(hosttest::RunCommand({kVelkftp, "register", kModule}, env, "").exitCode, 0);
    testsupport::FakeFtpServer srv;
    // The exchange in the order the client must follow: anonymous logon without a password prompt,
    // then TYPE I, whose reply carries the hostile title and becomes ReturnMessage.
    srv.Send("220 hi\r\n").Expect("USER anonymous").Send("230 in\r\n").Expect("TYPE I").Send("200 " + title + "\r\n");
    srv.Expect("CWD x").Send(refusal + "\r\n").WaitForClientClose().Start();
    std::vector<std::string> args = {kVelkftp, "run"};
    if (way.trace) args.push_back("--trace");
    for (const std::string& call :
         {"Connect \"127.0.0.1\", " + std::to_string(srv.port()), std::string("ReturnMessage"),
          std::string("SetCurrentDirectory \"x\"")})
      args.push_back(call);
    const CommandResult r = hosttest::RunCommand(args, env, "", 60, way.terminal);
    EXPECT_TRUE(srv.Verify());
    EXPECT_EQ(r.exitCode, 10) << "a 550: the server refused, permanently";
    if (!way.terminal) {
      // Through a pipe the control bytes must come out unchanged, since a script may want the
      // reply exactly as sent.
      EXPECT_EQ(r.out, "1\n200 " + title + "\n0\n");
      EXPECT_EQ(r.err.substr(0, message.size()), message) << r.err;
      EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    } else {
      // None of these bytes may reach the terminal raw, not even the lone CR, which could move the
      // cursor back over text already shown.
      EXPECT_EQ(r.out.find_first_of("\x1b\x07\x9b\r"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("550 \\x1b[31mno\\x0d"), std::string::npos) << r.out;
      if (way.trace) {
        EXPECT_NE(r.out.find("< 200 \\x1b]0;owned\\x07"), std::string::npos) << r.out;
      } else {
        // Checked as one prefix, which proves the order as well: the three results, then the
        // message of the call that failed. With the trace on, its lines fall in between, so that
        // way is searched instead.
        EXPECT_EQ(r.out.substr(0, escapedResults.size() + message.size()), escapedResults + message) << r.out;
      }
    }
    // The overload with an error code does not throw, so a failed cleanup cannot fail the test.
    std::error_code ec;
    fs::remove_all(pattern, ec);
  }
}

TEST_F(VelkftpSessionTest, TraceShowsTheExchangeWithThePasswordMasked) {
  CommandResult r = Velkftp({"run", "--trace",
                             "Connect \"127.0.0.1\", " + Port() + ", " + Quoted(m_server->user()) + ", " +
                                 Quoted(m_server->password()),
                             "ExecuteCommand \"NOOP\"", "Close"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 2u) << "results only on standard output: " << r.out;
  EXPECT_EQ(r.err.find(m_server->password()), std::string::npos) << r.err;
  std::vector<std::string> sent;
  for (const std::string& line : Lines(r.err)) {
    // The trace marks commands sent with " > " and replies with " < ". Skipping the three
    // characters of the mark leaves the command itself, such as "TYPE I".
    const size_t mark = line.find(" > ");
    if (mark != std::string::npos) sent.push_back(line.substr(mark + 3));
  }
  // The whole list is compared, so an extra command or a wrong order fails as well. QUIT comes
  // from Close.
  EXPECT_EQ(sent, (std::vector<std::string>{"USER " + std::string(m_server->user()), "PASS ****", "TYPE I", "NOOP", "QUIT"}))
      << r.err;
  EXPECT_NE(r.err.find(" < 230"), std::string::npos) << r.err;
}

TEST_F(VelkftpSessionTest, AListingPrintsItsLines) {
  fs::create_directory(m_server->root() / "pub");
  // The sizes differ, 1 and 2 bytes, so that the detailed lines can be told apart, and one name
  // holds a space, which must not split it.
  WriteFile(m_server->root() / "pub" / "one.txt", "1");
  WriteFile(m_server->root() / "pub" / "two words.txt", "22");
  CommandResult r = Velkftp({"run", "Connect \"127.0.0.1\", " + Port() + ", " + Quoted(m_server->user()) + ", " +
                                        Quoted(m_server->password()),
                             "ListDirectory \"pub\", 1", "ListDirectory \"pub\", 0, details:=1", "Close"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> out = Lines(r.out);
  // Connect's result, then two lines for each of the two listings.
  ASSERT_EQ(out.size(), 5u) << r.out;
  for (std::string& line : out)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  // The test relies on no order from the server, so each listing is sorted within its own range,
  // leaving out[0] in place. Detailed lines start with type and size, so "file", tab, 1 sorts
  // ahead of "file", tab, 2.
  std::sort(out.begin() + 1, out.begin() + 3);
  std::sort(out.begin() + 3, out.end());
  EXPECT_EQ(out[1], "one.txt");
  EXPECT_EQ(out[2], "two words.txt");
  EXPECT_EQ(out[3].substr(0, 7), "file\t1\t") << out[3];
  EXPECT_EQ(out[3].substr(out[3].size() - 8), "\tone.txt") << out[3];
  EXPECT_EQ(out[4].substr(0, 7), "file\t2\t") << out[4];
}

TEST_F(VelkftpCommandTest, TimeoutBoundsAServerThatNeverGreets) {
  Register();
  testsupport::FakeFtpServer silent;
  // The server accepts but stays silent for 6 seconds. That is longer than the 4.5 allowed below,
  // so a command that ignored its limit and waited for the server would fail the check.
  silent.Sleep(std::chrono::seconds(6)).Start();
  // A steady clock, so that a change of the system time cannot distort the measurement, which also
  // includes starting the process.
  const auto began = std::chrono::steady_clock::now();
  CommandResult r = Velkftp({"run", "--timeout", "1", "Connect \"127.0.0.1\", " + std::to_string(silent.port())});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(r.exitCode, 7) << r.err;
  // A timeout is an ordinary failed operation: Connect still prints its 0, and the reason goes to
  // standard error.
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"0"});
  EXPECT_NE(r.err.find("timed out after 1 s"), std::string::npos) << r.err;
  EXPECT_LT(seconds, 4.5) << "a limit of 1 s, with room for a loaded machine";
}

}  // namespace
