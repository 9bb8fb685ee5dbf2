// A detailed listing on New Year's Eve, with the clocks of both sides set
// there by faketime: a server in Asia/Kolkata listing in its local time is
// already in the new year, so a recent file shows January without a year.
// The velkftp command runs the component in a process whose clock is the
// one faked; the real clock plays no part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/host/CommandRunner.h"
#include "tests/support/RealServers.h"

namespace {

namespace fs = std::filesystem;

// 2030-12-31 20:00:00 UTC, 2031-01-01 01:30 in Kolkata.
constexpr const char* kNewYearsEve = "@2030-12-31 20:00:00";

void SetTime(const fs::path& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST(ListingClock, ServerAlreadyInTheNewYear) {
  if (auto why = testsupport::Proftpd::FakeTimeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::ProftpdOptions options;
  options.machineListings = false;
  options.timeZone = "Asia/Kolkata";
  options.fakeTime = kNewYearsEve;
  testsupport::Proftpd server(options);
  // Listed as "Dec 31 15:30" and "Jan  1 00:30" by the server.
  std::ofstream(server.root() / "afternoon.txt") << "a";
  std::ofstream(server.root() / "past-midnight.txt") << "m";
  SetTime(server.root() / "afternoon.txt", 1924941600);      // 2030-12-31 10:00:00 UTC
  SetTime(server.root() / "past-midnight.txt", 1924974000);  // 2030-12-31 19:00:00 UTC

  char pattern[] = "/tmp/velkftp-clock-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removed{dir};
  const std::string data = (dir / "data").string();
  const std::string velkftp = std::string(VELKFTP_BINARY_DIR) + "/velkftp";
  const char* asan = std::getenv("ASAN_OPTIONS");
  // libfaketime comes first among the libraries, which AddressSanitizer
  // would otherwise refuse.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"XDG_DATA_HOME", data},
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
  hosttest::CommandResult r =
      hosttest::RunCommand({velkftp, "register", std::string(VELKFTP_BINARY_DIR) + "/VelkFTP.so"}, env, "");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const std::string connect = "Connect \"127.0.0.1\", " + std::to_string(server.port()) + ", \"" +
                              testsupport::kServerUser + "\", \"" + testsupport::kServerPassword + "\"";
  r = hosttest::RunCommand({testsupport::Proftpd::FakeTimeProgram(), "-f", kNewYearsEve, velkftp, "run", connect,
                            "ListDirectory \"\", True, True", "Close"},
                           env, "");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err << server.log();
  const std::string out = WithoutCarriageReturns(r.out);
  EXPECT_EQ(out.rfind("1\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nfile\t1\t2030-12-31T10:00Z\tafternoon.txt\n"
                     "file\t1\t2030-12-31T19:00Z\tpast-midnight.txt\n"),
            std::string::npos)
      << out << r.err;
}

}  // namespace
