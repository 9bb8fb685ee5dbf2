// The fake server checked against a raw-socket client, so the engine tests
// can trust what it sends, records and reports.

#include "tests/support/FakeFtpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testsupport::FakeFtpServer;
using Clock = std::chrono::steady_clock;

// A blocking loopback client whose every read has a deadline.
class RawClient {
public:
    RawClient() = default;
    explicit RawClient(uint16_t port) { Connect(port); }
    ~RawClient() { Close(); }

    // ASSERT_EQ returns from the function it stands in, so Connect and Send have to be void. A
    // failure is recorded, but the caller runs on.
    void Connect(uint16_t port) {
        // Lets one object be connected again without leaking its earlier descriptor.
        Close();
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(port);
        ASSERT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port " << port;
    }
    void Send(const std::string& bytes) {
        // The whole text must go in one call. MSG_NOSIGNAL turns writing to a closed connection
        // into an error instead of a SIGPIPE that would end the test program.
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // One receive; "" on end of stream, deadline or error (lastError tells).
    std::string ReceiveOnce(std::chrono::milliseconds deadline = 3s) {
        pollfd pfd{m_fd, POLLIN, 0};
        // A failing poll counts as a timeout too: both give ETIMEDOUT.
        if (::poll(&pfd, 1, static_cast<int>(deadline.count())) <= 0) {
            lastError = ETIMEDOUT;
            return {};
        }
        char buf[65536];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        // An empty result with 0 here is an orderly end of stream; a reset leaves ECONNRESET.
        lastError = n < 0 ? errno : 0;
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    // Everything up to the end of the stream, counting the receives it took.
    std::string ReceiveToEnd(int* receives = nullptr) {
        std::string all;
        for (;;) {
            // An empty part also comes from three seconds of silence or a reset, so a caller that
            // needs a real end of stream must check lastError as well.
            std::string part = ReceiveOnce();
            if (part.empty()) return all;
            all += part;
            if (receives) ++*receives;
        }
    }
    // Reads up to and including the next LF.
    std::string ReceiveLine() {
        std::string line;
        while (line.empty() || line.back() != '\n') {
            pollfd pfd{m_fd, POLLIN, 0};
            char c;
            // Taking one byte at a time leaves whatever follows the LF in the socket for the next
            // read. On a timeout or closed connection the partial line is returned, so a
            // comparison with the full line fails.
            if (::poll(&pfd, 1, 3000) <= 0 || ::recv(m_fd, &c, 1, 0) != 1) return line;
            line += c;
        }
        return line;
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        // Makes a second Close harmless: several cases close the client themselves before the
        // destructor does.
        m_fd = -1;
    }
    int fd() const { return m_fd; }

    // Port 0 is allowed too: bind then picks a free port, as the active upload below relies on.
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }

    // Set by ReceiveOnce, and so by ReceiveToEnd; ReceiveLine leaves it alone.
    int lastError = 0;

private:
    int m_fd = -1;
};

// Ends each line with a bar, so {"USER bob", "QUIT"} becomes "USER bob|QUIT|" and a mismatch shows
// both transcripts as single strings.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "|";
    return out;
}

// ---- Control connection: one script and one client per row ----

struct ControlCase {
    const char* name;
    // Adds the server's steps; runs before Start, after which no step can be added.
    std::function<void(FakeFtpServer&)> script;
    // Plays the client's side on an open connection; the server is passed along for cases that
    // call Finish or look at its records.
    std::function<void(FakeFtpServer&, RawClient&)> client;
    // The verdict Verify must give: false for the cases whose client breaks the script.
    bool verifies;
    // Command lines in order of arrival, without their line ends, mismatched ones included.
    std::vector<std::string> transcript;
    std::vector<std::string> failuresMention;  // each must appear in Verify()'s message
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the raw bytes of
// the struct.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlScripts : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlScripts, ClientSeesScriptAndServerReportsClient) {
    const ControlCase& c = GetParam();
    FakeFtpServer srv;
    // Some rows wait for input that never comes; this bounds each such step.
    srv.SetStepTimeout(300ms);
    c.script(srv);
    srv.Start();
    {
        // The destructor closes the connection at the end of this block, before Verify, so a
        // script still reading then sees the close.
        RawClient client(srv.port());
        c.client(srv, client);
    }
    // Timed from after the client is done, so slow rows such as the split writes do not count.
    const auto begun = Clock::now();
    ::testing::AssertionResult verdict = srv.Verify();
    EXPECT_LT(Clock::now() - begun, 2s) << "Verify must not wait for a broken client";
    EXPECT_EQ(static_cast<bool>(verdict), c.verifies) << verdict.message();
    for (const std::string& mention : c.failuresMention)
        EXPECT_NE(std::string(verdict.message()).find(mention), std::string::npos)
            << "missing \"" << mention << "\" in:" << verdict.message();
    EXPECT_EQ(Joined(srv.transcript()), Joined(c.transcript));
}

// Two replies in one write, a bare LF, a NUL and a line cut short.
constexpr char kOddLiteral[] = "150 one\r\n226 two\r\nbare\n\0nul\r\n421 cut";
// Built with an explicit length because the text holds a NUL, where a plain conversion would stop.
// The 1 taken off is the literal's own terminator.
const std::string kOddBytes(kOddLiteral, sizeof kOddLiteral - 1);

INSTANTIATE_TEST_SUITE_P(
    FakeServer, ControlScripts,
    ::testing::Values(
        ControlCase{"ExactBytesInOneWrite",
                    [](FakeFtpServer& s) { s.Send(kOddBytes).Close(); },
                    [](FakeFtpServer&, RawClient& c) { EXPECT_EQ(c.ReceiveToEnd(), kOddBytes); },
                    true, {}, {}},
        ControlCase{"SplitWritesArriveSeparately",
                    [](FakeFtpServer& s) { s.SendSplit("220 hello\r\n", 1, 30ms).Close(); },
                    [](FakeFtpServer&, RawClient& c) {
                        int receives = 0;
                        EXPECT_EQ(c.ReceiveToEnd(&receives), "220 hello\r\n");
                        // The greeting has 11 bytes, so up to 11 receives are possible. TCP may
                        // merge neighbours, hence the demand for only six or more.
                        EXPECT_GT(receives, 5) << "the bytes came in too few segments";
                    },
                    true, {}, {}},
        ControlCase{"MatchingDialogue",
                    [](FakeFtpServer& s) {
                        // ExpectPrefix takes a password line whatever follows "PASS ", and
                        // ExpectAny takes the QUIT.
                        s.Send("220 hi\r\n").Expect("USER bob").Send("331 pw\r\n").ExpectPrefix("PASS ")
                            .Send("230 ok\r\n").ExpectAny().WaitForClientClose();
                    },
                    [](FakeFtpServer& s, RawClient& c) {
                        EXPECT_EQ(c.ReceiveLine(), "220 hi\r\n");
                        c.Send("USER bob\r\n");
                        EXPECT_EQ(c.ReceiveLine(), "331 pw\r\n");
                        // Two commands in one segment are still two lines.
                        c.Send("PASS secret\r\nQUIT\r\n");
                        EXPECT_EQ(c.ReceiveLine(), "230 ok\r\n");
                        // The script's last step waits for this close, so it must come before
                        // Finish, and Finish before the transcript is read.
                        c.Close();
                        s.Finish();
                        EXPECT_EQ(s.rawTranscript(),
                                  (std::vector<std::string>{"USER bob\r\n", "PASS secret\r\n", "QUIT\r\n"}));
                    },
                    true, {"USER bob", "PASS secret", "QUIT"}, {}},
        ControlCase{"MismatchAndBareLfReportedAndScriptGoesOn",
                    [](FakeFtpServer& s) {
                        s.Expect("USER bob").Expect("PASS x").Send("230 still here\r\n").Expect("QUIT");
                    },
                    [](FakeFtpServer&, RawClient& c) {
                        // The first line has the wrong text, the second the right text but a bare
                        // LF. Both are reported, both enter the transcript, and the 230 still
                        // comes.
                        c.Send("USER alice\r\nPASS x\n");
                        EXPECT_EQ(c.ReceiveLine(), "230 still here\r\n");
                        c.Send("QUIT\r\n");
                    },
                    false, {"USER alice", "PASS x", "QUIT"},
                    {"expected \"USER bob\", received \"USER alice\"", "not ended by CR LF: \"PASS x\\n\""}},
        ControlCase{"SilentClientHitsDeadline",
                    [](FakeFtpServer& s) { s.Send("220 hi\r\n").Expect("USER bob").Send("331 never\r\n"); },
                    [](FakeFtpServer&, RawClient& c) {
                        EXPECT_EQ(c.ReceiveLine(), "220 hi\r\n");
                        // The server gives up and half-closes: the client is not left waiting.
                        EXPECT_EQ(c.ReceiveToEnd(), "");
                        // Tells the half-close from a timeout, which would also have returned an
                        // empty text but with ETIMEDOUT.
                        EXPECT_EQ(c.lastError, 0) << "expected an orderly end of stream";
                    },
                    false, {}, {"no command line before the deadline", "Send \"331 never\\r\\n\""}},
        ControlCase{"ClientClosingMidLine",
                    [](FakeFtpServer& s) { s.Expect("USER bob"); },
                    [](FakeFtpServer&, RawClient& c) {
                        // With no line end this never becomes a command: the transcript stays
                        // empty and the fragment appears only in the failure message.
                        c.Send("USER b");
                        c.Close();
                    },
                    false, {}, {"closed while a command line was expected, partial \"USER b\""}},
        ControlCase{"BytesBeforeClientCloseAreKept",
                    [](FakeFtpServer& s) { s.Expect("QUIT").WaitForClientClose(); },
                    [](FakeFtpServer& s, RawClient& c) {
                        // Expect uses up the QUIT. No step asks for the NOOP, so it ends up in
                        // trailingBytes and not in the transcript, and Verify fails.
                        c.Send("QUIT\r\nNOOP\r\n");
                        c.Close();
                        s.Finish();
                        EXPECT_EQ(s.trailingBytes(), "NOOP\r\n");
                    },
                    false, {"QUIT"}, {"client sent \"NOOP\\r\\n\" before closing"}},
        ControlCase{"ClientThatNeverClosesHitsDeadline",
                    [](FakeFtpServer& s) { s.WaitForClientClose(); },
                    [](FakeFtpServer& s, RawClient&) { s.Finish(); },
                    false, {}, {"client did not close the control connection"}},
        ControlCase{"ResetReachesClient",
                    [](FakeFtpServer& s) { s.Expect("NOOP").Reset(); },
                    [](FakeFtpServer& s, RawClient& c) {
                        // Unread bytes at close would also give a reset; send
                        // nothing more so this one comes from the script.
                        c.Send("NOOP\r\n");
                        // Waits for the script to end, so the reset has been issued before the
                        // client reads.
                        s.Finish();
                        // A reset wakes poll with an error event, so recv does run and fetches
                        // ECONNRESET rather than running into the deadline.
                        EXPECT_EQ(c.ReceiveOnce(), "");
                        EXPECT_EQ(c.lastError, ECONNRESET);
                    },
                    true, {"NOOP"}, {}},
        ControlCase{"TwoSessions",
                    [](FakeFtpServer& s) {
                        s.Send("220 first\r\n").Expect("QUIT").NextSession().Send("220 second\r\n")
                            .Expect("USER again");
                    },
                    [](FakeFtpServer& s, RawClient& c) {
                        EXPECT_EQ(c.ReceiveLine(), "220 first\r\n");
                        c.Send("QUIT\r\n");
                        // The first client is still open here, so the second session must not
                        // depend on its closing. Commands of both sessions share one transcript.
                        RawClient second(s.port());
                        EXPECT_EQ(second.ReceiveLine(), "220 second\r\n");
                        second.Send("USER again\r\n");
                        s.Finish();
                        EXPECT_EQ(s.controlConnections(), 2);
                    },
                    true, {"QUIT", "USER again"}, {}}),
    [](const ::testing::TestParamInfo<ControlCase>& row) { return std::string(row.param.name); });

TEST(FakeServer, NoClientAtAllFailsWithinTheDeadline) {
    FakeFtpServer srv;
    // No client ever connects, so the wait for the connection itself has to respect the step
    // timeout.
    srv.SetStepTimeout(100ms).Send("220 hi\r\n").Start();
    const auto begun = Clock::now();
    ::testing::AssertionResult verdict = srv.Verify();
    EXPECT_LT(Clock::now() - begun, 2s);
    EXPECT_FALSE(verdict);
    EXPECT_NE(std::string(verdict.message()).find("no control connection"), std::string::npos) << verdict.message();
}

TEST(FakeServer, FinishDeadlineStopsALongScript) {
    FakeFtpServer srv;
    // With a step timeout of a minute, only the 200 ms given to Finish can stop the wait for NOOP
    // in time.
    srv.SetStepTimeout(60s).Expect("NOOP").Start();
    RawClient client(srv.port());
    const auto begun = Clock::now();
    EXPECT_FALSE(srv.Finish(200ms));
    EXPECT_LT(Clock::now() - begun, 2s);
    EXPECT_FALSE(srv.Verify());
}

TEST(FakeServer, StepsCannotBeAddedOnceRunning) {
    FakeFtpServer srv;
    srv.SetStepTimeout(100ms).Start();
    // Start fixes the script: further steps and a late ListenPassive both throw instead of being
    // ignored.
    EXPECT_THROW(srv.Send("220\r\n"), std::logic_error);
    EXPECT_THROW(srv.ListenPassive(), std::logic_error);
}

// ---- Data connections ----

// Parses "(h1,h2,h3,h4,p1,p2)" the simple way a test client would.
uint16_t PassivePortIn(const std::string& reply) {
    unsigned h[4], p[2];
    std::size_t open = reply.find('(');
    // 0 stands for a reply without a parenthesis or without six numbers. It cannot be mistaken for
    // a usable port.
    if (open == std::string::npos ||
        std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6)
        return 0;
    // The high byte comes first: 195,80 gives 195 * 256 + 80 = 50000.
    return static_cast<uint16_t>(p[0] * 256 + p[1]);
}

TEST(FakeServer, PassiveDownloadAndPlaceholders) {
    // Larger than the 65536 bytes one receive can take, so the download needs several.
    const std::string payload = FakeFtpServer::Pattern(300000);
    FakeFtpServer srv;
    // The listener has to exist before the {PASV} placeholders are sent; without it such a Send
    // fails, as a case further down shows.
    srv.ListenPassive()
        .Expect("PASV")
        .Send("227 Entering Passive Mode ({PASV}).\r\n")
        .Send("227 Hostile (10,9,8,7,{PASVPORT})\r\n")
        .Expect("RETR f")
        .AcceptData()
        .Send("150 go\r\n")
        .SendData(payload)
        .CloseData()
        .Send("226 done\r\n")
        .Start();
    ASSERT_NE(srv.passivePort(), 0);

    RawClient control(srv.port());
    control.Send("PASV\r\n");
    const std::string reply = control.ReceiveLine();
    char expected[64];
    // The reverse of PassivePortIn: port 50000 is written as 195 and 80.
    std::snprintf(expected, sizeof expected, "(127,0,0,1,%d,%d)", srv.passivePort() >> 8, srv.passivePort() & 0xff);
    EXPECT_NE(reply.find(expected), std::string::npos) << reply;
    // "(127,0,0,1," is 11 characters long, so expected + 11 leaves just the port part, such as
    // "195,80)". The hostile reply must carry the real port behind a foreign address.
    EXPECT_NE(control.ReceiveLine().find(std::string("(10,9,8,7,") + (expected + 11)), std::string::npos);

    control.Send("RETR f\r\n");
    // Connects before reading the 150, because the script accepts the data connection first and
    // sends the 150 after it. Waiting for the reply first would stall both sides until a deadline.
    RawClient data(PassivePortIn(reply));
    EXPECT_EQ(control.ReceiveLine(), "150 go\r\n");
    const std::string got = data.ReceiveToEnd();
    EXPECT_EQ(got.size(), payload.size());
    // A bare comparison keeps a mismatch from printing 300000 bytes; the size check above gives
    // the first hint.
    EXPECT_TRUE(got == payload);
    EXPECT_EQ(control.ReceiveLine(), "226 done\r\n");
    EXPECT_TRUE(srv.Verify());
    EXPECT_EQ(srv.dataConnections(), 1);
}

TEST(FakeServer, ActiveUploadToThePortCommandsAddress) {
    const std::string payload = FakeFtpServer::Pattern(100000);
    FakeFtpServer srv;
    srv.ExpectPrefix("PORT 127,0,0,1,")
        .Send("200 ok\r\n")
        .Expect("STOR f")
        .Send("150 go\r\n")
        .ConnectActive()
        .ReceiveDataToEnd()
        .Send("226 done\r\n")
        .Start();

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = RawClient::Loopback(0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Port 0 was bound, so the port actually chosen has to be read back before it can go into the
    // PORT command.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const unsigned port = ntohs(addr.sin_port);

    RawClient control(srv.port());
    // The socket is already listening here, so the server may connect any time after this command.
    control.Send("PORT 127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xff) + "\r\n");
    EXPECT_EQ(control.ReceiveLine(), "200 ok\r\n");
    control.Send("STOR f\r\n");
    EXPECT_EQ(control.ReceiveLine(), "150 go\r\n");
    // accept would block for good if the server never connected; waiting with poll first bounds
    // that to three seconds.
    pollfd pfd{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 3000), 1) << "the server did not connect";
    int data = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(data, 0);
    ASSERT_EQ(::send(data, payload.data(), payload.size(), MSG_NOSIGNAL), static_cast<ssize_t>(payload.size()));
    ::close(data);
    // Closing the data socket is the end of stream ReceiveDataToEnd waits for, so the 226 cannot
    // come before it.
    EXPECT_EQ(control.ReceiveLine(), "226 done\r\n");

    EXPECT_TRUE(srv.Verify());
    ASSERT_EQ(srv.dataReceived().size(), 1u);
    EXPECT_TRUE(srv.dataReceived()[0] == payload);
    EXPECT_EQ(srv.dataConnections(), 1);
}

TEST(FakeServer, DataStepFailuresAreReported) {
    struct Case {
        const char* name;
        std::function<void(FakeFtpServer&)> script;
        const char* mention;
    };
    // Every script contains one Expect("NOOP"), so the same client below serves all rows and only
    // the data step can fail.
    const Case cases[] = {
        {"ConnectActiveWithoutPort", [](FakeFtpServer& s) { s.Expect("NOOP").ConnectActive(); },
         "no usable PORT command"},
        {"NobodyConnectsToPassive", [](FakeFtpServer& s) { s.ListenPassive().Expect("NOOP").AcceptData(); },
         "no data connection arrived"},
        {"PlaceholderWithoutListener", [](FakeFtpServer& s) { s.Expect("NOOP").Send("227 ({PASV})\r\n"); },
         "without ListenPassive()"},
        {"UnwantedDataConnection",
         [](FakeFtpServer& s) { s.ListenPassive().Expect("NOOP").ExpectNoDataConnection(2s); },
         "a data connection arrived where none was expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpServer srv;
        srv.SetStepTimeout(150ms);
        c.script(srv);
        srv.Start();
        RawClient control(srv.port());
        control.Send("NOOP\r\n");
        // Declared outside the if so that its connection is still open while Verify runs. In the
        // other rows it stays unconnected.
        RawClient stray;
        if (std::string(c.name) == "UnwantedDataConnection") stray.Connect(srv.passivePort());
        ::testing::AssertionResult verdict = srv.Verify();
        EXPECT_FALSE(verdict);
        EXPECT_NE(std::string(verdict.message()).find(c.mention), std::string::npos) << verdict.message();
    }
}

TEST(FakeServer, SlowDataReaderHoldsBackTheSender) {
    // 1000 bytes per receive with 5 ms pauses: 50000 bytes take at least 49 pauses.
    FakeFtpServer srv;
    srv.SetSlowDataReader(1000, 5ms, 4096).ListenPassive().AcceptData().ReceiveDataToEnd().Start();
    RawClient control(srv.port());
    RawClient data(srv.passivePort());
    // A small send buffer keeps the kernel from swallowing the whole payload at once; then no send
    // would block and the check on blocked would fail.
    int sendBuffer = 4096;
    ASSERT_EQ(::setsockopt(data.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    const std::string payload = FakeFtpServer::Pattern(50000);
    const auto begun = Clock::now();
    std::size_t sent = 0;
    int blocked = 0;  // sends that found the window full
    // The ten seconds end the loop if the server stops reading; the check on sent then fails
    // instead of the test hanging.
    while (sent < payload.size() && Clock::now() < begun + 10s) {
        // MSG_DONTWAIT makes a full buffer show as EAGAIN. A send may also take only part of the
        // rest, so sent grows by n and the next call starts there.
        ssize_t n = ::send(data.fd(), payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        ++blocked;
        // Waits for room, at most 100 ms, instead of spinning; the loop tries again whether or not
        // there is any.
        pollfd pfd{data.fd(), POLLOUT, 0};
        ::poll(&pfd, 1, 100);
    }
    // Ends the stream; until then ReceiveDataToEnd cannot finish and Verify could not succeed.
    data.Close();
    EXPECT_EQ(sent, payload.size());
    EXPECT_GT(blocked, 0);
    EXPECT_TRUE(srv.Verify());
    // 50000 / 1000 makes at least 50 receives with 49 pauses between them, and 49 * 5 ms = 245 ms.
    // Taken after Verify, when the server has read everything.
    EXPECT_GE(Clock::now() - begun, 245ms);
    ASSERT_EQ(srv.dataReceived().size(), 1u);
    EXPECT_TRUE(srv.dataReceived()[0] == payload);
}

}  // namespace
