// ListDirectory against real servers (with and without machine listings,
// both modes) and against the scripted server for what they cannot show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "engine/FTPclient.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/RealServers.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

constexpr int kMany = 2500;
const std::string kNonAscii = "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.bin";

std::vector<std::string> SplitLines(const std::string& listing) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a line without CR LF: " << listing.substr(start);
      break;
    }
    lines.push_back(listing.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

struct Detail {
  std::string type, size, time;
};

std::map<std::string, Detail> Details(const std::string& listing) {
  std::map<std::string, Detail> entries;
  for (const std::string& line : SplitLines(listing)) {
    std::istringstream fields(line);
    Detail d;
    std::string name;
    std::getline(fields, d.type, '\t');
    std::getline(fields, d.size, '\t');
    std::getline(fields, d.time, '\t');
    std::getline(fields, name);
    EXPECT_TRUE(entries.emplace(name, d).second) << "twice: " << name;
  }
  return entries;
}

void SetTime(const fs::path& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// 2021-05-06 07:08:09 UTC: older than half a year, so LIST shows a year.
constexpr std::time_t kOld = 1620284889;

void Fill(const fs::path& root) {
  std::ofstream(root / "a file.txt") << "hello";
  std::ofstream(root / kNonAscii) << "x";
  fs::create_directory(root / "sub dir");
  std::ofstream(root / "sub dir" / "inner") << "i";
  fs::create_directory(root / "empty");
  fs::create_directory(root / "many");
  for (int i = 0; i < kMany; ++i) std::ofstream(root / "many" / ("entry " + std::to_string(i)));
  SetTime(root / "a file.txt", kOld);
}

template <class Server>
void ListsEverything(Server& server, bool machineListings) {
  FTPclient client;
  ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0))
      << client.m_lastError;
  for (int passive : {1, 0}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    std::string out;
    ASSERT_TRUE(client.ListDirectory("", passive, 0, out)) << client.m_lastError << server.log();
    const std::vector<std::string> names = SplitLines(out);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"a file.txt", kNonAscii, "sub dir", "empty", "many"}));

    ASSERT_TRUE(client.ListDirectory("", passive, 1, out)) << client.m_lastError;
    auto entries = Details(out);
    ASSERT_EQ(entries.size(), 5u) << out;
    EXPECT_EQ(entries["a file.txt"].type, "file");
    EXPECT_EQ(entries["a file.txt"].size, "5");
    // A machine listing has the seconds; LIST of an old file only the day.
    EXPECT_EQ(entries["a file.txt"].time, machineListings ? "2021-05-06T07:08:09Z" : "2021-05-06T00:00:00Z");
    EXPECT_EQ(entries[kNonAscii].type, "file");
    EXPECT_EQ(entries[kNonAscii].size, "1");
    EXPECT_EQ(entries["sub dir"].type, "dir");
    EXPECT_EQ(entries["empty"].type, "dir");
    const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
    for (const auto& [name, d] : entries) EXPECT_TRUE(std::regex_match(d.time, stamp)) << name << " " << d.time;

    ASSERT_TRUE(client.ListDirectory("sub dir", passive, 1, out)) << client.m_lastError;
    entries = Details(out);
    ASSERT_EQ(entries.size(), 1u) << out;
    EXPECT_EQ(entries["inner"].size, "1");

    for (int details : {0, 1}) {
      EXPECT_TRUE(client.ListDirectory("empty", passive, details, out)) << client.m_lastError;
      EXPECT_EQ(out, "");
      ASSERT_TRUE(client.ListDirectory("many", passive, details, out)) << client.m_lastError;
      EXPECT_EQ(SplitLines(out).size(), static_cast<size_t>(kMany));
    }

    EXPECT_FALSE(client.ListDirectory("no such dir", passive, 1, out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(std::regex_match(client.m_lastError, std::regex("the server answered (MLSD|LIST): [45][0-9][0-9] .*")))
        << client.m_lastError;
    // Still in step after every listing.
    EXPECT_TRUE(client.SendCommand("NOOP")) << client.m_lastError;
  }
  client.LogOff();
}

class RealListings : public ::testing::TestWithParam<bool> {};

TEST_P(RealListings, Pyftpdlib) {
  if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  PyFtpdOptions options;
  options.machineListings = GetParam();
  PyFtpd server(options);
  Fill(server.root());
  ListsEverything(server, GetParam());
}

TEST_P(RealListings, Proftpd) {
  if (auto why = Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  ProftpdOptions options;
  options.machineListings = GetParam();
  Proftpd server(options);
  Fill(server.root());
  ListsEverything(server, GetParam());
}

INSTANTIATE_TEST_SUITE_P(MachineListings, RealListings, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Mlsd" : "List"; });

// What real servers here do not send: no FEAT at all, DOS-style lines,
// lines of no style. FEAT is asked once per connection.
TEST(FakeListings, NoFeatDosLinesAndLinesOfNoStyle) {
  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n").Expect("FEAT").Send("500 FEAT not understood\r\n");
  for (int i = 0; i < 2; ++i) {
    srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("LIST /pub").AcceptData();
    srv.Send("150 listing\r\n");
    srv.SendData("01-02-20  03:04PM       <DIR>          My Documents\r\n"
                 "12-31-1998  11:59AM               1024 readme.txt\r\n"
                 "?? strange ??\r\n");
    srv.CloseData().Send("226 done\r\n");
  }
  srv.Expect("QUIT").WaitForClientClose().Start();

  FTPclient client;
  ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
  for (int i = 0; i < 2; ++i) {
    std::string out;
    ASSERT_TRUE(client.ListDirectory("/pub", 1, 1, out)) << client.m_lastError;
    EXPECT_EQ(out,
              "dir\t\t2020-01-02T15:04:00Z\tMy Documents\r\n"
              "file\t1024\t1998-12-31T11:59:00Z\treadme.txt\r\n"
              "?\t\t\t?? strange ??\r\n");
  }
  client.LogOff();
  EXPECT_TRUE(srv.Verify());
}

TEST(FakeListings, RefusalsAndArguments) {
  FakeFtpServer srv;
  srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n");
  srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("NLST gone").Send("550 gone: No such file\r\n");
  srv.Expect("QUIT").WaitForClientClose().Start();

  FTPclient client;
  std::string out = "stale";
  EXPECT_FALSE(client.ListDirectory("", 1, 0, out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(client.m_lastError, "not connected");
  ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
  EXPECT_FALSE(client.ListDirectory("a\r\nDELE x", 1, 0, out));
  EXPECT_EQ(client.m_lastError, "the path holds a line break");
  EXPECT_FALSE(client.ListDirectory("gone", 1, 0, out));
  EXPECT_EQ(client.m_lastError, "the server answered NLST: 550 gone: No such file");
  client.LogOff();
  EXPECT_TRUE(srv.Verify());
}

}  // namespace
