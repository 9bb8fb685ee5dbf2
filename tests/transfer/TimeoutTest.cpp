// m_timeoutSeconds against the scripted server: each kind of wait it bounds
// ends within the limit plus a margin, says which wait it was, and closes
// the control connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "engine/OneShot.h"
#include "engine/FTPclient.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeFtpServer;
using transfertest::ScratchDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The machine is shared: a wait may end late, never early.
constexpr auto kLimit = 1s;
constexpr auto kMargin = 1500ms;

FakeFtpServer& LoggedOn(FakeFtpServer& s) {
  return s.Send("220 hi\r\n").Expect("USER u").Send("331 pw\r\n").Expect("PASS p").Send("230 in\r\n");
}

// Logged on, TYPE I and PASV answered, RETR r.bin begun with 150 on an
// accepted data connection.
void PassiveRetrStarted(FakeFtpServer& s) {
  LoggedOn(s).Expect("TYPE I").Send("200 ok\r\n").ListenPassive().Expect("PASV");
  s.Send("227 ok ({PASV})\r\n").Expect("RETR r.bin").AcceptData().Send("150 here\r\n");
}

struct WaitCase {
  const char* name;
  std::function<void(FakeFtpServer&)> script;
  // After logon unless logon itself is what waits.
  std::function<bool(FTPclient&, const ScratchDir&)> action;
  std::string reason;
  // A server still writing when the client gives up sees its writes fail.
  bool serverKeepsWriting = false;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

bool LogOnOnly(FTPclient&, const ScratchDir&) { return true; }
bool Download(FTPclient& c, const ScratchDir& d, int passive) { return c.TransferFile("r.bin", d / "l.bin", passive, 1); }

class BoundedWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(BoundedWaits, EndWithinTheLimitNamingTheWait) {
  const WaitCase& c = GetParam();
  ScratchDir dir;
  FakeFtpServer srv;
  c.script(srv);
  srv.Start();

  FTPclient client;
  client.SetTimeoutSeconds(1);
  const auto start = Clock::now();
  bool ok = client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0);
  if (ok) ok = c.action(client, dir);
  const auto took = Clock::now() - start;

  EXPECT_FALSE(ok);
  EXPECT_GE(took, kLimit - 50ms);
  EXPECT_LT(took, kLimit + kMargin);
  EXPECT_EQ(client.LastError(), c.reason);
  EXPECT_FALSE(client.ControlSocket()) << "a connection out of step is closed";
  EXPECT_FALSE(client.SendCommand("NOOP"));
  EXPECT_EQ(client.LastError(), "not connected");
  if (c.serverKeepsWriting)
    srv.Finish();
  else
    EXPECT_TRUE(srv.Verify());
}

INSTANTIATE_TEST_SUITE_P(
    EachWait, BoundedWaits,
    ::testing::Values(
        WaitCase{"NeverGreets", [](FakeFtpServer& s) { s.WaitForClientClose(); }, LogOnOnly,
                 "timed out after 1 s waiting for the server's greeting"},
        // The limit is the whole line's, not each piece's.
        WaitCase{"GreetingDribbles",
                 [](FakeFtpServer& s) { s.SendSplit("220 slowly", 1, 300ms).WaitForClientClose(); }, LogOnOnly,
                 "timed out after 1 s waiting for the server's greeting", true},
        WaitCase{"LogonReplyNeverComes",
                 [](FakeFtpServer& s) { s.Send("220 hi\r\n").Expect("USER u").WaitForClientClose(); }, LogOnOnly,
                 "timed out after 1 s waiting for the reply to USER"},
        WaitCase{"PreliminaryReplyNeverComes",
                 [](FakeFtpServer& s) {
                   LoggedOn(s).Expect("TYPE I").Send("200 ok\r\n").ListenPassive().Expect("PASV");
                   s.Send("227 ok ({PASV})\r\n").Expect("RETR r.bin").AcceptData().WaitForClientClose();
                 },
                 [](FTPclient& c, const ScratchDir& d) { return Download(c, d, 1); },
                 "timed out after 1 s waiting for the reply to RETR"},
        WaitCase{"NoDataConnection",
                 [](FakeFtpServer& s) {
                   LoggedOn(s).Expect("TYPE I").Send("200 ok\r\n").ExpectPrefix("PORT 127,0,0,1,").Send("200 ok\r\n");
                   s.Expect("RETR r.bin").Send("150 here it comes\r\n").WaitForClientClose();
                 },
                 [](FTPclient& c, const ScratchDir& d) { return Download(c, d, 0); },
                 "timed out after 1 s waiting for the server to open the data connection of RETR"},
        WaitCase{"DataConnectionSilent",
                 [](FakeFtpServer& s) {
                   PassiveRetrStarted(s);
                   s.SendData("a little, then nothing").WaitForClientClose();
                 },
                 [](FTPclient& c, const ScratchDir& d) { return Download(c, d, 1); },
                 "timed out after 1 s waiting for data of RETR"},
        WaitCase{"ClosingReplyNeverComes",
                 [](FakeFtpServer& s) {
                   PassiveRetrStarted(s);
                   s.SendData("all of it").CloseData().WaitForClientClose();
                 },
                 [](FTPclient& c, const ScratchDir& d) { return Download(c, d, 1); },
                 "timed out after 1 s waiting for the reply to RETR"},
        WaitCase{"UploadNeverRead",
                 [](FakeFtpServer& s) {
                   s.SetSlowDataReader(1, 10s, 4096);
                   LoggedOn(s).Expect("TYPE I").Send("200 ok\r\n").ListenPassive().Expect("PASV");
                   s.Send("227 ok ({PASV})\r\n").Expect("STOR r.bin").AcceptData().Send("150 send\r\n");
                   s.WaitForClientClose();
                 },
                 [](FTPclient& c, const ScratchDir& d) {
                   transfertest::WriteFile(d / "big.bin", std::string(32 << 20, 'u'));
                   return c.TransferFile("r.bin", d / "big.bin", 1, 0) != 0;
                 },
                 "timed out after 1 s sending data of STOR"}));

// A listener whose queue is full drops new connection requests: a connect
// that would wait for ever.
TEST(BoundedWaits, ConnectingToAServerThatNeverAccepts) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);
  const unsigned port = ntohs(address.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), len);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);

  FTPclient client;
  client.SetTimeoutSeconds(1);
  const auto start = Clock::now();
  EXPECT_FALSE(client.LogOn("127.0.0.1", static_cast<int>(port), "u", "p", "", "", "", "", 21, 0));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kLimit - 50ms);
  EXPECT_LT(took, kLimit + kMargin);
  EXPECT_EQ(client.LastError(), "timed out after 1 s connecting to 127.0.0.1 port " + std::to_string(port));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// The one-shot client with the object's limit in place of its own: a data
// connection gone silent ends the download within it, and the reason
// names the wait.
TEST(BoundedWaits, OneShotDownloadFromASilentDataConnection) {
  ScratchDir dir;
  FakeFtpServer srv;
  LoggedOn(srv).Expect("TYPE I").Send("200 ok\r\n").ListenPassive().Expect("PASV");
  srv.Send("227 ok ({PASV})\r\n").Expect("RETR r.bin").AcceptData().Send("150 here\r\n");
  srv.SendData("the first part only").WaitForClientClose().Start();

  OneShotClient client(platform::WaitPolicy::Limits(1000, 1000));
  ASSERT_TRUE(client.OpenSession());
  ASSERT_TRUE(client.Connect("127.0.0.1", srv.port(), "u", "p", true)) << client.LastError();
  const auto start = Clock::now();
  EXPECT_FALSE(client.GetFile("r.bin", dir / "l.bin", false, false));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kLimit - 50ms);
  EXPECT_LT(took, kLimit + kMargin);
  EXPECT_EQ(client.LastError(), "timed out after 1 s waiting for data of RETR");
  client.Close();
  EXPECT_EQ(client.LastError(), "timed out after 1 s waiting for data of RETR") << "Close keeps the reason";
  EXPECT_FALSE(fs::exists(dir / "l.bin")) << "no partial file";
  EXPECT_TRUE(srv.Verify());
}

// The limit is each wait's: an exchange of many slow replies, each within
// it, takes longer than the limit in all and still succeeds. Without a
// limit, a reply slower than any limit above is waited for.
TEST(BoundedWaits, TheLimitIsEachWaitsAndZeroMeansNone) {
  struct Case {
    int timeout;
    std::chrono::milliseconds pause;
  };
  for (const Case& c : {Case{1, 600ms}, Case{0, 1300ms}}) {
    FakeFtpServer srv;
    srv.Sleep(c.pause).Send("220 hi\r\n").Expect("USER u").Sleep(c.pause).Send("331 pw\r\n");
    srv.Expect("PASS p").Sleep(c.pause).Send("230 in\r\n").Expect("QUIT").WaitForClientClose().Start();
    FTPclient client;
    client.SetTimeoutSeconds(c.timeout);
    EXPECT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0)) << client.LastError();
    EXPECT_EQ(client.LastError(), "");
    client.LogOff();
    EXPECT_TRUE(srv.Verify());
  }
}

}  // namespace
