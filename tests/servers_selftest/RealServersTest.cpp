// The real-server launchers, checked with plain FTP over raw sockets: each
// must come up, check credentials and serve its root.
#include "tests/support/RealServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ProftpdProxy;
using testsupport::ProxyMethod;

// Line() applies this once to a whole reply line and PassiveTransfer() once to a whole data phase,
// so a trickle of bytes does not extend the wait.
constexpr auto kDeadline = 5s;

// Returns a connected blocking socket that the caller must close. A refused connection throws, and
// the test that a stopped server frees its port relies on that.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  return fd;
}

// Waits for data with what is left of a deadline; false on timeout.
bool WaitReadable(int fd, Clock::time_point deadline) {
  // The cast rounds towards zero, so 0.9 ms left counts as 0 and ends the wait. The check below
  // also keeps a negative number from poll(), which would take it as no timeout at all.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd entry{fd, POLLIN, 0};
  // A hang-up or socket error also makes poll() return more than 0, so true means that recv() will
  // not block, not that bytes are there.
  return ::poll(&entry, 1, static_cast<int>(left.count())) > 0;
}

// A control connection with a deadline on every read.
class Control {
 public:
  // Connecting does not read the greeting. Call Reply() once before the first Command(), or that
  // command gets the 220 as its answer and each later reply is off by one.
  explicit Control(uint16_t port) : m_fd(ConnectLoopback(port)) {}
  ~Control() { ::close(m_fd); }
  // The destructor closes m_fd, so a copy would close the same descriptor twice.
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The last line of the next reply (multi-line replies read to their end).
  std::string Reply() {
    std::string first = Line();
    std::string last = first;
    // A dash after the code opens a multi-line reply. For "220-Hello", "220-more", "220 Ready" the
    // loop passes over the second line, because its fourth character is a dash too, and returns
    // "220 Ready". The size checks keep index 3 inside short or empty lines.
    if (first.size() > 3 && first[3] == '-') {
      do {
        last = Line();
      } while (!(last.size() > 3 && last.compare(0, 3, first, 0, 3) == 0 && last[3] == ' '));
    }
    return last;
  }

  // Sends one command and reads one reply. For a transfer that reply is the preliminary one, and
  // the final reply needs a Reply() of its own.
  std::string Command(const std::string& line) {
    const std::string wire = line + "\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // would end the whole test program.
    if (::send(m_fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) {
      throw std::runtime_error("cannot send " + line);
    }
    m_lastCommand = line;
    return Reply();
  }

  // Opens a passive data connection, sends command and returns everything
  // the server sent on it; closing is the final reply's last line.
  std::string PassiveTransfer(const std::string& command, std::string& closing) {
    const std::string pasv = Command("PASV");
    unsigned h1, h2, h3, h4, p1, p2;
    const auto open = pasv.find('(');
    // rfind with position 0 tests for a prefix. All six numbers must parse, though just the last
    // two are used, since the connection goes to loopback whatever address the reply names.
    if (pasv.rfind("227", 0) != 0 || open == std::string::npos ||
        std::sscanf(pasv.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6) {
      throw std::runtime_error("unexpected PASV reply: " + pasv);
    }
    // The port comes as two bytes, high one first: "(127,0,0,1,195,80)" gives 195 * 256 + 80 =
    // 50000. Connecting before the command is sent means the server finds the data connection
    // already waiting.
    const int data = ConnectLoopback(static_cast<uint16_t>(p1 * 256 + p2));
    const std::string preliminary = Command(command);
    std::string received;
    // A 1xx reply promises data and then a second reply. Any other reply, such as a 550, is
    // already the final one, so waiting for more would run into the deadline.
    if (preliminary[0] == '1') {
      const auto deadline = Clock::now() + kDeadline;
      char buffer[4096];
      for (;;) {
        if (!WaitReadable(data, deadline)) {
          ::close(data);
          throw std::runtime_error("data connection stalled");
        }
        const ssize_t got = ::recv(data, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
      }
      // proftpd holds its closing reply until the client has closed too.
      ::close(data);
      closing = Reply();
    } else {
      ::close(data);
      closing = preliminary;
    }
    return received;
  }

 private:
  // Hands out one line without its CR LF, from m_buffer if a whole one is there and from the
  // socket otherwise. A lone LF does not end a line and stays in the text.
  std::string Line() {
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
      if (const auto end = m_buffer.find("\r\n"); end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 2);
        return line;
      }
      if (!WaitReadable(m_fd, deadline)) {
        throw std::runtime_error("no reply to \"" + m_lastCommand + "\" within the deadline");
      }
      char chunk[1024];
      const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (got <= 0) throw std::runtime_error("connection closed; buffered: " + m_buffer);
      m_buffer.append(chunk, static_cast<size_t>(got));
    }
  }

  int m_fd;
  // Bytes received but not yet handed out. If "150 ..." and "226 ..." arrive in one chunk, the
  // first Line() returns the 150 and the next finds the 226 here without touching the socket.
  std::string m_buffer;
  // Named in the timeout message; the initial value covers the wait for the greeting, before any
  // command was sent.
  std::string m_lastCommand = "(greeting)";
};

// A reply shorter than three characters comes back whole and an empty one stays empty, so a
// comparison fails instead of throwing.
std::string Code(const std::string& reply) { return reply.substr(0, 3); }

// NLST over a passive data connection; the server's log joins any failure.
void ExpectListed(Control& control, const char* name, const std::string& log) {
  std::string closing;
  std::string listing;
  // FAIL() returns from this helper alone, so the calling test carries on after it. Catching here
  // lets the server's log accompany a socket error.
  try {
    listing = control.PassiveTransfer("NLST", closing);
  } catch (const std::exception& error) {
    FAIL() << error.what() << "\n" << log;
  }
  EXPECT_EQ("226", Code(closing)) << log;
  EXPECT_NE(std::string::npos, listing.find(name)) << listing << "\n" << log;
}

void PlaceFile(const std::filesystem::path& root, const char* name) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the server can be asked to list it.
  std::ofstream(root / name) << "payload\n";
}

// Runs the steps (command, expected reply code) after the greeting.
void ExpectLogon(uint16_t port, const std::vector<std::pair<std::string, std::string>>& steps,
                 const std::string& log) {
  // Each call opens a connection of its own, so no logon state passes from one call to the next.
  // Within a call the first wrong code ends the run, because later steps depend on the state
  // reached.
  Control control(port);
  ASSERT_EQ("220", Code(control.Reply())) << log;
  for (const auto& [command, code] : steps) {
    ASSERT_EQ(code, Code(control.Command(command))) << command << "\n" << log;
  }
}

// This has to be a macro: GTEST_SKIP() returns from the function it stands in, which must be the
// test body. An empty string from Unavailable() means the server can be run.
#define SKIP_UNLESS_AVAILABLE(Server)                        \
  do {                                                       \
    if (auto why = Server::Unavailable(); !why.empty()) {    \
      GTEST_SKIP() << why;                                   \
    }                                                        \
  } while (false)

TEST(PyFtpd, ChecksCredentialsAndListsItsRoot) {
  SKIP_UNLESS_AVAILABLE(testsupport::PyFtpd);
  testsupport::PyFtpd server;
  PlaceFile(server.root(), "hello.txt");
  EXPECT_LT(server.passiveLow(), server.passiveHigh());

  ExpectLogon(server.port(), {{"USER alice", "331"}, {"PASS wrong", "530"}}, server.log());
  // The anonymous user gets in but may not write: the logon yields 230, then STOR is refused with
  // 550.
  ExpectLogon(server.port(), {{"USER anonymous", "331"}, {"PASS guest@", "230"},
                              {"STOR denied.txt", "550"}}, server.log());

  Control control(server.port());
  ASSERT_EQ("220", Code(control.Reply()));
  ASSERT_EQ("331", Code(control.Command(std::string("USER ") + server.user())));
  ASSERT_EQ("230", Code(control.Command(std::string("PASS ") + server.password())));
  ExpectListed(control, "hello.txt", server.log());
}

// pyftpdlib 1.5.7 hands an active data connection's socket to the
// transfer and keeps the connector; the next PASV or PORT closes that
// connector, which drops whatever descriptor now has the old number from
// the server's poll set. A control connection accepted in between got that
// number, so it was greeted and never heard again (a batch's second logon
// waited for ever). The test server mends it; this shows the mend holds.
TEST(PyFtpd, AnActiveTransferLeavesOtherConnectionsAnswered) {
  SKIP_UNLESS_AVAILABLE(testsupport::PyFtpd);
  testsupport::PyFtpd server;
  PlaceFile(server.root(), "hello.txt");
  try {
    Control first(server.port());
    ASSERT_EQ("220", Code(first.Reply()));
    ASSERT_EQ("331", Code(first.Command(std::string("USER ") + server.user())));
    ASSERT_EQ("230", Code(first.Command(std::string("PASS ") + server.password())));
    // An active NLST: the server connects to us.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so the system picks a free one; getsockname() below reads it
    // back for the PORT command.
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 1));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    const unsigned port = ntohs(address.sin_port);
    // PORT carries the port as two decimal bytes, so 50000 is sent as 195,80.
    ASSERT_EQ("200", Code(first.Command("PORT 127,0,0,1," + std::to_string(port / 256) + "," +
                                        std::to_string(port % 256))));
    // The server connects on PORT itself, so the connection is taken here, before NLST is sent.
    ASSERT_TRUE(WaitReadable(listener, Clock::now() + kDeadline));
    const int data = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(data, 0);
    const std::string preliminary = first.Command("NLST");
    EXPECT_EQ('1', preliminary[0]) << preliminary;
    char buffer[256];
    while (WaitReadable(data, Clock::now() + kDeadline) && ::recv(data, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(data);
    // The final reply must be read before the second connection is opened, so that the transfer is
    // over and its descriptor number can be used again.
    ASSERT_EQ("226", Code(first.Reply())) << server.log();
    // Accepted now, it takes the number the data connection had.
    Control second(server.port());
    ASSERT_EQ("220", Code(second.Reply()));
    // The order matters: second is connected and greeted, then this PASV makes the server drop its
    // old connector, and the next command shows whether second is still heard. If it were not,
    // Line() would throw after 5 s and the catch would report it.
    ASSERT_EQ("227", Code(first.Command("PASV")));
    EXPECT_EQ("331", Code(second.Command(std::string("USER ") + server.user()))) << server.log();
  } catch (const std::exception& error) {
    FAIL() << error.what() << "\n" << server.log();
  }
}

TEST(PyFtpd, AccountMakesAThreeStepLogon) {
  SKIP_UNLESS_AVAILABLE(testsupport::PyFtpd);
  testsupport::PyFtpd server({.account = "acct42"});
  // All steps share one connection. ACCT out of turn gets 503, a wrong password is refused before
  // the account is asked for, and after each 530 the logon starts again from USER. PWD at the end
  // shows the session is really logged on.
  ExpectLogon(server.port(), {{"ACCT acct42", "503"},
                              {"USER alice", "331"}, {"PASS secret", "332"}, {"ACCT wrong", "530"},
                              {"USER alice", "331"}, {"PASS wrong", "530"},
                              {"USER alice", "331"}, {"PASS secret", "332"}, {"ACCT acct42", "230"},
                              {"PWD", "257"}},
              server.log());
}

TEST(PyFtpd, ParallelInstancesGetSeparatePortsAndRoots) {
  SKIP_UNLESS_AVAILABLE(testsupport::PyFtpd);
  testsupport::PyFtpd a;
  testsupport::PyFtpd b;
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(a.root(), b.root());
  // Two ranges are disjoint when one ends before the other begins, in either order: 100-109 and
  // 110-119 pass because 109 < 110.
  EXPECT_TRUE(a.passiveHigh() < b.passiveLow() || b.passiveHigh() < a.passiveLow());
}

TEST(PyFtpd, StopRemovesTheRootAndFreesThePort) {
  SKIP_UNLESS_AVAILABLE(testsupport::PyFtpd);
  std::filesystem::path root;
  uint16_t port = 0;
  {
    testsupport::PyFtpd server;
    root = server.root();
    port = server.port();
    // A file left behind makes the server's clean-up deal with a directory that is not empty.
    PlaceFile(root, "left.txt");
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_THROW(ConnectLoopback(port), std::runtime_error);
}

TEST(Proftpd, ChecksCredentialsAndListsItsRoot) {
  SKIP_UNLESS_AVAILABLE(testsupport::Proftpd);
  testsupport::Proftpd server;
  PlaceFile(server.root(), "hello.txt");

  Control control(server.port());
  ASSERT_EQ("220", Code(control.Reply())) << server.log();
  ASSERT_EQ("331", Code(control.Command("USER alice")));
  ASSERT_EQ("530", Code(control.Command("PASS wrong")));
  ASSERT_EQ("331", Code(control.Command("USER alice")));
  ASSERT_EQ("230", Code(control.Command("PASS secret"))) << server.log();
  // ACCT is answered 502, not implemented, so the three-step logon is tested with the other
  // server.
  EXPECT_EQ("502", Code(control.Command("ACCT x")));
  ExpectListed(control, "hello.txt", server.log());
}

struct ProxyCase {
  ProxyMethod method;
  int logonType;
  // Logon commands with their expected codes; "%t" stands for the target.
  std::vector<std::pair<std::string, std::string>> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProxyCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ProxyCase& proxyCase, std::ostream* out) {
  *out << "logon type " << proxyCase.logonType;
}

class ThroughProxy : public testing::TestWithParam<ProxyCase> {};

TEST_P(ThroughProxy, LogsOnAndListsTheBackend) {
  SKIP_UNLESS_AVAILABLE(testsupport::PyFtpd);
  SKIP_UNLESS_AVAILABLE(ProftpdProxy);
  // The backend comes first because the proxy needs its port; being destroyed in reverse order,
  // the proxy also goes away before the backend does.
  testsupport::PyFtpd backend;
  PlaceFile(backend.root(), "behind.txt");
  ProftpdProxy proxy(GetParam().method, backend.port());
  EXPECT_EQ(GetParam().logonType, proxy.logonType());

  Control control(proxy.port());
  ASSERT_EQ("220", Code(control.Reply())) << proxy.log();
  // The pair is copied because the parameter is const and command gets edited. In "USER alice@%t"
  // the placeholder is found at index 11 and its two characters give way to the target.
  for (auto [command, code] : GetParam().steps) {
    if (auto at = command.find("%t"); at != std::string::npos) command.replace(at, 2, proxy.target());
    ASSERT_EQ(code, Code(control.Command(command))) << command << "\n" << proxy.log();
  }
  ExpectListed(control, "behind.txt", proxy.log());
}

// The cases differ in where the target is named: type 5 puts it in the single USER, type 2 in the
// backend's USER, type 6 in the proxy's USER, and type 4 nowhere.
INSTANTIATE_TEST_SUITE_P(
    Methods, ThroughProxy,
    testing::Values(
        ProxyCase{ProxyMethod::UserAtHost, 5, {{"USER alice@%t", "331"}, {"PASS secret", "230"}}},
        ProxyCase{ProxyMethod::ProxyUserThenUserAtHost, 2,
                  {{"USER fwuser", "331"}, {"PASS fwsecret", "230"},
                   {"USER alice@%t", "331"}, {"PASS secret", "230"}}},
        ProxyCase{ProxyMethod::ProxyUserAtHostThenUser, 6,
                  {{"USER fwuser@%t", "331"}, {"PASS fwsecret", "230"},
                   {"USER alice", "331"}, {"PASS secret", "230"}}},
        ProxyCase{ProxyMethod::ReverseWithProxyAuth, 4,
                  {{"USER fwuser", "331"}, {"PASS fwsecret", "230"},
                   {"USER alice", "331"}, {"PASS secret", "230"}}}),
    [](const testing::TestParamInfo<ProxyCase>& caseInfo) {
      // The suffix must be unique within the suite, so two cases with the same logonType would
      // clash.
      return "Type" + std::to_string(caseInfo.param.logonType);
    });

// Both the proxy's own check and the backend's check must bite.
TEST(ThroughProxy, RefusesWrongPasswords) {
  SKIP_UNLESS_AVAILABLE(testsupport::PyFtpd);
  SKIP_UNLESS_AVAILABLE(ProftpdProxy);
  testsupport::PyFtpd backend;
  ProftpdProxy proxy(ProxyMethod::ProxyUserThenUserAtHost, backend.port());
  // The first logon ends at the proxy's own password check. The second passes that check, so its
  // 530 answers the backend password.
  ExpectLogon(proxy.port(), {{"USER fwuser", "331"}, {"PASS wrong", "530"}}, proxy.log());
  ExpectLogon(proxy.port(), {{"USER fwuser", "331"}, {"PASS fwsecret", "230"},
                             {"USER alice@" + proxy.target(), "331"}, {"PASS wrong", "530"}},
              proxy.log());
}

}  // namespace
