// TransferFile against the scripted server: the exact exchange, the PASV
// address rule, and every failure that must leave the user's file alone and
// the control connection in step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "engine/FTPclient.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using testsupport::FakeFtpServer;
using transfertest::ReadFile;
using transfertest::ScratchDir;
using transfertest::WriteFile;

constexpr size_t kSize = 10000;  // more than two chunks, not a multiple of one

// Opens the client on a started server and reads its greeting.
void Open(FTPclient& client, FakeFtpServer& srv) {
  srv.Start();
  // An ASSERT returns only from the function it stands in, so a failure here ends Open and not the
  // test that called it.
  ASSERT_TRUE(client.OpenControl("127.0.0.1", srv.port()));
  // The empty command reads one reply and puts no command on the wire:
  // UnusableLocalFileSendsNothing finds "220 hi" as the last reply and NOOP alone in the
  // transcript.
  ASSERT_TRUE(client.SendCommand(""));
}

// After a transfer, the control connection must still be in step.
void ExpectInStep(FTPclient& client) {
  // A reply left unread by the transfer would be taken for the answer to NOOP. If, say, "226 done"
  // were still waiting, LastReply would give that text and the comparison below would fail.
  EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastReply();
  EXPECT_EQ(client.LastReply(), "200 still here");
}
// The server's half of ExpectInStep, and the end of a script: its last step waits for the client
// to close, so a test calls CloseControl before it calls Verify.
FakeFtpServer& ThenNoop(FakeFtpServer& srv) {
  return srv.Expect("NOOP").Send("200 still here\r\n").WaitForClientClose();
}

// ---------------------------------------------------------------------------

struct ModeCase {
  const char* name;
  bool passive;
  bool download;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }


class Transcripts : public ::testing::TestWithParam<ModeCase> {};

// Builds the script from the mode's two flags, runs one transfer against it, then compares what
// the server saw and what each side holds. The script's order is the protocol's order, so a step
// moved here changes what the client is required to do.
TEST_P(Transcripts, ExactExchangeAndBytes) {
  const ModeCase& c = GetParam();
  ScratchDir dir;
  const std::string local = dir / "local.bin";
  // Only an upload needs a file beforehand. A download starts with an empty directory, so the
  // listing at the end also shows that it created exactly one file.
  if (!c.download) WriteFile(local, FakeFtpServer::Pattern(kSize));

  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("TYPE I").Send("200 type\r\n");
  // For passive mode the listener is set up before the 227 reply goes out, since the client may
  // connect as soon as it has read it. In active mode the client picks its own port, so only the
  // loopback address in front of it can be matched.
  if (c.passive)
    srv.ListenPassive().Expect("PASV").Send("227 Entering Passive Mode ({PASV}).\r\n");
  else
    srv.ExpectPrefix("PORT 127,0,0,1,").Send("200 port\r\n");
  srv.Expect(c.download ? "RETR dir/remote.bin" : "STOR dir/remote.bin");
  if (c.passive) srv.AcceptData();
  srv.Send("150 go\r\n");
  // In active mode the server connects to the port the client named, and does so after its 150. In
  // passive mode the connection was accepted before the 150 was sent.
  if (!c.passive) srv.ConnectActive();
  if (c.download)
    srv.SendDataPattern(kSize).CloseData();
  else
    srv.ReceiveDataToEnd();
  srv.Send("226 done\r\n");
  ThenNoop(srv);

  FTPclient client;
  Open(client, srv);
  EXPECT_EQ(client.TransferFile("dir/remote.bin", local, c.passive, c.download), 1);
  EXPECT_EQ(client.LastReply(), "226 done");
  ExpectInStep(client);
  client.CloseControl();
  ASSERT_TRUE(srv.Verify());

  const std::vector<std::string> t = srv.transcript();
  // The four commands are TYPE I, PASV or PORT, RETR or STOR, and the NOOP of ExpectInStep. It is
  // an ASSERT because the lines below index into the list.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], "TYPE I");
  if (c.passive) {
    EXPECT_EQ(t[1], "PASV");
  } else {
    EXPECT_TRUE(t[1].rfind("PORT 127,0,0,1,", 0) == 0) << t[1];
  }
  EXPECT_EQ(srv.dataConnections(), 1);
  if (c.download) {
    EXPECT_EQ(ReadFile(local), FakeFtpServer::Pattern(kSize));
  } else {
    ASSERT_EQ(srv.dataReceived().size(), 1u);
    EXPECT_TRUE(srv.dataReceived()[0] == FakeFtpServer::Pattern(kSize));
  }
  // Exactly one name also means that no temporary file was left beside it.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"local.bin"});
}

// The last argument makes the case's name the end of the test's name, as in
// Modes/Transcripts.ExactExchangeAndBytes/PassiveDownload. GoogleTest wants such names unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, Transcripts,
                         ::testing::Values(ModeCase{"PassiveDownload", true, true},
                                           ModeCase{"PassiveUpload", true, false},
                                           ModeCase{"ActiveDownload", false, true},
                                           ModeCase{"ActiveUpload", false, false}),
                         [](const auto& tpi) { return std::string(tpi.param.name); });

// ---------------------------------------------------------------------------
// The data connection goes to the control connection's peer, whatever
// address the reply names; only its port is taken.

TEST(PasvAddress, NamedAddressIsIgnoredPortIsUsed) {
  // The first two replies name addresses other than the server's, the second with blanks between
  // its numbers and no words before it. The third has the port part alone in the parentheses and
  // text after them.
  for (const char* reply : {"227 Entering Passive Mode (10,255,0,1,{PASVPORT})\r\n",
                            "227 =(8, 8, 8, 8,{PASVPORT})\r\n", "227 ({PASVPORT}) junk\r\n"}) {
    SCOPED_TRACE(reply);
    ScratchDir dir;
    FakeFtpServer srv;
    srv.Send("220 hi\r\n").Expect("TYPE I").Send("200 type\r\n").ListenPassive().Expect("PASV").Send(reply);
    srv.Expect("RETR f").AcceptData().Send("150 go\r\n").SendData("payload").CloseData().Send("226 done\r\n");
    ThenNoop(srv);
    FTPclient client;
    Open(client, srv);
    EXPECT_EQ(client.TransferFile("f", dir / "f", 1, 1), 1);
    ExpectInStep(client);
    client.CloseControl();
    EXPECT_TRUE(srv.Verify());
    // The payload can only have come over the connection the script accepted, so it shows that the
    // client reached the listener in spite of the address named.
    EXPECT_EQ(ReadFile(dir / "f"), "payload");
  }
}

TEST(PasvAddress, ReplyWithoutParenthesesEndsTheTransfer) {
  // The six numbers are well formed each time; what is missing is both parentheses, the closing
  // one, or the opening one.
  for (const char* reply : {"227 Entering Passive Mode 127,0,0,1,4,1\r\n", "227 (127,0,0,1,4,1\r\n",
                            "227 127,0,0,1,4,1)\r\n"}) {
    SCOPED_TRACE(reply);
    ScratchDir dir;
    WriteFile(dir / "f", "mine");
    FakeFtpServer srv;
    // Nothing may follow PASV: no transfer command, no connection.
    srv.Send("220 hi\r\n").Expect("TYPE I").Send("200 type\r\n").Expect("PASV").Send(reply);
    ThenNoop(srv);
    FTPclient client;
    Open(client, srv);
    EXPECT_EQ(client.TransferFile("f", dir / "f", 1, 1), 0);
    ExpectInStep(client);
    client.CloseControl();
    EXPECT_TRUE(srv.Verify());
    EXPECT_EQ(srv.dataConnections(), 0);
    EXPECT_EQ(ReadFile(dir / "f"), "mine");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"f"});
  }
}

// ---------------------------------------------------------------------------
// Downloads that fail: the existing file keeps its bytes, no temporary file
// stays, the reply is where the caller finds it, the connection in step.

struct FailedDownload {
  const char* name;
  bool passive;
  std::function<void(FakeFtpServer&)> afterRetr;  // from the RETR on
  // What LastReply must still give once TransferFile has returned 0.
  std::string lastReply;
};
void PrintTo(const FailedDownload& c, std::ostream* os) { *os << c.name; }


class FailedDownloads : public ::testing::TestWithParam<FailedDownload> {};

// The script up to RETR is common to the cases, and afterRetr adds the part that goes wrong.
// Contents, mode and directory listing are checked together because a file replaced by an equal
// copy would show only in its mode.
TEST_P(FailedDownloads, LeaveTheLocalFileAlone) {
  const FailedDownload& c = GetParam();
  ScratchDir dir;
  const std::string local = dir / "precious.txt";
  WriteFile(local, "what the user had");
  // An unusual mode on purpose: a file created anew in its place would hardly come out with the
  // same bits.
  ASSERT_EQ(::chmod(local.c_str(), 0604), 0);

  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("TYPE I").Send("200 type\r\n");
  if (c.passive)
    srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n");
  else
    srv.ExpectPrefix("PORT ").Send("200 port\r\n");
  srv.Expect("RETR remote");
  c.afterRetr(srv);
  ThenNoop(srv);

  FTPclient client;
  Open(client, srv);
  EXPECT_EQ(client.TransferFile("remote", local, c.passive, 1), 0);
  EXPECT_EQ(client.LastReply(), c.lastReply);
  ExpectInStep(client);
  client.CloseControl();
  EXPECT_TRUE(srv.Verify());
  EXPECT_EQ(ReadFile(local), "what the user had");
  struct stat st{};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts into st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"precious.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Download, FailedDownloads,
    ::testing::Values(
        FailedDownload{"RefusedAfterRetr", true,
                       [](FakeFtpServer& s) { s.AcceptData().Send("550 no such file\r\n"); }, "550 no such file"},
        FailedDownload{"RefusedAfterRetrActive", false, [](FakeFtpServer& s) { s.Send("550 no such file\r\n"); },
                       "550 no such file"},
        FailedDownload{"ClosingReply426", true,
                       [](FakeFtpServer& s) {
                         // All 5000 bytes arrive and the data connection closes in order, so
                         // nothing but the 426 tells the client that the download failed.
                         s.AcceptData().Send("150 go\r\n").SendDataPattern(5000).CloseData().Send("426 aborted\r\n");
                       },
                       "426 aborted"},
        FailedDownload{"ClosingReply425Active", false,
                       [](FakeFtpServer& s) {
                         s.Send("150 go\r\n").ConnectActive().SendDataPattern(100).CloseData().Send("425 late\r\n");
                       },
                       "425 late"},
        // A socket error fails the transfer even when the server then claims
        // success; its closing reply is still read.
        FailedDownload{"DataConnectionDroppedMidFile", true,
                       [](FakeFtpServer& s) {
                         s.AcceptData().Send("150 go\r\n").SendDataPattern(70000).ResetData().Send(
                             "226 all sent\r\n");
                       },
                       "226 all sent"},
        FailedDownload{"DataConnectionDroppedMidFileActive", false,
                       [](FakeFtpServer& s) {
                         s.Send("150 go\r\n").ConnectActive().SendDataPattern(70000).ResetData().Send(
                             "426 dropped\r\n");
                       },
                       "426 dropped"},
        // The server cannot connect back and says so while we wait to
        // accept: the wait ends with that reply.
        FailedDownload{"RefusalWhileWaitingToAccept", false,
                       [](FakeFtpServer& s) {
                         // The pause lets the client take the 150 and begin its wait for a
                         // connection before the 425 comes. The next case sends both replies in
                         // one piece, so the second is there before the wait begins.
                         s.Send("150 go\r\n").Sleep(std::chrono::milliseconds(100)).Send("425 cannot connect\r\n");
                       },
                       "425 cannot connect"},
        FailedDownload{"RefusalAlreadyBufferedWithPreliminary", false,
                       [](FakeFtpServer& s) { s.Send("150 go\r\n425 cannot connect\r\n"); }, "425 cannot connect"}),
    [](const auto& tpi) { return std::string(tpi.param.name); });

// The old file has 50000 bytes and the new one 4097. Writing over the old one without shortening
// it would leave 45903 old bytes at the end, which the comparison of contents would show.
TEST(Download, SuccessReplacesTargetWholeKeepingItsBits) {
  ScratchDir dir;
  const std::string local = dir / "t.bin";
  WriteFile(local, std::string(50000, 'o'));  // longer than the new contents
  ASSERT_EQ(::chmod(local.c_str(), 0600), 0);
  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("TYPE I").Send("200 type\r\n").ListenPassive().Expect("PASV").Send("227 ({PASV})\r\n");
  srv.Expect("RETR t").AcceptData().Send("150 go\r\n").SendDataPattern(4097).CloseData().Send("226 ok\r\n");
  ThenNoop(srv);
  FTPclient client;
  Open(client, srv);
  EXPECT_EQ(client.TransferFile("t", local, 1, 1), 1);
  ExpectInStep(client);
  client.CloseControl();
  EXPECT_TRUE(srv.Verify());
  EXPECT_EQ(ReadFile(local), FakeFtpServer::Pattern(4097));
  struct stat st{};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"t.bin"});
}

TEST(Download, EmptyRemoteFileGivesEmptyLocalFile) {
  ScratchDir dir;
  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("TYPE I").Send("200 type\r\n").ExpectPrefix("PORT ").Send("200 port\r\n");
  srv.Expect("RETR e").Send("150 go\r\n").ConnectActive().CloseData().Send("226 ok\r\n");
  ThenNoop(srv);
  FTPclient client;
  Open(client, srv);
  EXPECT_EQ(client.TransferFile("e", dir / "e", 0, 1), 1);
  ExpectInStep(client);
  client.CloseControl();
  EXPECT_TRUE(srv.Verify());
  // ReadFile gives an empty string for a missing file as well, so the file's existence needs this
  // check of its own.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "e"));
  EXPECT_EQ(ReadFile(dir / "e"), "");
}

// ---------------------------------------------------------------------------
// Nothing reaches the server when the local side cannot take part.

TEST(LocalSide, UnusableLocalFileSendsNothing) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "adir");
  const struct {
    const char* what;
    std::string local;
    int download;
  } cases[] = {
      {"download into a missing directory", dir / "no/such/dir/a.txt", 1},
      {"download onto a directory", dir / "adir", 1},
      {"upload of a missing file", dir / "missing.txt", 0},
      {"upload of a directory", dir / "adir", 0},
  };
  for (const auto& c : cases) {
    for (int passive : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (passive ? " (passive)" : " (active)"));
      FakeFtpServer srv;
      // Nothing stands between the greeting and NOOP in this script, so a TYPE, PASV or PORT sent
      // by the client would not match it.
      srv.Send("220 hi\r\n");
      ThenNoop(srv);
      FTPclient client;
      Open(client, srv);
      EXPECT_EQ(client.TransferFile("a.txt", c.local, passive, c.download), 0);
      EXPECT_EQ(client.LastReply(), "220 hi");
      ExpectInStep(client);
      client.CloseControl();
      EXPECT_TRUE(srv.Verify());
      EXPECT_EQ(srv.transcript(), std::vector<std::string>{"NOOP"});
    }
  }
  // Checked once after all eight runs, four cases in two modes each: none of them left a file
  // behind.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"adir"});
}

// An upload the server refuses after STOR, and one whose data connection it
// drops: the closing reply is read either way.
TEST(Upload, FailuresKeepTheConnectionInStep) {
  ScratchDir dir;
  // 4 MiB, with a fixed seed so that the bytes are the same on each run.
  WriteFile(dir / "up", transfertest::RandomBytes(4 << 20, 7));
  const struct {
    const char* name;
    std::function<void(FakeFtpServer&)> afterStor;
    std::string lastReply;
  } cases[] = {
      {"refused", [](FakeFtpServer& s) { s.AcceptData().Send("553 not allowed\r\n"); }, "553 not allowed"},
      {"dropped",
       [](FakeFtpServer& s) { s.AcceptData().Send("150 go\r\n").ResetData().Send("426 dropped\r\n"); },
       "426 dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFtpServer srv;
    srv.Send("220 hi\r\n").Expect("TYPE I").Send("200 type\r\n").ListenPassive().Expect("PASV").Send(
        "227 ({PASV})\r\n");
    srv.Expect("STOR up");
    c.afterStor(srv);
    ThenNoop(srv);
    FTPclient client;
    Open(client, srv);
    // Both cases return 0, the first because STOR is refused outright, the second because the data
    // connection is reset after the 150.
    EXPECT_EQ(client.TransferFile("up", dir / "up", 1, 0), 0);
    EXPECT_EQ(client.LastReply(), c.lastReply);
    ExpectInStep(client);
    client.CloseControl();
    EXPECT_TRUE(srv.Verify());
  }
}

}  // namespace
