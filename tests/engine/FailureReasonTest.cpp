// m_lastError: one reason per kind of failure, in plain words, emptied by
// the next operation that succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "engine/FTPclient.h"
#include "tests/support/FakeFtpServer.h"

namespace {

using testsupport::FakeFtpServer;

// A port nothing listens on: bound, never listening, and held while the
// test runs, so that no test running beside it can take it for a listener.
class DeadPort {
 public:
  // The socket has to exist before port() can bind it. As a member it keeps the port taken until
  // the DeadPort goes out of scope.
  DeadPort() { m_socket.Create(); }
  unsigned port() {
    std::string address;
    unsigned port = 0;
    // connect() to a bound socket that does not listen is refused.
    m_socket.Bind("127.0.0.1", 0);
    // Port 0 in Bind() lets the system pick a free port, so the number has to be read back from
    // the socket.
    m_socket.LocalAddress(address, port);
    return port;
  }

 private:
  platform::TcpSocket m_socket;
};

// One way to fail. The script is queued on the fake server before it starts, and the action then
// has to return false and leave the reason behind. Without a script the server is never started.
struct ReasonCase {
  const char* name;
  std::function<void(FakeFtpServer&)> script;  // none: no server at all
  // Gets the fake server's port; actions that need no server, or bring their own endpoint, ignore
  // it.
  std::function<bool(FTPclient&, unsigned port)> action;
  // Dots that belong to the text are escaped, with the backslash doubled for the C++ string.
  const char* reason;  // a regular expression over the whole text
};
// GoogleTest finds this by its argument type and prints the case's name in place of the raw bytes
// of the struct.
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

// Type 0 connects straight to the host, so the account and the firewall fields stay empty. The
// password is a word that occurs nowhere else in the replies, which lets SayWhy search the reason
// for it.
bool Logon(FTPclient& c, unsigned port, int type = 0) {
  return c.LogOn("127.0.0.1", static_cast<int>(port), "u", "secret-pw", "", "", "", "", 21, type);
}
// Queues the server's half of a logon that succeeds; user and password must agree with Logon().
// The 331 is what makes the client send PASS. It returns the same server, so a case can chain its
// own steps behind the logon.
FakeFtpServer& LoggedOn(FakeFtpServer& s) {
  return s.Send("220 hi\r\n").Expect("USER u").Send("331 pw\r\n").Expect("PASS secret-pw").Send("230 in\r\n");
}

class FailureReasons : public ::testing::TestWithParam<ReasonCase> {};

// Runs one case from script to reason. The order matters: the script is complete before Start(),
// the reason is read before the channel is closed, and Finish() is called only for a server that
// was started.
TEST_P(FailureReasons, SayWhy) {
  const ReasonCase& c = GetParam();
  FakeFtpServer srv;
  unsigned port = srv.port();
  if (c.script) {
    c.script(srv);
    srv.Start();
  }
  FTPclient client;
  // Plants an old reason first. An action that failed without giving a reason of its own would
  // leave this text standing, and the match below would fail.
  client.SetFailure(platform::FailureClass::Other, "stale reason of an earlier call");
  EXPECT_FALSE(c.action(client, port));
  EXPECT_TRUE(std::regex_match(client.LastError(), std::regex(c.reason))) << client.LastError();
  // A refused PASS is reported by the command's name alone, so the argument must not show up in
  // the text.
  EXPECT_EQ(client.LastError().find("secret-pw"), std::string::npos) << "never a password";
  client.CloseControl();
  if (c.script) srv.Finish();
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, FailureReasons,
    ::testing::Values(
        ReasonCase{"HostNotResolved", nullptr,
                   [](FTPclient& c, unsigned) {
                     // The top-level name .invalid is reserved and never resolves. The resolver's
                     // own wording differs between systems, which is why the pattern ends in .+
                     // there.
                     return c.LogOn("no-such-host.invalid", 21, "u", "p", "", "", "", "", 21, 0);
                   },
                   "cannot resolve host no-such-host\\.invalid: .+"},
        ReasonCase{"ConnectionRefused", nullptr,
                   [](FTPclient& c, unsigned) {
                     // Has to live until LogOn() returns: once it is destroyed the port is free
                     // and another process could listen on it.
                     DeadPort dead;
                     unsigned port = dead.port();
                     return c.LogOn("127.0.0.1", static_cast<int>(port), "u", "p", "", "", "", "", 21, 0);
                   },
                   "cannot connect to 127\\.0\\.0\\.1 port [0-9]+: Connection refused"},
        ReasonCase{"LogonTypeOutOfRange", nullptr,
                   [](FTPclient& c, unsigned port) { return Logon(c, port, 9); },
                   "logon type 9 is not one of 0 to 8"},
        ReasonCase{"ServerClosesBeforeGreeting", [](FakeFtpServer& s) { s.Close(); },
                   [](FTPclient& c, unsigned port) { return Logon(c, port); }, "the server closed the connection"},
        ReasonCase{"ServerResets", [](FakeFtpServer& s) { s.Send("220 hi\r\n").Expect("USER u").Reset(); },
                   [](FTPclient& c, unsigned port) { return Logon(c, port); },
                   "cannot read the server's reply: Connection reset by peer"},
        ReasonCase{"GreetingRefuses", [](FakeFtpServer& s) { s.Send("421 too many users\r\n"); },
                   [](FTPclient& c, unsigned port) { return Logon(c, port); },
                   "the server's greeting: 421 too many users"},
        ReasonCase{"PasswordRefused",
                   [](FakeFtpServer& s) {
                     s.Send("220 hi\r\n").Expect("USER u").Send("331 pw\r\n").Expect("PASS secret-pw");
                     s.Send("530 Login incorrect.\r\n");
                   },
                   [](FTPclient& c, unsigned port) { return Logon(c, port); },
                   "the server answered PASS: 530 Login incorrect\\."},
        ReasonCase{"CommandRefused",
                   [](FakeFtpServer& s) { LoggedOn(s).Expect("CWD /nope").Send("550 No such directory.\r\n"); },
                   [](FTPclient& c, unsigned port) { return Logon(c, port) && c.SendCommand("CWD /nope"); },
                   "the server answered CWD: 550 No such directory\\."},
        ReasonCase{"NotConnected", nullptr, [](FTPclient& c, unsigned) { return c.SendCommand("PWD"); },
                   "not connected"},
        ReasonCase{"UploadOfAMissingFile", [](FakeFtpServer& s) { LoggedOn(s); },
                   [](FTPclient& c, unsigned port) {
                     // The script ends with the logon, so the missing file must be noticed before
                     // TYPE or PASV is sent. The last argument gives the direction: 0 uploads, 1
                     // downloads.
                     return Logon(c, port) && c.TransferFile("r", "/nonexistent/velkftp/f.bin", 1, 0);
                   },
                   "local file /nonexistent/velkftp/f\\.bin cannot be read: No such file or directory"},
        ReasonCase{"DownloadIntoAMissingFolder", [](FakeFtpServer& s) { LoggedOn(s); },
                   [](FTPclient& c, unsigned port) {
                     // As with the upload, the local side fails first and the server sees no
                     // command for the transfer.
                     return Logon(c, port) && c.TransferFile("r", "/nonexistent/velkftp/f.bin", 1, 1);
                   },
                   "local file /nonexistent/velkftp/f\\.bin cannot be written: No such file or directory"},
        ReasonCase{"PasvWithoutAddress",
                   [](FakeFtpServer& s) {
                     // The 227 has the right code but no six numbers to connect to. The transfer
                     // has to stop there, since no further command is expected.
                     LoggedOn(s).Expect("TYPE I").Send("200 ok\r\n").Expect("PASV").Send("227 somewhere\r\n");
                   },
                   [](FTPclient& c, unsigned port) { return Logon(c, port) && c.TransferFile("r", "/dev/null", 1, 0); },
                   "the reply to PASV names no address: 227 somewhere"},
        ReasonCase{"TransferRefused",
                   [](FakeFtpServer& s) {
                     // The passive listener is set up before the reply that carries {PASV}, as the
                     // reply has to name its port. The 550 then refuses RETR itself, and the
                     // script accepts no data connection.
                     LoggedOn(s).Expect("TYPE I").Send("200 ok\r\n").ListenPassive().Expect("PASV");
                     s.Send("227 ok ({PASV})\r\n").Expect("RETR r.bin").Send("550 r.bin: No such file\r\n");
                   },
                   [](FTPclient& c, unsigned port) {
                     return Logon(c, port) && c.TransferFile("r.bin", "/tmp/velkftp-reason-test.bin", 1, 1);
                   },
                   "the server answered RETR: 550 r\\.bin: No such file"},
        ReasonCase{"ClosingReplyRefuses",
                   [](FakeFtpServer& s) {
                     LoggedOn(s).Expect("TYPE I").Send("200 ok\r\n").ListenPassive().Expect("PASV");
                     s.Send("227 ok ({PASV})\r\n").Expect("RETR r.bin").AcceptData().Send("150 here\r\n");
                     // Data arrives and its connection closes in the normal way, yet the transfer
                     // fails: the closing reply decides. The reason still names RETR, the command
                     // that the 426 belongs to.
                     s.SendData("part").CloseData().Send("426 Connection closed; transfer aborted.\r\n");
                   },
                   [](FTPclient& c, unsigned port) {
                     return Logon(c, port) && c.TransferFile("r.bin", "/tmp/velkftp-reason-test.bin", 1, 1);
                   },
                   "the server answered RETR: 426 Connection closed; transfer aborted\\."},
        ReasonCase{"DataConnectionRefused",
                   [](FakeFtpServer& s) {
                     LoggedOn(s).Expect("TYPE I").Send("200 ok\r\n").Expect("PASV");
                     // The last two numbers are the port, high byte first: 0 * 256 + 1 = port 1,
                     // where the connection is expected to be refused. The 150 lets the client get
                     // as far as the data connection, so the reason has to be the client's own and
                     // not the 426 that follows.
                     s.Send("227 ok (127,0,0,1,0,1)\r\n").Expect("RETR r.bin").Send("150 here\r\n");
                     // Late, so our own failure comes first.
                     s.Sleep(std::chrono::milliseconds(300)).Send("426 aborted\r\n");
                   },
                   [](FTPclient& c, unsigned port) {
                     return Logon(c, port) && c.TransferFile("r.bin", "/tmp/velkftp-reason-test.bin", 1, 1);
                   },
                   "the data connection of RETR failed: Connection refused"}));

// Walks one client through success, failure and success again. The logon leaves the reason empty,
// the 550 fills it and the NOOP empties it, which shows that a reason does not outlast the next
// command that works.
TEST(FailureReasons, SuccessEmptiesTheReason) {
  FakeFtpServer srv;
  LoggedOn(srv).Expect("CWD /nope").Send("550 no\r\n").Expect("NOOP").Send("200 fine\r\n");
  // QUIT gets no answer; the server just waits for the client to close.
  srv.Expect("QUIT").WaitForClientClose().Start();
  FTPclient client;
  ASSERT_TRUE(Logon(client, srv.port()));
  EXPECT_EQ(client.LastError(), "");
  EXPECT_FALSE(client.SendCommand("CWD /nope"));
  EXPECT_NE(client.LastError(), "");
  EXPECT_TRUE(client.SendCommand("NOOP"));
  EXPECT_EQ(client.LastError(), "");
  client.LogOff();
  EXPECT_EQ(client.LastError(), "");
  EXPECT_TRUE(srv.Verify());
}

}  // namespace
