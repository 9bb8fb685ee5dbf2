// ListDirectory against real servers (with and without machine listings,
// both modes) and against the scripted server for what they cannot show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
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

// The year a LIST line's month without a year lies in, as of now.
int ThisOrLastYear(int month) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return utc.tm_mon + 1 >= month - 1 ? utc.tm_year + 1900 : utc.tm_year + 1899;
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
      << client.LastError();
  for (int passive : {1, 0}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    std::string out;
    ASSERT_TRUE(client.ListDirectory("", passive, 0, out)) << client.LastError() << server.log();
    const std::vector<std::string> names = SplitLines(out);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"a file.txt", kNonAscii, "sub dir", "empty", "many"}));

    ASSERT_TRUE(client.ListDirectory("", passive, 1, out)) << client.LastError();
    auto entries = Details(out);
    ASSERT_EQ(entries.size(), 5u) << out;
    EXPECT_EQ(entries["a file.txt"].type, "file");
    EXPECT_EQ(entries["a file.txt"].size, "5");
    // A machine listing has the seconds; LIST of an old file only the day.
    EXPECT_EQ(entries["a file.txt"].time, machineListings ? "2021-05-06T07:08:09Z" : "2021-05-06");
    EXPECT_EQ(entries[kNonAscii].type, "file");
    EXPECT_EQ(entries[kNonAscii].size, "1");
    EXPECT_EQ(entries["sub dir"].type, "dir");
    EXPECT_EQ(entries["empty"].type, "dir");
    // LIST gives recent times to the minute; MDTM told the offset (these
    // servers list in UTC), so they carry the Z.
    const std::regex stamp(machineListings ? "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"
                                           : "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}Z");
    for (const auto& [name, d] : entries) {
      if (name != "a file.txt") {
        EXPECT_TRUE(std::regex_match(d.time, stamp)) << name << " " << d.time;
      }
    }

    ASSERT_TRUE(client.ListDirectory("sub dir", passive, 1, out)) << client.LastError();
    entries = Details(out);
    ASSERT_EQ(entries.size(), 1u) << out;
    EXPECT_EQ(entries["inner"].size, "1");

    for (int details : {0, 1}) {
      EXPECT_TRUE(client.ListDirectory("empty", passive, details, out)) << client.LastError();
      EXPECT_EQ(out, "");
      ASSERT_TRUE(client.ListDirectory("many", passive, details, out)) << client.LastError();
      EXPECT_EQ(SplitLines(out).size(), static_cast<size_t>(kMany));
    }

    EXPECT_FALSE(client.ListDirectory("no such dir", passive, 1, out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(std::regex_match(client.LastError(), std::regex("the server answered (MLSD|LIST): [45][0-9][0-9] .*")))
        << client.LastError();
    // Still in step after every listing.
    EXPECT_TRUE(client.SendCommand("NOOP")) << client.LastError();
  }
  client.LogOff();
}

class RealListings : public ::testing::TestWithParam<bool> {};

template <class Server, class Options>
void ListsEverythingOn(bool machineListings) {
  if (auto why = Server::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Options options;
  options.machineListings = machineListings;
  Server server(options);
  Fill(server.root());
  ListsEverything(server, machineListings);
}

TEST_P(RealListings, Pyftpdlib) { ListsEverythingOn<PyFtpd, PyFtpdOptions>(GetParam()); }

TEST_P(RealListings, Proftpd) { ListsEverythingOn<Proftpd, ProftpdOptions>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(MachineListings, RealListings, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Mlsd" : "List"; });

// The script ends with the client's QUIT; the server starts and the client
// logs on to it.
void QuitLastAndLogOn(FakeFtpServer& srv, FTPclient& client) {
  srv.Expect("QUIT").WaitForClientClose().Start();
  ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
}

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
    // Once per connection: the first file's MDTM against its LIST time
    // gives the server's zone, here UTC-5.
    if (i == 0) srv.Expect("MDTM /pub/readme.txt").Send("213 19981231165900\r\n");
  }
  FTPclient client;
  ASSERT_NO_FATAL_FAILURE(QuitLastAndLogOn(srv, client));
  for (int i = 0; i < 2; ++i) {
    std::string out;
    ASSERT_TRUE(client.ListDirectory("/pub", 1, 1, out)) << client.LastError();
    EXPECT_EQ(out,
              "dir\t\t2020-01-02T20:04Z\tMy Documents\r\n"
              "file\t1024\t1998-12-31T16:59Z\treadme.txt\r\n"
              "?\t\t\t?? strange ??\r\n");
    // The call's reply is the listing's, not the MDTM's.
    EXPECT_EQ(client.LastReply(), "226 done");
  }
  int offset = 0;
  ASSERT_TRUE(client.ServerClockOffset(offset));
  EXPECT_EQ(offset, -300);
  client.LogOff();
  EXPECT_TRUE(srv.Verify());
}

// One reading of FEAT serves listings and file queries alike, whichever
// asks first: machine listings where MLST, or MLSD alone, is named (with
// or without the blank before it), MLST only where it is named. FEAT goes
// out once per logon: a new USER asks again.
TEST(FakeListings, OneReadingOfFeatWhicheverOperationAsksFirst) {
  struct Case {
    const char* feat;
    bool mlsd, mlst;
  };
  for (const Case c : {Case{"211-Features:\r\n MLSD\r\n SIZE\r\n211 End\r\n", true, false},
                       Case{"211-Extensions supported:\r\nMLST type*;size*;\r\nSIZE\r\n211 END\r\n", true, true},
                       Case{"211-Features:\r\n MLST type*;size*;\r\n211 End\r\n", true, true},
                       Case{"211-Features:\r\n SIZE\r\n MLSDX\r\n211 End\r\n", false, false}}) {
    for (const bool listFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.feat) + (listFirst ? "listing first" : "query first"));
      FakeFtpServer srv;
      const auto list = [&](bool mlsd) {
        srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect(mlsd ? "MLSD" : "LIST").AcceptData();
        srv.Send("150 listing\r\n");
        srv.SendData(mlsd ? "type=file;size=1; f\r\n" : "-rw-r--r-- 1 a b 1 Jan  2  2020 f\r\n");
        srv.CloseData().Send("226 done\r\n");
      };
      const auto query = [&] {
        if (c.mlst)
          srv.Expect("MLST f").Send("250-Listing f\r\n type=file;size=1; f\r\n250 End\r\n");
        else
          srv.Expect("TYPE I").Send("200 binary\r\n").Expect("SIZE f").Send("213 1\r\n");
      };
      srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n").Expect("FEAT").Send(c.feat);
      if (listFirst) list(c.mlsd), query();
      else query(), list(c.mlsd);
      srv.Expect("USER u").Send("230 again\r\n").Expect("FEAT").Send("500 FEAT not understood\r\n");
      list(false);
      FTPclient client;
      ASSERT_NO_FATAL_FAILURE(QuitLastAndLogOn(srv, client));
      const auto listing = [&](bool mlsd) {
        std::string out;
        EXPECT_TRUE(client.ListDirectory("", 1, 1, out)) << client.LastError();
        EXPECT_EQ(out, mlsd ? "file\t1\t\tf\r\n" : "file\t1\t2020-01-02\tf\r\n");
        EXPECT_EQ(client.ListsByMlsd(), mlsd);
      };
      if (listFirst) listing(c.mlsd);
      EXPECT_EQ(client.RemoteExists("f"), FTPclient::Presence::Present) << client.LastError();
      if (!listFirst) listing(c.mlsd);
      EXPECT_TRUE(client.SendCommand("USER u"));
      listing(false);
      client.LogOff();
      EXPECT_TRUE(srv.Verify());
    }
  }
}

// Where MDTM cannot tell the zone, LIST times are the server's local time
// and say so (no Z). A server without MDTM is asked once; a file whose MDTM
// does not match (changed in between, refused) is given up after three.
TEST(FakeListings, LocalTimesWhereMdtmCannotTellTheZone) {
  struct Case {
    const char* mdtmReply;
    int mdtmsSent;
  };
  for (const Case c : {Case{"502 MDTM not implemented", 1}, Case{"550 not allowed", 3},
                       Case{"213 20260301120700", 3}}) {
    SCOPED_TRACE(c.mdtmReply);
    FakeFtpServer srv;
    srv.Send("220 hi\r\n").Expect("USER u").Send("230 in\r\n").Expect("FEAT").Send("211 no features\r\n");
    for (int i = 0; i < 4; ++i) {
      srv.ListenPassive().Expect("PASV").Send("227 ok ({PASV})\r\n").Expect("LIST").AcceptData();
      srv.Send("150 listing\r\n");
      srv.SendData("-rw-r--r-- 1 a b 3 Mar  1 09:30 f.txt\r\ndrwxr-xr-x 2 a b 4096 Jan  2  2020 old\r\n");
      srv.CloseData().Send("226 done\r\n");
      if (i < c.mdtmsSent) srv.Expect("MDTM f.txt").Send(std::string(c.mdtmReply) + "\r\n");
    }
    FTPclient client;
    ASSERT_NO_FATAL_FAILURE(QuitLastAndLogOn(srv, client));
    for (int i = 0; i < 4; ++i) {
      std::string out;
      ASSERT_TRUE(client.ListDirectory("", 1, 1, out)) << client.LastError();
      EXPECT_EQ(client.LastError(), "");
      EXPECT_EQ(out, "file\t3\t" + std::to_string(ThisOrLastYear(3)) + "-03-01T09:30\tf.txt\r\n"
                     "dir\t4096\t2020-01-02\told\r\n");
    }
    int offset = 0;
    EXPECT_FALSE(client.ServerClockOffset(offset));
    client.LogOff();
    EXPECT_TRUE(srv.Verify());
  }
}

// A server in a zone east of UTC listing in its local time (proftpd with
// TimesGMT off, TZ=Asia/Kolkata): the offset learnt from MDTM puts LIST
// times back in UTC; an old file keeps its day as the server gave it; MLSD
// was UTC all along.
TEST(RealListings, ServerInAnotherZone) {
  if (auto why = Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // 2021-05-06 20:00:00 UTC is 7 May, 01:30 in Kolkata.
  constexpr std::time_t kOldEvening = 1620331200;
  // Recent, on a whole minute and the seconds after it: LIST has the minute.
  const std::time_t recent = (std::time(nullptr) - 3 * 86400) / 60 * 60 + 42;
  char shown[32];
  std::tm utc{};
  ::gmtime_r(&recent, &utc);
  std::strftime(shown, sizeof shown, "%Y-%m-%dT%H:%M", &utc);
  for (bool machineListings : {false, true}) {
    SCOPED_TRACE(machineListings ? "MLSD" : "LIST");
    ProftpdOptions options;
    options.machineListings = machineListings;
    options.timeZone = "Asia/Kolkata";
    Proftpd server(options);
    std::ofstream(server.root() / "recent.txt") << "r";
    std::ofstream(server.root() / "old.txt") << "o";
    SetTime(server.root() / "recent.txt", recent);
    SetTime(server.root() / "old.txt", kOldEvening);

    FTPclient client;
    ASSERT_TRUE(client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0))
        << client.LastError();
    std::string out;
    ASSERT_TRUE(client.ListDirectory("", 1, 1, out)) << client.LastError() << server.log();
    auto entries = Details(out);
    int offset = 0;
    if (machineListings) {
      EXPECT_EQ(entries["recent.txt"].time, std::string(shown) + ":42Z");
      EXPECT_EQ(entries["old.txt"].time, "2021-05-06T20:00:00Z");
      EXPECT_FALSE(client.ServerClockOffset(offset)) << "no MDTM needed";
    } else {
      EXPECT_EQ(entries["recent.txt"].time, std::string(shown) + "Z") << out;
      EXPECT_EQ(entries["old.txt"].time, "2021-05-07") << out;
      ASSERT_TRUE(client.ServerClockOffset(offset));
      EXPECT_EQ(offset, 330);
    }
    client.LogOff();
  }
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
  EXPECT_EQ(client.LastError(), "not connected");
  ASSERT_TRUE(client.LogOn("127.0.0.1", srv.port(), "u", "p", "", "", "", "", 21, 0));
  EXPECT_FALSE(client.ListDirectory("a\r\nDELE x", 1, 0, out));
  EXPECT_EQ(client.LastError(), "the path holds a line break");
  EXPECT_FALSE(client.ListDirectory("gone", 1, 0, out));
  EXPECT_EQ(client.LastError(), "the server answered NLST: 550 gone: No such file");
  client.LogOff();
  EXPECT_TRUE(srv.Verify());
}

}  // namespace
