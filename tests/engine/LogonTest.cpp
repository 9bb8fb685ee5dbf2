/*
 * Checks logons by playing the server's side of them: a fake server holds a script of expected
 * commands and replies, and a real client runs against it. The table covers logon types 0 to 8,
 * where the first digit of each reply decides whether the client goes on, succeeds or fails. The
 * single tests after it cover bad greetings, servers that cannot be reached or drop out, and what
 * is left of the last reply. Scripts must be complete before Start(), and Verify() comes at the
 * end to tell whether the exchange went as written.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/FTPclient.h"
#include "tests/engine/HeardReply.h"
#include "tests/support/FakeFtpServer.h"

using testsupport::FakeFtpServer;

namespace {

// Every logon goes through a firewall at the fake server except type 0,
// which connects to it directly. The target named in the commands is
// "ftp.example.com:2121" (port 2121, not 21).
struct LogonCase {
  const char* name;
  int logontype;
  // What follows the greeting, in order. The reply of the last pair settles the logon: the next
  // command to come must be QUIT, so a client that sends anything more fails the case.
  std::vector<std::pair<std::string, std::string>> exchange;  // command, reply
  bool result;
  std::string lastReply;
  // Stands last with a default, so that only the case with an empty account has to name it.
  std::string acct = "acc";
};

class LogonSequences : public ::testing::TestWithParam<LogonCase> {};

// Turns the pairs into a script, logs on once and compares the result and the last reply. A failed
// logon keeps its channel too, which is why each script ends with QUIT.
TEST_P(LogonSequences, SendsTheCommandsTheRepliesAskFor) {
  const LogonCase& c = GetParam();
  FakeFtpServer srv;
  srv.Send("220 welcome\r\n");
  for (const auto& [command, reply] : c.exchange) srv.Expect(command).Send(reply + "\r\n");
  srv.Expect("QUIT").WaitForClientClose().Start();

  FTPclient client;
  const bool direct = c.logontype == 0;
  const std::string host = direct ? "127.0.0.1" : "ftp.example.com";
  const int port = direct ? srv.port() : 2121;
  EXPECT_EQ(client.LogOn(host, port, "user", "pw", c.acct, "127.0.0.1", "fwu", "fwp", srv.port(), c.logontype),
            c.result);
  EXPECT_EQ(client.LastReply(), c.lastReply);
  EXPECT_TRUE(client.IsConnected()) << "the channel stays open whatever the outcome";
  client.LogOff();
  EXPECT_FALSE(client.ControlSocket());
  EXPECT_EQ(client.LastReply(), c.lastReply) << "QUIT's reply is never read";
  EXPECT_TRUE(srv.Verify());
}

// Must match the host and port that the test passes to LogOn(). It is defined before the table
// because objects in one source file are initialised in order and the table's strings are built
// from it.
const std::string T = "ftp.example.com:2121";

// For the user's own USER and PASS a 2xx ends the logon early and a 3xx asks for the next command;
// ACCT has to end in 2xx. Some steps are stricter: SITE in type 1 needs a 3xx, so 200 fails, and
// so does a 230 to the combined USER of type 7. OPEN in type 3 goes on with either.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, LogonSequences,
    ::testing::Values(
        LogonCase{"Type0UserOnly", 0, {{"USER user", "230 in"}}, true, "230 in"},
        LogonCase{"Type0UserPass", 0, {{"USER user", "331 pw"}, {"PASS pw", "230 in"}}, true, "230 in"},
        LogonCase{"Type0WithAccount", 0,
                  {{"USER user", "331 pw"}, {"PASS pw", "332 acct"}, {"ACCT acc", "230 in"}}, true, "230 in"},
        LogonCase{"Type0AccountAnswered3xxFails", 0,
                  {{"USER user", "331 pw"}, {"PASS pw", "332 acct"}, {"ACCT acc", "331 again"}}, false,
                  "331 again"},
        LogonCase{"Type0EmptyAccountKeepsItsBlank", 0,
                  {{"USER user", "331 pw"}, {"PASS pw", "332 acct"}, {"ACCT ", "230 in"}}, true, "230 in", ""},
        LogonCase{"Type0WrongPassword", 0, {{"USER user", "331 pw"}, {"PASS pw", "530 no"}}, false, "530 no"},
        LogonCase{"Type0PreliminaryReplyFails", 0, {{"USER user", "120 wait"}}, false, "120 wait"},
        LogonCase{"Type1Site", 1,
                  {{"USER fwu", "331 fw pw"},
                   {"PASS fwp", "230 fw ok"},
                   {"SITE " + T, "331 site ok"},
                   {"USER user", "331 pw"},
                   {"PASS pw", "332 acct"},
                   {"ACCT acc", "230 in"}},
                  true, "230 in"},
        LogonCase{"Type1FirewallUserOkSkipsPass", 1,
                  {{"USER fwu", "230 fw ok"}, {"SITE " + T, "331 ok"}, {"USER user", "230 in"}}, true, "230 in"},
        LogonCase{"Type1Site2xxFails", 1, {{"USER fwu", "230 fw ok"}, {"SITE " + T, "200 site"}}, false,
                  "200 site"},
        LogonCase{"Type1FirewallPass3xxFails", 1, {{"USER fwu", "331 fw"}, {"PASS fwp", "332 more"}}, false,
                  "332 more"},
        LogonCase{"Type2UserAtTarget", 2,
                  {{"USER fwu", "331 fw"},
                   {"PASS fwp", "230 fw ok"},
                   {"USER user@" + T, "331 pw"},
                   {"PASS pw", "230 in"}},
                  true, "230 in"},
        LogonCase{"Type2FirewallUserOk", 2, {{"USER fwu", "230 fw"}, {"USER user@" + T, "230 in"}}, true, "230 in"},
        LogonCase{"Type3Open2xx", 3,
                  {{"OPEN " + T, "220 opened"}, {"USER user", "331 pw"}, {"PASS pw", "230 in"}}, true, "230 in"},
        LogonCase{"Type3Open3xx", 3, {{"OPEN " + T, "331 opened"}, {"USER user", "230 in"}}, true, "230 in"},
        LogonCase{"Type3Open5xxFails", 3, {{"OPEN " + T, "500 no"}}, false, "500 no"},
        LogonCase{"Type4Transparent", 4,
                  {{"USER fwu", "331 fw"}, {"PASS fwp", "230 fw"}, {"USER user", "331 pw"}, {"PASS pw", "230 in"}},
                  true, "230 in"},
        LogonCase{"Type5UserAtTarget", 5, {{"USER user@" + T, "331 pw"}, {"PASS pw", "230 in"}}, true, "230 in"},
        LogonCase{"Type6FirewallUserAtTarget", 6,
                  {{"USER fwu@" + T, "331 fw"},
                   {"PASS fwp", "230 fw"},
                   {"USER user", "331 pw"},
                   {"PASS pw", "230 in"}},
                  true, "230 in"},
        LogonCase{"Type7Combined", 7, {{"USER user@" + T + " fwu", "331 pw"}, {"PASS pw", "230 in"}}, true,
                  "230 in"},
        LogonCase{"Type7Combined2xxFails", 7, {{"USER user@" + T + " fwu", "230 odd"}}, false, "230 odd"},
        LogonCase{"Type8CombinedUserAndPass", 8,
                  {{"USER user@fwu@" + T, "331 pw"}, {"PASS pw@fwp", "332 acct"}, {"ACCT acc", "230 in"}}, true,
                  "230 in"}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

// With port 21 the target is the bare host name, without the ":2121" kind of suffix seen in the
// table.
TEST(Logon, TargetOmitsPort21) {
  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("USER user@ftp.example.com").Send("230 in\r\n").Start();
  FTPclient client;
  EXPECT_TRUE(client.LogOn("ftp.example.com", 21, "user", "pw", "", "127.0.0.1", "", "", srv.port(), 5));
  EXPECT_TRUE(srv.Verify());
}

TEST(Logon, LogonTypeOutOfRangeTouchesNothing) {
  // The values just outside 0 to 8, and 65535, which is -1 cut to sixteen bits.
  for (int type : {-1, 9, 65535}) {
    FTPclient client;
    // Leaves a known last reply and a closed channel, so the checks below can tell that LogOn()
    // changed neither.
    HearReply(client, "220 before");
    EXPECT_FALSE(client.LogOn("127.0.0.1", 1, "u", "p", "", "127.0.0.1", "", "", 1, type));
    EXPECT_FALSE(client.ControlSocket()) << type;
    EXPECT_EQ(client.LastReply(), "220 before");
  }
}

TEST(Logon, GreetingMustHaveDigit2) {
  // A 120 announces a delay, but the client does not wait for a second greeting: it fails as with
  // the 421.
  for (const char* greeting : {"120 soon\r\n", "421 busy\r\n"}) {
    FakeFtpServer srv;
    // The refused greeting leaves the channel open, so LogOff() still has a QUIT to send.
    srv.Send(greeting).Expect("QUIT").Start();
    FTPclient client;
    EXPECT_FALSE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
    EXPECT_EQ(client.LastReply() + "\r\n", greeting);
    client.LogOff();
    EXPECT_TRUE(srv.Verify());
  }
}

TEST(Logon, EmptyGreetingLineFailsBecauseNoDigitWasSeen) {
  FakeFtpServer srv;
  srv.Send("\r\n").Start();
  FTPclient client;
  EXPECT_FALSE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
  EXPECT_TRUE(srv.Verify());
}

// No server answers here, so the reply heard earlier has to survive the failed attempt.
TEST(Logon, UnreachableEndpointFailsAndLeavesTheReply) {
  FTPclient client;
  HearReply(client, "220 before");
  EXPECT_FALSE(client.LogOn("no-such-host.invalid", 21, "u", "p", "", "", "", "", 21, 0));
  EXPECT_EQ(client.LastReply(), "220 before");
}

TEST(Logon, ServerDroppingMidLogonFails) {
  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("USER u").Close().Start();
  FTPclient client;
  EXPECT_FALSE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
  // The greeting had been heard, but waiting for the answer to USER emptied the last reply, and
  // the server closed before a new one came.
  EXPECT_EQ(client.LastReply(), "");
  client.LogOff();  // QUIT fails silently, the channel goes
  EXPECT_FALSE(client.ControlSocket());
  EXPECT_TRUE(srv.Verify());
}

TEST(Logon, LogOffWithoutAChannelIsHarmless) {
  FTPclient client;
  client.LogOff();
  // The second call shows that LogOff() may be repeated on a client that was never connected.
  client.LogOff();
  EXPECT_FALSE(client.ControlSocket());
}

}  // namespace
