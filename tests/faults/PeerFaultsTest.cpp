// A peer that fails or lies at every phase of a session: the operation
// fails cleanly with the reply text it should, the user's files stay as they
// were, nothing stays open, and the same object then works again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/faults/FaultFixture.h"

namespace {

using namespace objtest;
using namespace faulttest;
using transfertest::RandomBytes;
using transfertest::ReadFile;
using transfertest::ScratchDir;
using transfertest::WriteFile;
using std::chrono::milliseconds;

// The call a case judges. For Get and Put the test logs on first, so their scripts begin at the
// transfer's TYPE I; a Connect script has to supply the greeting and the logon itself.
enum class Op { Connect, Get, Put };

// One row of the matrix: what the peer does, and what the caller must see. Rows use designated
// initializers, so fields must be named in the order declared here, and those left out take their
// defaults.
struct PeerCase {
  const char* name;
  Op op;
  // Picks between PASV and PORT for a transfer and must agree with the script; Connect rows never
  // read it.
  bool passive = false;
  // The value the object hands back through its out parameter, 1 for success and 0 for failure.
  // The COM call itself is expected to return S_OK either way.
  LONG result;
  std::string message;  // ReturnMessage afterwards
  // The peer reset the control connection: it reads no QUIT.
  bool peerGone = false;
  // Length of the file an upload sends. Rows that break off in the middle raise it to 4 or 8 MiB,
  // because a small file could fit into the socket buffers and be gone before the peer acts.
  size_t uploadSize = 20000;
  // The default of zero makes the check pass trivially, since steady_clock never runs backwards.
  milliseconds atLeast = milliseconds(0);  // the call may not come back sooner
  std::string downloaded = {};             // a successful download's new contents
  // The peer's side. Transfer cases start after a good logon.
  std::function<void(FakeFtpServer&)> script;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PeerCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

// Content of the download target before each operation. A download that fails must leave exactly
// this behind, even when part or all of the data had already arrived.
const std::string kPrecious = "the user's own file\n";
// These strings are built at start-up and copied into kCases, also at start-up. Objects in one
// source file are initialized in the order of definition, so they have to stay above the table.
const std::string kPayload = FakeFtpServer::Pattern(9000);
// 1,048,576 bytes, sixteen times the 64 KiB that is kept of a line.
const std::string kMegabyte(1 << 20, 'm');
const std::string kCappedLine(64 * 1024, 'x');  // what the engine keeps of an endless line

// Passive data connection for "r.bin", after the logon.
FakeFtpServer& Pasv(FakeFtpServer& srv) {
  return srv.ListenPassive().Expect("TYPE I").Send("200 image\r\n").Expect("PASV").Send(
      "227 Entering Passive Mode ({PASV}).\r\n");
}
// Stops before the preliminary reply, so that each case can answer RETR with a 150, a refusal or
// garbage.
FakeFtpServer& Retr(FakeFtpServer& srv) { return Pasv(srv).Expect("RETR r.bin").AcceptData(); }
FakeFtpServer& Stor(FakeFtpServer& srv) { return Pasv(srv).Expect("STOR r.bin").AcceptData(); }
// Only the start of the PORT command is matched, because its last two numbers encode the port the
// client happens to listen on. No data connection is made here: a case adds ConnectActive, or
// leaves the client waiting to accept.
FakeFtpServer& Port(FakeFtpServer& srv, const char* command) {
  return srv.Expect("TYPE I").Send("200 image\r\n").ExpectPrefix("PORT 127,0,0,1,").Send("200 port\r\n").Expect(
      command);
}
// PASV answered with `reply`, then RETR, and no data connection may come.
std::function<void(FakeFtpServer&)> HostilePasv(std::string reply) {
  // The reply is captured by value because the script runs long after this function has returned;
  // a reference to the parameter would dangle.
  return [reply](FakeFtpServer& s) {
    // A reply with both parentheses in any order gets past the PASV step, so RETR still follows
    // although no usable port was given. The 425 answering it is then the text the caller sees.
    s.ListenPassive().Expect("TYPE I").Send("200 image\r\n").Expect("PASV").Send(reply + "\r\n");
    s.Expect("RETR r.bin").ExpectNoDataConnection().Send("425 no data connection\r\n");
  };
}
// A full passive download of kPayload whose preliminary and closing replies
// are written by send.
std::function<void(FakeFtpServer&)> DownloadWith(std::function<void(FakeFtpServer&)> prelim,
                                                  std::function<void(FakeFtpServer&)> closing) {
  // Both parts are copied into the script. They differ in when they run: prelim while the data
  // connection is open and empty, closing once all 9000 bytes are sent and the connection is
  // closed.
  return [prelim, closing](FakeFtpServer& s) {
    Retr(s);
    prelim(s);
    s.SendData(kPayload).CloseData();
    closing(s);
  };
}

// Each row's name becomes part of a test name, so it must be unique and made of letters and
// digits. A script lists only the steps peculiar to the case; the test adds the logon before it
// and the QUIT after it.
const PeerCase kCases[] = {
    // --- The peer goes away: control connection, during logon -------------
    {.name = "CloseBeforeGreeting", .op = Op::Connect, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) { s.Close(); }},
    {.name = "ResetBeforeGreeting", .op = Op::Connect, .result = 0, .message = "", .peerGone = true,
     .script = [](FakeFtpServer& s) { s.Reset(); }},
    // A greeting cut by the end of the stream still reads as a line.
    {.name = "CloseInsideGreetingLine", .op = Op::Connect, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) { s.Send("220 hel").Close().Expect("USER anonymous"); }},
    {.name = "ResetInsideGreetingLine", .op = Op::Connect, .result = 0, .message = "220 hel", .peerGone = true,
     .script = [](FakeFtpServer& s) { s.Send("220 hel").Reset(); }},
    {.name = "CloseInsideMultiLineGreeting", .op = Op::Connect, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) { s.Send("220-welcome\r\n221 other code\r\n 220 shifted\r\n220\r\n").Close(); }},
    {.name = "ResetInsideMultiLineGreeting", .op = Op::Connect, .result = 0, .message = "", .peerGone = true,
     .script = [](FakeFtpServer& s) { s.Send("220-welcome\r\n220-more\r\n").Reset(); }},
    {.name = "CloseAfterUser", .op = Op::Connect, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) { s.Send("220 hi\r\n").Expect("USER anonymous").Close(); }},
    {.name = "ResetAfterUser", .op = Op::Connect, .result = 0, .message = "", .peerGone = true,
     .script = [](FakeFtpServer& s) { s.Send("220 hi\r\n").Expect("USER anonymous").Reset(); }},
    {.name = "CloseAfterPass", .op = Op::Connect, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) {
       // The 331 is what makes the client send PASS; the rows that answer USER with 230 skip that
       // step.
       s.Send("220 hi\r\n").Expect("USER anonymous").Send("331 pw\r\n").Expect("PASS guest@example.com").Close();
     }},

    // --- 421 wherever a reply is due ----------------------------------------
    {.name = "Greeting421", .op = Op::Connect, .result = 0, .message = "421 too many users",
     .script = [](FakeFtpServer& s) { s.Send("421 too many users\r\n").Close(); }},
    {.name = "User421", .op = Op::Connect, .result = 0, .message = "421 bye",
     .script = [](FakeFtpServer& s) { s.Send("220 hi\r\n").Expect("USER anonymous").Send("421 bye\r\n").Close(); }},
    // The logon is what Connect reports; the TYPE reply is only the text.
    {.name = "Type421AfterLogon", .op = Op::Connect, .result = 1, .message = "421 bye",
     .script = [](FakeFtpServer& s) {
       // The client sends QUIT even after this 421, because the logon counted as good; the
       // script's end expects it like in any other row.
       s.Send("220 hi\r\n").Expect("USER anonymous").Send("230 in\r\n").Expect("TYPE I").Send("421 bye\r\n").Close();
     }},
    {.name = "TransferType421", .op = Op::Get, .passive = true, .result = 0, .message = "421 idle too long",
     .script = [](FakeFtpServer& s) { s.Expect("TYPE I").Send("421 idle too long\r\n").Close(); }},
    {.name = "Pasv421", .op = Op::Get, .passive = true, .result = 0, .message = "421 bye",
     .script = [](FakeFtpServer& s) {
       // The 421 stands where a 227 was due, and no RETR may follow it: the next command the
       // script accepts is QUIT.
       s.Expect("TYPE I").Send("200 image\r\n").Expect("PASV").Send("421 bye\r\n").Close();
     }},
    {.name = "Retr421", .op = Op::Get, .passive = true, .result = 0, .message = "421 bye",
     .script = [](FakeFtpServer& s) { Retr(s).Send("421 bye\r\n").Close(); }},
    {.name = "Closing421", .op = Op::Get, .passive = true, .result = 0, .message = "421 bye",
     .script = [](FakeFtpServer& s) {
       // All 9000 bytes arrive and the data connection ends in order, yet the download counts as
       // failed because the closing reply is not a success. The target must still hold its old
       // content.
       Retr(s).Send("150 go\r\n").SendData(kPayload).CloseData().Send("421 bye\r\n").Close();
     }},
    {.name = "Stor421", .op = Op::Put, .passive = true, .result = 0, .message = "421 bye",
     .script = [](FakeFtpServer& s) { Stor(s).Send("421 bye\r\n").Close(); }},
    {.name = "ActiveAccept421", .op = Op::Get, .passive = false, .result = 0, .message = "421 shutting down",
     .script = [](FakeFtpServer& s) {
       // No ConnectActive follows the 150, so the client is waiting for a connection that never
       // comes. It has to watch the control connection at the same time to see the 421.
       Port(s, "RETR r.bin").Send("150 go\r\n").Send("421 shutting down\r\n").Close();
     }},

    // --- The peer goes away around the data ---------------------------------
    {.name = "GetCloseAfterPreliminary", .op = Op::Get, .passive = true, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) { Retr(s).Send("150 go\r\n").Close().CloseData(); }},
    {.name = "GetResetAfterPreliminary", .op = Op::Get, .passive = true, .result = 0, .message = "", .peerGone = true,
     .script = [](FakeFtpServer& s) { Retr(s).Send("150 go\r\n").Reset().ResetData(); }},
    {.name = "GetCloseInsideData", .op = Op::Get, .passive = true, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) { Retr(s).Send("150 go\r\n").SendDataPattern(5000).Close().CloseData(); }},
    {.name = "GetDataResetInsideData", .op = Op::Get, .passive = true, .result = 0, .message = "426 reset",
     .script = [](FakeFtpServer& s) {
       // The 5000 bytes received before the reset must not reach the target. The client still
       // reads the reply that follows on the control connection, and that gives the message.
       Retr(s).Send("150 go\r\n").SendDataPattern(5000).ResetData().Send("426 reset\r\n");
     }},
    {.name = "GetCloseBeforeClosingReply", .op = Op::Get, .passive = true, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) { Retr(s).Send("150 go\r\n").SendData(kPayload).CloseData().Close(); }},
    {.name = "GetResetBeforeClosingReply", .op = Op::Get, .passive = true, .result = 0, .message = "", .peerGone = true,
     .script = [](FakeFtpServer& s) { Retr(s).Send("150 go\r\n").SendData(kPayload).CloseData().Reset(); }},
    {.name = "PutCloseAfterPreliminary", .op = Op::Put, .passive = true,
     .result = 0, .message = "", .uploadSize = 4 << 20,
     .script = [](FakeFtpServer& s) { Stor(s).Send("150 go\r\n").Close().ResetData(); }},
    {.name = "PutDataResetInsideData", .op = Op::Put, .passive = true,
     .result = 0, .message = "426 reset", .uploadSize = 4 << 20,
     .script = [](FakeFtpServer& s) {
       // The peer takes 5000 of the 4,194,304 bytes and then resets. The failed write must not
       // hide the 426 sent after it.
       Stor(s).Send("150 go\r\n").ReceiveData(5000).ResetData().Send("426 reset\r\n");
     }},
    {.name = "PutResetInsideData", .op = Op::Put, .passive = true,
     .result = 0, .message = "", .peerGone = true, .uploadSize = 4 << 20,
     .script = [](FakeFtpServer& s) { Stor(s).Send("150 go\r\n").ReceiveData(5000).Reset().ResetData(); }},
    {.name = "PutCloseBeforeClosingReply", .op = Op::Put, .passive = true, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) { Stor(s).Send("150 go\r\n").ReceiveDataToEnd().Close(); }},
    {.name = "PutResetBeforeClosingReply", .op = Op::Put, .passive = true, .result = 0, .message = "", .peerGone = true,
     .script = [](FakeFtpServer& s) { Stor(s).Send("150 go\r\n").ReceiveDataToEnd().Reset(); }},
    // The server that cannot connect back, or gives up, says so while we wait to accept.
    {.name = "ActiveAccept425", .op = Op::Get, .passive = false,
     .result = 0, .message = "425 can't open data connection",
     .script = [](FakeFtpServer& s) {
       Port(s, "RETR r.bin").Send("150 go\r\n").Send("425 can't open data connection\r\n");
     }},
    {.name = "ActiveUploadAccept425", .op = Op::Put, .passive = false,
     .result = 0, .message = "425 can't open data connection",
     .script = [](FakeFtpServer& s) {
       // An upload in active mode waits to accept just as a download does, and must notice the
       // refusal in the same way.
       Port(s, "STOR r.bin").Send("150 go\r\n").Send("425 can't open data connection\r\n");
     }},
    {.name = "ActiveAcceptPeerCloses", .op = Op::Get, .passive = false, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) { Port(s, "RETR r.bin").Send("150 go\r\n").Close(); }},
    {.name = "ActiveAcceptPeerResets", .op = Op::Get, .passive = false, .result = 0, .message = "", .peerGone = true,
     .script = [](FakeFtpServer& s) { Port(s, "RETR r.bin").Send("150 go\r\n").Reset(); }},

    // --- Refusals during an upload ------------------------------------------
    {.name = "Upload552ThenDrop", .op = Op::Put, .passive = true,
     .result = 0, .message = "552 quota exceeded", .uploadSize = 4 << 20,
     .script = [](FakeFtpServer& s) {
       // Here the refusal is sent before the data connection breaks; in the next row it is sent
       // after. Either order must report the server's text rather than a bare connection error.
       Stor(s).Send("150 go\r\n").ReceiveData(5000).Send("552 quota exceeded\r\n").ResetData();
     }},
    {.name = "Upload452AfterDrop", .op = Op::Put, .passive = true,
     .result = 0, .message = "452 disk full", .uploadSize = 4 << 20,
     .script = [](FakeFtpServer& s) {
       Stor(s).Send("150 go\r\n").ReceiveData(5000).CloseData().Send("452 disk full\r\n");
     }},
    {.name = "Upload552AfterAllData", .op = Op::Put, .passive = true, .result = 0, .message = "552 too big",
     .script = [](FakeFtpServer& s) { Stor(s).Send("150 go\r\n").ReceiveDataToEnd().Send("552 too big\r\n"); }},
    // Accepts the data connection, never reads, drops it later: the upload
    // waits that long and then fails.
    {.name = "UploadPeerNeverReads", .op = Op::Put, .passive = true,
     .result = 0, .message = "426 gave up", .uploadSize = 8 << 20, .atLeast = milliseconds(400),
     .script = [](FakeFtpServer& s) {
       s.SetSlowDataReader(4096, milliseconds(0), 4096);
       // The pause and the row's atLeast belong together: the 426 leaves only after 400 ms, so the
       // call cannot rightly return sooner. Change one and the other has to follow.
       Stor(s).Send("150 go\r\n").Sleep(milliseconds(400)).ResetData().Send("426 gave up\r\n");
     }},

    // --- Replies that are not FTP -------------------------------------------
    {.name = "GarbageGreeting", .op = Op::Connect, .result = 0, .message = std::string("\x01\x02 garbage \x7f", 12),
     .script = [](FakeFtpServer& s) { s.Send(std::string("\x01\x02 garbage \x7f", 12) + "\r\n"); }},
    {.name = "BytesThatAreNoTextGreeting", .op = Op::Connect, .result = 0, .message = "??? ok",
     .script = [](FakeFtpServer& s) { s.Send("\xff\xfe\x80 ok\r\n"); }},
    // Text ends at a NUL on its way out to the caller.
    {.name = "NulBytesGreeting", .op = Op::Connect, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) { s.Send(std::string("\0\0\0 x\r\n", 7)); }},
    {.name = "NulInsideLastReplyLine", .op = Op::Connect, .result = 1, .message = "200 ok",
     .script = [](FakeFtpServer& s) {
       // The lengths are given because a plain literal would end at its NUL: 13 is "230 in", the
       // NUL, "side" and CR LF. The 230 still counts as a logon, and of the second reply only "200
       // ok" reaches the caller.
       s.Send("220 hi\r\n").Expect("USER anonymous").Send(std::string("230 in\0side\r\n", 13)).Expect("TYPE I").Send(
           std::string("200 ok\0 hidden\r\n", 16));
     }},
    {.name = "MegabyteGreetingLine", .op = Op::Connect,
     .result = 0, .message = ("530 " + kMegabyte).substr(0, 64 * 1024),
     .script = [](FakeFtpServer& s) {
       // The kept part of the refusal is "530 " and 65,532 letters, 65,536 bytes in all. The rest
       // of the oversized greeting has to be read and dropped up to its line end; left over, it
       // would be taken for the answer to USER.
       s.Send("220 " + kMegabyte + "\r\n").Expect("USER anonymous").Send("530 " + kMegabyte + "\r\n");
     }},
    {.name = "EndlessLine", .op = Op::Connect, .result = 0, .message = kCappedLine,
     .script = [](FakeFtpServer& s) { s.SendRepeated("x", 16 << 20).Close(); }},
    {.name = "EndlessMultiLineReply", .op = Op::Connect, .result = 0, .message = "",
     .script = [](FakeFtpServer& s) { s.Send("220-hello\r\n").SendRepeated("220-more\r\n", 8 << 20).Close(); }},
    {.name = "GreetingOneBytePerSegment", .op = Op::Connect, .result = 1, .message = "200 binary",
     .script = [](FakeFtpServer& s) {
       // The 31 bytes arrive one at a time, so a reply must be put together across many reads. The
       // middle line has no code and does not end the reply; only "220 " with the opening code and
       // a space does.
       s.SendSplit("220-multi\r\nline\r\n220 greeting\r\n", 1, milliseconds(1)).Expect("USER anonymous");
       s.SendSplit("230 in\r\n", 1, milliseconds(1)).Expect("TYPE I").Send("200 binary\r\n");
     }},
    {.name = "PreliminaryAndClosingOneBytePerSegment", .op = Op::Get, .passive = true,
     .result = 1, .message = "226 done", .downloaded = kPayload,
     .script = DownloadWith([](FakeFtpServer& s) { s.SendSplit("150 go\r\n", 1, milliseconds(1)); },
                            [](FakeFtpServer& s) { s.SendSplit("226-a\r\n226 done\r\n", 1, milliseconds(1)); })},
    {.name = "TwoRepliesInOneSegment", .op = Op::Get, .passive = true,
     .result = 1, .message = "226 done", .downloaded = kPayload,
     .script = [](FakeFtpServer& s) { Retr(s).SendData(kPayload).CloseData().Send("150 go\r\n226 done\r\n"); }},
    // --- Active mode: the data connection comes only from the server -------
    // A third host (127.0.0.2) connects first and offers other content; it
    // is closed unread and the server's own connection is taken.
    {.name = "ActiveForeignConnectionClosed", .op = Op::Get, .passive = false,
     .result = 1, .message = "226 done", .downloaded = kPayload,
     .script = [](FakeFtpServer& s) {
       Port(s, "RETR r.bin").Send("150 go\r\n").ConnectActive("127.0.0.2").SendData("INJECTED").ConnectActive();
       // Had the first connection been accepted, the target would hold "INJECTED" instead of
       // kPayload.
       s.SendData(kPayload).CloseData().Send("226 done\r\n");
     }},
    // The listener is on the control connection's local address only.
    {.name = "ActiveListensOnTheControlAddressOnly", .op = Op::Get, .passive = false,
     .result = 1, .message = "226 done", .downloaded = kPayload,
     .script = [](FakeFtpServer& s) {
       // The refusal is probed before the real connection is made, while the client is still
       // waiting to accept. Afterwards the listener may be closed, and a refusal would prove
       // nothing about its address.
       Port(s, "RETR r.bin").Send("150 go\r\n").ExpectActiveRefusedAt("127.0.0.2").ConnectActive();
       s.SendData(kPayload).CloseData().Send("226 done\r\n");
     }},
    {.name = "ActiveTwoRepliesInOneSegment", .op = Op::Get, .passive = false,
     .result = 1, .message = "226 done", .downloaded = kPayload,
     .script = [](FakeFtpServer& s) {
       // The 150 and the 226 may come out of a single read. The client must keep what follows the
       // first reply, or it would wait for a closing reply it has already received.
       Port(s, "RETR r.bin").ConnectActive().SendData(kPayload).CloseData().Send("150 go\r\n226 done\r\n");
     }},
    {.name = "GarbageAsPreliminaryReply", .op = Op::Get, .passive = true, .result = 0, .message = "\x01\x02\x03",
     .script = [](FakeFtpServer& s) { Retr(s).Send("\x01\x02\x03\r\n"); }},
    {.name = "GarbageAsClosingReply", .op = Op::Get, .passive = true, .result = 0, .message = "hello?",
     .script = DownloadWith([](FakeFtpServer& s) { s.Send("150 go\r\n"); },
                            [](FakeFtpServer& s) { s.Send("hello?\r\n"); })},
    {.name = "MultiLineClosingReplyThatNeverEnds", .op = Op::Get, .passive = true, .result = 0, .message = "",
     .script = DownloadWith([](FakeFtpServer& s) { s.Send("150 go\r\n"); },
                            [](FakeFtpServer& s) { s.Send("226-a\r\n").SendRepeated("226-b\r\n", 1 << 20).Close(); })},

    // --- Hostile PASV replies: the address is never followed -----------------
    {.name = "PasvPrivateAddress", .op = Op::Get, .passive = true,
     .result = 1, .message = "226 done", .downloaded = kPayload,
     .script = [](FakeFtpServer& s) {
       // The port is the real one but the address is not the fake server's. Success shows that the
       // client used the port and connected to the host it already talks to.
       s.ListenPassive().Expect("TYPE I").Send("200 image\r\n").Expect("PASV").Send("227 (10,0,0,1,{PASVPORT})\r\n");
       s.Expect("RETR r.bin").AcceptData().Send("150 go\r\n").SendData(kPayload).CloseData().Send("226 done\r\n");
     }},
    {.name = "PasvPublicAddress", .op = Op::Get, .passive = true,
     .result = 1, .message = "226 done", .downloaded = kPayload,
     .script = [](FakeFtpServer& s) {
       s.ListenPassive().Expect("TYPE I").Send("200 image\r\n").Expect("PASV").Send("227 (8,8,8,8,{PASVPORT})\r\n");
       s.Expect("RETR r.bin").AcceptData().Send("150 go\r\n").SendData(kPayload).CloseData().Send("226 done\r\n");
     }},
    // Numbers over 255 are not checked: the port keeps its low 16 bits.
    {.name = "PasvNumbersOver255", .op = Op::Get, .passive = true,
     .result = 1, .message = "226 done", .downloaded = kPayload,
     .script = [](FakeFtpServer& s) {
       // Listening has to start before the next line, because the port is needed now, while the
       // reply text is being built.
       s.ListenPassive();
       const unsigned p = s.passivePort();
       // With port 40000 the two halves are 156 and 64, and the reply says 412 and 64. 412 * 256 +
       // 64 is 105536, whose low 16 bits are 40000 again, so the data connection still finds the
       // listener.
       s.Expect("TYPE I").Send("200 image\r\n").Expect("PASV").Send(
           "227 (300,400,500,600," + std::to_string((p >> 8) + 256) + "," + std::to_string(p & 255) + ")\r\n");
       s.Expect("RETR r.bin").AcceptData().Send("150 go\r\n").SendData(kPayload).CloseData().Send("226 done\r\n");
     }},
    {.name = "PasvPortZero", .op = Op::Get, .passive = true, .result = 0, .message = "425 no data connection",
     .script = HostilePasv("227 (127,0,0,1,0,0)")},
    {.name = "PasvParenthesesReversed", .op = Op::Get, .passive = true,
     .result = 0, .message = "425 no data connection",
     .script = HostilePasv("227 )127,0,0,1,4,1(")},
    {.name = "PasvEmptyParentheses", .op = Op::Get, .passive = true, .result = 0, .message = "425 no data connection",
     .script = HostilePasv("227 ()")},
    // Without both parentheses nothing more is sent.
    {.name = "PasvMissingParentheses", .op = Op::Get, .passive = true,
     .result = 0, .message = "227 Entering Passive Mode 127,0,0,1,4,1",
     .script = [](FakeFtpServer& s) {
       // The 227 itself stays the last message. The script next accepts only QUIT, so a RETR sent
       // anyway would fail the case.
       s.Expect("TYPE I").Send("200 image\r\n").Expect("PASV").Send("227 Entering Passive Mode 127,0,0,1,4,1\r\n");
     }},
    {.name = "PasvOnlyOpening", .op = Op::Put, .passive = true, .result = 0, .message = "227 (127,0,0,1,4,1",
     .script = [](FakeFtpServer& s) {
       // The same check on the upload side, with a parenthesis that opens and never closes.
       s.Expect("TYPE I").Send("200 image\r\n").Expect("PASV").Send("227 (127,0,0,1,4,1\r\n");
     }},
};

// Carries no state: each row makes its own directory, object and server, so rows can run alone or
// in any order.
class PeerFaults : public ::testing::TestWithParam<PeerCase> {};

// Runs one row: set up files, queue the whole script, make the one call under test, then compare
// result, message, files and descriptors. The object lives through all of it, so that the last
// step can use it again.
TEST_P(PeerFaults, CleanFailureNothingLostNothingLeaked) {
  const PeerCase& c = GetParam();
  ScratchDir dir;
  const std::string target = dir / "target.bin";
  const std::string source = dir / "source.bin";
  const std::string upload = RandomBytes(c.uploadSize, 8);
  // Written for Connect and Put rows too, where it must simply stay untouched.
  WriteFile(target, kPrecious);
  WriteFile(source, upload);
  ObjectPtr object = NewObject();

  // Taken with the object already made and the server not yet built. The block below destroys the
  // server before the second count, so a difference comes from the object.
  const int fds = CountFds();
  {
    FakeFtpServer srv;
    // Steps are played in the order they are queued, so the logon goes in ahead of the row's
    // script and everything is in place before Start.
    if (c.op != Op::Connect) LoggedOn(srv);
    c.script(srv);
    // Close on the fake peer ends only its sending side for these purposes: it can still read, so
    // QUIT is expected even then. After a reset nothing can arrive, and waiting for QUIT would
    // fail the script.
    if (!c.peerGone) srv.Expect("QUIT").WaitForClientClose();
    srv.Start();
    if (c.op != Op::Connect) {
      // An ASSERT, because without a logon the checks that follow would say nothing about the
      // transfer.
      ASSERT_EQ(ConnectArgs(srv.port())(*object), 1);
    }

    // Started after the logon, so that atLeast measures only the call under test.
    const auto start = std::chrono::steady_clock::now();
    // Neither 0 nor 1, so a call that never sets its result cannot pass as a success or a failure.
    LONG result = -7;
    switch (c.op) {
      case Op::Connect: result = ConnectArgs(srv.port())(*object); break;
      case Op::Get: result = GetFile(*object, "r.bin", target, c.passive); break;
      case Op::Put: result = PutFile(*object, source, "r.bin", c.passive); break;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
    EXPECT_EQ(result, c.result);
    // Read before Close, which talks to the server again and could change the text.
    const std::string message = ReturnMessage(*object);
    // Not EXPECT_EQ: a mismatch could then print 64 KiB of text. The size and the first 80 bytes
    // are enough to tell what went wrong.
    EXPECT_TRUE(message == c.message) << "ReturnMessage (" << message.size() << " bytes): " << message.substr(0, 80);
    // Sends the QUIT the script is waiting for, so it must come before Verify.
    Close(*object);
    EXPECT_TRUE(srv.Verify());
  }

  // An empty downloaded stands for "the target keeps its old content", so a row cannot express a
  // successful download of an empty file.
  EXPECT_EQ(ReadFile(target), c.downloaded.empty() ? kPrecious : c.downloaded);
  EXPECT_TRUE(ReadFile(source) == upload);
  // The full list is compared, so a partial download left under any other name in the directory
  // fails the row.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"source.bin", "target.bin"})) << "a temporary file stayed";
  EXPECT_EQ(CountFds(), fds) << "descriptors left open";
  ExpectWorksAgain(*object, dir);
}

// The generator turns a row into a name such as
// Matrix/PeerFaults.CleanFailureNothingLostNothingLeaked/Pasv421, which can be given to
// --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Matrix, PeerFaults, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace

namespace {

// The server answers on the control connection while the data connection
// of a download stays open: a refusal ends the download at once (the data
// connection is held open and silent until QUIT), a completion does not
// stop the rest of the data from being read. The same for GetFile and the
// one-shot ExpressGetFile.
struct EarlyReply {
  const char* name;
  bool passive;
  // Without the final CR LF, which the test adds when sending; a reply of several lines carries
  // its inner line ends itself.
  std::string reply;
  LONG result;
  // Last and with a default, so the positional rows below can leave it out.
  bool oneShot = false;
};
void PrintTo(const EarlyReply& c, std::ostream* os) { *os << c.name; }

const EarlyReply kEarlyReplies[] = {
    {"Passive426", true, "426 transfer aborted", 0},
    {"Active451", false, "451 local error", 0},
    {"Passive550", true, "550 gone", 0},
    {"MultiLine426", true, "426-first\r\n426 aborted", 0},
    {"Passive226", true, "226 done", 1},
    {"Active226", false, "226 done", 1},
    {"OneShotPassive426", true, "426 transfer aborted", 0, true},
    {"OneShotActive550", false, "550 gone", 0, true},
    {"OneShotPassive226", true, "226 done", 1, true},
};

class DownloadWatchesControl : public ::testing::TestWithParam<EarlyReply> {};

// The peer sends a third of the file, answers on the control connection, and then either delivers
// the rest or goes silent. Both calls are judged by result, text, time taken and the target's
// content.
TEST_P(DownloadWatchesControl, ReplyWhileDataIsOpen) {
  const EarlyReply& c = GetParam();
  const bool completes = c.result == 1;
  // 3000 bytes go out before the reply and 6000 after it, so a client that stopped at the 226
  // would end up with a short file.
  const std::string first = kPayload.substr(0, 3000), rest = kPayload.substr(3000);
  ScratchDir dir;
  const std::string target = dir / "target.bin";
  WriteFile(target, kPrecious);
  ObjectPtr object = NewObject();
  const int fds = CountFds();
  {
    FakeFtpServer srv;
    if (c.oneShot)
      srv.Send("220 hi\r\n").Expect("USER anonymous").Send("230 in\r\n");
    else
      LoggedOn(srv);
    // Retr has already accepted the data connection, while Port leaves it to be made here, after
    // the 150.
    if (c.passive) Retr(srv).Send("150 go\r\n");
    else Port(srv, "RETR r.bin").Send("150 go\r\n").ConnectActive();
    // The pause lets the client take in the first part, so that the reply reaches it while it is
    // waiting for more data.
    srv.SendData(first).Sleep(milliseconds(100)).Send(c.reply + "\r\n");
    // For a refusal nothing more is queued: the data connection stays open without a byte or an
    // end, and only the reply can finish the download.
    if (completes) srv.Sleep(milliseconds(200)).SendData(rest).CloseData();
    srv.Expect("QUIT").WaitForClientClose().Start();
    // For "426-first\r\n426 aborted" this gives "426 aborted", the only line the caller sees. With
    // no line break rfind returns npos, and npos + 1 wraps to 0, which keeps the whole reply.
    const std::string last = c.reply.substr(c.reply.rfind('\n') + 1);
    const auto start = std::chrono::steady_clock::now();
    if (c.oneShot) {
      TextPool t;
      LONG got = -7;
      EXPECT_EQ(object->ExpressGetFile(t("127.0.0.1"), t("r.bin"), VEmpty(), VEmpty(), VI4(srv.port()),
                                       VI4(c.passive), VText(t(target)), VText(t("binary")), VI4(0), &got),
                S_OK);
      EXPECT_EQ(got, c.result);
      // The scripted pauses add up to 300 ms at most, so three seconds leaves room for a slow
      // machine and still catches a wait on the silent connection.
      EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000)) << "waited on the silent data";
      if (!completes) {
        BSTR why = nullptr;
        EXPECT_EQ(object->get_LastError(&why), S_OK);
        // Searched for rather than compared, so the error text may hold more than the server's
        // line.
        EXPECT_NE(A(Take(why)).find(last), std::string::npos);
      }
    } else {
      ASSERT_EQ(ConnectArgs(srv.port())(*object), 1);
      EXPECT_EQ(GetFile(*object, "r.bin", target, c.passive), c.result);
      EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000)) << "waited on the silent data";
      EXPECT_EQ(ReturnMessage(*object), last);
      Close(*object);
    }
    EXPECT_TRUE(srv.Verify());
  }
  EXPECT_TRUE(ReadFile(target) == (completes ? kPayload : kPrecious));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"target.bin"});
  EXPECT_EQ(CountFds(), fds);
  // After a one-shot row this is the first plain Connect the object makes, so it also shows that
  // the two ways of working do not disturb each other.
  ExpectWorksAgain(*object, dir);
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadWatchesControl, ::testing::ValuesIn(kEarlyReplies),
                         [](const auto& row) { return std::string(row.param.name); });

// A server that answers 552 in the middle of an upload has said it will
// read no more, even while it keeps the data connection open: the upload
// ends on that reply instead of waiting for the connection to drop.
TEST(PeerFaultsUpload, RefusalOnTheControlConnectionEndsABlockedUpload) {
  ScratchDir dir;
  const std::string source = dir / "source.bin";
  // 32 MiB, far more than the 5000 bytes the peer reads, so the client is stuck in the middle of
  // sending when the refusal arrives.
  WriteFile(source, RandomBytes(32 << 20, 9));
  ObjectPtr object = NewObject();
  const int fds = CountFds();
  {
    FakeFtpServer srv;
    LoggedOn(srv);
    Stor(srv).Send("150 go\r\n").ReceiveData(5000).Send("552 quota exceeded\r\n");
    // The data connection is held open for three seconds after the 552, which is what separates
    // the two possible reasons for the upload to end.
    srv.Sleep(milliseconds(3000)).ResetData().Expect("QUIT").WaitForClientClose();
    srv.SetStepTimeout(milliseconds(8000)).Start();
    ASSERT_EQ(ConnectArgs(srv.port())(*object), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PutFile(*object, source, "r.bin", true), 0);
    // The limit must stay below the three-second pause: an upload that ends only when the
    // connection drops takes at least that long and fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000)) << "waited for the drop";
    EXPECT_EQ(ReturnMessage(*object), "552 quota exceeded");
    Close(*object);
    // The client can be done while the script is still in its pause, so the script gets time to
    // run to its end before it is verified.
    EXPECT_TRUE(srv.Finish(std::chrono::seconds(10)));
    EXPECT_TRUE(srv.Verify());
  }
  // Counted after the block, when the server's own sockets are gone as well.
  EXPECT_EQ(CountFds(), fds);
}

}  // namespace
