// Address text as the sockets write and read it: an IPv6 address of a link
// keeps its zone, so a data connection reaches the same host as the control
// connection.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/net/SocketAddress.h"

namespace {

using Address = platform::socketaddress::Address<socklen_t>;
using platform::socketaddress::FromText;
using platform::socketaddress::NameOf;

TEST(SocketAddressText, RoundTripsWithTheZone) {
  struct Case {
    bool ipv6;
    const char* text;
    uint32_t zone;
  };
  for (const Case& c : {Case{true, "fe80::1%3", 3}, Case{true, "fe80::1%4294967295", 4294967295u},
                        Case{true, "::1", 0}, Case{true, "2001:db8::7", 0}, Case{false, "127.0.0.1", 0}}) {
    Address a;
    ASSERT_TRUE(FromText(c.ipv6, c.text, 2121, a)) << c.text;
    if (c.ipv6) {
      EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_scope_id, c.zone) << c.text;
    }
    std::string back;
    unsigned port = 0;
    ASSERT_TRUE(NameOf(a.storage, back, port)) << c.text;
    EXPECT_EQ(back, c.text);
    EXPECT_EQ(port, 2121u);
  }
}

TEST(SocketAddressText, RefusesAZoneThatIsNoNumber) {
  for (const char* text : {"fe80::1%", "fe80::1%eth0", "fe80::1%4294967296", "fe80::1%12345678901", "fe80::1%-1",
                           "fe80::1%2%3", "127.0.0.1%1"}) {
    Address a;
    EXPECT_FALSE(FromText(text[0] != '1', text, 21, a)) << text;
  }
}

}  // namespace
