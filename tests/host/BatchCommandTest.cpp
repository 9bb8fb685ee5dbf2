// Batches from velkftp's call syntax, through the registered module and its
// late-bound members: the nightly job and a mirror, one call each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/CommandRunner.h"
#include "tests/support/RealServers.h"

namespace {

namespace fs = std::filesystem;
using hosttest::CommandResult;

const std::string kVelkftp = std::string(VELKFTP_BINARY_DIR) + "/velkftp";
const std::string kModule = std::string(VELKFTP_BINARY_DIR) + "/VelkFTP.so";

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the data is written out before a
  // client or server opens the file.
  std::ofstream(p, std::ios::binary) << data;
}

std::string Read(const fs::path& p) {
  // A missing file reads as an empty string, so comparing with non-empty content also proves that
  // the file exists.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Takes line ends of either kind. Empty lines are kept, because the tests address output by
    // its position.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class BatchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    char pattern[] = "/tmp/velkftp-batch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    // Registration lands in the data directory under m_dir, which Velkftp sets for every child, so
    // later runs in the same test find the module there and the user's own registry is left alone.
    ASSERT_EQ(Velkftp({"register", kModule}).exitCode, 0);
    m_server = std::make_unique<testsupport::PyFtpd>();
  }
  void TearDown() override {
    m_server.reset();
    std::error_code ec;
    // Also fine after a skip: m_dir is then empty and there is nothing to remove.
    fs::remove_all(m_dir, ec);
  }
  CommandResult Velkftp(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), kVelkftp);
    // A run that hits the time limit fails the test right here, so callers need to look only at
    // exit code and output.
    CommandResult r = hosttest::RunCommand(args, {{"XDG_DATA_HOME", (m_dir / "data").string()}}, input, 60);
    EXPECT_FALSE(r.timedOut) << "velkftp did not finish";
    return r;
  }
  std::string Connect() const {
    // User and password go between the quotes as they are, so neither may contain a quote. The
    // line ends with a newline, and further calls can be appended directly.
    return "Connect \"127.0.0.1\", " + std::to_string(m_server->port()) + ", \"" + m_server->user() + "\", \"" +
           m_server->password() + "\"\n";
  }

  fs::path m_dir;
  std::unique_ptr<testsupport::PyFtpd> m_server;
};

TEST_F(BatchCommandTest, TheNightlyJobAndAMirrorAreOneCallEach) {
  const fs::path out = m_dir / "out", dl = m_dir / "dl", mirror = m_dir / "mirror";
  Write(out / "a.csv", "1,2\n");
  // The space in the name checks that a path is not split on its way through the batch.
  Write(out / "b c.csv", "3,4\n");
  // Does not match *.csv, so it must neither be uploaded nor counted.
  Write(out / "notes.txt", "stays here");
  Write(m_server->root() / "outgoing" / "x.dat", "x");
  // The single-file settings apply to each file: the time comes along.
  fs::last_write_time(m_server->root() / "outgoing" / "x.dat",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  Write(m_server->root() / "outgoing" / "deep" / "y.dat", "yy");
  Write(m_server->root() / "site" / "index.html", "<p>");
  Write(m_server->root() / "site" / "img" / "logo.bin", "logo");
  fs::create_directories(m_server->root() / "incoming");
  // Upload every *.csv; fetch what is in /outgoing and delete there what
  // arrived; then the mirror, twice (the second moves nothing).
  const std::string script = Connect() +
                             "Connections = 3\n"
                             "Verify = 1\n"
                             "PreserveTime = 1\n"
                             "PutFiles \"" + (out / "*.csv").string() + "\", \"/incoming\"\n"
                             "BatchCount\n"
                             "GetFilesAndRemove \"/outgoing/*\", \"" + dl.string() + "\", True, 1\n"
                             "BatchCount\n"
                             "BatchFailures\n"
                             "Synchronize \"" + mirror.string() + "\", \"/site\", \"download\", True, , 1\n"
                             "Synchronize \"" + mirror.string() + "\", \"/site\", \"download\", True, , 1\n"
                             "BatchCount\n"
                             "Close\n";
  CommandResult r = Velkftp({"run"}, script);
  ASSERT_EQ(r.exitCode, 0) << r.err << "\nserver:\n" << m_server->log();
  // Assignments and Close print nothing; the other calls print one line each. In order: Connect 1,
  // PutFiles 1 with a count of 2 (both csv files), GetFilesAndRemove 1 with a count of 2 (x.dat
  // and deep/y.dat) and 0 failures, then 1 for each Synchronize and a count of 0, as the second
  // mirror run found nothing to move.
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"1", "1", "2", "1", "2", "0", "1", "1", "0"})) << r.out;
  EXPECT_EQ(Read(m_server->root() / "incoming" / "a.csv"), "1,2\n");
  EXPECT_EQ(Read(m_server->root() / "incoming" / "b c.csv"), "3,4\n");
  EXPECT_FALSE(fs::exists(m_server->root() / "incoming" / "notes.txt"));
  EXPECT_EQ(Read(dl / "x.dat"), "x");
  // The source was set back 400 days and a file without its time kept would be seconds old. The
  // limit of 300 leaves ample room for time zones and rounding.
  EXPECT_LT(fs::last_write_time(dl / "x.dat"), fs::file_time_type::clock::now() - std::chrono::hours(24 * 300));
  EXPECT_EQ(Read(dl / "deep" / "y.dat"), "yy");
  // Fetched, then gone from the server; its directories stay.
  EXPECT_FALSE(fs::exists(m_server->root() / "outgoing" / "x.dat"));
  EXPECT_FALSE(fs::exists(m_server->root() / "outgoing" / "deep" / "y.dat"));
  EXPECT_TRUE(fs::is_directory(m_server->root() / "outgoing" / "deep"));
  EXPECT_EQ(Read(mirror / "img" / "logo.bin"), "logo");
  EXPECT_EQ(Read(mirror / "index.html"), "<p>");
  // The local sources of the upload stay: PutFiles copies.
  EXPECT_EQ(Read(out / "a.csv"), "1,2\n");
}

// The command form: get and put with --remove-source move a file, and a
// transfer that failed removes nothing.
TEST_F(BatchCommandTest, GetAndPutMoveAFileWithRemoveSource) {
  // The URL carries the user but no password; that goes in through standard input, ended by a
  // newline.
  const std::string base = std::string("ftp://") + m_server->user() + "@127.0.0.1:" + std::to_string(m_server->port()) + "/";
  const std::string password = std::string(m_server->password()) + "\n";
  Write(m_server->root() / "outgoing" / "x.dat", "fetched");
  Write(m_dir / "up.csv", "sent");
  fs::create_directories(m_server->root() / "incoming");
  fs::create_directories(m_dir / "dl");
  CommandResult got = Velkftp({"get", "--remove-source", "--password-stdin", "--no-netrc", base + "outgoing/x.dat",
                               (m_dir / "dl").string()},
                              password);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(Read(m_dir / "dl" / "x.dat"), "fetched");
  EXPECT_FALSE(fs::exists(m_server->root() / "outgoing" / "x.dat"));
  // -E has to act like --remove-source, so up.csv is gone locally afterwards. The target ends in a
  // slash, so the file keeps its name below incoming.
  CommandResult put = Velkftp({"put", "-E", "--password-stdin", "--no-netrc", (m_dir / "up.csv").string(),
                               base + "incoming/"},
                              password);
  EXPECT_EQ(put.exitCode, 0) << put.err;
  EXPECT_EQ(Read(m_server->root() / "incoming" / "up.csv"), "sent");
  EXPECT_FALSE(fs::exists(m_dir / "up.csv"));
  // A refused upload (a directory holds the name) and a missing download.
  Write(m_dir / "again.csv", "kept");
  // With a directory of that name in the way the server cannot store the file, so the command
  // exits with 10 and the local source must survive.
  fs::create_directories(m_server->root() / "incoming" / "again.csv");
  CommandResult refused = Velkftp({"put", "--remove-source", "--password-stdin", "--no-netrc",
                                   (m_dir / "again.csv").string(), base + "incoming/"},
                                  password);
  EXPECT_EQ(refused.exitCode, 10) << refused.err;
  EXPECT_EQ(Read(m_dir / "again.csv"), "kept");
  // A local file already sits where the download would go. The failed get must leave its content
  // alone, neither emptying nor deleting it.
  Write(m_dir / "dl" / "none.dat", "mine");
  CommandResult missing = Velkftp({"get", "--remove-source", "--password-stdin", "--no-netrc",
                                   base + "outgoing/none.dat", (m_dir / "dl").string()},
                                  password);
  EXPECT_EQ(missing.exitCode, 10) << missing.err;
  EXPECT_EQ(Read(m_dir / "dl" / "none.dat"), "mine");
  // ls does not accept the option: the exit code is 2, not the 10 of a transfer the server
  // refused.
  EXPECT_EQ(Velkftp({"ls", "--remove-source", base}).exitCode, 2);
}

TEST_F(BatchCommandTest, APartialFailureSaysWhichFileAndWhy) {
  const fs::path out = m_dir / "out";
  // Each file holds its own name, five bytes, which is the 5 at the end of its result line below.
  for (const char* name : {"a.csv", "b.csv", "c.csv"}) Write(out / name, name);
  // The server cannot store b.csv: a directory holds its name.
  fs::create_directories(m_server->root() / "incoming" / "b.csv");
  const std::string script = Connect() + "PutFiles \"" + (out / "*.csv").string() +
                             "\", \"/incoming\", , 1\nBatchResults\nBatchCount\nBatchFailures\n";
  // Without --keep-going the failed PutFiles would end the script, and the three Batch calls after
  // it would print nothing.
  CommandResult r = Velkftp({"run", "--keep-going"}, script);
  // The failure's class: the server refused, permanently.
  EXPECT_EQ(r.exitCode, 10) << r.err;
  EXPECT_NE(r.err.find("b.csv"), std::string::npos) << r.err;
  const std::vector<std::string> out_lines = Lines(r.out);
  ASSERT_GE(out_lines.size(), 6u) << r.out;
  EXPECT_EQ(out_lines[1], "0");
  std::vector<std::string> results(out_lines.begin() + 2, out_lines.begin() + 5);
  // Sorted so that the checks do not depend on the order in which the files are reported.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results[0], "a.csv\tdone\t\t5");
  // rfind from position 0 can match only at the start, so this is a prefix test; the reason after
  // the tab is left open.
  EXPECT_EQ(results[1].rfind("b.csv\tfailed\t", 0), 0u) << results[1];
  EXPECT_EQ(results[2], "c.csv\tdone\t\t5");
  // c.csv arrived although b.csv failed: one refused file does not stop the others.
  EXPECT_EQ(Read(m_server->root() / "incoming" / "c.csv"), "c.csv");
}

}  // namespace
