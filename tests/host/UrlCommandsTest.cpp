// velkftp's commands on ftp:// addresses: how an address, a ~/.netrc and a
// listing are read and written, and whole commands against real servers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contract/Contract.h"
#include "host/FtpUrl.h"
#include "host/ListingOutput.h"
#include "host/Netrc.h"
#include "tests/contract/PrivateRegistry.h"
#include "tests/host/CommandRunner.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestCertificates.h"

namespace {

namespace fs = std::filesystem;
using hosttest::CommandResult;

// Each address is parsed and compared field by field, then written by Display() and parsed again.
// A failed ASSERT ends the whole test, so later rows are not tried; SCOPED_TRACE names the row at
// fault.
TEST(FtpUrl, AddressesAreReadAsRfc3986WritesThem) {
  struct Case {
    const char* text;
    bool tls;
    const char* user;
    const char* host;
    int port;
    const char* path;
    bool directory;
  };
  // The slash after the host only separates, so /pub/a.txt gives the relative path pub/a.txt,
  // while /%2Fetc/motd decodes to the absolute /etc/motd. A trailing slash is dropped and sets
  // directory, as an empty path does, but a decoded one does not: %2F alone gives the path "/"
  // with directory false. Port 0 means the address named none.
  const Case kCases[] = {
      {"ftp://ftp.example.org", false, "", "ftp.example.org", 0, "", true},
      {"ftp://ftp.example.org/", false, "", "ftp.example.org", 0, "", true},
      {"FTP://h:2121/pub/a.txt", false, "", "h", 2121, "pub/a.txt", false},
      {"ftps://alice@h/x/", true, "alice", "h", 0, "x", true},
      {"ftp://al%40ce@h/two%20words.txt", false, "al@ce", "h", 0, "two words.txt", false},
      {"ftp://h/%2Fetc/motd", false, "", "h", 0, "/etc/motd", false},
      {"ftp://h/%2F", false, "", "h", 0, "/", false},
      {"ftp://h/a%2Fb", false, "", "h", 0, "a/b", false},
      {"ftp://h/caf%C3%A9/na\xc3\xafve.txt", false, "", "h", 0, "caf\xc3\xa9/na\xc3\xafve.txt", false},
      {"ftp://[::1]:2121/", false, "", "::1", 2121, "", true},
      {"ftp://u@[fe80::1%25eth0]/f", false, "u", "fe80::1%eth0", 0, "f", false},
      {"ftp://127.0.0.1:21/100%25.txt", false, "", "127.0.0.1", 21, "100%.txt", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    host::FtpUrl url;
    std::string error;
    ASSERT_TRUE(host::ParseFtpUrl(c.text, &url, &error)) << error;
    EXPECT_EQ(url.implicitTls, c.tls);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.directory, c.directory);
    // Written back and read again, it is the same address.
    host::FtpUrl again;
    // Display() has to encode again what parsing decoded. The path 100%.txt written with a bare
    // percent sign would be refused here, because ".t" is not two hexadecimal digits.
    ASSERT_TRUE(host::ParseFtpUrl(url.Display(), &again, &error)) << url.Display() << ": " << error;
    EXPECT_EQ(again.path, url.path) << url.Display();
    EXPECT_EQ(again.host, url.host) << url.Display();
    EXPECT_EQ(again.user, url.user) << url.Display();
  }
  host::FtpUrl url;
  std::string error;
  // The address names no port, so url.port stays 0 and PortOrDefault() supplies 990, the port of
  // implicit TLS.
  ASSERT_TRUE(host::ParseFtpUrl("ftps://h/a/b.txt", &url, &error));
  EXPECT_EQ(url.PortOrDefault(), 990);
  EXPECT_EQ(url.BaseName(), "b.txt");
}

// Each row gives an address and a fragment its error message must contain, so the wording around
// the fragment can change without breaking the test.
TEST(FtpUrl, WhatCannotBeAnAddressIsRefusedWithoutQuotingAPassword) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Ports 0 and 65536 lie just outside the accepted range of 1 to 65535. CR and LF are refused
  // after decoding because they end a command on the control connection: a%0D%0ADELE%20x would
  // turn one command into two. A bare ? or # is refused with a hint at its encoded form, %3F or
  // %23.
  const Case kCases[] = {
      {"http://h/", "starts with ftp://"},
      {"ftp://alice:hunter2@h/", "password in the address"},
      {"ftp://h:0/", "port is not a number from 1 to 65535"},
      {"ftp://h:65536/", "port"},
      {"ftp://h:/", "port"},
      {"ftp://h:21x/", "port"},
      {"ftp:///path", "names no host"},
      {"ftp://::1/", "IPv6 address is written in brackets"},
      {"ftp://[::1/", "no closing ']'"},
      {"ftp://[h]/", "no IPv6 address"},
      {"ftp://h/a%0D%0ADELE%20x", "NUL, CR or LF"},
      {"ftp://h/a%00", "NUL, CR or LF"},
      {"ftp://h/a%zz", "two hexadecimal digits"},
      {"ftp://h/a%4", "two hexadecimal digits"},
      {"ftp://h/a?b", "%3F"},
      {"ftp://h/a#b", "%23"},
      {"ftp://@h/", "user name before '@' is empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    host::FtpUrl url;
    std::string error;
    EXPECT_FALSE(host::ParseFtpUrl(c.text, &url, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Checked for all rows, although one address alone carries this password, so that the table
    // can grow without a special case.
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
}

// The lookup works on text and not on a file, so entries, quoting and macros are tested without
// touching a home directory.
TEST(Netrc, TheEntryForTheHostAndUser) {
  // The text holds two entries for one host in different letter case, one of them spread over
  // several lines, and quoted passwords with a space and with escapes. The macro body runs up to
  // the empty line, so the machine line inside it is text of the macro.
  const std::string text =
      "# a comment line is just words here\n"
      "machine ftp.example.org login alice password a1\n"
      "machine FTP.example.org\n  login bob\n  password \"b two\"\n  account acc\n"
      "macdef init\ncd /pub\nmachine in.macro login eve password no\n\n"
      "machine quoted login q password \"with \\\"quote\\\" \\\\\"\n"
      "default login anonymous password me@example.org\n";
  struct Case {
    const char* host;
    const char* user;
    bool found;
    const char* login;
    const char* password;
    const char* account;
  };
  // With no user given, the first entry for the host wins, so alice is found before bob; naming
  // bob passes over alice to the second entry. A host without an entry falls to the default, but
  // only if the user asked for is absent or fits its login: carol does not match anonymous and
  // gets nothing.
  const Case kCases[] = {
      {"ftp.example.org", "", true, "alice", "a1", ""},
      {"ftp.EXAMPLE.org", "bob", true, "bob", "b two", "acc"},
      {"ftp.example.org", "carol", false, "", "", ""},  // the default is for anonymous, not for carol
      {"quoted", "", true, "q", "with \"quote\" \\", ""},
      {"in.macro", "", true, "anonymous", "me@example.org", ""},  // inside a macro body: no entry
      {"other.org", "", true, "anonymous", "me@example.org", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.user);
    const host::NetrcEntry e = host::LookUpNetrc(text, c.host, c.user);
    EXPECT_EQ(e.found, c.found);
    EXPECT_EQ(e.login, c.login);
    EXPECT_EQ(e.password, c.password);
    EXPECT_EQ(e.account, c.account);
  }
  // Without a default entry, an unknown host, an unknown user for a known host and an empty text
  // all give found as false.
  EXPECT_FALSE(host::LookUpNetrc("machine a login x password y\n", "b", "").found);
  EXPECT_FALSE(host::LookUpNetrc("machine a login x password y\n", "a", "z").found);
  EXPECT_FALSE(host::LookUpNetrc("", "a", "").found);
  // A truncated file gives what it holds, and never reads past its end.
  EXPECT_EQ(host::LookUpNetrc("machine a login x password", "a", "").login, "x");
}

// The functions are tested as a chain: the component's CRLF text is parsed into entries, and the
// same entries are then written as tab-separated text, as columns and as JSON.
TEST(ListingOutput, LineEndsColumnsAndJson) {
  // Only the pair CR LF is converted. A CR with no LF after it stays, as the second check shows.
  EXPECT_EQ(host::SystemLineEnds("a\r\nb\r\n"), "a\nb\n");
  EXPECT_EQ(host::SystemLineEnds("550 no\r"), "550 no\r");
  // A detailed line has four fields split by tabs: type, size, time and name. Size and time may be
  // empty, as for the directory and the last file.
  const auto entries = host::ParseDetails(
      "file\t5\t2026-01-02T03:04:05Z\tshort.txt\r\ndir\t\t2026-01-02T03:04Z\tsub dir\r\n"
      "file\t123456\t\tcaf\xc3\xa9\r\nnot four fields\r\n");
  // An ASSERT, because the lines below index up to entries[3]. The line that does not split into
  // four fields is kept as an entry with its whole text as the name, so nothing the server sent is
  // lost.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].type, "?");
  EXPECT_EQ(entries[3].name, "not four fields");
  EXPECT_EQ(host::FormatDetails(entries, false),
            "file\t5\t2026-01-02T03:04:05Z\tshort.txt\ndir\t\t2026-01-02T03:04Z\tsub dir\n"
            "file\t123456\t\tcaf\xc3\xa9\n?\t\t\tnot four fields\n");
  // Columns are as wide as their longest value, with two spaces between them. The longest size,
  // 123456, has 6 digits, so 5 is padded with 5 blanks on the left; the longest time has 20
  // characters, so the 17 of 2026-01-02T03:04Z get 3 on the right. Empty fields are filled with
  // blanks, which keeps the names in line.
  EXPECT_EQ(host::FormatDetails(entries, true),
            "file       5  2026-01-02T03:04:05Z  short.txt\n"
            "dir           2026-01-02T03:04Z     sub dir\n"
            "file  123456                        caf\xc3\xa9\n"
            "?                                   not four fields\n");
  EXPECT_EQ(host::JsonString("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f\"");
  // Valid UTF-8 passes; a stray byte, an overlong form and an encoded
  // surrogate are written as surrogate escapes, byte by byte.
  EXPECT_EQ(host::JsonString("caf\xc3\xa9 \xf0\x9f\x93\x81"), "\"caf\xc3\xa9 \xf0\x9f\x93\x81\"");
  EXPECT_EQ(host::JsonString("a\xff" "b\xc0\xaf\xed\xa0\x80"), "\"a\\udcffb\\udcc0\\udcaf\\udced\\udca0\\udc80\"");
  EXPECT_EQ(host::DetailsJson({}), "[]\n");
  // An empty size or time becomes null, and a known size is a number without quotes, so a reader
  // can tell "unknown" from zero or an empty string.
  EXPECT_EQ(host::DetailsJson({entries[1], entries[2]}),
            "[\n  {\"name\": \"sub dir\", \"type\": \"dir\", \"size\": null, \"time\": \"2026-01-02T03:04Z\"},\n"
            "  {\"name\": \"caf\xc3\xa9\", \"type\": \"file\", \"size\": 123456, \"time\": null}\n]\n");
}

const std::string kVelkftp = std::string(VELKFTP_BINARY_DIR) + "/velkftp";
const std::string kModule = std::string(VELKFTP_BINARY_DIR) + "/VelkFTP.so";

using hosttest::ReadFile;
using hosttest::WriteFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a Python program prints of velkftp's JSON output, read as `files`:
// the output checked by a reader other than the code that wrote it.
CommandResult FromJson(const std::string& program, const std::string& json) {
  // The two lines put in front parse standard input before the caller's program starts. Invalid
  // JSON raises an exception there, which leaves the output empty and gives a non-zero exit
  // status.
  return hosttest::RunCommand({"/usr/bin/python3", "-c", "import json,sys\nfiles = json.load(sys.stdin)\n" + program},
                              {}, json);
}

// A home and a registry of its own, the module registered in it.
class UrlCommandTest : public PrivateRegistry {
 protected:
  // The base runs first because the steps after it build on the inherited m_dir. Each command is a
  // process of its own, so the registration reaches later ones through the data directory that
  // Environment() names. If it fails, the ASSERT keeps the test body from running.
  void SetUp() override {
    PrivateRegistry::SetUp();
    fs::create_directories(m_dir / "home");
    fs::create_directories(m_dir / "work");
    ASSERT_EQ(Velkftp({"register", kModule}).exitCode, 0);
  }

  // Puts the program's path in front of the arguments and runs it with a limit of 60 seconds. With
  // terminal set, standard error arrives in out as well and err stays empty. EXPECT is used
  // because ASSERT needs a function that returns void.
  CommandResult Velkftp(std::vector<std::string> args, const std::string& input = "", bool terminal = false) {
    args.insert(args.begin(), kVelkftp);
    CommandResult r = hosttest::RunCommand(args, Environment(), input, 60, terminal);
    EXPECT_FALSE(r.timedOut) << "velkftp did not finish";
    return r;
  }

  // A shell line, for redirections the runner does not make.
  CommandResult Shell(const std::string& line) {
    // sh parses the line, so callers must quote whatever has to reach velkftp as one argument. The
    // && keeps the line from running in another directory when cd fails.
    CommandResult r = hosttest::RunCommand({"/bin/sh", "-c", "cd " + (m_dir / "work").string() + " && " + line},
                                           Environment(), "", 60);
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  std::vector<std::pair<std::string, std::string>> Environment() const {
    // RunCommand adds these to the environment the test itself has, replacing variables of the
    // same name. HOME leads ~/.netrc to the test's own file instead of the one belonging to
    // whoever runs the tests.
    std::vector<std::pair<std::string, std::string>> env = {{"XDG_DATA_HOME", DataHome()},
                                                            {"HOME", (m_dir / "home").string()}};
    if (const char* trust = std::getenv("SSL_CERT_FILE")) env.emplace_back("SSL_CERT_FILE", trust);
    return env;
  }

  // The mode is set after writing, since that of a newly created file depends on the umask. The
  // default is 0600 because velkftp refuses a file that others may read.
  void WriteNetrc(const std::string& text, mode_t mode = 0600) {
    const fs::path file = m_dir / "home" / ".netrc";
    WriteFile(file, text);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }

  fs::path work() const { return m_dir / "work"; }
};

class UrlCommandPyFtpdTest : public UrlCommandTest {
 protected:
  // Availability is checked before anything is created. GTEST_SKIP returns from SetUp and the test
  // body is not run, so tests may use m_server without checking it.
  void SetUp() override {
    if (auto why = testsupport::PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    UrlCommandTest::SetUp();
    m_server = std::make_unique<testsupport::PyFtpd>();
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too; reset() on an empty pointer does nothing.
    m_server.reset();
    UrlCommandTest::TearDown();
  }
  std::string Base(const std::string& user = "alice") const {
    return "ftp://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" + std::to_string(m_server->port()) + "/";
  }
  fs::path root() const { return m_server->root(); }

  std::unique_ptr<testsupport::PyFtpd> m_server;
};

// Each job, one command: names with spaces and UTF-8, a path made absolute
// by %2F, the remote name kept for a directory target, a listing in three
// forms.
TEST_F(UrlCommandPyFtpdTest, GetPutAndListOneCommandEach) {
  WriteNetrc("machine 127.0.0.1 login alice password secret\n");
  fs::create_directories(root() / "pub" / "caf\xc3\xa9 dir");
  WriteFile(root() / "pub" / "caf\xc3\xa9 dir" / "na\xc3\xafve file.txt", "remote bytes\n");
  WriteFile(work() / "up load.txt", "local bytes\n");

  // The address mixes percent-encoded and plain UTF-8, and both must name the same file on the
  // server. The local target is a directory, so the file takes the decoded last part of the path
  // as its name.
  CommandResult r = Velkftp({"get", Base() + "pub/caf%C3%A9%20dir/na\xc3\xafve%20file.txt", work().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err << m_server->log();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(work() / "na\xc3\xafve file.txt"), "remote bytes\n");

  WriteFile(work() / "second.txt", "2nd\n");
  // With several local files the last argument must be a directory's address, hence the slash at
  // its end. The %2F makes the path absolute, which the STOR check below relies on.
  r = Velkftp({"put", (work() / "up load.txt").string(), (work() / "second.txt").string(),
               Base() + "%2Fpub/caf\xc3\xa9%20dir/", "--trace"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(root() / "pub" / "caf\xc3\xa9 dir" / "up load.txt"), "local bytes\n");
  EXPECT_EQ(ReadFile(root() / "pub" / "caf\xc3\xa9 dir" / "second.txt"), "2nd\n");
  // The first and the last match are the same position when USER was sent no more than once.
  EXPECT_EQ(r.err.find("> USER"), r.err.rfind("> USER")) << "one logon for both: " << r.err;
  // Leaves two files in the directory, the two names the listing below expects.
  fs::remove(root() / "pub" / "caf\xc3\xa9 dir" / "second.txt");
  // The server gets the path as the address says: absolute, decoded.
  EXPECT_TRUE(Has(r.err, "> STOR /pub/caf\xc3\xa9 dir/up load.txt")) << r.err;
  EXPECT_TRUE(Has(r.err, "> PASV")) << "passive by default: " << r.err;
  // The trace shows the commands of the logon as well, so this checks that the password is left
  // out of it.
  EXPECT_FALSE(Has(r.err, "secret")) << r.err;

  r = Velkftp({"ls", Base() + "pub/caf%C3%A9%20dir/", "--active", "--trace"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "> PORT ")) << r.err;
  // The order of a listing is the server's choice, so both orders are accepted.
  EXPECT_TRUE(r.out == "na\xc3\xafve file.txt\nup load.txt\n" || r.out == "up load.txt\nna\xc3\xafve file.txt\n")
      << r.out;

  // Through a pipe: tab-separated, this system's line ends.
  r = Velkftp({"ls", "-l", Base() + "pub"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Has(r.out, "\r")) << r.out;
  EXPECT_TRUE(Has(r.out, "dir\t")) << r.out;
  EXPECT_TRUE(Has(r.out, "\tcaf\xc3\xa9 dir\n")) << r.out;

  // On a terminal: aligned columns.
  WriteFile(root() / "pub" / "a.txt", "12345");
  // On a terminal both streams arrive in r.out. Without --no-progress, the progress line could mix
  // with the listing whose columns are measured.
  r = Velkftp({"ls", "-l", "--no-progress", Base() + "pub"}, "", true);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(Has(r.out, "\t")) << r.out;
  // Gives the offset of a name within its line, counted from the last newline before it, or from
  // the start of the output on the first line. It counts bytes, which equal columns here because
  // the text before each name is ASCII.
  auto column = [&](const std::string& name) {
    const size_t at = r.out.find(name), lineEnd = r.out.rfind('\n', at);
    return at - (lineEnd == std::string::npos ? 0 : lineEnd + 1);
  };
  EXPECT_EQ(column("a.txt"), column("caf\xc3\xa9 dir")) << "names in one column: " << r.out;
  EXPECT_TRUE(Has(r.out, "file  ") && Has(r.out, "dir   ")) << r.out;

  // JSON, read by a JSON parser: every entry with its facts.
  r = Velkftp({"ls", "--json", Base() + "pub/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Sorting in Python removes the server's order from the comparison. A directory's size is
  // printed as "-" and not compared. Of the time, the first two characters are enough, the 20 of
  // the year; a null time could not be sliced, and Python would then exit with an error.
  CommandResult parsed = FromJson(
      "for e in sorted(files, key=lambda e: e['name']):\n"
      "  print(e['name'], e['type'], e['size'] if e['type'] == 'file' else '-', e['time'][:2])",
      r.out);
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err << r.out;
  EXPECT_EQ(parsed.out, "a.txt file 5 20\ncaf\xc3\xa9 dir dir - 20\n") << r.out;
}

TEST_F(UrlCommandPyFtpdTest, AnIpv6LiteralAddress) {
  // Replaces the server that SetUp started. root() and port() ask the current m_server, so the
  // file and the address must come after the exchange.
  m_server.reset();
  testsupport::PyFtpdOptions options;
  options.ipv6 = true;
  m_server = std::make_unique<testsupport::PyFtpd>(options);
  WriteFile(root() / "six.txt", "over ::1\n");
  // Names no user, and the test writes no ~/.netrc, so the logon is anonymous.
  const std::string base = "ftp://[::1]:" + std::to_string(m_server->port()) + "/";
  CommandResult r = Velkftp({"get", base + "six.txt", (work() / "got.txt").string(), "--trace"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(work() / "got.txt"), "over ::1\n");
  // The reply to PASV can carry only an IPv4 address. EPSV returns just a port, so it works over
  // IPv6.
  EXPECT_TRUE(Has(r.err, "> EPSV")) << r.err;
  r = Velkftp({"ls", base});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "six.txt\n");
}

// Where the password comes from, and that it shows nowhere.
TEST_F(UrlCommandPyFtpdTest, CredentialsTheUsualWays) {
  WriteFile(root() / "f.txt", "x");
  const std::string url = Base() + "f.txt";
  struct Case {
    const char* what;
    const char* netrc;  // nullptr: no file
    mode_t mode;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    const char* err;  // part of standard error; "" for none at all
  };
  // The last argument is the bare name of a local file, which the loop turns into a path under
  // work(). The names differ from row to row, so a file left by an earlier success cannot satisfy
  // a later check. The two rows with mode 0644 belong together: the first is refused with status
  // 3, and the second succeeds because --no-netrc leaves the file out.
  const Case kCases[] = {
      {"from ~/.netrc", "machine 127.0.0.1 login alice password secret\n", 0600, {"get", url, "a"}, "", 0, ""},
      {"~/.netrc's login for an address without a user", "machine 127.0.0.1 login alice password secret\n", 0600,
       {"get", Base("") + "f.txt", "b"}, "", 0, ""},
      {"a ~/.netrc that others may read is refused", "machine 127.0.0.1 login alice password secret\n", 0644,
       {"get", url, "c"}, "", 3, "its mode is 0644"},
      {"--no-netrc passes it by", "machine 127.0.0.1 login alice password secret\n", 0644,
       {"get", "--no-netrc", Base("") + "f.txt", "d"}, "", 0, ""},
      {"from standard input", nullptr, 0, {"get", "--password-stdin", url, "e"}, "secret\n", 0, ""},
      {"no password and no terminal", nullptr, 0, {"get", url, "f"}, "", 2, "no password for alice@127.0.0.1"},
      {"anonymous when no user is named", nullptr, 0, {"get", Base("") + "f.txt", "g"}, "", 0, ""},
      {"a wrong password is not shown", "machine 127.0.0.1 login alice password Wr0ngPass\n", 0600,
       {"get", "--trace", url, "h"}, "", 9, "530"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Each row starts without a ~/.netrc, so a row with nullptr is not served by the file of the
    // row before. The error code overload keeps a missing file from throwing.
    fs::remove(m_dir / "home" / ".netrc", ec);
    if (c.netrc) WriteNetrc(c.netrc, c.mode);
    std::vector<std::string> args = c.args;
    args.back() = (work() / args.back()).string();
    CommandResult r = Velkftp(args, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // An empty expectation means standard error must be empty. It needs a branch of its own, since
    // searching for an empty string succeeds in any text.
    if (*c.err == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    }
    // The local file must exist exactly when the command succeeded, so a refused logon may not
    // leave an empty one behind.
    EXPECT_EQ(fs::exists(args.back()), r.exitCode == 0);
    // Both passwords are searched for in both streams for each row, whichever of them it used.
    for (const char* secret : {"secret", "Wr0ngPass"}) EXPECT_FALSE(Has(r.err + r.out, secret)) << r.err;
  }
}

// Each remote file job, one command: against pyftpdlib, with the facts
// read back from the server's own directory.
TEST_F(UrlCommandPyFtpdTest, RemoteFileJobsOneCommandEach) {
  WriteNetrc("machine 127.0.0.1 login alice password secret\n");
  fs::create_directories(root() / "out");
  WriteFile(root() / "out" / "report 1.csv", "a,b\n1,2\n");
  const std::string base = Base();
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  };
  // The steps build on one another, so their order matters. The size is 8 because "a,b\n" and
  // "1,2\n" have 4 bytes each. The first mv names a directory by its trailing slash and keeps the
  // file's name; the second gives a plain path, taken from the logon directory. After rm, the
  // directories b c/d still exist, so rmdir fails with 10 until -r is given. exists answers by
  // status alone: 0 for yes, 1 for no.
  const Step kSteps[] = {
      {{"exists", base + "out/report%201.csv"}, 0, ""},
      {{"exists", base + "out"}, 0, ""},
      {{"exists", base + "out/missing.csv"}, 1, ""},
      {{"size", base + "out/report%201.csv"}, 0, "8\n"},
      {{"mkdir", "-p", base + "a/b%20c/d"}, 0, ""},
      {{"mv", base + "out/report%201.csv", base + "a/b%20c/"}, 0, ""},
      {{"exists", base + "a/b%20c/report%201.csv"}, 0, ""},
      {{"mv", base + "a/b%20c/report%201.csv", "a/renamed.csv"}, 0, ""},
      {{"rm", base + "a/renamed.csv"}, 0, ""},
      {{"rmdir", base + "a"}, 10, ""},  // not empty
      {{"rmdir", "-r", base + "a"}, 0, ""},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.args[0] + " " + step.args.back());
    CommandResult r = Velkftp(step.args);
    EXPECT_EQ(r.exitCode, step.exitCode) << r.err;
    EXPECT_EQ(r.out, step.out);
  }
  // Looks at the server's directory itself, so the result does not rest on what velkftp reported.
  EXPECT_FALSE(fs::exists(root() / "a"));
  EXPECT_FALSE(fs::exists(root() / "out" / "report 1.csv"));
  // A server may refuse to give the time of a directory, so both success and 10, the status for a
  // refused request, are accepted.
  CommandResult r = Velkftp({"time", base + "out"});
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 10) << r.err;
}

// A recursive mirror both ways, one command each; the second run moves
// nothing; --json gives one object per file; --delete stays inside.
TEST_F(UrlCommandPyFtpdTest, MirrorATreeBothWays) {
  WriteNetrc("machine 127.0.0.1 login alice password secret\n");
  fs::create_directories(root() / "tree" / "sub dir" / "deeper");
  WriteFile(root() / "tree" / "one.txt", "1");
  WriteFile(root() / "tree" / "sub dir" / "caf\xc3\xa9.txt", "22");
  WriteFile(root() / "tree" / "sub dir" / "deeper" / "three.bin", std::string(5000, '3'));
  WriteFile(root() / "outside.txt", "stays");
  const fs::path local = work() / "copy";

  // Runs with two connections. The total of 3 counts files; the directories made on the way are
  // not in it.
  CommandResult r = Velkftp({"mirror", "-P", "2", Base() + "tree/", local.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "3 transferred, 0 deleted, 0 failed\n");
  EXPECT_EQ(ReadFile(local / "sub dir" / "caf\xc3\xa9.txt"), "22");
  EXPECT_EQ(ReadFile(local / "sub dir" / "deeper" / "three.bin"), std::string(5000, '3'));

  // Repeats the download over the finished copy. Files left alone are still listed, with a result
  // other than done, so the program counts the done ones and adds up their bytes; both must be 0.
  r = Velkftp({"mirror", "--json", Base() + "tree/", local.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  CommandResult parsed = FromJson(
      "print(sum(1 for f in files if f['result'] == 'done'), sum(f['bytes'] for f in files if f['result'] == 'done'))",
      r.out);
  EXPECT_EQ(parsed.out, "0 0\n") << "an unchanged tree moves nothing: " << r.out;

  // Upward: a new local file goes up, one the local side lacks goes with
  // --delete, and nothing outside the target is touched.
  WriteFile(local / "sub dir" / "new.txt", "new");
  fs::remove(local / "one.txt");
  // With -R the local directory is the source and comes first, the address second. Now --delete
  // acts on the server: one.txt was removed locally, so it has to go there too.
  r = Velkftp({"mirror", "-R", "--delete", "--json", local.string(), Base() + "tree"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  parsed = FromJson(
      "for f in sorted(files, key=lambda f: f['name']):\n"
      "  if f['result'] != 'skipped': print(f['name'], f['result'], f['bytes'])",
      r.out);
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err << r.out;
  // The names are matched by their end, so the check holds with or without a directory in front.
  // The 3 is the length of "new", and a deletion moves 0 bytes.
  EXPECT_TRUE(Has(parsed.out, "new.txt done 3\n")) << parsed.out;
  EXPECT_TRUE(Has(parsed.out, "one.txt deleted 0\n")) << parsed.out;
  EXPECT_EQ(ReadFile(root() / "tree" / "sub dir" / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(root() / "tree" / "one.txt"));
  // outside.txt lies next to tree, not in it, so --delete must leave it alone.
  EXPECT_EQ(ReadFile(root() / "outside.txt"), "stays");

  // A file that cannot be written: the rest move, the summary says which.
  fs::remove_all(local);
  // Puts a plain file where the directory deeper has to go, so three.bin cannot be stored. The
  // other files can, and the output must hold both failed and done results.
  fs::create_directories(local / "sub dir");
  WriteFile(local / "sub dir" / "deeper", "a file where a directory must go");
  r = Velkftp({"mirror", "--json", Base() + "tree/", local.string()});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_TRUE(Has(r.out, "\"result\": \"failed\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "\"result\": \"done\"")) << r.out;
  EXPECT_EQ(ReadFile(local / "sub dir" / "caf\xc3\xa9.txt"), "22");
}

// The exit status is the failure's class, for every class a command can
// meet here, and the message names the command and the address.
TEST_F(UrlCommandPyFtpdTest, ExitStatusByFailureClass) {
  // Both names lead to the same server but have different entries, so the host written in the
  // address decides whether the right or the wrong password is sent.
  WriteNetrc("machine 127.0.0.1 login alice password secret\nmachine localhost login bob password wrong\n");
  WriteFile(root() / "there.txt", "x");
  fs::create_directories(work() / "ro");
  ASSERT_EQ(::chmod((work() / "ro").c_str(), 0500), 0);
  // Permission bits do not stop root from writing, so the row with the read-only directory is
  // added for other users only.
  const bool root_user = ::geteuid() == 0;

  // Four scripted servers, each for one failure that a real server does not give on demand. lost
  // resets the connection after USER, silent greets and then waits 5 s against a limit of 1 s,
  // busy answers 421 instead of a greeting, and garbled sends a reply without a code.
  testsupport::FakeFtpServer lost, silent, busy, garbled;
  lost.Send("220 hi\r\n").Expect("USER anonymous").Reset().Start();
  silent.Send("220 hi\r\n").Sleep(std::chrono::seconds(5)).Start();
  busy.Send("421 Too many connections, try later\r\n").Start();
  garbled.Send("220 hi\r\n").Expect("USER anonymous").Send("hello there\r\n").Start();
  // Serves twice: as the address to fetch, and as text the error message must repeat.
  auto at = [](const testsupport::FakeFtpServer& f) { return "ftp://127.0.0.1:" + std::to_string(f.port()) + "/x"; };
  const std::string wrongUser = "ftp://localhost:" + std::to_string(m_server->port()) + "/there.txt";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  // The statuses separate failures that look alike: 4 for a name that does not resolve, 5 for a
  // refused connection, 6 for one lost later. The name under .invalid cannot exist, since that
  // top-level domain is reserved. 421 is a refusal for now and gives 11, while 550 for a missing
  // file gives 10.
  std::vector<Case> cases = {
      {"an argument the component refuses", {"run", "Connect \"127.0.0.1\", \"abc\""}, 2, "port refused"},
      {"host name not found", {"get", "ftp://nowhere.invalid/x"}, 4, "nowhere.invalid"},
      {"connection refused", {"get", "ftp://127.0.0.1:1/x"}, 5, "127.0.0.1"},
      {"connection lost", {"get", at(lost)}, 6, at(lost)},
      {"time limit", {"get", "--timeout", "1", at(silent)}, 7, "1 s"},
      {"logon refused", {"get", wrongUser}, 9, "530"},
      {"no such remote file", {"get", Base() + "missing.txt", (work() / "m.txt").string()}, 10, "550"},
      {"the server refuses for now", {"get", at(busy)}, 11, "421"},
      {"a reply that makes no sense", {"get", at(garbled)}, 14, at(garbled)},
  };
  if (!root_user)
    cases.push_back({"a local file that cannot be written",
                     {"get", Base() + "there.txt", (work() / "ro" / "x.txt").string()}, 3, "ro/x.txt"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandResult r = Velkftp(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // run reports the number and the text of the call that failed, because one command line may
    // hold several. The other commands name themselves and the address.
    EXPECT_TRUE(Has(r.err, c.args[0] == "run" ? "velkftp: call 1 (Connect \"127.0.0.1\") returned 0: "
                                              : "velkftp: " + c.args[0] + " ftp://"))
        << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    EXPECT_FALSE(Has(r.err, "secret") || Has(r.err, "wrong")) << r.err;
  }
  EXPECT_FALSE(fs::exists(work() / "m.txt")) << "a failed download leaves no file";
  ::chmod((work() / "ro").c_str(), 0700);
}

// --resume, --verify and --retries reach the component: a verified
// download on a real server checks what arrived, and a checksum that
// disagrees (a scripted server) is class 12 with the local file kept.
TEST_F(UrlCommandPyFtpdTest, TransfersThatAreCheckedAndContinued) {
  WriteNetrc("machine 127.0.0.1 login alice password secret\n");
  std::string body;
  // Repeats the alphabet, so a block lost or put in the wrong place shows up in the comparison: a
  // shift of 4096 bytes moves the text by 14 letters, as 4096 = 157 * 26 + 14.
  for (int i = 0; i < 100000; ++i) body += static_cast<char>('a' + i % 26);
  WriteFile(root() / "big.txt", body);
  CommandResult r = Velkftp({"get", "--resume", "--verify", "--retries", "2", "--retry-delay", "0",
                             "--preserve-time", "--trace", Base() + "big.txt", work().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(work() / "big.txt"), body);
  // The search for the checksum command starts at RETR, so one sent before the transfer would not
  // count. Which of the two commands is used depends on the server.
  const size_t retr = r.err.find("> RETR big.txt");
  ASSERT_NE(retr, std::string::npos) << r.err;
  EXPECT_TRUE(r.err.find("> XSHA256 big.txt", retr) != std::string::npos ||
              r.err.find("> HASH big.txt", retr) != std::string::npos)
      << "a checksum is asked for afterwards: " << r.err;

  testsupport::FakeFtpServer server;
  // The script fixes the whole conversation in order, so a change in the commands velkftp sends
  // has to be made here too. SIZE says 12 and "twelve bytes" has 12, so the transfer itself is
  // complete and the checksum alone disagrees.
  server.Send("220 ready\r\n")
      .Expect("USER anonymous")
      .Send("331 pw\r\n")
      .Expect("PASS velkftp@example.com")
      .Send("230 in\r\n")
      .Expect("TYPE I")
      .Send("200 ok\r\n")
      .ListenPassive()
      .Expect("TYPE I")
      .Send("200 ok\r\n")
      .Expect("SIZE f")
      .Send("213 12\r\n")
      .Expect("MDTM f")
      .Send("213 20260102030405\r\n")
      .Expect("PASV")
      .Send("227 Entering Passive Mode ({PASV})\r\n")
      .Expect("RETR f")
      .Send("150 here\r\n")
      .AcceptData()
      .SendData("twelve bytes")
      .CloseData()
      .Send("226 done\r\n");
  // 64 hexadecimal digits have the form of a SHA-256 value, so the reply is well formed but does
  // not match the data.
  testsupport::AnswerSha256(server, "f", std::string(64, 'a'))
      .ExpectAny()  // QUIT
      .Send("221 bye\r\n")
      .WaitForClientClose()
      .Start();
  // An older copy is in place beforehand. It must survive the failed check, which means the new
  // data may not replace it before the checksum has been compared.
  WriteFile(work() / "f", "the old copy");
  r = Velkftp({"get", "--verify", "--no-netrc", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/f",
               work().string()});
  EXPECT_EQ(r.exitCode, 12) << r.err;
  EXPECT_TRUE(Has(r.err, "SHA-256")) << r.err;
  EXPECT_EQ(ReadFile(work() / "f"), "the old copy");
  EXPECT_TRUE(server.Verify());
}

// The trace goes to the standard error velkftp holds: into one file with
// the results, in order, without writing over them.
TEST_F(UrlCommandPyFtpdTest, TheTraceSharesAFileWithTheResults) {
  fs::create_directories(root() / "d");
  WriteFile(root() / "d" / "one.txt", "1");
  const std::string port = std::to_string(m_server->port());
  // 2>&1 makes both streams share one open file and its position, so each write lands after the
  // last. A trace that opened the file by name would have a position of its own and write over the
  // results.
  CommandResult r = Shell("'" + kVelkftp + "' run --trace 'Connect \"127.0.0.1\", " + port +
                          "' 'ListDirectory \"d\", 1' 'ExecuteCommand \"NOOP\"' Close > both.txt 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string both = ReadFile(work() / "both.txt");
  // Trace lines start with "> " or "< ", so a line that begins with "200 " is the printed result
  // of ExecuteCommand and not the reply in the trace.
  const size_t greeting = both.find("< 220"), list = both.find("> NLST d"), name = both.find("\none.txt\n"),
               noop = both.find("> NOOP"), reply = both.find("\n200 "), quit = both.find("> QUIT");
  ASSERT_NE(name, std::string::npos) << both;
  EXPECT_LT(greeting, list) << both;
  EXPECT_LT(list, name) << both;
  EXPECT_LT(name, noop) << both;
  EXPECT_LT(noop, reply) << both;
  EXPECT_LT(reply, quit) << both;
  EXPECT_FALSE(Has(both, "\r")) << "a listing in this system's line ends: " << both;

  // A socket as standard error, as a service manager's journal gives it: a
  // file name for it cannot be opened, the stream itself takes the trace.
  r = hosttest::RunCommand(
      {"/usr/bin/python3", "-c",
       "import socket, subprocess, sys\n"
       "a, b = socket.socketpair()\n"
       "p = subprocess.run(sys.argv[1:], stderr=a.fileno(), stdout=subprocess.PIPE, timeout=50)\n"
       "a.close()\n"
       "b.settimeout(5)\n"
       "err = b''\n"
       "while True:\n"
       "  chunk = b.recv(65536)\n"
       "  if not chunk: break\n"
       "  err += chunk\n"
       "sys.stdout.write('%d %s %d' % (p.returncode, p.stdout.decode(), err.count(b'> NLST d')))\n",
       kVelkftp, "ls", "--trace", "ftp://127.0.0.1:" + port + "/d"},
      Environment(), "", 60);
  // Python prints the exit status, the listing and the number of NLST lines read from the socket:
  // 0, "one.txt" with its newline, and 1. It closes its own copy of the sending end first, because
  // recv would otherwise wait for more instead of reporting the end. Its limit of 50 s lies below
  // the runner's 60.
  EXPECT_EQ(r.out, "0 one.txt\n 1") << r.err;
}

// The second real server, over TLS both ways: explicit with --tls and
// implicit with ftps://, a self-signed certificate trusted by its pin only.
TEST_F(UrlCommandTest, TlsWithAPinnedCertificateOnProftpd) {
  if (auto why = testsupport::Proftpd::TlsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // selfSigned is the certificate the server presents; of the other one only the fingerprint is
  // used, as a pin that cannot match.
  const testsupport::ServerCertificate& cert = testsupport::Certificates().selfSigned;
  const testsupport::ServerCertificate& other = testsupport::Certificates().server;
  WriteNetrc("machine 127.0.0.1 login alice password secret\n");
  // 70000 bytes and the 3 of "end" make 70003, the size looked for in the listing below.
  WriteFile(work() / "local.bin", std::string(70000, 'x') + "end");
  for (const bool implicit : {false, true}) {
    SCOPED_TRACE(implicit ? "ftps://" : "--tls");
    // Each round has its own server, which is destroyed at the end of the loop body, so the two
    // modes share no files.
    testsupport::Proftpd server(testsupport::ProftpdOptions{cert.certificate, cert.key, implicit});
    const std::string base =
        std::string(implicit ? "ftps" : "ftp") + "://alice@127.0.0.1:" + std::to_string(server.port()) + "/";
    std::vector<std::string> tls = {"--pin", cert.fingerprint};
    if (!implicit) tls.push_back("--tls");
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), tls.begin(), tls.end());
      return args;
    };
    CommandResult r = Velkftp(with({"put", (work() / "local.bin").string(), base + "in%20tls.bin", "--trace"}));
    ASSERT_EQ(r.exitCode, 0) << r.err << server.log();
    EXPECT_EQ(ReadFile(server.root() / "in tls.bin"), ReadFile(work() / "local.bin"));
    // With explicit TLS the client asks for encryption by AUTH TLS on a plain connection. With
    // implicit TLS the connection starts encrypted, so the command must be absent.
    EXPECT_EQ(Has(r.err, "> AUTH TLS"), !implicit) << r.err;
    // PROT P encrypts the data connections too; AUTH TLS covers the control connection alone.
    EXPECT_TRUE(Has(r.err, "> PROT P")) << r.err;
    EXPECT_FALSE(Has(r.err, "secret")) << r.err;
    r = Velkftp(with({"get", base + "in%20tls.bin", (work() / "back.bin").string()}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(work() / "back.bin"), ReadFile(work() / "local.bin"));
    r = Velkftp(with({"ls", "-l", base}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "file\t70003\t")) << r.out;
    EXPECT_TRUE(Has(r.out, "\tin tls.bin\n")) << r.out;
    // Another certificate's pin: refused, the file untouched.
    std::vector<std::string> wrong = {"ls", base, "--pin", other.fingerprint};
    if (!implicit) wrong.push_back("--tls");
    r = Velkftp(wrong);
    EXPECT_EQ(r.exitCode, 8) << "a TLS or certificate failure: " << r.err;
    EXPECT_TRUE(Has(r.err, "velkftp: ls " + base + ": ")) << r.err;
    // The message must give the fingerprint of the certificate the server presented, not the pin
    // that was asked for, so a user can see what to compare.
    EXPECT_TRUE(Has(r.err, cert.fingerprint)) << "the certificate is named: " << r.err;
  }
}

TEST_F(UrlCommandTest, UsageIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // No server runs for these rows. Status 2 shows that the command line itself was refused, since
  // a failed lookup of a host such as h would give 4. The value 17 is the first above the limit
  // for -P.
  const Case kCases[] = {
      {{"get"}, "usage: velkftp get URL [LOCAL]"},
      {{"get", "ftp://h/a", "b", "c"}, "usage: velkftp get"},
      {{"get", "ftp://u:pw@h/a"}, "password in the address would be visible"},
      {{"get", "ftp://h/dir/"}, "not a directory's"},
      {{"put", "ftp://h/a", "b"}, "not an address"},
      {{"put", "a", "b", "ftp://h/file"}, "several files needs a directory's address"},
      {{"put", "ftp://h/a", "ftp://h/"}, "the local files come first"},
      {{"ls", "--bogus", "ftp://h/"}, "unknown option --bogus"},
      {{"ls", "--timeout", "soon", "ftp://h/"}, "not 'soon'"},
      {{"ls", "--retries"}, "--retries needs"},
      {{"mirror", "-P", "17", "ftp://h/d/", "d"}, "-P needs a number of connections from 1 to 16, not '17'"},
      {{"get", "-l", "ftp://h/a"}, "-l is an option of ls"},
      {{"ls", "--pin", "AB:CD", "ftp://h/"}, "--pin needs TLS"},
      {{"rm", "ftp://h/a", "ftp://other/b"}, "rm takes addresses on one server"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    CommandResult r = Velkftp(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    // The message about a password in the address may not repeat that password.
    EXPECT_FALSE(Has(r.err, "pw@")) << r.err;
  }
  // --help names every command, and every member of the contract.
  CommandResult help = Velkftp({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* part : {"get URL", "put LOCAL... URL", "ls [-l] [--json] URL", "rm URL", "mv URL NEWPATH",
                           "mkdir [-p] URL", "rmdir [-r] URL", "exists URL", "size URL", "mirror", "--password-stdin",
                           "~/.netrc", "--pin", "--timeout SECONDS", "default 60", "130 interrupted",
                           "9   logon refused", "Connect host, [port=21], [username=\"anonymous\"]",
                           "ListDirectory [path=\"\"], [passive=0], [details=0]", "LastError (read-only)", "Timeout = value", "CancelTransfer"})
    EXPECT_TRUE(Has(help.out, part)) << part;
  // --help after a command gives the same text as --help alone, not a page for that command.
  EXPECT_EQ(Velkftp({"ls", "--help"}).out, help.out);
  // Every member of every interface the class serves, from the contract.
  size_t members = 0;
  // Follows the base links from the default interface upward, so inherited members are checked as
  // well. A member added to the contract without a help line fails here.
  for (const platform::InterfaceDescription* i = contract::VelkFtpTypeLibrary().coclasses[0].defaultInterface;
       i != nullptr; i = i->base) {
    for (const platform::MemberDescription& m : i->members) {
      // The newline and two spaces tie the name to the start of a help line. For members other
      // than methods a space must follow, so a name does not pass as the beginning of a longer
      // one; a method without arguments may end its line.
      EXPECT_TRUE(Has(help.out, "\n  " + std::string(m.name) + (m.kind == platform::MemberKind::Method ? "" : " ")))
          << m.name;
      ++members;
    }
  }
  // Guards the loop: with an empty description it would check nothing and still pass.
  EXPECT_GT(members, 40u);
}

// What the install step puts in place: the command, its manual page and
// its completion.
TEST(VelkftpInstall, CommandManualPageAndCompletion) {
  // mkdtemp writes the chosen name over the X characters, so this must be an array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/velkftp-install-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path prefix = pattern;
  // Unspecified is the component CMake gives to install rules that name none, so the rules of
  // named components are left out. The limit is 120 s instead of the default 60.
  CommandResult r = hosttest::RunCommand(
      {"/usr/bin/cmake", "--install", VELKFTP_BINARY_DIR, "--prefix", prefix.string(), "--component", "Unspecified"},
      {}, "", 120);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(prefix / "bin" / "velkftp"));
  const fs::path page = prefix / "share" / "man" / "man1" / "velkftp.1";
  ASSERT_TRUE(fs::exists(page));
  const fs::path completion = prefix / "share" / "bash-completion" / "completions" / "velkftp";
  ASSERT_TRUE(fs::exists(completion));
  // The completion offers the commands.
  r = hosttest::RunCommand({"/bin/bash", "-c",
                            "source '" + completion.string() +
                                "'; COMP_WORDS=(velkftp m); COMP_CWORD=1; _velkftp; echo ${COMPREPLY[*]}"},
                           {}, "", 30);
  // The shell line sets the variables bash would set when completing "velkftp m", with index 1 for
  // the second word, and calls the function directly. Three commands start with m, and echo prints
  // them on one line in the order the completion holds them.
  EXPECT_EQ(r.out, "mv mkdir mirror\n") << r.err;
  // The page holds the exit status table the help has.
  const std::string text = ReadFile(page);
  // The page is read as source, where a hyphen is written as \-, so the text searched for is
  // password\-stdin.
  for (const char* part : {"EXIT STATUS", "logon refused", ".netrc", "%2F", "[::1]", "password\\-stdin"})
    EXPECT_TRUE(Has(text, part)) << part;
  std::error_code ec;
  fs::remove_all(prefix, ec);
}

}  // namespace
