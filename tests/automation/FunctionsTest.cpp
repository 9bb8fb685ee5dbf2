// The Functions object against the scripted server: the commands each
// operation sends, its result and what ReturnMessage holds afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "tests/automation/ObjectHarness.h"
#include "tests/support/FakeFtpServer.h"

using namespace objtest;
using testsupport::FakeFtpServer;

namespace {

std::string Flag(LONG n) { return std::to_string(n); }

// --- Each operation: commands, result, ReturnMessage -------------------------

struct OperationCase {
  const char* name;
  // The whole server side; null for a test that needs no server.
  std::function<void(FakeFtpServer&)> script;
  // Runs the operations; gives the last one's result as text.
  std::function<std::string(TestObject&, uint16_t port)> act;
  // What act gave back, often several results run together: "1550 No current directory" is
  // Connect's 1 followed by the text from GetCurrentDirectory.
  std::string result;
  std::string returnMessage;
};
// GoogleTest finds this by argument type and prints the case's name; without it a failure would
// show the struct as raw bytes.
void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

std::string ConnectDefault(TestObject& o, uint16_t port) { return Flag(ConnectArgs(port)(o)); }

const OperationCase kOperations[] = {
    {"NothingYet", nullptr, [](TestObject&, uint16_t) { return std::string(); }, "", ""},
    {"ConnectLogonFailed",
     [](FakeFtpServer& s) {
       // The 530 comes straight after USER, so the logon stops there: no password and no TYPE is
       // sent, and Connect gives 0.
       s.Send("220 ready\r\n").Expect("USER anonymous").Send("530 Login incorrect.\r\n").WaitForClientClose();
     },
     ConnectDefault, "0", "530 Login incorrect."},
    {"ConnectSucceeded", [](FakeFtpServer& s) { AnonymousLogon(s).WaitForClientClose(); }, ConnectDefault, "1",
     kTypeReply},
    {"ConnectPassive",
     [](FakeFtpServer& s) {
       // PASV goes out after TYPE, within Connect itself, so its 227 is the reply that remains.
       AnonymousLogon(s).Expect("PASV").Send("227 Entering Passive Mode (127,0,0,1,4,1).\r\n").WaitForClientClose();
     },
     [](TestObject& o, uint16_t port) {
       ConnectArgs args(port);
       args.passive = VI4(1);
       return Flag(args(o));
     },
     "1", "227 Entering Passive Mode (127,0,0,1,4,1)."},
    {"ConnectTypeRejected",
     [](FakeFtpServer& s) { AnonymousLogon(s, "TYPE I", "504 Type not implemented").WaitForClientClose(); },
     ConnectDefault, "1", "504 Type not implemented"},
    {"GetCurrentDirectory",
     [](FakeFtpServer& s) {
       AnonymousLogon(s).Expect("PWD").Send("257 \"/home/ftp\" is the current directory\r\n").WaitForClientClose();
     },
     [](TestObject& o, uint16_t port) {
       // Connect gets a statement of its own because the operands of + may be evaluated in either
       // order; in a single expression PWD could go out before the logon. Later cases split the
       // calls in the same way.
       const std::string connected = ConnectDefault(o, port);
       return connected + GetCurrentDirectory(o);
     }, "1/home/ftp",
     "/home/ftp"},
    {"GetCurrentDirectoryNoQuotes",
     [](FakeFtpServer& s) {
       // With no quote to start from, the whole reply line comes back as the directory. There is
       // no separate error here, so a caller tells a refusal from a path by its text.
       AnonymousLogon(s).Expect("PWD").Send("550 No current directory\r\n")
           .WaitForClientClose();
     },
     [](TestObject& o, uint16_t port) {
       const std::string connected = ConnectDefault(o, port);
       return connected + GetCurrentDirectory(o);
     },
     "1550 No current directory", "550 No current directory"},
    {"GetCurrentDirectoryOneQuote",
     [](FakeFtpServer& s) { AnonymousLogon(s).Expect("PWD").Send("257 \"/odd dir\r\n").WaitForClientClose(); },
     [](TestObject& o, uint16_t port) {
       // With an opening quote but no closing one, the path runs to the end of the line.
       const std::string connected = ConnectDefault(o, port);
       return connected + GetCurrentDirectory(o);
     }, "1/odd dir",
     "/odd dir"},
    {"GetCurrentDirectoryDoubledQuote",
     [](FakeFtpServer& s) {
       // Read from the opening quote: /a, then a doubled quote that stands for one, b, another
       // doubled quote, and the single quote after it ends the name. The result is /a"b".
       AnonymousLogon(s).Expect("PWD").Send("257 \"/a\"\"b\"\"\" is current\r\n").WaitForClientClose();
     },
     [](TestObject& o, uint16_t port) {
       const std::string connected = ConnectDefault(o, port);
       return connected + GetCurrentDirectory(o);
     },
     "1/a\"b\"", "/a\"b\""},
    {"GetCurrentDirectoryEmptyReply",
     [](FakeFtpServer& s) { AnonymousLogon(s).Expect("PWD").Send("\r\n").WaitForClientClose(); },
     [](TestObject& o, uint16_t port) {
       const std::string connected = ConnectDefault(o, port);
       return connected + GetCurrentDirectory(o);
     }, "1", ""},
    {"SetCurrentDirectoryAccepted",
     [](FakeFtpServer& s) { AnonymousLogon(s).Expect("CWD pub").Send("250 Okay.\r\n").WaitForClientClose(); },
     [](TestObject& o, uint16_t port) {
       const std::string connected = ConnectDefault(o, port);
       return connected + Flag(SetCurrentDirectory(o, u"pub"));
     },
     "11", "250 Okay."},
    {"SetCurrentDirectoryRefused",
     [](FakeFtpServer& s) {
       AnonymousLogon(s).Expect("CWD nope").Send("550 No such directory\r\n")
           .WaitForClientClose();
     },
     [](TestObject& o, uint16_t port) {
       const std::string connected = ConnectDefault(o, port);
       return connected + Flag(SetCurrentDirectory(o, u"nope"));
     },
     "10", "550 No such directory"},
    {"SetCurrentDirectoryEmptyKeepsTheBlank",
     [](FakeFtpServer& s) { AnonymousLogon(s).Expect("CWD ").Send("501 Missing argument\r\n").WaitForClientClose(); },
     [](TestObject& o, uint16_t port) {
       // Empty text is passed on, not refused: the line is CWD and a blank, and the server judges
       // it.
       const std::string connected = ConnectDefault(o, port);
       return connected + Flag(SetCurrentDirectory(o, u""));
     },
     "10", "501 Missing argument"},
    {"ExecuteCommand",
     [](FakeFtpServer& s) { AnonymousLogon(s).Expect("SITE CHMOD 644 x").Send("200 done\r\n").WaitForClientClose(); },
     [](TestObject& o, uint16_t port) {
       const std::string connected = ConnectDefault(o, port);
       return connected + ExecuteCommand(o, u"SITE CHMOD 644 x");
     },
     "1200 done", "200 done"},
    {"ExecuteCommandMultiLine",
     [](FakeFtpServer& s) {
       // A multi-line reply ends at the line that has the code followed by a blank. "214-more" has
       // the code but a hyphen, so reading goes on to "214 Help OK.".
       AnonymousLogon(s).Expect("HELP").Send("214-Commands:\r\n USER PASS\r\n214-more\r\n214 Help OK.\r\n")
           .WaitForClientClose();
     },
     [](TestObject& o, uint16_t port) {
       const std::string connected = ConnectDefault(o, port);
       return connected + ExecuteCommand(o, u"HELP");
     },
     "1214 Help OK.", "214 Help OK."},
    {"CloseKeepsTheReplyBeforeIt",
     [](FakeFtpServer& s) {
       AnonymousLogon(s).Expect("PWD").Send("257 \"/\" is current\r\n").Expect("QUIT").Send("221 Bye\r\n")
           .WaitForClientClose();
     },
     [](TestObject& o, uint16_t port) {
       const std::string connected = ConnectDefault(o, port);
       const std::string before = connected + GetCurrentDirectory(o);
       // The 221 to QUIT is not read, so it cannot become ReturnMessage. What remains is the whole
       // 257 line and not the "/" that GetCurrentDirectory leaves there: after Close the text is
       // again the reply as it was received.
       Close(o);
       EXPECT_FALSE(o.client().ControlSocket()) << "Close closes the control connection";
       return before;
     },
     "1/", "257 \"/\" is current"},
    {"ReturnMessageChangesNothing", [](FakeFtpServer& s) { AnonymousLogon(s).WaitForClientClose(); },
     [](TestObject& o, uint16_t port) {
       const std::string connected = ConnectDefault(o, port);
       const std::string first = ReturnMessage(o);
       return connected + first + "|" + ReturnMessage(o);
     },
     std::string("1") + kTypeReply + "|" + kTypeReply, kTypeReply},
    {"RefusedForLineBreak", [](FakeFtpServer& s) { AnonymousLogon(s).WaitForClientClose(); },
     [](TestObject& o, uint16_t port) {
       // No CWD is scripted: the line break stops the call before anything is sent, and the reply
       // to TYPE stays.
       const std::string connected = ConnectDefault(o, port);
       return connected + Flag(SetCurrentDirectory(o, u"a\nb"));
     },
     "10", kTypeReply},
};

class Operations : public ::testing::TestWithParam<OperationCase> {};

TEST_P(Operations, SendResultAndReturnMessage) {
  const OperationCase& c = GetParam();
  FakeFtpServer srv;
  StartScripted(srv, c.script);
  {
    // The inner block ends the object's life before Verify, since the script's last step waits for
    // the connection to close.
    ObjectPtr object = NewObject();
    EXPECT_EQ(c.act(*object, srv.port()), c.result);
    EXPECT_EQ(ReturnMessage(*object), c.returnMessage);
  }  // destroying the object closes the connection without QUIT
  // NothingYet has no script, so there is no server run to verify.
  if (c.script) {
    EXPECT_TRUE(srv.Verify());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Operations, ::testing::ValuesIn(kOperations),
                         CaseName);

TEST(Operations, GetCurrentDirectoryLeavesTheWholeLineInTheEngine) {
  FakeFtpServer srv;
  AnonymousLogon(srv).Expect("PWD").Send("257 \"/x\" is current\r\n").WaitForClientClose().Start();
  {
    ObjectPtr object = NewObject();
    ASSERT_EQ(ConnectArgs(srv.port())(*object), 1);
    EXPECT_EQ(GetCurrentDirectory(*object), "/x");
    // Taking the path out changes ReturnMessage alone. The engine keeps the reply as received, and
    // that is the line ReturnMessage shows again after Close.
    EXPECT_EQ(object->client().LastReply(), "257 \"/x\" is current");
  }
  EXPECT_TRUE(srv.Verify());
}

// A directory name in bytes that are no UTF-8 (Latin-1 here) goes back to
// the server exactly as it came.
TEST(Operations, NameFromTheServerGoesBackUnchanged) {
  FakeFtpServer srv;
  AnonymousLogon(srv).Expect("PWD").Send("257 \"/caf\xe9 \x80\xff\" is current\r\n");
  srv.Expect("CWD /caf\xe9 \x80\xff").Send("250 ok\r\n").WaitForClientClose().Start();
  {
    ObjectPtr object = NewObject();
    ASSERT_EQ(ConnectArgs(srv.port())(*object), 1);
    // The BSTR goes straight from one call to the next, without a detour through the std::string
    // helpers, so the test covers the object's own conversion in both directions. Bytes such as
    // 0xff cannot occur in UTF-8, so a plain UTF-8 decoder would lose them.
    BSTR directory = nullptr;
    ASSERT_EQ(object->GetCurrentDirectory(&directory), S_OK);
    LONG changed = -7;
    EXPECT_EQ(object->SetCurrentDirectory(directory, &changed), S_OK);
    SysFreeString(directory);
    EXPECT_EQ(changed, 1);
  }
  EXPECT_TRUE(srv.Verify());
}

// A command answered twice leaves every later reply one behind until an
// empty command collects the extra one.
TEST(Operations, ExtraReplyStaysUnreadUntilCollected) {
  FakeFtpServer srv;
  AnonymousLogon(srv)
      .Expect("STAT x")
      .Send("150 first\r\n226 second\r\n")
      .Expect("NOOP")
      .Send("200 noop\r\n")
      .WaitForClientClose()
      .Start();
  {
    ObjectPtr object = NewObject();
    ASSERT_EQ(ConnectArgs(srv.port())(*object), 1);
    // Both replies arrive for the one command, but a call reads one. The 226 waits in the stream
    // and is taken as the answer to NOOP, whose own 200 then waits in turn.
    EXPECT_EQ(ExecuteCommand(*object, u"STAT x"), "150 first");
    EXPECT_EQ(ExecuteCommand(*object, u"NOOP"), "226 second");
    EXPECT_EQ(ExecuteCommand(*object, u""), "200 noop") << "the empty command sends nothing, reads one reply";
  }
  EXPECT_TRUE(srv.Verify());
}

TEST(Operations, ConnectWhileConnectedQuitsTheOldConnection) {
  FakeFtpServer srv;
  // QUIT gets no scripted reply, as the client does not read one. NextSession then has the server
  // take a second connection, where the 230 right after USER means that no password is asked for.
  AnonymousLogon(srv).Expect("QUIT").NextSession();
  srv.Send("220 again\r\n")
      .Expect("USER bob")
      .Send("230 in\r\n")
      .Expect("TYPE A")
      .Send("200 ascii\r\n")
      .WaitForClientClose()
      .Start();
  {
    ObjectPtr object = NewObject();
    ASSERT_EQ(ConnectArgs(srv.port())(*object), 1);
    ConnectArgs second(srv.port());
    second.username = VText(second.text("bob"));
    second.transfertype = VText(second.text("text"));
    EXPECT_EQ(second(*object), 1);
    EXPECT_EQ(ReturnMessage(*object), "200 ascii");
  }
  EXPECT_TRUE(srv.Verify());
  EXPECT_EQ(srv.controlConnections(), 2);
}

TEST(Operations, CloseThenConnectAgain) {
  FakeFtpServer srv;
  AnonymousLogon(srv).Expect("QUIT").NextSession();
  AnonymousLogon(srv).WaitForClientClose().Start();
  {
    ObjectPtr object = NewObject();
    ASSERT_EQ(ConnectArgs(srv.port())(*object), 1);
    Close(*object);
    EXPECT_EQ(ConnectArgs(srv.port())(*object), 1);
  }
  EXPECT_TRUE(srv.Verify());
}

// Without a control connection the engine's exchanges fail, the reply text
// stays what it was and no older reply comes back as if it answered.
TEST(Operations, WithoutConnectionNothingChanges) {
  // ReturnMessage starts empty and the failed calls leave it so. The empty command, which
  // elsewhere reads one waiting reply, has to come back empty too, as there is no connection to
  // read from.
  ObjectPtr fresh = NewObject();
  EXPECT_EQ(GetCurrentDirectory(*fresh), "");
  EXPECT_EQ(SetCurrentDirectory(*fresh, u"x"), 0);
  EXPECT_EQ(ExecuteCommand(*fresh, u"NOOP"), "");
  EXPECT_EQ(ExecuteCommand(*fresh, u""), "");
  Close(*fresh);
  EXPECT_EQ(ReturnMessage(*fresh), "");

  FakeFtpServer srv;
  AnonymousLogon(srv).Expect("PWD").Send("257 \"/d\" here\r\n").Expect("QUIT").WaitForClientClose().Start();
  ObjectPtr closed = NewObject();
  ASSERT_EQ(ConnectArgs(srv.port())(*closed), 1);
  EXPECT_EQ(GetCurrentDirectory(*closed), "/d");
  Close(*closed);
  // Verify can run while the object still lives: Close has already sent QUIT and shut the
  // connection, and the calls after it reach no server.
  EXPECT_TRUE(srv.Verify());
  EXPECT_EQ(ReturnMessage(*closed), "257 \"/d\" here");
  EXPECT_EQ(SetCurrentDirectory(*closed, u"y"), 0);
  EXPECT_EQ(ReturnMessage(*closed), "257 \"/d\" here");
  EXPECT_EQ(ExecuteCommand(*closed, u"NOOP"), "");
  // The failure gives "" to the caller but does not store it, so the 257 line survives in
  // ReturnMessage.
  EXPECT_EQ(GetCurrentDirectory(*closed), "");
  EXPECT_EQ(ReturnMessage(*closed), "257 \"/d\" here");
}

// A connection that broke under the object: the command goes nowhere or
// gets no answer, and the reply before must not pass for one.
TEST(Operations, BrokenConnectionHandsBackNoOldReply) {
  // After the reset nothing more is expected from the client, unlike after an orderly end of
  // stream. In both cases no reply arrives, so both calls have to give empty text.
  const std::function<void(FakeFtpServer&)> breaks[] = {
      // The peer's end of the stream: both commands still go out.
      [](FakeFtpServer& s) { s.Close().Expect("NOOP").Expect("PWD"); },
      [](FakeFtpServer& s) { s.Reset(); },
  };
  for (const auto& broken : breaks) {
    FakeFtpServer srv;
    // A 226 reads like a plausible answer to a later command, so handing it back by mistake would
    // look like success. ReturnMessage may still show it; the results of the calls may not.
    AnonymousLogon(srv, "TYPE I", "226 Transfer complete.");
    broken(srv);
    srv.Start();
    ObjectPtr object = NewObject();
    ASSERT_EQ(ConnectArgs(srv.port())(*object), 1);
    EXPECT_EQ(ExecuteCommand(*object, u"NOOP"), "");
    EXPECT_EQ(GetCurrentDirectory(*object), "");
    EXPECT_EQ(ReturnMessage(*object), "226 Transfer complete.");
    EXPECT_TRUE(srv.Verify());
  }
}

TEST(Operations, NullResultPointerIsRefused) {
  ObjectPtr object = NewObject();
  // Port 1 is not reached: the null result pointer is refused before anything is opened, as the
  // check of ControlSocket at the end confirms.
  ConnectArgs args(1);
  UniqueBstr text = MakeBstr(u"x");
  EXPECT_EQ(args.Call(*object, nullptr), E_POINTER);
  EXPECT_EQ(object->GetCurrentDirectory(nullptr), E_POINTER);
  EXPECT_EQ(object->ExecuteCommand(text.get(), nullptr), E_POINTER);
  EXPECT_EQ(object->get_ReturnMessage(nullptr), E_POINTER);
  EXPECT_EQ(object->SetCurrentDirectory(text.get(), nullptr), E_POINTER);
  EXPECT_FALSE(object->client().ControlSocket());
}

// --- Connect: how its arguments are read --------------------------------------

struct ConnectCase {
  const char* name;
  std::function<void(ConnectArgs&, uint16_t port)> set;
  // The defaults are what an untouched ConnectArgs sends, so a case names just what its change
  // affects.
  std::string user = "USER anonymous";
  std::string type = "TYPE I";
  bool pasv = false;
};
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

// Logon type 5 through the fake server as firewall, to a named target.
void ViaFirewall(ConnectArgs& a, uint16_t serverPort, VARIANT targetPort) {
  a.host = a.text("ftp.example.com");
  // The target shows up in USER as user@host:port, with the port reduced to sixteen bits. 70000
  // gives 4464 (70000 - 65536), and -1 gives 65535, as does True, which Automation stores as -1.
  // 65557 becomes 21, the FTP default, and is left out of the line.
  a.port = targetPort;
  a.fwhost = VText(a.text("127.0.0.1"));
  a.fwport = VI4(serverPort + 65536);  // arrives as the server's port
  a.logontype = VI2(5);
}

// For the port cases success itself is the proof, since a wrong value would miss the fake server.
// A port of 50000 stored in a signed 16-bit value is -15536 and has to arrive as 50000 again, and
// so does 50000 + 65536.
const ConnectCase kConnects[] = {
    {"PortAsI4", [](ConnectArgs& a, uint16_t p) { a.port = VI4(p); }},
    {"PortAsNegativeI2", [](ConnectArgs& a, uint16_t p) { a.port = VI2(static_cast<SHORT>(p)); }},
    {"PortAbove65535IsReduced", [](ConnectArgs& a, uint16_t p) { a.port = VI4(p + 65536); }},
    {"PortAsDigits", [](ConnectArgs& a, uint16_t p) { a.port = VText(a.text(std::to_string(p))); }},
    {"PortAsReal", [](ConnectArgs& a, uint16_t p) { a.port = VR8(p + 0.25); }},
    {"PortByReference",
     [](ConnectArgs& a, uint16_t p) {
       // The value sits in the ConnectArgs because the VARIANT holds its address, which must stay
       // valid after this lambda returns and until Connect has read it.
       a.innerLong = p;
       a.port = VEmpty();
       a.port.vt = VT_BYREF | VT_I4;
       a.port.plVal = &a.innerLong;
     }},
    {"PortByVariantReference",
     [](ConnectArgs& a, uint16_t p) {
       // Here the reference leads to a whole VARIANT, so the type of the value is found in a
       // second step.
       a.inner[0] = VI4(p);
       a.port = VRef(&a.inner[0]);
     }},
    {"UserByVariantReference",
     [](ConnectArgs& a, uint16_t) {
       a.inner[0] = VText(a.text("bob"));
       a.username = VRef(&a.inner[0]);
     },
     "USER bob"},
    {"UserByStringReference",
     [](ConnectArgs& a, uint16_t) {
       a.innerText = a.text("carol");
       a.username = VEmpty();
       a.username.vt = VT_BYREF | VT_BSTR;
       a.username.pbstrVal = &a.innerText;
     },
     "USER carol"},
    {"UserAsInteger", [](ConnectArgs& a, uint16_t) { a.username = VI4(123); }, "USER 123"},
    {"UserCutAtNul", [](ConnectArgs& a, uint16_t) { a.username = VText(a.text(std::u16string(u"ab\0cd", 5))); },
     "USER ab"},
    {"UserNonAscii", [](ConnectArgs& a, uint16_t) { a.username = VText(a.text(u"j\u00f6rg")); },
     "USER j\xc3\xb6rg"},
    {"HostCutAtNul",
     [](ConnectArgs& a, uint16_t) { a.host = a.text(std::u16string(u"127.0.0.1\0\r\nQUIT", 17)); }},
    // Logon type 5 names the target port in its USER command, so the value
    // that arrives can be read there.
    {"TargetPortI2", [](ConnectArgs& a, uint16_t p) { ViaFirewall(a, p, VI2(2121)); },
     "USER anonymous@ftp.example.com:2121"},
    {"TargetPort40000", [](ConnectArgs& a, uint16_t p) { ViaFirewall(a, p, VI4(40000)); },
     "USER anonymous@ftp.example.com:40000"},
    {"TargetPort70000", [](ConnectArgs& a, uint16_t p) { ViaFirewall(a, p, VI4(70000)); },
     "USER anonymous@ftp.example.com:4464"},
    {"TargetPortMinusOne", [](ConnectArgs& a, uint16_t p) { ViaFirewall(a, p, VI2(-1)); },
     "USER anonymous@ftp.example.com:65535"},
    {"TargetPort21Reduced", [](ConnectArgs& a, uint16_t p) { ViaFirewall(a, p, VI4(65536 + 21)); },
     "USER anonymous@ftp.example.com"},
    {"TargetPortTrue", [](ConnectArgs& a, uint16_t p) { ViaFirewall(a, p, VBool(true)); },
     "USER anonymous@ftp.example.com:65535"},
    {"TypeTEXT", [](ConnectArgs& a, uint16_t) { a.transfertype = VText(a.text("TEXT")); }, "USER anonymous",
     "TYPE A"},
    {"TypeMixedCase", [](ConnectArgs& a, uint16_t) { a.transfertype = VText(a.text("TeXt")); }, "USER anonymous",
     "TYPE A"},
    {"TypeAscii", [](ConnectArgs& a, uint16_t) { a.transfertype = VText(a.text("ascii")); }},
    {"TypeBinary", [](ConnectArgs& a, uint16_t) { a.transfertype = VText(a.text("binary")); }},
    {"TypeEmpty", [](ConnectArgs& a, uint16_t) { a.transfertype = VText(a.text("")); }},
    {"TypeTextWithBlank", [](ConnectArgs& a, uint16_t) { a.transfertype = VText(a.text("text ")); }},
    {"PassiveTrue", [](ConnectArgs& a, uint16_t) { a.passive = VBool(true); }, "USER anonymous", "TYPE I", true},
    {"Passive256", [](ConnectArgs& a, uint16_t) { a.passive = VI4(256); }, "USER anonymous", "TYPE I", true},
    {"Passive65536IsOff", [](ConnectArgs& a, uint16_t) { a.passive = VI4(65536); }},
    {"PassiveEmptyIsOff", [](ConnectArgs& a, uint16_t) { a.passive = VEmpty(); }},
    {"PassiveByReference",
     [](ConnectArgs& a, uint16_t) {
       a.innerBool = VARIANT_TRUE;
       a.passive = VEmpty();
       a.passive.vt = VT_BYREF | VT_BOOL;
       a.passive.pboolVal = &a.innerBool;
     },
     "USER anonymous", "TYPE I", true},
};

class ConnectReads : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectReads, Arguments) {
  const ConnectCase& c = GetParam();
  FakeFtpServer srv;
  srv.Send("220 ready\r\n").Expect(c.user).Send("331 pw\r\n").ExpectAny().Send("230 in\r\n");
  srv.Expect(c.type).Send("200 type\r\n");
  // 256 turns passive mode on, but 65536 does not: its low sixteen bits are zero.
  if (c.pasv) srv.Expect("PASV").Send("227 Entering Passive Mode (127,0,0,1,4,1)\r\n");
  srv.WaitForClientClose().Start();
  {
    ObjectPtr object = NewObject();
    ConnectArgs args(srv.port());
    c.set(args, srv.port());
    // HostCutAtNul connects although a line break follows its NUL: the text is cut first, and what
    // is cut off does not count against it.
    EXPECT_EQ(args(*object), 1);
  }
  EXPECT_TRUE(srv.Verify());
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectReads, ::testing::ValuesIn(kConnects),
                         CaseName);

// A logon type that arrives above 8 (-1 arrives as 65535) fails before
// anything is opened.
TEST(ConnectReads, LogonTypeOutOfRangeOpensNothing) {
  FakeFtpServer srv;
  // No client is going to connect, so a short step timeout keeps the server from holding up the
  // test.
  srv.SetStepTimeout(std::chrono::milliseconds(300));
  srv.Send("220 nobody should read this\r\n").Start();
  for (const VARIANT type : {VI4(-1), VI4(9), VI4(65536 + 9)}) {
    ObjectPtr object = NewObject();
    ConnectArgs args(srv.port());
    args.logontype = type;
    EXPECT_EQ(args(*object), 0);
    EXPECT_EQ(ReturnMessage(*object), "");
    EXPECT_FALSE(object->client().ControlSocket());
  }
  // Finish and not Verify, as a greeting that nobody collects leaves the script incomplete.
  srv.Finish();
  EXPECT_EQ(srv.controlConnections(), 0);
}

// --- Refusals leave the session as it was ---------------------------------------

struct RefusalCase {
  const char* name;
  // Gives 0 when the call was refused: the result of Connect or SetCurrentDirectory itself, or the
  // length of the text that a command handed back.
  std::function<LONG(TestObject&, ConnectArgs&)> call;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The pointer to member picks which VARIANT of a to replace. value may point into storage that a
// holds, so a has to live until the call returns.
LONG ConnectWith(TestObject& o, ConnectArgs& a, VARIANT ConnectArgs::*field, VARIANT value) {
  a.*field = value;
  return a(o);
}

// Apart from the logon types at the end, two kinds of input are turned away: text with CR or LF,
// which would end the FTP command early and start another, and values that do not convert, such as
// null, a word for a port, or 1e12, which is too big for a LONG.
const RefusalCase kRefusals[] = {
    {"HostCR", [](TestObject& o, ConnectArgs& a) { a.host = a.text("127.0.0.1\r"); return a(o); }},
    {"HostLF", [](TestObject& o, ConnectArgs& a) { a.host = a.text("127.0.0.1\n"); return a(o); }},
    {"UserLF",
     [](TestObject& o, ConnectArgs& a) { return ConnectWith(o, a, &ConnectArgs::username, VText(a.text("a\nb"))); }},
    {"PasswordCR",
     [](TestObject& o, ConnectArgs& a) { return ConnectWith(o, a, &ConnectArgs::password, VText(a.text("p\r"))); }},
    {"AcctLF",
     [](TestObject& o, ConnectArgs& a) { return ConnectWith(o, a, &ConnectArgs::acct, VText(a.text("\nx"))); }},
    {"FwUserCRLF",
     [](TestObject& o, ConnectArgs& a) {
       return ConnectWith(o, a, &ConnectArgs::fwusername, VText(a.text("u\r\nQUIT")));
     }},
    {"FwPasswordLF",
     [](TestObject& o, ConnectArgs& a) { return ConnectWith(o, a, &ConnectArgs::fwpassword, VText(a.text("\n"))); }},
    {"PortNull", [](TestObject& o, ConnectArgs& a) { return ConnectWith(o, a, &ConnectArgs::port, VNull()); }},
    {"PortSkipped",
     [](TestObject& o, ConnectArgs& a) {
       // DISP_E_PARAMNOTFOUND in an error VARIANT is how Automation passes an argument the caller
       // left out. It is refused, not replaced by a default.
       return ConnectWith(o, a, &ConnectArgs::port, VError(DISP_E_PARAMNOTFOUND));
     }},
    {"PortWord", [](TestObject& o, ConnectArgs& a) { return ConnectWith(o, a, &ConnectArgs::port, VText(a.text("ftp"))); }},
    {"PassiveOverflow", [](TestObject& o, ConnectArgs& a) { return ConnectWith(o, a, &ConnectArgs::passive, VR8(1e12)); }},
    {"UserNullByReference",
     [](TestObject& o, ConnectArgs& a) {
       // The null is seen once the reference has been followed, so passing it by reference does
       // not get it through.
       a.inner[0] = VNull();
       return ConnectWith(o, a, &ConnectArgs::username, VRef(&a.inner[0]));
     }},
    {"TransferTypeSkipped",
     [](TestObject& o, ConnectArgs& a) {
       return ConnectWith(o, a, &ConnectArgs::transfertype, VError(DISP_E_PARAMNOTFOUND));
     }},
    {"DirectoryLF", [](TestObject& o, ConnectArgs&) { return SetCurrentDirectory(o, u"pub\n"); }},
    {"DirectoryCR", [](TestObject& o, ConnectArgs&) { return SetCurrentDirectory(o, u"\rpub"); }},
    // The text result's length: the refused command hands back "".
    {"CommandCRLF", [](TestObject& o, ConnectArgs&) { return LONG(ExecuteCommand(o, u"NOOP\r\nDELE f").size()); }},
    {"CommandLF", [](TestObject& o, ConnectArgs&) { return LONG(ExecuteCommand(o, u"\nNOOP").size()); }},
    {"CommandCR", [](TestObject& o, ConnectArgs&) { return LONG(ExecuteCommand(o, u"NOOP\r").size()); }},
    // A logon type that cannot log on does not cost the session.
    {"LogonTypeNine",
     [](TestObject& o, ConnectArgs& a) { return ConnectWith(o, a, &ConnectArgs::logontype, VI4(9)); }},
    {"LogonTypeMinusOne",
     [](TestObject& o, ConnectArgs& a) { return ConnectWith(o, a, &ConnectArgs::logontype, VI2(-1)); }},
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// The refused call sends nothing (the next command on the old connection is
// the next line the server sees), opens nothing and keeps ReturnMessage.
TEST_P(Refusals, SendNothingAndChangeNothing) {
  FakeFtpServer srv;
  AnonymousLogon(srv).Expect("NOOP").Send("200 still here\r\n").WaitForClientClose().Start();
  {
    ObjectPtr object = NewObject();
    ASSERT_EQ(ConnectArgs(srv.port())(*object), 1);
    // Fresh arguments for the same port: unchanged they would connect, so the refusal is due to
    // what the case alters.
    ConnectArgs args(srv.port());
    EXPECT_EQ(GetParam().call(*object, args), 0);
    EXPECT_EQ(ReturnMessage(*object), kTypeReply);
    EXPECT_EQ(ExecuteCommand(*object, u"NOOP"), "200 still here");
  }
  EXPECT_TRUE(srv.Verify());
  // An accepted Connect would have quit the old connection, as
  // ConnectWhileConnectedQuitsTheOldConnection shows. The refusal must therefore come before that
  // step, which leaves one connection in total.
  EXPECT_EQ(srv.controlConnections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(kRefusals),
                         CaseName);

// --- Construction and the marshaler ---------------------------------------------

TEST(Lifecycle, MarshalerIsAggregatedOnTheObject) {
  ObjectPtr object = NewObject();
  ASSERT_TRUE(object->hasMarshaler());
  EXPECT_EQ(ReturnMessage(*object), "") << "a new object's reply text is empty, not null";

  void* p = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IMarshal, &p), S_OK);
  auto* marshal = static_cast<IUnknown*>(p);
  EXPECT_EQ(object->refs(), 2u) << "the IMarshal counts on the object";
  void* identity = nullptr;
  ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, &identity), S_OK);
  // By COM's identity rule, asking an interface of the object for IUnknown must give the object's
  // own pointer. The cast names IFunctions to fix which base the pointer is compared through.
  EXPECT_EQ(identity, static_cast<IFunctions*>(object.get()));
  EXPECT_EQ(object->refs(), 3u);
  // Gives back the reference taken for identity, and the next line the one for IMarshal. Both land
  // in the object's own count, which goes from 3 down to 1.
  object->Release();
  marshal->Release();
  EXPECT_EQ(object->refs(), 1u);

  // Only IMarshal is ever handed to the marshaler: its IUnknown is not ours.
  void* none = &p;
  // none starts out non-null, so a null afterwards shows that the refusal cleared it.
  EXPECT_EQ(object->QueryMarshaler(IID_IUnknown, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(object->QueryMarshaler(IID_IMarshal, nullptr), E_POINTER);

  // Called by hand while ObjectPtr still holds its reference, so that the object can be asked once
  // more after the marshaler has gone.
  object->FinalRelease();
  EXPECT_FALSE(object->hasMarshaler());
  EXPECT_EQ(object->QueryInterface(IID_IMarshal, &p), E_NOINTERFACE);
}

TEST(Lifecycle, BoundaryTurnsExceptionsIntoResults) {
  // Guard runs a callable and turns what it throws into an HRESULT, because a C++ exception must
  // not cross a COM call. ran shows that the callable was really run.
  bool ran = false;
  EXPECT_EQ(TestObject::Guard([&] { ran = true; }), S_OK);
  EXPECT_TRUE(ran);
  // bad_alloc is a std::exception too, so it has to be told apart from the general case or it
  // would come out as E_FAIL.
  EXPECT_EQ(TestObject::Guard([] { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  EXPECT_EQ(TestObject::Guard([] { throw std::runtime_error("x"); }), E_FAIL);
}

}  // namespace
