// Uploads whose sends come back short. This program is linked with
// --wrap=send, so a switch here can make every large send take only part of
// what it was given, as a send interrupted after a partial write does.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include "engine/FTPclient.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {
std::atomic<bool> g_shortSends{false};
std::atomic<int> g_shortened{0};
constexpr size_t kTaken = 1000;
}  // namespace

extern "C" ssize_t __real_send(int fd, const void* data, size_t size, int flags);
extern "C" ssize_t __wrap_send(int fd, const void* data, size_t size, int flags) {
  // Only data chunks are this large; control lines and the fake server's
  // replies go through whole.
  if (g_shortSends.load() && size > 2 * kTaken) {
    ++g_shortened;
    return __real_send(fd, data, kTaken, flags);
  }
  return __real_send(fd, data, size, flags);
}

namespace {

using testsupport::FakeFtpServer;

TEST(ShortSend, UnsentTailIsReadAgainAndSentFirst) {
  struct Case {
    const char* name;
    bool passive;
    bool shortSends;
    size_t chunk;  // slow reader: bytes per receive, 0 for a plain one
    size_t size;
  };
  const Case cases[] = {
      {"every send takes 1000 of 4096, passive", true, true, 0, 3 * 4096 + 17},
      {"every send takes 1000 of 4096, active", false, true, 0, 5 * 4096},
      {"slow reader with a small buffer", true, false, 700, 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfertest::ScratchDir dir;
    const std::string content = transfertest::RandomBytes(c.size, 99);
    transfertest::WriteFile(dir / "up", content);
    FakeFtpServer srv;
    if (c.chunk) srv.SetSlowDataReader(c.chunk, std::chrono::milliseconds(0), 4096);
    srv.Send("220 hi\r\n").Expect("TYPE I").Send("200 type\r\n");
    if (c.passive)
      srv.ListenPassive().Expect("PASV").Send("227 ({PASV})\r\n").Expect("STOR up").AcceptData().Send("150 go\r\n");
    else
      srv.ExpectPrefix("PORT ").Send("200 port\r\n").Expect("STOR up").Send("150 go\r\n").ConnectActive();
    srv.ReceiveDataToEnd().Send("226 done\r\n").WaitForClientClose();
    srv.Start();

    FTPclient client;
    ASSERT_TRUE(client.OpenControl("127.0.0.1", srv.port()));
    ASSERT_TRUE(client.SendCommand(""));
    g_shortened = 0;
    g_shortSends = c.shortSends;
    const int result = client.TransferFile("up", dir / "up", c.passive, 0);
    g_shortSends = false;
    EXPECT_EQ(result, 1) << client.m_lastReply;
    client.CloseControl();
    ASSERT_TRUE(srv.Verify());
    ASSERT_EQ(srv.dataReceived().size(), 1u);
    EXPECT_EQ(transfertest::Digest(srv.dataReceived()[0]), transfertest::Digest(content));
    // After each short send the next pass starts 1000 bytes further on:
    // every send but the last small ones was cut.
    if (c.shortSends) {
      EXPECT_GE(g_shortened.load(), static_cast<int>((c.size - 2 * kTaken) / kTaken));
    }
  }
}

}  // namespace
