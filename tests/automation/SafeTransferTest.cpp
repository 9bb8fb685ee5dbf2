// Transfers that lose nothing: Resume continues only a part that is provably
// the same file, Verify compares the server's checksum (or size), Retries
// reconnect through a server that was killed and restarted, PreserveTime
// carries the times. Against pyftpdlib (no checksums: size and time only),
// proftpd with mod_digest (HASH and the X commands, ranges too) and the
// fake server for the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "engine/FTPclient.h"
#include "tests/automation/ObjectHarness.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/RealServers.h"

using namespace objtest;
using testsupport::FakeFtpServer;
namespace fs = std::filesystem;

namespace {

void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
time_t MTime(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}
void SetMTime(const fs::path& path, time_t when) {
  struct utimbuf times {
    when, when
  };
  ::utime(path.c_str(), &times);
}
// Bytes that differ from position to position, and from seed to seed.
std::string Content(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A logged-on object with the settings given; the exchange goes to a log.
struct Session {
  ObjectPtr object = NewObject();
  TextPool t;
  fs::path log;
  Session(uint16_t port, const Scratch& dir, const std::string& name = "session.log") : log(dir / name) {
    EXPECT_EQ(object->put_LogFile(t(log.string())), S_OK);
    EXPECT_EQ(object->put_Timeout(10), S_OK);
    ConnectArgs logon(port);
    logon.username = VText(logon.text(testsupport::kServerUser));
    logon.password = VText(logon.text(testsupport::kServerPassword));
    EXPECT_EQ(logon(*object), 1) << LastError(*object);
  }
  LONG Get(const std::string& remote, const fs::path& local) {
    LONG r = -7;
    EXPECT_EQ(object->GetFile(t(remote), VText(t(local.string())), VI4(1), VText(t("binary")), &r), S_OK);
    return r;
  }
  LONG Put(const fs::path& local, const std::string& remote) {
    LONG r = -7;
    EXPECT_EQ(object->PutFile(t(local.string()), t(remote), VI4(1), VText(t("binary")), &r), S_OK);
    return r;
  }
  std::string Log() const { return ReadWhole(log); }
};

// What a part records of the remote file, as the engine writes it.
void PlantPart(const fs::path& local, const std::string& bytes, const std::string& remote, long long size,
               const std::string& stamp) {
  const std::string part = PartFileOf(local.string());
  Write(part, bytes);
  Write(part + ".info", remote + "\n" + std::to_string(size) + "\n" + stamp + "\n");
}

std::string Stamp(time_t t) {
  char text[32];
  struct tm tm {};
  gmtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

struct ServerKind {
  const char* name;
  std::function<std::string()> unavailable;
  std::function<std::shared_ptr<void>(uint16_t&, fs::path&)> start;
  bool checksums;
};
void PrintTo(const ServerKind& c, std::ostream* os) { *os << c.name; }

const ServerKind kServers[] = {
    {"PyFtpd", [] { return testsupport::PyFtpd::Unavailable(); },
     [](uint16_t& port, fs::path& root) {
       auto s = std::make_shared<testsupport::PyFtpd>();
       port = s->port();
       root = s->root();
       return std::shared_ptr<void>(s);
     },
     false},
    {"ProftpdWithDigests", [] { return testsupport::Proftpd::Unavailable(); },
     [](uint16_t& port, fs::path& root) {
       testsupport::ProftpdOptions options;
       options.digests = true;
       auto s = std::make_shared<testsupport::Proftpd>(options);
       port = s->port();
       root = s->root();
       return std::shared_ptr<void>(s);
     },
     true},
};

class SafeTransfers : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    if (const std::string why = GetParam().unavailable(); !why.empty()) GTEST_SKIP() << why;
    m_server = GetParam().start(m_port, m_root);
  }
  std::shared_ptr<void> m_server;
  uint16_t m_port = 0;
  fs::path m_root;
  Scratch m_dir;
};

TEST_P(SafeTransfers, VerifiedBothWaysWithTheirTimes) {
  const std::string body = Content(300001, 1);
  Write(m_root / "down.bin", body);
  SetMTime(m_root / "down.bin", 1767323045);
  Write(m_dir / "up.bin", body + "up");
  SetMTime(m_dir / "up.bin", 1700000000);
  Session s(m_port, m_dir);
  EXPECT_EQ(s.object->put_Verify(1), S_OK);
  EXPECT_EQ(s.object->put_PreserveTime(1), S_OK);
  EXPECT_EQ(s.Get("down.bin", m_dir / "down.bin"), 1) << LastError(*s.object);
  EXPECT_EQ(LastErrorCode(*s.object), 0);
  EXPECT_EQ(ReadWhole(m_dir / "down.bin"), body);
  EXPECT_EQ(MTime(m_dir / "down.bin"), 1767323045);
  EXPECT_FALSE(fs::exists(PartFileOf((m_dir / "down.bin").string()))) << "no part left after a success";
  EXPECT_EQ(s.Put(m_dir / "up.bin", "up.bin"), 1) << LastError(*s.object);
  EXPECT_EQ(ReadWhole(m_root / "up.bin"), body + "up");
  EXPECT_EQ(MTime(m_root / "up.bin"), 1700000000);
  const std::string log = s.Log();
  // The strongest check each server has: a SHA-256 where it can, the size
  // where it has none.
  if (GetParam().checksums)
    EXPECT_TRUE(log.find("> HASH down.bin") != std::string::npos || log.find("> XSHA256 down.bin") != std::string::npos)
        << log;
  else
    EXPECT_NE(log.find("> SIZE up.bin"), std::string::npos) << log;
}

// Each row plants a part (and what it recorded) beside the target, changes
// the remote file or not, and says whether the download may continue it.
struct PartCase {
  const char* name;
  size_t partBytes;      // of the old content kept locally
  bool sameName;         // the part was begun for this remote file
  bool sizeChanged;      // the remote file has another size now
  bool timeChanged;      // the remote file has another time now
  bool prefixCorrupted;  // the part's bytes are not the file's
  bool longer;           // the part is longer than the remote file
  bool mayContinue;      // REST expected (only where nothing above says otherwise)
};
void PrintTo(const PartCase& c, std::ostream* os) { *os << c.name; }

const PartCase kParts[] = {
    {"SameFileContinues", 120000, true, false, false, false, false, true},
    {"OtherRemoteFileStartsOver", 120000, false, false, false, false, false, false},
    {"NewTimeSameSizeStartsOver", 120000, true, false, true, false, false, false},
    {"OtherSizeStartsOver", 120000, true, true, false, false, false, false},
    {"LongerThanTheFileStartsOver", 0, true, false, false, false, true, false},
    {"CompleteCopyIsNeverSpliced", 300001, true, false, false, false, false, false},
};

class PartsOnRealServers : public ::testing::TestWithParam<std::tuple<ServerKind, PartCase>> {};

TEST_P(PartsOnRealServers, ContinueOnlyWhatIsProvablyTheSameFile) {
  const auto& [server, c] = GetParam();
  if (const std::string why = server.unavailable(); !why.empty()) GTEST_SKIP() << why;
  uint16_t port = 0;
  fs::path root;
  auto running = server.start(port, root);
  Scratch dir;
  const std::string old = Content(300001, 2);
  // The new content shares nothing with the old: a splice would show.
  const std::string now = c.sizeChanged ? Content(250000, 3) : Content(300001, 3);
  const time_t then = 1767323045;
  Write(root / "f.bin", now);
  SetMTime(root / "f.bin", c.timeChanged ? then + 60 : then);
  // A part of the same file is its first bytes; the row says what differs.
  const std::string partBytes = c.longer ? old + "more" : (c.mayContinue ? now : old).substr(0, c.partBytes);
  PlantPart(dir / "f.bin", partBytes, c.sameName ? "f.bin" : "g.bin", 300001, Stamp(then));
  Write(dir / "f.bin", "the old copy");

  Session s(port, dir);
  EXPECT_EQ(s.object->put_Resume(1), S_OK);
  EXPECT_EQ(s.Get("f.bin", dir / "f.bin"), 1) << LastError(*s.object) << s.Log();
  EXPECT_TRUE(ReadWhole(dir / "f.bin") == now) << "the file, byte for byte";
  const bool continued = s.Log().find("> REST ") != std::string::npos;
  EXPECT_EQ(continued, c.mayContinue) << s.Log();
  EXPECT_FALSE(fs::exists(PartFileOf((dir / "f.bin").string())));
  EXPECT_FALSE(fs::exists(PartFileOf((dir / "f.bin").string()) + ".info"));
}

INSTANTIATE_TEST_SUITE_P(RealServers, PartsOnRealServers, ::testing::Combine(::testing::ValuesIn(kServers),
                                                                              ::testing::ValuesIn(kParts)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

// proftpd with mod_digest and a scratch directory; Serve puts f.bin on the
// server with the time the planted parts name.
class SafeTransfersProftpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testsupport::Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    testsupport::ProftpdOptions options;
    options.digests = true;
    m_server = std::make_unique<testsupport::Proftpd>(options);
  }
  void Serve(const std::string& body) {
    Write(m_server->root() / "f.bin", body);
    SetMTime(m_server->root() / "f.bin", 1767323045);
  }
  std::unique_ptr<testsupport::Proftpd> m_server;
  Scratch m_dir;
};

// Same size, same time, other bytes: what a size-and-time proof cannot see.
// A server that checksums ranges catches it; the file arrives whole.
TEST_F(SafeTransfersProftpd, ARangeChecksumCatchesAPartWithOtherBytes) {
  const std::string now = Content(300001, 5);
  Serve(now);
  std::string part = now.substr(0, 100000);
  part[5000] ^= 1;
  PlantPart(m_dir / "f.bin", part, "f.bin", 300001, Stamp(1767323045));
  Session s(m_server->port(), m_dir);
  EXPECT_EQ(s.object->put_Resume(1), S_OK);
  EXPECT_EQ(s.Get("f.bin", m_dir / "f.bin"), 1) << LastError(*s.object) << s.Log();
  EXPECT_TRUE(ReadWhole(m_dir / "f.bin") == now);
  EXPECT_EQ(s.Log().find("> REST "), std::string::npos) << s.Log();

  // The same part with the right bytes continues, after the server's word.
  part[5000] ^= 1;
  PlantPart(m_dir / "g.bin", part, "f.bin", 300001, Stamp(1767323045));
  EXPECT_EQ(s.Get("f.bin", m_dir / "g.bin"), 1) << LastError(*s.object) << s.Log();
  EXPECT_TRUE(ReadWhole(m_dir / "g.bin") == now);
  EXPECT_NE(s.Log().find("> REST 100000"), std::string::npos) << s.Log();
}

INSTANTIATE_TEST_SUITE_P(RealServers, SafeTransfers, ::testing::ValuesIn(kServers), CaseName);

// The server dies in the middle of a download, twice, and comes back on
// the same port each time: Retries reconnect, Resume continues from what
// arrived, the file is exact. Then the same for an upload, which starts over.
TEST(SafeTransfersPyFtpd, RetriesCarryADownloadAndAnUploadThroughRestarts) {
  if (const std::string why = testsupport::PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::PyFtpdOptions options;
  options.throttleBytesPerSecond = 2 << 20;
  testsupport::PyFtpd server(options);
  Scratch dir;
  const std::string body = Content(3 << 20, 7);
  Write(server.root() / "big.bin", body);
  Session s(server.port(), dir);
  EXPECT_EQ(s.object->put_Resume(1), S_OK);
  EXPECT_EQ(s.object->put_Verify(1), S_OK);
  EXPECT_EQ(s.object->put_Retries(4), S_OK);
  EXPECT_EQ(s.object->put_RetryPause(1), S_OK);

  // Kills the server once the file being written has passed each mark and
  // restarts it a moment later; a deadline bounds every wait. One thread
  // for the whole test, alive to its end: a server dies with the thread
  // that started it.
  const fs::path part = PartFileOf((dir / "big.bin").string()), uploaded = server.root() / "up.bin";
  std::atomic<bool> finished{false};
  std::thread killer([&] {
    for (const auto& [growing, mark] : {std::pair{part, 700000LL}, std::pair{part, 1800000LL},
                                        std::pair{uploaded, 900000LL}}) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      std::error_code e;
      while (std::chrono::steady_clock::now() < deadline && !finished &&
             !(fs::exists(growing, e) && static_cast<long long>(fs::file_size(growing, e)) > mark))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (finished) break;
      server.Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      server.Restart();
    }
    while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  const LONG got = s.Get("big.bin", dir / "big.bin");
  EXPECT_EQ(got, 1) << LastError(*s.object) << s.Log() << server.log();
  EXPECT_TRUE(ReadWhole(dir / "big.bin") == body) << "byte-exact after two restarts";
  const std::string log = s.Log();
  size_t rests = 0;
  for (size_t at = log.find("> REST "); at != std::string::npos; at = log.find("> REST ", at + 1)) ++rests;
  EXPECT_GE(rests, 1u) << "continued, not started over: " << log;

  Write(dir / "up.bin", body);
  const LONG put = s.Put(dir / "up.bin", "up.bin");
  finished = true;
  killer.join();
  EXPECT_EQ(put, 1) << LastError(*s.object);
  EXPECT_TRUE(ReadWhole(server.root() / "up.bin") == body);
}

// The server dies in the middle of a batch of uploads and comes back on the
// same port: each lost connection logs on again after RetryPause and goes
// on, each file it lost is tried again, every file arrives whole, and the
// object's own session ends logged on in the directory it was in (the
// batch's remote directory is relative to it).
TEST(SafeTransfersPyFtpd, RetriesCarryABatchThroughARestart) {
  if (const std::string why = testsupport::PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::PyFtpdOptions options;
  options.throttleBytesPerSecond = 1 << 20;
  testsupport::PyFtpd server(options);
  Scratch dir;
  fs::create_directories(dir / "out");
  std::map<std::string, std::string> files;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "u" + std::to_string(i) + ".bin";
    files[name] = Content(150000, static_cast<unsigned>(i));
    Write(dir / "out" / name, files[name]);
  }
  const fs::path in = server.root() / "work" / "in";
  // Read here only: the killer's restarts keep it.
  const uint16_t port = server.port();
  // One thread for the whole test, alive to its end (a server dies with the
  // thread that started it): in each round, once five files have begun on
  // the server, it is killed and restarted a moment later.
  std::atomic<int> round{0};
  std::atomic<bool> finished{false};
  std::thread killer([&] {
    for (int r = 1; r <= 2; ++r) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto begun = [&] {
        std::error_code e;
        int count = 0;
        for (auto it = fs::directory_iterator(in, e); !e && it != fs::directory_iterator(); it.increment(e)) ++count;
        return count;
      };
      while (std::chrono::steady_clock::now() < deadline && !finished && !(round == r && begun() >= 5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (finished) break;
      server.Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      server.Restart();
    }
    while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  for (int connections : {1, 3}) {
    fs::remove_all(server.root() / "work");
    fs::create_directories(in);
    Session s(port, dir, "batch" + std::to_string(connections) + ".log");
    EXPECT_EQ(s.object->put_Retries(3), S_OK);
    EXPECT_EQ(s.object->put_RetryPause(1), S_OK);
    EXPECT_EQ(s.object->put_Connections(connections), S_OK);
    EXPECT_EQ(SetCurrentDirectory(*s.object, u"work"), 1);
    round = connections == 1 ? 1 : 2;
    LONG r = -7;
    EXPECT_EQ(s.object->PutFiles(s.t((dir / "out" / "*.bin").string()), s.t("in"), VEmpty(), VI4(1), &r), S_OK);
    EXPECT_EQ(r, 1) << connections << ": " << LastError(*s.object) << s.Log();
    LONG count = -1;
    EXPECT_EQ(s.object->get_BatchCount(&count), S_OK);
    EXPECT_EQ(count, 20);
    for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadWhole(in / name) == bytes) << connections << ": " << name;
    // The server was restarted under the batch: the session logged on anew.
    const std::string log = s.Log();
    size_t logons = 0;
    for (size_t at = log.find("> USER "); at != std::string::npos; at = log.find("> USER ", at + 1)) ++logons;
    EXPECT_GT(logons, static_cast<size_t>(connections)) << log;
    EXPECT_EQ(GetCurrentDirectory(*s.object), "/work") << connections;
  }
  finished = true;
  killer.join();
}

// An upload continues a remote part only when the server's checksum of it
// is that of our first bytes; else it starts over. A server without
// checksums always starts over.
TEST_P(SafeTransfers, AnUploadAppendsOnlyToAProvedPart) {
  const std::string body = Content(300001, 11);
  Write(m_dir / "up.bin", body);
  Write(m_root / "up.bin", body.substr(0, 100000));
  std::string other = body.substr(0, 100000);
  other[70000] ^= 1;
  Write(m_root / "other.bin", other);
  Session s(m_port, m_dir);
  EXPECT_EQ(s.object->put_Resume(1), S_OK);
  EXPECT_EQ(s.Put(m_dir / "up.bin", "up.bin"), 1) << LastError(*s.object) << s.Log();
  EXPECT_TRUE(ReadWhole(m_root / "up.bin") == body);
  EXPECT_EQ(s.Log().find("> APPE up.bin") != std::string::npos, GetParam().checksums) << s.Log();
  EXPECT_EQ(s.Put(m_dir / "up.bin", "other.bin"), 1) << LastError(*s.object) << s.Log();
  EXPECT_TRUE(ReadWhole(m_root / "other.bin") == body);
  EXPECT_EQ(s.Log().find("> APPE other.bin"), std::string::npos) << s.Log();
}

// The one-shot operations take the same settings: a part continued after
// the server's checksum agreed, the download verified and its time kept,
// the upload verified.
TEST_F(SafeTransfersProftpd, OneShotsHonourTheSettings) {
  const std::string body = Content(200001, 9);
  Serve(body);
  PlantPart(m_dir / "f.bin", body.substr(0, 50000), "f.bin", 200001, Stamp(1767323045));
  ObjectPtr object = NewObject();
  TextPool t;
  const fs::path log = m_dir / "oneshot.log";
  EXPECT_EQ(object->put_LogFile(t(log.string())), S_OK);
  EXPECT_EQ(object->put_Resume(1), S_OK);
  EXPECT_EQ(object->put_Verify(1), S_OK);
  EXPECT_EQ(object->put_PreserveTime(1), S_OK);
  LONG r = -7;
  EXPECT_EQ(object->ExpressGetFile(t("127.0.0.1"), t("f.bin"), VText(t(testsupport::kServerUser)),
                                   VText(t(testsupport::kServerPassword)), VI4(m_server->port()), VI4(1),
                                   VText(t((m_dir / "f.bin").string())), VText(t("binary")), VI4(0), &r),
            S_OK);
  EXPECT_EQ(r, 1) << LastError(*object) << ReadWhole(log);
  EXPECT_TRUE(ReadWhole(m_dir / "f.bin") == body);
  EXPECT_EQ(MTime(m_dir / "f.bin"), 1767323045);
  EXPECT_NE(ReadWhole(log).find("> REST 50000"), std::string::npos) << ReadWhole(log);
  EXPECT_EQ(object->ExpressPutFile(t("127.0.0.1"), t((m_dir / "f.bin").string()), t("g.bin"),
                                   VText(t(testsupport::kServerUser)), VText(t(testsupport::kServerPassword)),
                                   VI4(m_server->port()), VI4(1), VText(t("binary")), &r),
            S_OK);
  EXPECT_EQ(r, 1) << LastError(*object);
  EXPECT_TRUE(ReadWhole(m_server->root() / "g.bin") == body);
  EXPECT_EQ(MTime(m_server->root() / "g.bin"), 1767323045);
}

// --- The fake server: what real servers here do not do -------------------

FakeFtpServer& Logon(FakeFtpServer& s) {
  return s.Send("220 ready\r\n")
      .Expect("USER anonymous")
      .Send("331 pw\r\n")
      .Expect("PASS guest@example.com")
      .Send("230 in\r\n")
      .Expect("TYPE I")
      .Send("200 ok\r\n");
}

// Logged on, a passive listener ready, binary, and f's size told.
FakeFtpServer& UpToSize(FakeFtpServer& s, const std::string& size) {
  return Logon(s).ListenPassive().Expect("TYPE I").Send("200 ok\r\n").Expect("SIZE f").Send("213 " + size + "\r\n");
}
FakeFtpServer& MdtmF(FakeFtpServer& s) { return s.Expect("MDTM f").Send("213 20260102030405\r\n"); }
// PASV and RETR f, up to the data connection accepted.
FakeFtpServer& RetrieveF(FakeFtpServer& s) {
  return s.Expect("PASV").Send("227 Entering Passive Mode ({PASV})\r\n").Expect("RETR f").Send("150 here\r\n")
      .AcceptData();
}
LONG GetF(IFunctions& o, const fs::path& local) {
  TextPool t;
  LONG r = -7;
  EXPECT_EQ(o.GetFile(t("f"), VText(t(local.string())), VI4(1), VText(t("binary")), &r), S_OK);
  return r;
}

TEST(SafeTransfersFake, AChecksumThatDisagreesLeavesTheTargetAndSaysWhy) {
  const std::string body = "twelve bytes";
  FakeFtpServer server;
  RetrieveF(MdtmF(UpToSize(server, "12"))).SendData(body).CloseData().Send("226 done\r\n");
  AnswerSha256(server, "f", std::string(64, 'a')).WaitForClientClose().Start();
  Scratch dir;
  Write(dir / "f", "the old copy");
  ObjectPtr object = NewObject();
  ASSERT_EQ(ConnectArgs(server.port())(*object), 1);
  EXPECT_EQ(object->put_Verify(1), S_OK);
  const LONG r = GetF(*object, dir / "f");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(LastErrorCode(*object), 12);
  const std::string why = LastError(*object);
  EXPECT_NE(why.find("SHA-256"), std::string::npos) << why;
  EXPECT_NE(why.find(std::string(64, 'a')), std::string::npos) << why;
  EXPECT_NE(why.find("d4ce2c527afe674c"), std::string::npos) << why;  // the data's own SHA-256
  EXPECT_EQ(ReadWhole(dir / "f"), "the old copy");
  EXPECT_FALSE(fs::exists(PartFileOf((dir / "f").string())));
  object.reset();
  EXPECT_TRUE(server.Verify());
}

TEST(SafeTransfersFake, AServerThatWillNotRestartSendsTheWholeFileAgain) {
  const std::string body = "0123456789abcdef";
  FakeFtpServer server;
  MdtmF(UpToSize(server, "16"))
      // No FEAT, and none of the checksum commands: the size and the time
      // are the proof.
      .Expect("FEAT")
      .Send("500 FEAT not understood\r\n")
      .Expect("XSHA256 f 0 6")
      .Send("500 no\r\n")
      .Expect("XSHA1 f 0 6")
      .Send("500 no\r\n")
      .Expect("XMD5 f 0 6")
      .Send("500 no\r\n")
      .Expect("XCRC f 0 6")
      .Send("500 no\r\n")
      .Expect("PASV")
      .Send("227 Entering Passive Mode ({PASV})\r\n")
      .Expect("REST 6")
      .Send("502 REST not implemented\r\n");
  RetrieveF(server)
      .SendData(body)
      .CloseData()
      .Send("226 done\r\n")
      .WaitForClientClose()
      .Start();
  Scratch dir;
  PlantPart(dir / "f", "012345", "f", 16, "2026-01-02T03:04:05Z");
  ObjectPtr object = NewObject();
  ASSERT_EQ(ConnectArgs(server.port())(*object), 1);
  EXPECT_EQ(object->put_Resume(1), S_OK);
  const LONG r = GetF(*object, dir / "f");
  EXPECT_EQ(r, 1) << LastError(*object);
  EXPECT_EQ(ReadWhole(dir / "f"), body);
  object.reset();
  EXPECT_TRUE(server.Verify());
}

TEST(SafeTransfersFake, AServerThatWillNotAppendGetsTheWholeFile) {
  FakeFtpServer server;
  AnswerSha256(UpToSize(server, "6"), "f 0 6", "2224512ef44a62e580bb1c0dcb33aff688f4e7da8a488aeb4e7ca402c5cacf45")
      .Expect("PASV")
      .Send("227 Entering Passive Mode ({PASV})\r\n")
      .Expect("APPE f")
      .Send("451 Append not permitted\r\n")
      .Expect("TYPE I")
      .Send("200 ok\r\n")
      .Expect("PASV")
      .Send("227 Entering Passive Mode ({PASV})\r\n")
      .Expect("STOR f")
      .Send("150 go\r\n")
      .AcceptData()
      .ReceiveDataToEnd()
      .Send("226 done\r\n")
      .WaitForClientClose()
      .Start();
  Scratch dir;
  Write(dir / "f", "0123456789");
  ObjectPtr object = NewObject();
  ASSERT_EQ(ConnectArgs(server.port())(*object), 1);
  EXPECT_EQ(object->put_Resume(1), S_OK);
  TextPool t;
  LONG r = -7;
  EXPECT_EQ(object->PutFile(t((dir / "f").string()), t("f"), VI4(1), VText(t("binary")), &r), S_OK);
  EXPECT_EQ(r, 1) << LastError(*object);
  object.reset();
  // The exchange is the point here; the fake server's one passive listener
  // may hand the refused APPE's connection to the STOR step, so the bytes
  // are checked against real servers above.
  EXPECT_TRUE(server.Verify());
}

// A download cut short keeps what arrived for Resume, readable by its owner
// alone, and the target as it was; without Resume nothing is kept.
TEST(SafeTransfersFake, ACutDownloadKeepsItsPartOnlyForResume) {
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "Resume" : "Verify alone");
    FakeFtpServer server;
    RetrieveF(MdtmF(UpToSize(server, "1000")))
        .SendData(std::string(400, 'x'))
        .ResetData()
        .Send("426 Connection closed; transfer aborted.\r\n")
        .WaitForClientClose()
        .Start();
    Scratch dir;
    Write(dir / "f", "the old copy");
    ObjectPtr object = NewObject();
    ASSERT_EQ(ConnectArgs(server.port())(*object), 1);
    EXPECT_EQ(object->put_Resume(resume ? 1 : 0), S_OK);
    EXPECT_EQ(object->put_Verify(1), S_OK);
    const LONG r = GetF(*object, dir / "f");
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(LastErrorCode(*object) == 6 || LastErrorCode(*object) == 11) << LastErrorCode(*object) << " " << LastError(*object);
    EXPECT_EQ(ReadWhole(dir / "f"), "the old copy");
    const std::string part = PartFileOf((dir / "f").string());
    EXPECT_EQ(fs::exists(part), resume);
    EXPECT_EQ(fs::exists(part + ".info"), resume);
    if (resume) {
      EXPECT_EQ(ReadWhole(part), std::string(400, 'x'));
      EXPECT_EQ(fs::status(part).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(ReadWhole(part + ".info"), "f\n1000\n2026-01-02T03:04:05Z\n");
    }
    object.reset();
    EXPECT_TRUE(server.Verify());
  }
}

TEST(SafeTransfersFake, SettingsReadBackAndRefuseNegativeCounts) {
  ObjectPtr object = NewObject();
  LONG v = -1;
  EXPECT_EQ(object->get_Resume(&v), S_OK);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(object->get_RetryPause(&v), S_OK);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(object->put_Resume(-1), S_OK) << "any nonzero value is on (VBScript's True is -1)";
  EXPECT_EQ(object->get_Resume(&v), S_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(object->put_Retries(-1), E_INVALIDARG);
  EXPECT_EQ(LastErrorCode(*object), 2);
  EXPECT_EQ(object->put_RetryPause(-3), E_INVALIDARG);
  EXPECT_EQ(object->put_Retries(3), S_OK);
  EXPECT_EQ(object->get_Retries(&v), S_OK);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(object->get_Verify(nullptr), E_POINTER);
}

}  // namespace
