// Resolving a host, naming an address and trying a name's addresses in
// turn, the same over both systems' socket calls. Included by the socket
// implementations after the system's own socket headers; not part of the
// platform's interface.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net/Socket.h"

namespace platform::socketaddress {

// Length is the system's address-length type (socklen_t, int).
template <class Length>
struct Address {
  sockaddr_storage storage{};
  Length length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Every address host stands for, in the resolver's order: a literal (an
// IPv6 one also in brackets) gives itself alone. errorText gives the words
// for a getaddrinfo result code.
template <class Length, class ErrorText>
bool ResolveAll(const std::string& host, unsigned port, std::vector<Address<Length>>& out, std::string& why,
                ErrorText errorText) {
  out.clear();
  if (host.empty() || host.find('\0') != std::string::npos) {
    why = "no host name";
    return false;
  }
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port & 0xFFFFu);
  addrinfo* result = nullptr;
  int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &result);
  if (rc != 0 || !result) {
    why = errorText(rc);
    return false;
  }
  for (addrinfo* a = result; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address<Length> address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = static_cast<Length>(a->ai_addrlen);
    out.push_back(address);
  }
  freeaddrinfo(result);
  if (out.empty()) why = "no IPv4 or IPv6 address";
  return !out.empty();
}

// The IPv6 (else IPv4) address written as numeric text, as NameOf writes
// it (an IPv6 one with its numeric zone), with a host-order port; false when
// the text is no such address.
template <class Length>
bool FromText(bool ipv6, const std::string& text, unsigned port, Address<Length>& out) {
  if (text.find('\0') != std::string::npos) return false;
  out = Address<Length>{};
  const auto netPort = htons(static_cast<uint16_t>(port & 0xFFFFu));
  if (ipv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = netPort;
    const std::string::size_type percent = text.find('%');
    if (percent != std::string::npos) {
      const std::string zone = text.substr(percent + 1);
      if (zone.empty() || zone.size() > 10 || zone.find_first_not_of("0123456789") != std::string::npos) return false;
      const unsigned long long id = std::stoull(zone);
      if (id > 0xFFFFFFFFull) return false;
      in6.sin6_scope_id = static_cast<decltype(in6.sin6_scope_id)>(id);
    }
    if (inet_pton(AF_INET6, text.substr(0, percent).c_str(), &in6.sin6_addr) != 1) return false;
    out.length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(out.storage);
    in.sin_family = AF_INET;
    in.sin_port = netPort;
    if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) != 1) return false;
    out.length = sizeof in;
  }
  return true;
}

// Numeric text and host-order port of an IPv4 or IPv6 address. An IPv6
// address of a zone (link-local) keeps it as "%" and the zone's number:
// without it the address names no single host.
inline bool NameOf(const sockaddr_storage& sa, std::string& address, unsigned& port) {
  char text[INET6_ADDRSTRLEN];
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    if (!inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return false;
    port = ntohs(in.sin_port);
    address = text;
    return true;
  }
  if (sa.ss_family != AF_INET6) return false;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
  if (!inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return false;
  port = ntohs(in6.sin6_port);
  address = text;
  if (in6.sin6_scope_id != 0) address += "%" + std::to_string(in6.sin6_scope_id);
  return true;
}

}  // namespace platform::socketaddress

namespace platform {

template <class Address>
bool TcpSocket::ConnectToAny(const std::vector<Address>& addresses) {
  for (const Address& to : addresses) {
    const bool sameFamily = IsOpen() && IsIPv6() == (to.family() == AF_INET6);
    if (!sameFamily && !CreateFamily(to.family())) continue;
    if (ConnectOnce(to.get(), static_cast<unsigned>(to.length), NextWaitMs())) return true;
    // A socket whose connect failed cannot try again.
    Close();
  }
  return false;
}

}  // namespace platform
