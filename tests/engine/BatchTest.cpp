// Batches of files against pyftpdlib: patterns, trees, partial failures,
// synchronizing, several connections, a server that limits them, cancel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "engine/Batch.h"
#include "engine/FTPclient.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/RealServers.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below root, relative name to content.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink()) files[fs::relative(it->path(), root).generic_string()] = Read(it->path());
  return files;
}

struct Recorder : batch::Listener {
  std::thread::id caller = std::this_thread::get_id();
  std::vector<batch::FileResult> files;
  int progress = 0;
  bool offThread = false;
  std::function<void(const batch::FileResult&)> onFile;
  std::function<void(long long done, long long total)> onProgress;
  void FileDone(const batch::FileResult& result) override {
    if (std::this_thread::get_id() != caller) offThread = true;
    files.push_back(result);
    if (onFile) onFile(result);
  }
  void Progress(const std::string&, long long done, long long total) override {
    if (std::this_thread::get_id() != caller) offThread = true;
    ++progress;
    if (onProgress) onProgress(done, total);
  }
  bool Listening() override { return true; }
  std::map<std::string, std::string> Outcomes() const {
    std::map<std::string, std::string> out;
    for (const auto& f : files) out[f.name] = f.result;
    return out;
  }
};

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    Start({});
  }
  void TearDown() override { fs::remove_all(m_local); }

  void Start(PyFtpdOptions options) {
    m_client.reset();
    m_server.reset();
    m_server = std::make_unique<PyFtpd>(options);
    m_client = std::make_unique<FTPclient>();
    ASSERT_TRUE(LogOn(*m_client)) << m_client->LastReply();
  }
  bool LogOn(FTPclient& client) {
    client.SetTimeoutSeconds(m_timeoutSeconds);
    return client.LogOn(m_server->host(), m_server->port(), m_server->user(), m_server->password(), "", "", "", "",
                        21, 0);
  }
  batch::SessionOpener Opener() {
    return [this](batch::Session& session, std::string& why) {
      if (!session.client) return false;
      if (LogOn(*session.client)) return true;
      why = session.client->LastReply();
      return false;
    };
  }
  batch::Settings Settings(int connections = 1, bool recursive = false) {
    batch::Settings settings;
    settings.passive = 1;
    settings.connections = connections;
    settings.recursive = recursive;
    return settings;
  }
  const fs::path& Remote() { return m_server->root(); }

  std::unique_ptr<PyFtpd> m_server;
  std::unique_ptr<FTPclient> m_client;
  fs::path m_local = fs::temp_directory_path() / ("velkftp-batch-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::atomic<bool> m_cancel{false};
  Recorder m_heard;
  int m_timeoutSeconds = 0;
};

TEST(BatchPattern, MatchesAndPlainNames) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.csv", "a.csv", true},         {"*.csv", "a.csv.bak", false},   {"*.csv", ".csv", true},
      {"?.csv", "ab.csv", false},       {"?.csv", "\xc3\xbc.csv", true},  {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},       {"*", "", true},                  {"name with space*", "name with space.txt", true},
      {"A.CSV", "a.csv", false},        {"**x", "abx", true},             {"*\xc3\xa9*", "caf\xc3\xa9.txt", true},
  };
  for (const Case& c : cases) EXPECT_EQ(batch::Matches(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "x\r", "y\n"}) EXPECT_FALSE(batch::IsPlainName(bad)) << bad;
  for (const char* good : {"a", "...", "..a", "name with space", "gr\xc3\xbc\xc3\x9f" "e"}) EXPECT_TRUE(batch::IsPlainName(good));
  // Every form a detailed listing gives, with its precision.
  struct Time {
    const char* text;
    long long seconds;
    long long precision;
  };
  const Time times[] = {{"2026-12-25T04:47:30Z", 1798174050, 1},
                        {"2026-12-25T04:47Z", 1798174020, 60},
                        {"2026-12-25T04:47", 1798174020, 60 + 14 * 3600},
                        {"2026-12-25", 1798156800, 86400 + 14 * 3600}};
  for (const Time& c : times) {
    long long t = 0, precision = 0;
    ASSERT_TRUE(batch::ParseListingTime(c.text, t, &precision)) << c.text;
    EXPECT_EQ(t, c.seconds) << c.text;
    EXPECT_EQ(precision, c.precision) << c.text;
  }
  long long t = 0;
  for (const char* bad : {"", "2026-13-25T04:47:30Z", "2026-12-25T04", "2026-12-25T04:47:30ZZ", "2026-12-25 04:47"})
    EXPECT_FALSE(batch::ParseListingTime(bad, t)) << bad;
  EXPECT_EQ(batch::FormatResult({"a\tb", "failed", "why\r\nnot", 3}), "a b\tfailed\twhy  not\t3\r\n");
}

// A hostile server lists names that would land outside the target and a
// directory "..": each is refused, nothing is asked for them, and the
// plain file next to them still moves.
TEST(BatchHostile, NamesThatLeaveTheTargetAreRefused) {
  const fs::path base = fs::temp_directory_path() / ("velkftp-hostile-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "target");
  testsupport::FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n").Expect("FEAT").Send("211-Features:\r\n MLSD\r\n211 End\r\n");
  srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("MLSD /x").AcceptData();
  srv.Send("150 listing\r\n");
  srv.SendData("type=file;size=4; ../escape.txt\r\n"
               "type=file;size=4; /etc/evil\r\n"
               "type=dir; ..\r\n"
               "type=file;size=2; ok.txt\r\n");
  srv.CloseData().Send("226 done\r\n");
  srv.Expect("TYPE I").Send("200 binary\r\n");
  srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("RETR /x/ok.txt").AcceptData();
  srv.Send("150 here\r\n").SendData("ok").CloseData().Send("226 done\r\n");
  srv.Expect("QUIT").WaitForClientClose().Start();

  FTPclient client;
  ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
  std::atomic<bool> cancel{false};
  batch::Batch run(client, nullptr, nullptr, cancel);
  batch::Settings settings;
  settings.passive = 1;
  settings.recursive = true;
  EXPECT_FALSE(run.GetFiles("/x/*", (base / "target").string(), settings));
  client.LogOff();
  EXPECT_TRUE(srv.Verify());
  EXPECT_EQ(run.Done(), 1);
  EXPECT_EQ(run.Failed(), 3);
  EXPECT_EQ(Read(base / "target" / "ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(base / "escape.txt"));
  EXPECT_EQ(run.LastErrorClass(), platform::FailureClass::Protocol);
  fs::remove_all(base);
}

// What a synchronize asks with Verify when size and time agree: the
// server's checksum against the local bytes, and what each answer means.
TEST(BatchChecksum, TheServersChecksumDecidesOrSaysWhyNot) {
  const fs::path local = fs::temp_directory_path() / ("velkftp-checksum-" + std::to_string(::getpid()));
  Write(local, "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string hashFeat = "211-Features:\r\n HASH SHA-256*;MD5\r\n211 End\r\n";
  struct Case {
    const char* name;
    std::function<void(testsupport::FakeFtpServer&)> script;
    bool told;
    FTPclient::Likeness likeness;
    platform::FailureClass failure;
  } cases[] = {
      {"same", [&](testsupport::FakeFtpServer& srv) {
         srv.Expect("FEAT").Send(hashFeat).Expect("OPTS HASH SHA-256").Send("200 ok\r\n");
         srv.Expect("HASH /f").Send("213 SHA-256 0-3 " + abc + " /f\r\n");
       }, true, FTPclient::Likeness::Same, platform::FailureClass::None},
      {"different", [&](testsupport::FakeFtpServer& srv) {
         srv.Expect("FEAT").Send(hashFeat).Expect("OPTS HASH SHA-256").Send("200 ok\r\n");
         srv.Expect("HASH /f").Send("213 SHA-256 0-3 " + std::string(64, 'e') + " /f\r\n");
       }, true, FTPclient::Likeness::Different, platform::FailureClass::None},
      {"none offered", [&](testsupport::FakeFtpServer& srv) {
         srv.Expect("FEAT").Send("211-Features:\r\n MDTM\r\n211 End\r\n");
         for (const char* command : {"XSHA256 /f", "XSHA1 /f", "XMD5 /f", "XCRC /f"})
           srv.Expect(command).Send("500 unknown\r\n");
       }, true, FTPclient::Likeness::Unknown, platform::FailureClass::None},
      {"refused", [&](testsupport::FakeFtpServer& srv) {
         srv.Expect("FEAT").Send(hashFeat).Expect("OPTS HASH SHA-256").Send("200 ok\r\n");
         srv.Expect("HASH /f").Send("550 not yours\r\n");
       }, false, FTPclient::Likeness::Unknown, platform::FailureClass::ServerPermanent},
  };
  for (const Case& c : cases) {
    testsupport::FakeFtpServer srv;
    srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n");
    c.script(srv);
    srv.Expect("QUIT").WaitForClientClose().Start();
    FTPclient client;
    ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0)) << c.name;
    FTPclient::Likeness likeness = FTPclient::Likeness::Same;
    EXPECT_EQ(client.CompareChecksum("/f", local.string(), likeness), c.told) << c.name;
    EXPECT_EQ(likeness, c.likeness) << c.name;
    EXPECT_EQ(client.FailureKind(), c.failure) << c.name << ": " << client.LastError();
    client.LogOff();
    EXPECT_TRUE(srv.Verify()) << c.name;
  }
  fs::remove(local);
}

// proftpd with mod_digest: a file of the same size and time but other bytes
// moves only with Verify, both ways, and a second run moves nothing.
TEST(BatchChecksum, SynchronizeWithVerifyMovesWhatOnlyTheChecksumTellsApart) {
  if (auto why = Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ProftpdOptions options;
  options.digests = true;
  Proftpd server(options);
  const fs::path local = fs::temp_directory_path() / ("velkftp-sync-checksum-" + std::to_string(::getpid()));
  fs::remove_all(local);
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(48);
  auto plant = [&](const fs::path& path, const std::string& bytes) {
    Write(path, bytes);
    fs::last_write_time(path, stamp);
  };
  plant(server.root() / "site" / "a.bin", "remote bytes");
  plant(server.root() / "site" / "same.bin", "same");
  plant(local / "a.bin", "local  bytes");
  plant(local / "same.bin", "same");
  FTPclient client;
  ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0));
  std::atomic<bool> cancel{false};
  auto sync = [&](batch::Direction direction, bool verify) {
    batch::Settings settings;
    settings.passive = 1;
    settings.safety.verify = verify;
    batch::Batch run(client, nullptr, nullptr, cancel);
    EXPECT_TRUE(run.Synchronize(local.string(), "site", direction, settings)) << run.LastError();
    std::string moved;
    for (const batch::FileResult& f : run.Results()) moved += f.name + ":" + f.result + " ";
    return moved;
  };
  EXPECT_EQ(sync(batch::Direction::Download, false), "");
  EXPECT_EQ(Read(local / "a.bin"), "local  bytes");
  EXPECT_EQ(sync(batch::Direction::Download, true), "a.bin:done ");
  EXPECT_EQ(Read(local / "a.bin"), "remote bytes");
  EXPECT_EQ(sync(batch::Direction::Download, true), "");

  plant(local / "a.bin", "upload bytes");
  fs::last_write_time(server.root() / "site" / "a.bin", stamp);
  EXPECT_EQ(sync(batch::Direction::Upload, false), "");
  EXPECT_EQ(sync(batch::Direction::Upload, true), "a.bin:done ");
  EXPECT_EQ(Read(server.root() / "site" / "a.bin"), "upload bytes");
  client.LogOff();
  fs::remove_all(local);
}

// proftpd lists a link as a link (LIST's "l" line, MLSD's OS.unix=slink):
// one to a file is fetched as the file, named or matched, and a download
// synchronize brings it over once; one to a directory is never walked, and
// naming it (or a directory without recursion) fails the call, saying why.
TEST(BatchRealServer, LinksToFilesAreFetchedAndLinksToDirectoriesNeverWalked) {
  if (auto why = Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (bool machineListings : {true, false}) {
    SCOPED_TRACE(machineListings ? "MLSD" : "LIST");
    ProftpdOptions options;
    options.machineListings = machineListings;
    Proftpd server(options);
    const fs::path local = fs::temp_directory_path() / ("velkftp-links-" + std::to_string(::getpid()));
    fs::remove_all(local);
    Write(server.root() / "site" / "a.txt", "alpha");
    Write(server.root() / "site" / "sub" / "b.txt", "beta");
    Write(server.root() / "elsewhere" / "secret.txt", "not below /site");
    // Levels that list alike (one directory each, equal times) are no loop.
    Write(server.root() / "chain" / "a" / "a" / "a" / "f.txt", "deep");
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(30);
    for (const fs::path& d : {server.root() / "chain" / "a", server.root() / "chain" / "a" / "a",
                              server.root() / "chain" / "a" / "a" / "a"})
      fs::last_write_time(d, stamp);
    fs::create_symlink("a.txt", server.root() / "site" / "latest.txt");
    fs::create_directory_symlink("../elsewhere", server.root() / "site" / "out");
    fs::create_directories(server.root() / "broken");
    fs::create_symlink("nothing-there", server.root() / "broken" / "gone.txt");
    FTPclient client;
    ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0));
    std::atomic<bool> cancel{false};
    batch::Settings settings;
    settings.passive = 1;

    batch::Batch named(client, nullptr, nullptr, cancel);
    EXPECT_TRUE(named.GetFiles("/site/latest.txt", (local / "named").string(), settings)) << named.LastError();
    EXPECT_EQ(Read(local / "named" / "latest.txt"), "alpha");

    settings.recursive = true;
    batch::Batch tree(client, nullptr, nullptr, cancel);
    EXPECT_TRUE(tree.GetFiles("/site/*", (local / "tree").string(), settings)) << tree.LastError();
    const std::map<std::string, std::string> expected = {
        {"a.txt", "alpha"}, {"latest.txt", "alpha"}, {"sub/b.txt", "beta"}};
    EXPECT_EQ(Tree(local / "tree"), expected);
    EXPECT_FALSE(fs::exists(local / "tree" / "out"));
    std::map<std::string, std::string> outcomes;
    for (const auto& f : tree.Results()) outcomes[f.name] = f.result + ": " + f.reason;
    EXPECT_EQ(outcomes["out"], "skipped: a symbolic link to a directory (not followed)");

    // Skipped where named: the call says it moved nothing.
    for (const char* pattern : {"/site/out", "/site/sub"}) {
      batch::Settings flat = settings;
      flat.recursive = std::string(pattern) == "/site/out";
      batch::Batch skip(client, nullptr, nullptr, cancel);
      EXPECT_FALSE(skip.GetFiles(pattern, (local / "skip").string(), flat)) << pattern;
      EXPECT_NE(skip.LastError().find(" skipped: "), std::string::npos) << skip.LastError();
      EXPECT_EQ(skip.LastErrorClass(), platform::FailureClass::Argument);
      EXPECT_EQ(Tree(local / "skip").size(), 0u);
    }
    batch::Batch chain(client, nullptr, nullptr, cancel);
    EXPECT_TRUE(chain.GetFiles("/chain/*", (local / "chain").string(), settings)) << chain.LastError();
    EXPECT_EQ(Read(local / "chain" / "a" / "a" / "a" / "f.txt"), "deep");
    batch::Batch broken(client, nullptr, nullptr, cancel);
    EXPECT_FALSE(broken.GetFiles("/broken/gone.txt", (local / "broken").string(), settings));
    EXPECT_NE(broken.LastError().find("gone.txt"), std::string::npos) << broken.LastError();

    for (int run = 0; run < 2; ++run) {
      batch::Batch sync(client, nullptr, nullptr, cancel);
      EXPECT_TRUE(sync.Synchronize((local / "sync").string(), "/site", batch::Direction::Download, settings))
          << sync.LastError();
      EXPECT_EQ(sync.Done(), run == 0 ? 3 : 0) << run;
    }
    EXPECT_EQ(Tree(local / "sync"), expected);
    client.LogOff();
    fs::remove_all(local);
  }
}

// A batch sends TYPE I where its connection is not known to be binary: once,
// and again after a TYPE A of the caller's; GetFile keeps sending it before
// every file. A data port that refuses fails its file alone (the RETR went out
// while the connection was being made), and the connection goes on. The next
// download's PASV goes out when a file's data has ended.
TEST(BatchTranscript, TypeOncePerConnectionAndARefusedDataPortFailsOneFile) {
  const fs::path base = fs::temp_directory_path() / ("velkftp-transcript-" + std::to_string(::getpid()));
  fs::remove_all(base);
  testsupport::FakeFtpServer srv;
  auto file = [&srv](const std::string& name, const std::string& bytes) {
    srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("RETR /x/" + name).AcceptData();
    srv.Send("150 here\r\n").SendData(bytes).CloseData().Send("226 done\r\n");
  };
  auto listing = [&srv] {
    srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("MLSD /x").AcceptData();
    srv.Send("150 listing\r\n").SendData("type=file;size=1; a\r\ntype=file;size=2; b\r\ntype=file;size=3; c\r\n");
    srv.CloseData().Send("226 done\r\n");
  };
  srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n").Expect("FEAT").Send("211-Features:\r\n MLSD\r\n211 End\r\n");
  listing();
  srv.Expect("TYPE I").Send("200 binary\r\n");
  // Nothing listens on port 1.
  srv.Expect("PASV").Send("227 ok (127,0,0,1,0,1)\r\n").Expect("RETR /x/a").Send("150 here\r\n");
  srv.Sleep(std::chrono::milliseconds(300)).Send("425 no data connection\r\n");
  srv.Expect("NOOP").Send("200 fine\r\n");
  // The next file's PASV once b's data has ended, before b's 226 (which
  // waits for it here); c's reply then answers it.
  srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("RETR /x/b").AcceptData();
  srv.Send("150 here\r\n").SendData("bb").CloseData().Expect("PASV").Send("226 done\r\n").Send("227 ok ({PASV})\r\n");
  srv.Expect("RETR /x/c").AcceptData().Send("150 here\r\n").SendData("ccc").CloseData().Send("226 done\r\n");
  srv.Expect("TYPE A").Send("200 ascii\r\n");
  listing();
  srv.Expect("TYPE I").Send("200 binary\r\n");
  file("c", "ccc");
  srv.Expect("TYPE I").Send("200 binary\r\n");
  file("b", "bb");
  srv.Expect("QUIT").WaitForClientClose().Start();

  FTPclient client;
  ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
  std::atomic<bool> cancel{false};
  batch::Settings settings;
  settings.passive = 1;
  {
    batch::Batch run(client, nullptr, nullptr, cancel);
    EXPECT_FALSE(run.GetFiles("/x/*", (base / "one").string(), settings));
    EXPECT_EQ(run.Done(), 2);
    ASSERT_EQ(run.Failed(), 1);
    EXPECT_EQ(run.Results()[0].name, "a");
    EXPECT_NE(run.Results()[0].reason.find("refused"), std::string::npos) << run.Results()[0].reason;
    EXPECT_EQ(run.LastErrorClass(), platform::FailureClass::ConnectionLost) << run.LastError();
  }
  EXPECT_TRUE(client.SendCommand("TYPE A"));
  {
    batch::Batch run(client, nullptr, nullptr, cancel);
    EXPECT_TRUE(run.GetFiles("/x/c", (base / "two").string(), settings)) << run.LastError();
  }
  EXPECT_EQ(client.TransferFile("/x/b", (base / "two" / "b").string(), 1, 1), 1) << client.LastError();
  client.LogOff();
  EXPECT_TRUE(srv.Verify());
  EXPECT_EQ(Tree(base / "one"), (std::map<std::string, std::string>{{"b", "bb"}, {"c", "ccc"}}));
  EXPECT_EQ(Tree(base / "two"), (std::map<std::string, std::string>{{"b", "bb"}, {"c", "ccc"}}));
  fs::remove_all(base);
}

// proftpd over IPv4 (PASV) and ::1 (EPSV), one connection and four: each
// file's next passive request goes out at the end of its data (the first
// connection's log shows it after the 150, before the 226), and the tree
// arrives byte for byte. Retries: the test server's few passive ports are
// shared by four sessions, and proftpd answers 425 when it draws one in use.
TEST(BatchRealServer, DownloadsWithEarlyPassiveRequestsArriveWhole) {
  if (auto why = Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path local = fs::temp_directory_path() / ("velkftp-early-real-" + std::to_string(::getpid()));
  for (bool ipv6 : {false, true}) {
    ProftpdOptions options;
    options.ipv6 = ipv6;
    Proftpd server(options);
    std::map<std::string, std::string> files;
    for (int d = 0; d < 2; ++d)
      for (int f = 0; f < 8; ++f) {
        const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin";
        files[name] = FakeFtpServer::Pattern(static_cast<size_t>(d * 40000 + f * 997));
        Write(server.root() / "tree" / name, files[name]);
      }
    for (int connections : {1, 4}) {
      fs::remove_all(local);
      fs::create_directories(local);
      auto logOn = [&server](FTPclient& client) {
        client.SetTimeoutSeconds(20);
        return client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0);
      };
      ProtocolLog log;
      log.SetPath((local / "log").string());
      FTPclient client;
      client.SetProtocolLog(&log);
      ASSERT_TRUE(logOn(client)) << client.LastError();
      std::atomic<bool> cancel{false};
      batch::SessionOpener opener = [&](batch::Session& session, std::string& why) {
        if (logOn(*session.client)) return true;
        why = session.client->LastError();
        return false;
      };
      batch::Settings settings;
      settings.passive = 1;
      settings.recursive = true;
      settings.connections = connections;
      settings.retries = 2;
      batch::Batch run(client, opener, nullptr, cancel);
      ASSERT_TRUE(run.GetFiles("/tree/*", (local / "got").string(), settings)) << run.LastError();
      EXPECT_EQ(Tree(local / "got"), files) << "ipv6 " << ipv6 << ", " << connections << " connections";
      // The connection is in step afterwards.
      EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastError();
      client.LogOff();
      std::ifstream in(local / "log");
      std::string line, last;
      int early = 0;
      for (; std::getline(in, line); last = line)
        if (line.find(ipv6 ? "> EPSV" : "> PASV") != std::string::npos && last.find("< 150") != std::string::npos)
          ++early;
      if (connections == 1) {
        EXPECT_GT(early, 0) << "ipv6 " << ipv6;
      }
    }
  }
  fs::remove_all(local);
}

// A server whose LIST shows its own zone's time, east and west of UTC, and
// no machine listings: a downloaded file takes the server's true time (the
// listing corrected by the zone the server's clock shows), and a second
// run either way moves nothing.
TEST(BatchRealServer, SynchronizeAgainstLocalTimeListingsMovesNothingTheSecondTime) {
  if (auto why = Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path local = fs::temp_directory_path() / ("velkftp-zone-" + std::to_string(::getpid()));
  for (const char* zone : {"Asia/Kolkata", "America/Los_Angeles"}) {
    fs::remove_all(local);
    ProftpdOptions options;
    options.timeZone = zone;
    options.machineListings = false;
    Proftpd server(options);
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    Write(server.root() / "site" / "a.txt", "a");
    Write(server.root() / "site" / "sub" / "b.txt", "bb");
    fs::last_write_time(server.root() / "site" / "a.txt", hourAgo);
    fs::last_write_time(server.root() / "site" / "sub" / "b.txt", hourAgo);
    Write(local / "up" / "c.txt", "ccc");
    Write(local / "up" / "deep" / "d.txt", "dddd");
    fs::last_write_time(local / "up" / "c.txt", hourAgo);
    fs::last_write_time(local / "up" / "deep" / "d.txt", hourAgo);
    FTPclient client;
    client.SetTimeoutSeconds(20);
    ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0))
        << client.LastError();
    std::atomic<bool> cancel{false};
    batch::Settings settings;
    settings.passive = 1;
    for (auto direction : {batch::Direction::Download, batch::Direction::Upload}) {
      const bool down = direction == batch::Direction::Download;
      const fs::path mine = local / (down ? "site" : "up");
      const std::string remote = down ? "/site" : "/up";
      batch::Batch first(client, nullptr, nullptr, cancel);
      ASSERT_TRUE(first.Synchronize(mine.string(), remote, direction, settings)) << zone << ": " << first.LastError();
      EXPECT_EQ(first.Done(), 2) << zone;
      EXPECT_EQ(Tree(mine), Tree(server.root() / remote.substr(1))) << zone;
      if (down) {
        // LIST gives minutes: the true time within one.
        const auto off = fs::last_write_time(mine / "a.txt") - fs::last_write_time(server.root() / "site" / "a.txt");
        EXPECT_LT(std::chrono::abs(std::chrono::duration_cast<std::chrono::seconds>(off)).count(), 61) << zone;
      }
      batch::Batch second(client, nullptr, nullptr, cancel);
      ASSERT_TRUE(second.Synchronize(mine.string(), remote, direction, settings)) << zone << ": " << second.LastError();
      EXPECT_EQ(second.Results().size(), 0u) << zone << ": " << batch::FormatResult(second.Results().front());
    }
    client.LogOff();
  }
  fs::remove_all(local);
}

// A passive request sent early, at the end of a file's data, and a server
// that then answers badly: a 451 for the file (it fails with that reason,
// the early reply is set aside, the next file moves) or a refusal of the
// early request (the file is done, the next asks again). Either way that
// connection sends no more early requests in the batch (the client's log:
// each later PASV after the 226 before it).
TEST(BatchTranscript, AnEarlyPassiveRequestThatGoesWrongChangesNoOutcome) {
  const fs::path base = fs::temp_directory_path() / ("velkftp-early-" + std::to_string(::getpid()));
  fs::remove_all(base);
  testsupport::FakeFtpServer srv;
  auto listing = [&srv](const std::string& entries) {
    srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("MLSD /x").AcceptData();
    srv.Send("150 listing\r\n").SendData(entries).CloseData().Send("226 done\r\n");
  };
  auto start = [&srv](const std::string& name, const std::string& bytes) {
    srv.Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("RETR /x/" + name).AcceptData();
    srv.Send("150 here\r\n").SendData(bytes).CloseData();
  };
  srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n").Expect("FEAT").Send("211-Features:\r\n MLSD\r\n211 End\r\n");
  listing("type=file;size=1; a\r\ntype=file;size=2; b\r\ntype=file;size=3; c\r\n");
  srv.Expect("TYPE I").Send("200 binary\r\n");
  start("a", "a");
  srv.Expect("PASV").Send("451 local error in processing\r\n").Send("227 ok ({PASV})\r\n");
  srv.Expect("NOOP").Send("200 fine\r\n");
  start("b", "bb");
  srv.Send("226 done\r\n");
  start("c", "ccc");
  srv.Send("226 done\r\n");
  // A new batch tries again; this server refuses the early request.
  listing("type=file;size=1; a\r\ntype=file;size=2; b\r\ntype=file;size=3; c\r\n");
  start("a", "a");
  srv.Expect("PASV").Send("226 done\r\n").Send("425 not now\r\n");
  start("b", "bb");
  srv.Send("226 done\r\n");
  start("c", "ccc");
  srv.Send("226 done\r\n");
  srv.Expect("QUIT").WaitForClientClose().Start();

  const std::string logPath = (base / "log").string();
  fs::create_directories(base);
  ProtocolLog log;
  log.SetPath(logPath);
  FTPclient client;
  client.SetProtocolLog(&log);
  ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
  std::atomic<bool> cancel{false};
  batch::Settings settings;
  settings.passive = 1;
  {
    batch::Batch run(client, nullptr, nullptr, cancel);
    EXPECT_FALSE(run.GetFiles("/x/*", (base / "one").string(), settings));
    EXPECT_EQ(run.Done(), 2);
    ASSERT_EQ(run.Failed(), 1);
    EXPECT_EQ(run.Results()[0].name, "a");
    EXPECT_NE(run.Results()[0].reason.find("RETR: 451 local error"), std::string::npos) << run.Results()[0].reason;
    EXPECT_EQ(run.LastErrorClass(), platform::FailureClass::ServerTransient) << run.LastError();
  }
  {
    batch::Batch run(client, nullptr, nullptr, cancel);
    EXPECT_TRUE(run.GetFiles("/x/*", (base / "two").string(), settings)) << run.LastError();
    EXPECT_EQ(run.Done(), 3);
  }
  client.LogOff();
  EXPECT_TRUE(srv.Verify());
  EXPECT_EQ(Tree(base / "one"), (std::map<std::string, std::string>{{"b", "bb"}, {"c", "ccc"}}));
  EXPECT_EQ(Tree(base / "two"), (std::map<std::string, std::string>{{"a", "a"}, {"b", "bb"}, {"c", "ccc"}}));
  // Each PASV after RETR b or RETR c follows a 226: none early.
  std::ifstream in(logPath);
  std::string line, last;
  int checked = 0;
  bool afterLaterRetr = false;
  for (; std::getline(in, line);) {
    if (line.find("> RETR /x/b") != std::string::npos || line.find("> RETR /x/c") != std::string::npos)
      afterLaterRetr = true;
    if (afterLaterRetr && line.find("> PASV") != std::string::npos) {
      EXPECT_NE(last.find("< 226"), std::string::npos) << last;
      ++checked;
    }
    if (line.find("> MLSD") != std::string::npos) afterLaterRetr = false;
    last = line;
  }
  EXPECT_EQ(checked, 3);
  fs::remove_all(base);
}

// The milliseconds of the day a protocol log line was written at
// ("2026-12-22 06:50:01.123 > ..."), -1 for a line without a time stamp.
long long LoggedAtMs(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%2d:%2d:%2d.%3d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// A server that answers 450 to a file once: the file is tried again only
// once the pause is over (the log's time stamps), and the connection moves
// the next file meanwhile rather than wait.
TEST(BatchTranscript, ATransientRefusalIsTriedAgainAfterThePauseWhileTheRestMoves) {
  const fs::path base = fs::temp_directory_path() / ("velkftp-retry-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  testsupport::FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n").Expect("FEAT").Send("211-Features:\r\n MLSD\r\n211 End\r\n");
  srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("MLSD /x").AcceptData();
  srv.Send("150 listing\r\n").SendData("type=file;size=1; a\r\ntype=file;size=2; b\r\n").CloseData().Send("226 done\r\n");
  srv.Expect("TYPE I").Send("200 binary\r\n");
  srv.Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("RETR /x/a").AcceptData().Send("450 busy, try later\r\n");
  srv.CloseData().Expect("NOOP").Send("200 fine\r\n");
  srv.Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("RETR /x/b").AcceptData();
  srv.Send("150 here\r\n").SendData("bb").CloseData().Send("226 done\r\n");
  srv.Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("RETR /x/a").AcceptData();
  srv.Send("150 here\r\n").SendData("a").CloseData().Send("226 done\r\n");
  srv.Expect("QUIT").WaitForClientClose().Start();

  ProtocolLog log;
  log.SetPath((base / "log").string());
  FTPclient client;
  client.SetProtocolLog(&log);
  ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
  std::atomic<bool> cancel{false};
  batch::Settings settings;
  settings.passive = 1;
  settings.retries = 1;
  settings.retryPauseMs = 400;
  batch::Batch run(client, nullptr, nullptr, cancel);
  EXPECT_TRUE(run.GetFiles("/x/*", (base / "got").string(), settings)) << run.LastError();
  EXPECT_EQ(run.Done(), 2);
  client.LogOff();
  EXPECT_TRUE(srv.Verify());
  EXPECT_EQ(Tree(base / "got"), (std::map<std::string, std::string>{{"a", "a"}, {"b", "bb"}}));
  std::ifstream in(base / "log");
  long long refused = -1, retried = -1, other = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.find("< 450") != std::string::npos) refused = LoggedAtMs(line);
    if (line.find("> RETR /x/b") != std::string::npos) other = LoggedAtMs(line);
    if (line.find("> RETR /x/a") != std::string::npos && refused >= 0) retried = LoggedAtMs(line);
  }
  ASSERT_GE(refused, 0);
  ASSERT_GE(other, refused);
  EXPECT_GE(retried, refused + settings.retryPauseMs) << "the retry waited the pause";
  EXPECT_GE(retried, other) << "b moved before the retry of a";
  fs::remove_all(base);
}

// An upload that fails once the server has begun writing the file: what it
// holds under the name goes (DELE), unless it holds more than was sent (the
// old file, kept by a server that stores elsewhere until the upload
// completes) or has let it go itself; a STOR refused outright wrote nothing,
// so nothing is deleted.
TEST(BatchTranscript, AnUploadThatBrokeOffLeavesNoPartOnTheServer) {
  const fs::path base = fs::temp_directory_path() / ("velkftp-partial-" + std::to_string(::getpid()));
  fs::remove_all(base);
  Write(base / "f.bin", FakeFtpServer::Pattern(300000));
  struct Case {
    const char* name;
    std::function<void(FakeFtpServer&)> afterStor;
    const char* reason;
  };
  auto brokeOff = [](FakeFtpServer& srv) {
    srv.AcceptData().Send("150 go\r\n").ReceiveData(1000).Send("451 disk full\r\n").CloseData();
  };
  const Case cases[] = {
      {"the part goes",
       [&](FakeFtpServer& srv) {
         brokeOff(srv);
         srv.Expect("SIZE /in/f.bin").Send("213 1000\r\n").Expect("DELE /in/f.bin").Send("250 gone\r\n");
       },
       "451 disk full; the part on the server was deleted"},
      {"more than was sent is kept",
       [&](FakeFtpServer& srv) {
         brokeOff(srv);
         srv.Expect("SIZE /in/f.bin").Send("213 5000000\r\n");
       },
       "longer than what was sent (5000000 bytes): kept"},
      {"the server let it go",
       [&](FakeFtpServer& srv) {
         brokeOff(srv);
         srv.Expect("SIZE /in/f.bin").Send("550 no such file\r\n");
       },
       "451 disk full"},
      {"refused before any data", [](FakeFtpServer& srv) { srv.Send("553 not allowed\r\n"); }, "553 not allowed"},
  };
  for (const Case& c : cases) {
    FakeFtpServer srv;
    srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n").Expect("MKD /in").Send("550 exists\r\n");
    srv.Expect("TYPE I").Send("200 binary\r\n");
    srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("STOR /in/f.bin");
    c.afterStor(srv);
    srv.Expect("NOOP").Send("200 fine\r\n").Expect("QUIT").WaitForClientClose().Start();
    FTPclient client;
    ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
    std::atomic<bool> cancel{false};
    batch::Settings settings;
    settings.passive = 1;
    batch::Batch run(client, nullptr, nullptr, cancel);
    EXPECT_FALSE(run.PutFiles((base / "f.bin").string(), "/in", settings)) << c.name;
    ASSERT_EQ(run.Results().size(), 1u) << c.name;
    const std::string reason = run.Results()[0].reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
    if (std::string(c.reason).find("deleted") == std::string::npos) {
      EXPECT_EQ(reason.find("deleted"), std::string::npos) << c.name << ": " << reason;
    }
    client.LogOff();
    EXPECT_TRUE(srv.Verify()) << c.name;
  }
  fs::remove_all(base);
}

TEST_F(BatchTest, WildcardsTakeTheMatchingFilesOnly) {
  const std::map<std::string, std::string> csv = {
      {"a.csv", "alpha"}, {"b.csv", std::string(100000, 'b')}, {"name with space.csv", "s"}, {"gr\xc3\xbc\xc3\x9f" "e.csv", "u"}};
  for (const auto& [name, bytes] : csv) Write(Remote() / "outgoing" / name, bytes);
  Write(Remote() / "outgoing" / "c.txt", "not me");
  Write(Remote() / "outgoing" / "sub.csv" / "inner.csv", "a directory, not recursive");

  batch::Batch run(*m_client, Opener(), &m_heard, m_cancel);
  ASSERT_TRUE(run.GetFiles("/outgoing/*.csv", m_local.string(), Settings())) << run.LastError();
  EXPECT_EQ(Tree(m_local), csv);
  EXPECT_EQ(run.Done(), 4);
  EXPECT_EQ(run.Failed(), 0);
  auto outcomes = m_heard.Outcomes();
  EXPECT_EQ(outcomes["sub.csv"], "skipped");
  EXPECT_EQ(outcomes["b.csv"], "done");
  for (const auto& f : m_heard.files) {
    if (f.name == "b.csv") {
      EXPECT_EQ(f.bytes, 100000);
    }
  }
  EXPECT_GT(m_heard.progress, 0);
  EXPECT_FALSE(m_heard.offThread);

  // None matched: nothing to do is no failure; a name that is not there is.
  batch::Batch none(*m_client, Opener(), nullptr, m_cancel);
  EXPECT_TRUE(none.GetFiles("/outgoing/*.none", m_local.string(), Settings())) << none.LastError();
  EXPECT_EQ(none.Results().size(), 0u);
  batch::Batch missing(*m_client, Opener(), nullptr, m_cancel);
  EXPECT_FALSE(missing.GetFiles("/outgoing/nothere.csv", m_local.string(), Settings()));
  EXPECT_NE(missing.LastError().find("nothere.csv"), std::string::npos) << missing.LastError();
  batch::Batch nodir(*m_client, Opener(), nullptr, m_cancel);
  EXPECT_FALSE(nodir.GetFiles("/nodir/*", m_local.string(), Settings()));
  EXPECT_NE(nodir.LastError().find("/nodir"), std::string::npos) << nodir.LastError();
}

TEST_F(BatchTest, RecursionSurvivesLinksAndLoopsOnTheServer) {
  Write(Remote() / "tree" / "top.txt", "top");
  Write(Remote() / "tree" / "d1" / "one.txt", "one");
  Write(Remote() / "tree" / "d1" / "d2" / "two.txt", "two");
  // Links back up: the listing shows them as directories (the server
  // follows them), so only the loop guard stops the walk.
  fs::create_directory_symlink("..", Remote() / "tree" / "d1" / "up");
  fs::create_directory_symlink(".", Remote() / "tree" / "d1" / "d2" / "self");

  // With MLSD's unique fact (asked for) each loop is cut at its first
  // turn and the tree is whole: no failure.
  const std::map<std::string, std::string> tree = {{"top.txt", "top"}, {"d1/one.txt", "one"}, {"d1/d2/two.txt", "two"}};
  for (int connections : {1, 3}) {
    m_heard.files.clear();
    fs::remove_all(m_local);
    batch::Batch run(*m_client, Opener(), &m_heard, m_cancel);
    EXPECT_TRUE(run.GetFiles("/tree/*", (m_local / "copy").string(), Settings(connections, true))) << run.LastError();
    EXPECT_EQ(Tree(m_local / "copy"), tree);
    auto outcomes = m_heard.Outcomes();
    EXPECT_EQ(outcomes["d1/up"], "skipped");
    EXPECT_EQ(outcomes["d1/d2/self"], "skipped");
  }

}

// A server that follows links in LIST and gives no ids (pyftpdlib lists a
// link by LIST as a link): only a run of kLoopTurns equal listings is
// taken for a loop, and that cut fails the call.
TEST(BatchTranscript, ByListOnlyALongRunOfEqualListingsIsALoopAndItsCutAFailure) {
  const fs::path base = fs::temp_directory_path() / ("velkftp-list-loop-" + std::to_string(::getpid()));
  fs::remove_all(base);
  testsupport::FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n").Expect("FEAT").Send("211-Features:\r\n211 End\r\n");
  std::string dir = "/l";
  for (int level = 0; level < batch::kLoopTurns; ++level) {
    srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("LIST " + dir).AcceptData();
    srv.Send("150 listing\r\n").SendData("drwxr-xr-x 2 u g 4096 Jan 01 2024 self\r\n").CloseData();
    srv.Send("226 done\r\n");
    if (level == 0) {
      srv.Expect("PWD").Send("257 \"/\"\r\n").Expect("CWD /l").Send("250 ok\r\n").Expect("CWD /").Send("250 ok\r\n");
    }
    dir += "/self";
  }
  srv.Expect("QUIT").WaitForClientClose().Start();
  FTPclient client;
  ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
  std::atomic<bool> cancel{false};
  batch::Settings settings;
  settings.passive = 1;
  settings.recursive = true;
  batch::Batch run(client, nullptr, nullptr, cancel);
  EXPECT_FALSE(run.GetFiles("/l/*", base.string(), settings));
  EXPECT_NE(run.LastError().find("taken for a loop of links"), std::string::npos) << run.LastError();
  EXPECT_EQ(run.LastErrorClass(), platform::FailureClass::Other);
  client.LogOff();
  EXPECT_TRUE(srv.Verify());
  fs::remove_all(base);
}

TEST_F(BatchTest, OneRefusedFileAmongManyTheRestMove) {
  for (int i = 0; i < 6; ++i) Write(m_local / "up" / ("f" + std::to_string(i) + ".csv"), "data " + std::to_string(i));
  // The server cannot store f3.csv: a directory holds the name.
  fs::create_directories(Remote() / "incoming" / "f3.csv");

  for (int connections : {1, 3}) {
    m_heard.files.clear();
    batch::Batch run(*m_client, Opener(), &m_heard, m_cancel);
    EXPECT_FALSE(run.PutFiles((m_local / "up" / "*.csv").string(), "/incoming", Settings(connections)));
    EXPECT_EQ(run.Done(), 5) << connections;
    EXPECT_EQ(run.Failed(), 1);
    EXPECT_NE(run.LastError().find("f3.csv"), std::string::npos) << run.LastError();
    EXPECT_EQ(run.LastErrorClass(), platform::FailureClass::ServerPermanent);
    auto outcomes = m_heard.Outcomes();
    EXPECT_EQ(outcomes["f3.csv"], "failed");
    for (int i : {0, 1, 2, 4, 5}) {
      const std::string name = "f" + std::to_string(i) + ".csv";
      EXPECT_EQ(outcomes[name], "done") << name;
      EXPECT_EQ(Read(Remote() / "incoming" / name), "data " + std::to_string(i));
    }
    EXPECT_FALSE(m_heard.offThread);
  }
}

// Every missing directory on the way is made, as mkdir -p does; one the
// server will not make fails the batch (or that directory) with its reply.
TEST_F(BatchTest, RemoteDirectoriesAreMadeWithTheirParentsOrTheRefusalSaid) {
  const std::map<std::string, std::string> csv = {{"a.csv", "a"}, {"b.csv", "bb"}};
  for (const auto& [name, bytes] : csv) Write(m_local / "up" / name, bytes);
  Write(m_local / "up" / "sub" / "c.csv", "ccc");
  std::map<std::string, std::string> tree = csv;
  tree["sub/c.csv"] = "ccc";
  Write(Remote() / "plain", "a file where a directory would go");
  fs::create_directories(Remote() / "part");
  Write(Remote() / "part" / "sub", "a file where the subdirectory would go");
  for (int connections : {1, 2}) {
    const std::string n = std::to_string(connections);
    batch::Batch put(*m_client, Opener(), nullptr, m_cancel);
    ASSERT_TRUE(put.PutFiles((m_local / "up" / "*.csv").string(), "/new" + n + "/deep/dir", Settings(connections)))
        << put.LastError();
    EXPECT_EQ(Tree(Remote() / ("new" + n) / "deep" / "dir"), csv);
    batch::Batch sync(*m_client, Opener(), nullptr, m_cancel);
    ASSERT_TRUE(sync.Synchronize((m_local / "up").string(), "/sync" + n + "/deep", batch::Direction::Upload,
                                 Settings(connections)))
        << sync.LastError();
    EXPECT_EQ(Tree(Remote() / ("sync" + n) / "deep"), tree);
  }

  batch::Batch refused(*m_client, Opener(), nullptr, m_cancel);
  EXPECT_FALSE(refused.PutFiles((m_local / "up" / "*.csv").string(), "/plain/dir", Settings()));
  EXPECT_NE(refused.LastError().find("/plain/dir cannot be made"), std::string::npos) << refused.LastError();
  EXPECT_NE(refused.LastError().find("550"), std::string::npos) << refused.LastError();
  EXPECT_EQ(refused.LastErrorClass(), platform::FailureClass::ServerPermanent);
  EXPECT_EQ(refused.Results().size(), 0u);
  batch::Batch refusedSync(*m_client, Opener(), nullptr, m_cancel);
  EXPECT_FALSE(refusedSync.Synchronize((m_local / "up").string(), "/plain/dir", batch::Direction::Upload, Settings()));
  EXPECT_NE(refusedSync.LastError().find("/plain/dir cannot be made"), std::string::npos) << refusedSync.LastError();
  EXPECT_EQ(refusedSync.Results().size(), 0u);

  // Below the top, a file in the way (pyftpdlib's MKD says "File exists",
  // taken at its word): what goes into it fails, the rest moves.
  batch::Batch below(*m_client, Opener(), &m_heard, m_cancel);
  EXPECT_FALSE(below.PutFiles((m_local / "up" / "*").string(), "/part", Settings(1, true)));
  EXPECT_EQ(m_heard.Outcomes()["sub/c.csv"], "failed");
  EXPECT_EQ(below.Failed(), 1);
  // A directory named without recursion moves nothing: a failure.
  batch::Batch flat(*m_client, Opener(), nullptr, m_cancel);
  EXPECT_FALSE(flat.PutFiles((m_local / "up" / "sub").string(), "/flat", Settings()));
  EXPECT_EQ(flat.LastError(), "sub skipped: a directory (not recursive)");
  EXPECT_EQ(flat.LastErrorClass(), platform::FailureClass::Argument);
  EXPECT_EQ(Read(Remote() / "part" / "a.csv"), "a");
  EXPECT_TRUE(m_client->SendCommand("NOOP")) << m_client->LastReply();
}

TEST_F(BatchTest, ManyConnectionsMoveATreeAndALimitOnThemIsNoFailure) {
  std::map<std::string, std::string> files;
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 15; ++f) {
      const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin";
      files[name] = std::string(static_cast<size_t>(1000 + d * 100 + f), static_cast<char>('a' + f));
      Write(m_local / "src" / name, files[name]);
    }
  {
    batch::Batch up(*m_client, Opener(), &m_heard, m_cancel);
    ASSERT_TRUE(up.PutFiles((m_local / "src" / "*").string(), "/mirror", Settings(4, true))) << up.LastError();
    EXPECT_EQ(up.ConnectionsUsed(), 4);
    EXPECT_EQ(up.Done(), 60);
    EXPECT_EQ(Tree(Remote() / "mirror"), files);
    EXPECT_FALSE(m_heard.offThread);
  }
  // Two connections allowed (all of ours come from one address, as one
  // user): the third is refused with 421 and the batch goes on with two.
  PyFtpdOptions limited;
  limited.maxConnectionsPerIp = 2;
  Start(limited);
  fs::copy(m_local / "src", Remote() / "mirror", fs::copy_options::recursive);
  batch::Batch down(*m_client, Opener(), nullptr, m_cancel);
  ASSERT_TRUE(down.GetFiles("/mirror/*", (m_local / "dst").string(), Settings(4, true))) << down.LastError();
  EXPECT_EQ(down.ConnectionsUsed(), 2);
  EXPECT_EQ(Tree(m_local / "dst"), files);
}

// The queue of jobs, the listings and the outcomes all through their
// scratch files (a few bytes of memory each): nothing lost or reordered.
TEST_F(BatchTest, ATreeWhoseQueueListingsAndOutcomesGoThroughFiles) {
  std::map<std::string, std::string> files;
  for (int d = 0; d < 3; ++d)
    for (int f = 0; f < 40; ++f) {
      const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin";
      files[name] = std::string(static_cast<size_t>(f), static_cast<char>('a' + d));
      Write(m_local / "src" / name, files[name]);
    }
  spool_testing::SetDefaultMemory(64);
  batch::Batch up(*m_client, Opener(), &m_heard, m_cancel);
  const bool upMoved = up.PutFiles((m_local / "src" / "*").string(), "/tree", Settings(2, true));
  batch::Batch down(*m_client, Opener(), nullptr, m_cancel);
  const bool downMoved = down.GetFiles("/tree/*", (m_local / "dst").string(), Settings(1, true));
  // One file grown on the server, one extra here: the synchronize finds
  // both by name among the rest.
  Write(Remote() / "tree" / "d1" / "f7.bin", "grown on the server");
  Write(m_local / "dst" / "d2" / "extra.bin", "goes");
  batch::Settings mirror = Settings(2);
  mirror.deleteExtra = true;
  batch::Batch sync(*m_client, Opener(), nullptr, m_cancel);
  const bool synced = sync.Synchronize((m_local / "dst").string(), "/tree", batch::Direction::Download, mirror);
  spool_testing::SetDefaultMemory(0);
  ASSERT_TRUE(upMoved) << up.LastError();
  ASSERT_TRUE(downMoved) << down.LastError();
  ASSERT_TRUE(synced) << sync.LastError();
  std::set<std::string> changed;
  for (const batch::FileResult& f : sync.Results()) changed.insert(f.name + " " + f.result);
  EXPECT_EQ(changed, (std::set<std::string>{"d1/f7.bin done", "d2/extra.bin deleted"}));
  files["d1/f7.bin"] = "grown on the server";
  EXPECT_EQ(Tree(m_local / "dst"), files);
  std::set<std::string> names;
  for (const batch::FileResult& f : down.Results()) {
    EXPECT_EQ(f.result, "done") << f.name;
    names.insert(f.name);
  }
  EXPECT_EQ(names.size(), files.size());
  EXPECT_EQ(down.Outcomes().Count(), files.size());
  // What the listener heard is what the log keeps, in the same order.
  std::vector<batch::FileResult> kept = up.Results();
  ASSERT_EQ(kept.size(), m_heard.files.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(batch::FormatResult(kept[i]), batch::FormatResult(m_heard.files[i]));
}

// A further connection whose server greets nothing (a listener that never
// accepts; pyftpdlib once did the same after the greeting): without Timeout
// its logon still ends, and the batch is done by the connections it has,
// without waiting for a logon that is no longer needed.
TEST_F(BatchTest, ALogonThatNeverHearsAnAnswerIsOneConnectionFewer) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(silent, 8));
  ASSERT_EQ(0, ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length));
  const int silentPort = ntohs(address.sin_port);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    files[name] = "data " + std::to_string(i);
    Write(Remote() / "out" / name, files[name]);
  }
  auto opener = [&](batch::Session& session, std::string& why) {
    if (!session.client) return false;
    batch::BoundLogon(*session.client, session.logonWaitMs);
    const bool ok = session.client->LogOn("127.0.0.1", silentPort, m_server->user(), m_server->password(), "", "",
                                          "", "", 21, 0);
    batch::EndLogonBound(*session.client);
    why = session.client->LastError();
    return ok;
  };
  batch::Settings settings = Settings(3);
  for (long long bound : {200LL, 120000LL}) {
    settings.logonWaitMs = bound;
    fs::remove_all(m_local / "dl");
    const auto began = std::chrono::steady_clock::now();
    batch::Batch run(*m_client, opener, nullptr, m_cancel);
    EXPECT_TRUE(run.GetFiles("/out/*", (m_local / "dl").string(), settings)) << run.LastError();
    EXPECT_EQ(run.ConnectionsUsed(), 1);
    EXPECT_EQ(Tree(m_local / "dl"), files);
    // Far below the bound: the silent logons were let go.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << bound;
  }
  ::close(silent);
}

TEST_F(BatchTest, SynchronizeTwiceMovesNothingTheSecondTime) {
  Write(Remote() / "site" / "index.html", "<html>");
  Write(Remote() / "site" / "img" / "a.png", std::string(5000, 'p'));
  Write(Remote() / "site" / "img" / "deep" / "b.png", "b");
  Write(m_local / "site" / "stale.txt", "goes");
  Write(m_local / "site" / "old" / "x.txt", "goes too");
  Write(m_local / "outside.txt", "stays");

  batch::Settings settings = Settings(1);
  settings.deleteExtra = true;
  for (int connections : {1, 3}) {
    settings.connections = connections;
    batch::Batch first(*m_client, Opener(), nullptr, m_cancel);
    ASSERT_TRUE(first.Synchronize((m_local / "site").string(), "/site", batch::Direction::Download, settings))
        << first.LastError();
    EXPECT_EQ(Tree(m_local / "site"), Tree(Remote() / "site"));
    EXPECT_EQ(Read(m_local / "outside.txt"), "stays");
    batch::Batch second(*m_client, Opener(), &m_heard, m_cancel);
    ASSERT_TRUE(second.Synchronize((m_local / "site").string(), "/site", batch::Direction::Download, settings));
    EXPECT_EQ(second.Results().size(), 0u) << batch::FormatResult(second.Results().front());
  }
  // A changed file on the server moves again, and only that one.
  Write(Remote() / "site" / "img" / "a.png", std::string(5001, 'q'));
  batch::Batch third(*m_client, Opener(), nullptr, m_cancel);
  ASSERT_TRUE(third.Synchronize((m_local / "site").string(), "/site", batch::Direction::Download, settings));
  ASSERT_EQ(third.Results().size(), 1u);
  EXPECT_EQ(third.Results()[0].name, "img/a.png");

  // Upload: the server's copy made like a local tree, extras removed there.
  Write(m_local / "pub" / "a.txt", "a");
  Write(m_local / "pub" / "sub" / "b.txt", "bb");
  Write(Remote() / "pub" / "extra" / "gone.txt", "x");
  Write(Remote() / "keep.txt", "outside the target");
  batch::Batch up(*m_client, Opener(), nullptr, m_cancel);
  ASSERT_TRUE(up.Synchronize((m_local / "pub").string(), "/pub", batch::Direction::Upload, settings)) << up.LastError();
  EXPECT_EQ(Tree(Remote() / "pub"), Tree(m_local / "pub"));
  EXPECT_FALSE(fs::exists(Remote() / "pub" / "extra"));
  EXPECT_EQ(Read(Remote() / "keep.txt"), "outside the target");
  batch::Batch again(*m_client, Opener(), nullptr, m_cancel);
  ASSERT_TRUE(again.Synchronize((m_local / "pub").string(), "/pub", batch::Direction::Upload, settings));
  EXPECT_EQ(again.Results().size(), 0u) << batch::FormatResult(again.Results().front());
}

// LIST gives minutes (or the day) only: the comparison keeps to that.
TEST_F(BatchTest, SynchronizeByListTimesMovesNothingTheSecondTime) {
  PyFtpdOptions listOnly;
  listOnly.machineListings = false;
  Start(listOnly);
  Write(Remote() / "site" / "a.txt", "a");
  Write(Remote() / "site" / "sub" / "b.txt", "bb");
  fs::last_write_time(Remote() / "site" / "sub" / "b.txt",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 500));
  Write(m_local / "up" / "c.txt", "ccc");
  Write(m_local / "up" / "deep" / "d.txt", "dddd");
  for (auto direction : {batch::Direction::Download, batch::Direction::Upload}) {
    const bool down = direction == batch::Direction::Download;
    const fs::path local = m_local / (down ? "site" : "up");
    const std::string remote = down ? "/site" : "/up";
    batch::Batch first(*m_client, Opener(), nullptr, m_cancel);
    ASSERT_TRUE(first.Synchronize(local.string(), remote, direction, Settings())) << first.LastError();
    EXPECT_EQ(Tree(local), Tree(Remote() / remote.substr(1)));
    EXPECT_EQ(first.Done(), 2);
    // The listed day became the local file's time.
    if (down) {
      EXPECT_LT(fs::last_write_time(local / "sub" / "b.txt"),
                fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    }
    batch::Batch second(*m_client, Opener(), nullptr, m_cancel);
    ASSERT_TRUE(second.Synchronize(local.string(), remote, direction, Settings())) << second.LastError();
    EXPECT_EQ(second.Results().size(), 0u) << batch::FormatResult(second.Results().front());
  }
}

TEST_F(BatchTest, CancelMidBatchLeavesFinishedFilesAndNoPartialOne) {
  PyFtpdOptions slow;
  slow.throttleBytesPerSecond = 400000;
  // pyftpdlib answers nothing to a RETR whose data connection was dropped
  // before it accepted it (a cancel that lands there): bounded, not hung.
  m_timeoutSeconds = 10;
  Start(slow);
  for (int i = 0; i < 12; ++i) Write(Remote() / "big" / ("f" + std::to_string(i)), std::string(40000, static_cast<char>('a' + i)));
  for (int connections : {1, 2}) {
    fs::remove_all(m_local);
    m_cancel = false;
    m_heard.files.clear();
    m_heard.onFile = [this](const batch::FileResult& result) {
      if (result.result == "done" && m_heard.files.size() >= 2) m_cancel = true;
    };
    batch::Batch run(*m_client, Opener(), &m_heard, m_cancel);
    EXPECT_FALSE(run.GetFiles("/big/*", m_local.string(), Settings(connections)));
    EXPECT_EQ(run.LastError(), "cancelled");
    EXPECT_EQ(run.LastErrorClass(), platform::FailureClass::Cancelled);
    const auto got = Tree(m_local);
    EXPECT_LT(got.size(), 12u) << connections;
    EXPECT_GE(got.size(), 2u);
    for (const auto& [name, bytes] : got) EXPECT_EQ(bytes, std::string(40000, bytes[0])) << name;
    for (const auto& f : m_heard.files) {
      if (f.result == "done") {
        EXPECT_TRUE(got.count(f.name)) << f.name;
      }
    }
    for (const auto& entry : fs::directory_iterator(m_local))
      EXPECT_EQ(entry.path().filename().string().find(".velkftp-"), std::string::npos);
    // The connection is still in step for what comes next, unless the
    // server's silence above ran out the time limit (which closes it).
    m_cancel = false;
    if (m_client->IsConnected()) {
      EXPECT_TRUE(m_client->SendCommand("NOOP")) << m_client->LastReply();
    } else {
      ASSERT_TRUE(LogOn(*m_client));
    }
  }

  // Uploads, cancelled from the progress event in the middle of a file
  // (its data sent, the server still writing it): what the server began
  // writing goes again, unless Resume keeps it for the next run to continue.
  m_heard.onFile = nullptr;
  slow.throttleBytesPerSecond = 4000000;
  Start(slow);
  const std::string body = FakeFtpServer::Pattern(300000);
  for (int i = 0; i < 6; ++i) Write(m_local / "up" / ("u" + std::to_string(i) + ".bin"), body);
  struct Round {
    int connections;
    bool resume;
  };
  for (const Round round : {Round{1, false}, Round{2, false}, Round{1, true}}) {
    const std::string what = std::to_string(round.connections) + " connections, resume " + std::to_string(round.resume);
    fs::remove_all(Remote() / "in");
    m_cancel = false;
    m_heard.files.clear();
    int done = 0;
    m_heard.onFile = [&](const batch::FileResult& result) { done += result.result == "done" ? 1 : 0; };
    m_heard.onProgress = [&](long long moved, long long) {
      if (done >= 2 && moved > 0) m_cancel = true;
    };
    batch::Settings settings = Settings(round.connections);
    settings.safety.resume = round.resume;
    batch::Batch run(*m_client, Opener(), &m_heard, m_cancel);
    EXPECT_FALSE(run.PutFiles((m_local / "up" / "*.bin").string(), "/in", settings)) << what;
    EXPECT_EQ(run.LastError(), "cancelled") << what;
    std::set<std::string> finished, broken;
    for (const auto& f : m_heard.files) (f.result == "done" ? finished : broken).insert(f.name);
    EXPECT_GE(finished.size(), 2u) << what;
    // One connection hears the cancel in the event itself, before the
    // server has confirmed the file; with two it is passed on a moment
    // later, when the files under way may have been confirmed whole.
    if (round.connections == 1) {
      EXPECT_FALSE(broken.empty()) << what;
    }
    std::set<std::string> there;
    for (const auto& [name, bytes] : Tree(Remote() / "in")) {
      there.insert(name);
      if (!round.resume) {
        EXPECT_EQ(bytes, body) << what << ": " << name;
      }
    }
    for (const std::string& name : finished) EXPECT_TRUE(there.count(name)) << what << ": " << name;
    for (const auto& f : m_heard.files) {
      if (f.result == "done") continue;
      // Resume: the part stays for the next run; else it went.
      EXPECT_EQ(there.count(f.name), round.resume ? 1u : 0u) << what << ": " << f.name << " " << f.reason;
      EXPECT_EQ(f.reason.find("the part on the server was deleted") != std::string::npos, !round.resume)
          << what << ": " << f.reason;
    }
    m_cancel = false;
    m_heard.onProgress = nullptr;
    if (m_client->IsConnected()) {
      EXPECT_TRUE(m_client->SendCommand("NOOP")) << m_client->LastReply();
    } else {
      ASSERT_TRUE(LogOn(*m_client));
    }
  }
}

}  // namespace

// A server without machine listings answers LIST of a file with that file's
// line (pyftpdlib) and LIST of a missing path with an empty listing
// (vsftpd): neither is a directory, and a download made "like" it with
// delete must not empty the local directory.
TEST_F(BatchTest, SynchronizeFromWhatIsNoDirectoryDeletesNothing) {
  PyFtpdOptions plain;
  plain.machineListings = false;
  Start(plain);
  Write(Remote() / "site" / "index.html", "<html>");
  Write(m_local / "site" / "keep.txt", "mine");
  Write(m_local / "site" / "sub" / "deep.txt", "mine too");
  const auto before = Tree(m_local / "site");
  batch::Settings settings = Settings(1, true);
  settings.deleteExtra = true;
  for (const char* remote : {"/site/index.html", "/nowhere"}) {
    batch::Batch run(*m_client, Opener(), nullptr, m_cancel);
    EXPECT_FALSE(run.Synchronize((m_local / "site").string(), remote, batch::Direction::Download, settings))
        << remote;
    EXPECT_NE(run.LastError().find(remote), std::string::npos) << run.LastError();
    EXPECT_EQ(Tree(m_local / "site"), before) << remote;
    EXPECT_TRUE(m_client->SendCommand("NOOP")) << m_client->LastReply();
  }
}

// Lines of a listing that cannot be read name no file: what they hide may
// be any local file, so a download with delete deletes nothing there.
TEST_F(BatchTest, SynchronizeDeletesNothingBesideListingLinesNotUnderstood) {
  PyFtpdOptions odd;
  odd.machineListings = false;
  odd.ownerWithBlank = true;
  Start(odd);
  Write(Remote() / "site" / "a.txt", "same");
  Write(m_local / "site" / "a.txt", "same");
  Write(m_local / "site" / "b.txt", "only here");
  const auto before = Tree(m_local / "site");
  batch::Settings settings = Settings(1, true);
  settings.deleteExtra = true;
  batch::Batch run(*m_client, Opener(), nullptr, m_cancel);
  run.Synchronize((m_local / "site").string(), "/site", batch::Direction::Download, settings);
  EXPECT_EQ(Tree(m_local / "site"), before);
  for (const auto& f : run.Results()) EXPECT_NE(f.result, "deleted") << f.name;
}

// A local link in a batch's target is never written through, so nothing
// outside the target changes: that file (or directory) fails, the rest moves.
TEST_F(BatchTest, DownloadsNeverWriteThroughALocalLink) {
  Write(Remote() / "r" / "f.txt", "from the server");
  Write(Remote() / "r" / "plain.txt", "plain");
  Write(Remote() / "r" / "sub" / "g.txt", "g");
  const fs::path outside = m_local / "outside";
  Write(outside / "f.txt", "outside the target");
  fs::create_directories(outside / "dir");
  for (int variant = 0; variant < 4; ++variant) {
    const bool synchronize = variant % 2 == 1;
    SCOPED_TRACE(variant);
    const fs::path target = m_local / ("t" + std::to_string(variant));
    fs::create_directories(target);
    fs::create_symlink(outside / "f.txt", target / "f.txt");
    fs::create_directory_symlink(outside / "dir", target / "sub");
    batch::Settings settings = Settings(1, true);
    settings.safety.resume = variant >= 2;
    batch::Batch run(*m_client, Opener(), nullptr, m_cancel);
    EXPECT_FALSE(synchronize ? run.Synchronize(target.string(), "/r", batch::Direction::Download, settings)
                             : run.GetFiles("/r/*", target.string(), settings));
    EXPECT_EQ(run.LastErrorClass(), platform::FailureClass::LocalFile) << run.LastError();
    EXPECT_EQ(Read(outside / "f.txt"), "outside the target");
    EXPECT_TRUE(fs::is_empty(outside / "dir"));
    EXPECT_TRUE(fs::is_symlink(target / "f.txt"));
    EXPECT_EQ(Read(target / "plain.txt"), "plain");
    std::map<std::string, std::string> outcomes;
    for (const auto& f : run.Results()) outcomes[f.name] = f.result;
    EXPECT_EQ(outcomes["f.txt"], "failed");
    EXPECT_EQ(outcomes["sub"], "failed");
  }
}

// pyftpdlib lists a link to a directory as the directory: deleting what the
// source lacks removes the link, never what it points to outside the target.
TEST_F(BatchTest, SynchronizeUpDeletesLinksOnTheServerNotWhereTheyPoint) {
  Write(Remote() / "keep" / "precious.txt", "outside the target");
  Write(Remote() / "pub" / "extra" / "gone.txt", "x");
  fs::create_directory_symlink("../../keep", Remote() / "pub" / "extra" / "inner");
  fs::create_directory_symlink("../keep", Remote() / "pub" / "top");
  Write(m_local / "pub" / "a.txt", "a");
  batch::Settings settings = Settings(1, true);
  settings.deleteExtra = true;
  batch::Batch run(*m_client, Opener(), nullptr, m_cancel);
  EXPECT_TRUE(run.Synchronize((m_local / "pub").string(), "/pub", batch::Direction::Upload, settings))
      << run.LastError();
  EXPECT_EQ(Read(Remote() / "keep" / "precious.txt"), "outside the target");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Remote() / "pub" / "top")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Remote() / "pub" / "extra")));
  EXPECT_EQ(Read(Remote() / "pub" / "a.txt"), "a");
}

// Moving rather than copying, against pyftpdlib: each source goes once its
// copy is whole at the target, over one connection and three (with Verify
// on there). A file the server will not delete is kept on both sides and
// fails the batch; a download that could not land (a directory in the
// way) and an upload the server refused remove nothing; directories stay.
TEST_F(BatchTest, MovingRemovesEachSourceOnlyOnceItsCopyIsWhole) {
  PyFtpdOptions refusing;
  refusing.refuseDeleteOf = "keep.dat";
  Start(refusing);
  const std::map<std::string, std::string> moving = {
      {"a.dat", "alpha"}, {"b.dat", std::string(100000, 'b')}, {"sub/c.dat", "in a directory"}};
  for (int connections : {1, 3}) {
    SCOPED_TRACE(std::to_string(connections) + " connections");
    fs::remove_all(m_local);
    fs::remove_all(Remote() / "outgoing");
    for (const auto& [name, bytes] : moving) Write(Remote() / "outgoing" / name, bytes);
    Write(Remote() / "outgoing" / "keep.dat", "the server keeps me");
    Write(Remote() / "outgoing" / "blocked.dat", "no room for me");
    fs::create_directories(m_local / "dl" / "blocked.dat");
    batch::Settings settings = Settings(connections, true);
    settings.removeSource = true;
    settings.safety.verify = connections > 1;
    m_heard.files.clear();
    batch::Batch run(*m_client, Opener(), &m_heard, m_cancel);
    EXPECT_FALSE(run.GetFiles("/outgoing/*", (m_local / "dl").string(), settings));
    EXPECT_EQ(run.Done(), 3);
    EXPECT_EQ(run.Failed(), 2);
    std::map<std::string, std::string> got = moving;
    got["keep.dat"] = "the server keeps me";
    EXPECT_EQ(Tree(m_local / "dl"), got);
    EXPECT_EQ(Tree(Remote() / "outgoing"), (std::map<std::string, std::string>{
                                               {"blocked.dat", "no room for me"}, {"keep.dat", "the server keeps me"}}));
    EXPECT_TRUE(fs::is_directory(Remote() / "outgoing" / "sub"));
    EXPECT_TRUE(fs::is_directory(m_local / "dl" / "blocked.dat"));
    for (const batch::FileResult& f : m_heard.files) {
      if (f.name == "keep.dat") {
        EXPECT_EQ(f.result, "failed");
        EXPECT_NE(f.reason.find("stays on the server"), std::string::npos) << f.reason;
        EXPECT_NE(f.reason.find("DELE: 550 Not deleted here."), std::string::npos) << f.reason;
        EXPECT_EQ(f.bytes, 19);
        EXPECT_EQ(f.failure, platform::FailureClass::ServerPermanent);
      } else if (f.name == "blocked.dat") {
        EXPECT_EQ(f.result, "failed");
        EXPECT_EQ(f.reason.find("stays on the server"), std::string::npos) << f.reason;
      } else {
        EXPECT_EQ(f.result, "done") << f.name << ": " << f.reason;
        EXPECT_EQ(f.bytes, static_cast<long long>(moving.at(f.name).size())) << f.name;
      }
    }
    EXPECT_TRUE(m_client->SendCommand("NOOP")) << m_client->LastReply();
  }

  // Uploads: the local files that arrived go, the one the server refused
  // (a directory holds its name there) and the one not matched stay.
  Write(m_local / "up" / "a.csv", "1,2");
  Write(m_local / "up" / "b.csv", std::string(70000, 'c'));
  Write(m_local / "up" / "refused.csv", "no room");
  Write(m_local / "up" / "notes.txt", "not matched");
  fs::create_directories(Remote() / "incoming" / "refused.csv");
  batch::Settings settings = Settings(2);
  settings.removeSource = true;
  batch::Batch up(*m_client, Opener(), nullptr, m_cancel);
  EXPECT_FALSE(up.PutFiles((m_local / "up" / "*.csv").string(), "/incoming", settings));
  EXPECT_EQ(up.Done(), 2);
  EXPECT_EQ(up.Failed(), 1);
  EXPECT_EQ(up.LastErrorClass(), platform::FailureClass::ServerPermanent) << up.LastError();
  EXPECT_EQ(Tree(m_local / "up"),
            (std::map<std::string, std::string>{{"notes.txt", "not matched"}, {"refused.csv", "no room"}}));
  EXPECT_EQ(Read(Remote() / "incoming" / "a.csv"), "1,2");
  EXPECT_EQ(Read(Remote() / "incoming" / "b.csv"), std::string(70000, 'c'));
}

// A download whose copy has other bytes than the listing said (the file
// changed in between) keeps the server's file, and each DELE goes after the
// file's closing reply on its connection, with no passive request sent
// ahead of it.
TEST(BatchTranscript, MovingKeepsAFileWhoseCopyDiffersFromTheListing) {
  const fs::path base = fs::temp_directory_path() / ("velkftp-moving-" + std::to_string(::getpid()));
  fs::remove_all(base);
  testsupport::FakeFtpServer srv;
  auto file = [&srv](const std::string& name, const std::string& bytes) {
    srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("RETR /x/" + name).AcceptData();
    srv.Send("150 here\r\n").SendData(bytes).CloseData().Send("226 done\r\n");
  };
  srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n").Expect("FEAT").Send("211-Features:\r\n MLSD\r\n211 End\r\n");
  srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("MLSD /x").AcceptData();
  srv.Send("150 listing\r\n").SendData("type=file;size=1; a\r\ntype=file;size=3; grew\r\ntype=file;size=2; b\r\n");
  srv.CloseData().Send("226 done\r\n");
  srv.Expect("TYPE I").Send("200 binary\r\n");
  file("a", "a");
  srv.Expect("DELE /x/a").Send("250 gone\r\n");
  file("grew", "grown");
  srv.Expect("NOOP").Send("200 fine\r\n");
  file("b", "bb");
  srv.Expect("DELE /x/b").Send("250 gone\r\n");
  srv.Expect("QUIT").WaitForClientClose().Start();

  FTPclient client;
  ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
  std::atomic<bool> cancel{false};
  batch::Settings settings;
  settings.passive = 1;
  settings.removeSource = true;
  batch::Batch run(client, nullptr, nullptr, cancel);
  EXPECT_FALSE(run.GetFiles("/x/*", base.string(), settings));
  client.LogOff();
  EXPECT_TRUE(srv.Verify());
  EXPECT_EQ(run.Done(), 2);
  ASSERT_EQ(run.Failed(), 1);
  EXPECT_EQ(run.LastErrorClass(), platform::FailureClass::Verification);
  const batch::FileResult grew = run.Results()[1];
  EXPECT_EQ(grew.name, "grew");
  EXPECT_EQ(grew.bytes, 5);
  EXPECT_NE(grew.reason.find("the copy has 5 bytes, the listing said 3"), std::string::npos) << grew.reason;
  EXPECT_EQ(Tree(base), (std::map<std::string, std::string>{{"a", "a"}, {"b", "bb"}, {"grew", "grown"}}));
  fs::remove_all(base);
}

// A directory larger than the bound is compared in passes over stretches of
// the names' hashes: every decision (new, changed, unchanged, extra file and
// directory deleted, an entry of the other kind in the way) is the one a
// single pass makes, each name once, and no side ever held more than the
// bound in memory. The sides, the queue and each deleted directory's names
// go through their scratch files.
TEST_F(BatchTest, SynchronizeInPassesDecidesAsInOne) {
  constexpr int kNames = 120;
  constexpr size_t kBound = 5;
  Write(m_local / "outside" / "kept.txt", "outside the target");
  auto source = [&](const fs::path& root) {
    for (int i = 0; i < kNames; ++i) {
      const fs::path name = root / ("f" + std::to_string(i));
      switch (i % 6) {
        case 0: Write(name, "new " + std::to_string(i)); break;
        case 1: Write(name, "changed at the source " + std::to_string(i)); break;
        case 2: Write(name, "same " + std::to_string(i)); break;
        case 4: Write(name, "a file where the target has a directory"); break;
      }
    }
    Write(root / "sub" / "below.txt", "one level down");
  };
  // Written after the source: what is the same is no older there.
  auto target = [&](const fs::path& root, bool withLink) {
    for (int i = 0; i < kNames; ++i) {
      const fs::path name = root / ("f" + std::to_string(i));
      switch (i % 6) {
        case 1: Write(name, "old"); break;
        case 2: Write(name, "same " + std::to_string(i)); break;
        case 3: Write(name, "only in the target"); break;
        case 4: Write(name / "inside", "in the way"); break;
        case 5:
          for (int k = 0; k < 6; ++k) Write(name / "deep" / ("extra-" + std::to_string(k)), "goes");
          if (withLink && i == 5) fs::create_directory_symlink(m_local / "outside", name / "link");
          break;
      }
    }
  };
  struct Direction {
    batch::Direction direction;
    fs::path source;
    fs::path single, multi;
    std::string remoteSingle, remoteMulti;
  };
  const std::vector<Direction> directions = {
      {batch::Direction::Download, Remote() / "big", m_local / "single", m_local / "multi", "/big", "/big"},
      {batch::Direction::Upload, m_local / "src", Remote() / "up-single", Remote() / "up-multi", "/up-single",
       "/up-multi"},
  };
  for (const Direction& d : directions) {
    const bool down = d.direction == batch::Direction::Download;
    source(d.source);
    target(d.single, down);
    target(d.multi, down);
    std::map<std::string, std::string> expected = Tree(d.source);
    for (int i = 4; i < kNames; i += 6) {
      expected.erase("f" + std::to_string(i));
      expected["f" + std::to_string(i) + "/inside"] = "in the way";
    }
    std::vector<std::vector<std::string>> outcomes;
    for (bool passes : {false, true}) {
      batch::Settings settings = Settings(passes ? 2 : 1);
      settings.deleteExtra = true;
      settings.syncBound = passes ? kBound : 0;
      if (passes) spool_testing::SetDefaultMemory(64);
      batch::Batch run(*m_client, Opener(), nullptr, m_cancel);
      const fs::path local = down ? (passes ? d.multi : d.single) : d.source;
      const std::string remote = down ? d.remoteSingle : (passes ? d.remoteMulti : d.remoteSingle);
      const bool synced = run.Synchronize(local.string(), remote, d.direction, settings);
      spool_testing::SetDefaultMemory(0);
      EXPECT_FALSE(synced) << "the entries in the way fail";
      std::vector<std::string> lines;
      std::set<std::string> names;
      std::map<std::string, int> kinds;
      for (const batch::FileResult& f : run.Results()) {
        lines.push_back(batch::FormatResult(f));
        EXPECT_TRUE(names.insert(f.name).second) << "twice: " << f.name;
        ++kinds[f.result];
      }
      std::sort(lines.begin(), lines.end());
      outcomes.push_back(lines);
      // 20 new and 20 changed files and the one below; 20 extra files, and
      // 20 extra directories of 8 entries each with what is in them (one
      // local link among them); 20 in the way.
      EXPECT_EQ(kinds, (std::map<std::string, int>{{"done", 41}, {"deleted", 20 + 20 * 8 + (down ? 1 : 0)},
                                                   {"failed", 20}}))
          << (down ? "down" : "up") << passes;
      EXPECT_EQ(Tree(passes ? d.multi : d.single), expected) << (down ? "down" : "up") << passes;
      if (passes) {
        EXPECT_GT(run.LargestSyncIndex(), 0u);
        EXPECT_LE(run.LargestSyncIndex(), kBound);
      } else {
        EXPECT_GE(run.LargestSyncIndex(), static_cast<size_t>(kNames * 5 / 6));
      }
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << (down ? "down" : "up");
  }
  EXPECT_EQ(Read(m_local / "outside" / "kept.txt"), "outside the target");
}
