// What IFunctions2 adds to the object: LastError after each kind of
// failure, and the protocol log with its secrets masked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ProtocolLog.h"
#include "tests/automation/ObjectHarness.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/RealServers.h"
#include "tests/support/TextLines.h"

using namespace objtest;
using testsupport::FakeFtpServer;

namespace {

// Success here says only that the path was accepted. A path that cannot be opened also gives S_OK
// and is reported later through LastError.
void SetLogFile(IFunctions2& object, const std::string& path) {
  UniqueBstr text = MakeBstr(U(path));
  EXPECT_EQ(object.put_LogFile(text.get()), S_OK);
}

// A new object whose exchange goes to the log at path.
ObjectPtr LoggingTo(const std::filesystem::path& path) {
  // The log is named before any connection is made, so the server's greeting is already in it.
  ObjectPtr object = NewObject();
  SetLogFile(*object, path.string());
  return object;
}

using testsupport::Lines;

// --- LastError: one row per kind of failure ---------------------------------

struct ReasonCase {
  const char* name;
  // The server side; null when the failure comes before any connection.
  std::function<void(FakeFtpServer&)> script;
  // Runs the operations; gives the last one's result as text.
  std::function<std::string(TestObject&, uint16_t port, const Scratch&)> act;
  // Kept as text because the operations differ in what they return: numbers and HRESULTs go
  // through std::to_string, while directory names and replies are compared as they are.
  std::string result;
  // What LastErrorCode gives then: the failure's class.
  int code;
  // Parts LastError must hold, in this order ({} for an empty LastError).
  std::vector<std::string> reason;
  // Text LastError must not hold (a secret handed to the call).
  std::string never = "";
};
// Prints the row's name; the default would try to dump a struct full of function objects.
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

// Gives "1" for a logon and "0" for a failure. Callers that go on to another operation ignore it,
// since a failed logon shows in the script or in the later result.
std::string Connected(TestObject& o, uint16_t port) { return std::to_string(ConnectArgs(port)(o)); }
// After a logon: GetFile of x.bin into local, DeleteFile of x; the result as text.
std::string ConnectedGet(TestObject& o, uint16_t port, const std::filesystem::path& local) {
  // The result starts at -7, which no row expects, so a call that returns S_OK without setting it
  // is noticed. The HRESULT is S_OK even when the transfer fails; the failure is told by the 0 in
  // the result and by LastError.
  Connected(o, port);
  TextPool t;
  LONG r = -7;
  EXPECT_EQ(o.GetFile(t("x.bin"), VText(t(local.string())), VI4(1), VText(t("binary")), &r), S_OK);
  return std::to_string(r);
}
// Takes the scratch directory without using it, so that the function fits the act field and two
// rows can share it.
std::string ConnectedDelete(TestObject& o, uint16_t port, const Scratch&) {
  Connected(o, port);
  TextPool t;
  LONG r = -7;
  EXPECT_EQ(o.DeleteFile(t("x"), &r), S_OK);
  return std::to_string(r);
}

// As the rows show, the code names the stage or cause: 2 a refused argument, 3 a local file, 4
// name lookup, 5 connecting, 6 no connection, 7 a timeout, 8 TLS, 9 the logon, 10 a final refusal
// such as 550, 11 a temporary one such as 450, and 14 a reply that cannot be used. Rows without a
// script must fail before the server has to say anything.
const ReasonCase kReasons[] = {
    {"SuccessAfterARefusalLeavesItEmpty", [](FakeFtpServer& s) { AnonymousLogon(s).WaitForClientClose(); },
     [](TestObject& o, uint16_t port, const Scratch&) {
       // Fills LastError first, and the next line makes sure of it. Otherwise the empty text
       // expected after the logon would prove nothing about clearing.
       EXPECT_EQ(o.put_Timeout(-1), E_INVALIDARG);
       EXPECT_NE(LastError(o), "");
       return Connected(o, port);
     },
     "1", 0, {}},
    {"RefusedSettingValue", nullptr,
     [](TestObject& o, uint16_t, const Scratch&) { return std::to_string(o.put_Security(5)); },
     std::to_string(E_INVALIDARG), 2, {"Security refused: 5"}},
    {"LineBreakInAnArgument", nullptr,
     [](TestObject& o, uint16_t, const Scratch&) { return std::to_string(SetCurrentDirectory(o, u"pub\r\nDELE x")); },
     "0", 2, {"directory refused", "line break"}},
    {"LineBreakInAPasswordNamesTheArgumentOnly", nullptr,
     [](TestObject& o, uint16_t port, const Scratch&) {
       // Sent as it stands, the line feed would end the PASS command and QUIT would follow as a
       // second one. The reason has to name the argument without quoting its value, unlike the
       // refused numbers, which are quoted.
       ConnectArgs args(port);
       args.password = VText(args.text("s3cret\nQUIT"));
       return std::to_string(args(o));
     },
     "0", 2, {"password refused", "line break"}, "s3cret"},
    {"ArgumentOfTheWrongKind", nullptr,
     [](TestObject& o, uint16_t port, const Scratch&) {
       ConnectArgs args(port);
       args.port = VNull();
       return std::to_string(args(o));
     },
     "0", 2, {"port refused", "null"}},
    {"UnknownLogonType", nullptr,
     [](TestObject& o, uint16_t port, const Scratch&) {
       ConnectArgs args(port);
       args.logontype = VI4(9);
       return std::to_string(args(o));
     },
     "0", 2, {"logontype refused: 9"}},
    {"CommandWithALineBreak", [](FakeFtpServer& s) { AnonymousLogon(s).WaitForClientClose(); },
     [](TestObject& o, uint16_t port, const Scratch&) {
       // The logon comes first so that the line break, and not a missing connection, is the cause.
       // After it the script has no command to answer: neither NOOP nor the DELE behind the break
       // may reach the server.
       Connected(o, port);
       return ExecuteCommand(o, u"NOOP\r\nDELE x");
     },
     "", 2, {"command refused", "line break"}},
    // Reasons the engine gives, passed on as they are.
    {"ConnectionRefused", nullptr,
     [](TestObject& o, uint16_t, const Scratch&) {
       uint16_t closed = 0;
       {
         // Borrows a free port. The server is destroyed at the closing brace, so nothing listens
         // there any more and the connection is refused at once.
         FakeFtpServer gone;
         closed = gone.port();
       }
       return Connected(o, closed);
     },
     "0", 5, {"cannot connect to 127.0.0.1 port "}},
    {"NameNotResolved", nullptr,
     [](TestObject& o, uint16_t port, const Scratch&) {
       // The top-level name "invalid" is reserved and does not resolve, so the row depends on no
       // real host.
       ConnectArgs args(port, "no-such-host.invalid");
       return std::to_string(args(o));
     },
     "0", 4, {"cannot resolve host no-such-host.invalid"}},
    {"ServerClosedTheConnection", [](FakeFtpServer& s) { s.Send("220 ready\r\n").Expect("USER anonymous").Close(); },
     [](TestObject& o, uint16_t port, const Scratch&) { return Connected(o, port); }, "0", 6,
     {"the server closed the connection"}},
    {"ReplyDecided",
     [](FakeFtpServer& s) {
       // The refusal comes after a good logon, so the class is 10, whereas a 530 during the logon
       // gives 9.
       AnonymousLogon(s).Expect("CWD pub").Send("550 pub: No such directory\r\n").WaitForClientClose();
     },
     [](TestObject& o, uint16_t port, const Scratch&) {
       Connected(o, port);
       const LONG r = SetCurrentDirectory(o, u"pub");
       // ReturnMessage holds the server's reply alone; LastError must also name the command, ahead
       // of the reply.
       EXPECT_EQ(ReturnMessage(o), "550 pub: No such directory");
       return std::to_string(r);
     },
     "0", 10, {"CWD", "550 pub: No such directory"}},
    {"NotConnected", nullptr, [](TestObject& o, uint16_t, const Scratch&) { return GetCurrentDirectory(o); }, "", 6,
     {"not connected"}},
    {"UploadOfAMissingLocalFile",
     [](FakeFtpServer& s) { AnonymousLogon(s).WaitForClientClose(); },
     [](TestObject& o, uint16_t port, const Scratch& dir) {
       // The script ends with the logon, so the missing file must be found before any transfer
       // command is sent.
       Connected(o, port);
       TextPool t;
       LONG r = -7;
       EXPECT_EQ(o.PutFile(t((dir / "absent.bin").string()), t("up.bin"), VI4(1), VText(t("binary")), &r), S_OK);
       return std::to_string(r);
     },
     "0", 3, {"absent.bin", "No such file or directory"}},
    {"AWaitThatRanOut",
     [](FakeFtpServer& s) { AnonymousLogon(s).Expect("PWD").Sleep(std::chrono::milliseconds(2500)); },
     [](TestObject& o, uint16_t port, const Scratch&) {
       // The wait is limited to 1 s while the server sleeps for 2.5 s, so the time runs out on the
       // client's side with the connection still open. The reason must name both the limit and the
       // command that went unanswered.
       EXPECT_EQ(o.put_Timeout(1), S_OK);
       Connected(o, port);
       return GetCurrentDirectory(o);
     },
     "", 7, {"timed out after 1 s", "PWD"}},
    {"OneShotUploadOfAMissingFile", nullptr,
     [](TestObject& o, uint16_t port, const Scratch& dir) {
       // No server is scripted, so the local file has to be opened before connecting; in the other
       // order the class would be that of a connection failure and not 3.
       TextPool t;
       LONG r = -7;
       EXPECT_EQ(o.ExpressPutFile(t("127.0.0.1"), t((dir / "absent.bin").string()), t("x.bin"), VText(t("u")),
                                  VText(t("p")), VI4(port), VI4(1), VText(t("binary")), &r),
                 S_OK);
       return std::to_string(r);
     },
     "0", 3, {"cannot open local file", "absent.bin"}},
    {"OneShotDownloadOntoAnExistingFile", nullptr,
     [](TestObject& o, uint16_t port, const Scratch& dir) {
       // The temporary stream is closed at the end of the statement, so "keep" is on disk before
       // the call. Reading it back afterwards shows that the refusal came before the file was
       // truncated.
       std::ofstream(dir / "here.bin") << "keep";
       TextPool t;
       LONG r = -7;
       EXPECT_EQ(o.ExpressGetFile(t("127.0.0.1"), t("x.bin"), VText(t("u")), VText(t("p")), VI4(port), VI4(1),
                                  VText(t((dir / "here.bin").string())), VText(t("binary")), VI4(1), &r),
                 S_OK);
       EXPECT_EQ(ReadWhole(dir / "here.bin"), "keep");
       return std::to_string(r);
     },
     "0", 3, {"here.bin", "exists", "failifexists"}},
    // The classes the rows above leave out.
    {"LogonRefused",
     [](FakeFtpServer& s) {
       // The user name is accepted and the password refused. The reason names PASS, the command
       // that was turned down, with the reply after it.
       s.Send("220 ready\r\n").Expect("USER anonymous").Send("331 pw\r\n").Expect("PASS guest@example.com")
           .Send("530 Login incorrect.\r\n").WaitForClientClose();
     },
     [](TestObject& o, uint16_t port, const Scratch&) { return Connected(o, port); }, "0", 9,
     {"PASS", "530 Login incorrect."}},
    {"ServerBusyAtTheGreeting", [](FakeFtpServer& s) { s.Send("421 Too many users\r\n").WaitForClientClose(); },
     [](TestObject& o, uint16_t port, const Scratch&) { return Connected(o, port); }, "0", 11,
     {"greeting", "421 Too many users"}},
    {"TlsRefusedByTheServer",
     [](FakeFtpServer& s) { s.Send("220 ready\r\n").Expect("AUTH TLS").Send("500 AUTH not understood\r\n"); },
     [](TestObject& o, uint16_t port, const Scratch&) {
       // With this setting AUTH TLS follows the greeting directly, before any user name. When the
       // server declines, connecting fails; the script expects no logon in clear text after it.
       EXPECT_EQ(o.put_Security(1), S_OK);
       return Connected(o, port);
     },
     "0", 8, {"does not offer TLS", "500 AUTH not understood"}},
    {"PassiveReplyWithoutAnAddress",
     [](FakeFtpServer& s) {
       // The code 227 reports success but the text lacks the numbers that make up the address, so
       // there is nowhere to open the data connection. The class 14 keeps this apart from a
       // refusal.
       AnonymousLogon(s).Expect("TYPE I").Send("200 ok\r\n").Expect("PASV").Send("227 Passive mode\r\n")
           .WaitForClientClose();
     },
     [](TestObject& o, uint16_t port, const Scratch& dir) { return ConnectedGet(o, port, dir / "x.bin"); },
     "0", 14, {"PASV names no address", "227 Passive mode"}},
    {"DownloadIntoAMissingDirectory", [](FakeFtpServer& s) { AnonymousLogon(s).WaitForClientClose(); },
     [](TestObject& o, uint16_t port, const Scratch& dir) { return ConnectedGet(o, port, dir / "none" / "x.bin"); },
     "0", 3, {"x.bin", "cannot be written"}},
    {"DeleteRefusedForGood",
     [](FakeFtpServer& s) { AnonymousLogon(s).Expect("DELE x").Send("550 x: Permission denied\r\n").WaitForClientClose(); },
     ConnectedDelete,
     "0", 10, {"DELE", "550 x: Permission denied"}},
    {"DeleteRefusedForNow",
     [](FakeFtpServer& s) { AnonymousLogon(s).Expect("DELE x").Send("450 x: busy\r\n").WaitForClientClose(); },
     ConnectedDelete,
     "0", 11, {"DELE", "450 x: busy"}},
};

class LastErrorTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(LastErrorTest, SaysWhyTheOperationFailed) {
  const ReasonCase& c = GetParam();
  FakeFtpServer server;
  // The script must be running before act connects to the port.
  StartScripted(server, c.script);
  Scratch dir;
  ObjectPtr object = NewObject();
  EXPECT_EQ(LastError(*object), "");
  EXPECT_EQ(c.act(*object, server.port(), dir), c.result);
  // LastError is read before the code, so the code must still belong to the same failure: reading
  // one does not reset the other.
  const std::string why = LastError(*object);
  LONG code = -1;
  EXPECT_EQ(object->get_LastErrorCode(&code), S_OK);
  EXPECT_EQ(code, c.code) << why;
  if (c.reason.empty()) {
    EXPECT_EQ(why, "");
  }
  // Each search starts behind the previous match, which enforces the order of the parts. A missing
  // part leaves the position where it was, so the parts after it are still looked for and
  // reported.
  size_t from = 0;
  for (const std::string& part : c.reason) {
    const size_t at = why.find(part, from);
    EXPECT_NE(at, std::string::npos) << "\"" << part << "\" in: " << why;
    if (at != std::string::npos) from = at + part.size();
  }
  // Guarded because an empty text is found in any string; only rows that hand over a secret name
  // one.
  if (!c.never.empty()) {
    EXPECT_EQ(why.find(c.never), std::string::npos) << why;
  }
  // Releasing the object closes its connection, which scripts ending in WaitForClientClose wait
  // for. Verifying before that would leave the script unfinished.
  object.reset();
  if (c.script) {
    EXPECT_TRUE(server.Verify());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, LastErrorTest, ::testing::ValuesIn(kReasons), CaseName);

// --- The protocol log --------------------------------------------------------

TEST(ProtocolLogTest, MasksTheArgumentsOfPassAndAcctOnly) {
  // The verb is the first word, in any case and after any blanks, and it is kept as written.
  // Whatever follows it, separator included, becomes one space and four stars: "\t pAsS \t secret"
  // gives "\t pAsS ****". A colon ends the verb too, but a further letter makes another word, so
  // PASSWORD x stays. A bare PASS has nothing to hide, and PASS as an argument of RETR is no verb.
  const std::pair<const char*, const char*> kLines[] = {
      {"PASS s3cret", "PASS ****"},
      {"pass s3cret", "pass ****"},
      {"ACCT budget", "ACCT ****"},
      {"Acct budget 2", "Acct ****"},
      {"PASS u@fw", "PASS ****"},
      // As servers read the verb: a tab after it (proftpd logs on with
      // "Pass<TAB>secret"), blanks before it, any case.
      {"Pass\tsecret", "Pass ****"},
      {" PASS secret", " PASS ****"},
      {"\t pAsS \t secret", "\t pAsS ****"},
      {"ACCT\tbudget", "ACCT ****"},
      {"PASS:secret", "PASS ****"},
      {"PASS", "PASS"},
      {"PASSWORD x", "PASSWORD x"},
      {"USER alice", "USER alice"},
      {"SITE ftp.example.net", "SITE ftp.example.net"},
      {"RETR PASS x", "RETR PASS x"},
      {"", ""},
  };
  for (const auto& [line, shown] : kLines) EXPECT_EQ(ProtocolLog::MaskSecrets(line), shown) << line;
}

// The groups are the time stamp with milliseconds, the direction ("<" received, ">" sent) and the
// text. Unstamped relies on this numbering.
const std::regex kLogLine(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ([<>]) (.*))");

// The log's lines without their time stamps ("> USER bob"); every line must
// carry a well-formed stamp, and the stamps never go back.
std::vector<std::string> Unstamped(const std::string& log) {
  std::vector<std::string> out;
  // Stamps are compared as strings, which matches the order of time because the fields have a
  // fixed width and run from year to millisecond. Equal stamps are allowed, since several lines
  // can fall into one millisecond.
  std::string previous;
  for (const std::string& line : Lines(log)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLogLine)) << line;
    // A malformed line has been reported already; it is left out because it has no groups to read.
    if (m.empty()) continue;
    EXPECT_GE(m[1].str(), previous) << line;
    previous = m[1].str();
    out.push_back(m[2].str() + " " + m[3].str());
  }
  return out;
}

TEST(ProtocolLogTest, AFirewallLogonIsLoggedWithEveryPasswordMasked) {
  FakeFtpServer server;
  // The script plays both the firewall and the host behind it on one connection. The last logon
  // reply has two lines in one Send, and the log must show them as two entries.
  server.Send("220 firewall ready\r\n")
      .Expect("USER fwuser")
      .Send("331 firewall password\r\n")
      .Expect("PASS fw-s3cret")
      .Send("230 firewall passed\r\n")
      .Expect("SITE ftp.example.net")
      .Send("331 connected, your name\r\n")
      .Expect("USER alice")
      .Send("331 password\r\n")
      .Expect("PASS alice-s3cret")
      .Send("332 account\r\n")
      .Expect("ACCT budget-s3cret")
      .Send("230-welcome\r\n230 logged in\r\n")
      .Expect("TYPE I")
      .Send("200 Type set to I\r\n")
      .Expect("QUIT")
      .WaitForClientClose()
      .Start();
  Scratch dir;
  ObjectPtr object = LoggingTo(dir / "session.log");
  // Host and port name the final server and are not connected to. The socket goes to fwhost and
  // fwport, and the host appears only as the argument of SITE.
  ConnectArgs args(21, "ftp.example.net");
  args.username = VText(args.text("alice"));
  args.password = VText(args.text("alice-s3cret"));
  args.acct = VText(args.text("budget-s3cret"));
  args.fwhost = VText(args.text("127.0.0.1"));
  args.fwport = VI4(server.port());
  args.fwusername = VText(args.text("fwuser"));
  args.fwpassword = VText(args.text("fw-s3cret"));
  // This logon type is the one that logs on to the firewall first and then names the host with
  // SITE, as the script expects.
  args.logontype = VI4(1);
  ASSERT_EQ(args(*object), 1) << LastError(*object);
  EXPECT_EQ(LastError(*object), "");
  // Sends QUIT and closes the connection, which the script waits for, so it comes before Verify.
  // The last log line is that QUIT: no reply to it is expected.
  Close(*object);
  EXPECT_TRUE(server.Verify());

  const std::string log = ReadWhole(dir / "session.log");
  // All three passwords end in "s3cret", so this one search covers the firewall, the user and the
  // account.
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  const std::vector<std::string> expected = {
      "< 220 firewall ready", "> USER fwuser",  "< 331 firewall password", "> PASS ****",
      "< 230 firewall passed", "> SITE ftp.example.net", "< 331 connected, your name", "> USER alice",
      "< 331 password",       "> PASS ****",    "< 332 account",           "> ACCT ****",
      "< 230-welcome",        "< 230 logged in", "> TYPE I",               "< 200 Type set to I",
      "> QUIT",
  };
  EXPECT_EQ(Unstamped(log), expected);
}

// Secrets sent through ExecuteCommand stay out of the log, and out of the
// reason when their reply does not come.
TEST(ProtocolLogTest, SecretsSentThroughExecuteCommandAreMasked) {
  FakeFtpServer server;
  // The script expects the commands exactly as typed, with their tab or leading blank and their
  // secret: masking applies to the log and to LastError, not to what is sent. The last command
  // gets no reply.
  AnonymousLogon(server)
      .Expect("Pass\tsecret-1")
      .Send("503 already logged in\r\n")
      .Expect(" PASS secret-2")
      .Send("500 no such command\r\n")
      .Expect("acct\tsecret-3")
      .Send("202 not needed\r\n")
      .Expect("pass\tsecret-4")
      .WaitForClientClose()
      .Start();
  Scratch dir;
  ObjectPtr object = LoggingTo(dir / "session.log");
  ASSERT_EQ(ConnectArgs(server.port())(*object), 1) << LastError(*object);
  EXPECT_EQ(ExecuteCommand(*object, u"Pass\tsecret-1"), "503 already logged in");
  EXPECT_EQ(ExecuteCommand(*object, u" PASS secret-2"), "500 no such command");
  EXPECT_EQ(ExecuteCommand(*object, u"acct\tsecret-3"), "202 not needed");
  // Shortened only now, so the earlier commands keep the usual limit and just the unanswered one
  // runs out, after a second.
  ASSERT_EQ(object->put_Timeout(1), S_OK);
  EXPECT_EQ(ExecuteCommand(*object, u"pass\tsecret-4"), "");
  const std::string why = LastError(*object);
  // Compared as a whole, so nothing of the command's argument can slip in. The verb is given in
  // upper case even though it was sent as "pass".
  EXPECT_EQ(why, "timed out after 1 s waiting for the reply to PASS");
  object.reset();
  EXPECT_TRUE(server.Verify());
  const std::string log = ReadWhole(dir / "session.log");
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  // Proves that the line was written with its argument masked; a command left out of the log would
  // also pass the search for the secret.
  EXPECT_NE(log.find("> Pass ****"), std::string::npos) << log;
}

TEST(ProtocolLogTest, AnUnopenableLogFailsNothingAndIsToldOnce) {
  FakeFtpServer server;
  AnonymousLogon(server).Expect("NOOP").Send("200 fine\r\n").Expect("NOOP").Send("200 again\r\n").Expect("QUIT").WaitForClientClose().Start();
  Scratch dir;
  ObjectPtr object = NewObject();
  // The parent directory is missing, so opening must fail. Creating it later makes the very same
  // path usable.
  const std::string nowhere = (dir / "no such dir" / "session.log").string();
  SetLogFile(*object, nowhere);
  // The connection succeeds despite the log, so LastError holds a text here although the call
  // returned 1. It is a notice and not a failure.
  ASSERT_EQ(ConnectArgs(server.port())(*object), 1);
  const std::string why = LastError(*object);
  EXPECT_NE(why.find("cannot open the log file " + nowhere), std::string::npos) << why;
  EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
  EXPECT_EQ(ExecuteCommand(*object, u"NOOP"), "200 fine");
  // The next operation starts with an empty LastError and does not report the log again.
  EXPECT_EQ(LastError(*object), "") << "told once";

  // Named again, the log is tried again; now it can be written.
  std::filesystem::create_directory(dir / "no such dir");
  // Naming the path anew is what triggers the second attempt, even though the text has not
  // changed. The log then begins with the next exchange: the logon and the first NOOP are not
  // written after the fact.
  SetLogFile(*object, nowhere);
  EXPECT_EQ(ExecuteCommand(*object, u"NOOP"), "200 again");
  EXPECT_EQ(LastError(*object), "");
  // Read before Close, whose QUIT would add another line.
  EXPECT_EQ(Unstamped(ReadWhole(nowhere)), (std::vector<std::string>{"> NOOP", "< 200 again"}));
  BSTR path = nullptr;
  EXPECT_EQ(object->get_LogFile(&path), S_OK);
  EXPECT_EQ(A(Take(path)), nowhere);
  Close(*object);
  EXPECT_TRUE(server.Verify());
}

// Against real servers: a whole session and a one-shot download in the log,
// the password nowhere.
struct LoggedServer {
  const char* name;
  // Gives the reason why this server cannot run here, or an empty text when it can.
  std::function<std::string()> unavailable;
  struct Started {
    // Holds either server type behind one pointer type. A shared_ptr<void> made from a typed one
    // keeps the right deleter, so the server is destroyed properly when the last copy goes.
    std::shared_ptr<void> server;
    uint16_t port;
    std::string seenRoot;  // what PWD names the root as
  };
  std::function<Started(const std::string& payload)> start;
};
void PrintTo(const LoggedServer& c, std::ostream* os) { *os << c.name; }

// Builds the start function for either server, which needs only root(), port() and seenRoot(). The
// payload is written and its stream closed before the function returns, so the file is complete
// when the first client asks for it.
template <typename Server>
LoggedServer::Started StartWith(const std::string& payload) {
  auto server = std::make_shared<Server>();
  std::ofstream(server->root() / "data.bin", std::ios::binary) << payload;
  return {server, server->port(), server->seenRoot()};
}

const LoggedServer kLoggedServers[] = {
    {"PyFtpd", [] { return testsupport::PyFtpd::Unavailable(); }, StartWith<testsupport::PyFtpd>},
    {"Proftpd", [] { return testsupport::Proftpd::Unavailable(); }, StartWith<testsupport::Proftpd>},
};

class LoggedSession : public ::testing::TestWithParam<LoggedServer> {};

TEST_P(LoggedSession, TheLogHoldsTheWholeExchangeAndNoPassword) {
  // A machine without this server skips the test and shows the reason, so it counts neither as
  // passed nor as failed.
  if (const std::string why = GetParam().unavailable(); !why.empty()) GTEST_SKIP() << why;
  // The names bind to a hidden copy of the result that lives until the end of the test, and with
  // it the server keeps running.
  const auto [server, port, seenRoot] = GetParam().start(std::string(70000, 'x'));
  Scratch dir;
  const std::filesystem::path log = dir / "session.log";
  // A line that was there before the object opens the log. It has no time stamp, so it must be cut
  // off before the rest goes to Unstamped.
  std::ofstream(log) << "kept from before\n";
  ObjectPtr object = NewObject();
  SetLogFile(*object, log.string());
  ConnectArgs args(port);
  args.username = VText(args.text(testsupport::kServerUser));
  args.password = VText(args.text(testsupport::kServerPassword));
  ASSERT_EQ(args(*object), 1) << LastError(*object);
  EXPECT_EQ(GetCurrentDirectory(*object), seenRoot);
  TextPool t;
  LONG got = -7;
  EXPECT_EQ(object->GetFile(t("data.bin"), VText(t((dir / "data.bin").string())), VI4(1), VText(t("binary")), &got),
            S_OK);
  EXPECT_EQ(got, 1) << LastError(*object);
  Close(*object);
  // A one-shot download is logged like the session.
  got = -7;
  // This call opens its own connection and logs on again, so the log gains a second USER to QUIT
  // sequence although the object's session is closed. Its result was set back to -7 so that the 1
  // of the first download cannot stand in for it.
  EXPECT_EQ(object->ExpressGetFile(t("127.0.0.1"), t("data.bin"), VText(t(testsupport::kServerUser)),
                                   VText(t(testsupport::kServerPassword)), VI4(port), VI4(1),
                                   VText(t((dir / "again.bin").string())), VText(t("binary")), VI4(0), &got),
            S_OK);
  EXPECT_EQ(got, 1) << LastError(*object);

  const std::string text = ReadWhole(log);
  EXPECT_EQ(text.rfind("kept from before\n", 0), 0u) << "appended, not replaced";
  EXPECT_EQ(text.find(testsupport::kServerPassword), std::string::npos) << text;
  // Commands and replies are checked apart. The commands must match exactly, while the wording of
  // the replies differs between servers, so only their codes are compared.
  std::vector<std::string> sent, replies;
  for (const std::string& line : Unstamped(text.substr(text.find('\n') + 1)))
    (line[0] == '>' ? sent : replies).push_back(line.substr(2));
  const std::string user = "USER " + std::string(testsupport::kServerUser);
  const std::vector<std::string> expectedSent = {user,   "PASS ****", "TYPE I", "PWD",  "TYPE I",        "PASV",
                                                 "RETR data.bin", "QUIT", user, "PASS ****", "TYPE I", "PASV",
                                                 "RETR data.bin", "QUIT"};
  EXPECT_EQ(sent, expectedSent);
  ASSERT_FALSE(replies.empty());
  // The blank after 220 means the greeting is a single line; a longer one would start with "220-".
  EXPECT_EQ(replies.front().substr(0, 4), "220 ");
  EXPECT_NE(std::find_if(replies.begin(), replies.end(), [](const std::string& r) { return r.rfind("230", 0) == 0; }),
            replies.end());
  // The log ends with the reply that completes the transfer although QUIT was sent after it, so
  // the answer to QUIT is not part of the log.
  EXPECT_EQ(replies.back().substr(0, 3), "226");
}

// Runs the whole session once against each server in the table, each with a log of its own.
INSTANTIATE_TEST_SUITE_P(RealServers, LoggedSession, ::testing::ValuesIn(kLoggedServers), CaseName);

}  // namespace
