// A whole session of the Functions object against real FTP servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tests/automation/ObjectHarness.h"
#include "tests/automation/RealServerKinds.h"
#include "tests/support/RealServers.h"

using namespace objtest;

namespace {

// With 0 as its start, rfind can match at the beginning alone and does not scan the rest of the
// text.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class RealSession : public ::testing::TestWithParam<ServerKind> {};

TEST_P(RealSession, ConnectBrowseCommandCloseAndConnectAgain) {
  if (const std::string why = GetParam().unavailable(); !why.empty()) GTEST_SKIP() << why;
  const RunningServer server = GetParam().start();
  std::filesystem::create_directory(server.root / "pub");
  std::filesystem::create_directory(server.root / "a\"b");

  ObjectPtr object = NewObject();
  ConnectArgs defaults(server.port);
  // A server without anonymous access must refuse the default logon, and its 530 stays readable
  // afterwards. Either way the object has to be fit for the next Connect.
  if (server.anonymous) {
    ASSERT_EQ(defaults(*object), 1) << ReturnMessage(*object);
    // The 200 answers TYPE, which Connect sends after the logon itself, so it replaces the reply
    // to the password.
    EXPECT_TRUE(StartsWith(ReturnMessage(*object), "200")) << ReturnMessage(*object);
    EXPECT_EQ(GetCurrentDirectory(*object), "/");
  } else {
    EXPECT_EQ(defaults(*object), 0);
    EXPECT_TRUE(StartsWith(ReturnMessage(*object), "530")) << ReturnMessage(*object);
  }
  Close(*object);

  // The same object logs on again, now as the server's user.
  ConnectArgs user(server.port);
  user.username = VText(user.text(testsupport::kServerUser));
  user.password = VText(user.text(testsupport::kServerPassword));
  ASSERT_EQ(user(*object), 1) << ReturnMessage(*object);
  EXPECT_TRUE(StartsWith(ReturnMessage(*object), "200 ")) << ReturnMessage(*object);

  EXPECT_EQ(GetCurrentDirectory(*object), server.seenRoot);
  // GetCurrentDirectory puts the bare path into ReturnMessage, in place of the 257 line it was
  // taken from. The path is the one this server shows its user, which can differ from the local
  // root.
  EXPECT_EQ(ReturnMessage(*object), server.seenRoot);

  EXPECT_EQ(SetCurrentDirectory(*object, u"pub"), 1);
  EXPECT_TRUE(StartsWith(ReturnMessage(*object), "250")) << ReturnMessage(*object);
  EXPECT_EQ(GetCurrentDirectory(*object), server.Seen("pub"));

  EXPECT_EQ(SetCurrentDirectory(*object, u"missing"), 0);
  EXPECT_TRUE(StartsWith(ReturnMessage(*object), "550")) << ReturnMessage(*object);
  EXPECT_EQ(GetCurrentDirectory(*object), server.Seen("pub")) << "a refused CWD stays where it was";

  // The server doubles the quote inside the name; it comes back whole.
  EXPECT_EQ(SetCurrentDirectory(*object, u"../a\"b"), 1) << ReturnMessage(*object);
  EXPECT_EQ(GetCurrentDirectory(*object), server.Seen("a\"b"));

  // A multi-line reply gives its last line only.
  const std::string features = ExecuteCommand(*object, u"FEAT");
  EXPECT_TRUE(StartsWith(features, "211 ")) << features;
  // FEAT is answered with several lines, so a line break in the result would mean that more than
  // the closing "211 " line was handed back.
  EXPECT_EQ(features.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(ReturnMessage(*object), features);
  const std::string help = ExecuteCommand(*object, u"HELP");
  EXPECT_TRUE(StartsWith(help, "214 ")) << help;

  Close(*object);
  EXPECT_EQ(ReturnMessage(*object), help) << "QUIT's reply is not read";
  EXPECT_EQ(SetCurrentDirectory(*object, u"pub"), 0) << "closed";

  // The same arguments serve a second time. The first session ended inside the directory with the
  // quote in its name, and that must not carry over.
  ASSERT_EQ(user(*object), 1) << ReturnMessage(*object);
  EXPECT_EQ(GetCurrentDirectory(*object), server.seenRoot) << "a new session starts at the root";
  Close(*object);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealSession, ::testing::ValuesIn(RealServerKinds()), CaseName);

}  // namespace
