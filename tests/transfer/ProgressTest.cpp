// What a transfer tells its watcher and how a cancel ends it: against real
// servers for the counts, totals and the session afterwards, against the
// scripted server for the pacing, a missing size and a stalled peer.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/DataConnection.h"
#include "engine/FTPclient.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/RealServers.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using namespace testsupport;
using namespace transfertest;
using transfertest::Digest;  // not the engine's
using Clock = std::chrono::steady_clock;

struct Event {
  std::string file;
  long long done;
  long long total;
  Clock::time_point at;
};

// Records every event; an optional reaction runs inside the handler.
struct Recorder {
  std::vector<Event> events;
  std::function<void(const Event&)> react;
  void Listen(FTPclient& client) {
    client.Watch().progress = [this](const std::string& file, long long done, long long total) {
      events.push_back({file, done, total, Clock::now()});
      if (react) react(events.back());
    };
  }
};

void ExpectWellFormed(const std::vector<Event>& events, const std::string& file, long long size, long long total) {
  transfertest::ExpectWellFormedRun(events, file, size, total);
}

TEST(SizeInReply, ReadsWhatServersWrite) {
  const struct {
    const char* line;
    long long size;
  } kCases[] = {
      {"150 Opening BINARY mode data connection for big.bin (3145851 bytes)", 3145851},
      {"150 Opening BINARY mode data connection for a (b) (12 bytes).", 12},
      {"150 Here it comes (0 BYTES)", 0},
      {"150 sized (7bytes)", 7},
      {"150 File status okay. About to open data connection.", -1},
      {"150 FILE: big.bin", -1},
      {"150 odd (12 kbytes)", -1},
      {"150 odd ( 12 bytes)", -1},
      {"150 odd (12 bytes", -1},
      {"150 huge (99999999999999999999 bytes)", -1},
  };
  for (const auto& c : kCases) EXPECT_EQ(SizeInReply(c.line), c.size) << c.line;
}

// Real servers: both directions and modes, every event well formed; a
// download's total is what the server announced, an upload's the local size.
template <class Server>
void WatchRoundTrips(Server& server, long long announcedDownloadTotal(long long size)) {
  FTPclient client;
  ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0))
      << client.LastReply();
  ScratchDir dir;
  const long long size = (3 << 20) + 123;
  WriteFile(dir.path() / "up.bin", RandomBytes(static_cast<size_t>(size), 7));
  for (int passive : {1, 0}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    Recorder up;
    up.Listen(client);
    ASSERT_EQ(client.TransferFile("remote.bin", dir / "up.bin", passive, 0), 1) << client.LastReply();
    ExpectWellFormed(up.events, "remote.bin", size, size);

    Recorder down;
    down.Listen(client);
    ASSERT_EQ(client.TransferFile("remote.bin", dir / "down.bin", passive, 1), 1) << client.LastReply();
    ExpectWellFormed(down.events, "remote.bin", size, announcedDownloadTotal(size));
    EXPECT_EQ(Digest(ReadFile(dir.path() / "down.bin")), Digest(ReadFile(dir.path() / "up.bin")));
  }
  client.LogOff();
}

TEST(ProgressReal, ProftpdAnnouncesTheSize) {
  if (auto why = Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Proftpd server;
  WatchRoundTrips(server, [](long long size) { return size; });
}

// pyftpdlib's 150 reply names no size ("150 File status okay. About to open
// data connection."), so a download's total stays unknown.
TEST(ProgressReal, PyftpdlibNamesNoSize) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PyFtpd server;
  WatchRoundTrips(server, [](long long) { return -1LL; });
}

// A listing is watched as a file is: named by its path, ending at the
// count of bytes that came (a listing in the NLST form is one name a line).
TEST(ProgressReal, ListingsAreWatchedToo) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PyFtpd server;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFile(server.root() / name, "x");
  FTPclient client;
  ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0));
  Recorder recorder;
  recorder.Listen(client);
  std::string listing;
  ASSERT_TRUE(client.ListDirectory("/", 1, 0, listing)) << client.LastError();
  // pyftpdlib's NLST sends "a.txt\r\nb.txt\r\nc.txt\r\n".
  ExpectWellFormed(recorder.events, "/", 21, -1);
  client.LogOff();
}

// A throttled server, so that events come while the data moves. The handler
// cancels once half the file is in.
class CancelHalfway : public ::testing::TestWithParam<int> {};

PyFtpdOptions Throttled(int bytesPerSecond) {
  PyFtpdOptions options;
  options.throttleBytesPerSecond = bytesPerSecond;
  return options;
}

TEST_P(CancelHalfway, DownloadEndsInStepAndKeepsTheLocalFile) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const int passive = GetParam();
  const long long size = 3 << 20;
  PyFtpd server(Throttled(4 << 20));
  WriteFile(server.root() / "big.bin", RandomBytes(static_cast<size_t>(size), 3));

  FTPclient client;
  ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0));
  ScratchDir dir;
  WriteFile(dir.path() / "mine", "keep me");
  Recorder recorder;
  recorder.react = [&](const Event& e) {
    if (e.done >= size / 2) client.RequestCancel();
  };
  recorder.Listen(client);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client.TransferFile("big.bin", dir / "mine", passive, 1), 0);
  EXPECT_EQ(client.LastError(), "cancelled");
  // Well before the whole file could have come at the throttled rate.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(700));
  ASSERT_FALSE(recorder.events.empty());
  EXPECT_LT(recorder.events.back().done, size);
  EXPECT_EQ(ReadFile(dir.path() / "mine"), "keep me");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"mine"});
  EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastReply();
  EXPECT_EQ(client.LastReply().substr(0, 3), "200") << server.log();

  // The cancel ended with that transfer: the next one runs to its end.
  recorder.react = nullptr;
  EXPECT_EQ(client.TransferFile("big.bin", dir / "mine", passive, 1), 1) << client.LastReply();
  EXPECT_EQ(static_cast<long long>(ReadFile(dir.path() / "mine").size()), size);
  client.LogOff();
}

// An upload counts what the system took, and socket buffers on loopback
// take megabytes at once: the file is big enough that half of it means the
// server is well into it.
TEST_P(CancelHalfway, UploadEndsInStep) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const int passive = GetParam();
  const long long size = 32 << 20;
  PyFtpd server(Throttled(16 << 20));
  ScratchDir dir;
  WriteFile(dir.path() / "up.bin", RandomBytes(static_cast<size_t>(size), 5));

  FTPclient client;
  ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0));
  Recorder recorder;
  recorder.react = [&](const Event& e) {
    if (e.done >= size / 2) client.RequestCancel();
  };
  recorder.Listen(client);
  EXPECT_EQ(client.TransferFile("up.bin", dir / "up.bin", passive, 0), 0);
  EXPECT_EQ(client.LastError(), "cancelled");
  EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastReply();
  EXPECT_EQ(client.LastReply().substr(0, 3), "200") << server.log();
  client.LogOff();
}

INSTANTIATE_TEST_SUITE_P(Modes, CancelHalfway, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& mode) { return mode.param ? "Passive" : "Active"; });

// Scripted peer ------------------------------------------------------------

void Open(FTPclient& client, FakeFtpServer& srv) {
  srv.Start();
  ASSERT_TRUE(client.OpenControl("127.0.0.1", srv.port()));
  ASSERT_TRUE(client.SendCommand(""));
}

FakeFtpServer& PassiveRetr(FakeFtpServer& srv, const std::string& preliminary) {
  return srv.Send("220 hi\r\n")
      .Expect("TYPE I")
      .Send("200 type\r\n")
      .ListenPassive()
      .Expect("PASV")
      .Send("227 Entering Passive Mode ({PASV}).\r\n")
      .Expect("RETR slow.bin")
      .AcceptData()
      .Send(preliminary);
}

// Data in pieces over about a second: events come no closer than the
// interval (with a margin for a busy machine), a handler that throws is
// ignored, and without "(N bytes)" the total is -1.
TEST(ProgressFake, PacedAndUnhurtByAThrowingHandler) {
  constexpr size_t kPiece = 8192;
  constexpr int kPieces = 20;
  FakeFtpServer srv;
  PassiveRetr(srv, "150 Opening data connection\r\n");
  for (int i = 0; i < kPieces; ++i) srv.SendData(FakeFtpServer::Pattern(kPiece)).Sleep(std::chrono::milliseconds(50));
  srv.CloseData().Send("226 done\r\n").WaitForClientClose();

  FTPclient client;
  Recorder recorder;
  recorder.react = [](const Event&) { throw std::runtime_error("a failing sink"); };
  recorder.Listen(client);
  Open(client, srv);
  ScratchDir dir;
  ASSERT_EQ(client.TransferFile("slow.bin", dir / "slow.bin", 1, 1), 1) << client.LastReply();
  EXPECT_EQ(ReadFile(dir.path() / "slow.bin").size(), kPiece * kPieces);
  client.CloseControl();
  EXPECT_TRUE(srv.Verify());

  ExpectWellFormed(recorder.events, "slow.bin", kPiece * kPieces, -1);
  // Start, at least two while moving, end.
  EXPECT_GE(recorder.events.size(), 4u);
  for (size_t i = 1; i + 1 < recorder.events.size(); ++i)
    EXPECT_GE(recorder.events[i].at - recorder.events[i - 1].at, std::chrono::milliseconds(150)) << "event " << i;
}

// A server that stops sending: a cancel from another thread wakes the
// blocked receive at once, and the server's reply is still read.
TEST(ProgressFake, CancelFromAnotherThreadWakesAStalledDownload) {
  FakeFtpServer srv;
  PassiveRetr(srv, "150 Opening data connection (1000000 bytes)\r\n")
      .SendData(FakeFtpServer::Pattern(65536))
      .Sleep(std::chrono::milliseconds(1500))
      .Send("426 aborted\r\n")
      .Expect("NOOP")
      .Send("200 still here\r\n")
      .WaitForClientClose();

  FTPclient client;
  Recorder recorder;
  recorder.Listen(client);
  Open(client, srv);
  ScratchDir dir;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.RequestCancel();
  });
  EXPECT_EQ(client.TransferFile("slow.bin", dir / "slow.bin", 1, 1), 0);
  canceller.join();
  EXPECT_EQ(client.LastError(), "cancelled");
  EXPECT_EQ(client.LastReply(), "426 aborted");
  EXPECT_TRUE(dir.Names().empty());
  EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastReply();
  client.CloseControl();
  EXPECT_TRUE(srv.Verify());
  ASSERT_FALSE(recorder.events.empty());
  EXPECT_EQ(recorder.events.front().total, 1000000);
}

}  // namespace
