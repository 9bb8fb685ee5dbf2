// A restart marker set through ExecuteCommand ("REST n") that the server
// accepted: GetFile and PutFile refuse while it is pending, nothing is sent
// and no file changes, since the server would move only the part after it
// and the call would look complete. "REST 0" clears it.
#include <gtest/gtest.h>

#include <string>

#include "tests/automation/ObjectHarness.h"
#include "tests/support/RealServers.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using namespace objtest;
using transfertest::ReadFile;
using transfertest::ScratchDir;
using transfertest::WriteFile;

LONG Get(IFunctions& o, const std::string& remote, const std::string& local) {
  TextPool text;
  LONG r = -7;
  EXPECT_EQ(o.GetFile(text(remote), VText(text(local)), VI4(1), VText(text("binary")), &r), S_OK);
  return r;
}

LONG Put(IFunctions& o, const std::string& local, const std::string& remote) {
  TextPool text;
  LONG r = -7;
  EXPECT_EQ(o.PutFile(text(local), text(remote), VI4(1), VText(text("binary")), &r), S_OK);
  return r;
}

TEST(RestartMarker, PendingMarkerRefusesTransfersUntilCleared) {
  if (auto why = testsupport::Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::Proftpd server;
  const std::string remote = "0123456789abcdef";
  WriteFile(server.root() / "data.bin", remote);
  ScratchDir local;
  const std::string kept = "the local file as it was";

  ObjectPtr object = NewObject();
  ConnectArgs user(server.port());
  user.username = VText(user.text(testsupport::kServerUser));
  user.password = VText(user.text(testsupport::kServerPassword));
  ASSERT_EQ(user(*object), 1) << LastError(*object);
  // proftpd takes REST in binary mode only.
  ASSERT_EQ(ExecuteCommand(*object, u"TYPE I").substr(0, 3), "200");

  struct Case {
    std::u16string command;
    bool accepted;  // proftpd reads it as REST and answers 350
  };
  const Case kCases[] = {
      {u"REST 3", true},
      {u"rest\t7", true},   // a tab separates the argument for proftpd
      {u" REST 3", false},  // leading blanks: proftpd knows no such verb
      {u"REST abc", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(A(c.command));
    WriteFile(local.path() / "data.bin", kept);
    WriteFile(local.path() / "up.bin", "uploaded whole");
    const std::string reply = ExecuteCommand(*object, c.command);
    ASSERT_EQ(reply.substr(0, 3) == "350", c.accepted) << reply;
    if (c.accepted) {
      EXPECT_EQ(Get(*object, "data.bin", local / "data.bin"), 0);
      const std::string why = LastError(*object);
      EXPECT_NE(why.find("restart marker"), std::string::npos) << why;
      EXPECT_NE(why.find("REST 0"), std::string::npos) << why;
      EXPECT_EQ(ReadFile(local.path() / "data.bin"), kept);
      EXPECT_EQ(Put(*object, local / "up.bin", "up.bin"), 0);
      EXPECT_FALSE(std::filesystem::exists(server.root() / "up.bin"));
      EXPECT_EQ(ReturnMessage(*object), reply) << "nothing was sent";
      ASSERT_EQ(ExecuteCommand(*object, u"REST 0").substr(0, 3), "350");
    }
    EXPECT_EQ(Get(*object, "data.bin", local / "data.bin"), 1) << LastError(*object);
    EXPECT_EQ(ReadFile(local.path() / "data.bin"), remote) << "the whole file";
    EXPECT_EQ(Put(*object, local / "up.bin", "up.bin"), 1) << LastError(*object);
    EXPECT_EQ(ReadFile(server.root() / "up.bin"), "uploaded whole");
    std::filesystem::remove(server.root() / "up.bin");
  }
  Close(*object);
}

}  // namespace
