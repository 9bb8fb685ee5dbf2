// ListDirectory on the object against real servers: names and details, in
// both modes, from machine listings and from LIST lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "tests/automation/ObjectHarness.h"
#include "tests/automation/RealServerKinds.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/RealServers.h"

using namespace objtest;

namespace {

// Bytes of a BSTR result, as the object's narrow text would give them.
std::string Bytes(BSTR s) {
  // A null is reported but does not stop the function. The string is freed here, so a caller must
  // not use or free its BSTR afterwards.
  EXPECT_NE(s, nullptr);
  std::string out = platform::WideToNarrow(s);
  SysFreeString(s);
  return out;
}

// The lines of a listing; every one must end in CR LF.
std::vector<std::string> ListingLines(const std::string& listing) {
  // For "a\r\nb\r\n" the first end is 1 and from becomes 3, which gives "a" and "b"; empty text
  // gives no lines.
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < listing.size()) {
    const size_t end = listing.find("\r\n", from);
    EXPECT_NE(end, std::string::npos) << "a line without CR LF: " << listing.substr(from);
    // Leaving here matters: npos + 2 wraps round to 1, so the loop would read the same text again.
    if (end == std::string::npos) break;
    lines.push_back(listing.substr(from, end - from));
    from = end + 2;
  }
  // Sorted so that the tests do not depend on the order in which a server lists its entries.
  std::sort(lines.begin(), lines.end());
  return lines;
}

class ListingTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once and the test body does not run, but TearDown still does, so
    // Close must also succeed on an object that never connected.
    if (const std::string why = GetParam().unavailable(); !why.empty()) GTEST_SKIP() << why;
    m_server = GetParam().start();
    const std::filesystem::path pub = m_server.root / "pub";
    std::filesystem::create_directories(pub / "sub dir");
    std::filesystem::create_directories(m_server.root / "empty");
    // The sizes 5, 70000 and 0 come back in the expected details below, so change both together.
    std::ofstream(pub / "five.txt", std::ios::binary) << "12345";
    std::ofstream(pub / "with blank.bin", std::ios::binary) << std::string(70000, 'x');
    std::ofstream(pub / "caf\xC3\xA9.txt", std::ios::binary) << "";
    ConnectArgs args(m_server.port);
    // The variants only borrow their strings. Taking them from the pool inside args keeps them
    // alive until the call.
    args.username = VText(args.text(testsupport::kServerUser));
    args.password = VText(args.text(testsupport::kServerPassword));
    ASSERT_EQ(args(*m_object), 1) << LastError(*m_object);
  }
  void TearDown() override {
    if (m_object) Close(*m_object);
  }

  // The path must be ASCII, because TextPool widens it byte by byte. A failed listing still
  // returns S_OK with empty text, so callers must look at LastError to tell it from an empty
  // directory.
  std::string List(const std::string& path, int passive, int details) {
    TextPool t;
    BSTR listing = nullptr;
    EXPECT_EQ(m_object->ListDirectory(VText(t(path)), VI4(passive), VI4(details), &listing), S_OK);
    return Bytes(listing);
  }

  // Members are destroyed in reverse order, so the object is released before the server goes.
  RunningServer m_server;
  ObjectPtr m_object = NewObject();
};

TEST_P(ListingTest, NamesAndDetailsInBothModes) {
  for (int passive : {0, 1}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    const std::string names = List("pub", passive, 0);
    EXPECT_EQ(LastError(*m_object), "");
    std::vector<std::string> got;
    // NLST may give names with or without the directory in front.
    for (const std::string& line : ListingLines(names))
      got.push_back(line.rfind("pub/", 0) == 0 ? line.substr(4) : line);
    // Cutting the prefix from only some of the lines can upset the order ListingLines made.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"caf\xC3\xA9.txt", "five.txt", "sub dir", "with blank.bin"})) << names;

    const std::string details = List("pub", passive, 1);
    EXPECT_EQ(LastError(*m_object), "");
    // MLSD has the seconds; LIST the minute, in UTC once MDTM told the
    // server's offset.
    const bool machine = std::string(GetParam().name).find("Mlsd") != std::string::npos;
    // regex_match needs the whole field to fit, so seconds in a LIST time fail just as missing
    // seconds in an MLSD time do.
    const std::regex time(machine ? R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)" : R"(\d{4}-\d\d-\d\dT\d\d:\d\dZ)");
    std::vector<std::string> kinds;
    for (const std::string& line : ListingLines(details)) {
      // The fields are type, size, time and name: "file", "5", a time and "five.txt" become
      // "five.txt=file:5" below. A directory's size is left out of the comparison.
      std::vector<std::string> fields;
      std::stringstream in(line);
      for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
      // Must be fatal, since fields 0 to 3 are indexed below.
      ASSERT_EQ(fields.size(), 4u) << line;
      EXPECT_TRUE(std::regex_match(fields[2], time)) << line;
      kinds.push_back(fields[3] + "=" + fields[0] + (fields[0] == "file" ? ":" + fields[1] : ""));
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"caf\xC3\xA9.txt=file:0", "five.txt=file:5", "sub dir=dir",
                                               "with blank.bin=file:70000"}))
        << details;
  }
  // The session is still in step afterwards.
  EXPECT_EQ(ExecuteCommand(*m_object, u"NOOP").substr(0, 3), "200");
}

TEST_P(ListingTest, EmptyMissingAndLargeDirectories) {
  EXPECT_EQ(List("empty", 1, 0), "");
  EXPECT_EQ(LastError(*m_object), "") << "an empty directory is no failure";
  EXPECT_EQ(List("empty", 1, 1), "");
  EXPECT_EQ(LastError(*m_object), "");

  EXPECT_EQ(List("no such dir", 1, 1), "");
  EXPECT_NE(LastError(*m_object), "") << "a missing directory is";

  const std::filesystem::path many = m_server.root / "many";
  std::filesystem::create_directory(many);
  // Each temporary stream creates an empty file and closes it at once.
  for (int i = 0; i < 3000; ++i) std::ofstream(many / ("entry " + std::to_string(i) + ".dat"));
  for (int details : {0, 1}) {
    const std::string listing = List("many", 1, details);
    EXPECT_EQ(ListingLines(listing).size(), 3000u) << "details " << details << ": " << LastError(*m_object);
  }
  // The current directory when no path is given.
  EXPECT_EQ(SetCurrentDirectory(*m_object, u"pub"), 1);
  // The four entries are those SetUp put in pub.
  EXPECT_EQ(ListingLines(List("", 0, 0)).size(), 4u);
}

// The row's name also picks the time pattern above, by whether it contains "Mlsd".
INSTANTIATE_TEST_SUITE_P(RealServers, ListingTest, ::testing::ValuesIn(ListingServerKinds()), CaseName);

// The object never connects, so the first two calls show that a bad argument is reported ahead of
// the missing connection.
TEST(ListingRefusals, ArgumentsAndNoConnection) {
  ObjectPtr object = NewObject();
  TextPool t;
  BSTR listing = nullptr;
  // CR LF ends an FTP command, so this path would carry a second command.
  EXPECT_EQ(object->ListDirectory(VText(t("a\r\nDELE b")), VI4(1), VI4(0), &listing), S_OK);
  EXPECT_EQ(Bytes(listing), "");
  EXPECT_NE(LastError(*object).find("path refused"), std::string::npos) << LastError(*object);
  EXPECT_EQ(object->ListDirectory(VText(t("")), VNull(), VI4(0), &listing), S_OK);
  EXPECT_EQ(Bytes(listing), "");
  EXPECT_NE(LastError(*object).find("passive refused"), std::string::npos) << LastError(*object);
  EXPECT_EQ(object->ListDirectory(VText(t("")), VI4(1), VI4(0), &listing), S_OK);
  EXPECT_EQ(Bytes(listing), "");
  EXPECT_NE(LastError(*object).find("not connected"), std::string::npos) << LastError(*object);
  // With nowhere to put the text, the failure comes back as the HRESULT itself.
  EXPECT_EQ(object->ListDirectory(VText(t("")), VI4(1), VI4(0), nullptr), E_POINTER);
}

}  // namespace
