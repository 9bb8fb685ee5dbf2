// TransferFile against real servers: byte-exact round trips in both modes,
// and a download onto a full disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "engine/FTPclient.h"
#include "tests/support/RealServers.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using namespace testsupport;
using namespace transfertest;
using transfertest::Digest;  // not the engine's

// Runs uploads and downloads through a logged-on client against live servers and compares the
// files on both sides. The round trips store a file, check it in the server's own directory, then
// fetch it back under another name. The failure tests start with a local file in place and require
// that it survives with nothing beside it. The tests follow up with a NOOP to show that the
// session is still usable, and skip themselves where a server or a mount can't be had.
const size_t kSizes[] = {0, 1, 4095, 4096, 4097, (3u << 20) + 123};

template <class Server>
void RoundTrips(Server& server, int passive) {
  FTPclient client;
  // A fatal failure returns from this function only, so the caller still goes on to the other
  // mode.
  ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0))
      << client.LastReply();
  ScratchDir dir;
  // Covers an empty file, one byte, both sides of 4096, and 3145851 bytes.
  for (size_t size : kSizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string name = "f" + std::to_string(size);
    const std::string content = RandomBytes(size, static_cast<uint32_t>(size));
    WriteFile(dir.path() / name, content);
    ASSERT_EQ(client.TransferFile(name, dir / name, passive, 0), 1) << client.LastReply() << server.log();
    // Looking at the server's copy first keeps a fault in the upload from being hidden by a
    // matching one in the download.
    EXPECT_EQ(Digest(ReadFile(server.root() / name)), Digest(content));
    ASSERT_EQ(client.TransferFile(name, dir / (name + ".back"), passive, 1), 1) << client.LastReply();
    EXPECT_EQ(Digest(ReadFile(dir.path() / (name + ".back"))), Digest(content));
  }
  EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastReply();
  client.LogOff();
}

template <class Server>
void RoundTripsInBothModes() {
  // Comes before the server is constructed; an empty reason means it can be started.
  if (auto why = Server::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Server server;
  for (int passive : {1, 0}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    RoundTrips(server, passive);
  }
}

TEST(RealRoundTrip, Pyftpdlib) { RoundTripsInBothModes<PyFtpd>(); }

TEST(RealRoundTrip, Proftpd) { RoundTripsInBothModes<Proftpd>(); }

TEST(RealRoundTrip, MissingRemoteFileKeepsLocalFile) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PyFtpd server;
  FTPclient client;
  ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0));
  ScratchDir dir;
  WriteFile(dir.path() / "mine", "keep me");
  for (int passive : {1, 0}) {
    EXPECT_EQ(client.TransferFile("absent", dir / "mine", passive, 1), 0);
    // Has to be read before the NOOP, whose reply takes its place.
    EXPECT_EQ(client.LastReply().substr(0, 3), "550");
    EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastReply();
  }
  EXPECT_EQ(ReadFile(dir.path() / "mine"), "keep me");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"mine"});
  client.LogOff();
}

// A tiny file system of its own; needs the right to mount.
class TinyDisk {
 public:
  // The mount point must exist before the mount. A refused mount is only recorded, so the test can
  // ask mounted() and skip.
  explicit TinyDisk(const std::filesystem::path& at) : m_path(at) {
    std::filesystem::create_directories(at);
    m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k,mode=0777") == 0;
  }
  ~TinyDisk() {
    // MNT_DETACH takes the file system out of the tree even if something still has a file open on
    // it.
    if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
  }
  bool mounted() const { return m_mounted; }

 private:
  std::filesystem::path m_path;
  bool m_mounted = false;
};

TEST(RealRoundTrip, FullDiskLeavesTargetAndNoTemporaryFile) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir;
  // Declared after dir, so it is destroyed first and the unmount comes before the scratch
  // directory goes.
  TinyDisk disk(dir.path() / "tiny");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and the right to mount)";
  PyFtpd server;
  // 2 MiB is eight times the 256 KiB the disk holds, so the download can't fit.
  WriteFile(server.root() / "big", RandomBytes(2 << 20, 5));
  const std::filesystem::path target = dir.path() / "tiny" / "target";
  // Written after the mount; a file put there earlier would be hidden beneath it.
  WriteFile(target, "old");
  FTPclient client;
  ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0));
  for (int passive : {1, 0}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    EXPECT_EQ(client.TransferFile("big", target.string(), passive, 1), 0) << client.LastReply();
    // The closing reply was read: the next command gets its own reply.
    EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastReply();
    EXPECT_EQ(ReadFile(target), "old");
    // Listed after each pass, so a leftover is caught in the mode that made it.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"target"});
  }
  client.LogOff();
}

}  // namespace
