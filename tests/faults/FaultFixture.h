// What every fault case checks after its operation: no descriptor left
// open, and the same object still doing a whole session afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/automation/ObjectHarness.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/transfer/TransferTestUtil.h"

namespace faulttest {

using testsupport::FakeFtpServer;

// Open descriptors of this process (the directory listing's own one
// included, the same every time).
inline int CountFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Greeting, anonymous logon and the TYPE I that Connect with "binary" sends.
inline FakeFtpServer& LoggedOn(FakeFtpServer& srv) {
  return srv.Send("220 hi\r\n").Expect("USER anonymous").Send("230 in\r\n").Expect("TYPE I").Send("200 binary\r\n");
}

inline LONG GetFile(IFunctions& object, const std::string& remote, const std::string& local, int passive) {
  objtest::TextPool text;
  LONG r = -7;
  EXPECT_EQ(object.GetFile(text(remote), objtest::VText(text(local)), objtest::VI4(passive),
                           objtest::VText(text("binary")), &r),
            S_OK);
  return r;
}

inline LONG PutFile(IFunctions& object, const std::string& local, const std::string& remote, int passive) {
  objtest::TextPool text;
  LONG r = -7;
  EXPECT_EQ(object.PutFile(text(local), text(remote), objtest::VI4(passive), objtest::VText(text("binary")), &r),
            S_OK);
  return r;
}

// Close, Connect and a download on the same object against a healthy peer;
// nothing may stay open afterwards.
inline void ExpectWorksAgain(IFunctions& object, const transfertest::ScratchDir& dir) {
  SCOPED_TRACE("the same object afterwards");
  const int fds = CountFds();
  const std::string payload = FakeFtpServer::Pattern(6000);
  const std::string local = dir / "again.bin";
  {
    FakeFtpServer srv;
    srv.ListenPassive();
    LoggedOn(srv).Expect("TYPE I").Send("200 image\r\n").Expect("PASV").Send("227 ({PASV})\r\n");
    srv.Expect("RETR again.bin").AcceptData().Send("150 go\r\n").SendData(payload).CloseData();
    srv.Send("226 done\r\n").Expect("QUIT").WaitForClientClose().Start();
    objtest::Close(object);
    EXPECT_EQ(objtest::ConnectArgs(srv.port())(object), 1);
    EXPECT_EQ(GetFile(object, "again.bin", local, 1), 1);
    EXPECT_EQ(objtest::ReturnMessage(object), "226 done");
    objtest::Close(object);
    EXPECT_TRUE(srv.Verify());
  }
  EXPECT_TRUE(transfertest::ReadFile(local) == payload);
  std::filesystem::remove(local);
  EXPECT_EQ(CountFds(), fds) << "descriptors left open by the healthy session";
}

}  // namespace faulttest
