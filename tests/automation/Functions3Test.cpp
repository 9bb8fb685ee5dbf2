// What IFunctions3 adds for remote files: against real servers with and
// without machine listings (MLST), and against the fake server for the
// fallbacks and odd replies real servers do not give.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "tests/automation/ObjectHarness.h"
#include "tests/automation/RealServerKinds.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/RealServers.h"

using namespace objtest;
using testsupport::FakeFtpServer;

namespace {

// Gives the whole reply with its line breaks, where ExecuteCommand hands back just the final line;
// the STAT test below compares the two.
std::string ReplyText(IFunctions3& o) {
  BSTR s = nullptr;
  EXPECT_EQ(o.get_ReplyText(&s), S_OK);
  return A(Take(s));
}

// Shorthands that insist on S_OK.
struct Calls {
  IFunctions3& o;
  TextPool t;
  LONG Delete(const std::string& path) {
    // The tests expect 0 or 1 here, so a -7 that comes back shows that the method returned S_OK
    // without writing its result.
    LONG r = -7;
    EXPECT_EQ(o.DeleteFile(t(path), &r), S_OK);
    return r;
  }
  LONG Rename(const std::string& from, const std::string& to) {
    LONG r = -7;
    EXPECT_EQ(o.RenameFile(t(from), t(to), &r), S_OK);
    return r;
  }
  // With parents 0, a missing parent or an already existing directory gives 0. With 1, the missing
  // levels are made and an existing directory counts as success.
  LONG MakeDir(const std::string& path, int parents = 0) {
    LONG r = -7;
    EXPECT_EQ(o.MakeDirectory(t(path), VI4(parents), &r), S_OK);
    return r;
  }
  LONG RemoveDir(const std::string& path, int recursive = 0) {
    LONG r = -7;
    EXPECT_EQ(o.RemoveDirectory(t(path), VI4(recursive), &r), S_OK);
    return r;
  }
  LONG Exists(const std::string& path) {
    LONG r = -7;
    EXPECT_EQ(o.FileExists(t(path), &r), S_OK);
    return r;
  }
  // A double carries sizes beyond the range of a LONG, exactly up to 2^53. Failure gives -1, which
  // no file can have as its size, whereas 0 could be an empty file.
  double Size(const std::string& path) {
    double r = -7;
    EXPECT_EQ(o.FileSize(t(path), &r), S_OK);
    return r;
  }
  std::string Time(const std::string& path) {
    BSTR s = nullptr;
    EXPECT_EQ(o.FileTime(t(path), &s), S_OK);
    return A(Take(s));
  }
  LONG SetTime(const std::string& path, const std::string& stamp) {
    LONG r = -7;
    EXPECT_EQ(o.SetFileTime(t(path), t(stamp), &r), S_OK);
    return r;
  }
};

// The modification time of a local file, and setting it, in whole seconds.
time_t MTime(const std::filesystem::path& path) {
  // The struct keyword is needed because a function of the same name hides the type. A failed stat
  // gives -1, which matches none of the times the tests expect.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}
void SetMTime(const std::filesystem::path& path, time_t when) {
  struct utimbuf times {
    when, when
  };
  // An ASSERT needs a function that returns void, and on failure it leaves just this helper: the
  // calling test runs on with the failure recorded.
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

class RemoteFiles : public ::testing::TestWithParam<ServerKind> {};

TEST_P(RemoteFiles, MakeInspectRenameDeleteAndRemove) {
  if (const std::string why = GetParam().unavailable(); !why.empty()) GTEST_SKIP() << why;
  const RunningServer server = GetParam().start();
  ObjectPtr object = NewObject();
  ConnectArgs logon(server.port);
  logon.username = VText(logon.text(testsupport::kServerUser));
  logon.password = VText(logon.text(testsupport::kServerPassword));
  logon.passive = VI4(1);
  logon.transfertype = VText(logon.text("text"));  // SIZE must still answer
  ASSERT_EQ(logon(*object), 1) << LastError(*object);
  Calls c{*object, {}};
  const std::filesystem::path& root = server.root;

  // Directories: one level refused when its parent is missing, every level
  // with parents, and again (already there) without complaint.
  EXPECT_EQ(c.MakeDir("a/b/c"), 0);
  // Code 10 is also what the scripted 550 replies give in the fake server tests below: the request
  // was well formed and the server turned it down.
  EXPECT_EQ(LastErrorCode(*object), 10) << LastError(*object);
  EXPECT_EQ(c.MakeDir("a/b/c", 1), 1) << LastError(*object);
  EXPECT_TRUE(std::filesystem::is_directory(root / "a/b/c"));
  EXPECT_EQ(c.MakeDir("a/b", 1), 1) << LastError(*object);
  EXPECT_EQ(LastErrorCode(*object), 0);
  EXPECT_EQ(c.MakeDir("a/b"), 0);
  EXPECT_EQ(LastErrorCode(*object), 10);
  EXPECT_EQ(c.MakeDir("/a/x/y", 1), 1) << LastError(*object);
  EXPECT_TRUE(std::filesystem::is_directory(root / "a/x/y"));

  // A file's facts, exact to the byte and the second.
  const std::string body(70001, 'z');
  // The temporary stream is closed at the end of this statement, so the content is written before
  // the time is set. A later write would move the modification time again.
  std::ofstream(root / "a/b/f.bin", std::ios::binary) << body;
  SetMTime(root / "a/b/f.bin", 1767323045);  // 2026-01-02T03:04:05Z
  EXPECT_EQ(c.Exists("a/b/f.bin"), 1) << LastError(*object);
  EXPECT_EQ(c.Exists("a/b"), 1) << LastError(*object);
  EXPECT_EQ(c.Exists("a/b/none.bin"), 0);
  EXPECT_EQ(LastError(*object), "") << "absent is an answer, not a failure";
  EXPECT_EQ(LastErrorCode(*object), 0);
  EXPECT_EQ(c.Size("a/b/f.bin"), 70001.0) << LastError(*object);
  // For a size, a missing file is a failure, with -1 and code 10. For FileExists above it is a
  // valid answer that leaves the error code at 0.
  EXPECT_EQ(c.Size("a/b/none.bin"), -1.0);
  EXPECT_EQ(LastErrorCode(*object), 10) << LastError(*object);
  EXPECT_EQ(c.Time("a/b/f.bin"), "2026-01-02T03:04:05Z") << LastError(*object);
  EXPECT_EQ(c.Time("a/b/none.bin"), "");
  EXPECT_EQ(LastErrorCode(*object), 10) << LastError(*object);
  EXPECT_EQ(c.SetTime("a/b/f.bin", "2024-02-29T23:59:58Z"), 1) << LastError(*object) << ReplyText(*object);
  // 1709251198 is two seconds before 2024-03-01T00:00:00Z (1709251200), so it falls on the leap
  // day. It is read from the local disk, so the server's word alone does not pass the test.
  EXPECT_EQ(MTime(root / "a/b/f.bin"), 1709251198);
  EXPECT_EQ(c.Time("a/b/f.bin"), "2024-02-29T23:59:58Z");
  // February 30 exists in no year, the second text has a blank for the T and lacks the Z, and the
  // last two hold no time at all. Code 2 sets such arguments apart from a refusal by the server,
  // which gives 10.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-02-29 23:59:58", "yesterday", ""}) {
    EXPECT_EQ(c.SetTime("a/b/f.bin", bad), 0) << bad;
    EXPECT_EQ(LastErrorCode(*object), 2) << bad;
  }
  EXPECT_EQ(MTime(root / "a/b/f.bin"), 1709251198);

  // Rename moves it; the old name is gone, the new one has the content.
  EXPECT_EQ(c.Rename("a/b/f.bin", "a/x/g.bin"), 1) << LastError(*object);
  EXPECT_FALSE(std::filesystem::exists(root / "a/b/f.bin"));
  EXPECT_EQ(std::filesystem::file_size(root / "a/x/g.bin"), 70001u);
  EXPECT_EQ(c.Rename("a/b/f.bin", "a/x/h.bin"), 0);
  EXPECT_EQ(LastErrorCode(*object), 10) << LastError(*object);

  // Delete: once, then it is not there to delete.
  std::ofstream(root / "a/x/y/deep.txt") << "deep";
  EXPECT_EQ(c.Delete("a/x/g.bin"), 1) << LastError(*object);
  EXPECT_FALSE(std::filesystem::exists(root / "a/x/g.bin"));
  EXPECT_EQ(c.Delete("a/x/g.bin"), 0);
  EXPECT_EQ(LastErrorCode(*object), 10);

  // Removal: refused while not empty, refused for the root and for what
  // holds the current directory, then the whole tree.
  // Relative, so that it names the same directory inside a chrooted server.
  std::filesystem::create_symlink("../b", root / "a/x/link");
  // a/x/link leads to a/b, so a recursive removal of a/x that followed the link would take this
  // file with it. The check after that removal relies on this.
  std::ofstream(root / "a/b/c/kept-outside.txt") << "";
  EXPECT_EQ(c.RemoveDir("a"), 0);
  EXPECT_EQ(LastErrorCode(*object), 10);
  EXPECT_EQ(c.RemoveDir("/", 1), 0);
  EXPECT_EQ(LastErrorCode(*object), 2) << LastError(*object);
  EXPECT_EQ(c.RemoveDir(".", 1), 0);
  EXPECT_EQ(LastErrorCode(*object), 2) << LastError(*object);
  // From here relative names start at /a/b, and /a may not be removed because the current
  // directory lies inside it. /a/x lies beside it, so its removal is allowed.
  EXPECT_EQ(SetCurrentDirectory(*object, u"a/b"), 1);
  EXPECT_EQ(c.RemoveDir("/a", 1), 0);
  EXPECT_EQ(LastErrorCode(*object), 2) << LastError(*object);
  EXPECT_NE(LastError(*object).find("current directory"), std::string::npos) << LastError(*object);
  EXPECT_EQ(c.RemoveDir("/a/x", 1), 1) << LastError(*object);
  EXPECT_FALSE(std::filesystem::exists(root / "a/x"));
  // The link went, never what it named; and we are still where we were.
  EXPECT_TRUE(std::filesystem::exists(root / "a/b/c/kept-outside.txt"));
  EXPECT_EQ(GetCurrentDirectory(*object), "/a/b");
  EXPECT_EQ(c.RemoveDir("c", 1), 1) << LastError(*object);
  EXPECT_FALSE(std::filesystem::exists(root / "a/b/c"));
  EXPECT_EQ(c.RemoveDir("none", 1), 0);
  EXPECT_EQ(LastErrorCode(*object), 10) << LastError(*object);
  EXPECT_TRUE(std::filesystem::is_directory(root / "a/b"));
}

INSTANTIATE_TEST_SUITE_P(RealServers, RemoteFiles, ::testing::ValuesIn(ListingServerKinds()), CaseName);

// --- The fake server: fallbacks and replies real servers do not give ------

constexpr const char* kNoFeatures = "211-Features:\r\n SIZE\r\n MDTM\r\n211 End\r\n";

TEST(RemoteFilesFake, ReplyTextHoldsEveryLineAndReturnMessageTheLast) {
  FakeFtpServer server;
  AnonymousLogon(server)
      .Expect("STAT")
      .Send("211-Status of server\r\n Logged in as anonymous\r\n211 End of status\r\n")
      .Expect("NOOP")
      .Send("200 fine\r\n")
      .WaitForClientClose()
      .Start();
  ObjectPtr object = NewObject();
  ASSERT_EQ(ConnectArgs(server.port())(*object), 1);
  EXPECT_EQ(ExecuteCommand(*object, u"STAT"), "211 End of status");
  EXPECT_EQ(ReplyText(*object), "211-Status of server\r\n Logged in as anonymous\r\n211 End of status");
  EXPECT_EQ(ExecuteCommand(*object, u"NOOP"), "200 fine");
  EXPECT_EQ(ReplyText(*object), "200 fine");
  // Dropping the object closes the connection, which the script's last step waits for, so this has
  // to come before Verify.
  object.reset();
  EXPECT_TRUE(server.Verify());
}

// FileExists asks in steps. Without MLST it sends SIZE; an unknown command (500 or 502) leads on
// to MDTM, while a 550 goes straight to the directory check. That check notes the PWD reply, tries
// CWD and, if let in, goes back. FEAT is asked once for the whole session.
TEST(RemoteFilesFake, ExistenceFallsBackAndSaysWhenItCannotTell) {
  FakeFtpServer server;
  AnonymousLogon(server)
      .Expect("FEAT")
      .Send("500 FEAT not understood\r\n")
      // A file: SIZE unknown, MDTM knows it.
      .Expect("SIZE f")
      .Send("500 SIZE not understood\r\n")
      .Expect("MDTM f")
      .Send("213 20260102030405\r\n")
      // A directory: neither command knows it, CWD does (and back again).
      .Expect("SIZE d")
      .Send("550 d: not a plain file\r\n")
      .Expect("PWD")
      .Send("257 \"/home\" is current\r\n")
      .Expect("CWD d")
      .Send("250 ok\r\n")
      .Expect("CWD /home")
      .Send("250 ok\r\n")
      // Nothing answers: the server cannot tell, and neither can we.
      .Expect("SIZE x")
      .Send("502 no\r\n")
      .Expect("MDTM x")
      .Send("502 no\r\n")
      .Expect("PWD")
      .Send("257 \"/home\"\r\n")
      .Expect("CWD x")
      .Send("550 x: no such directory\r\n")
      // A transient refusal is no answer either.
      .Expect("SIZE y")
      .Send("421 closing soon\r\n")
      .WaitForClientClose()
      .Start();
  ObjectPtr object = NewObject();
  ASSERT_EQ(ConnectArgs(server.port())(*object), 1);
  Calls c{*object, {}};
  EXPECT_EQ(c.Exists("f"), 1) << LastError(*object);
  EXPECT_EQ(c.Exists("d"), 1) << LastError(*object);
  // The 550 to CWD says just that x is no directory. With SIZE and MDTM both unavailable, x might
  // still be a file, so this 0 comes with an error. A caller has to read the error code to tell it
  // from a real absence, which leaves the code at 0.
  EXPECT_EQ(c.Exists("x"), 0);
  EXPECT_NE(LastError(*object).find("cannot tell whether x exists"), std::string::npos) << LastError(*object);
  EXPECT_EQ(LastErrorCode(*object), 10);
  // The 421 ends the search at once: the script holds no MDTM or CWD for y. It gives code 11,
  // apart from the 10 of a permanent refusal.
  EXPECT_EQ(c.Exists("y"), 0);
  EXPECT_NE(LastError(*object).find("421 closing soon"), std::string::npos) << LastError(*object);
  EXPECT_EQ(LastErrorCode(*object), 11);
  object.reset();
  EXPECT_TRUE(server.Verify());
}

// Existence goes to MLST once FEAT lists it. Size and time use SIZE and MDTM first and turn to
// MLST when those are refused. A success reply that cannot be read ends the request with code 14
// and no fallback.
TEST(RemoteFilesFake, MlstFactsAnswerExistenceSizeAndTime) {
  FakeFtpServer server;
  AnonymousLogon(server)
      .Expect("FEAT")
      .Send("211-Features:\r\n MLST type*;size*;modify*;\r\n MFMT\r\n211 End\r\n")
      .Expect("MLST big.iso")
      .Send("250-Listing big.iso\r\n type=file;size=9007199254740992;modify=20251231235959.123; big.iso\r\n250 End\r\n")
      .Expect("MLST none")
      .Send("550 none: No such file\r\n")
      .Expect("MLST odd")
      .Send("250 no facts here\r\n")
      // Exact to 2^53 however the server says it.
      .Expect("SIZE big.iso")
      .Send("213 9007199254740992\r\n")
      .Expect("SIZE dir")
      .Send("502 SIZE not implemented\r\n")
      .Expect("MLST dir")
      .Send("250-Listing\r\n type=dir;modify=20200101000000; dir\r\n250 End\r\n")
      .Expect("SIZE tiny")
      .Send("213 12 bytes\r\n")
      // MDTM refuses a directory; MLST gives its time.
      .Expect("MDTM dir")
      .Send("550 dir: not a plain file\r\n")
      .Expect("MLST dir")
      .Send("250-Listing\r\n type=dir;modify=20200101000000; dir\r\n250 End\r\n")
      .Expect("MDTM big.iso")
      .Send("213 2025123123595\r\n")
      .WaitForClientClose()
      .Start();
  ObjectPtr object = NewObject();
  ASSERT_EQ(ConnectArgs(server.port())(*object), 1);
  Calls c{*object, {}};
  EXPECT_EQ(c.Exists("big.iso"), 1) << LastError(*object);
  EXPECT_EQ(ReplyText(*object),
            "250-Listing big.iso\r\n type=file;size=9007199254740992;modify=20251231235959.123; big.iso\r\n250 End");
  EXPECT_EQ(c.Exists("none"), 0);
  EXPECT_EQ(LastErrorCode(*object), 0);
  EXPECT_EQ(c.Exists("odd"), 0);
  EXPECT_EQ(LastErrorCode(*object), 14) << LastError(*object);
  EXPECT_EQ(c.Size("big.iso"), 9007199254740992.0);
  EXPECT_EQ(c.Size("dir"), -1.0);
  EXPECT_EQ(LastErrorCode(*object), 2) << LastError(*object);
  EXPECT_EQ(c.Size("tiny"), -1.0) << "a size with words after it is no size";
  EXPECT_EQ(LastErrorCode(*object), 14) << LastError(*object);
  EXPECT_EQ(c.Time("dir"), "2020-01-01T00:00:00Z") << LastError(*object);
  // A full time has fourteen digits, as in 20251231235959. The missing one is not filled in, and
  // MLST is not asked in its place.
  EXPECT_EQ(c.Time("big.iso"), "") << "thirteen digits are no time";
  EXPECT_EQ(LastErrorCode(*object), 14) << LastError(*object);
  object.reset();
  EXPECT_TRUE(server.Verify());
}

// SetFileTime sends MFMT, then MDTM with a time argument, then SITE UTIME, until one holds. MFMT
// is tried although FEAT does not list it. A success reply from the later two is checked with a
// plain MDTM; a refusal leads straight to the next form.
TEST(RemoteFilesFake, SettingATimeTriesEachFormAndTrustsOnlyWhatReadsBack) {
  FakeFtpServer server;
  AnonymousLogon(server)
      .Expect("FEAT")
      .Send(kNoFeatures)
      // MFMT unknown; the two-argument MDTM "succeeds" but the time reads
      // back unchanged (the server took it for a file name); SITE UTIME works.
      .Expect("MFMT 20260102030405 f")
      .Send("500 MFMT not understood\r\n")
      .Expect("MDTM 20260102030405 f")
      .Send("213 19990101000000\r\n")
      .Expect("MDTM f")
      .Send("213 19990101000000\r\n")
      .Expect("SITE UTIME 20260102030405 f")
      .Send("200 ok\r\n")
      .Expect("MDTM f")
      .Send("213 20260102030405\r\n")
      // Nothing works: the refusals are told.
      .Expect("MFMT 20260102030405 g")
      .Send("502 no\r\n")
      .Expect("MDTM 20260102030405 g")
      .Send("550 no\r\n")
      .Expect("SITE UTIME 20260102030405 g")
      .Send("500 no\r\n")
      .WaitForClientClose()
      .Start();
  ObjectPtr object = NewObject();
  ASSERT_EQ(ConnectArgs(server.port())(*object), 1);
  Calls c{*object, {}};
  // The stamp goes out as 20260102030405. After the two-argument MDTM the server still reports
  // 19990101000000, so its 213 does not count and SITE UTIME gets its turn.
  EXPECT_EQ(c.SetTime("f", "2026-01-02T03:04:05Z"), 1) << LastError(*object);
  EXPECT_EQ(c.SetTime("g", "2026-01-02T03:04:05Z"), 0);
  EXPECT_EQ(LastErrorCode(*object), 10);
  EXPECT_NE(LastError(*object).find("MFMT answered 502 no"), std::string::npos) << LastError(*object);
  object.reset();
  EXPECT_TRUE(server.Verify());
}

// The 550 for a ends the rename with code 10; the 200 for b is a success of the wrong kind and
// gives 14. If RNTO followed either of them, it would arrive where the script expects the next
// RNFR.
TEST(RemoteFilesFake, RenameNeedsTheServersGoAhead) {
  FakeFtpServer server;
  AnonymousLogon(server)
      .Expect("RNFR a")
      .Send("550 a: No such file\r\n")
      .Expect("RNFR b")
      .Send("200 odd\r\n")
      .Expect("RNFR c")
      .Send("350 ready\r\n")
      .Expect("RNTO d")
      .Send("250 renamed\r\n")
      .WaitForClientClose()
      .Start();
  ObjectPtr object = NewObject();
  ASSERT_EQ(ConnectArgs(server.port())(*object), 1);
  Calls c{*object, {}};
  EXPECT_EQ(c.Rename("a", "x"), 0);
  EXPECT_EQ(LastErrorCode(*object), 10);
  EXPECT_EQ(c.Rename("b", "x"), 0) << "RNTO goes only after a 350";
  EXPECT_EQ(LastErrorCode(*object), 14);
  EXPECT_EQ(c.Rename("c", "d"), 1) << LastError(*object);
  EXPECT_EQ(ReturnMessage(*object), "250 renamed");
  object.reset();
  EXPECT_TRUE(server.Verify());
}

}  // namespace
