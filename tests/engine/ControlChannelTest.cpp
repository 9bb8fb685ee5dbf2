/*
 * Exercises the control channel of FTPclient over real loopback sockets, with FakeFtpServer
 * playing a scripted peer. A test queues the server's steps, starts it, opens the client and then
 * alternates commands and replies in the order of the script. Opening does not consume the
 * greeting, so tests read it with an empty SendCommand before sending anything else. LastReply and
 * ReplyDigit expose what the last read left in the client, and Verify closes a test by checking
 * the server's side of the exchange.
 */
#include <gtest/gtest.h>

#include "engine/FTPclient.h"
#include "tests/engine/HeardReply.h"
#include "tests/support/FakeFtpServer.h"

using testsupport::FakeFtpServer;

namespace {

// True means only that the connection stands: it succeeds even against a server that closes
// without sending a greeting.
bool Open(FTPclient& client, const FakeFtpServer& srv) {
  return client.OpenControl("127.0.0.1", srv.port());
}

// The name becomes the suffix of the generated test name, so it must be unique within the table
// and hold only letters, digits or underscores.
struct ReplyCase {
  const char* name;
  std::string bytes;      // what the server sends
  bool commandResult;     // SendCommand("NOOP")
  std::string lastReply;  // m_lastReply afterwards
  int digit;              // m_replyDigit afterwards
};

class ReplyCases : public ::testing::TestWithParam<ReplyCase> {};

// Each reply comes after a greeting with digit 2, so a case that leaves the
// digit alone shows 2.
TEST_P(ReplyCases, ReadsOneWholeReply) {
  const ReplyCase& c = GetParam();
  FakeFtpServer srv;
  srv.Send("220 hello\r\n").Expect("NOOP").Send(c.bytes).Expect("NOOP").Send("200 after\r\n").Start();
  FTPclient client;
  ASSERT_TRUE(Open(client, srv));
  // Takes the greeting off the stream. Without this, the first NOOP would be paired with "220
  // hello" and each later reply would be one behind.
  ASSERT_TRUE(client.SendCommand(""));
  EXPECT_EQ(client.SendCommand("NOOP"), c.commandResult);
  EXPECT_EQ(client.LastReply(), c.lastReply);
  EXPECT_EQ(client.ReplyDigit(), c.digit);
  // The next reply is read in step: nothing of the case was left over.
  EXPECT_TRUE(client.SendCommand("NOOP"));
  EXPECT_EQ(client.LastReply(), "200 after");
  client.CloseControl();
  EXPECT_TRUE(srv.Verify());
}

// SendCommand is expected to succeed just when the digit ends up as 2, so 150 and 331 count as
// false although they are no errors. A reply opened by "220-" ends only at a line starting with
// "220 ": "221 other code" has another code, " 220 indented" starts with a space, and a bare "220"
// lacks the space after the code. LastReply then holds the closing line alone, without its line
// ending.
INSTANTIATE_TEST_SUITE_P(
    Format, ReplyCases,
    ::testing::Values(
        ReplyCase{"ThreeCharacters", "200\r\n", true, "200", 2},
        ReplyCase{"BareLf", "200 ok\n", true, "200 ok", 2},
        ReplyCase{"Preliminary", "150 go\r\n", false, "150 go", 1},
        ReplyCase{"Intermediate", "331 more\r\n", false, "331 more", 3},
        ReplyCase{"Transient", "421 bye\r\n", false, "421 bye", 4},
        ReplyCase{"Permanent", "550 no\r\n", false, "550 no", 5},
        ReplyCase{"MultiLine", "230-one\r\nfree text\r\n230-again\r\n230 end\r\n", true, "230 end", 2},
        ReplyCase{"MultiLineIgnoresLookalikes",
                  "220-start\r\n221 other code\r\n 220 indented\r\n220\r\n220 end\r\n", true,
                  "220 end", 2},
        ReplyCase{"MultiLineEndingInError", "530-no\r\n530 really\r\n", false, "530 really", 5},
        // An empty line is a whole reply and keeps the previous digit.
        ReplyCase{"EmptyLine", "\r\n", true, "", 2}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

TEST(ControlChannel, ReplySplitIntoSingleBytesIsReassembled) {
  FakeFtpServer srv;
  // One byte per piece, so codes, separators and CR LF pairs can all be split between reads.
  srv.SendSplit("220-a\r\n220 b\r\n", 1).Start();
  FTPclient client;
  ASSERT_TRUE(Open(client, srv));
  EXPECT_TRUE(client.SendCommand(""));
  EXPECT_EQ(client.LastReply(), "220 b");
  EXPECT_TRUE(srv.Verify());
}

TEST(ControlChannel, TwoRepliesInOneSegmentAreReadOneAtATime) {
  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("RETR x").Send("150 go\r\n226 done\r\n").Start();
  FTPclient client;
  ASSERT_TRUE(Open(client, srv));
  ASSERT_TRUE(client.SendCommand(""));
  // SendLine and ReadReply are used separately because SendCommand would return false for a 150,
  // while ReadReply reports only that a reply was read.
  ASSERT_TRUE(client.SendLine("RETR x"));
  ASSERT_TRUE(client.ReadReply());
  EXPECT_EQ(client.LastReply(), "150 go");
  ASSERT_TRUE(srv.Finish());  // nothing more comes from the server
  // Sends nothing, so "226 done" must be found among the bytes that arrived with the 150.
  EXPECT_TRUE(client.SendCommand(""));
  EXPECT_EQ(client.LastReply(), "226 done");
  EXPECT_TRUE(srv.Verify());
}

TEST(ControlChannel, EmptyCommandSendsNothingAndReadsOneReply) {
  FakeFtpServer srv;
  srv.Send("220 hi\r\n").WaitForClientClose().Start();
  FTPclient client;
  ASSERT_TRUE(Open(client, srv));
  EXPECT_TRUE(client.SendCommand(""));
  EXPECT_EQ(client.LastReply(), "220 hi");
  // The script waits for the client to close, so this has to precede Verify. Only then is it
  // certain that no late bytes can follow.
  client.CloseControl();
  EXPECT_TRUE(srv.Verify());
  EXPECT_EQ(srv.trailingBytes(), "");
}

TEST(ControlChannel, PeerClosingBeforeOrInsideAReplyFailsTheRead) {
  struct Case {
    const char* name;
    std::string bytes;
    bool firstRead;  // a cut line is handed out once as a reply of its own
    std::string lastReply;
    int digit;
  };
  // The digit follows the first character of a line, even of an unfinished reply: "220-a" leaves 2
  // though the read fails and the text is empty. With no bytes at all, the new client keeps its
  // initial 0.
  const Case cases[] = {
      {"before any byte", "", false, "", 0},
      {"inside a line", "22", true, "22", 2},
      {"inside a multi-line reply", "220-a\r\n", false, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFtpServer srv;
    if (!c.bytes.empty()) srv.Send(c.bytes);
    srv.Close().Start();
    FTPclient client;
    ASSERT_TRUE(Open(client, srv));
    EXPECT_EQ(client.SendCommand(""), c.firstRead);
    EXPECT_EQ(client.LastReply(), c.lastReply);
    EXPECT_EQ(client.ReplyDigit(), c.digit);
    EXPECT_FALSE(client.SendCommand("")) << "the end of the stream is reported, not waited on";
    EXPECT_EQ(client.LastReply(), "");
    EXPECT_TRUE(client.ControlSocket()) << "the engine never closes the channel by itself";
    EXPECT_TRUE(srv.Verify());
  }
}

TEST(ControlChannel, ResetConnectionFailsTheReadWithoutCrashing) {
  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("NOOP").Reset().Start();
  FTPclient client;
  ASSERT_TRUE(Open(client, srv));
  ASSERT_TRUE(client.SendCommand(""));
  EXPECT_FALSE(client.SendCommand("NOOP"));
  EXPECT_EQ(client.LastReply(), "");
  // A failed read clears the reply text but not the digit, so this 2 is still the greeting's.
  // Callers can't take the digit as proof of success.
  EXPECT_EQ(client.ReplyDigit(), 2);
  ASSERT_TRUE(srv.Finish());
  // Writing into a reset connection fails quietly (no SIGPIPE).
  bool sent = true;
  // The local stack may accept a write before the failure shows, so several attempts are allowed
  // and the loop stops at the first refusal.
  for (int i = 0; i < 5 && sent; ++i) sent = client.SendLine("NOOP");
  EXPECT_FALSE(sent);
  EXPECT_TRUE(srv.Verify());
}

TEST(ControlChannel, LinesLongerThanTheBuffersTravelWhole) {
  const std::string longArg(5000, 'a');
  // The expected text is 6004 characters, code and space included; the CR LF is not part of
  // LastReply.
  const std::string longReply = "200 " + std::string(6000, 'b');
  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("SITE " + longArg).Send(longReply + "\r\n").Start();
  FTPclient client;
  ASSERT_TRUE(Open(client, srv));
  ASSERT_TRUE(client.SendCommand(""));
  EXPECT_TRUE(client.SendCommand("SITE " + longArg));
  EXPECT_EQ(client.LastReply(), longReply);
  EXPECT_TRUE(srv.Verify());
}

TEST(ControlChannel, EndlessReplyLineIsCappedAndStaysInStep) {
  // The cap covers the whole line, including "220 ". The excess must be discarded up to the line
  // end, otherwise the second read would return leftover x's instead of "200 next".
  const std::string huge(platform::LineReader::kMaxStoredLine * 3, 'x');
  FakeFtpServer srv;
  srv.Send("220 " + huge + "\r\n200 next\r\n").Start();
  FTPclient client;
  ASSERT_TRUE(Open(client, srv));
  EXPECT_TRUE(client.SendCommand(""));
  EXPECT_EQ(client.LastReply().size(), platform::LineReader::kMaxStoredLine);
  EXPECT_TRUE(client.SendCommand(""));
  EXPECT_EQ(client.LastReply(), "200 next");
  EXPECT_TRUE(srv.Verify());
}

TEST(ControlChannel, WithoutAChannelEverythingFailsAndTheReplyStays) {
  FTPclient client;
  EXPECT_EQ(client.ReplyDigit(), 0);
  // Gives the client a reply and digit 2 without a connection, so the checks below can tell an
  // untouched state from a cleared one. A failed read on an open channel empties the text; here it
  // must stay.
  HearReply(client, "220 previous");
  EXPECT_FALSE(client.SendLine("NOOP"));
  EXPECT_FALSE(client.ReadLine());
  EXPECT_FALSE(client.ReadReply());
  EXPECT_FALSE(client.SendCommand("NOOP"));
  EXPECT_FALSE(client.SendCommand(""));
  EXPECT_EQ(client.LastReply(), "220 previous");
  EXPECT_EQ(client.ReplyDigit(), 2);
  client.CloseControl();
  // A repeated close must be harmless.
  client.CloseControl();
  EXPECT_FALSE(client.HoldsControl());
}

TEST(ControlChannel, FailedOpenLeavesTheSocketUntilCloseControl) {
  FTPclient client;
  // The .invalid top-level domain is reserved and never resolves, so the failure comes before any
  // connection. The socket object already exists by then, but the reply reader does not, so a
  // non-null ControlSocket is no sign of a usable channel; IsConnected is.
  EXPECT_FALSE(client.OpenControl("no-such-host.invalid", 21));
  EXPECT_TRUE(client.ControlSocket());
  EXPECT_FALSE(client.ReplyReader());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.SendLine("NOOP"));
  client.CloseControl();
  EXPECT_FALSE(client.ControlSocket());
}

TEST(ControlChannel, RefusedConnectionFails) {
  unsigned port = 0;
  {
    // Listening briefly yields a port number from the system, read back through LocalAddress. The
    // inner scope matters: the probe must be destroyed before the client tries that port.
    platform::TcpSocket probe;
    ASSERT_TRUE(probe.Create());
    ASSERT_TRUE(probe.Listen(1));
    std::string address;
    ASSERT_TRUE(probe.LocalAddress(address, port));
    ASSERT_NE(port, 0u);
  }  // closed: nothing listens there now
  FTPclient client;
  EXPECT_FALSE(client.OpenControl("127.0.0.1", static_cast<int>(port)));
}

TEST(ControlChannel, SecondOpenClosesTheFirstConnection) {
  FakeFtpServer first;
  first.Send("220 one\r\n").WaitForClientClose().Start();
  FakeFtpServer second;
  second.Send("220 two\r\n").Start();
  FTPclient client;
  ASSERT_TRUE(Open(client, first));
  ASSERT_TRUE(client.SendCommand(""));
  // Opened without CloseControl, so the first server can see its client leave only if OpenControl
  // itself drops the old connection. The next read must then come from the second server.
  ASSERT_TRUE(Open(client, second));
  EXPECT_TRUE(first.Verify()) << "the first connection was closed, without QUIT";
  EXPECT_EQ(first.trailingBytes(), "");
  EXPECT_TRUE(client.SendCommand(""));
  EXPECT_EQ(client.LastReply(), "220 two");
  EXPECT_TRUE(second.Verify());
}

TEST(ControlChannel, HostNameIsResolved) {
  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Start();
  FTPclient client;
  // The other tests connect by numeric address; this one goes through the system's name lookup and
  // needs localhost to be resolvable on the test machine.
  ASSERT_TRUE(client.OpenControl("localhost", srv.port()));
  EXPECT_TRUE(client.SendCommand(""));
  EXPECT_TRUE(srv.Verify());
}

}  // namespace
