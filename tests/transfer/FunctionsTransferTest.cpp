// The four transfer operations of the object: PutFile and GetFile on the
// object's connection (scripted server), the one-shot operations against
// the scripted server (exact wire) and a real one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "engine/OneShot.h"
#include "platform/net/DataSocket.h"
#include "platform/net/Socket.h"
#include "tests/automation/ObjectHarness.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/Listening.h"
#include "tests/support/RealServers.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using namespace objtest;
using testsupport::FakeFtpServer;
using testsupport::PyFtpd;
using namespace transfertest;
using transfertest::Digest;  // not the engine's

struct Ops {
  TextPool text;

  LONG Put(IFunctions& o, const std::string& local, const std::string& remote, int passive,
           const std::string& type) {
    LONG r = -7;
    EXPECT_EQ(o.PutFile(text(local), text(remote), VI4(passive), VText(text(type)), &r), S_OK);
    return r;
  }
  LONG Get(IFunctions& o, const std::string& remote, const std::string& local, int passive,
           const std::string& type) {
    LONG r = -7;
    EXPECT_EQ(o.GetFile(text(remote), VText(text(local)), VI4(passive), VText(text(type)), &r), S_OK);
    return r;
  }
  LONG ExpressPut(IFunctions& o, uint16_t port, const std::string& local, const std::string& remote,
                  const std::string& user, const std::string& pass, int passive, const std::string& type) {
    LONG r = -7;
    EXPECT_EQ(o.ExpressPutFile(text("127.0.0.1"), text(local), text(remote), VText(text(user)), VText(text(pass)),
                               VI4(port), VI4(passive), VText(text(type)), &r),
              S_OK);
    return r;
  }
  LONG ExpressGet(IFunctions& o, uint16_t port, const std::string& remote, const std::string& local,
                  const std::string& user, const std::string& pass, int passive, const std::string& type,
                  int failIfExists = 0) {
    LONG r = -7;
    EXPECT_EQ(o.ExpressGetFile(text("127.0.0.1"), text(remote), VText(text(user)), VText(text(pass)), VI4(port),
                               VI4(passive), VText(text(local)), VText(text(type)), VI4(failIfExists), &r),
              S_OK);
    return r;
  }
};

// Greeting, one-step logon and the TYPE I that Connect with "binary" sends.
FakeFtpServer& LoggedOn(FakeFtpServer& srv) {
  return srv.Send("220 hi\r\n").Expect("USER anonymous").Send("230 in\r\n").Expect("TYPE I").Send("200 binary\r\n");
}

// A passive upload of `bytes` as the engine does it, after the settling.
FakeFtpServer& PassiveStor(FakeFtpServer& srv, const std::string& remote) {
  return srv.Expect("TYPE I").Send("200 image\r\n").Expect("PASV").Send("227 ({PASV})\r\n").Expect("STOR " + remote)
      .AcceptData().Send("150 go\r\n").ReceiveDataToEnd().Send("226 stored\r\n");
}

// The script ends with the client's QUIT; the server starts and the object
// logs on to it.
void QuitLastAndConnect(FakeFtpServer& srv, TestObject& object) {
  srv.Expect("QUIT").WaitForClientClose().Start();
  ConnectArgs connect(srv.port());
  ASSERT_EQ(connect(object), 1);
}

TEST(PutGetFile, TypeSettlingAndReplyText) {
  ScratchDir dir;
  const std::string local = dir / "a.txt";
  WriteFile(local, "one\ntwo\n");
  FakeFtpServer srv;
  LoggedOn(srv).ListenPassive();
  // "TEXT" crosses to ASCII: TYPE A first, then the transfer's own TYPE I.
  srv.Expect("TYPE A").Send("200 ascii\r\n");
  PassiveStor(srv, "a.txt");
  // "text" again: nothing to settle.
  PassiveStor(srv, "a.txt");
  // "ascii" is not "text": back to image, then the transfer.
  srv.Expect("TYPE I").Send("200 image\r\n");
  PassiveStor(srv, "b.txt");
  ObjectPtr object = NewObject();
  ASSERT_NO_FATAL_FAILURE(QuitLastAndConnect(srv, *object));
  Ops ops;
  EXPECT_EQ(ops.Put(*object, local, "a.txt", 1, "TEXT"), 1);
  EXPECT_EQ(ReturnMessage(*object), "226 stored");
  EXPECT_EQ(ops.Put(*object, local, "a.txt", 1, "text"), 1);
  EXPECT_EQ(ops.Put(*object, local, "b.txt", 1, "ascii"), 1);
  Close(*object);
  ASSERT_TRUE(srv.Verify());
  // The file moved byte for byte every time.
  for (const std::string& data : srv.dataReceived()) EXPECT_EQ(data, "one\ntwo\n");
}

TEST(PutGetFile, DefaultNamesAndRefusals) {
  ScratchDir dir;
  const std::string local = dir / "up.bin";
  WriteFile(local, "xyz");
  FakeFtpServer srv;
  LoggedOn(srv).ListenPassive();
  // An empty remote name: the whole local path goes into STOR.
  PassiveStor(srv, local);
  // No local name: the remote name, relative to the current directory.
  srv.Expect("TYPE I").Send("200 image\r\n").Expect("PASV").Send("227 ({PASV})\r\n").Expect("RETR sub/r.bin");
  srv.AcceptData().Send("150 go\r\n").SendData("remote bytes").CloseData().Send("226 sent\r\n");
  ObjectPtr object = NewObject();
  ASSERT_NO_FATAL_FAILURE(QuitLastAndConnect(srv, *object));
  Ops ops;
  EXPECT_EQ(ops.Put(*object, local, "", 1, "binary"), 1);

  // Refused for a line break: nothing sent, the reply text kept.
  EXPECT_EQ(ops.Put(*object, local, "x\r\nDELE y", 1, "binary"), 0);
  EXPECT_EQ(ops.Put(*object, "a\nb", "", 1, "binary"), 0);
  EXPECT_EQ(ops.Get(*object, "x\nDELE y", dir / "z", 1, "binary"), 0);
  EXPECT_EQ(ReturnMessage(*object), "226 stored");

  std::filesystem::create_directory(dir.path() / "sub");
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(ops.Get(*object, "sub/r.bin", "", 1, "binary"), 1);
  ASSERT_EQ(::chdir(previous), 0);
  std::free(previous);
  EXPECT_EQ(ReadFile(dir.path() / "sub/r.bin"), "remote bytes");
  EXPECT_EQ(ReturnMessage(*object), "226 sent");
  Close(*object);
  ASSERT_TRUE(srv.Verify());
}

// ---------------------------------------------------------------------------
// One-shot operations on the wire.

TEST(Express, AsciiConvertsLineEndsOnTheWire) {
  ScratchDir dir;
  // A CR LF already there is not doubled; a lone CR is kept.
  WriteFile(dir.path() / "up.txt", "a\nb\r\nc\rd\n");
  FakeFtpServer srv;
  srv.ListenPassive();
  srv.Send("220 hi\r\n").Expect("USER anonymous").Send("331 pw\r\n").Expect("PASS anonymous@").Send("230 in\r\n");
  srv.Expect("TYPE A").Send("200 ascii\r\n").Expect("PASV").Send("227 ({PASV})\r\n").Expect("STOR up.txt");
  srv.AcceptData().Send("150 go\r\n").ReceiveDataToEnd().Send("226 ok\r\n").Expect("QUIT").WaitForClientClose();
  srv.NextSession();
  srv.Send("220 hi\r\n").Expect("USER bob").Send("331 pw\r\n").Expect("PASS pw").Send("230 in\r\n");
  srv.Expect("TYPE A").Send("200 ascii\r\n").ExpectPrefix("PORT 127,0,0,1,").Send("200 port\r\n");
  srv.Expect("RETR down.txt").Send("150 go\r\n").ConnectActive().SendData("x\r\ny\r\n\r\nlone\rcr\r").CloseData();
  srv.Send("226 ok\r\n").Expect("QUIT").WaitForClientClose().Start();

  ObjectPtr object = NewObject();
  Ops ops;
  EXPECT_EQ(ops.ExpressPut(*object, srv.port(), dir / "up.txt", "up.txt", "", "", 1, "ASCII"), 1);
  EXPECT_EQ(ops.ExpressGet(*object, srv.port(), "down.txt", dir / "down.txt", "bob", "pw", 0, "ascii"), 1);
  ASSERT_TRUE(srv.Verify());
  ASSERT_EQ(srv.dataReceived().size(), 1u);
  EXPECT_EQ(srv.dataReceived()[0], "a\r\nb\r\nc\rd\r\n");
  EXPECT_EQ(ReadFile(dir.path() / "down.txt"), "x\ny\n\nlone\rcr\r");
  EXPECT_EQ(ReturnMessage(*object), "") << "the one-shot operations leave the reply text alone";
}

TEST(Express, NothingIsSentWhenTheLocalSideCannotTakePart) {
  ScratchDir dir;
  WriteFile(dir.path() / "exists", "untouched");
  platform::TcpSocket listener;
  unsigned port = 0;
  ASSERT_NO_FATAL_FAILURE(testsupport::ListenOnSomePort(listener, 5, port));

  ObjectPtr object = NewObject();
  Ops ops;
  EXPECT_EQ(ops.ExpressPut(*object, static_cast<uint16_t>(port), dir / "missing", "r", "u", "p", 1, "binary"), 0);
  EXPECT_EQ(ops.ExpressGet(*object, static_cast<uint16_t>(port), "r", dir / "exists", "u", "p", 1, "binary", 1), 0);
  EXPECT_EQ(ops.ExpressPut(*object, static_cast<uint16_t>(port), dir / "exists", "r\nDELE x", "u", "p", 1, ""), 0);
  // A local name a plain write could not create.
  EXPECT_EQ(ops.ExpressGet(*object, static_cast<uint16_t>(port), "r", dir / "no/such", "u", "p", 1, "binary"), 0);
  // No connection was even attempted.
  EXPECT_EQ(platform::WaitReadableWithin(listener, nullptr, 200), platform::Ready::TimedOut);
  EXPECT_EQ(ReadFile(dir.path() / "exists"), "untouched");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"exists"});
}

TEST(Express, EveryWaitIsBounded) {
  FakeFtpServer srv;
  srv.SetStepTimeout(std::chrono::seconds(5));
  srv.WaitForClientClose().Start();  // never greets
  OneShotClient client(platform::WaitPolicy::Limits(1000, 300));
  ASSERT_TRUE(client.OpenSession());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Connect("127.0.0.1", srv.port(), "u", "p", true));
  client.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(srv.Verify());
}

// ---------------------------------------------------------------------------
// One-shot operations against a real server.

class ExpressReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PyFtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    m_server = std::make_unique<PyFtpd>();
  }
  PyFtpd& server() { return *m_server; }
  uint16_t port() { return m_server->port(); }
  std::unique_ptr<PyFtpd> m_server;
  ObjectPtr m_object = NewObject();
  Ops m_ops;
  ScratchDir m_dir;
};

TEST_F(ExpressReal, BinaryBothWaysByteExact) {
  for (int passive : {1, 0}) {
    for (size_t size : {size_t{0}, size_t{4097}, size_t{(3u << 20) + 5}}) {
      SCOPED_TRACE(std::string(passive ? "passive " : "active ") + std::to_string(size));
      const std::string content = RandomBytes(size, static_cast<uint32_t>(size + passive));
      const std::string name = "b" + std::to_string(size) + "_" + std::to_string(passive);
      WriteFile(m_dir.path() / name, content);
      EXPECT_EQ(m_ops.ExpressPut(*m_object, port(), m_dir / name, name, server().user(), server().password(),
                                 passive, "binary"),
                1);
      EXPECT_EQ(Digest(ReadFile(server().root() / name)), Digest(content));
      EXPECT_EQ(m_ops.ExpressGet(*m_object, port(), name, m_dir / (name + ".back"), server().user(),
                                 server().password(), passive, "text"),
                1);
      EXPECT_EQ(Digest(ReadFile(m_dir.path() / (name + ".back"))), Digest(content));
    }
  }
}

TEST_F(ExpressReal, AsciiBothWays) {
  // The server keeps text with its own line end (LF) and sends CR LF.
  WriteFile(server().root() / "srv.txt", "l1\nl2\n\nend\n");
  EXPECT_EQ(m_ops.ExpressGet(*m_object, port(), "srv.txt", m_dir / "srv.txt", "", "", 1, "ascii"), 1);
  EXPECT_EQ(ReadFile(m_dir.path() / "srv.txt"), "l1\nl2\n\nend\n");
  // The same file fetched as binary would carry the server's bytes: the
  // ASCII one above really went through the conversion.
  EXPECT_EQ(m_ops.ExpressGet(*m_object, port(), "srv.txt", m_dir / "raw.txt", "", "", 1, "binary"), 1);
  EXPECT_EQ(ReadFile(m_dir.path() / "raw.txt"), "l1\nl2\n\nend\n");

  WriteFile(m_dir.path() / "up.txt", std::string(5000, 'x') + "\n" + std::string(70000, 'y') + "\nlast\n");
  EXPECT_EQ(m_ops.ExpressPut(*m_object, port(), m_dir / "up.txt", "up.txt", server().user(), server().password(),
                             0, "ascii"),
            1);
  EXPECT_EQ(ReadFile(server().root() / "up.txt"), ReadFile(m_dir.path() / "up.txt"));
}

TEST_F(ExpressReal, FailuresLeaveLocalFilesAlone) {
  WriteFile(server().root() / "there", "remote");
  WriteFile(m_dir.path() / "mine", "local");
  // failifexists with the file present: nothing fetched.
  EXPECT_EQ(m_ops.ExpressGet(*m_object, port(), "there", m_dir / "mine", "", "", 1, "binary", 1), 0);
  // A missing remote file, onto an existing local one.
  EXPECT_EQ(m_ops.ExpressGet(*m_object, port(), "absent", m_dir / "mine", "", "", 1, "binary"), 0);
  // A refused password, both ways.
  EXPECT_EQ(m_ops.ExpressGet(*m_object, port(), "there", m_dir / "mine", server().user(), "wrong", 1, "binary"), 0);
  EXPECT_EQ(m_ops.ExpressPut(*m_object, port(), m_dir / "mine", "new", server().user(), "wrong", 1, "binary"), 0);
  EXPECT_FALSE(std::filesystem::exists(server().root() / "new"));
  // Anonymous may read but not write here: the refused upload is a 0.
  EXPECT_EQ(m_ops.ExpressPut(*m_object, port(), m_dir / "mine", "new", "", "", 1, "binary"), 0);
  EXPECT_EQ(ReadFile(m_dir.path() / "mine"), "local");
  EXPECT_EQ(m_dir.Names(), std::vector<std::string>{"mine"});

  // failifexists with no local file: fetched.
  EXPECT_EQ(m_ops.ExpressGet(*m_object, port(), "there", m_dir / "fresh", "", "", 0, "binary", 1), 1);
  EXPECT_EQ(ReadFile(m_dir.path() / "fresh"), "remote");
}

TEST_F(ExpressReal, DefaultLocalNameIsTheRemoteNameHere) {
  WriteFile(server().root() / "dl.txt", "data");
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
  const LONG result = m_ops.ExpressGet(*m_object, port(), "dl.txt", "", "", "", 1, "binary");
  ASSERT_EQ(::chdir(previous), 0);
  std::free(previous);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ReadFile(m_dir.path() / "dl.txt"), "data");
}

}  // namespace
