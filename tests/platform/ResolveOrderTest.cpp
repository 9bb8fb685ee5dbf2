// Connecting by a name with several addresses: each is tried in the
// resolver's order until one connects. The machine's resolver knows no
// such name, so this program puts one in front of it: getaddrinfo defined
// here wins over the C library's for every caller in the program.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "engine/FTPclient.h"
#include "tests/support/FakeFtpServer.h"
#include "tests/support/Listening.h"

namespace {

// Resolves to ::1 first, then 127.0.0.1.
constexpr const char* kTwoAddresses = "both-families.velkftp.test";

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo RealGetAddrInfo() {
  static GetAddrInfo real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node == nullptr || std::strcmp(node, kTwoAddresses) != 0) return RealGetAddrInfo()(node, service, hints, res);
  addrinfo* six = nullptr;
  addrinfo* four = nullptr;
  if (int rc = RealGetAddrInfo()("::1", service, hints, &six); rc != 0) return rc;
  if (int rc = RealGetAddrInfo()("127.0.0.1", service, hints, &four); rc != 0) {
    freeaddrinfo(six);
    return rc;
  }
  addrinfo* last = six;
  while (last->ai_next) last = last->ai_next;
  last->ai_next = four;  // freeaddrinfo frees node by node
  *res = six;
  return 0;
}

namespace {

using testsupport::FakeFtpServer;

TEST(ResolveOrder, ANameIsTriedAtEachAddressUntilOneConnects) {
  // The scripted server listens on 127.0.0.1 only: ::1 refuses, then the
  // second address answers.
  FakeFtpServer srv;
  srv.Send("220 reached over IPv4\r\n").Expect("USER u").Send("230 in\r\n").Expect("QUIT").WaitForClientClose().Start();
  FTPclient client;
  ASSERT_TRUE(client.LogOn(kTwoAddresses, srv.port(), "u", "p", "", "", "", "", 21, 0)) << client.LastError();
  EXPECT_FALSE(client.ControlSocket()->IsIPv6());
  std::string address;
  unsigned port = 0;
  ASSERT_TRUE(client.ControlSocket()->PeerAddress(address, port));
  EXPECT_EQ(address, "127.0.0.1");
  client.LogOff();
  EXPECT_TRUE(srv.Verify());
}

TEST(ResolveOrder, WhenEveryAddressRefusesTheReasonNamesTheHost) {
  // A port nothing listens on, in either family.
  platform::TcpSocket probe;
  unsigned port = 0;
  ASSERT_NO_FATAL_FAILURE(testsupport::ListenOnSomePort(probe, 1, port));
  probe.Close();
  FTPclient client;
  EXPECT_FALSE(client.LogOn(kTwoAddresses, static_cast<int>(port), "u", "p", "", "", "", "", 21, 0));
  EXPECT_EQ(client.LastError(),
            std::string("cannot connect to ") + kTwoAddresses + " port " + std::to_string(port) + ": Connection refused");
}

}  // namespace
