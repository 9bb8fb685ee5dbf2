// Uploads whose sends come back short. This program is linked with
// --wrap=send, so a switch here can make every large send take only part of
// what it was given, as a send interrupted after a partial write does.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include "engine/DataTransfer.h"
#include "engine/FTPclient.h"
#include "platform/net/DataSocket.h"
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
    // The bytes pass through the program (an observer sees them) rather
    // than the kernel's copy of the file.
    bool throughProgram;
  };
  const Case cases[] = {
      {"every send takes 1000 bytes, passive", true, true, 0, 3 * 4096 + 17, false},
      {"every send takes 1000 bytes, active", false, true, 0, 5 * 4096, false},
      {"every send takes 1000 bytes, through the program", true, true, 0, 300000 + 17, true},
      {"slow reader with a small buffer", true, false, 700, 300000, false},
      {"slow reader, through the program", false, false, 700, 300000, true},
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
    std::string observed;
    int result = 0;
    if (c.throughProgram) {
      TransferRequest request;
      request.type = "TYPE I";
      request.command = "STOR up";
      request.passive = c.passive;
      request.observe = [&observed](const char* bytes, size_t n) { observed.append(bytes, n); };
      platform::LocalFile file;
      ASSERT_TRUE(file.OpenRead(dir / "up"));
      result = Upload(client, nullptr, request, file, dir / "up") == TransferResult::Done ? 1 : 0;
    } else {
      result = client.TransferFile("up", dir / "up", c.passive, 0);
    }
    g_shortSends = false;
    EXPECT_EQ(result, 1) << client.LastReply() << " " << client.LastError();
    // Each byte once, in order, however the sends were cut.
    if (c.throughProgram) {
      EXPECT_EQ(transfertest::Digest(observed), transfertest::Digest(content));
    }
    client.CloseControl();
    ASSERT_TRUE(srv.Verify());
    ASSERT_EQ(srv.dataReceived().size(), 1u);
    EXPECT_EQ(transfertest::Digest(srv.dataReceived()[0]), transfertest::Digest(content));
    // After each short send the next one starts 1000 bytes further on:
    // every send but the last small ones of each piece read was cut.
    if (c.shortSends) {
      const size_t buffers = c.size / platform::kSendPiece + 1;
      EXPECT_GE(g_shortened.load(), static_cast<int>((c.size - 2 * kTaken * buffers) / kTaken));
    }
  }
}

}  // namespace
